// Whole NTFS formats on sparse image files: every volume we lay down is read
// by ntfs-3g (ntfsfix, ntfsinfo, ntfsls), sleuthkit (fsstat, fls), libfsntfs
// (fsntfsinfo) and our own mount, and its layout is compared with our plan
// and with mkntfs.
#include <gtest/gtest.h>
#include <cstdio>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsmaint.h"
#include "maint_test_util.h"

namespace {

using namespace VORN;
using mainttest::FileDevice;
using mainttest::RecordingSink;
using testsupport::Quote;

// Hands out one constant time and a zero bias, so the times in a volume don't depend on the host's
// clock. Release is empty because the object is a member of the fixture and dies with it.
struct Clock final : api::ITime {
    uint64_t GetTime() override { return 0x01DB4C0000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

// Reads length bytes at a byte offset. The buffer starts zeroed and the stream's state isn't
// looked at, so whatever the read doesn't reach comes back as 0.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(length));
    return out;
}

bool AllZero(const std::vector<uint8_t>& v) {
    for (uint8_t b : v)
        if (b) return false;
    return true;
}

// Each test gets its own temporary directory, memory manager, string manager, fixed clock and
// captured log. A typical test makes an image, formats it through a device that lives only for
// that call, and then has outside tools and OwnMount read the result.
class NtfsFormatVolume : public ::testing::Test {
protected:
    // A skip raised here keeps the test body from running, so the tests can call these five tools
    // without asking again. Tests that need further tools check for those themselves.
    void SetUp() override {
        for (const char* tool : {"ntfsfix", "ntfsinfo", "ntfsls", "fls", "fsstat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The counter gives v1.img, v2.img and so on, so a test can hold several images at once. An
    // old file of that name is removed first, so that no earlier contents are taken over.
    std::string Image(uint64_t size) {
        const std::string path = dir / ("v" + std::to_string(++count) + ".img");
        std::remove(path.c_str());
        EXPECT_TRUE(testsupport::MakeImage(path, size));
        return path;
    }
    // Opens the image for this one call, so the device object is gone before a tool or a mount
    // looks at the file. A null label is passed with length 0; otherwise the length is the count
    // of UTF-8 bytes, not of characters.
    api::status_t Format(const std::string& path, uint32_t sectorSize, uint32_t clusterSize,
                         const NtfsFormatOptions* options = nullptr, const char* label = nullptr,
                         const FsBadArea* bad = nullptr, RecordingSink* sink = nullptr) {
        FileDevice dev(path);
        // An image file has no sector size of its own, so the device must be told before the
        // formatter works with it.
        dev.sectorSize = sectorSize;
        return FormatNtfs(&mm, &dev, &sm, &clock, sink, &cap.log, 0, clusterSize, api::ENC_UTF8, label,
                          label ? std::strlen(label) : 0, bad, options);
    }
    // Joins stderr to the output, so a tool's complaints can be searched and shown in the failure
    // message. The exit status is handed over only if the caller asks for it.
    std::string Tool(const std::string& cmd, int* rc = nullptr) {
        std::string out;
        const int status = testsupport::RunCommand(cmd + " 2>&1", &out);
        if (rc) *rc = status;
        return out;
    }
    // The -n switch makes ntfsfix report without writing, so the check leaves the image as the
    // format made it. The output is searched as well as the exit status tested; "rror" matches
    // both "Error" and "error".
    void ExpectClean(const std::string& path) {
        int rc = 0;
        const std::string out = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
    // Joins the captured lines without separators. The capture belongs to the fixture, so after
    // several formats in one test the text holds the messages of the earlier ones too.
    std::string Log() const {
        std::string all;
        for (const auto& l : cap.stream.lines) all += l;
        return all;
    }

    testsupport::TempDir dir;
    int count = 0;
    // Declared before the string manager, which keeps its address: members are built in this order
    // and destroyed in reverse, so the memory manager outlives its user.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    Clock clock;
    testsupport::CapturedLog cap{"ntfs", 0xFF};
};

// Our own mount of an image: the volume, or null with a failure.
struct OwnMount {
    // Mounts an image through a single device, with the sector size set before Init reads from it.
    // Callers must look at status before they use the volume.
    OwnMount(const std::string& path, uint32_t sectorSize, api::IMemoryManager* mm, api::IStringManager* sm)
        : dev(path) {
        dev.sectorSize = sectorSize;
        vol = static_cast<CFileSystemNtfs*>(CreateNtfsFileSystem(mm, sm, nullptr, nullptr));
        api::IDeviceRWBlock* list[1] = {&dev};
        uint64_t flags = 0;
        status = vol->Init(list, 1, 0, &flags);
    }
    // Runs before the members are destroyed, so the device is still there while the volume is
    // taken down.
    ~OwnMount() {
        if (vol) vol->Destroy();
    }
    // Data size of the unnamed $DATA of a record.
    uint64_t DataSize(uint32_t number) {
        // The record may come back without its buffer, in which case it has to be loaded before
        // its attributes can be read. If a step fails, the size stays at ~0, which no real size
        // compared here equals. 0x80 is the type code of $DATA.
        CFileRecord* r = vol->GetFileRecord(number);
        uint64_t size = ~0ull;
        if (r && (r->GetBase()->GetBuffer() || r->Load(number) == api::OK))
            (void)r->GetAttributeSizes(0x80, nullptr, 0, &size, nullptr, nullptr);
        if (r) r->Release();
        return size;
    }
    FileDevice dev;
    CFileSystemNtfs* vol = nullptr;
    api::status_t status = api::ERR_INVALIDARG;
};

// Names of the system files looked for in the listings of both ntfsls and fls.
const char* const kRootFiles[] = {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$Extend", "$LogFile",
                                  "$MFT",     "$MFTMirr", "$Secure", "$UpCase", "$Volume"};
// Expected only if the chosen target has generation 6 or higher; for lower ones the same names
// must be missing.
const char* const kTxfFiles[] = {"$RmMetadata", "$Repair", "$TxfLog", "$Txf", "$Tops", "$TxfLog.blf",
                                 "$TxfLogContainer00000000000000000001", "$TxfLogContainer00000000000000000002"};

// Formats one image for each row, then checks it from three sides: against the plan computed here
// from the same inputs, against the outside readers, and against our own mount. A failed ASSERT
// leaves the whole test, so the rows after it don't run.
TEST_F(NtfsFormatVolume, MatrixPassesTheOutsideReadersAndOurMount) {
    for (const char* tool : {"ntfssecaudit", "fsntfsinfo"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (ntfs-3g, libfsntfs-utils)";
    // Sizes and badOffset are in bytes. A record size of 0 leaves the choice to
    // NtfsChooseGeometry, which is why later checks use the geometry's recordSize and not this
    // field.
    struct Case {
        uint64_t size;
        uint32_t sector, cluster, record, target;
        const char* label;
        uint64_t badOffset;  // 0: none
    };
    // Both bad offsets lie on a cluster boundary: 40 MiB is cluster 10240 at 4096 bytes, and 700
    // MiB is cluster 358400 at 2048. A bad area of three clusters therefore touches exactly three,
    // the number our mount must report.
    const Case cases[] = {
        {20ull << 20, 512, 4096, 0, 610, "Tiny", 0},
        {100ull << 20, 512, 512, 1024, 600, nullptr, 0},
        {100ull << 20, 4096, 4096, 4096, 61, "Sector4K", 40ull << 20},
        {1ull << 30, 512, 65536, 0, 60, "Big clusters", 0},
        {1ull << 30, 512, 2048, 4096, 1, "Old", 700ull << 20},
        {64ull << 30, 512, 4096, 0, 610, "Large", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size >> 20) + " MiB, sector " + std::to_string(c.sector) +
                     ", cluster " + std::to_string(c.cluster) + ", target " + std::to_string(c.target));
        const std::string path = Image(c.size);
        NtfsFormatOptions o{};
        // A given serial is a known value that can be looked for afterwards in the output of
        // fsstat and in our mount.
        o.serialKind = NTFS_SERIAL_GIVEN;
        o.serial = 0x1122334455667788ull + c.size;
        o.geometry = 63 | 255u << 16;
        o.media = 0xF8;
        o.targetSystem = c.target;
        o.recordSize = c.record;
        // The list ends with an entry of length 0. For rows without a bad area, null is passed in
        // place of the list, so the entry at offset 0 isn't taken for a bad boot sector.
        const FsBadArea bad[2] = {{c.badOffset, 3 * uint64_t{c.cluster}}, {0, 0}};
        RecordingSink sink;
        ASSERT_EQ(Format(path, c.sector, c.cluster, &o, c.label, c.badOffset ? bad : nullptr, &sink), api::OK)
            << Log();
        ExpectClean(path);

        // Our plan of the layout is what was written.
        NtfsFormatGeometry g{};
        // Geometry and layout are worked out again with the inputs the format had, the bad areas
        // included, since a plan made from other inputs could put $MFT and its mirror elsewhere.
        ASSERT_EQ(NtfsChooseGeometry(c.size, c.sector, c.sector, c.cluster, c.record, &g), api::OK);
        NtfsFormatLayout plan{};
        const NtfsTarget target = NtfsChooseTarget(&o);
        ASSERT_EQ(NtfsPlanLayout(&mm, g, target, NtfsDefaultLogSize(c.size - 512, 0), c.badOffset ? bad : nullptr,
                                 nullptr, &plan),
                  api::OK);
        const std::vector<uint8_t> boot = ReadAt(path, 0, 512);
        EXPECT_EQ(NtfsGet64(boot.data() + NTFS_BOOT_MFT_LCN), plan.mft.lcn);
        EXPECT_EQ(NtfsGet64(boot.data() + NTFS_BOOT_MFTMIRR_LCN), plan.mftMirr.lcn);
        // The copy sits in the last whole sector of the volume. With 20 MiB and 512-byte sectors
        // there are 40960 sectors, so the copy is read at 40959 * 512 = 20971008. Only the first
        // 512 bytes are compared, also when a sector has 4096.
        EXPECT_EQ(ReadAt(path, (c.size / c.sector - 1) * c.sector, 512), boot) << "boot sector copy";

        const std::string info = Tool("ntfsinfo -m " + Quote(path));
        EXPECT_NE(info.find("Cluster Size: " + std::to_string(g.clusterSize)), std::string::npos) << info;
        EXPECT_NE(info.find("Sector Size: " + std::to_string(c.sector)), std::string::npos) << info;
        EXPECT_NE(info.find("MFT Record Size: " + std::to_string(g.recordSize)), std::string::npos) << info;
        EXPECT_NE(info.find("Volume Version: 3.1"), std::string::npos) << info;
        if (c.label) {
            EXPECT_NE(info.find(std::string("Volume Name: ") + c.label), std::string::npos) << info;
        }
        // The prefix has 22 characters and the serial 16 digits, so the text and its end fit into
        // 40 bytes. For the 20 MiB row the sum gives 1122334456A67788.
        char serial[40];
        std::snprintf(serial, sizeof(serial), "Volume Serial Number: %016llX",
                      static_cast<unsigned long long>(o.serial));
        const std::string stat = Tool("fsstat " + Quote(path));
        EXPECT_NE(stat.find(serial), std::string::npos) << stat;

        const std::string ls = Tool("ntfsls -a -s " + Quote(path));
        for (const char* name : kRootFiles) EXPECT_NE(ls.find(name), std::string::npos) << name << "\n" << ls;
        const std::string fls = Tool("fls -r " + Quote(path));
        for (const char* name : kRootFiles) EXPECT_NE(fls.find(name), std::string::npos) << name << "\n" << fls;
        // These three live inside $Extend, not in the root, so they show up only because fls was
        // run with -r.
        for (const char* name : {"$Quota", "$ObjId", "$Reparse"})
            EXPECT_NE(fls.find(name), std::string::npos) << name << "\n" << fls;
        // Compares two truth values, so it fails in both directions: for a name missing from
        // generation 6 on and for one present below it.
        for (const char* name : kTxfFiles)
            EXPECT_EQ(fls.find(name) != std::string::npos, target.generation >= 6) << name << "\n" << fls;
        // ntfs-3g walks $SDS, $SII and $SDH against each other.
        const std::string audit = Tool("ntfssecaudit -a " + Quote(path));
        // $SDH must hold two entries more than NtfsFormatDescriptorCount gives for the generation.
        // A change to the set of descriptors has to keep that function and this sum in step.
        EXPECT_NE(audit.find(std::to_string(NtfsFormatDescriptorCount(target.generation) + 2) +
                             " valid entries in $SDH"),
                  std::string::npos)
            << audit;
        for (const char* line : {"0 errors in $SDS-1", "0 errors in $SII", "0 errors in $SDH",
                                 "All keys are present in all lists"})
            EXPECT_NE(audit.find(line), std::string::npos) << line << "\n" << audit;
        int rc = 0;
        // Only the exit status counts here; the text is kept for the failure message.
        const std::string out = Tool("fsntfsinfo " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << out;

        OwnMount own(path, c.sector, &mm, &sm);
        ASSERT_EQ(own.status, api::OK);
        EXPECT_EQ(own.vol->GetSerialNumber(), o.serial);
        EXPECT_EQ(own.vol->GetUpcaseFlavour(), target.upcaseFlavour);
        // Three clusters, as laid down in the bad list above, or none for the rows without one.
        EXPECT_EQ(own.vol->GetBadClusters(), c.badOffset ? 3u : 0u);
        // Record 7 is $Boot. It takes 8192 bytes or one cluster, whichever is more: the row with
        // 64 KiB clusters gives 65536, the others 8192.
        EXPECT_EQ(own.DataSize(7), c.cluster > 8192 ? c.cluster : 8192u);
        // Record 2 is $LogFile, and its size must come from the same expression that was fed to
        // the plan.
        EXPECT_EQ(own.DataSize(2), NtfsDefaultLogSize(c.size - 512, 0));
        // Record 0 is $MFT itself. The record count is widened before the multiplication, so the
        // product is formed in 64 bits.
        EXPECT_EQ(own.DataSize(0), uint64_t{NtfsInitialMftRecords(g)} * g.recordSize);
    }
}

// Checks the text a user sees for a volume with 4096-byte sectors, where sector, cluster and file
// record are all 4K, and then a format stopped by the user.
TEST_F(NtfsFormatVolume, SummaryAndMessages) {
    const std::string path = Image(100ull << 20);
    RecordingSink sink;
    NtfsFormatOptions o{};
    o.targetSystem = 600;
    ASSERT_EQ(Format(path, 4096, 4096, &o, nullptr, nullptr, &sink), api::OK) << Log();
    // Compares whole lines, so a change in spacing or punctuation counts as a failure.
    auto has = [&](const std::string& text) {
        for (const auto& l : sink.lines)
            if (l == text) return true;
        return false;
    };
    EXPECT_TRUE(has("Creating file system structures."));
    EXPECT_TRUE(has("Creating $UpCase for use in Windows Vista"));
    EXPECT_TRUE(has("NTFS format complete."));
    EXPECT_TRUE(has("Bytes per sector      4K."));
    EXPECT_TRUE(has("Bytes per cluster     4K."));
    EXPECT_TRUE(has("Bytes per MFT segment 4K."));
    // 100 MiB is about 0.098 in units of 2^30 bytes and 0.105 in units of 10^9, so two decimals
    // give 0.10 either way.
    EXPECT_TRUE(has("0.10 GB total disk space.")) << ::testing::PrintToString(sink.lines);
    ASSERT_EQ(sink.totals.size(), 1u);
    // 100 MiB in clusters of 4096 bytes is 25600 clusters. One bit for each makes 3200 bytes,
    // which fill one 4 KiB cluster.
    EXPECT_EQ(sink.totals[0], "Creating $Bitmap (4 kBytes)");
    ExpectClean(path);

    // A break while $Bitmap is written ends the format.
    const std::string other = Image(100ull << 20);
    RecordingSink stop;
    stop.breakAfter = 0;
    EXPECT_EQ(Format(other, 512, 4096, nullptr, nullptr, nullptr, &stop), api::ERR_USERBREAK);
}

// The refused calls share one image, so the two zero checks after them cover the whole series: had
// one of them written to those ranges before it failed, it would show there.
TEST_F(NtfsFormatVolume, RefusalsWriteNothing) {
    const std::string path = Image(64ull << 20);
    // Byte 4096 is in cluster 1, not in the first sector. It is refused all the same, since $Boot
    // takes 8192 bytes, which is clusters 0 and 1 here.
    const FsBadArea atBoot[2] = {{4096, 512}, {0, 0}};
    EXPECT_EQ(Format(path, 512, 4096, nullptr, nullptr, atBoot), api::ERR_INVALIDARG);
    EXPECT_NE(Log().find("Boot sector is in bad cluster list."), std::string::npos);
    // Starts in the last cluster of the volume and runs 4096 bytes past its end.
    const FsBadArea beyond[2] = {{(64ull << 20) - 4096, 8192}, {0, 0}};
    EXPECT_EQ(Format(path, 512, 4096, nullptr, nullptr, beyond), api::ERR_INVALIDARG);
    NtfsFormatOptions o{};
    // NTFS compresses only with clusters of up to 4096 bytes, so 8192 is refused. The same option
    // passes with 4096 in CompressedRootAndLongLabel.
    o.compress = 1;
    EXPECT_EQ(Format(path, 512, 8192, &o), api::ERR_INVALIDARG);
    // Clears the compress flag, so the unknown serial kind is the only thing left to refuse.
    o = {};
    o.serialKind = 3;
    EXPECT_EQ(Format(path, 512, 4096, &o), api::ERR_INVALIDARG);
    // 3000 isn't a power of two. The next size, 0x20000, is one, but it is twice the 64 KiB that
    // the matrix test formats with.
    EXPECT_EQ(Format(path, 512, 3000), api::ERR_INVALIDARG);
    EXPECT_EQ(Format(path, 512, 0x20000), api::ERR_INVALIDARG);
    EXPECT_TRUE(AllZero(ReadAt(path, 0, 1 << 20)));
    // Reads 128 KiB around the middle of the 64 MiB image, from 64 KiB before it to 64 KiB after
    // it.
    EXPECT_TRUE(AllZero(ReadAt(path, (32ull << 20) - 65536, 1 << 17)));
    // Too small to hold the system files.
    const std::string tiny = Image(1ull << 20);
    EXPECT_NE(Format(tiny, 512, 4096), api::OK);
}

// One format covers two things: a label one character over the limit is cut with a message and not
// refused, and the compress option ends up as an attribute of the root directory.
TEST_F(NtfsFormatVolume, CompressedRootAndLongLabel) {
    const std::string path = Image(64ull << 20);
    NtfsFormatOptions o{};
    o.compress = 1;
    const std::string label(129, 'L');
    RecordingSink sink;
    ASSERT_EQ(Format(path, 512, 4096, &o, label.c_str(), nullptr, &sink), api::OK) << Log();
    EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), "Truncate label at length 128."), sink.lines.end());
    ExpectClean(path);
    OwnMount own(path, 512, &mm, &sm);
    ASSERT_EQ(own.status, api::OK);
    uint16_t units = 0;
    own.vol->GetLabel(&units);
    // Counts UTF-16 units. Each 'L' is one byte in UTF-8 and one unit here, so 129 bytes went in
    // and 128 units are left.
    EXPECT_EQ(units, 128u);
    CFileRecord* root = own.vol->GetFileRecord(5);
    // Record 5 is the root directory. It is loaded only if the mount hasn't already read it.
    ASSERT_TRUE(root->GetBase()->GetBuffer() || root->Load(5) == api::OK);
    uint32_t length = 0;
    const uint8_t* si = root->StandardInfo(&length);
    ASSERT_NE(si, nullptr);
    // 48 bytes is the short form of the standard information, which has no field for a security
    // id; the long form has 72.
    EXPECT_EQ(length, 48u);
    // 0x800 is the file attribute for compressed. The istat check below has sleuthkit find the
    // same flag by its own reading.
    EXPECT_EQ(NtfsGet32(si + NTFS_SI_ATTRIBUTES) & 0x800u, 0x800u);
    // The record belongs to the volume, so the reference is given back before the mount goes out
    // of scope.
    root->Release();
    const std::string istat = Tool("istat " + Quote(path) + " 5");
    EXPECT_NE(istat.find("Compressed"), std::string::npos) << istat;
}

// Formats two images of the same size, one with our code and one with mkntfs, and compares fields
// that follow from size and cluster size. The places of $MFT and its mirror and the serial number
// aren't compared.
TEST_F(NtfsFormatVolume, AgreesWithMkntfs) {
    if (!testsupport::HaveTool("mkntfs") || !testsupport::HaveTool("icat"))
        GTEST_SKIP() << "mkntfs or icat is not installed";
    const std::string ours = Image(256ull << 20), theirs = Image(256ull << 20);
    ASSERT_EQ(Format(ours, 512, 4096, nullptr, "Same"), api::OK) << Log();
    int rc = 0;
    // -F lets mkntfs work on a plain file, -f skips zeroing the volume and -q keeps it quiet.
    // Cluster size and label match our format.
    const std::string out = Tool("mkntfs -F -f -q -c 4096 -L Same " + Quote(theirs), &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::vector<uint8_t> a = ReadAt(ours, 0, 512), b = ReadAt(theirs, 0, 512);
    // By the layout of the NTFS boot sector these are the low byte of the sector size, the sectors
    // per cluster, the media byte, and the sizes of a file record and an index block.
    for (uint32_t at : {0x0Bu, 0x0Du, 0x15u, 0x40u, 0x44u})
        EXPECT_EQ(a[at], b[at]) << "boot byte " << at;
    EXPECT_EQ(NtfsGet64(a.data() + 0x28), NtfsGet64(b.data() + 0x28)) << "total sectors";
    // The same $AttrDef and the same record count in the first $MFT.
    EXPECT_EQ(Tool("icat " + Quote(ours) + " 4 | od -An -tx1"), Tool("icat " + Quote(theirs) + " 4 | od -An -tx1"));
    // Records 0 to 15 in use in the $MFT bitmap and 16 to 23 free, as mkntfs leaves them.
    const std::string head = " 0-176 | head -c 3 | od -An -tx1";
    // Attribute 176 is 0xB0, the $BITMAP of record 0. Three bytes cover 24 records, so "ff ff"
    // stands for 0 to 15 in use and "00" for 16 to 23 free.
    EXPECT_EQ(Tool("icat " + Quote(ours) + head), " ff ff 00\n");
    EXPECT_EQ(Tool("icat " + Quote(ours) + head), Tool("icat " + Quote(theirs) + head));
    OwnMount mine(ours, 512, &mm, &sm), reference(theirs, 512, &mm, &sm);
    ASSERT_EQ(mine.status, api::OK);
    ASSERT_EQ(reference.status, api::OK);
    EXPECT_EQ(mine.vol->GetRecordSize(), reference.vol->GetRecordSize());
    EXPECT_EQ(mine.vol->GetIndexBlockSize(), reference.vol->GetIndexBlockSize());
    // Records 10 and 6 are $UpCase and $Bitmap; only their sizes are compared here, not their
    // contents.
    EXPECT_EQ(mine.DataSize(10), reference.DataSize(10));
    EXPECT_EQ(mine.DataSize(6), reference.DataSize(6));
}

// Lets another driver write to a volume we formatted, then checks that ntfsfix, sleuthkit and our
// own mount still accept it.
TEST_F(NtfsFormatVolume, Ntfs3gWritesIntoOurVolume) {
    if (!testsupport::HaveTool("ntfs-3g") || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "ntfs-3g or /dev/fuse is not available";
    const std::string path = Image(64ull << 20);
    ASSERT_EQ(Format(path, 512, 4096, nullptr, "Fuse"), api::OK) << Log();
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(testsupport::RunCommand("mkdir -p " + Quote(mnt)), 0);
    int rc = 0;
    const std::string out = Tool("ntfs-3g " + Quote(path) + " " + Quote(mnt), &rc);
    ASSERT_EQ(rc, 0) << "ntfs-3g refuses the volume we formatted: " << out;
    // The result is only kept here and asserted after the umount, so a failed write doesn't leave
    // the image mounted. The random file needs 74 clusters of 4096 bytes, while the 6 bytes of the
    // note fit into its file record.
    const int wrote = testsupport::RunCommand("mkdir " + Quote(mnt + "/dir") + " && head -c 300000 /dev/urandom > " +
                                              Quote(mnt + "/dir/file.bin") + " && echo hello > " +
                                              Quote(mnt + "/note.txt"));
    // Has to come before the checks, because the driver may hold changes back until it is
    // unmounted.
    EXPECT_EQ(testsupport::RunCommand("umount " + Quote(mnt)), 0);
    ASSERT_EQ(wrote, 0);
    ExpectClean(path);
    const std::string fls = Tool("fls -r " + Quote(path));
    EXPECT_NE(fls.find("file.bin"), std::string::npos) << fls;
    EXPECT_NE(fls.find("note.txt"), std::string::npos) << fls;
    OwnMount own(path, 512, &mm, &sm);
    EXPECT_EQ(own.status, api::OK);
}

// Drives the formatter one stage at a time and looks at the records it holds in memory. Prepare
// must come first, since it gives the formatter its device and cluster size.
TEST_F(NtfsFormatVolume, BuildersRebuildAGivenRecord) {
    const std::string path = Image(64ull << 20);
    FileDevice dev(path);
    CNtfsFormat* f = CFileSystem::New<CNtfsFormat>(&mm, &sm, &clock, &cap.log);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->Prepare(&dev, 0, 4096, nullptr), api::OK);
    ASSERT_EQ(f->CreateSystemFiles(256, nullptr, 0, nullptr, nullptr), api::OK) << Log();
    // A new $Quota has its two view indexes and the default entry.
    CFileRecord* quota = f->GetSystemRecord(24);
    ASSERT_NE(quota, nullptr);
    // Index names are UTF-16 units without an end mark, so their length of 2 is passed along. Type
    // 0x90 is $INDEX_ROOT.
    const uint16_t o[2] = {'$', 'O'}, q[2] = {'$', 'Q'};
    EXPECT_NE(quota->FindAttribute(nullptr, nullptr, 0x90, o, 2, nullptr, nullptr), nullptr);
    const uint8_t* root = quota->FindAttribute(nullptr, nullptr, 0x90, q, 2, nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    const uint8_t* value = root + NtfsGet16(root + NTFS_AH_VALUE_OFFSET);
    // The index header follows the first 16 bytes of the root's value. Its length counts the
    // header itself with 16 bytes, the default entry, and the closing entry with another 16.
    EXPECT_EQ(NtfsGet32(value + 16 + NTFS_IH_LENGTH), 16u + NTFS_QUOTA_ENTRY_BYTES + 16u); // the entry and the end
    // A rebuilt one keeps only its standard information and name.
    {
        CFileRecord rebuilt(&mm, f);
        // The number has to be set before the builder runs, so that it finds which record it is to
        // rebuild.
        rebuilt.GetBase()->SetNumber(24);
        ASSERT_EQ(f->CreateQuota(&rebuilt), api::OK);
        EXPECT_EQ(rebuilt.FindAttribute(nullptr, nullptr, 0x90, q, 2, nullptr, nullptr), nullptr);
        uint32_t length = 0;
        const uint8_t* si = rebuilt.StandardInfo(&length);
        ASSERT_NE(si, nullptr);
        // The long form of the standard information, which has room for the security id tested
        // next.
        EXPECT_EQ(length, 72u);
        EXPECT_EQ(NtfsGet32(si + NTFS_SI_SECURITY_ID), 0x101u);
        // The sum is 0xD. Bit 1 marks the record as in use and 8 marks a view index, while 2, the
        // directory bit, must stay clear. The flags are there although the rebuilt record has no
        // $Q index.
        EXPECT_EQ(NtfsGet16(rebuilt.GetBase()->GetBuffer() + NTFS_REC_FLAGS), 0xC | 1);
        // Lets the scratch record leave its scope without a pending change.
        rebuilt.ClearDirty();
    }
    uint32_t length = 0;
    // The root has a 48-byte standard information and the built-in directory descriptor; $MFT id 0x100.
    const uint8_t* rootSi = f->GetSystemRecord(5)->StandardInfo(&length);
    ASSERT_NE(rootSi, nullptr);
    EXPECT_EQ(length, 48u);
    // Type 0x50 is $SECURITY_DESCRIPTOR. With only 48 bytes of standard information the root can't
    // refer to a shared descriptor by id, so it carries its own.
    EXPECT_NE(f->GetSystemRecord(5)->FindAttribute(nullptr, nullptr, 0x50, nullptr, 0, nullptr, nullptr), nullptr);
    const uint8_t* mftSi = f->GetSystemRecord(0)->StandardInfo(&length);
    ASSERT_NE(mftSi, nullptr);
    EXPECT_EQ(length, 72u);
    EXPECT_EQ(NtfsGet32(mftSi + NTFS_SI_SECURITY_ID), 0x100u);
    // Ends the life of the records too, so quota, rootSi and mftSi must not be used below.
    f->Destroy();
    // Nothing was written before the contents.
    EXPECT_TRUE(AllZero(ReadAt(path, 0, 1 << 20)));
}

// Goes through the general FormatVolume entry with the file system given as a type. It pins the
// smallest size from both sides: 20 MiB is formatted and 19 MiB is refused.
TEST_F(NtfsFormatVolume, FormatFrontEndMakesNtfs) {
    const std::string path = Image(20ull << 20);
    FileDevice dev(path);
    RecordingSink sink;
    ASSERT_EQ(FormatVolume(FS_TYPE_NTFS, &mm, &sm, &dev, &clock, &sink, &cap.log, 1, 0, 0, api::ENC_UTF8, "Front", 5,
                           nullptr, "v"),
              api::OK)
        << Log();
    ExpectClean(path);
    // 0x1300000 bytes are 19 MiB, one less than the image above.
    const std::string small = Image(0x1300000);
    FileDevice smallDev(small);
    RecordingSink refused;
    EXPECT_NE(FormatVolume(FS_TYPE_NTFS, &mm, &sm, &smallDev, &clock, &refused, &cap.log, 1, 0, 0, api::ENC_UTF8,
                           nullptr, 0, nullptr, "v"),
              api::OK);
    EXPECT_NE(std::find(refused.lines.begin(), refused.lines.end(), "Volume too small to be formatted as NTFS."),
              refused.lines.end());
}

} // namespace
