// Seeded random sequences of whole-volume operations through our NTFS mount
// (directories wide and deep, files written at random offsets, truncated,
// renamed, linked, given named streams, compressed and made sparse, the
// volume filled to the last cluster), followed by an in-memory model. At
// checkpoints the volume is unmounted and must be clean for ntfsfix and our
// checker; ntfsls lists exactly the model's names and ntfscat reads every
// file and stream equal to it. Each failure names the seed and the operation.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fslib/ntfsdir.h"
#include "ntfs3gread.h"
#include "wholefile.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfsmaint.h"
#include "ntfs_check_run.h"
#include "ntfs_mounted_fixture.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using testsupport::Quote;

// The model of one file, held by shared pointer: hard links are several keys in files that point
// at the same Contents, so a write through one name shows under the others, as on the volume.
// Stream names are kept as UTF-16, the form in which Stream passes them to the volume.
struct Contents {
    std::string data;
    std::map<std::u16string, std::string> streams;
};
using ContentsPtr = std::shared_ptr<Contents>;

// One volume and the sequence run on it. The cluster is in bytes. Prepare reads the seed, the
// formatter, the size and the cluster; operations and fill matter to Run alone, so tests that call
// Prepare directly can pass 0 operations.
struct Plan {
    uint32_t seed;
    bool ownFormat;   // our formatter, else mkntfs
    uint32_t megabytes;
    uint32_t cluster;
    int operations;
    bool fill;        // one operation fills the volume to the last cluster
};

// Prefix for failure messages. The seed picks the plan and the operation number says how far to
// replay it.
std::string Where(uint32_t seed, int op, const std::string& what) {
    return "seed " + std::to_string(seed) + " op " + std::to_string(op) + ": " + what;
}

// Paths start with a slash and the root is the empty string, so Parent("/a/b") is "/a" and
// Parent("/a") is "", which OpenDirs takes as the root.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
// True for strict descendants. The slash test keeps siblings with a common prefix apart: "/ab/f"
// is not inside "/a", because the character after the prefix is 'b'. For the root, the empty
// string, every path that starts with a slash is inside.
bool Inside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The first offset where two byte strings differ, for failure messages.
std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    // Runs on to the first offset where the strings agree again, or to the end of the shorter one.
    // For "abXYe" against "abcde" i is 2 and last is 4, so the message gives the extent of the
    // first damaged stretch.
    size_t last = i;
    while (last < got.size() && last < want.size() && got[last] != want[last]) ++last;
    // Prints up to eight bytes from the first difference as decimal numbers, despite the name. A
    // string that ends at i gives nothing, which shows that one side is merely shorter.
    auto hex = [&](const std::string& s) {
        std::string out;
        for (size_t k = i; k < s.size() && k < i + 8; ++k) out += " " + std::to_string(uint8_t(s[k]));
        return out;
    };
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i) + " up to " + std::to_string(last) + ", read" + hex(got) + ", kept" + hex(want);
}

// Drives the mounted volume and a model of it side by side. Prepare makes an empty volume and
// resets the model, Step draws one operation, and each operation applies its change to the volume
// and repeats it in dirs and files only when the volume accepted it. Verify then compares the two
// from outside and through the mount. A mismatch is recorded as a test failure, and the loops stop
// on HasFailure, because after the first divergence later comparisons mean nothing.
class NtfsRandom : public ntfstest::NtfsMounted {
protected:
    // Makes a fresh formatted image, loads it and mounts it with an empty model. The skip and the
    // fatal assertions return from this method only, so callers must test IsSkipped and
    // HasFatalFailure before they touch vol.
    void Prepare(const Plan& p) {
        using testsupport::RunCommand;
        for (const char* tool : {"ntfsls", "ntfscat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        plan = p;
        // Each plan starts the generator anew, so its sequence does not depend on the plans run
        // before it. Names, sizes, choices and file bytes all draw from this one generator: an
        // added or removed draw changes everything that follows for a seed.
        rng.seed(p.seed);
        ASSERT_EQ(RunCommand("rm -f " + Quote(path)), 0);
        ASSERT_TRUE(testsupport::MakeImage(path, uint64_t{p.megabytes} << 20));
        if (p.ownFormat) {
            // The block ends the life of the file device before the image is read back into memory
            // below.
            mainttest::FileDevice file(path);
            ntfstest::FixedTime time;
            ASSERT_EQ(FormatNtfs(&mm, &file, &sm, &time, nullptr, &cap.log, 0, p.cluster, api::ENC_UTF8, nullptr, 0,
                                 nullptr, nullptr),
                      api::OK);
        } else {
            ASSERT_EQ(RunCommand("mkntfs -F -f -q -c " + std::to_string(p.cluster) + " " + Quote(path) + " >/dev/null 2>&1"),
                      0);
        }
        // From here the mount works on a copy of the image in memory, taken after formatting.
        // Replacing dev destroys the former device, so no volume may still be mounted on it.
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
        // The root is in the set from the start as the empty string. Remove and Move skip it, so
        // AnyDir has at least one entry to choose from.
        dirs = {""};
        files.clear();
        counter = 0;
        outOfSpace = false;
        Mount();
    }

    // --- random choices ---
    uint64_t Below(uint64_t n) { return n ? std::uniform_int_distribution<uint64_t>(0, n - 1)(rng) : 0; }
    // Below(100) gives 0 to 99, so Chance(0) is never true and Chance(100) is true each time; both
    // still use up a draw. Below(0) gives 0 without one.
    bool Chance(int percent) { return Below(100) < uint64_t(percent); }
    // Names are unique within a volume: the random part has no dot, and the counter after the dot
    // never repeats. This also rules out two names that differ in case only. One in ten is long,
    // 60 to 199 characters, which with the counter stays under the 255 that NTFS allows and makes
    // the index entries large.
    std::string NewName() {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
        const size_t length = Chance(10) ? 60 + Below(140) : 1 + Below(24);
        std::string name;
        for (size_t i = 0; i < length; ++i) name += kChars[Below(sizeof(kChars) - 1)];
        return name + "." + std::to_string(++counter);
    }
    // Walks the ordered set to a random position. The order depends on the paths alone, so a seed
    // gives the same choice again. The result may be the empty string, the root.
    std::string AnyDir() {
        auto it = dirs.begin();
        std::advance(it, Below(dirs.size()));
        return *it;
    }
    // Takes three directories at random and keeps the one with the most slashes, which pulls new
    // directories downwards and makes the tree deep as well as wide.
    std::string DeepDir() {
        std::string best;
        for (int i = 0; i < 3; ++i) {
            const std::string d = AnyDir();
            if (std::count(d.begin(), d.end(), '/') > std::count(best.begin(), best.end(), '/')) best = d;
        }
        return best;
    }
    // Chooses among names, not files, so a file with several links is drawn more often. The empty
    // string means there are no files, and callers return on it.
    std::string AnyFile() {
        if (files.empty()) return "";
        auto it = files.begin();
        std::advance(it, Below(files.size()));
        return it->first;
    }
    // Sizes are drawn by class so that small and cluster-aligned files are as frequent as large
    // ones: 0 to 699 bytes, 700 to 4699, whole multiples of 4096 up to 65536, then anything below
    // 70000 or 300000. The last class reaches 2 MiB one time in five.
    uint64_t Size() {
        switch (Below(6)) {
        case 0: return Below(700);            // stays in the record
        case 1: return 700 + Below(4000);
        case 2: return 4096 * (1 + Below(16));
        case 3: return Below(70000);
        case 4: return Below(300000);
        default: return Chance(20) ? Below(2u << 20) : Below(100000);
        }
    }
    // Four kinds of content that compress differently: random bytes, a short word repeated, all
    // zeros, and blocks of 4096 that are each either zero or filled with one letter. The last kind
    // puts holes between data for the sparse and compressed paths.
    std::string Data(uint64_t n) {
        std::string d(n, '\0');
        switch (Below(4)) {
        case 0: for (char& c : d) c = char(rng()); break;
        case 1: {
            const std::string word = "w" + std::to_string(Below(1000)) + " ";
            for (size_t i = 0; i < n; ++i) d[i] = word[i % word.size()];
            break;
        }
        case 2: break; // zeros, for sparse conversion and compression
        default:
            for (size_t i = 0; i < n; i += 4096)
                if (Chance(50)) std::fill(d.begin() + i, d.begin() + std::min<size_t>(n, i + 4096), char('a' + Below(26)));
        }
        return d;
    }

    // --- the mount ---
    CDir* Root() { return vol->GetRoot(); }
    // Opens the directories down to dir; the chain is closed by Close.
    api::status_t OpenDirs(const std::string& dir, std::vector<CDir*>& chain) {
        return ntfstest::OpenDirChain(Root(), dir, chain);
    }
    // Closes what OpenDirs opened. An error here is recorded without stopping the test.
    void Close(std::vector<CDir*>& chain) { EXPECT_EQ(ntfstest::CloseDirChain(Root(), chain), api::OK); }
    // An empty chain means the path was the root, which is not part of the chain.
    CDir* Last(const std::vector<CDir*>& chain) { return chain.empty() ? Root() : chain.back(); }
    // Runs use on the open file at path.
    template <class F>
    void WithFile(const std::string& file, F use) {
        // The parent directories stay open for as long as the file does, and the file is closed
        // before them. A fatal assertion inside use leaves only the lambda, so the closing below
        // still happens; callers see the failure through HasFailure.
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(Parent(file), chain), api::OK) << file;
        CFile* f = nullptr;
        const std::string leaf = Leaf(file);
        const api::status_t st = Last(chain)->OpenFile(api::ENC_UTF8, leaf.data(), leaf.size(), &f);
        EXPECT_EQ(st, api::OK) << file;
        if (st == api::OK) {
            use(static_cast<CFileNtfs*>(f));
            EXPECT_EQ(Last(chain)->CloseFile(f), api::OK) << file;
        }
        Close(chain);
    }
    // Two codes count as out of space. Operations other than Write accept them only while
    // outOfSpace is set, so a refusal on a volume with room is a failure.
    static bool Full(api::status_t st) { return st == api::ERR_FS_NOCLUSTERS || st == api::ERR_NOSPACE; }

    // A write of data at offset; a volume out of space may stop it short.
    void Write(CFileNtfs* f, Contents& c, uint64_t offset, const std::string& data) {
        // The volume reports in done how many bytes it wrote. The model takes exactly these, so a
        // short write leaves both sides with the same prefix of data.
        uint64_t done = 0;
        const api::status_t st = f->Write(&offset, &done, data.data(), data.size());
        if (st == api::OK) {
            EXPECT_EQ(done, data.size());
        } else {
            ASSERT_TRUE(Full(st)) << "write of " << data.size() << " at " << offset << " answered " << st;
            ASSERT_LE(done, data.size());
            // Stays set after the write so that the following operations may also be refused.
            // Unfill and Exhaust clear it.
            outOfSpace = true;
        }
        // A gap between the old end and offset becomes zeros. Nothing happens when done is 0: an
        // empty write past the end must not grow the file, and the size comparison at the end
        // checks that.
        if (done && c.data.size() < offset + done) c.data.resize(offset + done, '\0');
        if (done) std::memcpy(c.data.data() + offset, data.data(), done);
        uint64_t size = 0;
        ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
        // Only a failed write may leave the file larger than the bytes it reported. The model then
        // follows the volume, so a test that demands an unchanged size has to compare it
        // separately.
        if (st != api::OK && size > c.data.size()) {
            // Grown before the space ran out: what lies past the written bytes reads as zeros.
            EXPECT_LE(size, offset + data.size());
            c.data.resize(size, '\0');
        }
        EXPECT_EQ(size, c.data.size()) << "write of " << data.size() << " at " << offset << " answered " << st;
    }

    // --- operations; each keeps the model equal to the volume ---
    void MakeDir() {
        const std::string parent = Chance(40) ? DeepDir() : AnyDir(), name = NewName();
        trace = "mkdir " + parent + "/" + name;
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(parent, chain), api::OK);
        const api::status_t st = Last(chain)->CreateDir(api::ENC_UTF8, name.data(), name.size(), nullptr);
        // On a full volume a refusal is accepted and the model keeps no directory. In any other
        // case the call must succeed.
        if (!(outOfSpace && Full(st))) {
            EXPECT_EQ(st, api::OK);
            if (st == api::OK) dirs.insert(parent + "/" + name);
        }
        Close(chain);
    }
    // Files made as the copy engine makes them: the size and valid length
    // first (after an optional reservation), then the valid bytes in pieces.
    void MakeFiles(int count) {
        // All the files of one call go into one directory, so a large count makes its index wide.
        const std::string parent = AnyDir();
        trace = "create " + std::to_string(count) + " in " + parent;
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(parent, chain), api::OK);
        for (int i = 0; i < count && !HasFailure(); ++i) {
            const std::string name = NewName();
            CFile* f = nullptr;
            const api::status_t st = Last(chain)->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f);
            if (outOfSpace && Full(st)) break;
            ASSERT_EQ(st, api::OK) << name;
            auto c = std::make_shared<Contents>();
            files[parent + "/" + name] = c;
            // Batches of more than 8 files use tiny files below 300 bytes: they are there for the
            // number of names, not for the data.
            const uint64_t size = count > 8 ? Below(300) : Size();
            // One file in five gets a valid length shorter than its size. The bytes beyond it are
            // never written and must read as zeros, which is how the model is filled below.
            const uint64_t valid = Chance(20) ? Below(size + 1) : size;
            const bool reserve = size && Chance(15);
            if (count == 1) trace += ": " + name + " size " + std::to_string(size) + " valid " + std::to_string(valid) + (reserve ? " reserved" : "");
            bool ok = true;
            if (size) {
                if (reserve) {
                    FsMapInfo map{};
                    const uint64_t zero = 0;
                    const api::status_t a = f->Allocate(&zero, &size, 1, &map);
                    // The reservation is a hint that the volume may decline as not supported. The
                    // size is set afterwards in either case.
                    EXPECT_TRUE(a == api::OK || a == api::ERR_NOTSUPPORTED || (outOfSpace && Full(a))) << a;
                }
                const api::status_t s = f->SetSize(&size, nullptr, &valid);
                if (outOfSpace && Full(s)) {
                    ok = false;
                } else {
                    EXPECT_EQ(s, api::OK) << "size " << size << " valid " << valid;
                    c->data.assign(size, '\0');
                }
            }
            const std::string data = Data(valid);
            const uint64_t piece = 1 + Below(200000);
            uint64_t at = 0;
            // Writes the valid bytes piece by piece. With valid 250000 and a piece of 100000 the
            // writes start at 0, 100000 and 200000, and substr cuts the last one to 50000 bytes.
            for (; ok && at < valid && !HasFailure() && !outOfSpace; at += piece)
                Write(static_cast<CFileNtfs*>(f), *c, at, data.substr(at, piece));
            // If the volume was full before this operation began, the loop did not run at all: at
            // is still 0 and the file is cut to nothing.
            if (ok && at < valid && !HasFailure()) {
                // Out of space before the valid bytes were all written: the
                // clusters past what was written hold whatever they held, so
                // the file is cut to the written bytes.
                uint64_t written = std::min<uint64_t>(at, c->data.size());
                EXPECT_EQ(f->SetSize(&written, nullptr, nullptr), api::OK);
                c->data.resize(written);
            }
            EXPECT_EQ(Last(chain)->CloseFile(f), api::OK);
        }
        Close(chain);
    }
    void WriteAt() {
        const std::string file = AnyFile();
        if (file.empty()) return;
        Contents& c = *files[file];
        const uint64_t size = Chance(80) ? Size() : Below(20000);
        // Up to and including the current size, so a write may overwrite, straddle the end or
        // append exactly. One in five then gets an offset at or beyond the end instead, up to 1
        // MiB away.
        uint64_t offset = Below(c.data.size() + 1);
        if (Chance(20)) offset = c.data.size() + Below(Chance(50) ? 1u << 20 : 20000); // a gap past the end
        trace = "write " + std::to_string(size) + " at " + std::to_string(offset) + " of " + file;
        const std::string data = Data(size);
        WithFile(file, [&](CFileNtfs* f) { Write(f, c, offset, data); });
    }
    // Appends to a few files in turn so that their runs interleave.
    void Interleave() {
        std::vector<std::string> which;
        for (int i = 0; i < 3 && !files.empty(); ++i) which.push_back(AnyFile());
        // AnyFile can return the same name more than once; sorting and unique leave each name
        // once. Two links of one file may both remain, which is harmless because the end of the
        // data is looked up again for each append.
        std::sort(which.begin(), which.end());
        which.erase(std::unique(which.begin(), which.end()), which.end());
        if (which.empty()) return;
        const int rounds = 20 + int(Below(180));
        // One or two clusters at a time, with the files taking turns. Neighbouring clusters then
        // tend to belong to different files, and the run lists grow long.
        const uint64_t piece = uint64_t{plan.cluster} * (1 + Below(2));
        trace = "interleave " + std::to_string(rounds) + " x " + std::to_string(piece);
        for (const std::string& file : which) trace += " " + file;
        for (int r = 0; r < rounds && !HasFailure() && !outOfSpace; ++r)
            for (const std::string& file : which) {
                Contents& c = *files[file];
                const std::string data = Data(piece);
                WithFile(file, [&](CFileNtfs* f) { Write(f, c, c.data.size(), data); });
                if (outOfSpace) break;
            }
    }
    void Truncate() {
        const std::string file = AnyFile();
        if (file.empty()) return;
        Contents& c = *files[file];
        // Half the calls shrink the file or keep its size, the other half grow it by up to 9000
        // bytes or 1 MiB. Grown bytes must read as zeros, also where the file held data before an
        // earlier cut.
        uint64_t size = Chance(50) ? Below(c.data.size() + 1) : c.data.size() + Below(Chance(30) ? 1u << 20 : 9000);
        trace = "truncate " + file + " from " + std::to_string(c.data.size()) + " to " + std::to_string(size);
        WithFile(file, [&](CFileNtfs* f) {
            const api::status_t st = f->SetSize(&size, nullptr, nullptr);
            if (outOfSpace && Full(st)) return;
            EXPECT_EQ(st, api::OK);
            if (st == api::OK) c.data.resize(size, '\0');
        });
    }
    void Remove() {
        if (Chance(70) && !files.empty()) {
            const std::string file = AnyFile(), leaf = Leaf(file);
            trace = "unlink " + file;
            std::vector<CDir*> chain;
            ASSERT_EQ(OpenDirs(Parent(file), chain), api::OK);
            EXPECT_EQ(Last(chain)->Unlink(api::ENC_UTF8, leaf.data(), leaf.size(), nullptr), api::OK);
            // Removes one name. The Contents live on as long as another link holds the pointer, as
            // the file does on the volume.
            files.erase(file);
            Close(chain);
            return;
        }
        const std::string dir = AnyDir();
        if (dir.empty()) return;
        // Emptiness is worked out from the model, before the volume is asked. A directory with
        // anything below it must answer ERR_DIRNOTEMPTY and stay.
        bool empty = true;
        for (const auto& [f, c] : files) empty = empty && !Inside(f, dir);
        for (const std::string& d : dirs) empty = empty && !Inside(d, dir);
        trace = "rmdir " + dir + (empty ? "" : " (not empty)");
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(Parent(dir), chain), api::OK);
        const std::string leaf = Leaf(dir);
        const api::status_t st = Last(chain)->Unlink(api::ENC_UTF8, leaf.data(), leaf.size(), nullptr);
        EXPECT_EQ(st, empty ? api::OK : api::ERR_DIRNOTEMPTY);
        if (empty && st == api::OK) dirs.erase(dir);
        Close(chain);
    }
    // Deletes most names of a wide directory so that its index shrinks.
    void Purge() {
        const std::string dir = AnyDir();
        // The names are collected first, because files is changed while they are deleted. The
        // shuffle takes the entries out of the index in random order and not from one end.
        std::vector<std::string> victims;
        for (const auto& [f, c] : files)
            if (Parent(f) == dir && Chance(85)) victims.push_back(f);
        std::shuffle(victims.begin(), victims.end(), rng);
        trace = "purge " + std::to_string(victims.size()) + " in " + dir;
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(dir, chain), api::OK);
        for (const std::string& f : victims) {
            const std::string leaf = Leaf(f);
            EXPECT_EQ(Last(chain)->Unlink(api::ENC_UTF8, leaf.data(), leaf.size(), nullptr), api::OK) << f;
            files.erase(f);
        }
        Close(chain);
    }
    void Move() {
        // A quarter of the moves take a directory, provided there is one besides the root. AnyDir
        // may still draw the root, which gives the empty string, and the move is skipped.
        const bool dir = Chance(25) && dirs.size() > 1;
        std::string from = dir ? AnyDir() : AnyFile();
        if (from.empty()) return;
        const std::string to = AnyDir(), name = Chance(20) ? Leaf(from) : NewName();
        // A directory cannot go into itself or below itself: moving "/a" to "/a/b" would cut the
        // subtree off from the root. The volume must refuse this, and the model stays as it is.
        const bool loop = dir && (to == from || Inside(to, from));
        bool taken = false;
        for (const auto& [f, c] : files) taken = taken || f == to + "/" + name;
        for (const std::string& d : dirs) taken = taken || d == to + "/" + name;
        // A move onto its own present name does not count as taken. It must succeed, and the
        // model's Rename then changes nothing.
        taken = taken && to + "/" + name != from;
        trace = "rename " + from + " to " + to + "/" + name + (loop ? " (into itself)" : taken ? " (taken)" : "");
        std::vector<CDir*> source, target;
        ASSERT_EQ(OpenDirs(Parent(from), source), api::OK);
        ASSERT_EQ(OpenDirs(to, target), api::OK);
        const std::string leaf = Leaf(from);
        const api::status_t st =
            Last(source)->Rename(api::ENC_UTF8, leaf.data(), leaf.size(), nullptr, Last(target), name.data(), name.size());
        if (loop || taken) {
            EXPECT_NE(st, api::OK);
        } else if (!(outOfSpace && Full(st))) {
            EXPECT_EQ(st, api::OK);
            if (st == api::OK) Rename(from, to + "/" + name);
        }
        Close(target);
        Close(source);
    }
    // Applies an accepted rename to the model. For a directory all paths below it change as well:
    // from "/a" to "/c/x" turns "/a/b/f" into "/c/x/b/f". The containers are rebuilt because the
    // paths are their keys, and the Contents pointers are carried over, so links stay joined.
    void Rename(const std::string& from, const std::string& to) {
        std::map<std::string, ContentsPtr> movedFiles;
        for (const auto& [f, c] : files)
            movedFiles[f == from ? to : Inside(f, from) ? to + f.substr(from.size()) : f] = c;
        files = movedFiles;
        std::set<std::string> movedDirs;
        for (const std::string& d : dirs) movedDirs.insert(d == from ? to : Inside(d, from) ? to + d.substr(from.size()) : d);
        dirs = movedDirs;
    }
    void Link() {
        const std::string file = AnyFile();
        if (file.empty()) return;
        const std::string to = AnyDir(), name = NewName();
        trace = "link " + file + " as " + to + "/" + name;
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(to, chain), api::OK);
        WithFile(file, [&](CFileNtfs* f) {
            const api::status_t st = Last(chain)->CreateLink(f, api::ENC_UTF8, name.data(), name.size());
            if (outOfSpace && Full(st)) return;
            EXPECT_EQ(st, api::OK);
            // Both names now share one Contents, so later checks demand equal data and equal
            // streams under each.
            if (st == api::OK) files[to + "/" + name] = files[file];
        });
        Close(chain);
    }
    void Stream() {
        const std::string file = AnyFile();
        if (file.empty()) return;
        static const std::u16string kNames[] = {u"alt", u"Zone.Identifier", u"s2"};
        const std::u16string name = kNames[Below(3)];
        Contents& c = *files[file];
        const bool drop = Chance(25) && c.streams.count(name);
        // Indexing may add an empty entry for a stream that is new. It cannot stay behind as a
        // stray: the lambda either erases it or fills it. Offsets reach up to 99 bytes beyond the
        // stream's present end.
        const uint64_t offset = Chance(70) ? 0 : Below(c.streams[name].size() + 100);
        const std::string data = Data(Chance(70) ? Below(600) : Below(40000));
        trace = std::string(drop ? "delete" : "write") + " stream " + std::to_string(name.size()) + " of " + file;
        WithFile(file, [&](CFileNtfs* f) {
            if (drop) {
                EXPECT_EQ(f->DeleteStream(api::ENC_UTF16, name.data(), name.size()), api::OK);
                c.streams.erase(name);
                return;
            }
            uint64_t done = 0;
            const api::status_t st = f->WriteStream(api::ENC_UTF16, name.data(), name.size(), &offset, data.data(),
                                                     data.size(), &done);
            if (outOfSpace && Full(st)) {
                // Partial stream writes out of space are not followed; the stream is dropped.
                EXPECT_EQ(f->DeleteStream(api::ENC_UTF16, name.data(), name.size()), api::OK);
                c.streams.erase(name);
                return;
            }
            EXPECT_EQ(st, api::OK);
            std::string& s = c.streams[name];
            if (st == api::OK) {
                EXPECT_EQ(done, data.size());
                // The stream grows but never shrinks: writing 10 bytes at 0 into a stream of 600
                // keeps the other 590. A gap before the offset is filled with zeros.
                if (s.size() < offset + data.size()) s.resize(offset + data.size(), '\0');
                std::memcpy(s.data() + offset, data.data(), data.size());
            }
        });
    }
    void Convert() {
        const std::string file = AnyFile();
        if (file.empty()) return;
        const int what = int(Below(3));
        trace = std::string(what == 0 ? "compress " : what == 1 ? "uncompress " : "sparse ") + file;
        // The model is not touched: compressing, uncompressing and making sparse change how the
        // bytes are stored, not the bytes or the size. The next Verify shows whether this held.
        WithFile(file, [&](CFileNtfs* f) {
            api::status_t st;
            if (what == 2) {
                uint32_t released = 0;
                st = f->MakeSparse(nullptr, &released);
            } else {
                st = f->SetCompressed(what == 0 ? 1 : 0);
            }
            EXPECT_TRUE(st == api::OK || (outOfSpace && Full(st))) << st;
        });
    }
    // One file written until the volume has no cluster left.
    void Fill() {
        std::vector<CDir*> chain;
        const std::string name = NewName();
        trace = "fill /" + name;
        CFile* f = nullptr;
        ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK);
        auto c = std::make_shared<Contents>();
        files["/" + name] = c;
        // Remembered so that Exhaust and the tests can find the file again.
        filled = "/" + name;
        const uint64_t piece = 1 + Below(1u << 20);
        // The limit turns a volume that never reports being full into a failure of the check below
        // instead of an endless loop. Write sets outOfSpace when the space ends and keeps the part
        // that still fitted.
        for (int i = 0; i < 10000 && !outOfSpace && !HasFailure(); ++i) {
            std::string data(piece, '\0');
            // Through a plain pointer: the string's checked iterators cost
            // more than the generator in the sanitizer tree.
            char* out = data.data();
            for (size_t k = 0; k < piece; ++k) out[k] = char(rng());
            Write(static_cast<CFileNtfs*>(f), *c, c->data.size(), data);
        }
        EXPECT_TRUE(outOfSpace);
        EXPECT_EQ(Root()->CloseFile(f), api::OK);
    }
    // After Fill: the filled file grows by single clusters until the
    // allocator has none left, also none from the MFT zone it gives up.
    void Exhaust() {
        // Fill leaves the flag set, and the loop would not run at all without this reset. Fill can
        // stop at a refused large piece, so single clusters are used to take what is left.
        outOfSpace = false;
        Contents& c = *files[filled];
        WithFile(filled, [&](CFileNtfs* f) {
            for (int i = 0; i < 100000 && !outOfSpace && !HasFailure(); ++i)
                Write(f, c, c.data.size(), std::string(plan.cluster, 'z'));
        });
        EXPECT_TRUE(outOfSpace);
    }
    // Space comes back: the largest file goes.
    void Unfill() {
        std::string biggest;
        // The largest by length in the model, which need not be the file that Fill made if later
        // operations grew another one.
        for (const auto& [f, c] : files)
            if (biggest.empty() || c->data.size() > files[biggest]->data.size()) biggest = f;
        trace = "unfill " + biggest;
        std::vector<CDir*> chain;
        ASSERT_EQ(OpenDirs(Parent(biggest), chain), api::OK);
        const std::string leaf = Leaf(biggest);
        EXPECT_EQ(Last(chain)->Unlink(api::ENC_UTF8, leaf.data(), leaf.size(), nullptr), api::OK);
        // Its other names keep the data; the model drops them all.
        const ContentsPtr gone = files[biggest];
        files.erase(biggest);
        // The space returns only with the last name, so every other link of the same Contents is
        // unlinked too. The pointer in gone identifies them after the first name has left the map.
        for (auto it = files.begin(); it != files.end();) {
            if (it->second == gone) {
                const std::string other = Leaf(it->first);
                std::vector<CDir*> at;
                EXPECT_EQ(OpenDirs(Parent(it->first), at), api::OK);
                EXPECT_EQ(Last(at)->Unlink(api::ENC_UTF8, other.data(), other.size(), nullptr), api::OK);
                Close(at);
                it = files.erase(it);
            } else {
                ++it;
            }
        }
        Close(chain);
        // From here a refusal for want of space is a failure again.
        outOfSpace = false;
    }

    // --- checkpoints ---
    // Unmounts, has the outside readers and our checker compare the image
    // with the model, and mounts again.
    // Midway the outside reader reads a sample of the names (every file
    // still reads back through our mount); at the end it reads them all.
    void Verify(int op, bool all = false) {
        SCOPED_TRACE(Where(plan.seed, op, "checkpoint"));
        // The outside tools open the image by its path and the checker reads dev, so the volume
        // must be unmounted before any of them looks.
        Unmount();
        int rc = 0;
        const std::string fix = Tool("ntfsfix -n " + Quote(path), &rc);
        EXPECT_EQ(rc, 0) << fix;
        EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
        // Without its first letter the word matches both "Error" and "error".
        EXPECT_EQ(fix.find("rror"), std::string::npos) << fix;
        auto check = ntfstest::RunCheck(dev.get(), false);
        EXPECT_EQ(check->status, api::OK) << check->Lines();
        EXPECT_EQ(check->result.status, FS_CHECK_CLEAN) << check->Lines();
        // Checking alone must not change the volume.
        EXPECT_EQ(check->writes, 0u);
        // Names: ntfsls -R prints each directory's path, then its entries.
        std::set<std::string> want, got;
        // Directories carry a trailing slash, as ntfsls -F prints them. A file in place of a
        // directory of the same name therefore shows up as a difference.
        for (const std::string& d : dirs)
            if (!d.empty()) want.insert(d + "/");
        for (const auto& [f, c] : files) want.insert(f);
        std::string listing;
        EXPECT_EQ(testsupport::RunCommand("ntfsls -R -F " + Quote(path) + " 2>/dev/null", &listing), 0);
        std::istringstream lines(listing);
        std::string current;
        for (std::string l; std::getline(lines, l);) {
            if (l.empty()) continue;
            // A heading such as "/a/b:" sets the directory for the lines that follow. Generated
            // names contain no colon, so an entry cannot be taken for one. The root's heading "/:"
            // is reduced to the empty string, which matches the model's paths.
            if (l.back() == ':' && l[0] == '/') {
                current = l.substr(0, l.size() - 1);
                if (current.back() == '/') current.pop_back();
                continue;
            }
            if (l == "./" || l == "../") continue;
            // The system files of the root, such as $MFT, are not in the model. Names that start
            // with a dollar sign are skipped in the root only; anywhere else they would be
            // reported as extra.
            if (current.empty() && l[0] == '$') continue;
            std::string name = l;
            // Drops the type marks that -F adds to other kinds of entries. No name the tests
            // create ends in one of these characters.
            if (name.back() == '*' || name.back() == '@' || name.back() == '|' || name.back() == '=') name.pop_back();
            got.insert(current + "/" + name);
        }
        std::vector<std::string> missing, extra;
        // Both directions are needed: a name the volume lost and a name it should no longer have
        // are different errors. set_difference needs sorted input, which the sets give.
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << (missing.empty() ? "" : missing[0]);
        EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first " << (extra.empty() ? "" : extra[0]);
        // Contents of the names and their streams, through one read-only
        // ntfs-3g mount where FUSE is at hand (then every name is read),
        // else ntfscat for a sample; ntfscat also reads what the mount cannot.
        testsupport::Ntfs3gReadMount reader;
        const bool mounted = reader.Mount(path);
        // A sample of about 24 names: with 100 files the step is 5, so 20 are read. Files with
        // named streams are read whatever the step.
        const size_t step = all || mounted ? 1 : files.size() / 24 + 1;
        size_t index = 0;
        for (const auto& [f, c] : files) {
            if (index++ % step != 0 && c->streams.empty()) continue;
            std::string out;
            if (!reader.Read(f, "", &out)) {
                EXPECT_EQ(testsupport::RunCommand("ntfscat " + Quote(path) + " " + Quote(f), &out), 0) << f;
            }
            EXPECT_TRUE(out == c->data) << f << ": " << FirstDifference(out, c->data);
            for (const auto& [s, data] : c->streams) {
                // Narrowing character by character is enough because the stream names are plain
                // ASCII.
                const std::string stream(s.begin(), s.end());
                if (!reader.Read(f, stream, &out)) {
                    EXPECT_EQ(testsupport::RunCommand("ntfscat -a 0x80 -n " + Quote(stream) + " " + Quote(path) + " " +
                                                          Quote(f),
                                                      &out),
                              0)
                        << f << ":" << stream;
                }
                EXPECT_TRUE(out == data) << f << ":" << stream << ": " << FirstDifference(out, data);
            }
        }
        if (mounted) {
            EXPECT_EQ(reader.Unmount(), 0);
        }
        Mount();
        // Our mount reads the same.
        for (const auto& [f, c] : files) {
            if (HasFailure()) break;
            // The names f and c are captured explicitly because C++17 does not let a lambda
            // capture structured bindings by default.
            WithFile(f, [&, &f = f, &c = c](CFileNtfs* file) {
                uint64_t size = 0, done = 0, zero = 0;
                ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::OK);
                EXPECT_EQ(size, c->data.size()) << f;
                std::string out(size, '\0');
                EXPECT_EQ(file->Read(&zero, &done, out.data(), size), api::OK) << f;
                EXPECT_TRUE(out == c->data) << f << ": " << FirstDifference(out, c->data);
            });
        }
    }

    // The volume's last log lines, for the failure message.
    std::string LastLog() {
        // At most the last 30 lines; with fewer, the loop starts at 0.
        const auto& lines = cap.stream.lines;
        std::string out;
        for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    void Run(const Plan& p) {
        Prepare(p);
        if (IsSkipped() || HasFatalFailure()) return;
        // With 120 operations the fill comes at number 60. Without a fill the value -1 matches no
        // operation.
        const int fillAt = p.fill ? p.operations / 2 : -1;
        for (int op = 0; op < p.operations && !HasFailure(); ++op) {
            trace.clear();
            if (op == fillAt) {
                Fill();
                if (!HasFailure()) {
                    // Full: a few operations must fail cleanly or succeed.
                    for (int i = 0; i < 6 && !HasFailure(); ++i) Step(op);
                    Verify(op);
                    Unfill();
                }
            } else {
                Step(op);
            }
            if (HasFailure()) ADD_FAILURE() << Where(p.seed, op, trace) << "\n" << LastLog();
            // For 120 operations the interval is 41, so checkpoints follow operations 40 and 81;
            // the complete one comes after the loop.
            if (!HasFailure() && (op + 1) % (p.operations / 3 + 1) == 0) Verify(op);
        }
        if (!HasFailure()) Verify(p.operations, true);
    }
    void Step(int op) {
        SCOPED_TRACE(Where(plan.seed, op, "operation"));
        const uint64_t pick = Below(100);
        // The limits add up, so each share is the distance to the one before: 8 of 100 for
        // directories, 14 for new files, 22 for writes, down to the last 6 for a remount. Changing
        // one limit changes what every seed does.
        if (pick < 8) MakeDir();
        else if (pick < 22) MakeFiles(Chance(10) ? 30 + int(Below(150)) : 1);
        else if (pick < 44) WriteAt();
        else if (pick < 48) Interleave();
        else if (pick < 56) Truncate();
        else if (pick < 64) Remove();
        else if (pick < 66) Purge();
        else if (pick < 74) Move();
        else if (pick < 80) Link();
        else if (pick < 87) Stream();
        else if (pick < 94) Convert();
        else {
            trace = "remount";
            Unmount();
            Mount();
        }
    }

    Plan plan{};
    std::mt19937 rng;
    uint64_t counter = 0;
    // Set by Write when the volume refuses for want of space. While it is set, refusals are
    // allowed and the loops that write in pieces stop early.
    bool outOfSpace = false;
    // The operation under way in words, written before the volume is called so that a failure
    // message can name it.
    std::string trace;
    // Full paths without a trailing slash; the root is the empty string.
    std::set<std::string> dirs;
    // One entry for each name, so a file with two links appears twice with the same pointer.
    std::map<std::string, ContentsPtr> files;
    std::string filled; // the file of the last Fill
};

const Plan kPlans[] = {
    {1, false, 32, 4096, 120, true},
    {2, true, 32, 4096, 120, false},
    {3, false, 48, 1024, 100, false},
    {4, true, 48, 2048, 100, true},
    {107, true, 48, 4096, 150, false},
    {204, false, 32, 1024, 250, true},
};

TEST_F(NtfsRandom, SequencesFollowTheModel) {
    // Plans are taken from the front of the table, as many as Entries answers, so the order of the
    // table decides which ones a shorter run covers.
    for (size_t i = 0; i < testsupport::Entries(std::size(kPlans), 2); ++i) {
        const Plan& p = kPlans[i];
        Run(p);
        if (IsSkipped() || HasFailure()) return;
        // Verify ends with the volume mounted again. It has to go before the next Prepare replaces
        // the device beneath it.
        vol->Destroy();
        vol = nullptr;
    }
}

// Compressing a file on a full volume fails for want of clusters and leaves
// the file and the volume's bitmap as they were.
TEST_F(NtfsRandom, CompressOnAFullVolumeKeepsTheFile) {
    Prepare({6, true, 32, 1024, 0, true});
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string name = "kept";
    CFile* f = nullptr;
    ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK);
    auto c = std::make_shared<Contents>();
    files["/" + name] = c;
    std::string data(3u << 20, '\0');
    // Random bytes do not compress, so the conversion cannot get by with fewer clusters than the
    // file has now.
    for (char& b : data) b = char(rng());
    Write(static_cast<CFileNtfs*>(f), *c, 0, data);
    EXPECT_EQ(Root()->CloseFile(f), api::OK);
    Fill();
    ASSERT_TRUE(outOfSpace);
    WithFile("/" + name, [&](CFileNtfs* file) {
        const api::status_t st = file->SetCompressed(1);
        EXPECT_TRUE(Full(st)) << st;
    });
    Verify(0, true);
}

// A write past the end whose gap takes the last free clusters fails for want
// of space and leaves the file's size as it was.
TEST_F(NtfsRandom, WritePastTheEndOfAFullVolume) {
    Prepare({7, true, 32, 1024, 0, true});
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string small = "small";
    ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, small.data(), small.size(), nullptr), api::OK);
    files["/" + small] = std::make_shared<Contents>();
    // 64 clusters of 1024 bytes, held until the volume is full and then given back, so that the
    // free space has a known source.
    WithFile("/" + small, [&](CFileNtfs* f) { Write(f, *files["/" + small], 0, std::string(65536, 'x')); });
    Fill();
    ASSERT_TRUE(outOfSpace);
    WithFile("/" + small, [&](CFileNtfs* f) {
        uint64_t zero = 0;
        EXPECT_EQ(f->SetSize(&zero, nullptr, nullptr), api::OK);
        files["/" + small]->data.clear();
    });
    // The local name hides the member. The file sought is the one besides "/small", the only two
    // that exist here.
    std::string filled;
    for (const auto& [f, kept] : files)
        if (f != "/" + small) filled = f;
    Contents& c = *files[filled];
    const uint64_t size = c.data.size();
    // The gap of 1 MiB needs 1024 clusters where about 64 are free, so the space ends within the
    // gap, before any of the 3000 bytes is placed.
    WithFile(filled, [&](CFileNtfs* f) { Write(f, c, size + (1u << 20), std::string(3000, 'y')); });
    // Write lets the model follow a file that grew before it failed, so only this comparison with
    // the size saved before shows that the file did not grow.
    EXPECT_EQ(c.data.size(), size);
    Verify(0, true);
}

// Making one file sparse between two writes into the same frame of a
// compressed file leaves that file's data as written.
TEST_F(NtfsRandom, SparseBetweenWritesOfACompressedFrame) {
    Prepare({8, true, 32, 2048, 0, false});
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"packed", "plain"}) {
        ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, name, std::strlen(name), nullptr), api::OK);
        files["/" + std::string(name)] = std::make_shared<Contents>();
    }
    Contents& packed = *files["/packed"];
    // With clusters of 2048 bytes a frame of 16 clusters holds 32768, so the 20000 bytes and both
    // later writes, at 5000 and at 6000, fall into the first frame.
    std::string data(20000, '\0');
    for (char& b : data) b = char(rng());
    WithFile("/packed", [&](CFileNtfs* f) {
        EXPECT_EQ(f->SetCompressed(1), api::OK);
        Write(f, packed, 0, data);
        Write(f, packed, 5000, std::string(100, 'a'));
    });
    WithFile("/plain", [&](CFileNtfs* f) {
        Write(f, *files["/plain"], 0, std::string(16384, '\0'));
        uint32_t released = 0;
        EXPECT_EQ(f->MakeSparse(nullptr, &released), api::OK);
    });
    // The file has been closed and opened again since its last write, and the other file was
    // converted in between. The frame must still be read, changed and stored whole.
    WithFile("/packed", [&](CFileNtfs* f) { Write(f, packed, 6000, std::string(100, 'b')); });
    Verify(0, true);
}

// A write past the end of a sparse file on a full volume zeroes the gap and
// then finds no cluster for its data: it fails with nothing written and the
// file keeps its size, in its record and in the entries of both its names
// (seed 204: the size grew and the directories kept the old one).
TEST_F(NtfsRandom, FailedWritePastTheEndOfASparseFile) {
    Prepare({9, true, 32, 1024, 0, true});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Root()->CreateDir(api::ENC_UTF8, "d", 1, nullptr), api::OK);
    dirs.insert("/d");
    ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, "holey", 5, nullptr), api::OK);
    auto c = std::make_shared<Contents>();
    // Two names, one Contents: the link itself is made further down, while the file is open.
    files["/holey"] = files["/d/other"] = c;
    std::string data(65536, '\0');
    // The second half stays zero, 32 clusters that MakeSparse can release, which is why released
    // must be above 0.
    for (size_t i = 0; i < data.size() / 2; ++i) data[i] = char(rng());
    std::vector<CDir*> chain;
    ASSERT_EQ(OpenDirs("/d", chain), api::OK);
    WithFile("/holey", [&](CFileNtfs* f) {
        Write(f, *c, 0, data);
        uint32_t released = 0;
        EXPECT_EQ(f->MakeSparse(nullptr, &released), api::OK);
        EXPECT_GT(released, 0u);
        EXPECT_EQ(Last(chain)->CreateLink(f, api::ENC_UTF8, "other", 5), api::OK);
    });
    Close(chain);
    Fill();
    // Fill alone may leave a few clusters free, enough for part of the data. The test needs the
    // very first cluster of the write to be refused.
    Exhaust();
    WithFile("/d/other", [&](CFileNtfs* f) {
        uint64_t offset = data.size() + 300000, done = 0;
        std::string more(20000, '\0');
        for (char& b : more) b = char(rng());
        // Called directly and not through Write, which would accept a partial write and a grown
        // size. Here nothing may be written and the size must stay at 65536.
        EXPECT_TRUE(Full(f->Write(&offset, &done, more.data(), more.size())));
        EXPECT_EQ(done, 0u);
        uint64_t size = 0;
        EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
        EXPECT_EQ(size, data.size());
    });
    Verify(0, true);
}

// A compressed write whose later frames find no clusters keeps the frames
// written before: the write answers their bytes, the size ends with them and
// the compressed total counts exactly the clusters the runs hold.
TEST_F(NtfsRandom, CompressedWriteRunningOutPartWay) {
    Prepare({10, false, 32, 1024, 0, true});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, "packed", 6, nullptr), api::OK);
    auto c = std::make_shared<Contents>();
    files["/packed"] = c;
    WithFile("/packed", [&](CFileNtfs* f) {
        EXPECT_EQ(f->SetCompressed(1), api::OK);
        Write(f, *c, 0, "head");
    });
    Fill();
    Exhaust();
    // 40 clusters come back: at most two raw frames of 16 fit.
    const uint64_t free = vol->GetClusterBitmap()->GetFreeCount();
    WithFile(filled, [&](CFileNtfs* f) {
        // Taking off a whole number of clusters frees exactly 40 whatever the size's remainder:
        // 100500 bytes need 99 clusters, and 59540 bytes need 59. The exact count is asserted
        // below.
        uint64_t size = files[filled]->data.size() - 40 * 1024;
        ASSERT_EQ(f->SetSize(&size, nullptr, nullptr), api::OK);
        files[filled]->data.resize(size);
    });
    ASSERT_EQ(vol->GetClusterBitmap()->GetFreeCount(), free + 40);
    // Five frames of random data ask for 80 clusters. Two of them take 32, and the 8 that remain
    // cannot hold a third.
    std::string data(5 * 16384, '\0');
    for (char& b : data) b = char(rng());
    WithFile("/packed", [&](CFileNtfs* f) {
        uint64_t offset = 0, done = 0;
        EXPECT_TRUE(Full(f->Write(&offset, &done, data.data(), data.size())));
        EXPECT_GT(done, 0u);
        EXPECT_LE(done, 2u * 16384);
        // Frames are stored whole or not at all, so the written length ends on a frame boundary.
        EXPECT_EQ(done % 16384, 0u);
        // At least one frame was written, so the four bytes of the old content are covered and the
        // new data alone is left.
        c->data = data.substr(0, done);
        uint64_t size = 0;
        EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
        EXPECT_EQ(size, done);
    });
    Verify(0, true);
}

// A move whose new entry finds no cluster for the target's index keeps the
// file under its old name.
TEST_F(NtfsRandom, MoveIntoAFullIndexKeepsTheOldName) {
    Prepare({5, false, 32, 4096, 0, true});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(Root()->CreateDir(api::ENC_UTF8, "target", 6, nullptr), api::OK);
    dirs.insert("/target");
    std::vector<std::string> names;
    for (char c = 'a'; c < 'k'; ++c) {
        // Ten names of 200 characters, 400 bytes each in UTF-16. Together they outgrow what the
        // directory can keep in its own record, so at some point the target's index needs a
        // cluster.
        names.push_back(std::string(200, c));
        ASSERT_EQ(Root()->CreateFile(api::ENC_UTF8, names.back().data(), names.back().size(), nullptr), api::OK);
        files["/" + names.back()] = std::make_shared<Contents>();
    }
    Fill();
    ASSERT_TRUE(outOfSpace);
    std::vector<CDir*> chain;
    ASSERT_EQ(OpenDirs("/target", chain), api::OK);
    int refused = 0;
    for (const std::string& name : names) {
        const api::status_t st =
            Root()->Rename(api::ENC_UTF8, name.data(), name.size(), nullptr, Last(chain), name.data(), name.size());
        if (st == api::OK) {
            // The first moves may still fit without a new cluster, and the model follows each that
            // succeeds.
            Rename("/" + name, "/target/" + name);
            continue;
        }
        EXPECT_TRUE(Full(st)) << st;
        ++refused;
        break;
    }
    Close(chain);
    // Proves that the refusal was reached; if all ten moves fitted, the test would have shown
    // nothing. Verify then finds the refused file under its old name and not in the target.
    EXPECT_EQ(refused, 1);
    Verify(0, true);
}

} // namespace
