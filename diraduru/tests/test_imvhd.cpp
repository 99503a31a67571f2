// VHD images: fixed, dynamic and differencing; layouts, odd footers, parent
// locators, re-linking; cross-checked with qemu-img, vhdiinfo and sleuthkit.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "im_support.h"
#include "vhd/vhddisk.h"

using namespace diraduru;
using namespace imtest;

namespace {

// Big-endian four-character codes stored in the footer. kVpc is the default creator of VhdParams
// and leads to 2 MiB blocks in dynamic images. kWi2k doubles as the platform code that
// LocatorsRelinkAndDetach plants in a locator entry.
constexpr uint32_t kVpc = 0x76706320, kWi2k = 0x5769326B;

// Builds creation parameters whose format area begins with four native-endian uint32 values, type
// first. The type uses the library's own numbering, 0 fixed, 1 dynamic and 2 differencing, which
// is two less than the number in the footer on disk (2, 3, 4).
ImCreateParams VhdParams(uint64_t sectors, uint32_t type, uint32_t app = kVpc) {
    ImCreateParams p;
    // Everything not set here stays zero, so a test depends only on the size and the four format
    // values.
    std::memset(&p, 0, sizeof(p));
    p.sizeInSectors = sectors;
    const uint32_t v[4] = {type, app, 0x00050003, kWi2k};
    std::memcpy(p.format, v, sizeof(v));
    return p;
}

// VHD fields are big-endian. The casts to uint8_t matter where char is signed: a byte of 0xFF
// would otherwise be sign-extended and spill ones into the higher bytes. The caller must leave
// four readable bytes at the offset.
uint32_t B32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}
uint64_t B64(const std::string& s, size_t at) { return (uint64_t(B32(s, at)) << 32) | B32(s, at + 4); }
// Overwrites four bytes in place, most significant first, so the file image keeps its length. A
// change inside a footer or header leaves its checksum stale until Fix is called.
void SetB32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
void SetB64(std::string& s, size_t at, uint64_t v) {
    SetB32(s, at, uint32_t(v >> 32));
    SetB32(s, at + 4, uint32_t(v));
}
// Recomputes the checksum of a footer (at f, length n) or header.
void Fix(std::string& s, size_t at, uint32_t n, uint32_t field) {
    // The checksum is the ones' complement of the byte sum, with the four checksum bytes
    // themselves left out. A sum of 0x1000 is stored as 0xFFFFEFFF. Running it twice therefore
    // gives the same result.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (i < field || i >= field + 4) sum += uint8_t(s[at + i]);
    SetB32(s, at + field, ~sum);
}

// Collects the possible parent paths in the order the disk reports them. The tests compare by
// index, since the order is part of what they check.
std::vector<std::string> Candidates(ImageDisk* d) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < d->GetParentPathCount(); ++i) out.push_back(d->GetParentPath(i));
    return out;
}

} // namespace

// Feeds sector counts through GetVendorGeometry without creating a file. Small disks get 17
// sectors per track: 8192 / 17 = 481, and with 4 heads 481 / 4 = 120 cylinders, which covers 8160
// sectors, so the geometry can fall short of the real size.
TEST(ImVhd, ChsRule) {
    struct Case {
        uint64_t sectors, c;
        // 66059280 is 65535 * 16 * 63, the point where 63 sectors per track no longer serve and
        // 255 are used; 16191 * 16 * 255 gives exactly the same count. For 4194304 the result is
        // 4161 * 16 * 63 = 4194288, 16 sectors short.
        uint32_t h, s;
    } cases[] = {{41943040, 41610, 16, 63}, {268435456, 65296, 255, 255}, {8192, 120, 4, 17},
                 {66059280, 16191, 16, 255}, {4194304, 4161, 16, 63}};
    for (const Case& c : cases) {
        const ImCreateParams p = VhdParams(c.sectors, 1);
        uint64_t cyl = 0;
        uint32_t h = 0, s = 0;
        GetVendorGeometry(IM_VENDOR_VHD, &p, nullptr, &cyl, &h, &s);
        EXPECT_EQ(cyl, c.c) << c.sectors;
        EXPECT_EQ(h, c.h) << c.sectors;
        EXPECT_EQ(s, c.s) << c.sectors;
    }
}

// Creates empty images and checks the raw bytes. The same path is used for each one, so creation
// must also replace an existing file, and the previous disk is closed first.
TEST(ImVhd, NewImageLayouts) {
    Job job;
    TempDir dir;
    const std::string path = dir / "vpc.vhd";
    ImCreateParams p = VhdParams(4194304, 1);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &d), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    const std::string f = ReadHost(path);
    // 2 GiB in 2 MiB blocks needs 1024 table entries of 4 bytes. The file is then 512 (footer
    // copy) + 1024 (header) + 4096 (table) + 512 (zeros) + 512 (footer) = 6656 bytes.
    ASSERT_EQ(f.size(), 6656u);
    EXPECT_EQ(f.substr(0, 512), f.substr(6144));
    EXPECT_EQ(f.substr(0, 8), "conectix");
    // Offset 60 of the footer holds the disk type, 3 for dynamic; offset 16 points to the header
    // right behind the footer copy, and offset 48 holds the current size in bytes.
    EXPECT_EQ(B32(f, 60), 3u);
    EXPECT_EQ(B64(f, 16), 512u);
    EXPECT_EQ(B64(f, 48), 2ull << 30);
    EXPECT_EQ(f.substr(512, 8), "cxsparse");
    // Header fields: the table offset at 16, the number of table entries at 28 and the block size
    // at 32.
    EXPECT_EQ(B64(f, 512 + 16), 1536u);
    EXPECT_EQ(B32(f, 512 + 28), 1024u);
    EXPECT_EQ(B32(f, 512 + 32), 2u << 20);
    // An entry of 0xFFFFFFFF marks a block that has no space in the file yet, so a new table is
    // all ones.
    EXPECT_EQ(f.substr(1536, 4096), std::string(4096, '\xFF'));
    EXPECT_EQ(f.substr(5632, 512), std::string(512, '\0'));
    // An unknown creator gives 512 KiB blocks; a fixed image has no copy at 0.
    p = VhdParams(2048, 1, 0x41424344);
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &d), api::OK);
    ImExtentInfo ei{};
    d->GetExtentInfo(0, &ei);
    // 1024 sectors of 512 bytes are the 512 KiB block, a quarter of what the default creator gets.
    EXPECT_EQ(ei.blockSectors, 1024u);
    EXPECT_EQ(d->Close(), api::OK);
    p = VhdParams(2048, 0);
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &d), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    const std::string fixed = ReadHost(path);
    // A fixed image is the plain data, here 2048 sectors or 1 MiB, followed by one footer. Its
    // type on disk is 2, from type 0 in the parameters.
    ASSERT_EQ(fixed.size(), (1u << 20) + 512);
    EXPECT_EQ(fixed.substr(1 << 20, 8), "conectix");
    EXPECT_EQ(B32(fixed, (1 << 20) + 60), 2u);
    EXPECT_EQ(fixed.substr(0, 512), std::string(512, '\0'));
    // Type 3 lies beyond the library's numbering and must be refused as a bad argument, although 3
    // is a valid type inside a footer.
    p = VhdParams(2048, 3);
    EXPECT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &d),
              api::ERR_INVALIDARG);
}

// Reads a stored ext2 image with the library and with qemu-img and expects the same bytes, then
// lets sleuthkit find known files in our copy. The test is skipped where the tools or the fixture
// are absent.
TEST(ImVhd, QemuFixture) {
    NEED("qemu-img", "qemu-utils");
    NEED("fls", "sleuthkit");
    const std::string path = std::string(BC_FIXTURES_DIR) + "/vhd/ext2.vhd";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture vhd/ext2.vhd is missing";
    Job job;
    TempDir dir;
    const std::string ref = dir / "ref.raw", ours = dir / "ours.raw";
    // force_size_calc=current_size makes qemu take the disk size from the footer's size field.
    // Otherwise it may derive the size from the geometry, which can be smaller, and the two raw
    // files would differ in length.
    ASSERT_EQ(RunCommand("qemu-img convert -O raw --image-opts "
                         "driver=vpc,force_size_calc=current_size,file.filename=" + path + " " + ref),
              0);
    ImageDisk* d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetVendorId(), IM_VENDOR_VHD);
    const std::string all = ReadAll(d);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole disk images into the test
    // log.
    EXPECT_TRUE(all == ReadHost(ref));
    EXPECT_EQ(d->Close(), api::OK);
    WriteHost(ours, all);
    std::string out;
    ASSERT_EQ(RunCommand("fls -r " + ours, &out), 0);
    EXPECT_NE(out.find("passwords.txt"), std::string::npos);
    EXPECT_NE(out.find("another_file"), std::string::npos);
}

// A differencing image whose parent isn't at hand. It checks the two ways of opening it, how
// stored Windows paths become candidates on this host, and that the identity agrees with vhdiinfo.
TEST(ImVhd, WindowsDifferencingFixtureWithoutParent) {
    NEED("vhdiinfo", "libvhdi-utils");
    const std::string path = std::string(BC_FIXTURES_DIR) + "/vhd/fat-differential.vhd";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixture vhd/fat-differential.vhd is missing";
    Job job;
    // A normal open must fail with the status for a missing parent; the last argument is the
    // status OpenImage expects. Only IM_OPEN_NO_PARENTS opens the child alone, as the next call
    // does.
    OpenImage(job, path, IM_OPEN_READONLY, ERR_IMAGE_NO_PARENT);
    ImageDisk* d = OpenImage(job, path, IM_OPEN_READONLY | IM_OPEN_NO_PARENTS);
    ASSERT_TRUE(d);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const auto c = Candidates(d);
    ASSERT_EQ(c.size(), 3u);
    // The absolute path is reported as stored, with its backslashes. The relative one is resolved
    // against the folder of the child and uses forward slashes.
    EXPECT_EQ(c[0], "C:\\Projects\\dfvfs\\test_data\\fat-parent.vhd");
    EXPECT_EQ(c[1], folder + "/fat-parent.vhd");
    EXPECT_EQ(c[2], folder + "/C:/Projects/dfvfs/test_data/fat-parent.vhd"); // the name, as a relative path
    EXPECT_EQ(d->GetTotalSectors(), 8192u);
    EXPECT_EQ(ReadAll(d).size(), 8192u * 512); // without the parent its clear sectors read as zeros
    ImDiskInfo info{};
    d->GetInfo(&info);
    uint32_t type = 0;
    // The format area starts with the type, as in VhdParams: 2 here is differencing, which the
    // footer stores as 4.
    std::memcpy(&type, info.format, 4);
    EXPECT_EQ(type, 2u);
    char id[40] = {};
    // ImGuidToString returns the number of characters written, and the caller puts the terminator
    // there. The text takes 36 characters, so 40 bytes leave room for it.
    id[ImGuidToString(info.uuid, id)] = '\0';
    d->DumpInfo();
    EXPECT_FALSE(job.LinesWith("VHD Footer (512 bytes)").empty());
    EXPECT_FALSE(job.LinesWith("  PlatformCode:").empty());
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    ASSERT_EQ(RunCommand("vhdiinfo " + path, &out), 0);
    EXPECT_EQ(Field(out, "Identifier"), id);
    EXPECT_EQ(Field(out, "Disk type"), "Differential");
}

// Exchanges images with qemu in both directions: qemu writes and the library reads, then the
// library writes and qemu compares. Each direction runs for fixed and dynamic images.
TEST(ImVhd, QemuImagesBothWays) {
    NEED("qemu-img", "qemu-utils");
    Job job;
    TempDir dir;
    const std::string raw = dir / "src.raw";
    // Data at 100 bytes to just past 3 MiB and again from 5 MiB, with a zero gap between. With 2
    // MiB blocks all three blocks of the 6 MiB disk hold data, and the unaligned ends force
    // partial sectors.
    std::string model(6 << 20, '\0');
    model.replace(100, 3 << 20, Pattern(3 << 20, 11));
    model.replace(5 << 20, 70000, Pattern(70000, 12));
    WriteHost(raw, model);
    for (const char* sub : {"fixed", "dynamic"}) {
        const std::string q = dir / (std::string("q-") + sub + ".vhd"), ref = dir / "ref.raw";
        ASSERT_EQ(RunCommand(std::string("qemu-img convert -f raw -O vpc -o subformat=") + sub + " " + raw + " " + q), 0);
        // The reference is qemu's own reading of its image and not the model, because qemu-img may
        // round the disk size up to a whole geometry when force_size isn't given.
        ASSERT_EQ(RunCommand("qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,"
                             "file.filename=" + q + " " + ref),
                  0);
        ImageDisk* d = OpenImage(job, q, IM_OPEN_READONLY);
        ASSERT_TRUE(d);
        EXPECT_TRUE(ReadAll(d) == ReadHost(ref)) << sub;
        EXPECT_EQ(d->Close(), api::OK);
    }
    for (uint32_t type : {0u, 1u}) {
        const std::string ours = dir / ("ours" + std::to_string(type) + ".vhd");
        const ImCreateParams p = VhdParams(model.size() / 512, type);
        ImageDisk* d = nullptr;
        ASSERT_EQ(CreateVirtualDisk(job.services(), ours.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &d),
                  api::OK);
        uint64_t got = 0;
        // The later range goes first, so a dynamic image allocates block 2 before blocks 0 and 1
        // and the table must map blocks that don't lie in disk order. 70000 bytes are 136 sectors
        // and 368 bytes, so the last sector is only partly written.
        ASSERT_EQ(d->Write(5 << 20, model.data() + (5 << 20), 70000, &got, 0), api::OK);
        ASSERT_EQ(d->Write(100, model.data() + 100, 3 << 20, &got, 0), api::OK);
        EXPECT_EQ(d->Close(), api::OK);
        EXPECT_EQ(RunCommand("qemu-img compare --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                             ours + " driver=raw,file.filename=" + raw),
                  0)
            << type;
    }
}

// Builds a child on a parent made by qemu, checks the merged content and the raw block layout,
// then moves both files together to show that the relative locator finds the parent again.
TEST(ImVhd, ChildOfAQemuParentFindsItByRelativePath) {
    NEED("qemu-img", "qemu-utils");
    NEED("vhdiinfo", "libvhdi-utils");
    Job job;
    TempDir dir;
    // The child sits one folder below its parent. This makes the absolute path, the relative path
    // and the bare name lead to three different places, which the candidate checks further down
    // rely on.
    std::filesystem::create_directories(dir / "a/sub");
    const std::string parentPath = dir / "a/base.vhd", childPath = dir / "a/sub/child.vhd";
    const std::string raw = dir / "p.raw";
    const std::string pdata = Pattern(4 << 20, 21);
    WriteHost(raw, pdata);
    // force_size=on keeps the size at exactly 4 MiB. A size rounded to the geometry would make the
    // comparison with the model fail on length alone.
    ASSERT_EQ(RunCommand("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + raw + " " +
                         parentPath),
              0);
    ImageDisk* parent = OpenImage(job, parentPath, IM_OPEN_READONLY);
    ASSERT_TRUE(parent);
    ImageDisk* child = nullptr;
    // With a parent given, the parameters may be null: the child takes its size from the parent.
    ASSERT_EQ(CreateVirtualDisk(job.services(), childPath.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, nullptr, parent,
                                &child),
              api::OK);
    const std::string data = Pattern(100, 22);
    uint64_t got = 0;
    // Bytes 700 to 799 lie inside sector 1 (512 to 1023). The sector must be filled from the
    // parent before it is marked present, otherwise the bytes around the write would be lost.
    ASSERT_EQ(child->Write(700, data.data(), data.size(), &got, 0), api::OK);
    const std::string big = Pattern(2 << 20, 23);
    // Starts 3 bytes past 1 MiB and runs to 3 bytes past 3 MiB, so it crosses from block 0 into
    // block 1 and has a partial sector at both ends.
    ASSERT_EQ(child->Write((1 << 20) + 3, big.data(), big.size(), &got, 0), api::OK);
    std::string model = pdata;
    model.replace(700, 100, data);
    model.replace((1 << 20) + 3, big.size(), big);
    EXPECT_TRUE(ReadAll(child) == model);
    EXPECT_EQ(child->Close(), api::OK);
    // Block 0: its bitmap has bit 1 (sector 1) set and the sector holds parent bytes around ours.
    std::string f = ReadHost(childPath);
    const uint64_t table = B64(f, 512 + 16);
    // A table entry counts in 512-byte sectors and points to the block's bitmap. The first sector
    // of data follows that bitmap.
    const uint32_t entry = B32(f, table);
    ASSERT_NE(entry, 0xFFFFFFFFu);
    // Bitmap bits run from the most significant down: sector 0 is 0x80 and sector 1 is 0x40. The
    // large write starts at sector 2048, far beyond the eight sectors of this byte, so exactly one
    // bit is set.
    EXPECT_EQ(uint8_t(f[entry * 512ull]), 0x40);
    // One 512 skips the bitmap, which holds one bit for each of the 4096 sectors of a 2 MiB block;
    // the other skips sector 0.
    EXPECT_EQ(f.substr(entry * 512ull + 512 + 512, 512), model.substr(512, 512));
    EXPECT_EQ(f.substr(f.size() - 512, 8), "conectix");
    // The child names the parent's identity and has its own.
    const std::string pf = ReadHost(parentPath);
    // The child's header keeps the parent's unique id at 40 and its timestamp at 56. In the parent
    // they come from its footer, at 68 and 24. A child that reused the parent's id would make the
    // link ambiguous, hence the inequality below.
    EXPECT_EQ(f.substr(512 + 40, 16), pf.substr(pf.size() - 512 + 68, 16));
    EXPECT_EQ(f.substr(512 + 56, 4), pf.substr(pf.size() - 512 + 24, 4));
    EXPECT_NE(f.substr(68, 16), pf.substr(pf.size() - 512 + 68, 16));
    // Moved elsewhere together: only the relative locator still leads to the parent.
    std::filesystem::rename(dir / "a", dir / "moved");
    const std::string moved = dir / "moved/sub/child.vhd";
    ImageDisk* d = OpenImage(job, moved, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    const auto c = Candidates(d);
    // The stored absolute path still names the old folder and the bare name would be searched
    // beside the child. Only the second, resolved from the child's new folder, exists after the
    // move.
    ASSERT_EQ(c.size(), 3u);
    std::string abs = parentPath;
    for (char& ch : abs)
        if (ch == '/') ch = '\\';
    EXPECT_EQ(c[0], abs);
    EXPECT_EQ(c[1], dir / "moved/base.vhd");
    EXPECT_EQ(c[2], dir / "moved/sub/base.vhd");
    ASSERT_TRUE(d->GetParent());
    EXPECT_TRUE(ReadAll(d) == model);
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    ASSERT_EQ(RunCommand("vhdiinfo " + moved, &out), 0);
    EXPECT_EQ(Field(out, "Disk type"), "Differential");
    EXPECT_EQ(Field(out, "Parent filename"), "base.vhd");
    std::string pout;
    ASSERT_EQ(RunCommand("vhdiinfo " + (dir / "moved/base.vhd"), &pout), 0);
    // Both values come from vhdiinfo, so an outside reader confirms that the link matches the
    // parent's identity.
    EXPECT_EQ(Field(out, "Parent identifier"), Field(pout, "Identifier"));
}

// Starts from one good dynamic image and rewrites the file with a single change at a time. It
// separates images that must still open from damage refused at open and damage noticed only when
// the block is used.
TEST(ImVhd, OddFootersAndBadImages) {
    Job job;
    TempDir dir;
    const std::string path = dir / "d.vhd";
    // 4096 sectors are 2 MiB, which is one block and one table entry.
    const ImCreateParams p = VhdParams(4096, 1);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), path.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &d), api::OK);
    const std::string data = Pattern(5000, 31);
    uint64_t got = 0;
    ASSERT_EQ(d->Write(3000, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    const std::string good = ReadHost(path);
    // Footer only at the start.
    std::string s = good;
    // With the last 512 bytes cleared, only the copy at offset 0 can identify the image.
    s.replace(s.size() - 512, 512, std::string(512, '\0'));
    WriteHost(path, s);
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    std::string back(5000, '\0');
    ASSERT_EQ(d->Read(3000, back.data(), back.size(), &got, 0), api::OK);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(d->Close(), api::OK);
    // The older 511-byte footer opens and is written back as 511 bytes.
    s = good.substr(0, good.size() - 512) + good.substr(good.size() - 512, 511);
    // The footer now has 511 bytes, so the checksum is recomputed over that length. The copy at
    // offset 0 keeps its 512 bytes.
    Fix(s, s.size() - 511, 511, 64);
    WriteHost(path, s);
    d = OpenImage(job, path);
    ASSERT_TRUE(d);
    d->DumpInfo();
    EXPECT_FALSE(job.LinesWith("VHD Footer (511 bytes)").empty());
    // 1 MiB falls into the same block as the first write, so both patterns are read back below
    // after the footer has been written again.
    ASSERT_EQ(d->Write(1 << 20, data.data(), data.size(), &got, 0), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    s = ReadHost(path);
    // The footer still starts on a sector boundary: whole sectors plus 511 bytes. A footer grown
    // to 512 would give 0 here.
    EXPECT_EQ(s.size() % 512, 511u);
    EXPECT_EQ(s.substr(s.size() - 511, 8), "conectix");
    d = OpenImage(job, path, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Read(1 << 20, back.data(), back.size(), &got, 0), api::OK);
    EXPECT_TRUE(back == data);
    ASSERT_EQ(d->Read(3000, back.data(), back.size(), &got, 0), api::OK);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(d->Close(), api::OK);
    // Damage answers a status.
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        bool header;
        api::status_t want;
    } cases[] = {
        {"disk type 5", 60, 5, false, ERR_IMAGE_INVALID},
        {"block size not a power of two", 32, 3 << 19, true, ERR_IMAGE_INVALID},
        {"table past the file", 28, 0x10000000, true, ERR_IMAGE_INVALID},
        {"header cookie", 0, 0, true, ERR_IMAGE_INVALID},
    };
    for (const Case& c : cases) {
        s = good;
        // Offsets in the cases count from the dynamic header at 512 or from the footer copy at 0.
        const size_t base = c.header ? 512 : 0;
        SetB32(s, base + c.at, c.value);
        // The checksum is made valid again so that the changed value itself is refused and not
        // merely a bad sum. The cookie case is left without this.
        if (c.header && c.at != 0) Fix(s, 512, 1024, 36);
        if (!c.header) {
            Fix(s, 0, 512, 64);
            // Both footers get the same damage. An intact one at the end could otherwise be used
            // in place of the other, as the case with only one footer shows.
            s.replace(s.size() - 512, 512, s.substr(0, 512));
        }
        WriteHost(path, s);
        ImageDisk* x = nullptr;
        EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_VHD, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &x),
                  c.want)
            << c.what;
    }
    // A table entry pointing at the header is refused when used.
    s = good;
    // The table starts at 1536, and its entry 0 now points to sector 1, which is byte 512. The
    // open still succeeds because this entry is checked on use.
    SetB32(s, 1536, 1);
    WriteHost(path, s);
    d = OpenImage(job, path);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Read(0, back.data(), 512, &got, 0), ERR_IMAGE_INVALID);
    EXPECT_EQ(d->Write(0, back.data(), 512, &got, 0), ERR_IMAGE_INVALID);
    EXPECT_EQ(d->Close(), api::OK);
    // The refused write must not have changed the footer copy or the header, which a block at
    // sector 1 would overlap.
    EXPECT_EQ(ReadHost(path).substr(0, 1536), s.substr(0, 1536));
    WriteHost(path, "short");
    ImageDisk* x = nullptr;
    // Five bytes can't hold a footer, so the file counts as another format and not as a damaged
    // VHD, which would answer ERR_IMAGE_INVALID.
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_VHD, path.c_str(), IM_OPEN_READONLY, nullptr, 0, &x),
              api::ERR_UNSUPPORTED);
}

// Works on the parent link of a child: how candidates are gathered, how a new link is laid out in
// the file, and what removing it clears. The image is opened with IM_OPEN_NO_PARENTS so that links
// can be changed without a usable parent.
TEST(ImVhd, LocatorsRelinkAndDetach) {
    Job job;
    TempDir dir;
    const std::string base = dir / "base.vhd", child = dir / "child.vhd";
    const ImCreateParams p = VhdParams(8192, 1);
    ImageDisk* parent = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), base.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &p, nullptr, &parent),
              api::OK);
    ImageDisk* d = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), child.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, nullptr, parent, &d),
              api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    // Candidate order; a 4096-byte locator is ignored.
    std::string f = ReadHost(child);
    std::string g = f;
    // Locator entries start at 576 in the header and take 24 bytes each: the platform code at 0,
    // the data length at 8 and the file offset at 16.
    SetB32(g, 512 + 576 + 24 * 0, 0x5769326B); // "Wi2k" in entry 0
    SetB32(g, 512 + 576 + 24 * 0 + 8, 4096);
    SetB64(g, 512 + 576 + 24 * 0 + 16, 1536);
    // Without a fresh checksum the header itself would be rejected and the locator never looked
    // at.
    Fix(g, 512, 1024, 36);
    WriteHost(child, g);
    d = OpenImage(job, child, IM_OPEN_NO_PARENTS);
    ASSERT_TRUE(d);
    auto c = Candidates(d);
    std::string abs = base;
    for (char& ch : abs)
        if (ch == '/') ch = '\\';
    ASSERT_EQ(c.size(), 2u); // the name resolves to the relative locator's path
    // The number of warnings so far depends on how often the locators were read, so it is taken as
    // a base; the dump must add exactly one.
    const size_t warned = job.LinesWith("  !!! TOO LARGE BUFFER SIZE !!!").size();
    EXPECT_GE(warned, 1u);
    d->DumpInfo();
    EXPECT_EQ(job.LinesWith("  !!! TOO LARGE BUFFER SIZE !!!").size(), warned + 1);
    EXPECT_EQ(c[0], abs);
    EXPECT_EQ(c[1], base);
    // Re-link to a parent path of 40 characters: one 2 MiB region where the footer was.
    const uint64_t oldEnd = f.size() - 512;
    const std::string p40 = "/" + std::string(35, 'p') + ".vhd";
    ASSERT_EQ(p40.size(), 40u);
    ASSERT_EQ(d->SetParentLink(p40.c_str(), nullptr), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    f = ReadHost(child);
    ASSERT_EQ(f.size(), oldEnd + (2 << 20) + 512);
    EXPECT_EQ(f.substr(0, 512), f.substr(f.size() - 512));
    // The new link uses entries 4 and 5, the absolute path first and the relative one second.
    const std::string e4 = f.substr(512 + 576 + 4 * 24, 24), e5 = f.substr(512 + 576 + 5 * 24, 24);
    EXPECT_EQ(e4.substr(0, 4), "W2ku");
    // 40 characters in UTF-16 take 80 bytes, without a terminator in the count.
    EXPECT_EQ(B32(e4, 8), 80u);
    EXPECT_EQ(B64(e4, 16), oldEnd);
    EXPECT_EQ(e5.substr(0, 4), "W2ru");
    // Each path gets its own 512-byte sector at the start of the region, so the relative one
    // begins 512 bytes later and the rest stays zero.
    EXPECT_EQ(B64(e5, 16), oldEnd + 512);
    // Slashes are turned into backslashes, and the low byte of the UTF-16 character comes first.
    EXPECT_EQ(f[oldEnd], '\\');
    EXPECT_EQ(f.substr(oldEnd + 1024, 4096), std::string(4096, '\0'));
    EXPECT_EQ(B32(f, 60), 4u);
    // Detach: dynamic, bytes 40-767 zero but the padding.
    d = OpenImage(job, child, IM_OPEN_NO_PARENTS);
    ASSERT_TRUE(d);
    // The new parent isn't in the child's folder, so the bare name no longer gives the same path
    // as the relative locator and all three candidates remain.
    EXPECT_EQ(Candidates(d).size(), 3u);
    ASSERT_EQ(d->SetParentLink(nullptr, nullptr), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    f = ReadHost(child);
    EXPECT_EQ(B32(f, 60), 3u);
    // 40 to 59 hold the parent's id and timestamp. 60 to 63 are left unchecked, and 64 to 767
    // cover the parent name (512 bytes) and eight locator entries of 24 bytes.
    EXPECT_EQ(f.substr(512 + 40, 20), std::string(20, '\0'));
    EXPECT_EQ(f.substr(512 + 64, 704), std::string(704, '\0'));
    // Opened without IM_OPEN_NO_PARENTS: a leftover link would make this fail, so success shows
    // that the image now stands alone.
    d = OpenImage(job, child);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetParent(), nullptr);
    EXPECT_EQ(d->Close(), api::OK);
    // Fixed images are not re-linked.
    const ImCreateParams fixed = VhdParams(2048, 0);
    ASSERT_EQ(CreateVirtualDisk(job.services(), child.c_str(), nullptr, 0, IM_VENDOR_VHD, 0, &fixed, nullptr, &d),
              api::OK);
    // A fixed image has no dynamic header to keep a link in, so even a detach is refused.
    EXPECT_EQ(d->SetParentLink(nullptr, nullptr), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(d->Close(), api::OK);
}

// Names of the parts of a split image, made by replacing the extension. Up to 99 it is a v and two
// digits; from 100 on the number stands alone and may grow longer.
TEST(ImVhd, PartNames) {
    struct Case {
        uint32_t index;
        const char* want;
    } cases[] = {{1, "/d/disk.v01"}, {99, "/d/disk.v99"}, {100, "/d/disk.100"}, {1234, "/d/disk.1234"}};
    for (const Case& c : cases) {
        char out[64] = {};
        // A null buffer asks only for the length, which leaves out the terminator; the second call
        // then writes the name with it.
        EXPECT_EQ(VhdPartName("/d/disk.vhd", c.index, nullptr), std::strlen(c.want));
        VhdPartName("/d/disk.vhd", c.index, out);
        EXPECT_STREQ(out, c.want);
    }
}
