// Unix-family files on the tufs test file system: sizes, data, links, the
// mapping of byte ranges and allocation.
#include <gtest/gtest.h>
#include <cstring>
#include "unix_test_fixture.h"

namespace {

using namespace unixtest;
using VORN::CFile;
using VORN::FsMapInfo;

// Fixture for file tests. There is no mount in SetUp: each test mounts its own volume, since some
// need another block size or a read-only one.
class UnixFile : public TufsTest {
protected:
    // The file is returned open. The test closes it through the root's CloseFile or with Flush(1).
    CFile* Create(TFs* fs, const char* name) {
        CFile* f = nullptr;
        EXPECT_EQ(fs->Root()->CreateFile(api::ENC_UTF8, name, std::strlen(name), &f), api::OK);
        return f;
    }
    // Reaches the test file system's own inode, so that tests can read its extents or set states
    // directly. The casts are unchecked and hold only for files opened from a tufs volume.
    static TInode* Inode(CFile* f) { return static_cast<TInode*>(static_cast<VORN::CUnixFile*>(f)->GetInode()); }
};

TEST_F(UnixFile, ReadStopsAtTheSize) {
    TFs* fs = Mount();
    CFile* f = Create(fs, "f");
    std::vector<uint8_t> data(3000);
    // The pattern runs through all 256 byte values before it repeats, so data read from a slightly
    // wrong offset does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    uint64_t at = 0, n = 0;
    ASSERT_EQ(f->Write(&at, &n, data.data(), data.size()), api::OK);
    EXPECT_EQ(n, 3000u);
    // A read is cut at the size of 3000: from 2990 only 10 of the 100 bytes are left. Starting at
    // or behind the end is no error; it gives OK with 0 bytes.
    struct Case {
        uint64_t offset, length, expected;
    } cases[] = {{3000, 100, 0}, {2990, 100, 10}, {5000, 10, 0}, {0, 3000, 3000}, {1000, 24, 24}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.length);
        // A value that no case expects, so a Read that forgets to set the count is noticed.
        n = 99;
        ASSERT_EQ(f->Read(&c.offset, &n, out.data(), c.length), api::OK) << c.offset;
        EXPECT_EQ(n, c.expected) << c.offset;
        // Without this check the case at 5000 would form a pointer beyond the end of data.
        if (n) {
            EXPECT_EQ(std::memcmp(out.data(), data.data() + c.offset, n), 0);
        }
    }
    uint64_t size = 0, allocated = 0, valid = 0;
    ASSERT_EQ(f->GetSize(&size, &allocated, &valid), api::OK);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(valid, 3000u);
    // 3000 bytes need three blocks of 1024, so 3072 are allocated while size and valid size stay
    // exact.
    EXPECT_EQ(allocated, 3u * 1024);
    EXPECT_EQ(fs->Root()->CloseFile(f), api::OK);
}

TEST_F(UnixFile, GetMapAtAnOffsetInsideABlock) {
    TFs* fs = Mount(4096, 256);
    CFile* f = Create(fs, "f");
    std::vector<uint8_t> data(3 * 4096, 0xAB);
    uint64_t at = 0, n = 0;
    ASSERT_EQ(f->Write(&at, &n, data.data(), data.size()), api::OK);
    const Extent e = Inode(f)->d.extents[0];
    // The offsets and lengths expected below hold only if the three blocks form one run.
    ASSERT_EQ(e.length, 3u);
    FsMapInfo map{};
    const uint64_t vbo = 5000, bytes = 100;
    ASSERT_EQ(f->GetMap(&vbo, &bytes, 0, &map), api::OK);
    // 5000 is 4096 + 904: byte 904 of the file's second block, which lies one block after the
    // start of the run.
    EXPECT_EQ(map.deviceOffset, int64_t(904 + 4096ull * (e.device + 1)));
    EXPECT_EQ(map.length, 100u);
    EXPECT_EQ(map.size1, 3u * 4096);
    EXPECT_EQ(map.size2, 3u * 4096);
    EXPECT_EQ(map.flags, 0u);
    const uint64_t none = 0; // no byte count: the rest of the block
    ASSERT_EQ(f->GetMap(&vbo, &none, 0, &map), api::OK);
    // 4096 - 904 = 3192 bytes up to the end of the second block.
    EXPECT_EQ(map.length, 4096u - 904);
    const uint64_t many = 1 << 20; // more than mapped: the rest of the run
    ASSERT_EQ(f->GetMap(&vbo, &many, 0, &map), api::OK);
    // Two of the three blocks remain from here, so 8192 - 904 = 7288 bytes. The answer is shorter
    // than the request, and a caller has to ask again for what follows.
    EXPECT_EQ(map.length, 2u * 4096 - 904);
    // 0x1388 is the offset 5000, and the zero byte count is logged as it was passed.
    EXPECT_TRUE(Logged("CUnixFile::GetMap: Vbo = 0x1388, Bytes = 0x0, Flags = 0x0, mode = read"));
    EXPECT_EQ(fs->Root()->CloseFile(f), api::OK);
}

TEST_F(UnixFile, GetMapMarksHolesInlineAndCompressedData) {
    TFs* fs = Mount();
    CFile* f = Create(fs, "f");
    // Only the size is set and no block is allocated, so the whole range up to 10240 is a hole.
    ASSERT_EQ(Inode(f)->SetSize(10 * 1024), api::OK); // all a hole
    FsMapInfo map{};
    const uint64_t vbo = 1024, bytes = 4096;
    ASSERT_EQ(f->GetMap(&vbo, &bytes, 0, &map), api::OK);
    EXPECT_EQ(map.deviceOffset, VORN::FS_MAP_HOLE);
    // 1024 + 4096 lies within the size, so the hole is reported for the full length asked for.
    EXPECT_EQ(map.length, 4096u);
    // Set directly in the inode to bring about the state. It is taken back below, as is the
    // compressed flag, so that the next case and the closing see a plain file.
    Inode(f)->d.inlineData = 1;
    ASSERT_EQ(f->GetMap(&vbo, &bytes, 0, &map), api::OK);
    EXPECT_EQ(map.deviceOffset, VORN::FS_MAP_INLINE);
    VORN::FSObjectInfo info{};
    ASSERT_EQ(f->GetInfo(&info), api::OK);
    EXPECT_TRUE(info.attributes & VORN::FS_ATTR_RESIDENT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.LongNameBytes())), "f");
    Inode(f)->d.inlineData = 0;
    Inode(f)->d.compressed = 1;
    ASSERT_EQ(f->GetMap(&vbo, &bytes, 0, &map), api::OK);
    EXPECT_EQ(map.deviceOffset, VORN::FS_MAP_COMPRESSED);
    Inode(f)->d.compressed = 0;
    EXPECT_EQ(f->GetMap(&vbo, &bytes, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(fs->Root()->CloseFile(f), api::OK);
    // Only regular files map.
    VORN::CDir* d = nullptr;
    ASSERT_EQ(fs->Root()->CreateDir(api::ENC_UTF8, "d", 1, &d), api::OK);
    uint64_t linkId = 0;
    ASSERT_EQ(fs->Root()->CreateSymlink(api::ENC_UTF8, "l", 1, "f", 1, &linkId), api::OK);
    CFile* link = nullptr;
    ASSERT_EQ(fs->Root()->OpenFile(api::ENC_UTF8, "l", 1, &link), api::OK);
    // The link opens as a file object, but its kind is checked when it is mapped.
    EXPECT_EQ(link->GetMap(&vbo, &bytes, 0, &map), api::ERR_WRONGOBJECTKIND);
    char target[8];
    uint64_t n = 0;
    ASSERT_EQ(link->ReadLink(target, sizeof(target), &n), api::OK);
    EXPECT_EQ(std::string(target, n), "f");
    EXPECT_EQ(link->ReadLink(nullptr, 8, &n), api::ERR_INVALIDARG);
    EXPECT_EQ(link->Flush(1), api::OK);
    EXPECT_EQ(d->Flush(1), api::OK);
    // A regular file has no link target.
    ASSERT_EQ(fs->Root()->OpenFile(api::ENC_UTF8, "f", 1, &f), api::OK);
    EXPECT_EQ(f->ReadLink(target, sizeof(target), &n), api::ERR_WRONGOBJECTKIND);
    EXPECT_EQ(f->Flush(1), api::OK);
}

TEST_F(UnixFile, AllocatingMapSetsTheFlagOnlyForNewSpace) {
    TFs* fs = Mount();
    CFile* f = Create(fs, "f");
    FsMapInfo map{};
    // With blocks of 1024 bytes this range covers the file's blocks 2 and 3.
    const uint64_t vbo = 2048, bytes = 2048;
    const uint64_t freeBefore = fs->GetFreeBlocks();
    ASSERT_EQ(f->GetMap(&vbo, &bytes, VORN::FS_GETMAP_ALLOCATE, &map), api::OK);
    EXPECT_EQ(map.flags, VORN::FS_MAP_ALLOCATED);
    EXPECT_GE(map.deviceOffset, 0);
    // Two blocks are taken, just those of the range. The gap before offset 2048 gets no space.
    EXPECT_EQ(fs->GetFreeBlocks(), freeBefore - 2);
    ASSERT_EQ(f->GetMap(&vbo, &bytes, VORN::FS_GETMAP_ALLOCATE, &map), api::OK);
    // The same range is mapped already, so the second call allocates nothing and leaves the flag
    // out. A caller can rely on the flag to find space that is new.
    EXPECT_EQ(map.flags, 0u);
    EXPECT_EQ(fs->Root()->CloseFile(f), api::OK);
}

TEST_F(UnixFile, AllocateSetsOrDefersTheSize) {
    TFs* fs = Mount();
    CFile* f = Create(fs, "f");
    FsMapInfo out{};
    const uint64_t at = 0, length = 3000;
    ASSERT_EQ(f->Allocate(&at, &length, 0, &out), api::OK);
    EXPECT_EQ(out.length, 3000u);
    EXPECT_GE(out.deviceOffset, 0);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
    // Without the keep flag the size grows to the end of the range, to the byte and not rounded up
    // to a block.
    EXPECT_EQ(size, 3000u);
    // Keep the size: the new end waits as the pending size.
    const uint64_t at2 = 4096, length2 = 1024;
    ASSERT_EQ(f->Allocate(&at2, &length2, VORN::UNIX_ALLOCATE_KEEP_SIZE, &out), api::OK);
    ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
    EXPECT_EQ(size, 3000u);
    EXPECT_FALSE(Inode(f)->IsSizeSettled());
    // 4096 + 1024 = 5120. The space is there, but until the size is settled readers still see
    // 3000.
    EXPECT_EQ(Inode(f)->GetPendingSize(), 5120u);
    // A smaller keep-size request leaves the larger pending end.
    const uint64_t at3 = 4096, length3 = 10;
    // This range ends at 4096 + 10 = 4106, below the 5120 already pending. The pending end only
    // grows.
    ASSERT_EQ(f->Allocate(&at3, &length3, VORN::UNIX_ALLOCATE_KEEP_SIZE, &out), api::OK);
    EXPECT_EQ(Inode(f)->GetPendingSize(), 5120u);
    EXPECT_EQ(fs->Root()->CloseFile(f), api::OK); // tufs settles it when the inode goes
    ASSERT_EQ(fs->Root()->OpenFile(api::ENC_UTF8, "f", 1, &f), api::OK);
    ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
    // The pending end has become the size by the time the file is opened again.
    EXPECT_EQ(size, 5120u);
    EXPECT_EQ(f->Flush(1), api::OK);
}

// A range that cannot be mapped is reported and the size stays.
TEST_F(UnixFile, AllocateReportsAMappingFailure) {
    TFs* fs = Mount();
    CFile* f = Create(fs, "f");
    const uint64_t freeBlocks = fs->GetFreeBlocks();
    // Used blocks are taken to lie together at the start of the volume, so their number is also
    // the number of the first free block.
    const uint64_t firstFree = fs->GetTotalBlocks() - freeBlocks;
    ASSERT_EQ(fs->Sb()->SetBits(firstFree + 2, freeBlocks - 2, true), api::OK); // two blocks left
    FsMapInfo out{};
    const uint64_t at = 0, length = 8 * 1024;
    // Eight blocks are asked for and two are free. The call fails, yet out still tells how much
    // was mapped.
    EXPECT_EQ(f->Allocate(&at, &length, 0, &out), api::ERR_NOSPACE);
    EXPECT_EQ(out.length, 2u * 1024); // how far it got
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
    // The size is not moved to cover the part that was mapped.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fs->Root()->CloseFile(f), api::OK);
}

TEST_F(UnixFile, ReadOnlyVolumeRefusesWritesAndAllocation) {
    {
        TFs* rw = Mount();
        CFile* f = Create(rw, "f");
        EXPECT_EQ(rw->Root()->CloseFile(f), api::OK);
        // The flush has to come before the header is changed: a header written out later would
        // overwrite the flag set directly in the device's bytes.
        ASSERT_EQ(rw->Flush(1), api::OK);
        auto* h = reinterpret_cast<Header*>(dev.data.data());
        h->readOnly = 1;
    }
    // The device keeps its data; a new mount of it is read-only.
    TFs* fs = MountOn();
    CFile* f = nullptr;
    ASSERT_EQ(fs->Root()->OpenFile(api::ENC_UTF8, "f", 1, &f), api::OK);
    uint64_t at = 0, n = 0;
    EXPECT_EQ(f->Write(&at, &n, "x", 1), api::ERR_WRITEPROTECTED);
    FsMapInfo map{};
    const uint64_t len = 10;
    // The allocate flag is what makes this call a change to the volume, so it is refused before
    // anything is mapped.
    EXPECT_EQ(f->GetMap(&at, &len, VORN::FS_GETMAP_ALLOCATE, &map), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(f->Allocate(&at, &len, 0, &map), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(f->Flush(1), api::OK);
}

TEST_F(UnixFile, SetObjInfoResizesFirst) {
    TFs* fs = Mount();
    CFile* f = Create(fs, "f");
    VORN::FSObjectInfo info{};
    info.dataSize = 777;
    info.owner = 501;
    info.group = 20;
    info.mode = 0644;
    // Group and permissions are not named in the flags, but the mode read back is 0644, so it is
    // taken along with this request.
    ASSERT_EQ(f->SetObjInfo(&info, VORN::FS_SET_DATASIZE | VORN::FS_SET_OWNER), api::OK);
    VORN::FSObjectInfo back{};
    ASSERT_EQ(f->GetInfo(&back), api::OK);
    EXPECT_EQ(back.dataSize, 777u);
    EXPECT_EQ(back.owner, 501u);
    // Only the permission bits come from the caller. The type bits of a regular file, 0100000, are
    // kept although info.mode lacks them.
    EXPECT_EQ(back.mode, 0100644);
    EXPECT_EQ(f->Flush(1), api::OK);
}

} // namespace
