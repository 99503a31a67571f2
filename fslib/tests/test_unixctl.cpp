// The unix-family control codes and the volume-information record, as one
// table of calls against the tufs test file system.
#include <gtest/gtest.h>
#include <cstring>
#include "unix_test_fixture.h"

namespace {

using namespace unixtest;
using Bytes = std::vector<uint8_t>;

// One control call with its expected status and byte count. An empty input or an output size of 0
// is passed as a null pointer, which is how the missing-buffer rows are made.
struct Call {
    const char* what;
    uint64_t code;
    Bytes input;        // empty: no input buffer
    uint64_t outSize;   // 0: no output buffer
    api::status_t expected;
    uint64_t returned;
};

Bytes U32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
Bytes U64(uint64_t v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}
// The 32-byte input of the object codes: handle at 0, extra count at 16, first cluster at 28.
Bytes Handle(const void* object, uint32_t vcn = 0, uint16_t extra = 0) {
    // The handle is the object's own address, widened to 64 bits. The buffer grows by the extra
    // count it announces, so the two agree unless a test cuts it.
    Bytes b(32 + extra, 0);
    const uint64_t h = reinterpret_cast<uintptr_t>(object);
    std::memcpy(b.data(), &h, 8);
    std::memcpy(b.data() + 16, &extra, 2);
    std::memcpy(b.data() + 28, &vcn, 4);
    return b;
}
template <class T>
T At(const Bytes& b, size_t at) {
    // Copying the bytes out avoids a misaligned read, since fields may lie at any offset.
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

// Gives each test a volume of 100 blocks of 1024 bytes and a fragmented file, whose layout is
// written straight into the inode so that the expected mappings are known.
class UnixCtl : public TufsTest {
protected:
    void SetUp() override {
        fs = Mount(1024, 100);
        // A file of four blocks in three fragments (device blocks 60, 70-71, 80).
        ASSERT_EQ(fs->Root()->CreateFile(api::ENC_UTF8, "frag", 4, &file), api::OK);
        auto* inode = static_cast<TInode*>(static_cast<VORN::CUnixFile*>(file)->GetInode());
        // Each extent is first file block, first device block and length. The second one covers
        // file blocks 1 and 2 at 70 and 71.
        inode->d.extents[0] = {0, 60, 1};
        inode->d.extents[1] = {1, 70, 2};
        inode->d.extents[2] = {3, 80, 1};
        inode->d.blockCount = 4;
        // The size ends 100 bytes short of the last block, 3996 against 4096, so that file size
        // and allocated size cannot be mixed up unnoticed.
        inode->d.size = 4 * 1024 - 100;
    }
    void TearDown() override {
        // The flag is static and would otherwise carry over into the next test.
        TInode::zeroRuns = false;
        if (file) {
            EXPECT_EQ(file->Flush(1), api::OK);
        }
        TufsTest::TearDown();
    }
    api::status_t Run(const Call& c, Bytes* out, uint64_t* returned) {
        // Both outputs start with marker values, so bytes the call left alone, or a count it did
        // not set, can be told from a real answer.
        out->assign(c.outSize, 0xEE);
        *returned = 0xDEAD;
        return fs->IoControl(c.code, c.input.empty() ? nullptr : c.input.data(), c.input.size(),
                             c.outSize ? out->data() : nullptr, c.outSize, returned);
    }
    TFs* fs = nullptr;
    VORN::CFile* file = nullptr;
};

TEST_F(UnixCtl, CodesBuffersAndResults) {
    // Its address is a valid pointer that is no file system object, so a non-zero handle alone
    // must not be enough.
    uint64_t stray = 0;
    // The sizes follow from the layouts. A bitmap answer is 8 bytes of header plus 12 for the 92
    // clusters from 8 on. A mapping answer is 8 bytes plus 8 per fragment, so three need 32: a
    // 24-byte buffer takes two and reports more data, and a 40-byte one still returns 32.
    const Call calls[] = {
        {"fs type", 1, {}, 8, api::OK, 8},
        {"fs type without output", 1, {}, 0, api::ERR_INVALIDARG, 0},
        {"fs type short output", 1, {}, 4, api::ERR_BUFFERTOOSMALL, 0},
        {"bitmap from 13", 10, U32(13), 20, api::OK, 20},
        {"bitmap into 12 bytes", 10, U32(13), 12, api::ERR_MOREDATA, 12},
        {"bitmap past the volume", 10, U32(101), 20, api::ERR_INVALIDARG, 0},
        {"bitmap without input", 10, {}, 20, api::ERR_INVALIDARG, 0},
        {"version", 11, {}, 4, api::OK, 4},
        {"bytes per volume", 12, {}, 8, api::OK, 8},
        {"cluster at the end", 13, U32(100), 8, api::OK, 8},
        {"cluster past the end", 13, U32(101), 8, api::ERR_INVALIDARG, 0},
        {"offset to cluster", 14, U64(5000), 8, api::OK, 8},
        {"offset short input", 14, U32(5000), 8, api::ERR_INVALIDARG, 0},
        {"dirty", 16, {}, 4, api::OK, 4},
        {"set dirty", 17, {}, 0, api::OK, 0},
        {"clear dirty", 18, {}, 0, api::OK, 0},
        {"volume info 191", 21, {}, 191, api::ERR_BUFFERTOOSMALL, 0},
        {"volume info", 21, {}, 192, api::OK, 192},
        {"query extend", 29, {}, 8, api::ERR_NOTSUPPORTED, 0},
        {"extend short input", 30, U64(1), 0, api::ERR_INVALIDARG, 0},
        {"unknown 31", 31, {}, 0, api::ERR_NOTSUPPORTED, 0},
        {"bad blocks", 40, {}, 4, api::ERR_NOTSUPPORTED, 0},
        {"pointers zero handle", 51, Handle(nullptr), 16, api::ERR_INVALIDARG, 0},
        {"pointers stray handle", 51, Handle(&stray), 16, api::ERR_INVALIDARG, 0},
        {"pointers 24 bytes", 51, Handle(file), 24, api::ERR_MOREDATA, 24},
        {"pointers 40 bytes", 51, Handle(file), 40, api::OK, 32},
        {"pointers from vcn 3", 51, Handle(file, 3), 16, api::OK, 16},
        {"pointers short extra", 51, Handle(file, 0, 4), 16, api::OK, 16 + 0 * 8},
        {"compression", 55, Handle(file), 4, api::OK, 0},
        {"sizes", 89, Handle(file), 32, api::OK, 32},
        {"sizes short output", 89, Handle(file), 31, api::ERR_BUFFERTOOSMALL, 0},
        {"fork", 140, Handle(file), 8, api::OK, 0},
        {"root as handle", 89, Handle(fs->Root()), 32, api::OK, 32},
        {"enumerate inodes", 512, {}, 0, api::OK, 0},
    };
    for (const Call& c : calls) {
        Bytes out;
        uint64_t returned = 0;
        if (std::string(c.what) == "pointers short extra") {
            // The input must hold the extra bytes it announces.
            Call shortInput = c;
            // Cuts the input to 32 bytes while its count field still announces 4 more.
            shortInput.input.resize(32);
            EXPECT_EQ(Run(shortInput, &out, &returned), api::ERR_INVALIDARG) << c.what;
            continue;
        }
        EXPECT_EQ(Run(c, &out, &returned), c.expected) << c.what;
        EXPECT_EQ(returned, c.returned) << c.what;
    }
    // These texts come from rows of the table, so the checks have to follow the loop.
    EXPECT_TRUE(Logged("CUnixFileSystem::IoControl(1): output buffer required"));
    EXPECT_TRUE(Logged("CUnixFileSystem::IoControl(1): output buffer 4 is too small to return any data"));
    EXPECT_TRUE(Logged("CUnixFileSystem::IoControl(10): input buffer 0x0 is too small"));
    EXPECT_TRUE(Logged("CUnixFileSystem::IoControl(51): invalid object handle"));
    EXPECT_TRUE(Logged("CUnixFileSystem::IoControl(31): is not implemented"));
}

// Checks the contents of the answers. The helper does not look at the expected status and count in
// these calls, so their values here have no effect.
TEST_F(UnixCtl, AnswersCarryTheValues) {
    Bytes out;
    uint64_t returned = 0;
    ASSERT_EQ(Run({"", 10, U32(13), 20, api::OK, 0}, &out, &returned), api::OK);
    // The start is rounded down to a multiple of 8, so that the bitmap begins on a whole byte: 13
    // becomes 8, and 100 - 8 = 92 clusters remain.
    EXPECT_EQ(At<uint32_t>(out, 0), 8u);
    EXPECT_EQ(At<uint32_t>(out, 4), 92u);
    Bytes bitmap(12);
    ASSERT_EQ(fs->Sb()->ReadVolumeBitmap(1, bitmap.data(), 12), api::OK);
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), bitmap);

    ASSERT_EQ(Run({"", 1, {}, 8, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(At<uint64_t>(out, 0), VORN::FS_TYPE_EXT);
    ASSERT_EQ(Run({"", 11, {}, 4, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(out, (Bytes{1, 2, 0, 0}));
    ASSERT_EQ(Run({"", 12, {}, 8, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(At<uint64_t>(out, 0), 100u * 1024);
    ASSERT_EQ(Run({"", 14, U64(5000), 8, api::OK, 0}, &out, &returned), api::OK);
    // 5000 / 1024 is rounded down to 4, the cluster that contains the offset.
    EXPECT_EQ(At<uint64_t>(out, 0), 4u);
    // The order matters: set, query, clear. The query must see the flag before it is cleared
    // again.
    ASSERT_EQ(Run({"", 17, {}, 0, api::OK, 0}, &out, &returned), api::OK);
    ASSERT_EQ(Run({"", 16, {}, 4, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(At<uint32_t>(out, 0), 1u);
    ASSERT_EQ(Run({"", 18, {}, 0, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_FALSE(fs->IsDirty());

    // Three fragments: pairs of (next cluster, device cluster).
    ASSERT_EQ(Run({"", 51, Handle(file), 40, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(At<uint32_t>(out, 0), 3u);
    EXPECT_EQ(At<uint32_t>(out, 4), 0u);
    // The first number of a pair is the file cluster after the fragment, so the length is the
    // difference to the pair before: 3 - 1 = 2 clusters at 70.
    const uint32_t pairs[] = {1, 60, 3, 70, 4, 80};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(At<uint32_t>(out, 8 + 4 * i), pairs[i]) << i;
    // Cluster 2 lies inside the second fragment. The answer starts at 2 itself, and the device
    // cluster moves along with it, from 70 to 71.
    ASSERT_EQ(Run({"", 51, Handle(file, 2), 24, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(At<uint32_t>(out, 4), 2u);
    EXPECT_EQ(At<uint32_t>(out, 8), 3u);
    EXPECT_EQ(At<uint32_t>(out, 12), 71u);

    ASSERT_EQ(Run({"", 89, Handle(file), 32, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(At<uint64_t>(out, 0), 4u * 1024);
    EXPECT_EQ(At<uint64_t>(out, 8), 4u * 1024 - 100);
    EXPECT_EQ(At<uint64_t>(out, 16), 4u * 1024 - 100);
    EXPECT_EQ(At<uint64_t>(out, 24), 4u * 1024);
}

TEST_F(UnixCtl, VolumeInformationRecord) {
    Bytes out;
    uint64_t returned = 0;
    // The buffer is 8 bytes larger than the record, to show that the count is the record's size
    // and that the rest is left alone.
    ASSERT_EQ(Run({"", 21, {}, 200, api::OK, 0}, &out, &returned), api::OK);
    EXPECT_EQ(returned, 192u);
    VORN::FsVolumeInformation info;
    std::memcpy(&info, out.data(), sizeof(info));
    EXPECT_STREQ(info.fsName, "tufs");
    // The name and its terminator take 5 bytes, and the other 11 must be zero as well, not
    // leftover memory.
    EXPECT_EQ(std::memcmp(info.fsName + 5, "\0\0\0\0\0\0\0\0\0\0\0", 11), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(info.label), "tufs-label");
    EXPECT_EQ(info.label[127], 0);
    EXPECT_EQ(info.volumeId, 0xA7A6A5A4A3A2A1A0ull);
    EXPECT_EQ(info.maxFileSize, 1ull << 40);
    EXPECT_EQ(info.maxFileSize2, 0u);
    EXPECT_EQ(info.maxNameLength, 255u);
    EXPECT_EQ(info.flags, 3u);
    EXPECT_EQ(info.inodesTotal, 32u);
    EXPECT_EQ(info.inodesUsed, 32u - fs->Hdr().freeInodes);
    EXPECT_EQ(out[192], 0xEE); // nothing past the record
}

TEST_F(UnixCtl, ReadOnlyVolume) {
    TFs* ro = Mount(1024, 100, true);
    Bytes out(192);
    uint64_t returned = 0;
    ASSERT_EQ(ro->IoControl(21, nullptr, 0, out.data(), out.size(), &returned), api::OK);
    // The writable volume answers 3 in this field. Here 0x80000 is added for the read-only state.
    EXPECT_EQ(At<uint32_t>(out, 172), 0x80003u);
    // Both dirty codes would change the volume, so they are refused. They are called with no
    // buffers and no place for the count.
    EXPECT_EQ(ro->IoControl(17, nullptr, 0, nullptr, 0, nullptr), api::ERR_WRITEPROTECTED);
    EXPECT_EQ(ro->IoControl(18, nullptr, 0, nullptr, 0, nullptr), api::ERR_WRITEPROTECTED);
}

// Cluster 0x200000 times 4096 is 2^33, or 8 GiB. A product in 32 bits would come out as 0.
TEST_F(UnixCtl, ClusterToOffsetIn64Bits) {
    TFs* big = Mount(4096, 64);
    big->Hdr().totalBlocks = 0x300000; // the check reads the count, not the device
    Bytes in = U32(0x200000), out(8);
    uint64_t returned = 0;
    ASSERT_EQ(big->IoControl(13, in.data(), in.size(), out.data(), out.size(), &returned), api::OK);
    EXPECT_EQ(At<uint64_t>(out, 0), 8ull << 30);
}

// A run of length zero would not move the mapping forward, so a walk that accepted it could go on
// without end. The call stops with an error instead, and the 8 bytes returned are the header
// without a pair.
TEST_F(UnixCtl, AMappingOfNoBlocksIsInconsistent) {
    TInode::zeroRuns = true;
    Bytes out;
    uint64_t returned = 0;
    EXPECT_EQ(Run({"", 51, Handle(file), 16, api::OK, 0}, &out, &returned), api::ERR_INCONSISTENT);
    EXPECT_EQ(returned, 8u);
}

} // namespace
