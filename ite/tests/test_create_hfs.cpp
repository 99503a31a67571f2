// A scanned APFS tree re-created on a fresh HFS+ volume of our formatter,
// with the copy list and the data copy, then read back with sleuthkit
// (fls, icat) and by mounting the result: names, sizes, contents,
// decompressed files, symbolic links, one inode per hard-link group, and
// the bytes of a resource fork.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "core/memmgr.h"
#include "fixtureskip.h"
#include "core/thread.h"
#include "fslib/chkhfs.h"
#include "core/timemgr.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "fslib/mkhfs.h"
#include "fslib/volume.h"
#include "ite/copylist.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "asksink.h"
#include "job.h"
#include "mountone.h"
#include "rawdisk.h"
#include "sinkjob.h"
#include "slice_device.h"
#include "unpacked.h"

namespace {

using apfswriter::Entry;

// The shared job plus a thread factory. Registration is a separate call because the copy's writer
// thread is a choice: after UseWriter the log is expected to hold "~WriteProc", without it the
// line must be missing. The factory takes the address of the base class's mm, which is constructed
// before it, and lives as long as the job whose registry points to it.
struct Job : itetest::SinkJob {
    void UseWriter() { (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads)); }
    core::SysThread threads{&mm, nullptr};
};

// A target whose writes fail once armed.
struct FailingDisk : api::CRWBlockA {
    // Passes writes on to the inner disk until armed is set; from then on each write fails with
    // ERR_WRITE and is counted. Convert arms it between creating the target tree and copying, so
    // the creation goes through and the failure meets the data copy.
    explicit FailingDisk(api::IDeviceRWBlock* inner) : CRWBlockA(inner) {}
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        if (armed) {
            ++failures;
            return api::ERR_WRITE;
        }
        return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    }
    // The disk is a local variable in Convert, so a Release must not do anything to its storage.
    void Release() override {}
    bool armed = false;
    int failures = 0;
};

using itetest::Pattern;
using itetest::Typed;
Entry Text(const std::string& path, const std::string& text) { return itetest::File(path, text); }

apfswriter::Description Source() {
    apfswriter::Description d;
    d.containerBytes = 256ull << 20;
    apfswriter::Volume v;
    v.name = "Src";
    v.entries.push_back(Text("empty", ""));
    Entry small = Text("docs/small.txt", "hello, small file\n");
    // The time has a fraction in nanoseconds that HFS+, which counts whole seconds, cannot keep;
    // the conversion test expects 1700000000.
    small.modTime = 1700000000987654321ull;
    small.xattrs.push_back({"user.note", {apfswriter::Content::Kind::Text, "a note", 0, 1}});
    v.entries.push_back(small);
    // 300000 bytes end 992 bytes into a 4096-byte cluster (73 times 4096 is 299008), whereas the
    // next file, 8192 bytes, fills two clusters exactly and has no tail.
    v.entries.push_back(Pattern("docs/big.bin", 300000, 7, 3));
    v.entries.push_back(Pattern("docs/exact.bin", 8192, 8));
    Entry sparse = Pattern("docs/sparse.bin", 5 * 65536, 5);
    // A hole inside the 327680 bytes reads as zeros, so the target has to show zeros there
    // although the source has no data stored for it.
    sparse.holes.push_back({65536, 2 * 65536});
    v.entries.push_back(sparse);
    Entry fork = Text("docs/with-fork", "data fork\n");
    fork.hasResourceFork = true;
    fork.resourceFork.kind = apfswriter::Content::Kind::Pattern;
    fork.resourceFork.size = 70000;
    fork.resourceFork.seed = 9;
    v.entries.push_back(fork);
    // 30000 equal letters are stored compressed on the source. The target must hold them
    // decompressed, which the conversion test checks through the content and through the missing
    // decmpfs attribute.
    Entry zlib = Text("docs/zlib.txt", std::string(30000, 'z'));
    zlib.compression.type = 3;
    v.entries.push_back(zlib);
    Entry lzvn = Text("docs/lzvn.txt", std::string(2000, 'v'));
    lzvn.compression.type = 7;
    v.entries.push_back(lzvn);
    // Together with docs/big.bin this name and the next form a group of three in two folders;
    // docs/small.txt and small-link form a second group of two.
    v.entries.push_back(Typed("hard", Entry::Type::HardLink, "docs/big.bin"));
    v.entries.push_back(Typed("docs/hard2", Entry::Type::HardLink, "docs/big.bin"));
    v.entries.push_back(Typed("small-link", Entry::Type::HardLink, "docs/small.txt"));
    v.entries.push_back(Typed("latest", Entry::Type::Symlink, "docs/big.bin"));
    v.entries.push_back(Typed("pipe", Entry::Type::Fifo));
    for (int i = 0; i < 40; ++i) v.entries.push_back(Text("wide/f" + std::to_string(i), "file " + std::to_string(i)));
    // Composed on APFS, decomposed as HFS+ stores it.
    v.entries.push_back(Pattern("docs/caf\xC3\xA9.bin", 20000, 11));
    d.volumes.push_back(v);
    return d;
}

struct HfsFacts {
    char type = 0;
    uint64_t inode = 0;
};

// Maps the path of each listed object to its type letter and inode number as sleuthkit sees them.
// A line made of "r/r 25:", a tab and "docs/a" has the type at index 2, the inode between the
// blank and the colon and the path behind the tab.
std::map<std::string, HfsFacts> FlsHfs(const std::string& image) {
    std::map<std::string, HfsFacts> out;
    std::istringstream lines(apfstest::Shell("fls -r -p -f hfsp " + testsupport::Quote(image)));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.size() < 4) continue;
        std::string path = line.substr(tab + 1);
        // Leaves out names that the volume itself brings, such as the private folders for hard
        // links. rfind with position 0 tests for a prefix of the whole path, so ".x" in the
        // image's root is dropped while "docs/.x" stays.
        if (path.rfind("$", 0) == 0 || path.rfind(".", 0) == 0 || path.find("HFS+ Private") != std::string::npos ||
            path.find("HFS+ Private") != std::string::npos || path.rfind("\xE2\x90\x80", 0) == 0)
            continue;
        HfsFacts f;
        f.type = line[2];
        // stoull stops at the first character that is no digit, here the colon, so the rest of the
        // line need not be cut off.
        f.inode = std::stoull(line.substr(line.find(' ') + 1));
        out[path] = f;
    }
    return out;
}

// Our own checker finds nothing to mend.
void ExpectCleanHfs(const std::string& image) {
    testsupport::FileDisk dev(image, 512, false);
    core::TMemMgr mm{nullptr, 0};
    itetest::AskSink sink;
    VORN::FsCheckOptions options{};
    VORN::FsCheckResult result{};
    // Two checks, as the call can succeed and still report damage: its status says that the
    // checker did its work, result.status what it found.
    EXPECT_EQ(VORN::CheckHfs(&mm, &dev, nullptr, nullptr, &sink, nullptr, &options, &result), api::OK) << image;
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << image;
}

// gtest builds a new fixture for each test, so the temporary folder is not shared between them.
// The usual path is Format for an empty target, Convert to scan, create and copy, then FlsHfs and
// Icat, which read the image with sleuthkit instead of the code under test.
class CreateHfs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!apfstest::HaveCheckers()) GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }
    // A fresh HFS+ image of our formatter.
    std::string Format(Job& job, const std::string& name, uint64_t bytes = 64ull << 20) {
        const std::string target = dir / name;
        EXPECT_TRUE(testsupport::MakeImage(target, bytes));
        // The disk object is gone when the function returns, before Convert opens the same image
        // again by its path.
        testsupport::FileDisk dev(target, 512, true);
        // An array and not a pointer, so that sizeof label - 1 gives the 9 characters without the
        // closing zero.
        const char label[] = "Converted";
        EXPECT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
        return target;
    }
    // Scans source, creates on target with flags and copies the data.
    api::status_t Convert(Job& job, const std::string& source, uint64_t sourceOffset, const std::string& target,
                          uint64_t flags, uint32_t* deferred = nullptr, bool failCopy = false) {
        // The offset is in bytes; for a volume inside an image callers pass its first sector times
        // 512. The slice makes that byte the device's byte 0, so the scan needs to know nothing of
        // what lies before it.
        testsupport::SliceDevice src(source, sourceOffset);
        testsupport::FileDisk file(target, 512, true);
        FailingDisk dest(&file);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        api::status_t st = t->Init(&src, nullptr, false);
        // From here on each step runs just if the one before it succeeded, and the first failure
        // is the value returned. There is no early return, because the tree has to be released in
        // either case.
        if (st == api::OK) st = t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr);
        if (st == api::OK) st = t->BuildTargetTree(&dest, flags, api::ENC_UTF8, nullptr, nullptr, nullptr);
        // Read between creation and copy: it counts the data that creation left for the copy. With
        // CF_IN_PLACE and small files it is expected to be 0.
        if (deferred) *deferred = t->GetDeferredCount();
        dest.armed = failCopy;
        if (st == api::OK && !(flags & ite::CF_NO_COPY_LIST)) st = t->CopyData(&dest, false);
        if (failCopy) {
            // A returned error alone could come from another step; the count proves that a write
            // of the copy did fail.
            EXPECT_GT(dest.failures, 0);
        }
        t->Release();
        return st;
    }
    testsupport::TempDir dir;
};

TEST_F(CreateHfs, ApfsTreeConvertsAndReadsBackWithSleuthkit) {
    const apfswriter::Description desc = Source();
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(desc, dir / "src.img", &img, &error)) << error;
    const std::string target = dir / "hfs.img";
    ASSERT_TRUE(testsupport::MakeImage(target, 128ull << 20));
    Job job;
    {
        testsupport::FileDisk dev(target, 512, true);
        const char label[] = "Converted";
        ASSERT_EQ(VORN::FormatHfs(&job.mm, &dev, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                                  sizeof label - 1, nullptr, nullptr),
                  api::OK);
    }
    {
        testsupport::FileDisk source(img.path);
        testsupport::FileDisk dest(target, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&source, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
        ASSERT_NE(t->GetCopyList(), nullptr);
        EXPECT_GT(t->GetCopyList()->count, 0u);
        // Every new file that holds clusters has its source; a pairing undone is found.
        EXPECT_EQ(t->UnpairedTargetData(), 0u) << job.Log();
        ite::UFileTree* made = t->GetTargetTree();
        ASSERT_NE(made, nullptr);
        ite::FileInfo* undone = nullptr;
        // The visitor has no way to end the walk, so the test on undone keeps the first file of
        // more than 65536 bytes and lets the later ones pass.
        made->ForEachInfo([&](ite::FileInfo* fi, ite::FileLink*) {
            if (!undone && !fi->IsDir() && fi->size > 65536) undone = fi;
        });
        ASSERT_NE(undone, nullptr);
        std::vector<std::pair<ite::FileLink*, uint64_t>> pairings;
        // A file can have several names, docs/big.bin has three, and comparedId sits on the link.
        // It is therefore saved and cleared on all links of the chosen file, and the count below
        // must still be one unpaired file, not one per name.
        made->ForEachLink([&](ite::FileLink* l) {
            if (l->info != undone) return;
            pairings.emplace_back(l, l->comparedId);
            l->comparedId = 0;
        });
        EXPECT_EQ(t->UnpairedTargetData(), 1u);
        EXPECT_TRUE(job.HasLine("ERROR not paired id")) << job.Log();
        // The copy must find the pairings as creation left them, so the saved ids go back first.
        for (const auto& [l, id] : pairings) l->comparedId = id;
        EXPECT_GT(t->GetDeferredCount(), 0u);
        ASSERT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
        // The target tree is gone after CopyData, so made, undone and the links in pairings may
        // not be touched from here on.
        EXPECT_EQ(t->GetTargetTree(), nullptr);
        t->Release();
    }
    const apfstest::Listing want = apfstest::Expected(desc.volumes[0]);
    const auto got = FlsHfs(target);
    std::map<uint64_t, int> inodes;
    // HFS+ keeps names decomposed.
    auto nfd = [](std::string p) {
        // The composed e with acute is the two bytes C3 A9; the decomposed form is a plain e
        // followed by CC 81, three bytes. The helper replaces the first one in a path, which is
        // enough for the one such name in Source.
        const size_t at = p.find("\xC3\xA9");
        return at == std::string::npos ? p : p.replace(at, 2, "e\xCC\x81");
    };
    for (const auto& [path, f] : want) {
        auto it = got.find(nfd(path));
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        const char type = it->second.type;
        // fls prints the letter h for a socket, where the expected listing has s.
        EXPECT_EQ(type, f.type == 's' ? 'h' : f.type) << path;
        if (f.type != 'r') continue;
        ++inodes[it->second.inode];
        const std::string sha =
            apfstest::ShaOf("icat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(it->second.inode));
        EXPECT_EQ(sha, f.sha256) << path;
    }
    // fshfsinfo reads the same contents, sizes and modification times.
    const std::string body = dir / "body.txt";
    // fshfsinfo writes a body file: lines of 11 fields parted by bars, with the MD5 in field 0,
    // the path in 1, the size in 6 and the modification time in 8. This gives a second reader that
    // is independent of sleuthkit.
    apfstest::Shell("fshfsinfo -H -d -B " + testsupport::Quote(body) + " " + testsupport::Quote(target));
    std::map<std::string, std::vector<std::string>> bodyOf;
    {
        std::istringstream bl(apfstest::ReadFile(body));
        std::string l;
        while (std::getline(bl, l)) {
            std::vector<std::string> fields;
            std::stringstream fs(l);
            std::string field;
            while (std::getline(fs, field, '|')) fields.push_back(field);
            // Drops the root, whose path is a single slash, and cuts the leading slash from the
            // others so that the keys match those of the expected listing.
            if (fields.size() >= 11 && fields[1].size() > 1) bodyOf[fields[1].substr(1)] = fields;
        }
    }
    ASSERT_FALSE(bodyOf.empty());
    for (const auto& [path, f] : want) {
        if (f.type != 'r') continue;
        auto b = bodyOf.find(nfd(path));
        if (b == bodyOf.end()) {
            ADD_FAILURE() << "fshfsinfo lacks " << path;
            continue;
        }
        EXPECT_EQ(b->second[0], f.md5) << path;
        EXPECT_EQ(b->second[6], std::to_string(f.size)) << path;
    }
    EXPECT_EQ(bodyOf.at("docs/small.txt")[8], "1700000000");
    // Extended attributes as sleuthkit reads them.
    const std::string istat =
        apfstest::Shell("istat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(got.at("docs/small.txt").inode));
    EXPECT_NE(istat.find("user.note"), std::string::npos) << istat;
    const std::string zlibStat =
        apfstest::Shell("istat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(got.at("docs/zlib.txt").inode));
    // The attribute and the resource fork belong to a file's compressed form; once the data fork
    // holds the plain content, neither may be left on the target.
    EXPECT_EQ(zlibStat.find("decmpfs"), std::string::npos) << zlibStat;
    EXPECT_EQ(zlibStat.find("RSRC"), std::string::npos) << zlibStat;
    // The link keeps its text.
    EXPECT_EQ(got.at("latest").type, 'l');
    // HFS+ stores a symbolic link's text as the file's data, so icat on the link returns the path
    // it points to.
    EXPECT_EQ(apfstest::Shell("icat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(got.at("latest").inode)),
              "docs/big.bin");
    // One inode for the three names of the hard-link group.
    EXPECT_EQ(got.at("hard").inode, got.at("docs/big.bin").inode);
    EXPECT_EQ(got.at("docs/hard2").inode, got.at("docs/big.bin").inode);
    EXPECT_EQ(got.at("small-link").inode, got.at("docs/small.txt").inode);
    ExpectCleanHfs(target);

    // The fork and the link text read back through the file system.
    testsupport::FileDisk disk(target, 512, false);
    VORN::CVolume vol;
    ASSERT_EQ(itetest::MountOne(job, vol, &disk, VORN::FS_TYPE_HFS, 0), api::OK);
    VORN::CFileSystem* fs = vol.GetFileSystem();
    VORN::CDir* docs = nullptr;
    ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "docs", 4, &docs), api::OK);
    VORN::CFile* f = nullptr;
    ASSERT_EQ(docs->OpenFile(api::ENC_UTF8, "with-fork", 9, &f), api::OK);
    // The request carries the file's address as a 64-bit number. The cast to CFSObject comes first
    // because a base class part can lie at another address than the whole object, and a number
    // cannot be adjusted later.
    uint64_t in[2] = {reinterpret_cast<uint64_t>(static_cast<VORN::CFSObject*>(f)), 0};
    VORN::CFSObject* fork = nullptr;
    ASSERT_EQ(fs->IoControl(VORN::FSCTL_OPEN_FORK, in, sizeof in, &fork, sizeof fork, nullptr), api::OK);
    ASSERT_NE(fork, nullptr);
    std::string bytes(70000, '\0');
    uint64_t got0 = 0;
    const uint64_t zero = 0;
    ASSERT_EQ(static_cast<VORN::CFile*>(fork)->Read(&zero, &got0, bytes.data(), bytes.size()), api::OK);
    EXPECT_EQ(got0, bytes.size());
    EXPECT_EQ(itetest::Sha256(bytes), want.at("docs/with-fork").xattrs.at("com.apple.ResourceFork"));
    (void)fork->Flush(1);
    (void)f->Flush(1);
    (void)fs->GetRoot()->CloseDir(docs);
    vol.Unmount();
}

} // namespace

namespace {

std::string Sha(const std::string& bytes) { return itetest::Sha256(bytes); }

std::string Icat(const std::string& image, uint64_t inode) {
    return apfstest::Shell("icat -f hfsp " + testsupport::Quote(image) + " " + std::to_string(inode));
}

TEST_F(CreateHfs, SpecialFilesPagefileAndEmptyFiles) {
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "Edge";
    // The source file holds a real pattern, so zeros on the target show that its content was left
    // out and not that it was empty to begin with.
    v.entries.push_back(Pattern("PAGEFILE.SYS", 20000, 3));
    v.entries.push_back(Text("empty", ""));
    v.entries.push_back(Text("small", "tiny\n"));
    Entry c = Typed("cdev", Entry::Type::CharDev);
    c.rdev = (4 << 8) | 5;
    v.entries.push_back(c);
    v.entries.push_back(Typed("pipe", Entry::Type::Fifo));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "edge.img", &img, &error)) << error;
    Job job;
    const std::string target = Format(job, "edge-hfs.img");
    ASSERT_EQ(Convert(job, img.path, img.Sector() * 512, target, 0), api::OK) << job.Log();
    const auto got = FlsHfs(target);
    ASSERT_TRUE(got.count("PAGEFILE.SYS"));
    // Sized, with its space, but never copied.
    EXPECT_EQ(Icat(target, got.at("PAGEFILE.SYS").inode), std::string(20000, '\0'));
    EXPECT_EQ(Icat(target, got.at("empty").inode), "");
    EXPECT_EQ(Icat(target, got.at("small").inode), "tiny\n");
    EXPECT_EQ(got.at("cdev").type, 'c');
    EXPECT_EQ(got.at("pipe").type, 'p');
    const std::string istat =
        apfstest::Shell("istat -f hfsp " + testsupport::Quote(target) + " " + std::to_string(got.at("cdev").inode));
    EXPECT_NE(istat.find("Device"), std::string::npos) << istat;
}

TEST_F(CreateHfs, PolicyLeaveKeepsWhatTheTargetHolds) {
    auto make = [&](const std::string& name, uint64_t seed) {
        apfswriter::Description d;
        d.containerBytes = 64ull << 20;
        apfswriter::Volume v;
        v.name = "P";
        Entry e = Pattern("data.bin", 40000, seed);
        // The seed changes content and time together: seed 1 gives 1600000100 seconds, seed 2
        // gives 1600000200. The second source is newer, and CF_POLICY_LEAVE must still keep the
        // target's file.
        e.modTime = (1600000000ull + seed * 100) * 1000000000ull;
        v.entries.push_back(e);
        d.volumes.push_back(v);
        apfstest::Image img;
        std::string error;
        EXPECT_TRUE(apfstest::Make(d, dir / name, &img, &error)) << error;
        return img;
    };
    const apfstest::Image first = make("a.img", 1), second = make("b.img", 2);
    Job job;
    const std::string target = Format(job, "p-hfs.img");
    ASSERT_EQ(Convert(job, first.path, first.Sector() * 512, target, 0), api::OK);
    const std::string before = Icat(target, FlsHfs(target).at("data.bin").inode);
    ASSERT_EQ(before.size(), 40000u);
    ASSERT_EQ(Convert(job, second.path, second.Sector() * 512, target, ite::CF_POLICY_LEAVE), api::OK) << job.Log();
    EXPECT_EQ(Sha(Icat(target, FlsHfs(target).at("data.bin").inode)), Sha(before));
    // Replacing takes the second source's bytes.
    ASSERT_EQ(Convert(job, second.path, second.Sector() * 512, target, ite::CF_POLICY_REPLACE), api::OK) << job.Log();
    EXPECT_NE(Sha(Icat(target, FlsHfs(target).at("data.bin").inode)), Sha(before));
}

TEST_F(CreateHfs, BreakAfterTheFirstObjectAndSmallDataInPlace) {
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "B";
    for (int i = 0; i < 5; ++i) v.entries.push_back(Text("f" + std::to_string(i), "small " + std::to_string(i)));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "b.img", &img, &error)) << error;
    {
        Job job;
        const std::string target = Format(job, "b-hfs.img");
        job.sink.requested = true;
        job.sink.answer = 6;
        EXPECT_EQ(Convert(job, img.path, img.Sector() * 512, target, 0), api::ERR_USERBREAK);
        // One question and no more: the answer ends the creation, so the remaining files raise
        // none.
        EXPECT_EQ(job.sink.asked.size(), 1u);
    }
    {
        // In place, small data goes through the file system at once.
        Job job;
        const std::string target = Format(job, "c-hfs.img");
        // Starts at a value that cannot be mistaken for the expected 0, so the check proves that
        // Convert filled it in.
        uint32_t deferred = 99;
        ASSERT_EQ(Convert(job, img.path, img.Sector() * 512, target, ite::CF_IN_PLACE, &deferred), api::OK);
        EXPECT_EQ(deferred, 0u);
        const auto got = FlsHfs(target);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Icat(target, got.at("f" + std::to_string(i)).inode), "small " + std::to_string(i));
    }
}

// The real APFS volumes of the fixtures, converted and read back with
// sleuthkit on both sides.
TEST_F(CreateHfs, FixturesConvertFileForFile) {
    // sector is where the container starts in the image, for instance 40 * 512 = byte 20480, and
    // goes to Convert and to sleuthkit's -o. block goes to -B and picks the APFS volume for
    // sleuthkit.
    struct Case {
        const char* file;
        uint64_t sector;
        uint64_t block;
    };
    const Case cases[] = {{"dfvfs-apfs.raw", 0, 107}, {"hdimac-apfs.raw", 40, 103}, {"hdimac-apfs-cs.raw", 40, 103}};
    for (const Case& c : cases) {
        const std::string source = std::string(BC_FIXTURES_DIR) + "/apfs/" + c.file;
        BC_SKIP_WITHOUT_FIXTURE(source);
        const std::string tsk = " -P apfs -B " + std::to_string(c.block) + " -o " + std::to_string(c.sector) + " " +
                                testsupport::Quote(source);
        Job job;
        const std::string target = Format(job, std::string(c.file) + ".hfs");
        ASSERT_EQ(Convert(job, source, c.sector * 512, target, 0), api::OK) << c.file << job.Log();
        const auto got = FlsHfs(target);
        std::istringstream lines(apfstest::Shell("fls -r -p" + tsk));
        std::string line;
        size_t files = 0, forks = 0;
        while (std::getline(lines, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line.size() < 4 || line[2] == 'd') continue;
            const std::string path = line.substr(tab + 1);
            // FlsHfs drops paths that begin with a dot, so this folder would be reported as
            // missing whether or not it was converted.
            if (path.rfind(".fseventsd", 0) == 0) continue;
            auto it = got.find(path);
            if (it == got.end()) {
                ADD_FAILURE() << c.file << ": missing " << path;
                continue;
            }
            EXPECT_EQ(it->second.type, line[2]) << path;
            // Cuts out what lies between the blank and the colon: "r/r 18:" gives "18". It stays
            // text because it goes straight into command lines.
            const std::string inode = line.substr(line.find(' ') + 1, line.find(':') - line.find(' ') - 1);
            if (line[2] == 'r') {
                EXPECT_EQ(Sha(Icat(target, it->second.inode)), apfstest::ShaOf("icat" + tsk + " " + inode))
                    << c.file << " " << path;
                ++files;
            }
            if (line[2] == 'l') {
                const std::string istat = apfstest::Shell("istat" + tsk + " " + inode);
                const size_t at = istat.find("Symbolic link to:\t");
                ASSERT_NE(at, std::string::npos) << istat;
                const std::string text = istat.substr(at + 18, istat.find('\n', at) - at - 18);
                EXPECT_EQ(Icat(target, it->second.inode), text) << c.file << " " << path;
            }
            // A resource fork travels with its file.
            const std::string fork = apfstest::Shell("istat" + tsk + " " + inode);
            if (fork.find("com.apple.ResourceFork") != std::string::npos) {
                // In istat's output the attribute's type stands before its name, so the search
                // starts 80 characters ahead of the name. The next line takes the type and id from
                // the parentheses, which icat accepts behind the inode to read that attribute
                // instead of the file's data.
                const size_t at = fork.find("Type: ", fork.find("com.apple.ResourceFork") - 80);
                const std::string type = fork.substr(fork.find('(', at) + 1, fork.find(')', at) - fork.find('(', at) - 1);
                // 4353 is sleuthkit's attribute type for an HFS+ resource fork, so the digest of
                // the target's fork is compared with that of the source's attribute.
                EXPECT_EQ(apfstest::ShaOf("icat -f hfsp " + testsupport::Quote(target) + " " +
                                          std::to_string(it->second.inode) + "-4353"),
                          apfstest::ShaOf("icat" + tsk + " " + inode + "-" + type))
                    << c.file << " " << path << "\n" << fork;
                ++forks;
            }
        }
        // An fls that printed nothing would skip the whole loop; the bound turns that into a
        // failure.
        EXPECT_GT(files, 2u) << c.file;
        ExpectCleanHfs(target);
        if (std::string(c.file) == "dfvfs-apfs.raw") {
            EXPECT_EQ(forks, 1u);
        }
    }
}

} // namespace

namespace {

TEST_F(CreateHfs, CopyWithTheWriterThreadAndItsFailure) {
    const apfswriter::Description desc = Source();
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(desc, dir / "w.img", &img, &error)) << error;
    const apfstest::Listing want = apfstest::Expected(desc.volumes[0]);
    {
        Job job;
        job.UseWriter();
        const std::string target = Format(job, "w-hfs.img");
        ASSERT_EQ(Convert(job, img.path, img.Sector() * 512, target, 0), api::OK) << job.Log();
        // The line shows that the copy did go through the writer thread; without this check a copy
        // in a single thread would pass as well.
        EXPECT_TRUE(job.HasLine("~WriteProc"));
        const auto got = FlsHfs(target);
        for (const char* path : {"docs/big.bin", "docs/sparse.bin", "docs/exact.bin"})
            EXPECT_EQ(Sha(Icat(target, got.at(path).inode)), want.at(path).sha256) << path;
    }
    for (bool writer : {true, false}) {
        // A failing target write stops the copy and comes back, with the writer stopped.
        Job job;
        if (writer) job.UseWriter();
        const std::string target = Format(job, "f-hfs.img");
        // The true at the end arms FailingDisk once the tree is created, so both ways of copying
        // must hand the write error back to the caller.
        EXPECT_EQ(Convert(job, img.path, img.Sector() * 512, target, 0, nullptr, true), api::ERR_WRITE) << writer;
        EXPECT_EQ(job.HasLine("~WriteProc"), writer);
    }
}

} // namespace

namespace {

// Synchronises the HFS+ target image with the source volume's tree between
// the sub-paths, then copies the data; check runs on both scanned trees
// first. Returns the synchronisation's status.
api::status_t SyncAndCopy(Job& job, const apfstest::Image& source, const std::string& target, const char* sourceSub,
                          const char* targetSub,
                          const std::function<void(ite::UFileTree*, ite::UFileTree*)>& check = nullptr) {
    // Two trees are at work: t is scanned from the source and existing from the target image.
    // SyncSubdirs compares them and changes the target's objects, GenCopyList then prepares the
    // list for the data, and CopyData moves it.
    testsupport::SliceDevice src(source.path, source.Sector() * 512);
    testsupport::FileDisk dest(target, 512, true);
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    ite::UFileTree* existing = ite::CreateUFileTree(&job.mm, job.reg);
    api::status_t st = t->Init(&src, nullptr, false);
    if (st == api::OK) st = t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr);
    if (st == api::OK) st = existing->Init(&dest, nullptr, false);
    if (st == api::OK) st = existing->ScanFS(0x1B, api::ENC_UTF8, nullptr, nullptr);
    if (st == api::OK && check) check(t, existing);
    if (st == api::OK) st = t->SyncSubdirs(existing, 0, api::ENC_UTF8, sourceSub, targetSub, nullptr);
    existing->Release();
    if (st == api::OK) {
        EXPECT_EQ(t->GenCopyList(&dest, api::ENC_UTF8, sourceSub, targetSub, nullptr, false, nullptr, true, nullptr), api::OK) << job.Log();
        EXPECT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
    }
    t->Release();
    return st;
}

// Synchronising an HFS+ target with a changed source: the target's newer
// copy is replaced, what the source lost is deleted, what is new is created
// and what is equal stays as it is.
TEST_F(CreateHfs, SyncReplacesNewerDeletesLostCreatesNew) {
    auto make = [&](const std::string& name, bool second) {
        apfswriter::Description d;
        d.containerBytes = 64ull << 20;
        apfswriter::Volume v;
        v.name = "S";
        Entry same = Pattern("same.bin", 30000, 1);
        same.modTime = 1600000000ull * 1000000000ull;
        v.entries.push_back(same);
        Entry changed = Pattern("changed.bin", 30000, second ? 3 : 2);
        // The source's copy is the older one, 1500000000 against 1600000000 seconds, with other
        // content: synchronising follows the source even when that means going back in time.
        changed.modTime = (second ? 1500000000ull : 1600000000ull) * 1000000000ull;
        v.entries.push_back(changed);
        v.entries.push_back(Pattern(second ? "dir/new.bin" : "dir/lost.bin", 20000, 4));
        d.volumes.push_back(v);
        apfstest::Image img;
        std::string error;
        EXPECT_TRUE(apfstest::Make(d, dir / name, &img, &error)) << error;
        return img;
    };
    const apfstest::Image first = make("s1.img", false), second = make("s2.img", true);
    Job job;
    const std::string target = Format(job, "s-hfs.img");
    ASSERT_EQ(Convert(job, first.path, first.Sector() * 512, target, 0), api::OK);
    // The inode number will tell whether the file was left alone; equal content would also fit a
    // file that was deleted and copied again.
    const uint64_t sameInode = FlsHfs(target).at("same.bin").inode;
    EXPECT_EQ(SyncAndCopy(job, second, target, nullptr, nullptr), api::OK) << job.Log();
    // The newer target copy and the lost file go.
    EXPECT_TRUE(job.HasLine("DelExcludes 2")) << job.Log();
    // make returns the image without its description, so the expected content is described again
    // here. Just the seeds and sizes count for the digests, so the times are left out.
    const apfstest::Listing want = [&] {
        apfswriter::Volume v;
        Entry changed = Pattern("changed.bin", 30000, 3);
        v.entries.push_back(Pattern("same.bin", 30000, 1));
        v.entries.push_back(changed);
        v.entries.push_back(Pattern("dir/new.bin", 20000, 4));
        return apfstest::Expected(v);
    }();
    const auto got = FlsHfs(target);
    EXPECT_FALSE(got.count("dir/lost.bin"));
    ASSERT_TRUE(got.count("dir/new.bin"));
    for (const char* path : {"same.bin", "changed.bin", "dir/new.bin"})
        EXPECT_EQ(Sha(Icat(target, got.at(path).inode)), want.at(path).sha256) << path;
    // The equal file was left where it was.
    EXPECT_EQ(got.at("same.bin").inode, sameInode);
}

} // namespace

namespace {

// Synchronising one source folder with one target folder: only the target
// folder changes, and a target folder that does not exist yet is made.
TEST_F(CreateHfs, SyncBetweenSubPathsTouchesOnlyTheTargetFolder) {
    const uint64_t older = 1500000000ull * 1000000000ull, newer = 1600000000ull * 1000000000ull;
    auto make = [&](const std::string& name, const std::vector<Entry>& entries) {
        apfstest::Image img;
        std::string error;
        EXPECT_TRUE(itetest::MakeDataVolume(entries, dir / name, &img, &error)) << error;
        return img;
    };
    auto at = [](Entry e, uint64_t time) {
        e.modTime = time;
        return e;
    };
    // The first image becomes the target. keep.bin and the changed.bin in the root lie outside dst
    // and must survive; within dst one file is equal, one is newer than the source's and one is
    // unknown to the source.
    const apfstest::Image first = make("s1.img", {at(Pattern("keep.bin", 20000, 7), newer),
                                                  at(Pattern("dst/same.bin", 30000, 1), newer),
                                                  at(Pattern("dst/changed.bin", 30000, 2), newer),
                                                  Pattern("dst/lost.bin", 20000, 4),
                                                  // The source's copy under the same name, outside the target folder.
                                                  at(Pattern("changed.bin", 30000, 3), older)});
    const std::vector<Entry> entries = {at(Pattern("src/same.bin", 30000, 1), newer),
                                        at(Pattern("src/changed.bin", 30000, 3), older),
                                        Pattern("src/sub/new.bin", 20000, 5), Pattern("other.bin", 10000, 6)};
    const apfstest::Image second = make("s2.img", entries);
    Job job;
    const std::string target = Format(job, "sub-sync.hfs");
    ASSERT_EQ(Convert(job, first.path, first.Sector() * 512, target, 0), api::OK);
    const auto before = FlsHfs(target);
    // Runs as SyncAndCopy's check, on the two scanned trees that the real synchronisation uses
    // right after, so the refused calls must leave them fit for it.
    const auto refuse = [&](ite::UFileTree* t, ite::UFileTree* existing) {
        // Sub-paths that name no directory are refused before the target changes.
        const struct {
            const char* source;
            const char* target;
        } refused[] = {{"/src/same.bin", nullptr}, {"/missing", nullptr}, {"src", nullptr},
                       {nullptr, "dst"},           {"/src", "/dst/*.bin"}, {"/src", "/dst/x?/"}};
        // The cases are a file, a missing folder, paths without a leading slash and target paths
        // with wildcards. The missing DelExcludes line afterwards shows that none of these calls
        // got as far as deleting.
        for (const auto& r : refused) {
            EXPECT_EQ(t->SyncSubdirs(existing, 0, api::ENC_UTF8, r.source, r.target, nullptr), api::ERR_INVALIDVALUE)
                << (r.source ? r.source : "-") << " " << (r.target ? r.target : "-");
        }
        EXPECT_FALSE(job.HasLine("DelExcludes")) << job.Log();
    };
    EXPECT_EQ(SyncAndCopy(job, second, target, "/src", "/dst", refuse), api::OK) << job.Log();
    // The newer target copy and the lost file go.
    EXPECT_TRUE(job.HasLine("DelExcludes 2")) << job.Log();
    EXPECT_TRUE(job.HasLine("to sync")) << job.Log();
    const apfstest::Listing want = [&] {
        apfswriter::Volume v;
        // The expected listing is keyed by source paths, so the loop below pairs each target path
        // with the path whose content it must have. The root's changed.bin has seed 3 and 30000
        // bytes like src/changed.bin and can borrow its digest.
        v.entries = entries;
        v.entries.push_back(Pattern("keep.bin", 20000, 7));
        return apfstest::Expected(v);
    }();
    auto got = FlsHfs(target);
    for (const char* gone : {"dst/lost.bin", "src", "other.bin"}) EXPECT_FALSE(got.count(gone)) << gone;
    for (const auto& [path, from] : std::vector<std::pair<std::string, std::string>>{
             {"dst/same.bin", "src/same.bin"},
             {"dst/changed.bin", "src/changed.bin"},
             {"dst/sub/new.bin", "src/sub/new.bin"},
             {"keep.bin", "keep.bin"},
             {"changed.bin", "src/changed.bin"}}) {
        ASSERT_TRUE(got.count(path)) << path;
        EXPECT_EQ(Sha(Icat(target, got.at(path).inode)), want.at(from).sha256) << path;
    }
    // What was equal, and everything outside the target folder, stayed where it was.
    EXPECT_EQ(got.at("dst/same.bin").inode, before.at("dst/same.bin").inode);
    EXPECT_EQ(got.at("keep.bin").inode, before.at("keep.bin").inode);
    EXPECT_EQ(got.at("changed.bin").inode, before.at("changed.bin").inode);
    ExpectCleanHfs(target);

    // A target folder the target lacks is made, with the source folder below it.
    EXPECT_EQ(SyncAndCopy(job, second, target, "/src/sub", "/fresh/deep"), api::OK) << job.Log();
    got = FlsHfs(target);
    ASSERT_TRUE(got.count("fresh/deep/new.bin"));
    EXPECT_EQ(Sha(Icat(target, got.at("fresh/deep/new.bin").inode)), want.at("src/sub/new.bin").sha256);
    EXPECT_EQ(got.at("dst/same.bin").inode, before.at("dst/same.bin").inode);
    ExpectCleanHfs(target);
}

} // namespace

namespace {

// An NTFS volume written by Windows with an LZNT1-compressed file: its
// compressed clusters are copied, then uncompressed in place on the target.
TEST_F(CreateHfs, NtfsCompressedFileUncompressedAfterTheCopy) {
    const std::string gz = std::string(BC_FIXTURES_DIR) + "/ntfs/msuhanov-ntfs-ramslack.raw.gz";
    if (testsupport::HostSize(gz) == ~0ull) GTEST_SKIP() << "the fixture ntfs/msuhanov-ntfs-ramslack.raw.gz is missing";
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat (sleuthkit) is not installed";
    const std::string source = dir / "ramslack.raw";
    // Inflated once per build tree; this test gets its own sparse copy.
    ASSERT_TRUE(testsupport::UnpackFixture(gz, "gzip -dc", 0, source));
    Job job;
    {
        // The volume starts at sector 128, which is byte 65536. Mounting it here on its own tells
        // a volume that cannot be opened from a failure inside the conversion.
        testsupport::SliceDevice probe(source, 128 * 512);
        VORN::CVolume vol;
        const api::status_t mounted = itetest::MountOne(job, vol, &probe, VORN::FS_TYPE_NTFS);
        // The scan also needs the volume's control codes (the cluster geometry first).
        uint32_t cluster0 = 0;
        uint64_t offset = 0, ret = 0;
        const api::status_t control =
            mounted == api::OK ? vol.IoControl(13, &cluster0, sizeof cluster0, &offset, sizeof offset, &ret) : mounted;
        // Unmounted before the checks, since a failing ASSERT would leave the test before this
        // line was reached.
        vol.Unmount();
        ASSERT_EQ(mounted, api::OK) << job.Log();
        ASSERT_EQ(control, api::OK) << job.Log();
    }
    const std::string target = Format(job, "ntfs-hfs.img");
    ASSERT_EQ(Convert(job, source, 128 * 512, target, 0), api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("Uncompress 1 files")) << job.Log();
    const auto got = FlsHfs(target);
    ASSERT_TRUE(got.count("1.txt"));
    // sleuthkit expands the compressed file by itself, so its digest is the reference. -o counts
    // in sectors, the same 128 as above, and 39 is the file's inode in this image.
    const std::string want = apfstest::ShaOf("icat -o 128 " + testsupport::Quote(source) + " 39");
    EXPECT_EQ(Sha(Icat(target, got.at("1.txt").inode)), want);
    // 6460 is no multiple of 4096, so this also shows that the expanded file ends at its own size
    // and not at a cluster's edge.
    EXPECT_EQ(Icat(target, got.at("1.txt").inode).size(), 6460u);
}

} // namespace

namespace {

// A file whose valid length ends 10 bytes into its second cluster: the
// copy takes whole clusters up to there and the bytes behind read as zeros.
// Then a break between copy runs ends the copy.
TEST_F(CreateHfs, BytesBehindAShortValidLengthReadAsZerosAndABreakStopsTheCopy) {
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "V";
    v.entries.push_back(Pattern("v.bin", 100000, 6));
    v.entries.push_back(Pattern("w.bin", 50000, 7));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "v.img", &img, &error)) << error;
    const std::string content = d.volumes[0].entries[0].data.All();
    for (bool brk : {false, true}) {
        Job job;
        const std::string target = Format(job, brk ? "v2-hfs.img" : "v1-hfs.img");
        testsupport::SliceDevice src(img.path, img.Sector() * 512);
        testsupport::FileDisk dest(target, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&src, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        ite::FileInfo* fi = t->FindFileInfo(0, api::ENC_UTF8, "v.bin", false);
        ASSERT_NE(fi, nullptr);
        // 4106 bytes are valid. Two clusters, 8192 bytes, hold them, so the 4086 bytes from 4106
        // on belong to copied clusters and must still read as zeros, like the 91808 bytes behind
        // those clusters.
        const uint64_t valid = 4096 + 10;
        ite::AttrRecord* r = t->AddAttr(ite::FATR_VALID_SIZE, 0);
        std::memcpy(r->Payload(), &valid, 8);
        // Put in between the scan and the creation, because the creation has to see the short
        // valid length: the count of tails to zero is checked right after it.
        t->AppendAttr(fi, r);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK) << job.Log();
        EXPECT_GT(t->GetTailZeroCount(), 0u);
        // Set after the creation, which would otherwise take the break itself, as the test with
        // the pending break shows.
        job.sink.requested = brk;
        job.sink.answer = 6;
        EXPECT_EQ(t->CopyData(&dest, false), brk ? api::ERR_USERBREAK : api::OK) << job.Log();
        t->Release();
        if (brk) continue;
        const std::string got = Icat(target, FlsHfs(target).at("v.bin").inode);
        ASSERT_EQ(got.size(), 100000u);
        EXPECT_EQ(got.substr(0, valid), content.substr(0, valid));
        EXPECT_EQ(got.substr(valid), std::string(100000 - valid, '\0'));
        EXPECT_TRUE(job.HasLine("ValidSize unaligned"));
    }
}

} // namespace

namespace {

TEST_F(CreateHfs, SubPathsCreateAndCopyOneFolderIntoAnother) {
    const apfswriter::Description desc = Source();
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(desc, dir / "src.img", &img, &error)) << error;
    Job job;
    const std::string target = Format(job, "sub.hfs");
    {
        testsupport::FileDisk source(img.path);
        testsupport::FileDisk dest(target, 512, true);
        ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
        ASSERT_EQ(t->Init(&source, nullptr, false), api::OK);
        ASSERT_EQ(t->ScanFS(ite::SCAN_CONVERSION, api::ENC_UTF8, nullptr, nullptr), api::OK);
        // The path names a file, not a folder. The refused call is followed by a real one on the
        // same tree, so a refusal must leave the tree usable.
        EXPECT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, "/docs/small.txt", nullptr, nullptr), api::ERR_INVALIDVALUE);
        ASSERT_EQ(t->BuildTargetTree(&dest, 0, api::ENC_UTF8, "/docs", "/Imported/from docs", nullptr), api::OK)
            << job.Log();
        ASSERT_EQ(t->CopyData(&dest, false), api::OK) << job.Log();
        t->Release();
    }
    const apfstest::Listing want = apfstest::Expected(desc.volumes[0]);
    const auto got = FlsHfs(target);
    EXPECT_FALSE(got.count("latest"));
    EXPECT_FALSE(got.count("docs"));
    size_t files = 0;
    for (const auto& [path, f] : want) {
        // Names with the byte C3 are left out because HFS+ lists them decomposed and the plain
        // lookup would miss them. substr(5) below cuts off "docs/".
        if (path.rfind("docs/", 0) != 0 || f.type != 'r' || path.find('\xC3') != std::string::npos) continue;
        auto it = got.find("Imported/from docs/" + path.substr(5));
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        EXPECT_EQ(Sha(Icat(target, it->second.inode)), f.sha256) << path;
        ++files;
    }
    EXPECT_GE(files, 5u);
    ExpectCleanHfs(target);
}

} // namespace

namespace {

TEST_F(CreateHfs, ATargetThatFillsUpAnswersNoSpaceAndKeepsWhatWasMade) {
    apfswriter::Description d;
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "Full";
    v.entries.push_back(Text("a-first.txt", "first"));
    // 24 MiB cannot fit on the 16 MiB target. The checks rely on the order of the entries: the one
    // before this can still be made, and the one behind it must be missing since creation ends at
    // the error.
    v.entries.push_back(Pattern("b-huge.bin", 24ull << 20, 3));
    v.entries.push_back(Text("c-last.txt", "last"));
    d.volumes.push_back(v);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(d, dir / "src.img", &img, &error)) << error;
    Job job;
    const std::string target = Format(job, "full.hfs", 16ull << 20);
    // The target's own answer comes back unchanged: HFS+ has no free clusters.
    EXPECT_EQ(Convert(job, img.path, 0, target, 0), api::ERR_FS_NOCLUSTERS) << job.Log();
    // The image is listed after a failed conversion, so what was made before the error has to be
    // on the disk and readable.
    const auto got = FlsHfs(target);
    EXPECT_TRUE(got.count("a-first.txt"));
    EXPECT_FALSE(got.count("c-last.txt"));
}

} // namespace
