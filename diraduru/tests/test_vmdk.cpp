// VMDK images: the descriptor parser and writer, real images read to their
// known contents, and cross-checks with qemu-img.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include "arc/compress.h"
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "im_support.h"
#include "vmdk/vmdkdisk.h"

using namespace diraduru;
using namespace imtest;

namespace {

// The trailing slash lets a test append a bare file name and get a full path.
const std::string kFixtures = std::string(BC_FIXTURES_DIR) + "/vmdk/";

// The job's services with the SDK's codecs.
struct VJob : Job {
    // A gtest ASSERT cannot be used in a constructor, since it returns a value-less statement from
    // it, so a failed creation is only recorded and leaves factory null. The destructor tests for
    // that.
    VJob() { EXPECT_EQ(arc::CreateCompressFactory(log(), &mm, &factory), api::OK); }
    // This body runs before the base Job is destroyed, so mm and the log that the factory was
    // created with still exist when its reference is released.
    ~VJob() {
        if (factory) factory->Release();
    }
    // The codec factory goes into record after services() has run, so nothing services() writes
    // there can displace it. Tests that open or create disks pass svc(), not services(), so that
    // compressed grains have a codec.
    const ImInterfaces* svc() {
        const ImInterfaces* s = services();
        record.compress = factory;
        return s;
    }
    // Owned reference, released once by the destructor; null when creation failed.
    api::ICompressFactory* factory = nullptr;
};

// Outcome of one parse. The record in rec must go back through Free together with count, the
// number of extents in it. The status has no default of its own, so a Parsed has to be
// value-initialised as ParseText does.
struct Parsed {
    api::status_t status;
    uint32_t count = 0;
    VmdkDescriptor* rec = nullptr;
};

// Parses text through a file holding it.
Parsed ParseText(Job& job, const std::string& text, bool named = true, uint32_t newlines = VMDK_DEFAULT_NEWLINES) {
    TempDir dir;
    const std::string path = dir / "d.vmdk";
    WriteHost(path, text);
    IMultiPartFile* f = nullptr;
    // The empty braces zero the status, so the early return below hands back a defined value and a
    // null record.
    Parsed p{};
    EXPECT_EQ(OpenImageFile(&job.mm, job.log(), job.io, path.c_str(), IM_MODE_READ_ONLY, &f), api::OK);
    // EXPECT records a failure and carries on, so the null file has to be caught here before the
    // stream uses it.
    if (!f) return p;
    ImFileStream stream(&job.mm, job.log());
    // The stream covers exactly the bytes of text, from offset 0, so the parser meets the end of
    // input where the string ends. The cases without a final newline depend on this.
    EXPECT_EQ(stream.Init(f, 0, text.size(), 260), api::OK);
    VMDKDescParser parser(&job.mm, job.log());
    // The named argument changes how a malformed descriptor is reported: ERR_IMAGE_INVALID when
    // true, api::ERR_UNSUPPORTED when false. The newlines value describes the line ending to
    // expect; for embedded descriptors the caller takes it from the sparse header.
    p.status = parser.Parse(&stream, newlines, named, &p.count, &p.rec);
    (void)f->Close();
    return p;
}

// The parser that built the record is gone by now, so a new one over the same job.mm frees it. The
// count must be the one the parse returned. Clearing rec keeps a later use from reaching freed
// memory.
void Free(Job& job, Parsed& p) {
    VMDKDescParser(&job.mm, job.log()).FreeRecord(p.rec, p.count);
    p.rec = nullptr;
}

// The text the writer makes of a record.
std::string WriteText(Job& job, const VmdkDescriptor* rec, uint32_t count) {
    TempDir dir;
    const std::string path = dir / "w.vmdk";
    VMDKDescParser parser(&job.mm, job.log());
    // The size is computed before anything is written, because both the file and the stream are
    // fixed to it. GetTextSize and Write therefore have to agree on each line they count and emit.
    const uint32_t size = parser.GetTextSize(VMDK_DEFAULT_NEWLINES, count, rec);
    IMultiPartFile* f = nullptr;
    EXPECT_EQ(CreateImageFile(&job.mm, job.log(), job.io, path.c_str(), 0, &f), api::OK);
    if (!f) return "";
    // SetSize takes a pointer to a 64-bit value, so the 32-bit size is widened into a variable
    // first.
    const uint64_t sz = size;
    EXPECT_EQ(f->SetSize(&sz), api::OK);
    {
        // The inner scope ends the stream before the file is closed and read back, so whatever its
        // destructor does is finished by then.
        ImFileStream stream(&job.mm, job.log());
        EXPECT_EQ(stream.Init(f, 0, size, 260), api::OK);
        EXPECT_EQ(parser.Write(&stream, VMDK_DEFAULT_NEWLINES, count, rec), api::OK);
    }
    (void)f->Close();
    const std::string out = ReadHost(path);
    // Holds Write to the precomputed size: it may neither extend nor shorten the file.
    EXPECT_EQ(out.size(), size);
    return out;
}

// Hashes by way of a file and the md5sum tool, whose output line starts with 32 hex digits
// followed by the file name. If the command prints nothing, substr gives an empty string, which
// fails the comparison instead of throwing.
std::string Md5(const std::string& data) {
    TempDir dir;
    const std::string path = dir / "m";
    WriteHost(path, data);
    std::string out;
    RunCommand("md5sum " + path, &out);
    return out.substr(0, 32);
}

// Reads the whole disk in one call, so the image must fit in memory. The byte count is checked
// apart from the status, because a short read could otherwise pass as a disk ending in the zeros
// the buffer starts with.
std::string ReadDisk(ImageDisk* d) {
    std::string out(d->GetTotalSectors() * 512, '\0');
    uint64_t got = 0;
    EXPECT_EQ(d->Read(0, out.data(), out.size(), &got, 0), api::OK);
    EXPECT_EQ(got, out.size());
    return out;
}

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body. The caller's semicolon completes the statement.
#define NEED_QEMU() \
    if (!HaveTool("qemu-img")) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed"

// No source format is given, so qemu-img detects it; that lets the same helper convert the VHD
// fixture. The output name is fixed, so a second call with the same dir overwrites the first
// result, which the caller already holds as a string.
std::string QemuRaw(const std::string& image, const TempDir& dir) {
    const std::string raw = dir / "qemu.raw";
    EXPECT_EQ(RunCommand("qemu-img convert -O raw '" + image + "' '" + raw + "'"), 0);
    return ReadHost(raw);
}

// Head of a descriptor that stops right after the extent section's comment, so a test can append
// extent lines directly. It has no disk data base header line, which the round-trip test uses to
// see the writer add one.
const char kBase[] = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                     "createType=\"monolithicFlat\"\n\n# Extent description\n";

} // namespace

// Each row is parsed as a complete descriptor. A repeated version line or a non-numeric version is
// an error, while -5 is accepted and read as 0. An unreadable or empty CID is not an error either:
// it becomes 0xFFFFFFFF and still counts as present.
TEST(VmdkDescriptor, VersionAndIdentifierValues) {
    Job job;
    struct Case {
        std::string text;
        api::status_t status;
        uint32_t version, cid;
    } cases[] = {
        {"version=1\nversion=4\n", ERR_IMAGE_INVALID, 0, 0},
        {"version = 2\n", api::OK, 2, 0},
        {"  version=\"3\"\n", api::OK, 3, 0},
        {"version=x\n", ERR_IMAGE_INVALID, 0, 0},
        {"version=-5\n", api::OK, 0, 0},
        {"CID=zz\n", api::OK, 0, 0xFFFFFFFF},
        {"CID=fffffffe\n", api::OK, 0, 0xFFFFFFFE},
        {"CID=\"0000abcd\"\r\n", api::OK, 0, 0xABCD},
        {"CID=\n", api::OK, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        Parsed p = ParseText(job, c.text);
        EXPECT_EQ(p.status, c.status) << c.text;
        if (p.status == api::OK) {
            // ASSERT leaves the test here, because the lines below dereference the record.
            ASSERT_NE(p.rec, nullptr);
            EXPECT_EQ(p.rec->version, c.version) << c.text;
            // The first letter tells the CID rows from the version rows. In version rows the cid
            // column is filler and is not compared, whereas CID rows do expect version to stay 0.
            if (c.text[0] == 'C') {
                EXPECT_EQ(p.rec->cid, c.cid) << c.text;
                EXPECT_TRUE(p.rec->present & VMDK_HAS_CID);
            }
        }
        Free(job, p);
    }
    // Not named as VMDK: a malformed descriptor is not this format.
    Parsed p = ParseText(job, "version=9\n", false);
    // The malformed versions in the table gave ERR_IMAGE_INVALID because ParseText passes named as
    // true by default. With named false the answer is that the format does not match.
    EXPECT_EQ(p.status, api::ERR_UNSUPPORTED);
}

TEST(VmdkDescriptor, CreateTypesAndExtentLines) {
    Job job;
    Parsed p = ParseText(job, "createType=\"monolithicsparse\"\n");
    ASSERT_EQ(p.status, api::OK);
    // The type name is matched without regard to case. Its value is 0, so the present bit checked
    // next is what tells it from a descriptor with no createType line.
    EXPECT_EQ(p.rec->createType, 0u);
    EXPECT_TRUE(p.rec->present & VMDK_HAS_CREATE_TYPE);
    Free(job, p);

    // Rows pair one extent line with the extent it must yield. A line lacking its newline, an
    // unknown type word or a non-numeric size is an error, but an unknown access word such as XX
    // only causes the line to be skipped. A FLAT line without an offset gets 0, and quotes around
    // the size or type are accepted.
    struct Case {
        std::string line;
        api::status_t status;
        uint64_t size, offset;
        uint32_t type;
        std::string name;
    } cases[] = {
        {"RW 2048 SPARSE \"a.vmdk\"", ERR_IMAGE_INVALID, 0, 0, 0, ""},
        {"RW 2048 SPARSE \"a.vmdk\"\n", api::OK, 2048, 0, VMDK_EXT_SPARSE, "a.vmdk"},
        {"RW 4096 FLAT \"f.bin\" 0\n", api::OK, 4096, 0, VMDK_EXT_FLAT, "f.bin"},
        {"RW 4096 FLAT \"f.bin\"\n", api::OK, 4096, 0, VMDK_EXT_FLAT, "f.bin"},
        {"RDONLY 10 FLAT \"f.bin\" 77\r\n", api::OK, 10, 77, VMDK_EXT_FLAT, "f.bin"},
        {"RW 10 BOGUS \"x\"\n", ERR_IMAGE_INVALID, 0, 0, 0, ""},
        {"RW x SPARSE \"x\"\n", ERR_IMAGE_INVALID, 0, 0, 0, ""},
        {"XX 10 SPARSE \"x\"\n", api::OK, 0, 0, 0, ""},
        {"RW \"10\" \"SPARSE\" noquote\n", api::OK, 10, 0, VMDK_EXT_SPARSE, "noquote"},
    };
    for (const Case& c : cases) {
        Parsed q = ParseText(job, c.line);
        EXPECT_EQ(q.status, c.status) << c.line;
        // An empty name in an OK row marks a line that must be ignored, so the branch below
        // expects no extents at all.
        if (q.status == api::OK && !c.name.empty()) {
            // The count has to be certain before extents[0] is read.
            ASSERT_EQ(q.count, 1u) << c.line;
            EXPECT_EQ(q.rec->extents[0].size, c.size);
            EXPECT_EQ(q.rec->extents[0].offset, c.offset);
            EXPECT_EQ(q.rec->extents[0].type, c.type);
            EXPECT_EQ(std::string(q.rec->extents[0].name), c.name);
        } else if (q.status == api::OK) {
            EXPECT_EQ(q.count, 0u);
        }
        Free(job, q);
    }
    // A 300-character name is cut to 270.
    Parsed l = ParseText(job, "RW 1 SPARSE \"" + std::string(300, 'n') + "\"\n");
    ASSERT_EQ(l.status, api::OK);
    // strlen also shows that the shortened name is still terminated: 300 characters in,
    // VMDK_NAME_MAX out.
    EXPECT_EQ(std::strlen(l.rec->extents[0].name), VMDK_NAME_MAX);
    Free(job, l);
}

TEST(VmdkDescriptor, ScanLimitNulTextAndRoundTrip) {
    Job job;
    // Extent lines past 65536 bytes are not read.
    std::string big = std::string(kBase) + "RW 8 FLAT \"a\" 0\n" + std::string(70000, '\n') + "RW 8 FLAT \"b\" 0\n";
    // The 70000 newlines alone push the second extent line beyond the limit. The parse still
    // succeeds, so text past the limit is ignored and not treated as damage.
    Parsed p = ParseText(job, big);
    ASSERT_EQ(p.status, api::OK);
    EXPECT_EQ(p.count, 1u);
    Free(job, p);
    // An area of zeros gives a record with nothing in it.
    Parsed z = ParseText(job, std::string(1024, '\0'));
    ASSERT_EQ(z.status, api::OK);
    // NUL bytes and empty text both parse with status OK, but only the former gives a record.
    // Callers therefore have to test rec and cannot rely on the status alone.
    ASSERT_NE(z.rec, nullptr);
    EXPECT_EQ(z.rec->present, 0u);
    EXPECT_EQ(z.count, 0u);
    Free(job, z);
    // Empty text: no record.
    Parsed e = ParseText(job, "");
    EXPECT_EQ(e.status, api::OK);
    EXPECT_EQ(e.rec, nullptr);

    // The text mixes section comments, a dashed uuid and a parent hint placed after the ddb lines,
    // so parsing cannot depend on the order in which the writer puts them.
    const std::string text = std::string(kBase) +
                             "RW 4096 FLAT \"x-flat.vmdk\" 0\nRDONLY 8 SPARSE \"y.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
                             "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"16\"\nddb.geometry.heads = \"16\"\n"
                             "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\nddb.toolsVersion = \"7\"\n"
                             "ddb.uuid = \"60 00 c2 9a dc 4a 12 0f-2a cb 5c 02 7e cf 6d 0e\"\n"
                             "parentFileNameHint=\"../p.vmdk\"\n";
    Parsed a = ParseText(job, text);
    ASSERT_EQ(a.status, api::OK);
    EXPECT_TRUE(a.rec->present & VMDK_DDB_HEADER);
    EXPECT_EQ(a.rec->uuidForm, 2u);
    EXPECT_EQ(a.rec->uuid[0], 0x60);
    // The dash between the eighth and ninth bytes must not shift the rest: byte 15 is still 0x0e.
    // The writer then replaces that dash with a space, as the search in the written text shows.
    EXPECT_EQ(a.rec->uuid[15], 0x0e);
    const std::string written = WriteText(job, a.rec, a.count);
    EXPECT_NE(written.find("ddb.uuid = \"60 00 c2 9a dc 4a 12 0f 2a cb 5c 02 7e cf 6d 0e\""), std::string::npos);
    Parsed b = ParseText(job, written);
    ASSERT_EQ(b.status, api::OK);
    // The loop below indexes both records by a.count, so unequal counts have to stop the test
    // here.
    ASSERT_EQ(b.count, a.count);
    VmdkDescriptor ra = *a.rec, rb = *b.rec;
    // Everything laid out ahead of parentHint is compared byte for byte, padding included. A field
    // added before it is covered without touching this test; the parent hint and the extents are
    // compared by content afterwards.
    EXPECT_EQ(0, std::memcmp(&ra, &rb, offsetof(VmdkDescriptor, parentHint)));
    EXPECT_STREQ(a.rec->parentHint, b.rec->parentHint);
    for (uint32_t i = 0; i < a.count; ++i) {
        EXPECT_EQ(a.rec->extents[i].size, b.rec->extents[i].size);
        EXPECT_EQ(a.rec->extents[i].type, b.rec->extents[i].type);
        EXPECT_EQ(a.rec->extents[i].access, b.rec->extents[i].access);
        EXPECT_STREQ(a.rec->extents[i].name, b.rec->extents[i].name);
    }
    // A record without the header line gains it.
    Parsed c = ParseText(job, kBase);
    ASSERT_EQ(c.status, api::OK);
    EXPECT_FALSE(c.rec->present & VMDK_DDB_HEADER);
    Parsed d = ParseText(job, WriteText(job, c.rec, c.count));
    // kBase has no extents, so this also takes a count of 0 through the writer. The header bit
    // must be the one difference in present.
    EXPECT_EQ(d.rec->present, c.rec->present | VMDK_DDB_HEADER);
    for (Parsed* x : {&a, &b, &c, &d}) Free(job, *x);
}

// Handles both places a descriptor can be: a text file of its own, or an area inside a sparse
// file. Either way the extracted text is parsed, written and parsed again.
TEST(VmdkDescriptor, FixturesRoundTrip) {
    Job job;
    for (const char* name : {"twoGbMaxExtentSparse.vmdk", "vmfs_thick.vmdk", "monolithicSparse.vmdk",
                             "streamOptimized.vmdk", "streamOptimizedWithMarkers.vmdk", "dfvfs-ext2.vmdk"}) {
        const std::string path = kFixtures + name;
        // One missing fixture ends the whole test as skipped; the names after it in the list are
        // not tried.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture missing: " << path;
        std::string text = ReadHost(path);
        uint32_t newlines = VMDK_DEFAULT_NEWLINES;
        // These four bytes open a sparse extent file; a file without them is taken to be the
        // descriptor text itself.
        if (text.compare(0, 4, "KDMV") == 0) {
            // The descriptor embedded in the sparse header's area.
            VmdkSparseHeader h;
            std::memcpy(&h, text.data(), 512);
            newlines = VmdkHeaderNewlines(h);
            // Header offsets and sizes count 512-byte sectors. The full area is taken, so any
            // padding after the text reaches the parser as well.
            text = text.substr(h.descriptorOffset * 512, h.descriptorSize * 512);
        }
        Parsed a = ParseText(job, text, true, newlines);
        ASSERT_EQ(a.status, api::OK) << name;
        ASSERT_EQ(a.count, 1u);
        // WriteText uses the default newlines and ParseText defaults to the same, so the second
        // parse does not depend on the line ending found in the header.
        Parsed b = ParseText(job, WriteText(job, a.rec, a.count));
        ASSERT_EQ(b.status, api::OK);
        EXPECT_EQ(b.rec->present, a.rec->present | VMDK_DDB_HEADER);
        EXPECT_EQ(b.rec->cid, a.rec->cid);
        EXPECT_EQ(b.rec->createType, a.rec->createType);
        EXPECT_EQ(0, std::memcmp(b.rec->uuid, a.rec->uuid, 16));
        EXPECT_STREQ(b.rec->extents[0].name, a.rec->extents[0].name);
        Free(job, a);
        Free(job, b);
    }
}

// Three rows share a digest because they store the same disk in different layouts. A null digest
// means that the row relies on the comparison with qemu-img alone.
TEST(VmdkDisk, FixturesReadToKnownContents) {
    NEED_QEMU();
    VJob job;
    struct Case {
        const char* name;
        const char* md5;
        uint32_t type;
    } cases[] = {
        {"monolithicSparse.vmdk", "802645027360247b4cc349b44fd8cca3", VMDK_MONOLITHIC_SPARSE},
        {"streamOptimized.vmdk", "802645027360247b4cc349b44fd8cca3", VMDK_STREAM_OPTIMIZED},
        {"twoGbMaxExtentSparse.vmdk", "802645027360247b4cc349b44fd8cca3", VMDK_TWO_GB_SPARSE},
        {"streamOptimizedWithMarkers.vmdk", "e1c8160423e47ace3632c1e41ca118a5", VMDK_STREAM_OPTIMIZED},
        {"vmfs_thick.vmdk", nullptr, VMDK_VMFS},
        {"dfvfs-ext2.vmdk", nullptr, VMDK_MONOLITHIC_SPARSE},
    };
    for (const Case& c : cases) {
        const std::string path = kFixtures + c.name;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture missing: " << path;
        ImageDisk* d = nullptr;
        // IM_VENDOR_ALL leaves the format to detection, which is why the vendor id is checked
        // afterwards.
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &d),
                  api::OK)
            << c.name;
        EXPECT_EQ(d->GetVendorId(), IM_VENDOR_VMDK);
        ImDiskInfo info{};
        d->GetInfo(&info);
        uint32_t type = 0;
        // The format area is raw bytes; the create type is copied out of its first four.
        std::memcpy(&type, info.format, 4);
        EXPECT_EQ(type, c.type) << c.name;
        const std::string raw = ReadDisk(d);
        if (c.md5) {
            EXPECT_EQ(Md5(raw), c.md5) << c.name;
        }
        if (std::string(c.name) == "vmfs_thick.vmdk") {
            // The flat extent file beside the descriptor holds the disk's bytes one for one, so it
            // serves as a second reference besides qemu-img.
            EXPECT_EQ(raw, ReadHost(kFixtures + "vmfs_thick-flat.vmdk"));
        }
        if (std::string(c.name).find("stream") != std::string::npos) {
            EXPECT_TRUE(d->IsReadOnly()) << c.name;
        }
        TempDir dir;
        EXPECT_EQ(raw, QemuRaw(path, dir)) << c.name;
        EXPECT_EQ(d->Close(), api::OK);
    }
}

TEST(VmdkDisk, FixtureEqualsVhdHead) {
    VJob job;
    const std::string vmdk = kFixtures + "dfvfs-ext2.vmdk";
    const std::string vhd = std::string(BC_FIXTURES_DIR) + "/vhd/ext2.vhd";
    if (!std::filesystem::exists(vmdk) || !std::filesystem::exists(vhd)) GTEST_SKIP() << "fixtures missing";
    NEED_QEMU();
    TempDir dir;
    ImageDisk* d = nullptr;
    ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, vmdk.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
    const std::string raw = ReadDisk(d);
    EXPECT_EQ(d->Close(), api::OK);
    // Fixes the size at 4 MiB before the comparison, since only that much of the VHD's contents is
    // cut out to compare with.
    ASSERT_EQ(raw.size(), 4u << 20);
    EXPECT_EQ(raw, QemuRaw(vhd, dir).substr(0, 4u << 20));
}

// One 8 MiB pattern is converted into five subformats, and each must read back to the same bytes.
// The zeroed MiB at offset 2 MiB gives the sparse layouts a range that needs no stored grains.
TEST(VmdkDisk, QemuMadeImagesReadEqual) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const std::string model = dir / "model.raw";
    std::string data = Pattern(8u << 20);
    std::memset(data.data() + (2u << 20), 0, 1u << 20); // a hole
    WriteHost(model, data);
    for (const char* sub : {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat",
                            "streamOptimized"}) {
        const std::string img = dir / (std::string(sub) + ".vmdk");
        ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vmdk -o subformat=" + std::string(sub) + " '" + model +
                             "' '" + img + "'"),
                  0);
        ImageDisk* d = nullptr;
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, img.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK)
            << sub;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 8 MiB strings.
        EXPECT_TRUE(ReadDisk(d) == data) << sub;
        EXPECT_EQ(d->Close(), api::OK);
    }
}

TEST(VmdkDisk, QemuChildFindsParentAndWrites) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const std::string model = dir / "model.raw";
    const std::string data = Pattern(4u << 20);
    WriteHost(model, data);
    const std::string parent = dir / "parent.vmdk", child = dir / "child.vmdk";
    ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vmdk '" + model + "' '" + parent + "'"), 0);
    // Running inside the directory makes the child store the bare name parent.vmdk. Opening the
    // child by its full path must then find the parent relative to the child and not to the
    // process's working directory.
    ASSERT_EQ(RunCommand("cd '" + dir.Path() + "' && qemu-img create -f vmdk -b parent.vmdk -F vmdk child.vmdk"), 0);
    ImageDisk* d = nullptr;
    // Flags of 0 open the child for writing, with its parents.
    ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, child.c_str(), 0, nullptr, 0, &d), api::OK);
    ASSERT_NE(d->GetParent(), nullptr);
    // Nothing has been written to the child yet, so all of this data is read through the parent.
    EXPECT_TRUE(ReadDisk(d) == data);
    // 512 bytes in the middle of an unallocated grain: the rest comes from the parent.
    const std::string patch(512, 'Z');
    uint64_t got = 0;
    // With 128-sector grains, sectors 70 and 3 both fall in grain 0. This write allocates the
    // grain and has to fill its other 127 sectors from the parent; the write at sector 3 then
    // finds it allocated.
    ASSERT_EQ(d->Write(70 * 512, patch.data(), patch.size(), &got, 0), api::OK);
    std::string want = data;
    want.replace(70 * 512, 512, patch);
    EXPECT_TRUE(ReadDisk(d) == want);
    // Rewriting inside an allocated grain changes only those bytes.
    ASSERT_EQ(d->Write(3 * 512, patch.data(), patch.size(), &got, 0), api::OK);
    want.replace(3 * 512, 512, patch);
    // The disk is closed before qemu-img reads the file, so that it sees the finished tables and
    // data.
    EXPECT_EQ(d->Close(), api::OK);
    EXPECT_EQ(RunCommand("qemu-img check '" + child + "'"), 0);
    EXPECT_TRUE(QemuRaw(child, dir) == want);
}

// The patch covers bytes 70000 to 74095, inside the second 64 KiB grain, which starts at 65536.
// The grain's first 4464 bytes and everything after the patch must survive, though the grain is
// stored compressed.
TEST(VmdkDisk, QemuStreamFileTakesAppendedGrains) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const std::string model = dir / "model.raw", img = dir / "s.vmdk";
    std::string data = Pattern(1u << 20);
    WriteHost(model, data);
    ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vmdk -o subformat=streamOptimized '" + model + "' '" + img + "'"),
              0);
    // qemu keeps its directory in the header (no footer): grains are appended.
    ImageDisk* d = nullptr;
    ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, img.c_str(), 0, nullptr, 0, &d), api::OK);
    const std::string patch(4096, 'Q');
    uint64_t got = 0;
    ASSERT_EQ(d->Write(70000, patch.data(), patch.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    data.replace(70000, patch.size(), patch);
    // Reopening makes the read go through the tables in the file and not through what the first
    // disk object held in memory.
    ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, img.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
    EXPECT_TRUE(ReadDisk(d) == data);
    EXPECT_EQ(d->Close(), api::OK);
    EXPECT_TRUE(QemuRaw(img, dir) == data);
}

namespace {

// Builds creation parameters with everything zero except the size and the format area. The present
// bits say which values count. An adapter of 0 means none was given, so this helper cannot ask for
// adapter 0 explicitly.
ImCreateParams VmdkParams(uint64_t sectors, uint32_t type, uint32_t adapter = 0) {
    ImCreateParams p;
    std::memset(&p, 0, sizeof(p));
    p.sizeInSectors = sectors;
    uint32_t present = VMDK_HAS_CREATE_TYPE | (adapter ? VMDK_HAS_ADAPTER : 0);
    // The format area is a byte array, so the values are copied in at their offsets and not
    // assigned through a cast pointer.
    std::memcpy(p.format + vmdkarea::TYPE, &type, 4);
    std::memcpy(p.format + vmdkarea::ADAPTER, &adapter, 4);
    std::memcpy(p.format + vmdkarea::PRESENT, &present, 4);
    return p;
}

} // namespace

// Checks how a sector count is split: size is that of each full extent, last that of the final
// one. For example 20000000 sectors at 8304640 each give two full extents and a last one of
// 3390720, so count is 3. An exact fit, as in the last row, gives one extent whose last equals
// size.
TEST(VmdkCreate, ExtentLayouts) {
    // The 300000000 row would need 37 extents at 8304640 sectors each; it yields 32 of 9375000
    // instead. One sector above 0xFF000000 is refused for the monolithic sparse and VMFS types,
    // while the split sparse type moves to extents of 0xFF000000 and puts the extra sector in a
    // second one.
    struct Case {
        uint64_t n;
        uint32_t type;
        api::status_t status;
        uint64_t size, last;
        uint32_t count;
    } cases[] = {
        {20000000, VMDK_TWO_GB_SPARSE, api::OK, 8304640, 20000000 - 2 * 8304640ull, 3},
        {300000000, VMDK_TWO_GB_FLAT, api::OK, 9375000, 300000000 - 31 * 9375000ull, 32},
        {0xFF000001ull, VMDK_TWO_GB_SPARSE, api::OK, 0xFF000000ull, 1, 2},
        {0xFF000001ull, VMDK_MONOLITHIC_SPARSE, api::ERR_INVALIDARG, 0, 0, 0},
        {0xFF000001ull, VMDK_VMFS, api::ERR_INVALIDARG, 0, 0, 0},
        {4095, VMDK_MONOLITHIC_FLAT, api::ERR_INVALIDARG, 0, 0, 0},
        {0x400000001ull, VMDK_TWO_GB_SPARSE, api::ERR_INVALIDARG, 0, 0, 0},
        {0x400000001ull, VMDK_DIMENSIONLESS_FLAT, api::OK, 0x400000001ull, 0x400000001ull, 1},
        {8304640, VMDK_TWO_GB_SPARSE, api::OK, 8304640, 8304640, 1},
    };
    for (const Case& c : cases) {
        uint64_t size = 0, last = 0;
        uint32_t count = 0;
        EXPECT_EQ(ImDiskVmdk::ComputeExtentLayout(c.n, c.type, &size, &last, &count), c.status) << c.n;
        // Rows that expect a refusal say nothing about the output values, so these are not
        // compared.
        if (c.status != api::OK) continue;
        EXPECT_EQ(size, c.size) << c.n;
        EXPECT_EQ(last, c.last) << c.n;
        EXPECT_EQ(count, c.count) << c.n;
    }
}

// Pins the exact placement of header, directories and tables for one size. All offsets in the
// header and in the directories count sectors.
TEST(VmdkCreate, SparseFileLayout) {
    Job job;
    TempDir dir;
    const std::string path = dir / "l.vmdk";
    IMultiPartFile* f = nullptr;
    ASSERT_EQ(CreateImageFile(&job.mm, job.log(), job.io, path.c_str(), 0, &f), api::OK);
    uint64_t size = 0;
    // The 20 is the room left for the descriptor between the header sector and the first
    // directory, and 100000 is the capacity asked for. Neither is a multiple of the grain.
    ASSERT_EQ(ImExtentVmdk::CreateSparseFile(job.log(), f, 20, 100000, 0, &size), api::OK);
    (void)f->Close();
    EXPECT_EQ(size, 128u * 512);
    const std::string bytes = ReadHost(path);
    VmdkSparseHeader h;
    std::memcpy(&h, bytes.data(), 512);
    // Packed fields are copied out before the comparisons bind them.
    const uint64_t capacity = h.capacity, overHead = h.overHead, rgd = h.rgdOffset, gdOffset = h.gdOffset;
    // The capacity is rounded up to whole grains: 100000 / 128 is 781.25, so 782 grains.
    EXPECT_EQ(capacity, 782u * 128);
    // The metadata ends at sector 39 and is padded to the next grain boundary, 128, where data can
    // begin. The file is created at just that length.
    EXPECT_EQ(overHead, 128u);
    // One header sector plus 20 descriptor sectors put the redundant directory at sector 21.
    EXPECT_EQ(rgd, 21u);
    // 782 grains need two tables of 512 entries. At 4 bytes an entry a table takes 4 sectors, so a
    // directory sector and its tables take 1 + 2 * 4 = 9.
    EXPECT_EQ(gdOffset, 21u + 9);
    uint32_t e[2];
    std::memcpy(e, bytes.data() + h.gdOffset * 512, 8);
    // The directory itself is sector 30, so its first table starts at 31 and the second 4 sectors
    // later, at 35.
    EXPECT_EQ(e[0], 31u);
    EXPECT_EQ(e[1], 35u);
}

TEST(VmdkCreate, EveryTypePassesQemuCheckAndCompare) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const uint64_t sectors = 20000; // not a multiple of the grain
    const std::string data = Pattern(sectors * 512);
    const std::string model = dir / "model.raw";
    for (uint32_t type : {VMDK_MONOLITHIC_SPARSE, VMDK_MONOLITHIC_FLAT, VMDK_VMFS, VMDK_TWO_GB_SPARSE,
                          VMDK_TWO_GB_FLAT, VMDK_DIMENSIONLESS_FLAT, VMDK_DIMENSIONLESS_SPARSE}) {
        const std::string name = VmdkCreateTypeName(type);
        const std::string path = dir / (name + ".vmdk");
        // Adapter 3 is the value the writer spells as lsilogic.
        const ImCreateParams p = VmdkParams(sectors, type, 3);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.svc(), path.c_str(), nullptr, 0, IM_VENDOR_VMDK, 0, &p, nullptr, &d),
                  api::OK)
            << name;
        // Written in pieces that start and end inside grains; a hole stays.
        std::string model_data = data;
        // Sectors 300 to 1299 become zeros in the expected data.
        std::memset(model_data.data() + 300 * 512, 0, 1000 * 512);
        uint64_t got = 0;
        // Ends 100 bytes into the hole, at byte 153700, in the middle of grain 2. Those last 100
        // bytes are zeros that are written explicitly.
        ASSERT_EQ(d->Write(0, model_data.data(), 300 * 512 + 100, &got, 0), api::OK);
        // Starts 7 bytes before sector 1300, at byte 665593 inside grain 10. The range between the
        // two writes is never touched and must still read as zeros.
        ASSERT_EQ(d->Write(1300 * 512 - 7, model_data.data() + 1300 * 512 - 7, (sectors - 1300) * 512 + 7, &got, 0),
                  api::OK);
        EXPECT_TRUE(ReadDisk(d) == model_data) << name;
        EXPECT_EQ(d->Close(), api::OK);
        WriteHost(model, model_data);
        // The two dimensionless types are left out of the qemu-img checks; for them the reopening
        // below is the outside evidence that the data reached the files.
        if (type != VMDK_DIMENSIONLESS_FLAT && type != VMDK_DIMENSIONLESS_SPARSE) {
            std::string out;
            EXPECT_EQ(RunCommand("qemu-img check '" + path + "'", &out), 0) << name << out;
            EXPECT_EQ(RunCommand("qemu-img compare -f vmdk -F raw '" + path + "' '" + model + "'"), 0) << name;
        }
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
        EXPECT_TRUE(ReadDisk(d) == model_data) << name;
        EXPECT_EQ(d->Close(), api::OK);
    }
    // Types this build does not make.
    for (uint32_t type : {uint32_t(VMDK_VMFS_SPARSE), 7u, 13u}) {
        const ImCreateParams p = VmdkParams(sectors, type);
        ImageDisk* d = nullptr;
        EXPECT_EQ(CreateVirtualDisk(job.svc(), (dir / "u.vmdk").c_str(), nullptr, 0, IM_VENDOR_VMDK, 0, &p, nullptr, &d),
                  api::ERR_NOTSUPPORTED)
            << type;
    }
    const ImCreateParams p = VmdkParams(sectors, VMDK_MONOLITHIC_SPARSE);
    ImageDisk* d = nullptr;
    // 259 letters plus the extension make a 264-character file name, even before the directory is
    // added. It has to be reported as a path that is too long, not as a general creation failure.
    EXPECT_EQ(CreateVirtualDisk(job.svc(), (dir / (std::string(259, 'b') + ".vmdk")).c_str(), nullptr, 0,
                                IM_VENDOR_VMDK, 0, &p, nullptr, &d),
              ERR_IMAGE_PATH_LONG);
}

TEST(VmdkCreate, ChildOverQemuParent) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const std::string model = dir / "model.raw", parent = dir / "parent.vmdk", child = dir / "child.vmdk";
    const std::string data = Pattern(4u << 20);
    WriteHost(model, data);
    ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vmdk '" + model + "' '" + parent + "'"), 0);
    ImageDisk* p = nullptr;
    ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, parent.c_str(), IM_OPEN_READONLY, nullptr, 0, &p), api::OK);
    ImageDisk* d = nullptr;
    // No creation parameters are passed, so the child's size can only come from the parent.
    ASSERT_EQ(CreateVirtualDisk(job.svc(), child.c_str(), nullptr, 0, IM_VENDOR_VMDK, 0, nullptr, p, &d), api::OK);
    const std::string patch(1000, 'C');
    uint64_t got = 0;
    // Bytes 12345 to 13344 start 57 bytes into sector 24 and end inside sector 26. Neither edge is
    // aligned, so the rest of those sectors and of the grain must come from the parent.
    ASSERT_EQ(d->Write(12345, patch.data(), patch.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    std::string want = data;
    want.replace(12345, patch.size(), patch);
    // The model file is overwritten with the patched data, since it is what qemu-img compares the
    // child against.
    WriteHost(model, want);
    EXPECT_EQ(RunCommand("qemu-img check '" + child + "'"), 0);
    // qemu-img has to follow the stored parent link to get the unpatched bytes, so this tests the
    // link as well as the grain.
    EXPECT_EQ(RunCommand("qemu-img compare -F raw '" + child + "' '" + model + "'"), 0);
    std::string chain;
    RunCommand("qemu-img info --backing-chain '" + child + "'", &chain);
    EXPECT_NE(chain.find("parent.vmdk"), std::string::npos) << chain;
}

TEST(VmdkDisk, VmdkinfoAgrees) {
    if (!HaveTool("vmdkinfo")) GTEST_SKIP() << "vmdkinfo (libvmdk-utils) is not installed";
    VJob job;
    for (const char* name : {"monolithicSparse.vmdk", "vmfs_thick.vmdk", "streamOptimized.vmdk", "twoGbMaxExtentSparse.vmdk"}) {
        const std::string path = kFixtures + name;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture missing: " << path;
        std::string out;
        RunCommand("vmdkinfo '" + path + "'", &out);
        ImageDisk* d = nullptr;
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
        // The cast holds because these fixtures open as ImDiskVmdk. The descriptor is read from
        // the open disk, so it is used up before Close.
        const VmdkDescriptor* r = static_cast<ImDiskVmdk*>(d)->Descriptor();
        char line[80];
        // The label, the tabs and the zero-padded eight digits must match the tool's output
        // exactly, since the whole line is searched for as text.
        std::snprintf(line, sizeof(line), "Content identifier:\t\t0x%08x", r->cid);
        EXPECT_NE(out.find(line), std::string::npos) << name << out;
        std::snprintf(line, sizeof(line), "Parent content identifier:\t0x%08x", r->parentCid);
        EXPECT_NE(out.find(line), std::string::npos) << name << out;
        EXPECT_EQ(d->Close(), api::OK);
    }
}

// A stream file is filled between LoadMetadata and SaveMetadata, and closed after that. Both an
// image with no data and one with data at its two ends must be complete for qemu-img afterwards.
TEST(VmdkCreate, StreamModeFillsAStreamOptimizedFile) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const uint64_t sectors = 40u << 11; // 40 MiB: two grain tables
    std::string data(sectors * 512, '\0');
    // The tail is the same pattern shifted by seven bytes and padded back to 1 MiB, so it does not
    // line up with the head.
    const std::string head = Pattern(1u << 20), tail = Pattern(1u << 20).substr(7) + "1234567";
    data.replace(0, head.size(), head);
    data.replace(data.size() - tail.size(), tail.size(), tail);
    const std::string model = dir / "model.raw";
    WriteHost(model, data);
    for (bool empty : {true, false}) {
        const std::string path = dir / (empty ? "empty.vmdk" : "s.vmdk");
        const ImCreateParams p = VmdkParams(sectors, VMDK_STREAM_OPTIMIZED);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.svc(), path.c_str(), nullptr, 0, IM_VENDOR_VMDK, 0, &p, nullptr, &d), api::OK);
        ASSERT_EQ(d->LoadMetadata(), api::OK);
        uint64_t got = 0;
        if (!empty) {
            // A partial grain first, then the rest of the head, then the tail.
            ASSERT_EQ(d->Write(0, head.data(), 1000, &got, 0), api::OK);
            // Continues at byte 1000 of grain 0, which the first write left partly filled. The
            // grain has to come out whole although two calls supplied it.
            ASSERT_EQ(d->Write(1000, head.data() + 1000, head.size() - 1000, &got, 0), api::OK);
            // The tail starts at 39 MiB, which is grain 624. A table covers 512 grains, or 32 MiB,
            // so this lands in the second one and leaves a long unallocated stretch before it.
            ASSERT_EQ(d->Write(data.size() - tail.size(), tail.data(), tail.size(), &got, 0), api::OK);
        }
        // Saving must come after the last write and before Close; it completes the file's
        // metadata.
        ASSERT_EQ(d->SaveMetadata(), api::OK);
        EXPECT_EQ(d->Close(), api::OK);
        std::string out;
        EXPECT_EQ(RunCommand("qemu-img check '" + path + "'", &out), 0) << out;
        const std::string want = empty ? std::string(data.size(), '\0') : data;
        EXPECT_TRUE(QemuRaw(path, dir) == want) << empty;
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, path.c_str(), 0, nullptr, 0, &d), api::OK);
        // The disk was opened with flags of 0, so being read-only comes from the file and not from
        // the caller.
        EXPECT_TRUE(d->IsReadOnly());
        EXPECT_TRUE(ReadDisk(d) == want);
        // Outside the stream mode a footer-carrying file takes no writes.
        EXPECT_EQ(d->Write(0, head.data(), 512, &got, 0), api::ERR_WRITEPROTECTED);
        EXPECT_EQ(d->Close(), api::OK);
        // Checks again that the refused write and the close left the file intact.
        EXPECT_EQ(RunCommand("qemu-img check '" + path + "'"), 0);
    }
}

// Builds one good stream file, then changes a single byte per case and checks which status opening
// gives. The cases are told apart by status, so a damaged footer is not confused with an
// unsupported codec or a foreign format.
TEST(VmdkDisk, DamagedStreamFooterAndCompression) {
    VJob job;
    TempDir dir;
    const std::string img = dir / "s.vmdk";
    {
        const ImCreateParams p = VmdkParams(8192, VMDK_STREAM_OPTIMIZED);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.svc(), img.c_str(), nullptr, 0, IM_VENDOR_VMDK, 0, &p, nullptr, &d), api::OK);
        ASSERT_EQ(d->LoadMetadata(), api::OK);
        const std::string data = Pattern(100000);
        uint64_t got = 0;
        ASSERT_EQ(d->Write(0, data.data(), data.size(), &got, 0), api::OK);
        ASSERT_EQ(d->SaveMetadata(), api::OK);
        EXPECT_EQ(d->Close(), api::OK);
    }
    const std::string good = ReadHost(img);
    // The footer is a copy of the sparse header in the second-last sector, 1024 bytes before the
    // end, ahead of the end-of-stream marker. Within it the flags start at byte 8, after magic and
    // version, and the compression algorithm at byte 77.
    struct Case {
        const char* what;
        size_t at;   // byte to change
        uint8_t value;
        api::status_t status;
    } cases[] = {
        {"footer flags differ", good.size() - 1024 + 8, 0x03, ERR_IMAGE_INVALID},
        {"footer compressAlgorithm 2", good.size() - 1024 + 77, 2, ERR_IMAGE_NO_COMPRESS},
        {"bad magic: not this format", 0, 'X', api::ERR_UNMAPPED},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        bad[c.at] = static_cast<char>(c.value);
        const std::string path = dir / "bad.vmdk";
        WriteHost(path, bad);
        ImageDisk* d = nullptr;
        EXPECT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_VMDK, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), c.status)
            << c.what;
        // Reached with a disk only if a damaged file opened after all; it is closed before the
        // next case rewrites bad.vmdk.
        if (d) (void)d->Close();
    }
}

TEST(VmdkDisk, RedundantTablesAndMissingTable) {
    VJob job;
    TempDir dir;
    const std::string path = dir / "r.vmdk";
    const ImCreateParams p = VmdkParams(100000, VMDK_MONOLITHIC_SPARSE);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.svc(), path.c_str(), nullptr, 0, IM_VENDOR_VMDK, 0, &p, nullptr, &d), api::OK);
    const std::string data = Pattern(700 * 512);
    uint64_t got = 0;
    // This offset is the start of grain 513, which is entry 1 of the second table, because the
    // first one covers grains 0 to 511. The 700 sectors run on into grain 518.
    ASSERT_EQ(d->Write(513 * 64 * 1024, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    // Both copies of the tables hold the same entries.
    const std::string bytes = ReadHost(path);
    VmdkSparseHeader h;
    std::memcpy(&h, bytes.data(), 512);
    uint32_t gd[2], rgd[2];
    std::memcpy(gd, bytes.data() + h.gdOffset * 512, 8);
    std::memcpy(rgd, bytes.data() + h.rgdOffset * 512, 8);
    // A table is 512 entries of 4 bytes, 2048 bytes. The directories point at different sectors,
    // so the tables' contents are compared and not the directories.
    EXPECT_EQ(0, std::memcmp(bytes.data() + gd[1] * 512, bytes.data() + rgd[1] * 512, 2048));
    uint32_t e = 0;
    // Entry 1, at byte 4, belongs to grain 513. A nonzero value proves that the matching copies
    // are not simply both empty.
    std::memcpy(&e, bytes.data() + gd[1] * 512 + 4, 4);
    EXPECT_NE(e, 0u);
    // A missing grain table: reads as unallocated, writes refused.
    std::string holed = bytes;
    // Clears directory entry 0 in the primary directory only, so the first 32 MiB have no table
    // there.
    std::memset(holed.data() + h.gdOffset * 512, 0, 4);
    WriteHost(path, holed);
    ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, path.c_str(), 0, nullptr, 0, &d), api::OK);
    // The buffer starts as x characters, so finding zeros afterwards proves that the read filled
    // it.
    std::string sector(512, 'x');
    ASSERT_EQ(d->Read(0, sector.data(), 512, &got, 0), api::OK);
    EXPECT_EQ(sector, std::string(512, '\0'));
    EXPECT_EQ(d->Write(0, sector.data(), 512, &got, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(d->Close(), api::OK);
    // Grain entries into the header or past the file: a status, no read there.
    for (uint32_t bad : {1u, 0x7FFFFFFFu}) {
        std::string damaged = bytes;
        std::memcpy(damaged.data() + gd[1] * 512 + 4, &bad, 4);
        WriteHost(path, damaged);
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &d), api::OK);
        EXPECT_EQ(d->Read(513 * 64 * 1024, sector.data(), 512, &got, 0), ERR_IMAGE_INVALID) << bad;
        EXPECT_EQ(d->Close(), api::OK);
    }
}

TEST(VmdkCreate, ParentLinkRewritten) {
    NEED_QEMU();
    VJob job;
    TempDir dir;
    const std::string model = dir / "model.raw";
    WriteHost(model, Pattern(4u << 20));
    const std::string p1 = dir / "p1.vmdk", p2 = dir / "p2.vmdk";
    ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vmdk '" + model + "' '" + p1 + "'"), 0);
    // p2 is a byte copy of p1, so it carries the same content identifier and data. The child stays
    // valid when its link moves from one to the other.
    ASSERT_EQ(RunCommand("cp '" + p1 + "' '" + p2 + "'"), 0);
    // The two subformats keep the descriptor in different places, inside the sparse file and in a
    // text file of its own, so rewriting it is tried in both.
    for (const char* type : {"monolithicSparse", "twoGbMaxExtentSparse"}) {
        const std::string child = dir / (std::string(type) + "-child.vmdk");
        ASSERT_EQ(RunCommand("cd '" + dir.Path() + "' && qemu-img create -f vmdk -o subformat=" + type +
                             " -b p1.vmdk -F vmdk '" + child + "'"),
                  0);
        ImageDisk* parent = nullptr;
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, p2.c_str(), IM_OPEN_READONLY, nullptr, 0, &parent), api::OK);
        ImageDisk* d = nullptr;
        // The child is opened without its parents, so the old link to p1 is not followed while it
        // is being replaced.
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, child.c_str(), IM_OPEN_NO_PARENTS, nullptr, 0, &d),
                  api::OK);
        ASSERT_EQ(d->SetParentLink(p2.c_str(), parent), api::OK) << type;
        EXPECT_EQ(d->Close(), api::OK);
        EXPECT_EQ(parent->Close(), api::OK);
        std::string info;
        RunCommand("qemu-img info --backing-chain '" + child + "'", &info);
        // p1 still exists with the same contents, so the comparison below would also pass with the
        // old link. Only the name in the chain shows that the link moved.
        EXPECT_NE(info.find("p2.vmdk"), std::string::npos) << info;
        EXPECT_EQ(RunCommand("qemu-img compare '" + child + "' '" + model + "'"), 0) << type;
        // Removing the link.
        ASSERT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_ALL, child.c_str(), IM_OPEN_NO_PARENTS, nullptr, 0, &d),
                  api::OK);
        // A null path together with a null parent removes the link.
        ASSERT_EQ(d->SetParentLink(nullptr, nullptr), api::OK);
        EXPECT_EQ(d->Close(), api::OK);
        info.clear();
        RunCommand("qemu-img info '" + child + "'", &info);
        EXPECT_EQ(info.find("backing file"), std::string::npos) << info;
        EXPECT_EQ(RunCommand("qemu-img check '" + child + "'"), 0);
    }
}

TEST(VmdkDescriptor, UnclosedNamesHardwareVersionAndDamagedEmbeddedText) {
    VJob job;
    // The closing quote is missing, so the name runs to the end of the line; the carriage return
    // must not become part of it. The flag records that the quoting was incomplete.
    Parsed p = ParseText(job, "RW 1 SPARSE \"abc\r\n");
    ASSERT_EQ(p.status, api::OK);
    ASSERT_EQ(p.count, 1u);
    EXPECT_STREQ(p.rec->extents[0].name, "abc");
    EXPECT_TRUE(p.rec->present & VMDK_UNQUOTED_NAME);
    Free(job, p);
    // Disks above 0xFF000000 sectors carry version 11 even with its bit clear;
    // embedded descriptors put the adapter before the geometry.
    VMDKDescParser parser(&job.mm, job.log());
    VmdkDescriptor* r = parser.NewRecord(0);
    ASSERT_NE(r, nullptr);
    r->hwVersion = 11;
    // The hardware version's bit is left out on purpose, while hwVersion holds 11.
    r->present = VMDK_HAS_ADAPTER | VMDK_HAS_HEADS | VMDK_EMBEDDED;
    r->adapterType = 3;
    r->heads = 255;
    const std::string text = WriteText(job, r, 0);
    EXPECT_NE(text.find("ddb.virtualHWVersion = \"11\""), std::string::npos) << text;
    // Compares positions in the written text, the adapter line having to come first.
    EXPECT_LT(text.find("ddb.adapterType = \"lsilogic\""), text.find("ddb.geometry.heads = \"255\"")) << text;
    parser.FreeRecord(r, 0);

    // A damaged embedded descriptor is a damaged image, not another format.
    const std::string fixture = kFixtures + "monolithicSparse.vmdk";
    if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "fixture missing: " << fixture;
    std::string bytes = ReadHost(fixture);
    VmdkSparseHeader h;
    std::memcpy(&h, bytes.data(), 512);
    const std::string bad = "version=7\n";
    // The replacement has the same length as the bytes it covers, so the offsets in the sparse
    // header stay right and only the descriptor's text is damaged.
    bytes.replace(h.descriptorOffset * 512, bad.size(), bad);
    TempDir dir;
    // The name does not end in .vmdk, so ERR_IMAGE_INVALID has to follow from the sparse header
    // found in the file and not from its name.
    const std::string path = dir / "bad.img";
    WriteHost(path, bytes);
    ImageDisk* d = nullptr;
    EXPECT_EQ(OpenVirtualDisk(job.svc(), IM_VENDOR_VMDK, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &d),
              ERR_IMAGE_INVALID);
}
