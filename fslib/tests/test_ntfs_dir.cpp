// NTFS directory objects: whole fixture trees enumerated through the object
// model against sleuthkit's fls and ntfs-3g's ntfsls, directories made
// through an ntfs-3g mount against the mount's own view, resumed and
// interleaved enumerations, counts and walks, and hostile index entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsdir.h"
#include "maint_test_util.h"
#include "ntfs_fixture_images.h"
#include "ntfs_test_util.h"
#include "wholefile.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using testsupport::Quote;
using testsupport::RunCommand;


// One enumerated entry, copied out of FSObjectInfo so that it outlives the next FindNext.
// Enumerate fills it by position in a braced list, so a change in the order of these fields needs
// the same change there.
struct Listed {
    uint64_t id = 0;
    uint64_t size = 0;
    uint64_t writeTime = 0;
    uint32_t attributes = 0;
    uint16_t sequence = 0;
};

using ntfstest::Utc;

// The temporary directory is shared by a whole suite, while the memory manager, string manager and
// captured log are new for each test.
class NtfsDir : public ::testing::Test {
protected:
    // NtfsDirMade inherits this pair, so its suite makes and deletes a directory of its own
    // through the same static pointer.
    static void SetUpTestSuite() { dir = new testsupport::TempDir(); }
    static void TearDownTestSuite() { delete dir; }
    static std::string Image(const std::string& name) { return ntfstest::FixtureImage(*dir, name); }
    // The volume logs into cap.log, which is what lets Has check messages after a call.
    CFileSystemNtfs* Mount(api::IDeviceRWBlock* dev, api::status_t* status) {
        return ntfstest::MountNtfs(&mm, &sm, &cap.log, dev, 0, status);
    }
    // Matches a substring of a single captured line, so callers can give the telling part of a
    // message without the rest.
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Converts the long name only; tests that want the DOS name convert shortName themselves.
    std::string Text(CFileSystemNtfs* v, const FSObjectInfo& info) {
        return v->NameToText(info.longName, info.longNameLength, nullptr);
    }
    // Every name below d through the enumerator, sub-directories opened by name.
    void Enumerate(CFileSystemNtfs* v, CDir* d, const std::string& prefix, uint64_t flags,
                   std::map<std::string, Listed>* out, std::vector<std::string>* order = nullptr, int depth = 0) {
        // Bounds the recursion on a volume whose directories form a loop: the top call has depth
        // 0, so 32 levels are listed and the next one fails the test.
        ASSERT_LT(depth, 32);
        CEntryNumerator* e = nullptr;
        ASSERT_EQ(d->OpenEnumerator(&e, flags), api::OK);
        // Names are collected first and opened after the enumerator is gone, so the recursion
        // never holds more than one enumeration open.
        std::vector<std::string> subdirs;
        for (;;) {
            FSObjectInfo info{};
            const api::status_t st = d->FindNext(e, &info);
            // This status is the normal end of a directory; any other one that is not OK fails the
            // test.
            if (st == api::ERR_NOFILEEXISTS) break;
            ASSERT_EQ(st, api::OK) << prefix;
            const std::string name = Text(v, info);
            Listed l{info.id, info.dataSize, info.writeTime, info.attributes, info.fsSpecific};
            (*out)[prefix + name] = l;
            if (order) order->push_back(name);
            // With the metafiles listed, the root holds an entry "." for itself. Following it
            // would enumerate the root again and again until the depth limit.
            if ((info.attributes & FS_ATTR_DIRECTORY) && name != ".") subdirs.push_back(name);
        }
        // An exhausted enumerator must report the end mark, not the position of its last entry.
        EXPECT_EQ(e->GetPosition(), NTFS_ENUM_END);
        e->Destroy();
        for (const auto& name : subdirs) {
            CDir* sub = nullptr;
            // Opening by the name just listed also checks that look-up finds what the enumeration
            // returned.
            ASSERT_EQ(d->OpenDir(api::ENC_UTF8, name.data(), name.size(), &sub), api::OK) << prefix + name;
            EXPECT_EQ(sub->GetKind(), FS_KIND_DIR);
            // The caller's flags count for the top directory only; everything below is enumerated
            // with the defaults.
            Enumerate(v, sub, prefix + name + "/", 0, out, nullptr, depth + 1);
            EXPECT_EQ(d->CloseDir(sub), api::OK);
        }
    }

    static testsupport::TempDir* dir;
    // Order matters: sm is built on &mm, so mm has to be constructed first and destroyed last.
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
};
testsupport::TempDir* NtfsDir::dir = nullptr;

// ntfsls -R -l -i as path -> (record, size). Its times come from the
// records' $FILE_NAME copies, which Windows leaves stale; fls gives those
// of $STANDARD_INFORMATION, which the directory entries carry.
std::map<std::string, std::string> NtfslsTree(const std::string& path, bool system) {
    std::string out;
    // Stays empty when ntfsls fails, so callers must check for an empty result before they
    // compare.
    std::map<std::string, std::string> tree;
    if (RunCommand("TZ=UTC ntfsls -R -a -l -i " + std::string(system ? "-s " : "") + "-f " + Quote(path) +
                       " 2>/dev/null",
                   &out) != 0)
        return tree;
    std::istringstream in(out);
    std::string folder;
    // The groups are record number, size and name, with the date matched but not kept. A line "64
    // 1024 Feb 03 12:05 2004 a.txt" is stored under a.txt as "64 1024".
    const std::regex line(R"(^\s*(\d+)\s+(\d+)\s+\w{3} [ \d]\d \d\d:\d\d \d{4} (.*)$)");
    std::smatch m;
    for (std::string l; std::getline(in, l);) {
        // A heading names the folder of the lines after it. "/docs/old:" has 10 characters, so
        // substr(1, 8) gives "docs/old" and the prefix becomes "docs/old/"; the root's "/:" gives
        // an empty prefix. The paths then have the form that Enumerate builds.
        if (!l.empty() && l.back() == ':' && l[0] == '/') {
            folder = l.substr(1, l.size() - 2);
            if (!folder.empty()) folder += "/";
            continue;
        }
        // Blank lines and other text fail the pattern. "." and ".." are dropped because the
        // default enumeration is compared without them.
        if (!std::regex_match(l, m, line) || m[3] == "." || m[3] == "..") continue;
        tree[folder + m[3].str()] = m[1].str() + " " + m[2].str();
    }
    return tree;
}

// The fixture volumes (and the one inside a VMDK) list through the enumerator like ntfsls (names,
// records, sizes) and fls (names and records both ways, modification times).
TEST_F(NtfsDir, FixtureTreesEnumerateLikeNtfslsAndFls) {
    for (const char* tool : {"fls", "ntfsls", "qemu-img"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack", "vmdk"}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string path = Image(name);
        ASSERT_FALSE(path.empty());
        ImageDevice dev(path);
        dev.readOnly = true;
        api::status_t st;
        CFileSystemNtfs* v = Mount(&dev, &st);
        ASSERT_EQ(st, api::OK);
        ASSERT_NE(v->GetRoot(), nullptr);
        EXPECT_EQ(v->GetRoot()->GetId(), 5u);

        // Default flags: the system files are left out as ntfsls leaves them.
        std::map<std::string, Listed> plain;
        Enumerate(v, v->GetRoot(), "", 0, &plain);
        std::map<std::string, std::string> ours;
        for (const auto& [p, l] : plain) {
            // Builds the same "record size" text as NtfslsTree. A directory's size is set to 0 on
            // our side to match the listing it is compared with.
            ours[p] = std::to_string(l.id) + " " +
                      std::to_string((l.attributes & FS_ATTR_DIRECTORY) ? 0 : l.size);
        }
        const auto theirs = NtfslsTree(path, false);
        // Without this check, a failed tool run and an empty enumeration would count as agreement.
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours, theirs);

        // With the metafiles: every listed name is an allocated fls name with the same record, and back.
        std::map<std::string, Listed> all;
        Enumerate(v, v->GetRoot(), "", NTFS_ENUM_METAFILES, &all);
        EXPECT_TRUE(all.count("$MFT") && all.count("$Extend") && all.count("."));
        EXPECT_GT(all.size(), plain.size());
        std::string out;
        ASSERT_EQ(RunCommand("fls -l -r -p -z UTC " + Quote(path), &out), 0);
        std::istringstream in(out);
        // For "r/r 64-128-3:", a tab, "a.txt", a tab and the time, group 3 is record 64, group 5
        // the path and group 6 the modification time. Deleted entries carry a "*" before the
        // address, which the pattern does not allow.
        const std::regex re(R"(^(\S)/(\S) (\d+)-\d+-\d+(\(realloc\))?:\t([^\t]*)\t([^\t]*)\t.*$)");
        std::set<std::string> flsNames;
        std::smatch m;
        for (std::string l; std::getline(in, l);) {
            if (!std::regex_match(l, m, re)) continue; // deleted entries
            std::string n = m[5];
            // This folder is made up by fls to hold files without a parent and has no entry on the
            // volume. The prefix test drops its contents as well.
            if (n.rfind("$OrphanFiles", 0) == 0) continue;
            // fls gives a line to each named stream, such as "$BadClus:$Bad". Cut at the colon,
            // they fall together with the file's own name, and the set absorbs the repeats.
            if (n.find(':') != std::string::npos) n = n.substr(0, n.find(':'));
            flsNames.insert(n);
            auto it = all.find(n);
            // Adds a failure and goes on, so one run reports all the missing names.
            if (it == all.end()) {
                ADD_FAILURE() << "missing " << n;
                continue;
            }
            EXPECT_EQ(it->second.id, std::stoull(m[3])) << n;
            // Windows leaves the entries of its system files without (or with stale) duplicated information.
            if (n[0] != '$') {
                EXPECT_EQ(Utc(it->second.writeTime), m[6].str()) << n;
            }
        }
        // The way back: a name that only our enumeration produces is an error too. "." is left out
        // because fls is not expected to list it.
        for (const auto& [p, l] : all) {
            if (p != ".") {
                EXPECT_TRUE(flsNames.count(p)) << "fls lacks " << p;
            }
        }

        if (std::string(name) == "dftt") {
            // A Win32/DOS pair: listed once, found by either name, each name reporting its partner as istat shows them.
            std::string stat;
            // Record 27 is the directory with the name pair in this image; istat prints one
            // "Name:" line for each of its $FILE_NAME attributes.
            ASSERT_EQ(RunCommand("istat " + Quote(path) + " 27", &stat), 0);
            std::vector<std::string> names;
            const std::regex nameLine("\\nName: ([^\\n]*)");
            for (std::sregex_iterator it(stat.begin(), stat.end(), nameLine), last; it != last; ++it)
                names.push_back((*it)[1]);
            // Has to stop the test on a mismatch, because the code below indexes names[0] as the
            // DOS name and names[1] as the Win32 name.
            ASSERT_EQ(names, (std::vector<std::string>{"SYSTEM~1", "System Volume Information"}));
            for (const std::string& by : names) {
                FSObjectInfo info{};
                // Whichever name is asked for, the long name must come back in longName and the
                // DOS name in shortName.
                ASSERT_EQ(v->GetRoot()->GetObjectInfo(api::ENC_UTF8, by.data(), by.size(), &info), api::OK) << by;
                EXPECT_EQ(Text(v, info), names[1]);
                EXPECT_EQ(std::string(v->NameToText(info.shortName, info.shortNameLength, nullptr)), names[0]);
                EXPECT_EQ(info.id, 27u);
                CDir* sub = nullptr;
                ASSERT_EQ(v->GetRoot()->OpenDir(api::ENC_UTF8, by.data(), by.size(), &sub), api::OK);
                EXPECT_EQ(sub->GetId(), 27u);
                EXPECT_EQ(sub->GetParentId(0), 5u);
                FSObjectInfo own{};
                ASSERT_EQ(sub->GetInfo(&own), api::OK);
                // The time in the parent's index entry and the one the opened directory reports
                // for itself must agree.
                EXPECT_EQ(own.writeTime, info.writeTime);
                EXPECT_NE(own.attributes & FS_ATTR_DIRECTORY, 0u);
                EXPECT_EQ(v->GetRoot()->CloseDir(sub), api::OK);
            }
            CEntryNumerator* e = nullptr;
            ASSERT_EQ(v->GetRoot()->OpenEnumerator(&e, 0), api::OK);
            // Checks that an enumeration, too, can report the DOS partner of a long name, not only
            // a look-up by name.
            static_cast<CNTFSEntryNumerator*>(e)->SetPartnerNames(true);
            FSObjectInfo info{};
            int seen = 0;
            while (v->GetRoot()->FindNext(e, &info) == api::OK) {
                if (info.id == 27) {
                    ++seen;
                    EXPECT_EQ(std::string(v->NameToText(info.shortName, info.shortNameLength, nullptr)), names[0]);
                }
                // Clears the structure so that a short name left from one entry cannot pass for
                // the next one's.
                info = FSObjectInfo{};
            }
            EXPECT_EQ(seen, 1);
            e->Destroy();
        }

        // Shows that each directory and enumerator opened above was given back; the root stays
        // open as long as the volume does.
        EXPECT_EQ(v->GetOpenCount(CFileSystemNtfs::kOpenDirs), 1u); // the root
        EXPECT_EQ(v->GetOpenCount(CFileSystemNtfs::kOpenEnums), 0u);
        // The counting walk visits the same entries.
        NtfsCountContext count;
        // Counted against the list with metafiles, since the walk includes the system files and
        // ".", which the default enumeration leaves out.
        ASSERT_EQ(static_cast<CDirNtfs*>(v->GetRoot())->WalkTree(CDirNtfs::CountEntriesCallback, 0, &count), api::OK);
        EXPECT_EQ(count.directories + count.files, all.size());
        EXPECT_GT(count.systemFiles, 5u);
        EXPECT_GE(count.systemDirectories, 2u); // "." and $Extend
        // The log is read after the volume is destroyed, so that messages from closing it are
        // included.
        v->Destroy();
        EXPECT_FALSE(Has("Close lost record"));
        EXPECT_TRUE(Has("Dirs 0, Files 0, Enums 0"));
    }
}

// Every plain file of the fixtures, opened by name through its directories
// and read through the file object, holds the bytes icat gives for its
// record (the ramslack file 1.txt is LZNT1-compressed by Windows).
TEST_F(NtfsDir, FixtureFilesReadLikeIcat) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        SCOPED_TRACE(name);
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const std::string path = Image(name);
        ASSERT_FALSE(path.empty());
        ImageDevice dev(path);
        dev.readOnly = true;
        api::status_t st;
        CFileSystemNtfs* v = Mount(&dev, &st);
        ASSERT_EQ(st, api::OK);
        std::map<std::string, Listed> files;
        Enumerate(v, v->GetRoot(), "", 0, &files);
        size_t compared = 0;
        for (const auto& [p, l] : files) {
            // Skipped entries do not raise compared, so the check after the loop still fails if no
            // plain file was read.
            if (l.attributes & (FS_ATTR_DIRECTORY | FS_ATTR_REPARSE | FS_ATTR_ENCRYPTED)) continue;
            // Down to the file's directory by name, then the file.
            std::vector<CDir*> chain{v->GetRoot()};
            // Start of the path part in hand. For "a/b/c.txt" the loop opens "a" with at = 0 and
            // "b" with at = 2, then leaves at = 4, so the rest, "c.txt", is the file. A file in
            // the root never enters the loop.
            size_t at = 0;
            for (size_t slash; (slash = p.find('/', at)) != std::string::npos; at = slash + 1) {
                CDir* sub = nullptr;
                ASSERT_EQ(chain.back()->OpenDir(api::ENC_UTF8, p.data() + at, slash - at, &sub), api::OK) << p;
                chain.push_back(sub);
            }
            CFile* file = nullptr;
            ASSERT_EQ(chain.back()->OpenFile(api::ENC_UTF8, p.data() + at, p.size() - at, &file), api::OK) << p;
            uint64_t size = 0;
            ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::OK) << p;
            // The buffer is sized from GetSize, so an empty file asks for 0 bytes and must still
            // read as OK with got 0.
            std::string ours(size, '\0');
            uint64_t offset = 0, got = 0;
            EXPECT_EQ(file->Read(&offset, &got, ours.data(), size), api::OK) << p;
            EXPECT_EQ(got, size) << p;
            std::string theirs;
            ASSERT_EQ(RunCommand("icat " + Quote(path) + " " + std::to_string(l.id), &theirs), 0) << p;
            // Compares inside EXPECT_TRUE so that a failure prints the two sizes and not the whole
            // contents of both.
            EXPECT_TRUE(ours == theirs) << p << ": " << ours.size() << " bytes against " << theirs.size();
            ++compared;
            EXPECT_EQ(chain.back()->CloseFile(file), api::OK);
            // Closes from the deepest directory up, each through the parent that opened it. With
            // three in the chain, k is 2 and then 1; chain[0] is the volume's root and is not
            // closed here.
            for (size_t k = chain.size(); k-- > 1;) {
                EXPECT_EQ(chain[k - 1]->CloseDir(chain[k]), api::OK);
            }
        }
        // Guards against a pass in which nothing was compared.
        EXPECT_GT(compared, 0u);
        v->Destroy();
        EXPECT_FALSE(Has("Close lost record"));
    }
}

// An mkntfs volume with directories made through an ntfs-3g mount.
class NtfsDirMade : public NtfsDir {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown is still called.
        for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "fusermount"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    }
    void TearDown() override {
        // vol is null when the test was skipped or never mounted. It must go before the members
        // are destroyed, because the volume works on dev and on the memory manager of the base
        // class.
        if (vol) vol->Destroy();
    }
    // A fresh volume of megabytes with what fill makes below the mount point.
    template <class F>
    void Make(uint32_t megabytes, F fill) {
        path = *dir / "made.img";
        // The old image is removed first, so truncate creates a new file full of zeros and nothing
        // of an earlier test remains. mkntfs needs -F because the target is a plain file and not a
        // block device.
        ASSERT_EQ(RunCommand("rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " +
                             Quote(path) + " && mkntfs -q -F -f " + Quote(path) + " >/dev/null 2>&1"),
                  0);
        mnt = *dir / "mnt";
        RunCommand("mkdir -p " + Quote(mnt));
        if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "no FUSE mount here";
        // fill runs while the volume is mounted, so anything to be learned from the mount must be
        // collected in it.
        fill();
        // The image may be read only after the unmount, when ntfs-3g has written out what it still
        // held.
        ASSERT_EQ(testsupport::FuseUnmount(mnt), 0);
    }
    void MountImage() {
        // Reads the file at path, so Make must have run, and changes made to image before this
        // call count only if they were written back to path.
        image = testsupport::ReadWhole<decltype(image)>(path);
        dev = std::make_unique<ImageDevice>(image);
        dev->readOnly = true;
        api::status_t st;
        vol = Mount(dev.get(), &st);
        ASSERT_EQ(st, api::OK);
    }
    // Returns null when the open fails, so callers assert on the result. The directory is closed
    // through the root.
    CDirNtfs* OpenSub(const std::string& name) {
        CDir* d = nullptr;
        EXPECT_EQ(vol->GetRoot()->OpenDir(api::ENC_UTF8, name.data(), name.size(), &d), api::OK);
        return static_cast<CDirNtfs*>(d);
    }
    // The names of one directory in the order FindNext gives them, without going below it. The
    // expectations here are not ASSERTs because those cannot be used in a function that returns a
    // value.
    std::vector<std::string> Names(CDir* d, uint64_t flags = 0) {
        std::map<std::string, Listed> tree;
        std::vector<std::string> order;
        CEntryNumerator* e = nullptr;
        EXPECT_EQ(d->OpenEnumerator(&e, flags), api::OK);
        for (FSObjectInfo info{}; d->FindNext(e, &info) == api::OK; info = FSObjectInfo{}) order.push_back(Text(vol, info));
        e->Destroy();
        return order;
    }

    std::string path, mnt;
    Bytes image;
    std::unique_ptr<ImageDevice> dev;
    CFileSystemNtfs* vol = nullptr;
};

// Directories of 5, 500 and 50,000 names enumerate, in key order, what the
// ntfs-3g mount reads back; counts, sizes and hard links agree.
TEST_F(NtfsDirMade, DirectoriesEnumerateLikeTheMount) {
    std::map<std::string, std::vector<std::string>> mounted;
    Make(160, [&] {
        RunCommand("mkdir " + Quote(mnt + "/five") + " " + Quote(mnt + "/many") + " " + Quote(mnt + "/huge"));
        for (int i = 0; i < 5; ++i) std::ofstream(mnt + "/five/File " + std::to_string(i)) << i;
        // The link gives this directory six names for five files, so the count checked below is
        // one of entries and not of records.
        RunCommand("ln " + Quote(mnt + "/five/File 0") + " " + Quote(mnt + "/five/link"));
        // 7919 and 1000 have no common factor, so the 500 numbers are distinct but come out of
        // order: 0, 919, 838, 757. The index has to insert in the middle and not only at its end.
        for (int i = 0; i < 500; ++i) std::ofstream(mnt + "/many/n" + std::to_string(i * 7919 % 1000) + "_x") << "x";
        RunCommand("cd " + Quote(mnt + "/huge") + " && seq -f 'h%05g' 0 49999 | xargs touch");
        for (const char* sub : {"five", "many", "huge"}) {
            std::string out;
            // -f turns off sorting and lists "." and ".." as well, which are filtered out below.
            RunCommand("ls -f " + Quote(mnt + "/" + sub), &out);
            std::istringstream in(out);
            for (std::string l; std::getline(in, l);) {
                if (l != "." && l != "..") mounted[sub].push_back(l);
            }
        }
    });
    MountImage();
    for (const auto& [sub, names] : mounted) {
        SCOPED_TRACE(sub);
        CDirNtfs* d = OpenSub(sub);
        ASSERT_NE(d, nullptr);
        // The mount reads blocks in storage order; the enumeration goes in key order.
        const std::vector<std::string> ours = Names(d);
        // Compares without regard to case, as NTFS orders file names. Folding with toupper is
        // enough because the names made above are ASCII.
        EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                [](char x, char y) { return std::toupper(x) < std::toupper(y); });
        }));
        // Multisets ignore the different order but keep repeats, so a name returned twice is
        // caught.
        EXPECT_EQ(std::multiset<std::string>(ours.begin(), ours.end()),
                  std::multiset<std::string>(names.begin(), names.end()));
        // The start values are wrong on purpose: a call that leaves an output unset fails the
        // checks below.
        uint8_t empty = 1;
        uint64_t dirs = 9, files = 0;
        ASSERT_EQ(d->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
        EXPECT_EQ(empty, 0);
        EXPECT_EQ(dirs, 0u);
        EXPECT_EQ(files, names.size());
        if (sub != "five") {
            EXPECT_GT(d->QueryState(), 0u);
        }
        // ntfsls prints the entries in storage order: so do the index's blocks.
        std::string out;
        ASSERT_EQ(RunCommand("ntfsls -p /" + sub + " " + Quote(path), &out), 0);
        std::vector<std::string> theirs, stored;
        std::istringstream listed(out);
        for (std::string l; std::getline(listed, l);) {
            if (l != ".") theirs.push_back(l);
        }
        uint64_t id = 0;
        ASSERT_EQ(vol->GetRoot()->GetIdByName(api::ENC_UTF8, sub.data(), sub.size(), &id, 0), api::OK);
        ASSERT_TRUE(ntfstest::StorageOrderNames(&mm, vol, uint32_t(id), &stored));
        EXPECT_EQ(stored, theirs);
        EXPECT_EQ(vol->GetRoot()->CloseDir(d), api::OK);
    }
    // If creating the files had stopped halfway, the mount and the enumeration would still agree;
    // this makes sure that the large case was really tested.
    EXPECT_EQ(mounted["huge"].size(), 50000u);
    // Two hard links in one directory are two entries of one record.
    CDirNtfs* five = OpenSub("five");
    ASSERT_NE(five, nullptr);
    // The two start out different, so look-ups that wrote nothing could not pass as equal.
    uint64_t a = 0, b = 1;
    EXPECT_EQ(five->GetIdByName(api::ENC_UTF8, "File 0", 6, &a, 0), api::OK);
    EXPECT_EQ(five->GetIdByName(api::ENC_UTF8, "LINK", 4, &b, 0), api::OK); // case-insensitive
    EXPECT_EQ(a, b);
    FSObjectInfo info{};
    ASSERT_EQ(five->GetObjectInfo(api::ENC_UTF8, "File 3", 6, &info), api::OK);
    // The file holds the single character "3", and its size is taken from a look-up by name
    // without opening the file.
    EXPECT_EQ(info.dataSize, 1u);
    EXPECT_EQ(Text(vol, info), "File 3");
    EXPECT_EQ(five->GetObjectInfo(api::ENC_UTF8, "nothing", 7, &info), api::ERR_NOFILEEXISTS);
    // One more than the 255 characters NTFS allows in a name. The empty name is refused with the
    // same error.
    std::string longName(256, 'x');
    EXPECT_EQ(five->GetIdByName(api::ENC_UTF8, longName.data(), longName.size(), &a, 0), api::ERR_NAMETOOLONG);
    EXPECT_EQ(five->GetIdByName(api::ENC_UTF8, "", 0, &a, 0), api::ERR_NAMETOOLONG);
    CDir* notDir = nullptr;
    // A name that exists but belongs to a file gets the same answer as a missing one, and the
    // output pointer stays null.
    EXPECT_EQ(five->OpenDir(api::ENC_UTF8, "File 1", 6, &notDir), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(notDir, nullptr);
    EXPECT_EQ(vol->GetRoot()->CloseDir(five), api::OK);
    // Open by id: a directory object for a directory, nothing for a free record.
    uint64_t id = 5;
    CFSObject* object = nullptr;
    ASSERT_EQ(vol->OpenById(&id, 0, nullptr, &object), api::OK);
    EXPECT_EQ(object->GetKind(), FS_KIND_DIR);
    EXPECT_EQ(CloseObject(object), api::OK);
    id = vol->GetMftRecordsInUse();
    EXPECT_EQ(vol->OpenById(&id, 0, nullptr, &object), api::ERR_NOFILEEXISTS);
}

// Positions given back resume after the entry they were taken at; other
// look-ups between two steps do not move the enumeration; a seek after a
// change is refused; walks stop at a break.
TEST_F(NtfsDirMade, ResumedAndInterleavedEnumerations) {
    Make(16, [&] {
        RunCommand("mkdir " + Quote(mnt + "/many") + " " + Quote(mnt + "/many/sub"));
        for (int i = 0; i < 300; ++i) std::ofstream(mnt + "/many/f" + std::to_string(i)) << "x";
    });
    MountImage();
    CDirNtfs* d = OpenSub("many");
    ASSERT_NE(d, nullptr);
    const std::vector<std::string> straight = Names(d);
    // The 300 files and the one sub-directory.
    ASSERT_EQ(straight.size(), 301u);

    CEntryNumerator* e = nullptr;
    ASSERT_EQ(d->OpenEnumerator(&e, 0), api::OK);
    std::vector<std::string> mixed;
    std::vector<uint64_t> positions;
    for (FSObjectInfo info{}; d->FindNext(e, &info) == api::OK; info = FSObjectInfo{}) {
        mixed.push_back(Text(vol, info));
        // Taken after the step, so positions[k] means "continue after entry k".
        positions.push_back(e->GetPosition());
        // Searches in the same index between two steps.
        uint64_t id = 0;
        // 37 and 300 have no common factor, so the look-ups jump about the index: f37, f74, then
        // from f296 round to f33. They reach each of the 300 files before one repeats.
        const std::string other = "f" + std::to_string(mixed.size() * 37 % 300);
        EXPECT_EQ(d->GetIdByName(api::ENC_UTF8, other.data(), other.size(), &id, 0), api::OK);
    }
    EXPECT_EQ(mixed, straight);
    // The last value is size - 2 because the expected entry is straight[k + 1]; for 301 names that
    // is k = 299 and the final name.
    for (size_t k : {size_t{0}, size_t{7}, size_t{150}, straight.size() - 2}) {
        ASSERT_EQ(e->SetPosition(&positions[k]), api::OK);
        FSObjectInfo info{};
        ASSERT_EQ(d->FindNext(e, &info), api::OK);
        EXPECT_EQ(Text(vol, info), straight[k + 1]) << k;
    }
    // A position beyond the end is accepted, but the next step finds nothing and the position
    // reads back as the end mark itself.
    const uint64_t past = NTFS_ENUM_END + 5;
    ASSERT_EQ(e->SetPosition(&past), api::OK);
    FSObjectInfo info{};
    EXPECT_EQ(d->FindNext(e, &info), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(e->GetPosition(), NTFS_ENUM_END);
    d->SetChanged(true); // as after a creation in the directory
    // The call still returns OK: the refusal shows in the log line and in the change mark, which
    // the seek clears.
    ASSERT_EQ(e->SetPosition(&positions[3]), api::OK);
    EXPECT_TRUE(Has("Parent directory changed, force enumeration from beginning."));
    EXPECT_FALSE(d->IsChanged());
    e->Destroy();

    // A break request ends the counting walk.
    mainttest::RecordingSink sink;
    // The walk must stop after exactly the entries counted before the break, here 10.
    sink.breakAfter = 10;
    NtfsCountContext count;
    count.sink = &sink;
    EXPECT_EQ(static_cast<CDirNtfs*>(vol->GetRoot())->WalkTree(CDirNtfs::CountEntriesCallback, 0, &count),
              api::ERR_USERBREAK);
    EXPECT_EQ(count.directories + count.files, 10u);
    EXPECT_EQ(vol->GetRoot()->CloseDir(d), api::OK);
}

// Index entries turned hostile: a reused record, a stray parent, a hidden
// flag, a directory that contains itself.
TEST_F(NtfsDirMade, HostileEntries) {
    uint32_t subRecord = 0;
    Make(16, [&] {
        RunCommand("mkdir " + Quote(mnt + "/sub"));
        for (const char* n : {"alpha", "beta", "gamma", "loop"}) std::ofstream(mnt + "/sub/" + n) << n;
        struct stat s{};
        ASSERT_EQ(stat((mnt + "/sub").c_str(), &s), 0);
        // ntfs-3g reports the MFT record number as the inode number, which locates the directory's
        // record in the raw image.
        subRecord = static_cast<uint32_t>(s.st_ino);
    });
    image = testsupport::ReadWhole<decltype(image)>(path);
    // sub's small index lies in its own record.
    const uint32_t cluster = NtfsGet16(image.data() + 11) * image[13];
    // The boot sector holds the first cluster of the MFT at 0x30, and records are 1024 bytes here.
    // With 4096-byte clusters, MFT cluster 4 and record 64, this is 16384 + 65536 = 81920. It
    // holds as long as the record lies in the first contiguous run of the MFT.
    uint8_t* rec = image.data() + NtfsGet64(image.data() + 0x30) * cluster + uint64_t{subRecord} * 1024;
    // On disk the last two bytes of each sector are replaced by the update sequence number. They
    // must be restored before the entries are searched or patched, and put back by ApplyFixup
    // afterwards, or the record would be rejected as torn.
    ASSERT_TRUE(ntfstest::UndoFixup(rec, 1024));
    // Finds an index entry by trying each offset in the record. An entry has a 16-byte header and
    // then the $FILE_NAME key: parent reference at 0, name length at 64, name at 66. For "alpha"
    // that takes 16 + 66 + 10 = 92 bytes, so the last offset tried is 932.
    auto entryOf = [&](const char* name) -> uint8_t* {
        const size_t n = std::strlen(name);
        for (uint32_t at = 0; at + 16 + 66 + 2 * n <= 1024; ++at) {
            uint8_t* e = rec + at;
            // The parent must be sub as well, which is why all four entries are looked up before
            // beta's parent is overwritten.
            if (e[16 + 64] != n || NtfsGet32(e + 16) != subRecord) continue;
            bool same = true;
            for (size_t i = 0; i < n && same; ++i) same = NtfsGet16(e + 16 + 66 + 2 * i) == uint8_t(name[i]);
            if (same) return e;
        }
        return nullptr;
    };
    uint8_t* alpha = entryOf("alpha");
    uint8_t* beta = entryOf("beta");
    uint8_t* gamma = entryOf("gamma");
    uint8_t* loop = entryOf("loop");
    ASSERT_TRUE(alpha && beta && gamma && loop);
    // The first 8 bytes of an entry are the file reference: 48 bits of record number, then 16 bits
    // of sequence number at offset 6. The record number stays right while the sequence no longer
    // matches the record.
    NtfsPut16(alpha + 6, uint16_t(NtfsGet16(alpha + 6) + 1)); // sequence number of a reused record
    NtfsPut32(beta + 16, 7);                                  // parent is not this directory
    // 16 skips the entry header and 8 the parent reference, which leads to the duplicated
    // information in the key. The whole attribute word is replaced, so hidden is the only flag
    // left.
    NtfsPut32(gamma + 16 + 8 + NTFS_DUP_ATTRIBUTES, FS_ATTR_HIDDEN);
    NtfsPut32(loop, subRecord);                               // names the directory itself
    // Marks the entry as a directory, so that a tree walk would go down into sub again.
    NtfsPut32(loop + 16 + 8 + NTFS_DUP_ATTRIBUTES, NTFS_FILE_ATTR_INDEX);
    ASSERT_TRUE(ntfstest::ApplyFixup(rec, 1024));
    {
        // The block ends the stream's life, which flushes and closes the file before MountImage
        // reads it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    }
    MountImage();
    CDirNtfs* d = OpenSub("sub");
    ASSERT_NE(d, nullptr);
    // Checked before the listing, so the mark found afterwards must come from it.
    EXPECT_FALSE(vol->IsMarkedDirty());
    // beta is left out for its foreign parent. alpha is still listed, since its stale sequence
    // number shows only when its record is opened.
    EXPECT_EQ(Names(d), (std::vector<std::string>{"alpha", "gamma", "loop"}));
    EXPECT_TRUE(vol->IsMarkedDirty()); // the stray entry
    EXPECT_EQ(Names(d, NTFS_ENUM_SKIP_HIDDEN), (std::vector<std::string>{"alpha", "loop"}));
    EXPECT_TRUE(Has("Skip NTFS hidden file \"gamma\""));
    CFSObject* object = nullptr;
    EXPECT_EQ(d->Open(api::ENC_UTF8, "alpha", 5, &object), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(Has("**** orphan directory entry"));
    uint8_t* entry = nullptr;
    CFileRecord* record = nullptr;
    // LookupEntry takes the name as 16-bit units with a count, without a terminator.
    const uint16_t alphaName[] = {'a', 'l', 'p', 'h', 'a'};
    EXPECT_EQ(d->LookupEntry(alphaName, 5, true, &entry, &record), api::ERR_NOFILEEXISTS);
    // The status is the same as for a missing name; this marker in entry tells that an entry was
    // there but its record is no longer the one it meant.
    EXPECT_EQ(entry, CDirNtfs::StaleEntry());
    EXPECT_EQ(record, nullptr);
    NtfsCountContext count;
    // The entry that leads back to sub must end the walk with an error instead of endless descent.
    EXPECT_EQ(d->WalkTree(CDirNtfs::CountEntriesCallback, 0, &count), api::ERR_INCONSISTENT);
    EXPECT_EQ(vol->GetRoot()->CloseDir(d), api::OK);
}

} // namespace

namespace {

// Subtree changes: refusals for system directories and unknown modes, the
// quiet non-recursive sparse call, breaks, and the flags a compressed
// directory passes on to new children.
TEST_F(NtfsDirMade, TreeChangesAndRefusals) {
    Make(16, [&] { RunCommand("mkdir " + Quote(mnt + "/top")); });
    image = testsupport::ReadWhole<decltype(image)>(path);
    // Mounted by hand and not through MountImage, which would make the device read-only; the tree
    // changes below need a writable one.
    dev = std::make_unique<ImageDevice>(image);
    api::status_t st;
    vol = Mount(dev.get(), &st);
    ASSERT_EQ(st, api::OK);
    CDirNtfs* extend = OpenSub("$Extend");
    ASSERT_NE(extend, nullptr);
    EXPECT_EQ(extend->CompressTree(1, 1, nullptr, nullptr, true), api::ERR_WRITE);
    EXPECT_EQ(extend->SparseTree(1, nullptr, nullptr, true, nullptr), api::ERR_WRITE);
    EXPECT_EQ(extend->SetIndexFlags(NTFS_ATTR_COMPRESSED, 0), api::ERR_WRITE);
    EXPECT_EQ(vol->GetRoot()->CloseDir(extend), api::OK);

    CDirNtfs* top = OpenSub("top");
    ASSERT_NE(top, nullptr);
    // Taken before the calls that must leave the volume alone. The comparison after them shows
    // that neither the refused ones nor the interrupted ones wrote anything.
    const size_t writes = dev->writes.size();
    uint32_t clusters = 0;
    EXPECT_EQ(top->SparseTree(0, nullptr, nullptr, true, &clusters), api::OK);
    EXPECT_EQ(clusters, 0u);
    EXPECT_EQ(top->CompressTree(2, 0, nullptr, nullptr, true), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(top->SetIndexFlags(0x4000 | NTFS_ATTR_COMPRESSED, 0), api::ERR_INVALIDARG);
    mainttest::RecordingSink stop;
    // Asks for the break at once, so the call has to notice it before it changes anything.
    stop.breakAfter = 0;
    EXPECT_EQ(top->CompressTree(1, 1, &stop, nullptr, true), api::ERR_USERBREAK);
    // The second way to stop: a flag passed by pointer and already set, with no sink at all.
    const uint8_t raised = 1;
    EXPECT_EQ(top->SparseTree(1, nullptr, &raised, true, nullptr), api::ERR_USERBREAK);
    EXPECT_EQ(dev->writes.size(), writes);

    mainttest::RecordingSink sink;
    ASSERT_EQ(top->CompressTree(1, 1, &sink, nullptr, true), api::OK);
    EXPECT_TRUE(sink.Has("Preparing..."));
    ASSERT_EQ(sink.totals.size(), 1u);
    EXPECT_EQ(sink.totals[0], "Compressing Volume...");
    EXPECT_EQ(sink.total, 1u); // an empty directory still counts one
    // The root's flag waits in its attribute until the record is written.
    EXPECT_TRUE(top->GetIndex()->IsDirty());
    uint32_t length = 0;
    // The change must reach the attributes in $STANDARD_INFORMATION as well as the index root's
    // own flag.
    const uint8_t* si = top->GetRecord()->StandardInfo(&length);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(NtfsGet32(si + NTFS_SI_ATTRIBUTES) & FS_ATTR_COMPRESSED, FS_ATTR_COMPRESSED);
    mainttest::RecordingSink again;
    ASSERT_EQ(top->SparseTree(1, &again, nullptr, true, &clusters), api::OK);
    EXPECT_TRUE(again.Has("Preparing ..."));
    ASSERT_EQ(again.totals.size(), 1u);
    EXPECT_EQ(again.totals[0], "Sparsing Volume...");
    // Information set by name reaches the record the open object shares (written when it closes).
    FSObjectInfo times{};
    times.writeTime = 0x01D4D1E0C0FFEE00ull;
    ASSERT_EQ(vol->GetRoot()->SetObjectInfo(api::ENC_UTF8, "top", 3, &times, FS_SET_WRITETIME), api::OK);
    // The modification time is at offset 8 of $STANDARD_INFORMATION, after the creation time. It
    // was set by name through the root but is read through top, which shows that both use one
    // record object.
    EXPECT_EQ(NtfsGet64(top->GetRecord()->StandardInfo(&length) + 8), times.writeTime);
    EXPECT_EQ(vol->GetRoot()->SetObjectInfo(api::ENC_UTF8, "absent", 6, &times, FS_SET_WRITETIME),
              api::ERR_NOFILEEXISTS);
    // Writing it back needs the index code that rewrites the entries of changed names.
    top->GetIndex()->ClearDirty();
    // The record holds pending changes of its own, the attributes and the time set above, so
    // clearing the index alone would not be enough.
    top->GetRecord()->ClearDirty();
    top->Destroy();
}

} // namespace
