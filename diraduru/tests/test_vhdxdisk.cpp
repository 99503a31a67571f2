// VHDX images as disks: qemu-made images read as qemu converts them, our
// images pass qemu-img check and compare, layouts and defaults of new
// images, log replay at open, write identifiers, and hostile tables.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include "api/byteorder.h"
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "im_support.h"
#include "vhdx/vhdxdisk.h"
#include "vhdx_image.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace imtest;

namespace {

// Creates, opens, damages and compares whole VHDX images on the host file system. The helpers
// build creation parameters, create a disk, write to it and produce model contents; the tests then
// close the disk before handing its file to qemu, vhdiinfo or the Loaded helper, which exposes
// headers, table and metadata for direct edits. Damage tests follow one path: create a good image,
// close it, patch it through Loaded in an inner scope, and reopen it expecting a given status.
// Comparisons of raw file bytes leave out the header area where a new header generation is
// expected.
ImCreateParams VhdxParams(uint64_t bytes, uint32_t type, uint32_t sector = 0, uint32_t block = 0) {
    ImCreateParams p;
    std::memset(&p, 0, sizeof(p));
    VhdxCreateBlock cb{};
    cb.type = type;
    cb.logicalSectorSize = sector;
    cb.blockSize = block;
    // The size is counted in the image's own sectors, so the default of 0 has to be replaced by
    // 512 here or the division would be by zero.
    p.sizeInSectors = bytes / (sector ? sector : 512);
    // The format-specific settings travel as raw bytes inside the generic parameters; the memset
    // above keeps the rest of that area zero.
    std::memcpy(p.format, &cb, sizeof(cb));
    return p;
}

ImageDisk* Create(Job& job, const std::string& path, const ImCreateParams* p, ImageDisk* parent = nullptr,
                  api::status_t want = api::OK) {
    ImageDisk* d = nullptr;
    // An EXPECT lets the function go on and return the pointer, so callers that need the disk
    // assert on it themselves and also close it.
    EXPECT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VHDX, 0, p, parent, &d), want)
        << path;
    return d;
}

void Put(ImageDisk* d, uint64_t at, const std::string& data) {
    uint64_t got = 0;
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // statement.
    ASSERT_EQ(d->Write(at, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(got, data.size());
}

// A model disk: random pieces among holes.
std::string Model(uint64_t size, uint32_t seed) {
    std::string m(size, '\0');
    // Equal lengths on both sides of each replace keep the size unchanged. The first piece ends at
    // 3 MiB + 4096, so size / 2 must lie beyond that for the pieces to stay apart; at 24 MiB the
    // second starts at 12 MiB + 512.
    m.replace(4096, 3 << 20, Pattern(3 << 20, seed));
    m.replace(size / 2 + 512, 70000, Pattern(70000, seed + 1));
    m.replace(size - 8192, 8192, Pattern(8192, seed + 2));
    return m;
}

// Takes 128 KiB from offset 64 KiB, which covers both header copies. The result starts at the
// first copy, so header field offsets can be applied to it directly.
std::string HeaderBytes(const std::string& path) { return ReadHost(path).substr(0x10000, 0x20000); }

} // namespace

TEST(VhdxDisk, QemuImagesReadAsQemuConverts) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string raw = dir / "model.raw";
    WriteHost(raw, Model(24 << 20, 3));
    for (const char* sub : {"dynamic", "fixed"})
        for (const char* block : {"1M", "8M", "32M"}) {
            const std::string q = dir / (std::string(sub) + block + ".vhdx"), ref = dir / "ref.raw";
            ASSERT_EQ(RunCommand(std::string("qemu-img convert -f raw -O vhdx -o subformat=") + sub +
                                 ",block_size=" + block + " " + raw + " " + q),
                      0);
            // The reference is qemu's own reading of the image, not the raw model, so the check is
            // agreement between two readers of the same file.
            ASSERT_EQ(RunCommand("qemu-img convert -O raw " + q + " " + ref), 0);
            ImageDisk* d = OpenImage(job, q, IM_OPEN_READONLY);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->GetVendorId(), IM_VENDOR_VHDX);
            EXPECT_TRUE(ReadAll(d) == ReadHost(ref)) << sub << " " << block;
            EXPECT_EQ(d->Close(), api::OK);
        }
    // qemu-io writes into a sparse image, including a sector in a fresh block.
    const std::string q = dir / "io.vhdx", ref = dir / "ref.raw";
    ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=2M " + q + " 20M"), 0);
    // With 2 MiB blocks the first write covers 1000 KiB to 4000 KiB, part of block 0 and part of
    // block 1. The second puts a single sector into block 9, and the blocks between stay
    // unallocated.
    ASSERT_EQ(RunCommand("qemu-io -c 'write -P 0x61 1000k 3000k' -c 'write -P 0x62 19M 512' " + q + " >/dev/null"),
              0);
    ASSERT_EQ(RunCommand("qemu-img convert -O raw " + q + " " + ref), 0);
    ImageDisk* d = OpenImage(job, q, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_TRUE(ReadAll(d) == ReadHost(ref));
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(VhdxDisk, OurImagesPassQemuCheckAndCompare) {
    NEED("qemu-img", "qemu-utils");
    NEED("vhdiinfo", "libvhdi-utils");
    Job job;
    TempDir dir;
    const uint64_t size = 24 << 20;
    const std::string model = Model(size, 7), raw = dir / "model.raw";
    WriteHost(raw, model);
    struct Case {
        uint32_t type, sector, block;
    } cases[] = {{VHDX_TYPE_DYNAMIC, 512, 0},        {VHDX_TYPE_DYNAMIC, 4096, 0},
                 {VHDX_TYPE_FIXED, 512, 0},          {VHDX_TYPE_FIXED, 4096, 1 << 20},
                 {VHDX_TYPE_DYNAMIC, 512, 1 << 20},  {VHDX_TYPE_DYNAMIC, 4096, 256 << 20},
                 {VHDX_TYPE_DYNAMIC, 512, 8 << 20}};
    // A block size of 0 asks for the default. The 256 MiB case makes the block larger than the 24
    // MiB disk, so a single partial block holds everything.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.sector) + " " + std::to_string(c.block));
        const std::string path = dir / "ours.vhdx";
        const ImCreateParams p = VhdxParams(size, c.type, c.sector, c.block);
        ImageDisk* d = Create(job, path, &p);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->GetSectorSize(), c.sector);
        // The middle piece is written first, so in a dynamic image with 1 MiB blocks block 12 gets
        // its space before blocks 0 to 3. File order then differs from disk order, and a reader
        // that ignored the table would fail the comparison.
        Put(d, size / 2 + 512, model.substr(size / 2 + 512, 70000));
        Put(d, 4096, model.substr(4096, 3 << 20));
        Put(d, size - 8192, model.substr(size - 8192));
        EXPECT_TRUE(ReadAll(d) == model);
        EXPECT_EQ(d->Close(), api::OK);
        std::string out;
        // qemu reads only 512-byte logical sectors.
        if (c.sector == 512) {
            EXPECT_EQ(RunCommand("qemu-img check " + path + " 2>&1", &out), 0) << out;
            EXPECT_EQ(RunCommand("qemu-img compare -f vhdx -F raw " + path + " " + raw + " 2>&1", &out), 0) << out;
        }
        ASSERT_EQ(RunCommand("vhdiinfo " + path + " 2>&1", &out), 0) << out;
        EXPECT_NE(Field(out, "Media size").find(std::to_string(size)), std::string::npos) << out;
        EXPECT_EQ(Field(out, "Bytes per sector"), std::to_string(c.sector) + " bytes") << out;
        // Fixed images keep the leave-allocated flag clear, so vhdiinfo calls every one dynamic.
        EXPECT_EQ(Field(out, "Disk type"), "Dynamic") << out;
        Loaded l(job, path);
        uint8_t g[16];
        char text[40];
        // vhdiinfo's identifier is the data write identifier.
        ImGuidLoad(l.header + vhdxh::DATA_WRITE_GUID, g, true);
        // ImGuidToString returns the text length, which is used here to place the terminator.
        text[ImGuidToString(g, text)] = '\0';
        EXPECT_EQ(Field(out, "Identifier"), text) << out;
        ImageDisk* r = OpenImage(job, path, IM_OPEN_READONLY);
        ASSERT_TRUE(r);
        EXPECT_TRUE(ReadAll(r) == model);
        EXPECT_EQ(r->Close(), api::OK);
    }
}

TEST(VhdxDisk, NewImageLayoutsAndDefaults) {
    Job job;
    TempDir dir;
    const std::string dyn = dir / "dyn.vhdx", fixed = dir / "fixed.vhdx";
    // Type, sector size and block size are all left at 0, so the values checked below are the ones
    // creation fills in.
    ImCreateParams p = VhdxParams(1ull << 30, 0);
    ImageDisk* d = Create(job, dyn, &p);
    ASSERT_TRUE(d);
    uint8_t area[IM_FORMAT_AREA_SIZE];
    d->GetCreateParams(area, false);
    VhdxCreateBlock cb;
    std::memcpy(&cb, area, sizeof(cb));
    EXPECT_EQ(cb.type, 0u);
    EXPECT_EQ(cb.blockSize, 32u << 20);
    EXPECT_EQ(cb.logicalSectorSize, 512u);
    EXPECT_EQ(cb.physicalSectorSize, 512u);
    EXPECT_FALSE(ImMemIsFilled(cb.page83, 0, 16));
    // The same call with true answers differently for the same disk: type 3 and 1 MiB blocks,
    // where false gave type 0 and the 32 MiB blocks in use.
    d->GetCreateParams(area, true);
    std::memcpy(&cb, area, sizeof(cb));
    EXPECT_EQ(cb.type, 3u);
    EXPECT_EQ(cb.blockSize, 1u << 20);
    EXPECT_EQ(d->Close(), api::OK);
    // The header section, the table, the metadata and the log take 1 MiB each. No payload block
    // exists yet, although the disk is 1 GiB.
    EXPECT_EQ(HostSize(dyn), 4u << 20);
    {
        Loaded l(job, dyn);
        EXPECT_EQ(l.batRegion.fileOffset, 1u << 20);
        EXPECT_EQ(l.metaRegion.fileOffset, 2u << 20);
        EXPECT_EQ(api::GetLe64(l.header + vhdxh::LOG_OFFSET), 3u << 20);
        EXPECT_TRUE(GuidEqual(l.header + vhdxh::FILE_WRITE_GUID, l.header + vhdxh::DATA_WRITE_GUID));
        EXPECT_EQ(api::GetLe64(l.header + vhdxh::SEQUENCE), 2u);
    }
    const std::string f = ReadHost(dyn);
    EXPECT_EQ(f.substr(0, 8), "vhdxfile");
    // The creator text is UTF-16, little-endian. The explicit length is needed because the literal
    // contains zero bytes that would otherwise end it after the V.
    EXPECT_EQ(f.substr(8, 6), std::string("V\0e\0l\0", 6));
    p = VhdxParams(64 << 20, VHDX_TYPE_FIXED);
    d = Create(job, fixed, &p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    // 4 MiB of structures plus 64 MiB of payload: a fixed image has all its space from the start.
    EXPECT_EQ(HostSize(fixed), 68u << 20);
    Loaded l(job, fixed);
    uint64_t e0 = 0, e1 = 0;
    ASSERT_EQ(l.bat.GetPayloadEntry(0, &e0), api::OK);
    ASSERT_EQ(l.bat.GetPayloadEntry(1, &e1), api::OK);
    // Payload starts right after the structures, and the second 32 MiB block follows the first
    // without a gap: 4 + 32 = 36 MiB. The low bits hold state 6, fully present.
    EXPECT_EQ(e0, (4ull << 20) | 6);
    EXPECT_EQ(e1, (36ull << 20) | 6);
}

TEST(VhdxDisk, CreationLimits) {
    Job job;
    TempDir dir;
    struct Case {
        uint64_t bytes;
        uint32_t sector, block;
        api::status_t want;
    } cases[] = {{64 << 20, 512, 0x100000, api::OK},       {64 << 20, 512, 0x10000000, api::OK},
                 {64 << 20, 512, 0x80000, api::ERR_INVALIDARG}, {64 << 20, 512, 0x180000, api::ERR_INVALIDARG},
                 {64 << 20, 512, 0x20000000, api::ERR_INVALIDARG}, {64 << 20, 1024, 0, api::ERR_INVALIDARG},
                 {0x400000000000ull, 512, 0, api::OK},     {0x400000000200ull, 512, 0, api::ERR_INVALIDARG}};
    // Block sizes of 1 MiB and 256 MiB are the accepted ends. 512 KiB and 512 MiB fall outside,
    // and 0x180000 is in range but no power of two. The largest disk is 64 TiB; one more sector is
    // refused.
    for (const Case& c : cases) {
        const std::string path = dir / "limit.vhdx";
        const ImCreateParams p = VhdxParams(c.bytes, VHDX_TYPE_DYNAMIC, c.sector, c.block);
        ImageDisk* d = Create(job, path, &p, nullptr, c.want);
        if (d) {
            EXPECT_EQ(d->Close(), api::OK);
        }
        // A failed creation leaves no file behind.
        EXPECT_EQ(std::filesystem::exists(path), c.want == api::OK) << c.bytes << " " << c.block;
        // The next case uses the same path, so a file left here would spoil its check that a
        // failed creation leaves nothing.
        std::filesystem::remove(path);
    }
}

TEST(VhdxDisk, ProbeAndHeaderRules) {
    Job job;
    TempDir dir;
    // Not a VHDX file: the probe goes on to the raw format.
    const std::string plain = dir / "plain.img";
    MakeFile(plain, 1 << 20, "not an image");
    ImageDisk* d = nullptr;
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_VHDX, plain.c_str(), IM_OPEN_READONLY, nullptr, 0, &d),
              api::ERR_UNSUPPORTED);
    const std::string path = dir / "a.vhdx";
    const ImCreateParams p = VhdxParams(8 << 20, VHDX_TYPE_DYNAMIC);
    d = Create(job, path, &p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    // Probing every format finds a VHDX file whatever its name: the
    // deduplicating row looks at the tag before asking for its service.
    const std::string named = dir / "disk.img";
    std::filesystem::copy_file(path, named);
    d = nullptr;
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, named.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    // Read-only and writable opens without writes leave the headers alone.
    const std::string before = HeaderBytes(path);
    for (uint32_t flags : {uint32_t(IM_OPEN_READONLY), 0u}) {
        d = OpenImage(job, path, flags);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Close(), api::OK);
        EXPECT_TRUE(HeaderBytes(path) == before) << flags;
    }
    // A write renews both write identifiers in a new generation.
    d = OpenImage(job, path, 0);
    ASSERT_TRUE(d);
    Put(d, 0, Pattern(512, 1));
    Put(d, 512, Pattern(512, 2));
    EXPECT_EQ(d->Close(), api::OK);
    {
        Loaded l(job, path);
        // A new image has sequence number 2 and a renewal adds two. The two writes above give 4
        // and not 6, so the renewal happens once per open, on the first write.
        EXPECT_EQ(api::GetLe64(l.header + vhdxh::SEQUENCE), 4u);
        EXPECT_TRUE(GuidEqual(l.header + vhdxh::FILE_WRITE_GUID, l.header + vhdxh::DATA_WRITE_GUID));
        EXPECT_NE(std::memcmp(l.header + vhdxh::DATA_WRITE_GUID, before.data() + vhdxh::DATA_WRITE_GUID, 16), 0);
        // Log version 1 is refused by every open, and nothing is written.
        api::PutLe16(l.header + vhdxh::LOG_VERSION, 1);
        // The checksum is computed with its own field set to zero, so the field is cleared first
        // and the result stored afterwards. Without this the header would be refused for its
        // checksum and the version rule would go untested.
        api::PutLe32(l.header + vhdxh::CHECKSUM, 0);
        api::PutLe32(l.header + vhdxh::CHECKSUM, Crc32cCompute(l.header, HEADER_SIZE, nullptr, 0, 0));
        ASSERT_EQ(l.headers.WriteHeader(0, l.header), api::OK);
        // Both copies get the bad version; otherwise the untouched one could still be chosen as a
        // valid header.
        ASSERT_EQ(l.headers.WriteHeader(1, l.header), api::OK);
    }
    const std::string v1 = HeaderBytes(path);
    for (uint32_t flags : {uint32_t(IM_OPEN_READONLY), 0u}) {
        d = OpenImage(job, path, flags, ERR_IMAGE_INVALID);
        EXPECT_FALSE(d);
        EXPECT_TRUE(HeaderBytes(path) == v1);
    }
}

TEST(VhdxDisk, ActiveLogReplayedOnWritableOpenOnly) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string a = dir / "a.vhdx", b = dir / "b.vhdx";
    const ImCreateParams p = VhdxParams(16 << 20, VHDX_TYPE_DYNAMIC);
    ImageDisk* d = Create(job, a, &p);
    ASSERT_TRUE(d);
    Put(d, 3 << 20, Pattern(5000, 9));
    EXPECT_EQ(d->Close(), api::OK);
    uint8_t page83[16];
    LeaveActiveLog(job, a, page83);
    // A fatal failure inside the helper returns from the helper only, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    // The copy is made while the log is still active, so our replay of one file and qemu's replay
    // of the other start from the same bytes.
    ASSERT_EQ(RunCommand("cp --sparse=always " + a + " " + b), 0);
    const std::string before = ReadHost(a);
    // Replay needs to write, so a read-only open cannot do it, and the flag on the next line
    // forbids it on a writable one. Both must fail and leave the file as it was.
    EXPECT_FALSE(OpenImage(job, a, IM_OPEN_READONLY, ERR_IMAGE_CANNOT_OPEN));
    EXPECT_FALSE(OpenImage(job, a, VHDX_OPEN_NO_REPLAY, ERR_IMAGE_CANNOT_OPEN));
    EXPECT_TRUE(ReadHost(a) == before);
    d = OpenImage(job, a, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    EXPECT_EQ(RunCommand("qemu-img check -r all " + b + " 2>&1", &out), 0) << out;
    {
        Loaded l(job, a);
        EXPECT_EQ(std::memcmp(l.page83, page83, 16), 0);
        // An all-zero log identifier in the header means there is no log to replay.
        EXPECT_TRUE(ImMemIsFilled(l.header + vhdxh::LOG_GUID, 0, 16));
    }
    // Apart from the headers both files end equal.
    std::string fa = ReadHost(a), fb = ReadHost(b);
    ASSERT_EQ(fa.size(), fb.size());
    // Each program writes headers of its own after the replay, so both copies are blanked before
    // the files are compared.
    fa.replace(HEADER_OFFSETS[0], 0x20000, 0x20000, '\0');
    fb.replace(HEADER_OFFSETS[0], 0x20000, 0x20000, '\0');
    EXPECT_TRUE(fa == fb);
    EXPECT_EQ(RunCommand("qemu-img check " + a + " 2>&1", &out), 0) << out;
}

TEST(VhdxDisk, JournaledWritesPassQemuCheck) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string path = dir / "j.vhdx";
    const ImCreateParams p = VhdxParams(24 << 20, VHDX_TYPE_DYNAMIC, 512, 1 << 20);
    ImageDisk* d = Create(job, path, &p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    d = OpenImage(job, path, VHDX_OPEN_JOURNALED);
    ASSERT_TRUE(d);
    // Without this check the test would also pass if the flag were ignored and the writes went the
    // ordinary way.
    EXPECT_TRUE(static_cast<ImDiskVhdx*>(d)->Journaled());
    const std::string data = Pattern(3 << 20, 5);
    // Starting 100 bytes into block 5 and running for 3 MiB, the write touches four 1 MiB blocks,
    // 5 to 8, and begins and ends inside a sector.
    Put(d, (5 << 20) + 100, data);
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    EXPECT_EQ(RunCommand("qemu-img check " + path + " 2>&1", &out), 0) << out;
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    std::string model(24 << 20, '\0');
    model.replace((5 << 20) + 100, data.size(), data);
    EXPECT_TRUE(ReadAll(d) == model);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(VhdxDisk, HostileTablesAnswerStatusCodes) {
    Job job;
    TempDir dir;
    const std::string path = dir / "h.vhdx";
    const ImCreateParams p = VhdxParams(8 << 20, VHDX_TYPE_DYNAMIC, 512, 1 << 20);
    ImageDisk* d = Create(job, path, &p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    // Payload entries into the header section, the BAT, the metadata, the log and past the file.
    for (uint64_t offset : {0ull, 1ull << 20, 2ull << 20, 3ull << 20, 100ull << 20}) {
        {
            Loaded l(job, path);
            // The entry is stored as given, with no check of where it points. Each round
            // overwrites the same entry, so one image serves all five offsets.
            ASSERT_EQ(l.bat.SetPayloadEntry(1, offset | 6), api::OK);
        }
        const std::string before = ReadHost(path);
        d = OpenImage(job, path, 0);
        // The open succeeds despite the bad entry; it is judged when block 1 is used, by the read
        // and the write below.
        ASSERT_TRUE(d);
        std::string buf(4096, '\0');
        uint64_t got = 0;
        EXPECT_EQ(d->Read(1 << 20, buf.data(), buf.size(), &got, 0), ERR_IMAGE_INVALID) << offset;
        // Any failure will do for the write; what matters is that it does not reach the structures
        // the entry points at, which the file comparison shows.
        EXPECT_NE(d->Write((1 << 20) + 512, buf.data(), buf.size(), &got, 0), api::OK) << offset;
        EXPECT_EQ(d->Close(), api::OK);
        // Everything but the headers' new generation is untouched.
        std::string after = ReadHost(path), was = before;
        after.replace(0x10000, 0x20000, 0x20000, '\0');
        was.replace(0x10000, 0x20000, 0x20000, '\0');
        EXPECT_TRUE(after == was) << offset;
    }
    // A virtual size whose table does not fit the BAT region.
    {
        Loaded l(job, path);
        uint8_t v[8];
        // 1 TiB in 1 MiB blocks needs 1048576 payload entries, over 8 MiB of table, while the
        // region made for the 8 MiB disk is far smaller.
        api::PutLe64(v, 1ull << 40);
        ASSERT_EQ(l.meta.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, v, 8), api::OK);
    }
    EXPECT_FALSE(OpenImage(job, path, IM_OPEN_READONLY, api::ERR_INVALIDARG));
}

TEST(VhdxDisk, ItemRulesOnOpen) {
    Job job;
    TempDir dir;
    const std::string path = dir / "items.vhdx";
    struct Case {
        const GuidBytes* item;
        uint64_t value;
        uint32_t length;
        api::status_t want;
    } cases[] = {{&GUID_FILE_PARAMETERS, 0x80000, 8, ERR_IMAGE_INVALID},
                 {&GUID_FILE_PARAMETERS, 0x180000, 8, ERR_IMAGE_INVALID},
                 {&GUID_FILE_PARAMETERS, 0x20000000, 8, ERR_IMAGE_INVALID},
                 {&GUID_FILE_PARAMETERS, 0x100000, 4, ERR_IMAGE_INVALID},
                 {&GUID_FILE_PARAMETERS, 0x10000000 | (1ull << 32), 8, api::OK},
                 {&GUID_VIRTUAL_DISK_SIZE, 0x400000000200ull, 8, ERR_IMAGE_INVALID},
                 {&GUID_VIRTUAL_DISK_SIZE, (8 << 20) + 100, 8, ERR_IMAGE_INVALID},
                 {&GUID_VIRTUAL_DISK_SIZE, 8 << 20, 4, ERR_IMAGE_INVALID},
                 {&GUID_LOGICAL_SECTOR_SIZE, 1024, 4, ERR_IMAGE_INVALID},
                 {&GUID_LOGICAL_SECTOR_SIZE, 4096, 8, ERR_IMAGE_INVALID},
                 {&GUID_PHYSICAL_SECTOR_SIZE, 1024, 4, api::OK}};
    // File parameters hold the block size in the low 32 bits and flags above, so the 256 MiB value
    // with bit 32 set is valid. Three cases pair an acceptable value with a wrong item length and
    // must fail on the length. A physical sector size of 1024 is accepted, while the same logical
    // size is not.
    for (const Case& c : cases) {
        const ImCreateParams p = VhdxParams(8 << 20, VHDX_TYPE_DYNAMIC, 512, 1 << 20);
        ImageDisk* d = Create(job, path, &p);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->Close(), api::OK);
        {
            Loaded l(job, path);
            uint8_t v[8];
            // Little-endian order lets the 4-byte cases write just the first half of the buffer
            // and still store the low 32 bits.
            api::PutLe64(v, c.value);
            ASSERT_EQ(l.meta.WriteItem(c.item->b, v, c.length), api::OK);
        }
        d = OpenImage(job, path, IM_OPEN_READONLY, c.want);
        if (d) {
            EXPECT_EQ(d->Close(), api::OK);
        }
        std::filesystem::remove(path);
    }
    // A 4096-byte sector image whose size is a multiple of 512 only.
    const ImCreateParams p = VhdxParams(8 << 20, VHDX_TYPE_DYNAMIC, 4096, 1 << 20);
    ImageDisk* d = Create(job, path, &p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    {
        Loaded l(job, path);
        uint8_t v[8];
        api::PutLe64(v, (8 << 20) - 512);
        ASSERT_EQ(l.meta.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, v, 8), api::OK);
    }
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    // 8 MiB less 512 bytes is 2047 whole sectors of 4096 and a remainder of 3584 bytes, which is
    // not counted.
    EXPECT_EQ(d->GetTotalSectors(), 2047u);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(VhdxDisk, LastPartialBlockAndDumpOfAFailedOpen) {
    Job job;
    TempDir dir;
    const std::string path = dir / "odd.vhdx";
    // 3.5 MiB is 7168 sectors. With 2048 sectors per block, block 3 is the last and holds just
    // 1024.
    const ImCreateParams p = VhdxParams((3 << 20) + (1 << 19), VHDX_TYPE_DYNAMIC, 512, 1 << 20);
    ImageDisk* d = Create(job, path, &p);
    ASSERT_TRUE(d);
    auto* e = static_cast<ImExtentVhdx*>(static_cast<ImDisk*>(d)->Extent(0));
    ASSERT_TRUE(e);
    uint64_t count = 0;
    uint32_t state = 0;
    EXPECT_EQ(e->GetBlockState(3, 0, false, &count, &state), api::OK);
    EXPECT_EQ(count, 1024u);
    // Sector 1024 lies inside a full-size block but past the end of the disk, so it is refused.
    EXPECT_EQ(e->GetBlockState(3, 1024, false, &count, &state), api::ERR_INVALIDARG);
    // The request for 100000 sectors is cut at the end of the disk, and the run goes on across
    // block boundaries because no block has been allocated.
    EXPECT_EQ(e->GetRun(1000, 100000, false, &count, &state), api::OK);
    EXPECT_EQ(count, 7168u - 1000);
    EXPECT_EQ(d->Close(), api::OK);
    // Log version 1: the open fails before the region tables exist.
    {
        Loaded l(job, path);
        api::PutLe16(l.header + vhdxh::LOG_VERSION, 1);
        api::PutLe32(l.header + vhdxh::CHECKSUM, 0);
        api::PutLe32(l.header + vhdxh::CHECKSUM, Crc32cCompute(l.header, HEADER_SIZE, nullptr, 0, 0));
        ASSERT_EQ(l.headers.WriteHeader(0, l.header), api::OK);
        ASSERT_EQ(l.headers.WriteHeader(1, l.header), api::OK);
    }
    // The disk object is built by hand and opened through OpenInternal, so it is still there after
    // the failed open and its header dump can be called.
    ImDisk* disk = CreateDiskObject(IM_VENDOR_VHDX, job.services());
    ASSERT_TRUE(disk);
    IMultiPartFile* file = nullptr;
    ASSERT_EQ(OpenImageFile(&job.mm, job.log(), job.io, path.c_str(), IM_MODE_READ_ONLY, &file), api::OK);
    EXPECT_EQ(disk->OpenInternal(file, IM_OPEN_READONLY, nullptr, 0), ERR_IMAGE_INVALID);
    // The dump has to cope with structures that were never loaded, and prints a marker in two
    // lines instead.
    disk->DumpHeader();
    EXPECT_EQ(job.LinesWith("UNDEFINED!").size(), 2u);
    EXPECT_EQ(disk->Close(), api::OK);
    // The test opened this file itself and closes it separately, after the disk object that was
    // given it.
    EXPECT_EQ(file->Close(), api::OK);
}
