// Seeded random whole-volume operations on fresh HFS+ volumes of our
// formatter, against a model in memory: files written at random offsets and
// truncated, wide and deep directories, renames and moves, hard links,
// symbolic links, extended attributes inline and in blocks, resource forks,
// files unlinked while open and a volume filled until it refuses. Remounts
// read everything back through our own volume; at checkpoints our checker
// must find nothing to fix and sleuthkit must list and read the same tree.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>
#include "fslib/chkhfs.h"
#include "hfs_fresh_volume.h"
#include "sanitized.h"
#include "tskrecover.h"

namespace {

using namespace VORN;
using hfstest::kMiB;

// One object of the model. Paths point to it by number, so the hard links of a file share a single
// Node and a write through one path shows through all of them. The default constructor is what
// lets the map create a Node in place.
struct Node {
    Node() = default;
    explicit Node(char k, std::string d = {}) : kind(k), data(std::move(d)) {}
    char kind = 'f'; // 'd' directory, 'f' file, 'l' symbolic link
    // For a symbolic link, data holds the target text. rsrc is changed only by the resource
    // variants of WriteFile and Truncate, which pick files alone.
    std::string data, rsrc;
    std::map<std::string, std::string> xattrs;
};

// One reproducible run. Start seeds the generator from seed and the choices are drawn from it, so
// adding, dropping or reordering a draw anywhere turns the rest of the sequence into a different
// one.
struct Variant {
    const char* name;
    uint32_t seed;
    bool journaled;
    bool caseSensitive;
    uint64_t size;
    int ops;
    // Run spaces these by ops / (checkpoints + 1): 1500 operations with 3 checkpoints give a check
    // after operations 374, 749 and 1124, counted from 0.
    int checkpoints; // outside checks before the final one
};

// Coverage of what the sequences reached, summed over a test.
struct Reached {
    // The first two hold the highest value that Note saw after a step; the others are counters.
    // attrForks counts accepted values longer than 72 bytes.
    uint64_t overflowRecords = 0, catalogDepth = 0, attrForks = 0, noSpace = 0, links = 0, openUnlinks = 0;
    uint64_t fshfsinfoSkipped = 0;
};

// "a/b/c" gives "a/b", and "a" gives "", the root. The root's own parent is "" too, so searches by
// parent have to leave the empty path out.
std::string Parent(const std::string& path) {
    const size_t at = path.rfind('/');
    return at == std::string::npos ? "" : path.substr(0, at);
}
std::string Base(const std::string& path) {
    const size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}
// Paths carry no leading slash, because the root is the empty string: Join("", "a") is "a" and not
// "/a". The keys of names rely on this form.
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
// Folds ASCII letters only, which is enough for names that NewName draws from ASCII. The cast to
// uint8_t matters because tolower is undefined for negative char values.
std::string Fold(std::string s) {
    for (char& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
}
// Each unit of the name is narrowed to one char, which loses nothing for the ASCII names used
// here.
std::string NameOf(const FSObjectInfo& info) {
    std::string s;
    for (uint16_t i = 0; i < info.longNameLength; i++) s += char(info.longName[i]);
    return s;
}

// Fixture that keeps a mounted volume and a model of it side by side. Each operation picks its
// target from the model, calls the file system, derives from the model which status is right and
// changes the model only when the call was accepted. VerifyMounted and VerifyOutside then compare
// the two. An operation closes what it opened before it returns, so that a remount can follow any
// step.
class HfsRandom : public hfstest::FreshVolume {
protected:
    // --- the volume --------------------------------------------------------------------
    void Start(const Variant& v) {
        variant = v;
        // Seeding here makes a variant independent of the variants that ran before it in the same
        // test.
        rng.seed(v.seed);
        HfsFormatOptions o{};
        o.journaled = v.journaled ? 1 : 0;
        o.journalSize = 1 << 20;
        o.caseSensitive = v.caseSensitive ? 1 : 0;
        path = dir / "random.raw";
        ASSERT_TRUE(testsupport::MakeImage(path, v.size));
        {
            // The device lives only inside this block, so it is destroyed before Remount opens the
            // same image again.
            mainttest::FileDevice device(path);
            ASSERT_EQ(FormatHfs(&mm, &device, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Random", 6, nullptr,
                                &o),
                      api::OK);
        }
        Remount();
        nodes.clear();
        names.clear();
        // Node 0 under the empty path is the root. It is entered here because no operation creates
        // it, and numbering of the others starts at 1.
        nodes[0] = Node('d');
        names[""] = 0;
        nextNode = 1;
    }
    // Replaces the disk and the file system object with new ones. Call it only when no directory
    // or file is open, since pointers obtained from the old fs do not belong to the new one.
    void Remount() {
        Unmount();
        disk = std::make_unique<testsupport::FileDisk>(path, 512, true);
        fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* devs[1] = {disk.get()};
        ASSERT_EQ(fs->Init(devs, 1, variant.journaled ? HFS_MOUNT_JOURNAL : 0, nullptr), api::OK) << Where();
        // Catches a journaled volume mounted without its journal, or a plain one that claims to
        // have a journal; either would make the variant test something other than its name says.
        ASSERT_EQ(fs->JournalActive(), variant.journaled) << Where();
    }
    // Prefix of the failure messages. Variant, seed and operation number are what is needed to
    // reach the same point again, and doing names the step, so operations set it before the calls
    // they check.
    std::string Where() const {
        return std::string(variant.name) + " seed " + std::to_string(variant.seed) + " op " + std::to_string(op) +
               ": " + doing;
    }

    // --- random choices ----------------------------------------------------------------
    uint64_t Below(uint64_t n) { return n ? rng() % n : 0; }
    // Chance(0) never holds and Chance(100) always does, yet both still use up a draw.
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    std::string Bytes(size_t n) {
        std::string s;
        AppendBytes(&s, n);
        return s;
    }
    // n such bytes added at the end of to, made in place.
    void AppendBytes(std::string* to, size_t n) {
        const size_t at = to->size();
        to->resize(at + n);
        char* p = to->data() + at;
        // Two draws start the sequence whatever n is, even 0, so the length of the bytes does not
        // shift the random choices that follow.
        uint64_t x = rng() | uint64_t(rng()) << 32;
        for (size_t i = 0; i < n; i++) {
            // A 64-bit linear congruential step. Only the top byte is used, since the low bits of
            // such a generator repeat after short periods.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            p[i] = char(x >> 56);
        }
    }
    // Mostly small, some of many blocks, a few of megabytes.
    size_t Length() {
        // 55 percent are 0 to 8999 bytes, 35 percent 9000 to 258999, and 10 percent start at
        // 250000 and reach just below 3 MiB more. Zero is a possible result that callers must cope
        // with.
        const uint32_t r = uint32_t(Below(100));
        if (r < 55) return size_t(Below(9000));
        if (r < 90) return size_t(9000 + Below(250000));
        return size_t(250000 + Below(3 * kMiB));
    }
    std::string NewName(const std::string& dir) {
        // Sometimes a sibling's name in another letter case: a clash unless
        // the volume tells case apart.
        if (Chance(6)) {
            const auto kids = Children(dir);
            if (!kids.empty()) {
                // Each letter is flipped with even odds. If none flips, the result is the
                // sibling's own name, which clashes on either kind of volume.
                std::string n = Base(kids[Below(kids.size())]);
                for (char& c : n)
                    if (Chance(50)) c = char(std::isupper(uint8_t(c)) ? std::tolower(uint8_t(c)) : std::toupper(uint8_t(c)));
                return n;
            }
        }
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.+ ";
        // Usually 1 to 24 characters; 5 percent are 100 to 255, and 255 is the longest name HFS+
        // allows.
        const size_t length = Chance(5) ? 100 + Below(156) : 1 + Below(24);
        std::string n;
        // The - 1 leaves out the terminating zero of the literal. The alphabet has no slash, which
        // the model needs as its separator.
        for (size_t i = 0; i < length; i++) n += kChars[Below(sizeof(kChars) - 1)];
        // Rules out "." and ".." as names. n[0] exists because length is at least 1.
        if (n[0] == '.' || n[0] == ' ') n[0] = 'x';
        return n;
    }

    // --- the model -----------------------------------------------------------------------
    std::vector<std::string> Children(const std::string& dir) const {
        std::vector<std::string> out;
        // The empty path is skipped because the root would otherwise turn up as its own child.
        // names is an ordered map, so the result has a fixed order and a random index into it
        // picks the same path on each run.
        for (const auto& [p, id] : names)
            if (!p.empty() && Parent(p) == dir) out.push_back(p);
        return out;
    }
    // The path of a sibling that clashes with name, or "".
    std::string Clash(const std::string& dir, const std::string& name) const {
        // "Abc" and "aBC" clash only where case is ignored. The answer reflects the model as it
        // stands, so ask before the new name is entered, or the name will clash with itself.
        for (const auto& p : Children(dir))
            if (variant.caseSensitive ? Base(p) == name : Fold(Base(p)) == Fold(name)) return p;
        return "";
    }
    // A file with several hard links appears once for each path. For 'd' the result includes "",
    // the root.
    std::vector<std::string> Paths(char kind) const {
        std::vector<std::string> out;
        for (const auto& [p, id] : names)
            if (nodes.at(id).kind == kind) out.push_back(p);
        return out;
    }
    // For 'd' an empty result is the root and can be used as it is; for 'f' it means that there is
    // no file, and callers must return.
    std::string Pick(char kind) {
        const auto all = Paths(kind);
        return all.empty() ? std::string() : all[Below(all.size())];
    }
    // Leaves the root out, so an empty result means that the volume holds nothing.
    std::string PickAny() {
        std::vector<std::string> all;
        for (const auto& [p, id] : names)
            if (!p.empty()) all.push_back(p);
        return all.empty() ? std::string() : all[Below(all.size())];
    }
    // The link count is not stored but counted from names, so the two cannot drift apart. Zero
    // means that the last path is gone and the node can be dropped.
    uint32_t LinksOf(int id) const {
        uint32_t n = 0;
        for (const auto& [p, i] : names) n += i == id;
        return n;
    }
    // The added slash keeps "ab" from counting as inside "a". A directory is within itself, and
    // everything is within the root.
    bool Within(const std::string& path, const std::string& dir) const {
        return dir.empty() || path == dir || path.rfind(dir + "/", 0) == 0;
    }

    // --- the object model ----------------------------------------------------------------
    // The directories of a path opened from the root, closed again in reverse.
    struct Chain {
        // Holds the directories opened on the way, outermost first. The root is not among them, so
        // the chain does not close it.
        std::vector<CDir*> dirs;
        // The directory the path names: the last entry of dirs, or the root for an empty path.
        CDir* last = nullptr;
        // Flush(1) is the close. It runs when the chain leaves its scope, so whatever was opened
        // below these directories must be closed earlier in that scope.
        ~Chain() {
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) EXPECT_EQ((*it)->Flush(1), api::OK);
        }
    };
    // The ASSERT inside leaves only this function. Callers therefore have to test HasFatalFailure
    // before they use last, which would point to a directory higher up. Directories opened up to
    // the failure are in dirs and still get closed.
    void OpenChain(const std::string& dir, Chain* chain) {
        chain->last = fs->GetRoot();
        if (dir.empty()) return;
        std::stringstream ss(dir);
        std::string part;
        while (std::getline(ss, part, '/')) {
            CDir* next = nullptr;
            ASSERT_EQ(chain->last->OpenDir(api::ENC_UTF8, part.data(), part.size(), &next), api::OK)
                << Where() << " opening " << dir;
            chain->dirs.push_back(next);
            chain->last = next;
        }
    }
    // Opens the object of a path (its parent chain stays open in chain).
    CFSObject* OpenObject(const std::string& p, Chain* chain) {
        OpenChain(Parent(p), chain);
        // Null tells the caller that the parent could not be opened; the failure is already
        // recorded.
        if (HasFatalFailure()) return nullptr;
        const std::string n = Base(p);
        CFSObject* o = nullptr;
        EXPECT_EQ(chain->last->Open(api::ENC_UTF8, n.data(), n.size(), &o), api::OK) << Where() << " opening " << p;
        return o;
    }
    // The control call takes the file's address as a 64-bit integer and returns the fork's in the
    // same way. The cast to CFSObject* comes first because a base class pointer may differ in
    // value from the CFile pointer. The result is closed on its own, before the file.
    CFile* OpenFork(CFile* file) {
        uint64_t in[2] = {reinterpret_cast<uintptr_t>(static_cast<CFSObject*>(file)), 0};
        uint64_t handle = 0;
        EXPECT_EQ(fs->IoControl(FSCTL_OPEN_FORK, in, sizeof(in), &handle, 8, nullptr), api::OK) << Where();
        return reinterpret_cast<CFile*>(static_cast<uintptr_t>(handle));
    }
    std::string ReadAll(CFile* f) {
        uint64_t size = 0;
        EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
        std::string out(size_t(size), '\0');
        const uint64_t zero = 0;
        uint64_t done = 0;
        // With an empty file the read is left out and done stays 0, so the comparison below still
        // holds.
        if (size) {
            EXPECT_EQ(f->Read(&zero, &done, out.data(), size), api::OK) << Where();
        }
        EXPECT_EQ(done, size) << Where();
        return out;
    }
    // Asks for the list of names, then for each value twice: once without a buffer to learn its
    // length and once to read it.
    std::map<std::string, std::string> ReadXattrs(CFSObject* o) {
        std::map<std::string, std::string> out;
        std::vector<char> list(65536);
        uint64_t used = 0;
        EXPECT_EQ(o->ListEa(list.data(), list.size(), &used), api::OK) << Where();
        // The names stand one after the other, each ended by a zero byte: "user.a" and "user.bb"
        // fill 15 bytes, and at goes 0, 7, 15.
        for (size_t at = 0; at < used;) {
            const std::string name(list.data() + at);
            at += name.size() + 1;
            // The model does not keep this attribute, so it is left out here and again in
            // VerifyOutsideXattrs.
            if (name == "com.apple.FinderInfo") continue;
            uint64_t length = 0;
            EXPECT_EQ(o->GetEa(name.data(), name.size(), nullptr, 0, &length), api::OK) << Where() << " " << name;
            std::string value(size_t(length), '\0');
            EXPECT_EQ(o->GetEa(name.data(), name.size(), value.data(), value.size(), &length), api::OK)
                << Where() << " " << name;
            out[name] = value;
        }
        return out;
    }
    // Contents can be megabytes long, so a failure shows only the sizes and the first differing
    // index. "abc" against "abd" gives 2; when one is the start of the other, it gives the shorter
    // length.
    static std::string Brief(const std::string& a, const std::string& b) {
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
        return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + ", first difference at " +
               std::to_string(i);
    }
    // Records a failure without ending the function, so one check can report several differences.
    // Run stops afterwards through HasFailure.
    void ExpectSame(const std::string& got, const std::string& want, const std::string& what) {
        if (got != want) ADD_FAILURE() << Where() << ": " << what << " differs: " << Brief(got, want);
    }

    // Everything of the model read back through the mounted volume, and every
    // directory listing exactly the model's names.
    void VerifyMounted() {
        // Goes by path and not by node, so a file with several hard links is opened and read
        // through each of them.
        for (const auto& [p, id] : names) {
            const Node& n = nodes.at(id);
            Chain chain;
            CFSObject* o = nullptr;
            if (p.empty()) {
                // The root is taken from the file system and not opened, which is why it is not
                // closed at the end of the loop either.
                o = fs->GetRoot();
            } else {
                o = OpenObject(p, &chain);
                if (!o) return;
            }
            if (n.kind == 'd') {
                ASSERT_EQ(o->GetKind(), FS_KIND_DIR) << Where() << " " << p;
                std::set<std::string> listed, want;
                for (const auto& c : Children(p)) want.insert(Base(c));
                CEntryNumerator* e = nullptr;
                ASSERT_EQ(static_cast<CDir*>(o)->OpenEnumerator(&e, 0), api::OK);
                auto info = std::make_unique<FSObjectInfo>();
                while (static_cast<CDir*>(o)->FindNext(e, info.get()) == api::OK) {
                    const std::string name = NameOf(*info);
                    listed.insert(name);
                    auto it = names.find(Join(p, name));
                    // A name the model lacks has no node to compare with; the comparison of the
                    // two sets below reports it.
                    if (it == names.end()) continue;
                    const Node& child = nodes.at(it->second);
                    // The mask keeps the Unix file type bits: 0040000 is a directory, 0120000 a
                    // symbolic link and 0100000 a regular file.
                    const uint16_t type = info->mode & 0170000;
                    EXPECT_EQ(type, child.kind == 'd' ? 0040000 : child.kind == 'l' ? 0120000 : 0100000)
                        << Where() << " " << Join(p, name);
                    if (child.kind != 'd') {
                        // For a symbolic link this is the length of its target text. linkCount
                        // must equal the number of paths that share the node.
                        EXPECT_EQ(info->dataSize, child.data.size()) << Where() << " " << Join(p, name);
                        EXPECT_EQ(info->linkCount, LinksOf(it->second)) << Where() << " " << Join(p, name);
                    } else {
                        // Counts immediate children only, not what lies deeper.
                        EXPECT_EQ(info->entryCount, Children(Join(p, name)).size()) << Where() << " " << Join(p, name);
                    }
                    *info = FSObjectInfo{};
                }
                // The enumerator goes before the directory it walks is closed further down.
                e->Destroy();
                if (listed != want) {
                    std::string extra, missing;
                    for (const auto& l : listed)
                        if (!want.count(l)) extra += " \"" + l + "\"";
                    for (const auto& w : want)
                        if (!listed.count(w)) missing += " \"" + w + "\"";
                    ADD_FAILURE() << Where() << ": listing " << (p.empty() ? "/" : p) << " has" << extra
                                  << " and lacks" << missing;
                }
            } else {
                // Symbolic links take this branch as well: they open as files whose data is the
                // target text and whose resource fork must be empty.
                ASSERT_EQ(o->GetKind(), FS_KIND_FILE) << Where() << " " << p;
                auto* f = static_cast<CFile*>(o);
                ExpectSame(ReadAll(f), n.data, p + " data");
                CFile* fork = OpenFork(f);
                if (fork) {
                    ExpectSame(ReadAll(fork), n.rsrc, p + " resource fork");
                    // The fork is closed before the file it was opened from.
                    EXPECT_EQ(fork->Flush(1), api::OK);
                }
            }
            const auto xattrs = ReadXattrs(o);
            if (xattrs != n.xattrs) {
                std::string got, want;
                for (const auto& [k, v] : xattrs) got += k + "(" + std::to_string(v.size()) + ") ";
                for (const auto& [k, v] : n.xattrs) want += k + "(" + std::to_string(v.size()) + ") ";
                ADD_FAILURE() << Where() << ": attributes of " << p << ": " << got << "instead of " << want;
            }
            if (!p.empty()) {
                EXPECT_EQ(o->Flush(1), api::OK);
            }
            if (HasFatalFailure()) return;
        }
    }

    // Unmounted: our checker finds nothing to fix; sleuthkit lists the model's
    // names with their kinds and reads every fork and attribute the same.
    void VerifyOutside() {
        // The checker and the tools read the image file itself, so the mounted volume has to let
        // go of it first.
        Unmount();
        {
            testsupport::FileDisk ro(path, 512, false);
            core::TMemMgr checkMem{nullptr, 0};
            mainttest::RecordingSink sink;
            FsCheckOptions options{};
            FsCheckResult result{};
            ASSERT_EQ(CheckHfs(&checkMem, &ro, nullptr, nullptr, &sink, nullptr, &options, &result), api::OK)
                << Where();
            // What the checker reported goes into the failure message, since the status alone does
            // not say what it objected to.
            std::string lines;
            for (const auto& l : sink.lines) lines += l + "\n";
            EXPECT_EQ(result.status, FS_CHECK_CLEAN) << Where() << "\n" << lines;
        }
        std::string listing;
        std::map<std::string, std::pair<char, uint64_t>> seen; // path -> kind, id
        ASSERT_TRUE(hfstest::FlsListing(path, &seen, &listing)) << Where();
        std::map<std::string, char> got, want;
        for (const auto& [p, v] : seen) got[p] = v.first;
        // The listing marks a regular file with 'r', while directories and links carry the same
        // letters as in the model.
        for (const auto& [p, id] : names)
            if (!p.empty()) want[p] = nodes.at(id).kind == 'f' ? 'r' : nodes.at(id).kind;
        EXPECT_EQ(got, want) << Where() << "\n" << listing;
        // Every file's data in one extraction; forks and attributes by id.
        testsupport::TskRecovered recovered;
        recovered.Recover("-f hfsp " + testsupport::Quote(path), false);
        // Ids whose fork and attributes were already compared. Hard links share an id, so these
        // are read once, while the data above is compared for each path.
        std::set<uint64_t> read;
        std::vector<std::string> unread;
        for (const auto& [p, v] : seen) {
            auto it = names.find(p);
            if (it == names.end()) continue;
            const Node& n = nodes.at(it->second);
            // sleuthkit reads nothing of an object that has an attribute
            // in blocks (macOS volumes alike): fshfsinfo reads those.
            bool inBlocks = false;
            // 72 bytes is the longest value counted as inline: a value of 72 leaves the object
            // readable here, one of 73 sends it the other way.
            for (const auto& [k, value] : n.xattrs) inBlocks |= value.size() > 72;
            if (inBlocks) {
                // Only files have data that fshfsinfo can be asked about. Directories and links
                // with such an attribute were already compared by name and kind.
                if (n.kind == 'f') unread.push_back(p);
                continue;
            }
            if (n.kind != 'd') {
                // Stays empty when nothing was extracted for the path, so a file that should have
                // data then shows up as a difference in size.
                std::string got;
                // Empty files are not extracted.
                if (recovered.Data(p, nullptr, &got) || !n.data.empty()) ExpectSame(got, n.data, p + " data through tsk_recover");
            }
            if (!read.insert(v.second).second) continue;
            const std::string inode = std::to_string(v.second);
            // icat takes an inode with an attribute type; 4353 selects the resource fork and 4354
            // below the extended attributes.
            if (!n.rsrc.empty()) ExpectSame(Icat(inode + "-4353"), n.rsrc, p + " resource fork through icat");
            if (!n.xattrs.empty()) VerifyOutsideXattrs(inode, n, p);
        }
        if (!unread.empty()) {
            // The image is scanned only when there is a file left to read, and once for the whole
            // check.
            if (AttributeExtentsOnDisk()) reached.fshfsinfoSkipped++;
            else VerifyBodyMd5s(unread);
        }
        // Leaves the volume mounted for the next step. If an ASSERT above returns early it stays
        // unmounted, so a caller must test for failure before going on.
        Remount();
    }
    // True when an attribute value continues in an extents record, read
    // from the image: fshfsinfo crashes on those volumes.
    bool AttributeExtentsOnDisk() {
        // Walks the attributes B-tree in the raw image, without our own volume code. HFS+ stores
        // its numbers big-endian. A read that fails ends the search with false.
        std::ifstream in(path, std::ios::binary);
        auto be16 = [](const uint8_t* p) { return uint32_t(p[0] << 8 | p[1]); };
        auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; };
        uint8_t vh[512];
        // The volume header lies 1024 bytes into the volume. Its block size is at byte 40, and the
        // record of the attributes file starts at 352 with its total of blocks at 12 and its
        // extents at 16.
        if (!in.seekg(1024).read(reinterpret_cast<char*>(vh), sizeof(vh))) return false;
        const uint32_t bs = be32(vh + 40);
        // Bytes of the attributes file through its eight extents.
        const uint8_t* extents = vh + 352 + 16;
        // Turns an offset in the attributes file into one in the image. With blocks of 4096 and
        // extents of 4 blocks at 100 and 4 at 200, offset 20480 is block 5; the first extent
        // covers 0 to 3, so it lies in block 200 + 5 - 4 = 201.
        auto read = [&](uint64_t offset, uint8_t* out, uint32_t length) {
            for (uint32_t done = 0; done < length;) {
                const uint64_t block = (offset + done) / bs;
                uint64_t start = 0;
                int i = 0;
                while (i < 8 && block >= start + be32(extents + 8 * i + 4)) start += be32(extents + 8 * i + 4), i++;
                // The block lies beyond the eight extents in the header, and extents recorded
                // elsewhere are not looked up.
                if (i == 8) return false;
                const uint64_t device = (be32(extents + 8 * i) + block - start) * bs + (offset + done) % bs;
                // Cut at the end of the block, because the next block of the file may lie anywhere
                // in the image.
                const uint32_t n = std::min<uint32_t>(length - done, bs - uint32_t((offset + done) % bs));
                if (!in.seekg(std::streamoff(device)).read(reinterpret_cast<char*>(out + done), n)) return false;
                done += n;
            }
            return true;
        };
        uint8_t head[512];
        // No blocks means no attributes file, and so no attribute records at all.
        if (be32(vh + 352 + 12) == 0 || !read(0, head, sizeof(head))) return false;
        // The header node starts with a descriptor of 14 bytes, then the header record, which has
        // the first leaf's number at 10 and the node size at 18.
        const uint32_t nodeSize = be16(head + 14 + 18);
        std::vector<uint8_t> node(nodeSize);
        // Leaves are linked by the number in their first four bytes, and 0 ends the list. The
        // limit on steps ends the walk if the links form a circle.
        for (uint32_t number = be32(head + 14 + 10), steps = 0; number && steps < 100000; steps++) {
            if (!read(uint64_t(number) * nodeSize, node.data(), nodeSize)) return false;
            for (uint32_t r = 0; r < be16(node.data() + 10); r++) {
                // Record offsets stand at the end of the node and run backwards, two bytes each:
                // record 0 in the last two bytes, record 1 in the two before.
                const uint32_t at = be16(node.data() + nodeSize - 2 * (r + 1));
                // The data follows the key's two length bytes and the key, rounded up to an even
                // offset. A record at 14 with a key of 13 bytes ends at 29, so its data starts at
                // 30.
                const uint32_t data = (at + 2 + be16(node.data() + at) + 1) & ~1u;
                // The first four bytes of the data give the record type, and 0x30 is an extents
                // record, which continues the extents of a value kept in blocks.
                if (data + 4 <= nodeSize && be32(node.data() + data) == 0x30) return true;
            }
            number = be32(node.data());
        }
        return false;
    }
    // The MD5 fshfsinfo gives each path against md5sum of the model's bytes.
    void VerifyBodyMd5s(const std::vector<std::string>& paths) {
        bodyText.clear();
        for (const auto& p : paths) {
            const std::string& data = nodes.at(names.at(p)).data;
            // fshfsinfo gives paths from a leading slash, which the model's paths lack.
            EXPECT_EQ(BodyMd5("/" + p), Md5(data.data(), data.size())) << Where() << " " << p << " through fshfsinfo";
        }
    }
    // what is an inode, a type and, for extended attributes, an id, as in "25-4354-3".
    std::string Icat(const std::string& what) {
        std::string out;
        EXPECT_EQ(testsupport::RunCommand("icat -f hfsp " + testsupport::Quote(path) + " " + what, &out), 0)
            << Where() << " icat " << what;
        return out;
    }
    // istat's attribute lines name every extended attribute with its id.
    void VerifyOutsideXattrs(const std::string& inode, const Node& n, const std::string& p) {
        std::string text;
        // The tool runs once for the list; each attribute found in it is then read by a separate
        // icat call.
        ASSERT_EQ(testsupport::RunCommand("istat -f hfsp " + testsupport::Quote(path) + " " + inode, &text), 0)
            << Where();
        std::map<std::string, std::string> got;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            const size_t type = line.find("Type: ExATTR (4354-"), name = line.find("Name: ");
            if (type == std::string::npos || name == std::string::npos) continue;
            // The searched text is 19 characters long, so the id is what stands between it and the
            // closing bracket: "(4354-7)" gives "7".
            const std::string id = line.substr(type + 19, line.find(')', type) - type - 19);
            // istat separates its columns by three spaces, and none of the names set here contains
            // a space. If no gap follows, the name runs to the end of the line.
            const size_t end = line.find("   ", name);
            const std::string attr = line.substr(name + 6, end - name - 6);
            if (attr == "com.apple.FinderInfo") continue;
            got[attr] = Icat(inode + "-4354-" + id);
        }
        if (got != n.xattrs) {
            std::string g, w;
            for (const auto& [k, v] : got) g += k + "(" + std::to_string(v.size()) + ") ";
            for (const auto& [k, v] : n.xattrs) w += k + "(" + std::to_string(v.size()) + ") ";
            ADD_FAILURE() << Where() << ": istat/icat attributes of " << p << ": " << g << "instead of " << w;
        }
    }

    // --- operations ----------------------------------------------------------------------
    // A status that must be OK, or ERR_FS_NOCLUSTERS when the volume is
    // nearly full; false when the operation was refused for space.
    bool Accepted(api::status_t st, uint64_t need = 0) {
        if (st == api::OK) return true;
        // 4096 is the block size that Start passes to the formatter; change the two together.
        const uint64_t freeBytes = fs->FreeBlocks() * 4096;
        EXPECT_EQ(st, api::ERR_FS_NOCLUSTERS) << Where();
        // A refusal has to be explained by lack of room. For a write that needs 1 MiB it is
        // accepted with 2.5 MiB free and is a failure with 3 MiB or more free.
        EXPECT_LT(freeBytes, need + 2 * kMiB) << Where() << ": refused for space with " << freeBytes << " bytes free";
        reached.noSpace++;
        return false;
    }

    // A name taken: refused as such, or for space on a nearly full volume.
    void ExpectClash(api::status_t st) {
        // Either reason may be given first on a full volume. Passing it through Accepted holds the
        // refusal to the same limit on free space.
        if (st == api::ERR_FS_NOCLUSTERS) {
            (void)Accepted(st);
            return;
        }
        EXPECT_EQ(st, api::ERR_ALREADYEXISTS) << Where();
    }

    // Creates depth directories, each inside the one before while that is still open. The first
    // clash or refusal ends the descent, and those already made stay in the model. Only the first
    // level can clash, since a new directory has no children.
    void MakeDir(const std::string& dir, int depth) {
        Chain chain;
        OpenChain(dir, &chain);
        if (HasFatalFailure()) return;
        std::string at = dir;
        CDir* parent = chain.last;
        std::vector<CDir*> made;
        for (int i = 0; i < depth; i++) {
            const std::string n = NewName(at);
            doing = "mkdir " + Join(at, n);
            CDir* d = nullptr;
            const api::status_t st = parent->CreateDir(api::ENC_UTF8, n.data(), n.size(), &d);
            // Asked after the call but before names changes, so it tells what the volume should
            // have found.
            if (!Clash(at, n).empty()) {
                ExpectClash(st);
                break;
            }
            if (!Accepted(st)) break;
            at = Join(at, n);
            names[at] = nextNode;
            nodes[nextNode++] = Node('d');
            made.push_back(d);
            parent = d;
        }
        // Innermost first, and before the chain closes the directories above them.
        for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_EQ((*it)->Flush(1), api::OK) << Where();
    }

    // A clash skips to the next file, whereas a refusal for space ends the batch. Without content,
    // or with its write refused, the file remains in the model as an empty one.
    void MakeFiles(const std::string& dir, int count) {
        Chain chain;
        OpenChain(dir, &chain);
        if (HasFatalFailure()) return;
        for (int i = 0; i < count; i++) {
            const std::string n = NewName(dir);
            // Made before the file is created, so that doing can give its size if the creation
            // fails.
            const std::string content = Chance(30) ? Bytes(Length()) : std::string();
            doing = "create " + Join(dir, n) + " with " + std::to_string(content.size()) + " bytes";
            CFile* f = nullptr;
            const api::status_t st = chain.last->CreateFile(api::ENC_UTF8, n.data(), n.size(), &f);
            if (!Clash(dir, n).empty()) {
                ExpectClash(st);
                continue;
            }
            if (!Accepted(st)) return;
            const int id = nextNode++;
            names[Join(dir, n)] = id;
            nodes[id] = Node('f');
            if (!content.empty()) {
                const uint64_t zero = 0;
                uint64_t done = 0;
                if (Accepted(f->Write(&zero, &done, content.data(), content.size()), content.size())) {
                    EXPECT_EQ(done, content.size()) << Where();
                    nodes[id].data = content;
                }
            }
            EXPECT_EQ(f->Flush(1), api::OK) << Where();
        }
    }

    void MakeSymlink() {
        const std::string dir = Pick('d');
        const std::string n = NewName(dir);
        std::string text = Chance(50) ? "../" + Base(PickAny()) : Bytes(1 + Below(300));
        // Brings each byte into 32 to 126: 0 becomes a space, 94 a tilde and 95 a space again. No
        // zero byte remains, so c_str() passes the whole text and its length matches the model's.
        for (char& c : text) c = char(' ' + uint8_t(c) % 95); // text (a C string for the call)
        doing = "symlink " + Join(dir, n) + " (" + std::to_string(text.size()) + " bytes)";
        Chain chain;
        OpenChain(dir, &chain);
        if (HasFatalFailure()) return;
        CFSObject* o = nullptr;
        // The mode joins the type of a symbolic link, 0120000, with the permissions 755.
        const api::status_t st = chain.last->CreateSpecial(api::ENC_UTF8, n.data(), n.size(), 0120755, 0, text.c_str(), &o);
        if (!Clash(dir, n).empty()) {
            ExpectClash(st);
            return;
        }
        if (!Accepted(st)) return;
        EXPECT_EQ(o->Flush(1), api::OK) << Where();
        names[Join(dir, n)] = nextNode;
        nodes[nextNode++] = Node('l', text);
    }

    // Writes at a random place of a file: inside it, at its end or past it
    // (a gap that reads as zeros), or into its resource fork.
    void WriteFile(bool resource) {
        const std::string p = Pick('f');
        if (p.empty()) return;
        Node& n = nodes.at(names.at(p));
        std::string& fork = resource ? n.rsrc : n.data;
        const uint32_t r = uint32_t(Below(100));
        // 45 percent start from 0 up to the end, 30 percent exactly at the end, and 25 percent
        // leave a gap of 1 byte to 1 MiB.
        const uint64_t offset = r < 45 ? Below(fork.size() + 1) : r < 75 ? fork.size() : fork.size() + 1 + Below(kMiB);
        const std::string bytes = Bytes(Length());
        doing = std::string(resource ? "write resource fork of " : "write ") + p + " at " + std::to_string(offset) +
                " +" + std::to_string(bytes.size());
        Chain chain;
        auto* f = static_cast<CFile*>(OpenObject(p, &chain));
        if (!f) return;
        CFile* target = resource ? OpenFork(f) : f;
        uint64_t done = 0;
        // Only growth needs new room, and a gap counts as growth. Writing 30 bytes at 90 into 100
        // bytes grows the fork by 20.
        const uint64_t grow = offset + bytes.size() > fork.size() ? offset + bytes.size() - fork.size() : 0;
        if (target && Accepted(target->Write(&offset, &done, bytes.data(), bytes.size()), grow)) {
            EXPECT_EQ(done, bytes.size()) << Where();
            // The gap has to exist in the model before replace, which throws if the offset is past
            // the end.
            if (fork.size() < offset) fork.resize(offset, '\0');
            // The count is clipped to what the fork holds from offset on: with 100 bytes, 30
            // written at 90 replace the last 10 and leave 120.
            fork.replace(offset, std::min(bytes.size(), fork.size() - offset), bytes);
        } else if (target) {
            // A refused write must have changed neither the size nor the bytes.
            ExpectSame(ReadAll(target), fork, p + " after a refused write");
        }
        if (resource && target) {
            EXPECT_EQ(target->Flush(1), api::OK) << Where();
        }
        EXPECT_EQ(f->Flush(1), api::OK) << Where();
    }

    // Appends one block to each of several files in turn: their extents
    // interleave, past eight per fork.
    void Interleave() {
        std::vector<std::string> files;
        for (int i = 0; i < 4; i++) {
            const std::string p = Pick('f');
            // Picks may repeat, so between zero and four different paths remain, and fewer than
            // two have nothing to interleave with.
            if (!p.empty() && std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
        }
        if (files.size() < 2) return;
        doing = "interleave " + std::to_string(files.size()) + " files";
        std::vector<std::unique_ptr<Chain>> chains;
        std::vector<CFile*> open;
        for (const auto& p : files) {
            chains.push_back(std::make_unique<Chain>());
            open.push_back(static_cast<CFile*>(OpenObject(p, chains.back().get())));
            if (!open.back()) return;
        }
        const int rounds = int(4 + Below(30));
        for (int r = 0; r < rounds; r++) {
            for (size_t i = 0; i < files.size(); i++) {
                std::string& data = nodes.at(names.at(files[i])).data;
                const std::string block = Bytes(4096);
                // Taken anew before each write, because two of the paths may be hard links of one
                // file; both then append to the same data.
                const uint64_t offset = data.size();
                uint64_t done = 0;
                if (!Accepted(open[i]->Write(&offset, &done, block.data(), block.size()), block.size())) {
                    // break leaves only the inner loop; this ends the outer one as well, since a
                    // full volume would refuse the next block too.
                    r = rounds;
                    break;
                }
                data += block;
            }
        }
        // All files are closed before any chain, because a chain's destructor closes the
        // directories they were opened from.
        for (auto it = open.rbegin(); it != open.rend(); ++it) EXPECT_EQ((*it)->Flush(1), api::OK) << Where();
        while (!chains.empty()) chains.pop_back();
    }

    void Truncate(bool resource) {
        const std::string p = Pick('f');
        if (p.empty()) return;
        Node& n = nodes.at(names.at(p));
        std::string& fork = resource ? n.rsrc : n.data;
        // Half the time the new size is 0 up to the present one, otherwise the fork grows by up to
        // 299999 bytes, which must read as zeros.
        const uint64_t size = Chance(50) ? Below(fork.size() + 1) : fork.size() + Below(300000);
        doing = std::string(resource ? "truncate resource fork of " : "truncate ") + p + " from " +
                std::to_string(fork.size()) + " to " + std::to_string(size);
        Chain chain;
        auto* f = static_cast<CFile*>(OpenObject(p, &chain));
        if (!f) return;
        CFile* target = resource ? OpenFork(f) : f;
        if (target && Accepted(target->SetSize(&size, nullptr, nullptr), size > fork.size() ? size - fork.size() : 0))
            fork.resize(size_t(size), '\0');
        // Runs after a refusal too, when the fork must be as it was.
        if (target) ExpectSame(ReadAll(target), fork, p + " after truncating");
        if (resource && target) {
            EXPECT_EQ(target->Flush(1), api::OK) << Where();
        }
        EXPECT_EQ(f->Flush(1), api::OK) << Where();
    }

    void SetXattr() {
        std::string p = PickAny();
        // The root carries attributes like any other object, but PickAny leaves it out.
        if (Chance(10)) p = "";
        const int id = names.at(p);
        Node& n = nodes.at(id);
        static const char* kNames[] = {"user.a", "user.bb", "com.example.third",
                                       "user.a-rather-long-attribute-name-that-fills-more-of-its-key-0123456789"};
        const std::string name = kNames[Below(4)];
        // The sizes lie on both sides of the inline limit and of a block. One less is taken half
        // the time, so 73 gives 72 or 73, and 1 gives 0 or 1, where 0 turns the call into a
        // removal.
        static const size_t kSizes[] = {1, 9, 72, 73, 200, 3000, 4096, 4097, 9000, 40000, 130000};
        const bool remove = Chance(20);
        const std::string value = remove ? std::string() : Bytes(kSizes[Below(11)] - Below(2));
        const uint32_t flags = Chance(15) ? HFS_EA_CREATE : Chance(15) ? HFS_EA_REPLACE : 0;
        doing = "xattr " + name + " of " + (p.empty() ? "/" : p) + " = " + std::to_string(value.size()) +
                " bytes, flags " + std::to_string(flags);
        Chain chain;
        CFSObject* o = p.empty() ? fs->GetRoot() : OpenObject(p, &chain);
        if (!o) return;
        const api::status_t st = o->SetEa(name.data(), name.size(), value.data(), value.size(), flags);
        const bool exists = n.xattrs.count(name) != 0;
        // A flag that does not fit the present state has its own status, expected even on a full
        // volume. Without HFS_EA_REPLACE, removing an attribute that is not there is expected to
        // succeed.
        if ((flags & HFS_EA_CREATE) && exists) {
            EXPECT_EQ(st, api::ERR_ALREADYEXISTS) << Where();
        } else if ((flags & HFS_EA_REPLACE) && !exists) {
            EXPECT_EQ(st, api::ERR_NOFILEEXISTS) << Where();
        } else if (Accepted(st, value.size())) {
            if (value.empty()) n.xattrs.erase(name);
            else n.xattrs[name] = value;
            if (value.size() > 72) reached.attrForks++;
        }
        // Read back whatever the outcome: after a refusal the old value must still be there in
        // full.
        const auto now = ReadXattrs(o);
        if (now != n.xattrs) ADD_FAILURE() << Where() << ": attributes differ afterwards";
        if (!p.empty()) {
            EXPECT_EQ(o->Flush(1), api::OK) << Where();
        }
    }

    void HardLink() {
        const std::string p = Pick('f');
        if (p.empty()) return;
        const std::string dir = Pick('d');
        const std::string n = NewName(dir);
        doing = "link " + Join(dir, n) + " to " + p;
        Chain from, to;
        auto* f = static_cast<CFile*>(OpenObject(p, &from));
        if (!f) return;
        OpenChain(dir, &to);
        if (HasFatalFailure()) return;
        const api::status_t st = to.last->CreateLink(f, api::ENC_UTF8, n.data(), n.size());
        if (!Clash(dir, n).empty()) {
            ExpectClash(st);
        } else if (Accepted(st)) {
            // The new path takes the number of the old one, so from here on both lead to the same
            // node.
            names[Join(dir, n)] = names.at(p);
            reached.links++;
        }
        EXPECT_EQ(f->Flush(1), api::OK) << Where();
    }

    void Remove(const std::string& p) {
        const int id = names.at(p);
        const bool dir = nodes.at(id).kind == 'd';
        const auto kids = Children(p);
        doing = "unlink " + p + (dir ? " (directory of " + std::to_string(kids.size()) + ")" : "");
        Chain chain;
        OpenChain(Parent(p), &chain);
        if (HasFatalFailure()) return;
        const std::string n = Base(p);
        const api::status_t st = chain.last->Unlink(api::ENC_UTF8, n.data(), n.size(), nullptr);
        // A directory with children has to be refused, and the model stays as it is. Step calls
        // this for such directories on purpose.
        if (dir && !kids.empty()) {
            EXPECT_EQ(st, api::ERR_DIRNOTEMPTY) << Where();
            return;
        }
        // A deletion can be refused for space too; the name then stays in the model.
        if (!Accepted(st)) return;
        names.erase(p);
        // The content must remain as long as another hard link still leads to it.
        if (!LinksOf(id)) nodes.erase(id);
    }
    // A directory with everything below it, deepest first.
    void RemoveTree(const std::string& p) {
        // Children returns a copy, so the calls below may erase from names during the loop. If one
        // of them was refused for space, the final Remove finds a child left and expects
        // ERR_DIRNOTEMPTY.
        for (const auto& c : Children(p)) {
            if (nodes.at(names.at(c)).kind == 'd') RemoveTree(c);
            else Remove(c);
            if (HasFatalFailure()) return;
        }
        Remove(p);
    }

    // A file unlinked while open stays readable and writable until its last
    // close.
    void UnlinkOpen() {
        const std::string p = Pick('f');
        if (p.empty()) return;
        const int id = names.at(p);
        doing = "unlink open " + p;
        Chain chain;
        auto* f = static_cast<CFile*>(OpenObject(p, &chain));
        if (!f) return;
        const std::string n = Base(p);
        // The open file is passed along here, where Remove passes null.
        if (!Accepted(chain.last->Unlink(api::ENC_UTF8, n.data(), n.size(), f))) {
            EXPECT_EQ(f->Flush(1), api::OK) << Where();
            return;
        }
        // The name goes at once, but the node stays until after the close, as its data is still
        // written and compared.
        names.erase(p);
        reached.openUnlinks++;
        std::string& data = nodes.at(id).data;
        const std::string more = Bytes(Below(20000));
        const uint64_t offset = Below(data.size() + 1);
        uint64_t done = 0;
        if (Accepted(f->Write(&offset, &done, more.data(), more.size()), more.size())) {
            // Grown first so that replace can swap equal lengths: 100 bytes with 30 written at 90
            // become 120.
            if (data.size() < offset + more.size()) data.resize(offset + more.size());
            data.replace(offset, more.size(), more);
        }
        ExpectSame(ReadAll(f), data, p + " open after unlink");
        EXPECT_EQ(f->Flush(1), api::OK) << Where();
        // If other hard links remain, the bytes written after the unlink have to show through them
        // at the next check.
        if (!LinksOf(id)) nodes.erase(id);
    }

    void Rename() {
        const std::string p = PickAny();
        if (p.empty()) return;
        const bool dir = nodes.at(names.at(p)).kind == 'd';
        // May pick p itself or a directory below it, which leads to the move into itself tested
        // further down.
        std::string dest = Chance(40) ? Parent(p) : Pick('d');
        std::string n = Chance(20) ? Base(p) : NewName(dest);
        if (Chance(5)) {
            n = Base(p); // a change of letter case only
            n[0] = char(std::isupper(uint8_t(n[0])) ? std::tolower(uint8_t(n[0])) : std::toupper(uint8_t(n[0])));
            dest = Parent(p);
        }
        const std::string to = Join(dest, n);
        doing = "rename " + p + " to " + to;
        Chain from, into;
        OpenChain(Parent(p), &from);
        if (HasFatalFailure()) return;
        OpenChain(dest, &into);
        if (HasFatalFailure()) return;
        const std::string old = Base(p);
        const api::status_t st = from.last->Rename(api::ENC_UTF8, old.data(), old.size(), nullptr, into.last, n.data(),
                                                   n.size());
        // The model still holds p at this point, so where case is ignored p itself can be the
        // clash: renaming "Ab" to "ab" in place is expected to be refused as taken.
        const std::string clash = Clash(dest, n);
        // Tested before the clash, since an unchanged path would always clash with itself. It must
        // succeed and change nothing.
        if (to == p) {
            EXPECT_EQ(st, api::OK) << Where();
            return;
        }
        if (!clash.empty()) {
            EXPECT_EQ(st, api::ERR_ALREADYEXISTS) << Where() << " (clashes with " << clash << ")";
            return;
        }
        // Only success is wrong here; which error is returned is left open.
        if (dir && Within(dest, p)) {
            EXPECT_NE(st, api::OK) << Where() << ": a directory moved into itself";
            return;
        }
        if (!Accepted(st)) return;
        // Collected apart and inserted after the loop, because a new path put into names while
        // walking it could be met again.
        std::map<std::string, int> moved;
        for (auto it = names.begin(); it != names.end();) {
            if (!it->first.empty() && Within(it->first, p)) {
                // Keeps what follows the old path: with "a" renamed to "b/x", "a/c" becomes
                // "b/x/c". For p itself the rest is empty.
                moved[to + it->first.substr(p.size())] = it->second;
                it = names.erase(it);
            } else {
                ++it;
            }
        }
        names.insert(moved.begin(), moved.end());
    }

    // Writes megabytes into one file until the volume refuses; the refused
    // write leaves the file as it was.
    void Fill() {
        const std::string dir = Pick('d');
        const std::string n = "fill" + std::to_string(op);
        doing = "fill " + Join(dir, n);
        // The operation number makes the name new within a run unless a random name happens to
        // match it, so a clash simply gives up.
        if (!Clash(dir, n).empty()) return;
        Chain chain;
        OpenChain(dir, &chain);
        if (HasFatalFailure()) return;
        CFile* f = nullptr;
        if (!Accepted(chain.last->CreateFile(api::ENC_UTF8, n.data(), n.size(), &f))) return;
        const int id = nextNode++;
        names[Join(dir, n)] = id;
        nodes[id] = Node('f');
        std::string& data = nodes[id].data;
        // Chunks are at least half a MiB, so 200 of them come to 100 MiB or more, beyond the
        // largest volume in kVariants; the loop ends by a refusal.
        for (int i = 0; i < 200; i++) {
            // Each chunk is made at the end of the model's copy (no chunk
            // buffer of its own) and dropped from it again when refused.
            const uint64_t offset = data.size();
            AppendBytes(&data, kMiB / 2 + Below(kMiB));
            const size_t length = data.size() - offset;
            uint64_t done = 0;
            // The pointer is taken after the append, which may have moved the string's buffer.
            if (!Accepted(f->Write(&offset, &done, data.data() + offset, length), length)) {
                data.resize(offset);
                break;
            }
        }
        ExpectSame(ReadAll(f), data, Join(dir, n) + " after filling");
        EXPECT_EQ(f->Flush(1), api::OK) << Where();
    }

    void Step() {
        // One draw in thousandths chooses the operation, and each limit less the one before is its
        // share: 7 percent for directories, 12 for files, 18 for writes to data.
        const uint32_t r = uint32_t(Below(1000));
        if (r < 70) return MakeDir(Pick('d'), Chance(20) ? int(3 + Below(6)) : 1);
        if (r < 190) return MakeFiles(Pick('d'), Chance(10) ? int(20 + Below(60)) : 1);
        if (r < 370) return WriteFile(false);
        if (r < 400) return WriteFile(true);
        if (r < 440) return Interleave();
        if (r < 500) return Truncate(Chance(15));
        if (r < 580) {
            std::string p = PickAny();
            if (p.empty()) return;
            // A directory that is not emptied first goes to Remove, which then checks that the
            // volume refuses it.
            return nodes.at(names.at(p)).kind == 'd' && Chance(60) ? RemoveTree(p) : Remove(p);
        }
        if (r < 650) return Rename();
        if (r < 700) return HardLink();
        if (r < 730) return MakeSymlink();
        if (r < 840) return SetXattr();
        if (r < 860) return UnlinkOpen();
        if (r < 870) return Fill();
        if (r < 900) {
            doing = "flush";
            EXPECT_EQ(fs->Flush(0), api::OK) << Where();
            return;
        }
        if (r < 930) {
            doing = "remount";
            Remount();
            return;
        }
        // A few files deleted so that a full volume has room again.
        for (int i = 0; i < 3; i++) {
            // Picks a path, so a file that has other hard links loses only a name and gives no
            // room back.
            const std::string p = Pick('f');
            if (!p.empty()) Remove(p);
        }
    }

    // Needs a mounted volume, which Step leaves behind. Maxima are kept because deletions can
    // shrink both trees again.
    void Note() {
        reached.overflowRecords = std::max<uint64_t>(reached.overflowRecords, fs->ExtentsTree()->leafRecords());
        reached.catalogDepth = std::max<uint64_t>(reached.catalogDepth, fs->CatalogTree()->treeDepth());
    }

    void Run(const Variant& v) {
        Start(v);
        if (HasFatalFailure()) return;
        // 0 when there are fewer operations than parts, which the loop tests before it divides.
        // 500 operations with one checkpoint give 250, so the check follows operation 249.
        const int every = v.ops / (v.checkpoints + 1);
        for (op = 0; op < v.ops; op++) {
            Step();
            if (HasFatalFailure() || HasFailure()) return;
            Note();
            // The last operation is left out because the final checks follow it directly.
            if (every && op % every == every - 1 && op + 1 < v.ops) {
                doing = "checkpoint";
                // Runs before VerifyOutside, which remounts, so it reads through the same mount
                // that the last operations used.
                VerifyMounted();
                if (HasFailure()) return;
                VerifyOutside();
                if (HasFailure()) return;
            }
        }
        doing = "final remount";
        // Makes the final comparison read a newly mounted volume instead of anything the old mount
        // still held in memory.
        Remount();
        if (HasFatalFailure()) return;
        VerifyMounted();
        if (HasFailure()) return;
        VerifyOutside();
    }

    Variant variant{};
    std::mt19937 rng;
    // Each number in names has an entry here. The reverse holds between operations, but not while
    // UnlinkOpen works on a file without a name.
    std::map<int, Node> nodes;
    // The parent of each path is present as well, as a directory, because OpenChain walks down
    // through it.
    std::map<std::string, int> names; // path below the root -> node
    // Numbers are not reused within a run, so that of a deleted object cannot come to mean
    // another.
    int nextNode = 0;
    int op = 0;
    std::string doing;
    // Not reset by Start, so the counts run on over the variants of the test.
    Reached reached;
};

// Seed 1 once moved a folder into itself, showed old bytes after a file
// grown by its size was reopened, left a symbolic link refused for space in
// the catalog and counted a hard link refused for its taken name; seed 200
// lost a file whose first hard link was refused for space and an attribute
// whose replacement was; seed 314 gave the blocks of files whose deletion
// was refused for space to other files; seed 317 left the alternate header
// with an old catalog clump size.
const Variant kVariants[] = {
    {"plain", 1, false, false, 48 * kMiB, 500, 1},
    {"journaled", 2, true, false, 48 * kMiB, 500, 1},
    {"case-sensitive", 200, false, true, 32 * kMiB, 1500, 3},
    {"case-sensitive", 314, false, true, 32 * kMiB, 1200, 2},
    {"case-sensitive", 317, false, true, 32 * kMiB, 1200, 2},
};

TEST_F(HfsRandom, SequencesMatchTheModel) {
    // Tested before any image is made: without one of the tools the outside checks could not run,
    // so the whole test is skipped.
    for (const char* tool : {"fls", "icat", "istat", "tsk_recover", "fshfsinfo"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed (sleuthkit, libfshfs-utils)";
    for (size_t i = 0; i < testsupport::Entries(std::size(kVariants), 2); ++i) {
        const Variant& v = kVariants[i];
        Run(v);
        // The first variant that fails ends the test, and the counts are then not printed.
        if (HasFailure()) return;
        Unmount();
    }
    // For information only; no minimum is demanded of these counts.
    std::printf("overflow records %llu, catalog depth %llu, attribute forks %llu, refusals for space %llu, links %llu, "
                "open unlinks %llu\n",
                (unsigned long long)reached.overflowRecords, (unsigned long long)reached.catalogDepth,
                (unsigned long long)reached.attrForks, (unsigned long long)reached.noSpace,
                (unsigned long long)reached.links, (unsigned long long)reached.openUnlinks);
    if (reached.fshfsinfoSkipped)
        std::printf("fshfsinfo skipped at %llu checks: attribute values continue in extents records\n",
                    (unsigned long long)reached.fshfsinfoSkipped);
}

} // namespace

