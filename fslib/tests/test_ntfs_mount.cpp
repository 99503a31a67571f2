// NTFS mounts: the system files loaded in order, the mount line, the
// recognise-only mode, refusals of damaged system files, volume
// information against ntfsinfo, and whole trees (names, record numbers,
// sizes and the four times) against sleuthkit's fls and ntfs-3g's ntfsls.
#include <gtest/gtest.h>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsindex.h"
#include "maint_test_util.h"
#include "ntfs_fixture_images.h"
#include "ntfs_fuse_fixture.h"
#include "ntfs_test_util.h"
#include "wholefile.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using testsupport::Quote;
using testsupport::RunCommand;

// Mounts NTFS images held in memory and checks what the driver logs, lists, refuses and writes.
// The path is the same in most tests: get an image, edit its bytes if the test is about damage,
// put it on an ImageDevice, mount it and compare with the ntfs-3g tools or sleuthkit. The device
// works on its own copy, so the image stays as a reference for what was written. A volume object
// can come back from a failed mount too and has to be destroyed before its device goes. Log lines
// pile up over several mounts, so tests clear them before relying on a line's absence.
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};

using ntfstest::Utc;
using ntfstest::StorageOrderNames;

// What Walk learns about one file, in a form that compares directly with the columns of an fls
// line.
struct Entry {
    uint32_t record = 0;
    std::string times; // modified, accessed, changed, created
    uint64_t size = 0;
    bool directory = false;
};

// Common ground of the mount tests: a memory manager, a string manager, a captured log and a
// temporary directory. The directory is static and made anew for each test suite, derived ones
// included, since googletest runs the two suite functions once per suite.
class NtfsMount : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = new testsupport::TempDir(); }
    static void TearDownTestSuite() { delete dir; }
    static std::string Image(const std::string& name) { return ntfstest::FixtureImage(*dir, name); }
    // Returns the volume object and gives the outcome through status; the two are separate, so a
    // caller checks status and destroys the object if there is one.
    CFileSystemNtfs* Mount(api::IDeviceRWBlock* dev, uint64_t options, api::status_t* status, uint64_t* result = nullptr) {
        return ntfstest::MountNtfs(&mm, &sm, &cap.log, dev, options, status, result);
    }
    // Finds the text in lines of earlier mounts as well, unless the log was cleared in between.
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The tree below record dir through the mounted volume's records and indexes.
    void Walk(CFileSystemNtfs* v, uint32_t dirRecord, const std::string& prefix, std::map<std::string, Entry>* out,
              std::vector<std::string>* order, int depth = 0) {
        // Stops the walk if directories contain each other in a loop. A failed ASSERT leaves just
        // this call, so the callers go on and the test is marked as failed.
        ASSERT_LT(depth, 32);
        CFileRecord* file = v->GetFileRecord(dirRecord);
        ASSERT_NE(file, nullptr);
        // The record may already be in use with its buffer filled, as the root's is on a mounted
        // volume; a load is needed just when there is no buffer yet.
        if (!file->GetBase()->GetBuffer()) {
            ASSERT_EQ(file->Load(dirRecord), api::OK);
        }
        CNtfsIndex index(&mm, v, CollateFileName, 66);
        ASSERT_EQ(index.Load(file, kI30, 4), api::OK) << prefix;
        // Subdirectories are gathered here and walked after the index is destroyed and the record
        // released, so a deep tree does not keep a chain of records held.
        std::vector<std::pair<std::string, uint32_t>> subdirs;
        uint8_t* e = nullptr;
        for (;;) {
            ASSERT_EQ(index.NextEntry(&e), api::OK) << prefix;
            if (!e) break;
            const uint8_t* key = e + NTFS_IE_KEY;
            // A file with a separate short name has two entries for the same record. Skipping the
            // DOS one keeps one path per name.
            if (key[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) continue;
            // The name length is a single byte, so 255 units are enough for the longest name.
            uint16_t units[255];
            for (uint32_t i = 0; i < key[NTFS_FN_NAME_LENGTH]; ++i) units[i] = NtfsGet16(key + NTFS_FN_NAME + 2 * i);
            const std::string name = v->NameToText(units, key[NTFS_FN_NAME_LENGTH], nullptr);
            Entry entry;
            // The low 32 bits of the reference; the sequence number in the top 16 bits falls away.
            entry.record = uint32_t(NtfsGet64(e));
            // In the copy of the attributes kept in a file name key, this bit marks a directory.
            entry.directory = NtfsGet32(key + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & 0x10000000;
            FSObjectInfo info{};
            ASSERT_EQ(v->GetEntryInfo(e, &info), api::OK);
            EXPECT_EQ(info.id, entry.record);
            CFileRecord* child = v->GetFileRecord(entry.record);
            ASSERT_NE(child, nullptr);
            // A record that cannot be loaded still gets its entry, with empty times and size 0.
            if (child->GetBase()->GetBuffer() || child->Load(entry.record) == api::OK) {
                uint32_t length = 0;
                // The times come from the record itself because the copies in directory entries
                // may lag behind. $STANDARD_INFORMATION stores created, modified, changed and
                // accessed at 0, 8, 16 and 24; they are joined as modified, accessed, changed,
                // created, the order of the fls columns.
                if (const uint8_t* si = child->StandardInfo(&length))
                    entry.times = Utc(NtfsGet64(si + 8)) + "|" + Utc(NtfsGet64(si + 24)) + "|" +
                                  Utc(NtfsGet64(si + 16)) + "|" + Utc(NtfsGet64(si));
                // The size of the unnamed data attribute: a non-resident one has a 64-bit size
                // field, a resident one just the length of its value. A directory without such an
                // attribute keeps size 0.
                if (const uint8_t* h = child->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr))
                    entry.size = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
                // One fixed name is enough to check that a key from the root gives a path with a
                // single leading slash. The caller owns the returned text and frees it with the
                // same memory manager.
                if (depth == 0 && name == "$Volume") {
                    char* path = nullptr;
                    uint64_t pathLength = 0;
                    ASSERT_EQ(v->GetFullName(nullptr, key, NtfsGet16(e + NTFS_IE_KEY_LENGTH), &path, &pathLength), api::OK);
                    EXPECT_EQ(std::string(path, pathLength), "/$Volume");
                    mm.Free(path);
                }
            }
            child->Release();
            if (order) order->push_back(prefix + name);
            (*out)[prefix + name] = entry;
            // Records below 16 are system files, so $Extend (11) is not entered. The root's own
            // entry "." is record 5 and is left out too; following it would walk the root again
            // without end.
            if (entry.directory && entry.record >= 16 && name != ".")
                subdirs.emplace_back(prefix + name + "/", entry.record);
        }
        index.Destroy();
        file->Release();
        for (const auto& [p, rec] : subdirs) Walk(v, rec, p, out, nullptr, depth + 1);
    }

    static testsupport::TempDir* dir;
    // Declared before the string manager, which is given its address, so that it is built first
    // and destroyed last.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
};
testsupport::TempDir* NtfsMount::dir = nullptr;

// Mounts each fixture read-only and compares the volume information with ntfsinfo, then the tree
// that Walk builds with the lines of fls. The comparison starts from the fls lines, so a file the
// driver misses is reported.
TEST_F(NtfsMount, FixturesMountReadOnlyAndListLikeFls) {
    if (!testsupport::HaveTool("fls") || !testsupport::HaveTool("ntfsinfo")) GTEST_SKIP() << "fls or ntfsinfo is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string path = Image(name);
        ASSERT_FALSE(path.empty());
        // Without this, the messages of the fixture before would satisfy the checks below.
        cap.stream.lines.clear();
        ImageDevice dev(path);
        dev.readOnly = true;
        api::status_t st;
        uint64_t result = 0;
        CFileSystemNtfs* v = Mount(&dev, 0, &st, &result);
        ASSERT_EQ(st, api::OK);
        EXPECT_TRUE(Has("is initiated as NTFS 3.1"));
        EXPECT_TRUE(Has("$UpCase file is formatted for use in"));
        EXPECT_TRUE(Has("$AttrDef contains"));
        EXPECT_TRUE(Has("Root is noncompressed") || Has("Root is compressed"));
        EXPECT_TRUE(Has("$ObjId="));
        EXPECT_NE(v->GetState() & NTFS_STATE_MOUNTED, 0u);
        EXPECT_TRUE(dev.writes.empty());

        std::string info;
        ASSERT_EQ(RunCommand("ntfsinfo -m " + Quote(path), &info), 0);
        std::smatch m;
        uint16_t label[64] = {};
        uint8_t serial[8];
        uint64_t serialLength = 0;
        uint32_t state = 0;
        ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 8, &serialLength, api::ENC_UTF16, label, 64, &state,
                                   nullptr),
                  api::OK);
        EXPECT_EQ(NtfsGet64(serial), v->GetSerialNumber());
        std::string ours;
        // Keeps the low byte of each unit, which is enough for labels in plain ASCII.
        for (int i = 0; label[i]; ++i) ours += char(label[i]);
        if (std::regex_search(info, m, std::regex("Volume Name: ([^\\n]*)"))) {
            EXPECT_EQ(ours, m[1].str());
        }
        if (std::regex_search(info, m, std::regex("Volume Flags: 0x([0-9a-fA-F]+)"))) {
            // Bit 0 of the volume flags means dirty. The driver reports it as state 1 and a clean
            // volume as state 2.
            EXPECT_EQ(state, (std::stoul(m[1], nullptr, 16) & 1) ? 1u : 2u);
        }
        uint8_t small[4];
        // The serial number takes 8 bytes, so a buffer of 4 has to be refused.
        EXPECT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, small, 4, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  api::ERR_BUFFERTOOSMALL);

        std::map<std::string, Entry> tree;
        Walk(v, 5, "", &tree, nullptr);
        std::string out;
        ASSERT_EQ(RunCommand("fls -l -r -p -z UTC " + Quote(path), &out), 0);
        std::istringstream in(out);
        std::string line;
        // Group 3 is the record number, 4 the attribute type, 6 the path, 7 to 10 the times and 11
        // the size. A deleted entry has an asterisk before its number and so does not match.
        const std::regex re(R"(^(\S)/(\S) (\d+)-(\d+)-\d+(\(realloc\))?:\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t(\d+)\t.*$)");
        int compared = 0;
        while (std::getline(in, line)) {
            if (!std::regex_match(line, m, re)) continue; // deleted and virtual entries
            std::string n = m[6];
            // $OrphanFiles is made up by fls, and the children of $Extend are missing from the
            // tree because Walk does not enter it.
            if (n.rfind("$OrphanFiles", 0) == 0 || n.rfind("$Extend/", 0) == 0) continue;
            const bool stream = n.find(':') != std::string::npos;
            // A named stream appears in fls as "file:stream". Its line is checked against the
            // file's record and times, but the size belongs to the stream and is not compared.
            if (stream) n = n.substr(0, n.find(':'));
            auto it = tree.find(n);
            if (it == tree.end()) {
                ADD_FAILURE() << "missing " << n;
                continue;
            }
            EXPECT_EQ(it->second.record, std::stoul(m[3])) << n;
            EXPECT_EQ(it->second.times, m[7].str() + "|" + m[8].str() + "|" + m[9].str() + "|" + m[10].str()) << n;
            if (!stream && m[4] == "128") {
                EXPECT_EQ(it->second.size, std::stoull(m[11])) << n;
                ++compared;
            }
        }
        // Guards against a silent pass: if the pattern stopped matching the output of fls, nothing
        // would be compared.
        EXPECT_GE(compared, 10);
        v->Destroy();
        EXPECT_TRUE(Has("Ntfs ") && Has("is closed"));
        // This line would appear if Walk had left a record unreleased.
        EXPECT_FALSE(Has("Close lost record"));
    }
}

// An mkntfs volume in memory, with its record n's raw bytes at hand.
class NtfsMountMade : public NtfsMount {
protected:
    // Formats a new 8 MiB image file for each test, so edits made by one test do not reach the
    // next.
    void SetUp() override {
        if (!testsupport::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
        path = *dir / "made.img";
        ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s 8M " + Quote(path) + " && mkntfs -q -F -f -L Made " +
                             Quote(path) + " >/dev/null 2>&1"),
                  0);
        image = testsupport::ReadWhole<decltype(image)>(path);
        ASSERT_EQ(image.size(), 8u << 20);
    }
    uint8_t* Record(uint32_t n) {
        // Bytes per sector at 11 times sectors per cluster at 13, for example 512 * 8 = 4096; the
        // first cluster of $MFT is at 0x30. Record n is then found by plain multiplication, which
        // holds as long as n lies in the first run of $MFT.
        const uint32_t cluster = NtfsGet16(image.data() + 11) * image[13];
        return image.data() + NtfsGet64(image.data() + 0x30) * cluster + n * 1024;
    }
    // Returns the first attribute of the type, or null. The pointer leads into image, so an edit
    // through it takes effect with the next MountImage, and it must not be used after image is
    // replaced.
    uint8_t* Attr(uint32_t n, uint32_t type) {
        uint8_t* r = Record(n);
        // The first attribute's offset is at 20 in the record and an attribute's length at 4 in
        // its header. The walk ends at the end mark or when a header would no longer fit in the
        // record.
        for (uint32_t at = NtfsGet16(r + 20); at + 8 < 1024 && NtfsGet32(r + at) != NTFS_ATTR_END; at += NtfsGet32(r + at + 4))
            if (NtfsGet32(r + at) == type) return r + at;
        return nullptr;
    }
    // The cluster of a non-resident header's first run.
    static uint64_t FirstLcn(const uint8_t* h) {
        const uint8_t* pairs = h + NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
        // The first byte of a run gives the number of length bytes in its low half and of offset
        // bytes in its high half. For 21 18 34 56 that is one length byte and two offset bytes, so
        // the cluster is 0x5634. The first run counts from cluster 0, so its offset is the cluster
        // itself.
        const uint32_t lengthBytes = pairs[0] & 15, offsetBytes = pairs[0] >> 4;
        uint64_t lcn = 0;
        for (uint32_t i = 0; i < offsetBytes; ++i) lcn |= uint64_t{pairs[1 + lengthBytes + i]} << (8 * i);
        return lcn;
    }
    // Puts a copy of image on a new device and mounts it. A volume from an earlier call must be
    // destroyed first, because replacing dev deletes the device under it and vol is overwritten.
    api::status_t MountImage(bool readOnly, uint64_t options = 0, uint64_t* result = nullptr) {
        dev = std::make_unique<ImageDevice>(image);
        dev->readOnly = readOnly;
        api::status_t st;
        vol = Mount(dev.get(), options, &st, result);
        return st;
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the device is still there while the volume
        // closes. It also covers volumes left by a refused mount.
        if (vol) vol->Destroy();
    }
    std::string path;
    Bytes image;
    std::unique_ptr<ImageDevice> dev;
    CFileSystemNtfs* vol = nullptr;
};

TEST_F(NtfsMountMade, MountLineAndVolumeInformation) {
    ASSERT_EQ(MountImage(false), api::OK);
    EXPECT_TRUE(Has("is initiated as NTFS 3.1 , caseinsensitive, label: \"Made\""));
    EXPECT_TRUE(Has("MFT     : free "));
    EXPECT_TRUE(Has("Clusters: free "));
    EXPECT_TRUE(Has("$MFTMirr contains 4 records"));
    EXPECT_TRUE(Has("$AttrDef contains 10 entries") || Has("$AttrDef contains f entries") || Has("$AttrDef contains "));
    char label[8];
    // Filled with a visible character, so the zeros found afterwards must have been written by the
    // call.
    std::memset(label, 'x', sizeof(label));
    label[7] = 'x';
    uint32_t state = 0;
    ASSERT_EQ(vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label, 8, &state, nullptr),
              api::OK);
    EXPECT_EQ(std::string(label), "Made");
    EXPECT_EQ(label[7], 0); // the last byte is always 0
    EXPECT_EQ(state, 2u);
    // Records count from 0, so the number of records is itself the first number that does not
    // exist.
    uint64_t id = vol->GetMftRecordsInUse();
    CFSObject* object = nullptr;
    EXPECT_EQ(vol->OpenById(&id, 0, nullptr, &object), api::ERR_NOFILEEXISTS); // one past the last record
    id = 17;
    EXPECT_EQ(vol->OpenById(&id, 0, nullptr, &object), api::ERR_NOFILEEXISTS); // free
    id = 4; // $AttrDef: a file object
    ASSERT_EQ(vol->OpenById(&id, 0, nullptr, &object), api::OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetId(), 4u);
    uint64_t size = 0;
    ASSERT_EQ(static_cast<CFile*>(object)->GetSize(&size, nullptr, nullptr), api::OK);
    // Sixteen table entries of 160 bytes each.
    EXPECT_EQ(size, 2560u);
    object->Destroy();
}

TEST_F(NtfsMountMade, DamagedSystemFiles) {
    // A third $AttrDef entry out of order stops the count at 2.
    for (size_t at = 0; at + 0x80 < image.size(); at += 8)
        if (std::memcmp(image.data() + at, "$\0S\0T\0A\0N\0D\0A\0R\0D\0_\0", 20) == 0 && NtfsGet32(image.data() + at + 0x80) == 0x10) {
            // An entry is 160 bytes long with its type at 0x80, so this is the third one. Its type
            // changes from 0x30 to 0x25, which no longer follows 0x20 by a step of 0x10. The mount
            // still succeeds, with the entries before it counted.
            NtfsPut32(image.data() + at + 2 * 160 + 0x80, 0x25);
            break;
        }
    ASSERT_EQ(MountImage(false), api::OK);
    EXPECT_TRUE(Has("$AttrDef contains 2 entries"));
}

TEST_F(NtfsMountMade, UpcaseOfAnotherSizeFailsTheMount) {
    uint8_t* h = Attr(10, 0x80);
    ASSERT_NE(h, nullptr);
    // A full table has 65536 characters of two bytes, 0x20000 in all; here it claims to be one
    // cluster shorter.
    NtfsPut64(h + NTFS_AH_DATA_SIZE, 0x20000 - 4096);
    EXPECT_EQ(MountImage(false), api::ERR_INCONSISTENT);
}

TEST_F(NtfsMountMade, OldVersionDirtyFlagAndRecognizeOnly) {
    uint8_t* h = Attr(3, 0x70);
    ASSERT_NE(h, nullptr);
    // The value of $VOLUME_INFORMATION holds the major version at 8, the minor version at 9 and
    // the flags at 10. The edits below make it version 1.2 with the dirty bit set.
    uint8_t* value = h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    value[8] = 1;
    value[9] = 2;
    value[10] |= 1;
    ASSERT_EQ(MountImage(true), api::OK);
    EXPECT_TRUE(Has("Skip $Extend 'cause NTFS version"));
    EXPECT_TRUE(Has("is initiated as NTFS 1.2 (dirty)"));
    uint32_t state = 0;
    ASSERT_EQ(vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, &state, nullptr), api::OK);
    EXPECT_EQ(state, 1u);
    vol->Destroy();
    vol = nullptr;
    // The checks for absent messages further down would otherwise find the lines of the first
    // mount.
    cap.stream.lines.clear();

    // In this mode the volume gets its mount line and its mounted state, but the lines about
    // clusters, $AttrDef and $UpCase must be missing, since those steps are left out.
    ASSERT_EQ(MountImage(true, NTFS_MOUNT_RECOGNIZE_ONLY), api::OK);
    EXPECT_TRUE(Has("Recognize NTFS"));
    EXPECT_TRUE(Has("is initiated as NTFS"));
    EXPECT_FALSE(Has("Clusters: free"));
    EXPECT_FALSE(Has("$AttrDef contains"));
    EXPECT_FALSE(Has("$UpCase file"));
    EXPECT_NE(vol->GetState() & NTFS_STATE_MOUNTED, 0u);
}

TEST_F(NtfsMountMade, NativeLogWithoutRestartArea) {
    uint8_t* h = Attr(2, 0x80);
    ASSERT_NE(h, nullptr);
    const uint64_t lcn = FirstLcn(h);
    // A written log whose restart page cannot be read fails the mount on
    // either kind of device: nothing tells what it holds.
    std::memcpy(image.data() + lcn * 4096, "RSTR", 4);
    EXPECT_EQ(MountImage(false), api::ERR_INCONSISTENT);
    EXPECT_TRUE(Has("Log file has no restart area"));
    // The refused mount still left an object, which must go before the next MountImage replaces
    // its device.
    vol->Destroy();
    vol = nullptr;
    EXPECT_EQ(MountImage(true), api::ERR_INCONSISTENT);
}

// Directories of 5 and 500 files made through an ntfs-3g mount list in
// ntfsls's order.
TEST_F(NtfsMountMade, DirectoriesListInNtfslsOrder) {
    for (const char* tool : {"ntfs-3g", "ntfsls", "fusermount"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    const std::string mnt = *dir / "mnt";
    RunCommand("mkdir -p " + Quote(mnt));
    // A machine may have the device file and still not allow the mount, so a failure here skips
    // the test.
    if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "no FUSE mount here";
    RunCommand("mkdir " + Quote(mnt + "/five") + " " + Quote(mnt + "/many"));
    for (int i = 0; i < 5; ++i) std::ofstream(mnt + "/five/File " + std::to_string(i)) << i;
    // 7919 shares no factor with 1000, so the 500 names are distinct, and they arrive out of
    // order: 0, 919, 838 and so on. The index then has to insert in the middle and not just
    // append.
    for (int i = 0; i < 500; ++i) std::ofstream(mnt + "/many/n" + std::to_string(i * 7919 % 1000) + "_x") << "x";
    // The image file is complete once ntfs-3g has let go of it, so it is read after this.
    ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    image = testsupport::ReadWhole<decltype(image)>(path);
    ASSERT_EQ(MountImage(true), api::OK);
    std::map<std::string, Entry> tree;
    std::vector<std::string> order;
    Walk(vol, 5, "", &tree, &order);
    for (const char* sub : {"five", "many"}) {
        std::string out;
        ASSERT_EQ(RunCommand("ntfsls -p /" + std::string(sub) + " " + Quote(path), &out), 0);
        std::vector<std::string> theirs, ours;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            // The directory's entry for itself is not among the names collected on our side.
            if (l != ".") theirs.push_back(l);
        }
        // ntfsls lists in storage order: the root's entries, then the blocks.
        std::vector<std::string> subOrder;
        ASSERT_TRUE(StorageOrderNames(&mm, vol, tree.at(sub).record, &subOrder));
        CFileRecord* file = vol->GetFileRecord(tree.at(sub).record);
        ASSERT_EQ(file->Load(tree.at(sub).record), api::OK);
        CNtfsIndex index(&mm, vol, CollateFileName, 66);
        ASSERT_EQ(index.Load(file, kI30, 4), api::OK);
        // The start values differ from the expected results, so a count that is not written fails
        // the checks.
        uint8_t empty = 1;
        uint32_t dirs = 9, files = 0;
        ASSERT_EQ(index.CountEntries(&empty, &dirs, &files), api::OK);
        EXPECT_EQ(empty, 0);
        EXPECT_EQ(dirs, 0u);
        index.Destroy();
        file->Release();
        EXPECT_EQ(subOrder, theirs) << sub;
        EXPECT_EQ(subOrder.size(), std::string(sub) == "five" ? 5u : 500u);
        EXPECT_EQ(files, subOrder.size());
    }
}

} // namespace

namespace {

// Full paths, entry information and record growth on volume doubles and an
// mkntfs image.
class NtfsVolumeHelpers : public ::testing::Test {
protected:
    // Records of 1024 bytes and clusters of 4096, the sizes the records built below rely on.
    void SetUp() override { vol.SetGeometry(1024, 4096, 64); }
    // Record n with one name under parent.
    void NamedRecord(uint32_t n, const std::u16string& name, uint32_t parent) {
        VORN::CMftRecord r(&mm, &vol);
        ASSERT_TRUE(r.Format(n, 0, nullptr));
        // The value of a file name attribute: the parent's reference first, then the length and
        // namespace bytes, then the name. The rest stays zero.
        Bytes value(VORN::NTFS_FN_NAME + 2 * name.size(), 0);
        VORN::NtfsPut64(value.data(), parent);
        value[VORN::NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
        value[VORN::NTFS_FN_NAMESPACE] = VORN::NTFS_NS_WIN32;
        for (size_t i = 0; i < name.size(); ++i) VORN::NtfsPut16(value.data() + VORN::NTFS_FN_NAME + 2 * i, name[i]);
        // The header of an unnamed resident attribute takes 24 bytes and the value follows it
        // directly.
        Bytes h = ntfstest::Resident(0x30, uint32_t(value.size()), u"", true);
        std::copy(value.begin(), value.end(), h.begin() + 24);
        ASSERT_NE(r.InsertAttribute(nullptr, h.data(), nullptr), nullptr);
        // The volume double serves records from this map. The bytes are copied out because r ends
        // with the function.
        vol.records[n].assign(r.GetBuffer(), r.GetBuffer() + 1024);
        // The same value doubles as the key that the tests hand to GetFullName, which starts from
        // a key and climbs by the parent number in it.
        keys[n] = value;
    }
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ntfstest::TestVolume vol{&mm, &cap.log};
    std::map<uint32_t, Bytes> keys;
};

// File 41 lies in directory 40, whose parent is the root, record 5, so the climb ends there and
// gives "/dir/file". Records 42 and 43 name each other as parent and would keep the climb going
// forever.
TEST_F(NtfsVolumeHelpers, FullNamesAndCycles) {
    NamedRecord(40, u"dir", 5);
    NamedRecord(41, u"file", 40);
    char* path = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(vol.GetFullName(nullptr, keys[41].data(), uint32_t(keys[41].size()), &path, &length), api::OK);
    EXPECT_EQ(std::string(path), "/dir/file");
    EXPECT_EQ(length, 9u);
    mm.Free(path);
    NamedRecord(42, u"a", 43);
    NamedRecord(43, u"b", 42);
    mainttest::RecordingSink sink;
    EXPECT_EQ(vol.GetFullName(&sink, keys[42].data(), uint32_t(keys[42].size()), &path, &length), api::ERR_INCONSISTENT);
    // Both outputs still hold values from the first call, so these checks show that a failure
    // resets them.
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(length, 0u);
    ASSERT_FALSE(sink.asks.empty());
    EXPECT_EQ(sink.asks[0], "Cycled directory found!. Use chkdsk /f for this volume!");
}

TEST_F(NtfsVolumeHelpers, EntryInformation) {
    const struct {
        uint32_t attributes;
        uint64_t size;
        uint16_t mode;
    } cases[] = {{0x4, 1, 0xC1A4}, {0x25, 0, 0x11A4}, {0x4, 5000, 0}, {0x404, 1, 0}, {0x20, 0, 0}};
    for (const auto& c : cases) {
        // A 16-byte entry header followed by a key of 72 bytes. In the key the size is at 0x30 and
        // the attributes are at 0x38.
        Bytes e(16 + 72, 0);
        // Record 0x29 with sequence number 3; the two halves come back as id and fsSpecific.
        VORN::NtfsPut64(e.data(), 0x0003000000000029ull);
        VORN::NtfsPut16(e.data() + 8, uint16_t(e.size()));
        VORN::NtfsPut16(e.data() + 10, 72);
        VORN::NtfsPut64(e.data() + 16 + 0x30, c.size);
        VORN::NtfsPut32(e.data() + 16 + 0x38, c.attributes);
        VORN::FSObjectInfo info{};
        ASSERT_EQ(vol.GetEntryInfo(e.data(), &info), api::OK);
        EXPECT_EQ(info.id, 0x29u);
        EXPECT_EQ(info.fsSpecific, 3u);
        EXPECT_EQ(info.mode, c.mode) << std::hex << c.attributes << " " << c.size;
        EXPECT_EQ(info.fsFlags, c.attributes);
    }
    // A key that ends where the name would begin, so there is no character of a name in it.
    Bytes shortKey(16 + 66, 0);
    VORN::NtfsPut16(shortKey.data() + 10, 66);
    VORN::FSObjectInfo info{};
    EXPECT_EQ(vol.GetEntryInfo(shortKey.data(), &info), api::ERR_INCONSISTENT);
}

TEST_F(NtfsMountMade, RecordWritesPastTheRecordsInUseGrowTheMft) {
    ASSERT_EQ(MountImage(false), api::OK);
    const uint32_t n = vol->GetMftRecordsInUse();
    VORN::CFileRecord* mft = vol->GetMftFile();
    ASSERT_NE(mft, nullptr);
    // Points at the attribute header held in memory, so the size checks after the write see the
    // updated fields through the same pointer.
    const uint8_t* data = mft->GetDataSlot()->GetHeader();
    // The write is meant to use space $MFT already has. Without room for one more record it would
    // have to allocate clusters, which is another case.
    if (NtfsGet64(data + NTFS_AH_ALLOCATED_SIZE) < uint64_t{n + 1} * 1024) GTEST_SKIP() << "no room in this $MFT";
    const size_t writesBefore = dev->writes.size();
    VORN::CMftRecord r(&mm, vol);
    ASSERT_TRUE(r.Format(n, 0, nullptr));
    ASSERT_EQ(vol->ReadWriteRecord(n, r.GetBuffer(), NTFS_IO_WRITE, nullptr), api::OK);
    EXPECT_EQ(vol->GetMftRecordsInUse(), n + 1);
    EXPECT_EQ(NtfsGet64(data + NTFS_AH_DATA_SIZE), uint64_t{n + 1} * 1024);
    EXPECT_EQ(NtfsGet64(data + NTFS_AH_INIT_SIZE), uint64_t{n + 1} * 1024);
    // Writing the first record past the end leaves no gap, so the record itself is the single
    // write.
    EXPECT_EQ(dev->writes.size(), writesBefore + 1); // nothing formatted in between
    EXPECT_TRUE(mft->IsDirty());
    Bytes back(1024);
    uint8_t torn = 1;
    ASSERT_EQ(vol->ReadWriteRecord(n, back.data(), NTFS_IO_READ, &torn), api::OK);
    EXPECT_EQ(NtfsGet32(back.data()), NTFS_FILE_SIGNATURE);
    EXPECT_EQ(torn, 0);
    mft->ClearDirty(); // the test's device keeps no $MFT update
    // A record someone still holds at close is reported.
    CFileRecord* held = vol->GetFileRecord(n);
    ASSERT_NE(held, nullptr);
    vol->Destroy();
    vol = nullptr;
    EXPECT_TRUE(Has("Close lost record r=" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", n);
        return std::string(hex);
    }()));
}

} // namespace

namespace {

// Damaged root records and INDX blocks give statuses, never a crash or a
// hang (run under the sanitizers).
TEST_F(NtfsMountMade, MutatedRootRecordAndBlocks) {
    const Bytes pristine = image;
    uint8_t* h = Attr(5, 0xA0);
    ASSERT_NE(h, nullptr); // the root of a fresh volume already has a block
    const uint64_t lcn = FirstLcn(h);
    // Kept as offsets because image is assigned anew in each round, while a pointer would depend
    // on its old storage.
    const size_t recordAt = size_t(Record(5) - image.data()), blockAt = size_t(lcn * 4096);
    uint32_t seed = 12345;
    // A fixed seed makes the rounds repeat exactly. The lowest bit of this generator flips with
    // each call and an edit uses three calls, so record and block take turns and get three edits
    // each per round. The shifts below use the higher bits, which vary more.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    int walked = 0;
    for (int round = 0; round < 150; ++round) {
        image = pristine;
        for (int k = 0; k < 6; ++k) {
            const bool inBlock = next() & 1;
            const size_t at = inBlock ? blockAt + (next() >> 8) % 4096 : recordAt + (next() >> 8) % 1024;
            image[at] = uint8_t(next() >> 16);
        }
        cap.stream.lines.clear();
        // Many rounds damage the root so far that the mount is refused; those end here and still
        // count as passed.
        if (MountImage(true) == api::OK && vol->GetRootFile()) {
            CNtfsIndex index(&mm, vol, CollateFileName, 66);
            if (index.Load(vol->GetRootFile(), kI30, 4) == api::OK) {
                ++walked;
                uint8_t* e = nullptr;
                // The limit ends the test's own loop even if damaged links lead in circles.
                for (int i = 0; i < 5000 && index.NextEntry(&e) == api::OK && e; ++i) {
                }
                uint64_t position = 0;
                e = nullptr;
                for (int i = 0; i < 5000 && index.ScanNext(&e, &position) == api::OK && e; ++i) {
                }
                const NtfsCollation ctx = index.Context(false);
                const uint8_t raw[8] = {'$', 0, 'M', 0, 'F', 0, 'T', 0};
                NtfsCollation rawCtx = ctx;
                // Searches for "$MFT" as raw UTF-16 units, a second way through the same damaged
                // blocks.
                rawCtx.rawName = 1;
                int32_t c = 0;
                (void)index.Lookup(raw, 4, &rawCtx, &c, &e);
                uint8_t empty = 0;
                (void)index.CountEntries(&empty, nullptr, nullptr);
                index.Destroy();
            }
        }
        if (vol) vol->Destroy();
        vol = nullptr;
    }
    // Shows that enough rounds got past the mount to put the index code to work on damaged data.
    EXPECT_GT(walked, 10);
}

} // namespace

namespace {

// A new label and the dirty flag written through our mount read back through ntfsinfo.
TEST_F(NtfsMountMade, SetVolumeInfoSeenByNtfsinfo) {
    if (!testsupport::HaveTool("ntfsinfo")) GTEST_SKIP() << "ntfsinfo (ntfs-3g) is not installed";
    ASSERT_EQ(MountImage(false), api::OK);
    ASSERT_EQ(vol->SetVolumeInfo(nullptr, 0, api::ENC_UTF8, "Renamed", 1), api::OK);
    EXPECT_TRUE(Has("SetVolumeInfo: , label, dirty"));
    uint16_t label[16] = {};
    uint32_t state = 0;
    ASSERT_EQ(vol->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF16, label, 16, &state, nullptr),
              api::OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(label)), u"Renamed");
    EXPECT_EQ(state, 1u);
    // Closing comes before the copy to the file, so that changes still held in memory are on the
    // device.
    vol->Destroy();
    vol = nullptr;
    {
        // The inner block closes the stream, and so writes out its buffer, before ntfsinfo opens
        // the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    std::string info;
    // The volume was marked dirty, so ntfsinfo needs -f to open it.
    ASSERT_EQ(RunCommand("ntfsinfo -f -m " + Quote(path) + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("Volume Name: Renamed"), std::string::npos) << info;
    EXPECT_NE(info.find("Volume Flags: 0x0001"), std::string::npos) << info;
    // $Volume is record 3, one of the four that $MFTMirr copies, so a label written to the main
    // copy alone would show up here.
    EXPECT_EQ(info.find("MFTMirr does not match"), std::string::npos) << info;

    // State 2 alone makes it clean again: ntfsinfo then opens it without force.
    image = dev->Memory();
    ASSERT_EQ(MountImage(false), api::OK);
    EXPECT_TRUE(Has("(dirty)"));
    // A null label leaves the name as it is, which the check for "Renamed" below confirms.
    ASSERT_EQ(vol->SetVolumeInfo(nullptr, 0, 0, nullptr, 2), api::OK);
    vol->Destroy();
    vol = nullptr;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev->Memory().data()), std::streamsize(dev->Memory().size()));
    }
    ASSERT_EQ(RunCommand("ntfsinfo -m " + Quote(path) + " 2>&1", &info), 0) << info;
    EXPECT_NE(info.find("Volume Name: Renamed"), std::string::npos) << info;
    EXPECT_NE(info.find("Volume Flags: 0x0000"), std::string::npos) << info;
}

} // namespace

namespace {

// A block whose last entry points back at the block itself: the walks and
// searches stop at the path's depth with ERR_INCONSISTENT.
TEST_F(NtfsMountMade, SubNodeCycleIsRefused) {
    uint8_t* h = Attr(5, 0xA0);
    ASSERT_NE(h, nullptr);
    const uint64_t lcn = FirstLcn(h);
    uint8_t* block = image.data() + lcn * 4096;
    // On disk the last two bytes of each sector are replaced by the update sequence number. They
    // are put back before the edit and exchanged again after it, so that the block passes as
    // intact and just its contents are wrong.
    ASSERT_TRUE(ntfstest::UndoFixup(block, 4096));
    uint8_t* ih = block + NTFS_INDX_HEADER;
    uint8_t* e = ih + NtfsGet32(ih + NTFS_IH_ENTRIES);
    while (!(NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_LAST)) e += NtfsGet16(e + NTFS_IE_LENGTH);
    // The last entry grows from 16 to 24 bytes to make room for the 8-byte block number at its
    // end.
    NtfsPut16(e + NTFS_IE_LENGTH, 24);
    NtfsPut16(e + NTFS_IE_FLAGS, NTFS_IE_LAST | NTFS_IE_SUBNODE);
    NtfsPut64(e + 16, 0); // this block
    // The used length of the block grows by the same 8 bytes; otherwise the longer entry would
    // reach past the end and be refused for that reason.
    NtfsPut32(ih + NTFS_IH_LENGTH, NtfsGet32(ih + NTFS_IH_LENGTH) + 8);
    ASSERT_TRUE(ntfstest::ApplyFixup(block, 4096));
    ASSERT_EQ(MountImage(true), api::OK);
    CNtfsIndex index(&mm, vol, CollateFileName, 66);
    ASSERT_EQ(index.Load(vol->GetRootFile(), kI30, 4), api::OK);
    uint8_t* it = nullptr;
    api::status_t st = api::OK;
    // The limit keeps the test finite if the cycle is not noticed.
    for (int i = 0; i < 10000 && (st = index.NextEntry(&it)) == api::OK && it; ++i) {
    }
    EXPECT_EQ(st, api::ERR_INCONSISTENT);
    // "zzz" sorts after the names in a fresh root, so the search goes through the last entry and
    // follows its link to the same block.
    const uint8_t last[6] = {'z', 0, 'z', 0, 'z', 0};
    NtfsCollation ctx = index.Context(true);
    int32_t c = 0;
    EXPECT_EQ(index.Lookup(last, 3, &ctx, &c, &it), api::ERR_INCONSISTENT);
    index.Destroy();
}

} // namespace

namespace {

// $Volume (record 3) damaged in the main copy, in both copies, or not at all
// on a labelled volume that ntfs-3g wrote a few files to. The mount reads
// record 3 where $MFT holds it: a damaged one is refused on either kind of
// device, before anything is written, whatever the mirror's copy says.
struct VolumeDamage {
    // Becomes the suffix of the test's name, which allows letters, digits and underscores.
    const char* name;
    bool outOfUse; // else renamed
    bool main, mirror;
};

// Adds damage to single records of a filled volume. It takes its volume from the ntfs-3g fixture
// and its case from the parameter.
class NtfsMountVolumeRecord : public ntfstest::NtfsFuseFilled, public ::testing::WithParamInterface<VolumeDamage> {
protected:
    void SetUp() override {
        NtfsFuseFilled::SetUp();
        // A skip or failure inside the base SetUp returns from that function alone, so it has to
        // be checked here.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!testsupport::HaveTool("ntfslabel")) GTEST_SKIP() << "ntfslabel (ntfs-3g) is not installed";
        Make(16, 4096, [this] {
            ASSERT_EQ(RunCommand("mkdir " + Quote(mnt + "/d") + " && head -c 20000 /dev/urandom >" + Quote(mnt + "/d/a") +
                                 " && echo small >" + Quote(mnt + "/b")),
                      0);
        });
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(RunCommand("ntfslabel " + Quote(path) + " Marked >/dev/null 2>&1"), 0);
        // Read after ntfslabel has changed the file. From here on the damage goes into this copy,
        // and the file at path stays good for comparison.
        image = testsupport::ReadWhole<decltype(image)>(path);
        ASSERT_EQ(image.size(), 16u << 20);
    }
    // A record at the boot sector's cluster of $MFT (0x30) or of $MFTMirr (0x38), edited between its fixups.
    void Damage(uint32_t bootField, bool outOfUse, uint32_t record = 3) {
        uint8_t* r = image.data() + NtfsGet64(image.data() + bootField) * 4096 + record * 1024;
        ASSERT_TRUE(ntfstest::UndoFixup(r, 1024));
        if (outOfUse) {
            // Bit 0 of the record flags at 0x16 means in use.
            NtfsPut16(r + 0x16, NtfsGet16(r + 0x16) & ~1);
        } else {
            bool renamed = false;
            for (uint32_t at = NtfsGet16(r + 20); at + 8 < 1024 && NtfsGet32(r + at) != NTFS_ATTR_END;
                 at += NtfsGet32(r + at + 4))
                if (NtfsGet32(r + at) == 0x30) {
                    // The name starts at 0x42 in the value and a character takes two bytes, so
                    // this is its second letter.
                    r[at + NtfsGet16(r + at + NTFS_AH_VALUE_OFFSET) + 0x42 + 2] = 'X'; // "$Xolume", "$XFT"
                    renamed = true;
                }
            // Without a file name attribute nothing would have been changed, and the test would
            // run on an undamaged record.
            ASSERT_TRUE(renamed);
        }
        // With its fixups renewed the record reads as whole, so a refusal comes from what it says
        // and not from a torn write.
        ASSERT_TRUE(ntfstest::ApplyFixup(r, 1024));
    }
    // The volume on a device holding a copy of the image, with a fresh log.
    CFileSystemNtfs* MountOn(ntfstest::ImageDevice& device, bool readOnly, api::status_t* st) {
        cap.stream.lines.clear();
        device.readOnly = readOnly;
        return ntfstest::MountNtfs(&mm, &sm, &cap.log, &device, 0, st, nullptr);
    }
    // The text from behind the key to the end of its line: "Volume Name: Marked" gives "Marked". A
    // missing key gives "?", which matches no real value.
    std::string Field(const std::string& info, const std::string& key) {
        const size_t at = info.find(key);
        return at == std::string::npos ? "?" : info.substr(at + key.size(), info.find('\n', at) - at - key.size());
    }
    ntfstest::Bytes image;
};

TEST_P(NtfsMountVolumeRecord, DamagedRecordIsRefused) {
    const VolumeDamage& d = GetParam();
    const std::string info = Tool("ntfsinfo -m " + Quote(path));
    ASSERT_EQ(Field(info, "Volume Name: "), "Marked") << info;
    if (d.main) Damage(0x30, d.outOfUse);
    if (d.mirror) Damage(0x38, d.outOfUse);
    // Damage uses ASSERT, which ends that function but not this test.
    if (HasFatalFailure()) return;
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        ntfstest::ImageDevice device(image);
        // Starts as an error that is not expected here, so a mount that leaves the status unset
        // does not pass.
        api::status_t st = api::ERR_NOMEMORY;
        CFileSystemNtfs* v = MountOn(device, readOnly, &st);
        if (d.main) {
            EXPECT_EQ(st, api::ERR_INCONSISTENT);
            EXPECT_FALSE(Has("is initiated as NTFS"));
            if (v) v->Destroy();
            // Compares the whole image as well as the list of writes.
            EXPECT_TRUE(device.Memory() == image) << "a refused mount wrote";
            EXPECT_TRUE(device.writes.empty());
            continue;
        }
        ASSERT_EQ(st, api::OK);
        ASSERT_NE(v, nullptr);
        char label[32] = {};
        ASSERT_EQ(v->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF8, label, sizeof(label),
                                   nullptr, nullptr),
                  api::OK);
        EXPECT_EQ(std::string(label), Field(info, "Volume Name: "));
        const uint16_t version = v->GetNtfsVersion();
        // The version holds the major number in its high byte, so 0x0301 is printed as "3.1".
        EXPECT_EQ(std::to_string(version >> 8) + "." + std::to_string(version & 0xFF), Field(info, "Volume Version: "));
        v->Destroy();
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, NtfsMountVolumeRecord,
                         ::testing::Values(VolumeDamage{"Undamaged", false, false, false},
                                           VolumeDamage{"MainOutOfUse", true, true, false},
                                           VolumeDamage{"MainRenamed", false, true, false},
                                           VolumeDamage{"BothOutOfUse", true, true, true},
                                           VolumeDamage{"BothRenamed", false, true, true}),
                         [](const ::testing::TestParamInfo<VolumeDamage>& info) { return std::string(info.param.name); });

// $MFT (record 0) damaged in the main copy: a mount over a native log
// takes record 0 from the mirror. A writable one writes the good copy back
// to its place at the first flush, before the mirror is refreshed from the
// main copy (which would otherwise spread the damage to both). Damaged in
// both copies: refused with nothing written.
class NtfsMountMftRecord : public NtfsMountVolumeRecord {};

TEST_P(NtfsMountMftRecord, MainCopyComesFromTheMirror) {
    const VolumeDamage& d = GetParam();
    // Checksums of both files as ntfscat reads them. The parameter is a path and hides the member
    // of the same name.
    const auto md5 = [this](const std::string& image) {
        return Tool("for f in d/a b; do ntfscat " + Quote(image) + " \"$f\" | md5sum; done");
    };
    // Taken from the file at path, which the edits below do not touch.
    const std::string want = md5(path);
    if (d.main) Damage(0x30, d.outOfUse, 0);
    if (d.mirror) Damage(0x38, d.outOfUse, 0);
    if (HasFatalFailure()) return;
    const uint8_t* boot = image.data();
    // Byte positions of both copies of record 0, which is the first record at either place.
    const uint64_t mainAt = NtfsGet64(boot + 0x30) * 4096, mirrorAt = NtfsGet64(boot + 0x38) * 4096;
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        ntfstest::ImageDevice device(image);
        api::status_t st = api::ERR_NOMEMORY;
        CFileSystemNtfs* v = MountOn(device, readOnly, &st);
        if (d.mirror) {
            EXPECT_NE(st, api::OK);
            if (v) v->Destroy();
            EXPECT_TRUE(device.Memory() == image) << "a refused mount wrote";
            continue;
        }
        ASSERT_EQ(st, api::OK);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->GetMftLcn(), NtfsGet64(boot + 0x30));
        // Closing the volume brings the pending writes to the device, so its memory is looked at
        // afterwards.
        v->Destroy();
        const Bytes& after = device.Memory();
        if (readOnly) {
            EXPECT_TRUE(after == image);
            continue;
        }
        // Record 0 written back at its place and mirrored from there, the boot sector untouched.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, image.begin()));
        // Equality alone would also hold if the damage had been copied to the mirror; the run of
        // ntfsfix and the checksums below rule that out.
        EXPECT_TRUE(std::equal(after.begin() + mainAt, after.begin() + mainAt + 1024, after.begin() + mirrorAt));
        const std::string repaired = dir / "repaired.img";
        {
            std::ofstream out(repaired, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(after.data()), std::streamsize(after.size()));
        }
        std::string out;
        // With -n ntfsfix makes no changes, so it judges the volume as the driver left it.
        EXPECT_EQ(RunCommand("ntfsfix -n " + Quote(repaired) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(md5(repaired), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, NtfsMountMftRecord,
                         ::testing::Values(VolumeDamage{"MainOutOfUse", true, true, false},
                                           VolumeDamage{"MainRenamed", false, true, false},
                                           VolumeDamage{"BothOutOfUse", true, true, true}),
                         [](const ::testing::TestParamInfo<VolumeDamage>& info) { return std::string(info.param.name); });

} // namespace
