// VHDX structures of images qemu-img made, checked against qemu-img info and
// vhdiinfo; structures we rewrite must pass qemu-img check.
#include <gtest/gtest.h>
#include <cstring>
#include "api/byteorder.h"
#include "diraduru/imfile.h"
#include "diraduru/imutil.h"
#include "im_support.h"
#include "vhdx/vhdxbat.h"
#include "vhdx/vhdxblocks.h"
#include "vhdx/vhdxlocator.h"
#include "vhdx/vhdxlog.h"
#include "vhdx/vhdxsecurefile.h"
#include "vhdx/vhdxmetadata.h"
#include "vhdx_image.h"
#include "vhdx_support.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace imtest;

namespace {

// Takes the first match of the quoted key. The 3 skips two quotes and the colon, and stoull passes
// over the blank that follows. A key that is not found gives 0, which fails the comparison with a
// real size.
uint64_t JsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::stoull(json.substr(at + key.size() + 3));
}

// ImGuidToString returns the length it wrote, and the terminator is put there by hand.
std::string GuidText(const uint8_t* g) {
    char t[40];
    t[ImGuidToString(g, t)] = '\0';
    return t;
}

} // namespace

TEST(VhdxQemu, StructuresMatchQemuAndVhdiinfo) {
    NEED("qemu-img", "qemu-utils");
    NEED("qemu-io", "qemu-utils");
    NEED("vhdiinfo", "libvhdi-utils");
    Job job;
    TempDir dir;
    // 1 MiB and 256 MiB are the smallest and largest block sizes the format allows.
    for (uint32_t mib : {1u, 8u, 32u, 256u}) {
        for (const char* sub : {"dynamic", "fixed"}) {
            SCOPED_TRACE(testing::Message() << mib << " MiB " << sub);
            const std::string path = dir / (std::string(sub) + std::to_string(mib) + ".vhdx");
            // Two blocks plus 1 MiB give three payload blocks at each size: 17 MiB in 8 MiB blocks
            // leaves 1 MiB in the third. With 1 MiB blocks the third is full.
            const uint64_t block = uint64_t(mib) << 20, size = 2 * block + (1 << 20); // the last block partial
            // One block size gets a 2 MiB log, so the length read from the header is seen to
            // follow the image and not a constant.
            const uint32_t logMib = mib == 8 ? 2 : 1;
            ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=" + std::to_string(mib) +
                                 "M,log_size=" + std::to_string(logMib) + "M,subformat=" + sub + " " + path + " " +
                                 std::to_string(size)),
                      0);
            // The write lands 4096 bytes into block 1, leaving blocks 0 and 2 unwritten in all the
            // images.
            ASSERT_EQ(RunCommand("qemu-io -c 'write -P 0x5a " + std::to_string(block + 4096) + " 4096' " + path +
                                 " >/dev/null"),
                      0);
            std::string info, vi;
            ASSERT_EQ(RunCommand("qemu-img info --output=json " + path, &info), 0);
            Loaded l(job, path);
            ASSERT_TRUE(l.file);
            EXPECT_EQ(l.virtualSize, JsonNumber(info, "virtual-size"));
            EXPECT_EQ(l.blockSize, JsonNumber(info, "cluster-size"));
            EXPECT_EQ(l.blockSize, block);
            EXPECT_EQ(api::GetLe32(l.header + vhdxh::LOG_LENGTH), logMib << 20);
            // Bit 1 marks a disk with a parent; these stand alone.
            EXPECT_EQ(l.fileFlags & 2, 0u);
            EXPECT_EQ(l.bat.PayloadBlocks(), 3u);
            // One sector bitmap block describes 2^23 sectors, 4 GiB at 512 bytes each. That makes
            // 4096 payload blocks of 1 MiB per chunk, but just 16 of 256 MiB.
            EXPECT_EQ(l.bat.ChunkRatio(), (512ull << 23) / block);
            for (uint64_t b = 0; b < 3; ++b) {
                uint64_t e = 0;
                ASSERT_EQ(l.bat.GetPayloadEntry(b, &e), api::OK);
                // Blocks never written read as zeros: qemu leaves them not
                // present or marks them zero (preallocated ones too).
                const uint64_t state = e & BAT_STATE_MASK;
                if (b != 1) {
                    EXPECT_TRUE(state == PAYLOAD_BLOCK_ZERO || state == PAYLOAD_BLOCK_NOT_PRESENT) << b;
                    continue;
                }
                EXPECT_EQ(state, PAYLOAD_BLOCK_FULLY_PRESENT);
                // The bytes qemu wrote lie where the table says.
                std::string got(4096, '\0');
                // The table gives where the block starts in the file, and the same 4096 bytes into
                // it are added as in the qemu-io write.
                const uint64_t at = BatOffset(e) + 4096;
                ASSERT_EQ(l.file->Read(&at, got.data(), got.size()), api::OK);
                EXPECT_EQ(got, std::string(4096, '\x5a'));
            }
            ASSERT_EQ(RunCommand("vhdiinfo " + path, &vi), 0);
            // The tool prints a rounded size followed by the exact one in parentheses; the exact
            // byte count is what is looked for.
            EXPECT_NE(Field(vi, "Media size").find("(" + std::to_string(size) + " bytes)"), std::string::npos);
            EXPECT_EQ(Field(vi, "Bytes per sector"), std::to_string(l.logicalSector) + " bytes");
            EXPECT_EQ(Field(vi, "Disk type"), std::strcmp(sub, "fixed") == 0 ? "Fixed" : "Dynamic");
            // What vhdiinfo calls the identifier is the data write GUID of the current header, the
            // value a child's parent link is compared with.
            EXPECT_EQ(Field(vi, "Identifier"), GuidText(l.header + vhdxh::DATA_WRITE_GUID));
        }
    }
}

TEST(VhdxQemu, RewrittenStructuresPassQemuCheck) {
    NEED("qemu-img", "qemu-utils");
    NEED("qemu-io", "qemu-utils");
    NEED("vhdiinfo", "libvhdi-utils");
    Job job;
    TempDir dir;
    const std::string path = dir / "rw.vhdx";
    ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=8M " + path + " 100M"), 0);
    // 9 MiB falls in block 1 of the 8 MiB blocks. This pattern is what later shows that the
    // rewritten tables still lead to the data.
    ASSERT_EQ(RunCommand("qemu-io -c 'write -P 0x3c 9M 64k' " + path + " >/dev/null"), 0);
    // Each call runs after the Loaded that changed the image has gone out of scope, so the tools
    // see the finished file. Checking the structure is not enough: the pattern read fails if the
    // block table is well formed but points elsewhere.
    auto check = [&](const char* what) {
        std::string out;
        EXPECT_EQ(RunCommand("qemu-img check " + path + " 2>&1", &out), 0) << what << "\n" << out;
        EXPECT_EQ(RunCommand("qemu-io -c 'read -P 0x3c 9M 64k' " + path + " >/dev/null 2>&1"), 0) << what;
        EXPECT_EQ(RunCommand("vhdiinfo " + path + " >/dev/null 2>&1"), 0) << what;
    };
    uint64_t sequence = 0;
    {
        Loaded l(job, path);
        ASSERT_TRUE(l.file);
        // Kept outside the block because the header checks after reopening count from this number.
        sequence = api::GetLe64(l.header + vhdxh::SEQUENCE);
        // A new header generation over the current one.
        ASSERT_EQ(l.headers.Update(l.header, false), api::OK);
        // An update writes both header copies, each with a number one higher than the last, so the
        // newest is two ahead and the other copy one ahead. The buffer passed in is brought up to
        // date as well.
        EXPECT_EQ(api::GetLe64(l.header + vhdxh::SEQUENCE), sequence + 2);
        // Both region copies rewritten from scratch, BAT first.
        ASSERT_EQ(l.regions.Clear(), api::OK);
        ASSERT_EQ(l.regions.Set(GUID_BAT_REGION.b, &l.batRegion), api::OK);
        ASSERT_EQ(l.regions.Set(GUID_METADATA_REGION.b, &l.metaRegion), api::OK);
        ASSERT_EQ(l.regions.Flush(), api::OK);
        // Metadata items: one rewritten in place, one deleted and added again.
        uint8_t page83[16];
        std::memset(page83, 0xA5, 16);
        ASSERT_EQ(l.meta.WriteItem(GUID_PAGE83_DATA.b, page83, 16), api::OK);
        bool found = false;
        ASSERT_EQ(l.meta.DeleteItem(GUID_PHYSICAL_SECTOR_SIZE.b, &found), api::OK);
        ASSERT_TRUE(found);
        // Differs from the 512 bytes qemu uses by default, so the reopened image shows whether the
        // new item is the one being read.
        const uint32_t sector = 4096;
        ASSERT_EQ(l.meta.WriteItem(GUID_PHYSICAL_SECTOR_SIZE.b, reinterpret_cast<const uint8_t*>(&sector), 4),
                  api::OK);
    }
    check("rewritten");
    {
        // Opened afresh, so the values below come from the file and not from the objects that
        // wrote them.
        Loaded l(job, path);
        ASSERT_TRUE(l.file);
        EXPECT_EQ(l.physicalSector, 4096u);
        EXPECT_EQ(l.page83[0], 0xA5);
        // Tear the current header: the other one opens the file and the
        // next update rewrites the torn slot.
        uint8_t h[HEADER_SIZE];
        bool valid = false;
        uint32_t current = 0;
        ASSERT_EQ(l.headers.ReadHeader(current, h, &valid), api::OK);
        // Which slot holds the newest header is not assumed: slot 0 is tried first, then slot 1.
        // The index is kept because the damaged copy must go back to that same slot.
        if (api::GetLe64(h + vhdxh::SEQUENCE) != sequence + 2) {
            ASSERT_EQ(l.headers.ReadHeader(++current, h, &valid), api::OK);
        }
        ASSERT_TRUE(valid && api::GetLe64(h + vhdxh::SEQUENCE) == sequence + 2);
        // The header checksum covers this byte and is not recomputed, so the copy becomes invalid,
        // as after an interrupted write.
        h[3000] ^= 0xFF;
        ASSERT_EQ(l.file->Write(&HEADER_OFFSETS[current], h, HEADER_SIZE), api::OK);
        ASSERT_EQ(l.headers.ReadCurrent(h), api::OK);
        // With the newest copy invalid, the one written just before it takes over, one number
        // lower.
        EXPECT_EQ(api::GetLe64(h + vhdxh::SEQUENCE), sequence + 1);
        ASSERT_EQ(l.headers.Update(h, false), api::OK);
        // The update counts from the surviving header: sequence + 1 plus two is sequence + 3. Both
        // slots are valid again, including the torn one.
        EXPECT_EQ(api::GetLe64(h + vhdxh::SEQUENCE), sequence + 3);
    }
    check("torn header rewritten");
    std::string vi;
    ASSERT_EQ(RunCommand("vhdiinfo " + path, &vi), 0);
    EXPECT_EQ(Field(vi, "Media size"), "100 MiB (104857600 bytes)");
}

TEST(VhdxQemu, DumpsOfAQemuImage) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string path = dir / "dump.vhdx";
    ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=32M " + path + " 1G"), 0);
    Loaded l(job, path);
    ASSERT_TRUE(l.file);
    ASSERT_EQ(l.headers.Dump(), api::OK);
    ASSERT_EQ(l.regions.Dump(), api::OK);
    ASSERT_EQ(l.meta.Dump(path.c_str()), api::OK);
    EXPECT_EQ(job.LinesWith(" - VALID").size(), 2u);
    // The metadata region shows up once for each of the two region table copies.
    EXPECT_EQ(job.LinesWith("Region:                       8b7ca206-4790-4b9a-b8fe-575f050f886e").size(), 2u);
    // 0x02000000 is 32 MiB and the disk size below, 0x40000000, is 1 GiB, matching the qemu-img
    // options.
    EXPECT_TRUE(job.HasLine("  blocksize:                  0x02000000"));
    EXPECT_TRUE(job.HasLine("  DiskSize:                   0x0000000040000000"));
    // Logical and physical sector size are separate items, both 512 here.
    EXPECT_EQ(job.LinesWith("  SectorSize:                 0x00000200").size(), 2u);
    EXPECT_TRUE(job.HasLine("  Uuid:                       " + GuidText(l.page83)));
    // 1 GiB in 32 MiB blocks is 32 payload entries. One chunk spans 128 such blocks, so no bitmap
    // entry falls between them.
    EXPECT_EQ(l.bat.GetEntryCount(), 32u);
}

TEST(VhdxQemu, PayloadBlocksReadAsQemuConverts) {
    NEED("qemu-img", "qemu-utils");
    NEED("qemu-io", "qemu-utils");
    Job job;
    TempDir dir;
    // The 34 MiB disk is 34 full blocks in the first round. In the second it is two blocks, the
    // last of them 2 MiB long.
    for (uint32_t mib : {1u, 32u}) {
        const std::string path = dir / "data.vhdx", raw = dir / "data.raw";
        ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=" + std::to_string(mib) + "M " + path +
                             " 34M"),
                  0);
        // With 1 MiB blocks the first write spans blocks 0 to 2 and leaves gaps after them. With
        // 32 MiB blocks both blocks hold data. The third write reaches the very end of the disk.
        ASSERT_EQ(RunCommand("qemu-io -c 'write -P 0x61 1000k 2000k' -c 'write -P 0x62 20M 1536' "
                             "-c 'write -P 0x63 33M 1M' " + path + " >/dev/null"),
                  0);
        // The raw copy made by qemu is the reference for our own reads, holes included.
        ASSERT_EQ(RunCommand("qemu-img convert -O raw " + path + " " + raw), 0);
        std::string model = ReadHost(raw);
        ASSERT_EQ(model.size(), 34u << 20);
        {
            Loaded l(job, path);
            ASSERT_TRUE(l.file);
            // Declared before the blocks that use it, so it outlives them.
            FileAllocator alloc(&job.mm, job.log());
            ASSERT_EQ(alloc.Init(l.file, nullptr), api::OK);
            ConcatenatedDataBlock blocks(&job.mm, job.log());
            // Block and disk size are passed in 512-byte sectors, not bytes.
            ASSERT_EQ(blocks.Init(l.file, &alloc, &l.bat, nullptr, l.blockSize / 512, 512, l.virtualSize / 512, false,
                                  0),
                      api::OK);
            // The x filler makes sure that holes are really written as zeros into the buffer and
            // not skipped.
            std::string got(model.size(), 'x');
            uint64_t done = 0;
            ASSERT_EQ(blocks.Read(0, got.size(), got.data(), &done, 0), api::OK);
            EXPECT_EQ(done, got.size());
            EXPECT_TRUE(got == model) << mib;
            // Our writes, read back by qemu.
            const std::string data = testsupport::Pattern(300000, mib);
            // 300000 bytes are not a whole number of sectors, so the last one is written in part.
            // With 1 MiB blocks this goes to block 10, which qemu left empty and which must be
            // allocated now; with 32 MiB blocks it changes block 0 in place.
            ASSERT_EQ(blocks.Write(10 << 20, data.size(), data.data()), api::OK);
            model.replace(10 << 20, data.size(), data);
        }
        // Run after the scope has closed the file. A block allocated without a proper table entry
        // would show up here or in the conversion below.
        std::string out;
        EXPECT_EQ(RunCommand("qemu-img check " + path + " 2>&1", &out), 0) << out;
        ASSERT_EQ(RunCommand("qemu-img convert -O raw " + path + " " + raw), 0);
        EXPECT_TRUE(ReadHost(raw) == model) << mib;
    }
}

TEST(VhdxQemu, QemuReplaysOurLogLikeWeDo) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string a = dir / "a.vhdx", b = dir / "b.vhdx";
    ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=8M " + a + " 100M"), 0);
    uint8_t page83[16];
    LeaveActiveLog(job, a, page83);
    // A fatal assertion in the helper returns from the helper alone, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    // Copied before either side replays anything, so both start from the same bytes and the same
    // active log.
    ASSERT_EQ(RunCommand("cp --sparse=always " + a + " " + b), 0);
    // qemu sees the active log: a plain check refuses, a repairing one replays it.
    EXPECT_NE(RunCommand("qemu-img check " + a + " >/dev/null 2>&1"), 0);
    std::string out;
    EXPECT_EQ(RunCommand("qemu-img check -r all " + a + " 2>&1", &out), 0) << out;
    {
        Loaded l(job, b);
        ASSERT_TRUE(l.file);
        VhdxTransactionLog log(&job.mm, job.log());
        // The last argument, true, lets Init replay what the log holds; the next test passes
        // false.
        ASSERT_EQ(log.Init(l.file, api::GetLe64(l.header + vhdxh::LOG_OFFSET), api::GetLe32(l.header + vhdxh::LOG_LENGTH),
                           &l.headers, true),
                  api::OK);
    }
    std::string fa = ReadHost(a), fb = ReadHost(b);
    // Checked first, since a replay can also change the length of the file.
    ASSERT_EQ(fa.size(), fb.size());
    // The headers differ in their generations and write identifiers; all else is equal.
    fa.replace(HEADER_OFFSETS[0], 2 * 0x10000, 2 * 0x10000, '\0');
    // The span covers both header slots of 64 KiB each and ends before the region tables, which
    // stay in the comparison.
    fb.replace(HEADER_OFFSETS[0], 2 * 0x10000, 2 * 0x10000, '\0');
    EXPECT_TRUE(fa == fb);
    Loaded l(job, b);
    ASSERT_TRUE(l.file);
    // Equal files could also mean that neither side replayed anything. Finding the logged
    // identifier in the metadata rules that out.
    EXPECT_EQ(std::memcmp(l.page83, page83, 16), 0);
    // The same plain check that refused the image with an active log now accepts it.
    EXPECT_EQ(RunCommand("qemu-img check " + b + " >/dev/null 2>&1"), 0);
}

TEST(VhdxQemu, JournaledMetadataWritesPassQemuCheck) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string path = dir / "j.vhdx";
    ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=8M " + path + " 100M"), 0);
    {
        Loaded l(job, path);
        ASSERT_TRUE(l.file);
        VhdxTransactionLog log(&job.mm, job.log());
        ASSERT_EQ(log.Init(l.file, api::GetLe64(l.header + vhdxh::LOG_OFFSET), api::GetLe32(l.header + vhdxh::LOG_LENGTH),
                           &l.headers, false),
                  api::OK);
        // Wraps the file so that writes made through it go by way of the log.
        VhdxSecureFile journaled(&job.mm, job.log(), l.file, &log);
        MetadataManager meta(&job.mm, job.log());
        // A second metadata manager is loaded over the wrapped file. Using l.meta instead would
        // bypass the log, and the test would show nothing about it.
        ASSERT_EQ(meta.Load(&journaled, l.metaRegion.fileOffset, false), api::OK);
        uint8_t page83[16];
        std::memset(page83, 0x5D, sizeof(page83));
        ASSERT_EQ(meta.WriteItem(GUID_PAGE83_DATA.b, page83, 16), api::OK);
        const uint32_t sector = 4096;
        ASSERT_EQ(meta.WriteItem(GUID_PHYSICAL_SECTOR_SIZE.b, reinterpret_cast<const uint8_t*>(&sector), 4), api::OK);
        bool empty = false;
        ASSERT_EQ(log.IsEmpty(&empty), api::OK);
        // Each update has to be finished by the time the write returns, leaving nothing for the
        // next open to replay.
        EXPECT_TRUE(empty);
    }
    std::string out;
    EXPECT_EQ(RunCommand("qemu-img check " + path + " 2>&1", &out), 0) << out;
    Loaded l(job, path);
    ASSERT_TRUE(l.file);
    // Read through a fresh open without a replay, so the values must have reached their final
    // place and not just the log.
    EXPECT_EQ(l.page83[0], 0x5D);
    EXPECT_EQ(l.physicalSector, 4096u);
    uint8_t zero[16] = {};
    // A zero log GUID in the header tells a reader that there is nothing to replay; another value
    // would make it look for log entries first.
    EXPECT_EQ(std::memcmp(l.header + vhdxh::LOG_GUID, zero, 16), 0);
}
