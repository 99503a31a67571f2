// HFS+ files on fresh volumes of our formatter: valid lengths, mapping and
// allocating for writes straight to the device, object information, and
// preallocation given back at the last close.
#include <vector>
#include "hfs_fresh_volume.h"

namespace {

using namespace VORN;

using hfstest::kMiB;

// Every test here starts with a freshly formatted and mounted 64 MiB volume. A CFile taken from it
// is finished with Flush(1) or Destroy, and the tests do not touch the pointer after that.
class HfsFiles : public hfstest::FreshVolume {
protected:
    void SetUp() override { Create(64 * kMiB, "Files"); }
    // The pointer starts as null and a failed call is recorded without stopping the test, so
    // callers assert on the result before they use it.
    CFile* NewFile(const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(fs->GetRoot()->CreateFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        return f;
    }
    CFile* Open(const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(fs->GetRoot()->OpenFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        return f;
    }
    // Reads below the file system, where no valid length applies. This is how a test tells zeros
    // really stored on the disk from zeros that Read makes up.
    std::vector<uint8_t> DeviceBytes(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> out(length);
        EXPECT_EQ(disk->ReadBytes(&offset, out.data(), length, 0), api::OK);
        return out;
    }
};

// Bytes above the valid length read as zeros although the blocks hold old
// data; a write past it zero-fills the gap on the disk first.
TEST_F(HfsFiles, ValidLength) {
    CFile* f = NewFile("v.bin");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> full(3 * 4096, 0xAA);
    const uint64_t zero = 0;
    uint64_t done = 0;
    ASSERT_EQ(f->Write(&zero, &done, full.data(), full.size()), api::OK);
    const uint64_t size = full.size(), valid = 100;
    // The size stays 12288 and only the valid length drops to 100: bytes 0 to 99 keep their data,
    // 100 to 12287 must read as zeros.
    ASSERT_EQ(f->SetSize(&size, nullptr, &valid), api::OK);
    // The buffer is filled with 0x11 so that the zeros found later must have been written by Read.
    std::vector<uint8_t> back(full.size(), 0x11);
    ASSERT_EQ(f->Read(&zero, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(done, full.size());
    EXPECT_EQ(back[99], 0xAA);
    EXPECT_EQ(back[100], 0);
    EXPECT_EQ(back[size - 1], 0);

    FsMapInfo map{};
    const uint64_t length = size;
    // Later checks add file offsets to this one device offset, which relies on the three blocks
    // lying next to each other on the fresh volume.
    ASSERT_EQ(f->GetMap(&zero, &length, 0, &map), api::OK);
    ASSERT_GE(map.deviceOffset, 0);
    EXPECT_EQ(DeviceBytes(uint64_t(map.deviceOffset) + 100, 1)[0], 0xAA); // old data still there

    const uint64_t at = 2 * 4096;
    const uint8_t one = 0x77;
    // One byte at 8192, far above the valid length of 100. Bytes 100 to 8191 must first become
    // zeros on the disk, or the old 0xAA would show up as file data once the valid length reaches
    // 8193.
    ASSERT_EQ(f->Write(&at, &done, &one, 1), api::OK);
    const auto raw = DeviceBytes(uint64_t(map.deviceOffset), 2 * 4096 + 1);
    EXPECT_EQ(raw[99], 0xAA);
    for (size_t i = 100; i < 2 * 4096; i++) ASSERT_EQ(raw[i], 0) << i;
    EXPECT_EQ(raw[2 * 4096], 0x77);
    uint64_t dataSize = 0, allocated = 0, validSize = 0;
    ASSERT_EQ(f->GetSize(&dataSize, &allocated, &validSize), api::OK);
    EXPECT_EQ(validSize, 2 * 4096 + 1u);
    f->Destroy();
}

// The conversion's road: allocate and map, write the device directly, set
// the size; fshfsinfo then reads the same bytes.
TEST_F(HfsFiles, AllocateMapAndWriteTheDevice) {
    CFile* f = NewFile("direct.bin");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 1);
    uint64_t offset = 0;
    // Each round handles one contiguous run, as a single call may map less than was asked for. The
    // check that map.length is above 0 keeps the loop from standing still.
    while (offset < data.size()) {
        FsMapInfo map{};
        const uint64_t length = data.size() - offset;
        ASSERT_EQ(f->Allocate(&offset, &length, 0, &map), api::OK);
        // Only the first round must report new blocks. It asks for the whole file, so later rounds
        // can meet blocks that it already took.
        if (offset == 0) {
            EXPECT_EQ(map.flags, FS_MAP_ALLOCATED);
        }
        ASSERT_GT(map.length, 0u);
        // The allocation is whole blocks from the first round on: 300000 / 4096 is 73, and one
        // more block gives 74 * 4096 = 303104.
        EXPECT_EQ(map.size1, 300000u / 4096 * 4096 + 4096);
        // A run can reach to the end of block 74, past the 300000 bytes of data, so the last write
        // is cut to what is left.
        const uint64_t n = std::min<uint64_t>(map.length, data.size() - offset);
        const uint64_t dev = uint64_t(map.deviceOffset);
        ASSERT_EQ(disk->WriteBytes(&dev, data.data() + offset, n, 0), api::OK);
        offset += n;
    }
    const uint64_t size = data.size();
    // The file system did not see the direct writes, so the valid length is set along with the
    // size. Otherwise the bytes above the old valid length would read as zeros.
    ASSERT_EQ(f->SetSize(&size, nullptr, &size), api::OK);
    // A position past the fork's blocks maps to nothing.
    FsMapInfo past{};
    const uint64_t far = 8 * kMiB, one = 1;
    ASSERT_EQ(f->GetMap(&far, &one, 0, &past), api::OK);
    EXPECT_EQ(past.deviceOffset, FS_MAP_HOLE);
    std::vector<uint8_t> back(data.size());
    const uint64_t zero = 0;
    uint64_t done = 0;
    ASSERT_EQ(f->Read(&zero, &done, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, data);
    ASSERT_EQ(f->Flush(1), api::OK);
    Unmount();

    if (!testsupport::HaveTool("fshfsinfo")) GTEST_SKIP() << "fshfsinfo (libfshfs-utils) is not installed";
    EXPECT_EQ(BodyMd5("/direct.bin"), Md5(data.data(), data.size()));
}

// Each case fills only the fields its mask names and leaves the others zero. All run on the same
// file and are checked together at the end, so a call that also stored fields outside its mask
// would wipe what an earlier case had set.
TEST_F(HfsFiles, ObjectInformationMasks) {
    CFile* f = NewFile("info.bin");
    ASSERT_NE(f, nullptr);
    FSObjectInfo before{};
    ASSERT_EQ(f->GetInfo(&before), api::OK);
    // Times count 100 ns units from 1601: this value is 12622780800 seconds or 146097 days,
    // exactly 400 Gregorian years.
    const uint64_t y2001 = 126227808000000000ull; // 2001-01-01
    const uint64_t y1800 = 63115200000000000ull;  // before 1904
    const struct {
        const char* what;
        uint32_t mask;
        FSObjectInfo info;
    } cases[] = {
        {"write time", FS_SET_WRITETIME, [&] { FSObjectInfo i{}; i.writeTime = y2001; return i; }()},
        {"creation time before 1904", FS_SET_CREATETIME, [&] { FSObjectInfo i{}; i.creationTime = y1800; return i; }()},
        {"access and change", FS_SET_ACCESSTIME | FS_SET_CHANGETIME,
         [&] { FSObjectInfo i{}; i.accessTime = y2001; i.changeTime = y2001; return i; }()},
        {"owner, group, mode", FS_SET_OWNER,
         [&] { FSObjectInfo i{}; i.owner = 501; i.group = 20; i.mode = 0100644; return i; }()},
        {"flags", FS_SET_FLAGS, [&] { FSObjectInfo i{}; i.fsFlags = 0x00020001; return i; }()},
        {"size", FS_SET_DATASIZE, [&] { FSObjectInfo i{}; i.dataSize = 5000; i.validSize = 5000; return i; }()},
    };
    for (const auto& c : cases) EXPECT_EQ(f->SetObjInfo(&c.info, c.mask), api::OK) << c.what;
    ASSERT_EQ(f->Flush(1), api::OK);
    Unmount();
    // Mounting again makes the checks below read what reached the disk, not what the open file
    // object remembered.
    Mount();
    FSObjectInfo info{};
    ASSERT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF8, "info.bin", 8, &info), api::OK);
    EXPECT_EQ(info.writeTime, y2001);
    EXPECT_EQ(info.accessTime, y2001);
    EXPECT_EQ(info.changeTime, y2001);
    // HFS+ dates are unsigned seconds from 1904, so an earlier time cannot be stored and ends up
    // as date 0.
    EXPECT_EQ(info.creationTime, HfsDateToTime(0));
    EXPECT_EQ(info.owner, 501u);
    EXPECT_EQ(info.group, 20u);
    EXPECT_EQ(info.mode, 0100644);
    EXPECT_EQ(info.fsFlags, 0x00020001u);
    EXPECT_EQ(info.dataSize, 5000u);

    // By name on the directory, and a character device's number.
    FSObjectInfo dev{};
    // 020000 in the octal mode marks a character device. The device number travels under
    // FS_SET_OWNER together with the mode.
    dev.mode = 020644;
    dev.device = 0x0103;
    ASSERT_EQ(fs->GetRoot()->SetObjectInfo(api::ENC_UTF8, "info.bin", 8, &dev, FS_SET_OWNER), api::OK);
    info = FSObjectInfo{};
    ASSERT_EQ(fs->GetRoot()->GetObjectInfo(api::ENC_UTF8, "info.bin", 8, &info), api::OK);
    EXPECT_EQ(info.device, 0x0103u);
    uint64_t id = 0;
    ASSERT_EQ(fs->GetRoot()->GetIdByName(api::ENC_UTF8, "info.bin", 8, &id, 0), api::OK);
    EXPECT_EQ(id, info.id);
}

// Blocks kept beyond a forced smaller size go back at the last close.
TEST_F(HfsFiles, PreallocationTrimmedAtLastClose) {
    CFile* f = NewFile("pre.bin");
    ASSERT_NE(f, nullptr);
    FsMapInfo map{};
    const uint64_t zero = 0, length = kMiB;
    // 1 MiB is 256 blocks of 4096 bytes, taken before the file has any data.
    ASSERT_EQ(f->Allocate(&zero, &length, 0, &map), api::OK);
    FSObjectInfo info{};
    info.dataSize = 4096;
    info.validSize = 0;
    // With this mask the size becomes 4096 while all 256 blocks stay with the file, which is the
    // state the last close has to tidy up.
    ASSERT_EQ(f->SetObjInfo(&info, FS_SET_DATASIZE | 0x800), api::OK);
    uint64_t dataSize = 0, allocated = 0, valid = 0;
    ASSERT_EQ(f->GetSize(&dataSize, &allocated, &valid), api::OK);
    EXPECT_EQ(dataSize, 4096u);
    EXPECT_EQ(allocated, kMiB);
    CFile* second = Open("pre.bin");
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(f->Flush(1), api::OK); // not the last user: nothing trimmed
    ASSERT_EQ(second->GetSize(&dataSize, &allocated, &valid), api::OK);
    EXPECT_EQ(allocated, kMiB);
    // Taken after the first close and right before the second, so the difference comes from the
    // last close alone.
    const uint64_t freeBefore = fs->FreeBlocks();
    ASSERT_EQ(second->Flush(1), api::OK);
    // One block is still needed for the 4096 bytes, so 256 - 1 = 255 blocks come back.
    EXPECT_EQ(fs->FreeBlocks(), freeBefore + kMiB / 4096 - 1);
    // Opened anew to see that the smaller allocation is also what the file's stored record says.
    CFile* again = Open("pre.bin");
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->GetSize(&dataSize, &allocated, &valid), api::OK);
    EXPECT_EQ(allocated, 4096u);
    again->Destroy();
}

} // namespace
