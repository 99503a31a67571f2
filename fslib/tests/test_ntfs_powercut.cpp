// Power cuts and failing writes in the middle of one operation of our NTFS
// mount, swept over the device writes of the undisturbed operation. A volume
// filled through ntfs-3g (and prepared by our mount) runs one operation from
// a table; the power goes at write k (that write and all later ones lost,
// the volume object discarded without its flush), or write k and the later
// ones answer an error while the volume stays mounted.
// With our own journal the next mount replays: the volume is clean for our
// checker and ntfsfix, every file the operation does not touch reads as
// before (ntfsls -R, ntfscat MD5), and the operation's objects are all before
// or all after it. Without the journal our checker mends the volume, and
// nothing outside the operation is lost.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"
#include "ntfs_check_run.h"
#include "filedigest.h"
#include "ntfs3gread.h"
#include "ntfs_mounted_fixture.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using testsupport::Quote;

// What ntfs-3g leaves on the volume; our mount makes "listy" sparse and
// grows it by clusters with holes between them until it is one append short
// of an attribute list.
const char kFill[] =
    "mkdir -p src dst deep/er; head -c 70000 /dev/urandom > keep1; echo small > keep2;"
    "head -c 30000 /dev/urandom > deep/er/keep3; echo four > dst/keep4; head -c 5000 /dev/urandom > src/moveme;"
    "head -c 50000 /dev/urandom > victim; head -c 200000 /dev/urandom > trunc; head -c 300 /dev/urandom > grower;"
    "echo streamy > streamy; head -c 4096 /dev/urandom > listy";

using Print = std::map<std::string, std::string>; // path (directories end in '/') -> MD5 or "dir"

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class NtfsPowerCut : public ntfstest::NtfsMounted, public ::testing::WithParamInterface<std::tuple<int, bool>> {
public:
    struct Op {
        const char* name;
        std::function<api::status_t(NtfsPowerCut&)> run;
        std::function<void(NtfsPowerCut&)> probe; // after the undisturbed run, still mounted
        bool contents;                           // the objects' bytes are promised before or after
    };
    static const std::vector<Op>& Ops();

protected:
    int seenBefore = 0, seenAfter = 0, mended = 0;
    // Not the base fixture's SetUp: the mkntfs volume it makes would only be
    // thrown away for the base below, or the one made for an earlier test.
    void SetUp() override {
        for (const char* tool : {"mkntfs", "ntfsfix", "ntfs-3g", "fusermount", "ntfsls", "ntfscat", "md5sum"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        path = dir / "rw.img";
        if (Base().empty()) {
            MakeThroughNtfs3g("16M", 4096, kFill);
            if (IsSkipped() || HasFatalFailure()) return;
            Prepare();
            if (HasFatalFailure()) return;
        }
        FromBase();
    }
    static Bytes& Base() {
        static Bytes base;
        return base;
    }
    // A device over a fresh copy of the base, in the memory of the device it
    // replaces: a new 16 MiB buffer per cut costs its page faults and, under
    // ASan, the runtime's byte-wise memmove (about 0.2 s a copy).
    void FromBase() {
        Bytes mem = dev ? std::move(dev->Memory()) : Bytes();
        dev.reset();
        const Bytes& base = Base();
        if (mem.size() == base.size())
            std::memcpy(mem.data(), base.data(), base.size());
        else
            mem = base;
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(mem));
    }

    void MountWith(uint64_t options, api::status_t expect = api::OK) {
        vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, &cap.log);
        ASSERT_NE(vol, nullptr);
        api::IDeviceRWBlock* list[1] = {dev.get()};
        uint64_t flags = 0;
        ASSERT_EQ(vol->Init(list, 1, options, &flags), expect);
    }
    // The volume object goes without reaching the disk again.
    void Cut() {
        dev->failWrites = api::ERR_WRITE;
        vol->Destroy();
        vol = nullptr;
        dev->failWrites = api::OK;
        dev->failFromWrite = -1;
    }

    // --- paths ---
    api::status_t OpenDirs(const std::string& dir, std::vector<CDir*>& chain) {
        return ntfstest::OpenDirChain(vol->GetRoot(), dir, chain);
    }
    void CloseDirs(std::vector<CDir*>& chain) { (void)ntfstest::CloseDirChain(vol->GetRoot(), chain); }
    CDir* Last(const std::vector<CDir*>& chain) { return chain.empty() ? vol->GetRoot() : chain.back(); }
    // use on the open file at path; the first failure is the answer.
    api::status_t WithFile(const std::string& path, const std::function<api::status_t(CFileNtfs*)>& use) {
        std::vector<CDir*> chain;
        if (api::status_t st = OpenDirs(Parent(path), chain)) return st;
        CFile* f = nullptr;
        const std::string leaf = Leaf(path);
        api::status_t st = Last(chain)->OpenFile(api::ENC_UTF8, leaf.data(), leaf.size(), &f);
        if (st == api::OK) {
            st = use(static_cast<CFileNtfs*>(f));
            const api::status_t closed = Last(chain)->CloseFile(f);
            if (st == api::OK) st = closed;
        }
        CloseDirs(chain);
        return st;
    }
    static api::status_t Write(CFileNtfs* f, uint64_t offset, const std::string& data) {
        uint64_t done = 0;
        const api::status_t st = f->Write(&offset, &done, data.data(), data.size());
        return st == api::OK && done != data.size() ? api::ERR_WRITE : st;
    }
    // The operation that writes n pattern bytes at offset of the file at path.
    static std::function<api::status_t(NtfsPowerCut&)> WriteAt(const char* path, uint64_t offset, size_t n, char seed) {
        return [=](NtfsPowerCut& t) {
            return t.WithFile(path, [&](CFileNtfs* f) { return Write(f, offset, Pattern(n, seed)); });
        };
    }
    static std::string Pattern(size_t n, char seed) {
        std::string d(n, '\0');
        uint32_t x = uint8_t(seed) * 2654435761u + 1;
        for (char& c : d) c = char((x = x * 1103515245u + 12345u) >> 16);
        return d;
    }
    // Appends of a cluster to the sparse "listy" behind a hole of one: two
    // runs more each.
    api::status_t Append(int rounds) {
        for (int r = 0; r < rounds; ++r)
            if (api::status_t st = WithFile("/listy", [&](CFileNtfs* file) {
                    uint64_t size = 0;
                    if (api::status_t s = file->GetSize(&size, nullptr, nullptr)) return s;
                    return Write(file, size + 4096, Pattern(4096, char(size >> 12)));
                }))
                return st;
        return api::OK;
    }
    bool Listed(const char* path) {
        bool listed = false;
        (void)WithFile(path, [&](CFileNtfs* f) {
            listed = f->GetRecord()->GetAttrList() != nullptr;
            return api::OK;
        });
        return listed;
    }

    // Our mount prepares what ntfs-3g cannot: a compressed and a sparse file,
    // and "listy" just short of an attribute list.
    void Prepare() {
        MountWith(0);
        ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "packed", 6, nullptr), api::OK);
        ASSERT_EQ(WithFile("/packed",
                           [&](CFileNtfs* f) {
                               if (api::status_t st = f->SetCompressed(1)) return st;
                               return Write(f, 0, std::string(40000, 'p') + Pattern(25536, 'q'));
                           }),
                  api::OK);
        ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "holey", 5, nullptr), api::OK);
        ASSERT_EQ(WithFile("/holey",
                           [&](CFileNtfs* f) {
                               if (api::status_t st = Write(f, 0, Pattern(4096, 'h') + std::string(61440, '\0')))
                                   return st;
                               uint32_t released = 0;
                               return f->MakeSparse(nullptr, &released);
                           }),
                  api::OK);
        ASSERT_EQ(WithFile("/listy",
                           [&](CFileNtfs* f) {
                               uint32_t released = 0;
                               return f->MakeSparse(nullptr, &released);
                           }),
                  api::OK);
        // Each flushed state is a volume as a cut right after it leaves it;
        // the one before the append that makes the list is the base. The
        // copy of the last flushed state takes only the ranges written since
        // the one before: a whole copy each round was most of this setup.
        Bytes last = dev->Memory();
        size_t synced = dev->writes.size();
        for (int round = 0; round < 1000; ++round) {
            ASSERT_EQ(vol->Flush(0u), api::OK);
            const Bytes& now = dev->Memory();
            for (; synced < dev->writes.size(); ++synced) {
                const auto [at, length] = dev->writes[synced];
                if (at < now.size()) std::copy_n(now.begin() + long(at), std::min(length, now.size() - at), last.begin() + long(at));
            }
            ASSERT_EQ(Append(1), api::OK) << "round " << round;
            if (Listed("/listy")) break;
        }
        ASSERT_TRUE(Listed("/listy"));
        vol->Destroy();
        vol = nullptr;
        // The flushed state mounts as it is.
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(last));
        MountWith(0);
        ASSERT_FALSE(Listed("/listy"));
        vol->Destroy();
        vol = nullptr;
        Base() = dev->Memory();
    }

    // --- what the outside readers see ---
    // The outside readers answer the same of the same bytes, and most cuts
    // leave an image an earlier one left (every replay of a whole journal
    // ends alike): prints and clean ntfsfix verdicts are kept by the
    // image's SHA-256 for the test binary's run.
    std::string ImageDigest() {
        testsupport::DigestFilter f(EVP_sha256());
        f.Write(reinterpret_cast<const char*>(dev->Memory().data()), dev->Memory().size());
        return f.Finish();
    }
    static std::map<std::string, Print>& Prints() {
        static std::map<std::string, Print> prints;
        return prints;
    }
    static std::set<std::string>& CleanImages() {
        static std::set<std::string> clean;
        return clean;
    }
    Print Fingerprint() { return Fingerprint(ImageDigest()); }
    Print Fingerprint(const std::string& digest) {
        if (const auto known = Prints().find(digest); known != Prints().end()) return known->second;
        Print print = ReadFingerprint(digest);
        if (!HasFailure()) Prints().emplace(digest, print);
        return print;
    }
    // ntfsfix finds the image clean.
    void ExpectCleanImage() { ExpectCleanImage(ImageDigest()); }
    void ExpectCleanImage(const std::string& digest) {
        if (CleanImages().count(digest)) return;
        Save(digest);
        ExpectClean();
        if (!HasFailure()) CleanImages().insert(digest);
    }
    // The image at path, unless it holds these bytes already.
    void Save(const std::string& digest) {
        if (digest == saved) return;
        ntfstest::SaveImage(path, *dev);
        saved = digest;
    }
    std::string saved;
    Print ReadFingerprint(const std::string& digest) {
        Save(digest);
        Print print;
        std::string listing;
        EXPECT_EQ(testsupport::RunCommand("ntfsls -R -F " + Quote(path) + " 2>/dev/null", &listing), 0);
        std::istringstream lines(listing);
        std::string current;
        std::vector<std::string> files;
        for (std::string l; std::getline(lines, l);) {
            if (l.empty() || l == "./" || l == "../") continue;
            if (l.back() == ':' && l[0] == '/') {
                current = l.substr(0, l.size() - 1);
                if (current.back() == '/') current.pop_back();
                continue;
            }
            if (current.empty() && l[0] == '$') continue;
            if (l.back() == '/') {
                print[current + "/" + l] = "dir";
                continue;
            }
            if (l.back() == '*' || l.back() == '@' || l.back() == '|' || l.back() == '=') l.pop_back();
            files.push_back(current + "/" + l);
        }
        // Each content, the named stream of "streamy" included, as libntfs-3g
        // reads it: through one read-only ntfs-3g mount where FUSE is at hand
        // (a cut is swept at dozens of writes, an ntfscat per file each time
        // was most of the test), else and for what the mount cannot read,
        // through ntfscat.
        testsupport::Ntfs3gReadMount reader;
        reader.Mount(path);
        auto content = [&](const std::string& f, const std::string& stream) {
            std::string data;
            if (reader.Read(f, stream, &data)) return testsupport::DigestHex(EVP_md5(), data);
            std::string sum;
            EXPECT_EQ(testsupport::RunHashing("ntfscat " + (stream.empty() ? "" : "-a 0x80 -n " + Quote(stream) + " ") +
                                                  Quote(path) + " " + Quote(f) + " 2>/dev/null | md5sum",
                                              &sum),
                      0)
                << f;
            return sum.substr(0, 32);
        };
        for (const std::string& f : files) print[f] = content(f, "");
        print["/streamy:alt"] = content("/streamy", "alt");
        if (reader.Mounted()) {
            EXPECT_EQ(reader.Unmount(), 0);
        }
        return print;
    }
    // The paths whose state differs between two prints.
    static std::set<std::string> Changed(const Print& a, const Print& b) {
        std::set<std::string> out;
        for (const auto& [p, v] : a)
            if (!b.count(p) || b.at(p) != v) out.insert(p);
        for (const auto& [p, v] : b)
            if (!a.count(p)) out.insert(p);
        return out;
    }
    static Print Restrict(const Print& p, const std::set<std::string>& paths, bool names) {
        Print out;
        for (const auto& [k, v] : p)
            if (paths.count(k)) out[k] = names ? "" : v;
        return out;
    }

    // The undisturbed run: where the operation (with its flush and the
    // unmount) writes, and what it leaves.
    struct Undisturbed {
        size_t writes = 0, flushed = 0; // all, and up to the end of the flush
        std::vector<std::pair<uint64_t, uint64_t>> at;
    };
    uint64_t Options(bool journal) const { return journal ? NTFS_MOUNT_OWN_JOURNAL : 0; }
    Undisturbed RunUndisturbed(const Op& op, bool journal) {
        Undisturbed u;
        MountWith(Options(journal));
        if (HasFatalFailure()) return u;
        const size_t start = dev->writes.size();
        EXPECT_EQ(op.run(*this), api::OK);
        EXPECT_EQ(vol->Flush(0u), api::OK);
        if (op.probe) op.probe(*this);
        u.flushed = dev->writes.size() - start;
        vol->Destroy();
        vol = nullptr;
        u.writes = dev->writes.size() - start;
        u.at.assign(dev->writes.begin() + long(start), dev->writes.end());
        return u;
    }

    // The cluster run of record n's unnamed $DATA that holds VCN 0.
    std::pair<uint64_t, uint64_t> FirstRun(const Bytes& img, uint32_t n) {
        const uint64_t cluster = uint64_t{NtfsGet16(img.data() + 11)} * img[13];
        const uint64_t at = NtfsGet64(img.data() + 0x30) * cluster + uint64_t{n} * 1024;
        Bytes r(img.begin() + long(at), img.begin() + long(at + 1024));
        if (!ntfstest::UndoFixup(r.data(), 1024)) return {0, 0};
        for (uint32_t a = NtfsGet16(r.data() + 20); a + 16 < 1024 && NtfsGet32(r.data() + a) != 0xFFFFFFFFu;
             a += NtfsGet32(r.data() + a + 4)) {
            if (NtfsGet32(r.data() + a) != 0x80 || r[a + 9] != 0 || !r[a + 8]) {
                if (!NtfsGet32(r.data() + a + 4)) break;
                continue;
            }
            const uint8_t* p = r.data() + a + NtfsGet16(r.data() + a + 32);
            const int lb = p[0] & 15, ob = p[0] >> 4;
            uint64_t length = 0, lcn = 0;
            for (int i = 0; i < lb; ++i) length |= uint64_t{p[1 + i]} << (8 * i);
            for (int i = 0; i < ob; ++i) lcn |= uint64_t{p[1 + lb + i]} << (8 * i);
            return {lcn * cluster, length * cluster};
        }
        return {0, 0};
    }
    // The write indexes to cut at: all of a short run; else the first and
    // last few, an even sample, and the first and last write of the MFT, its
    // mirror and the cluster bitmap.
    std::vector<size_t> Sample(const Undisturbed& u) {
        std::set<size_t> ks;
        const size_t even = testsupport::Entries(10, 4), edge = testsupport::Entries(3, 2);
        if (u.writes <= 3 * even) {
            for (size_t k = 0; k < u.writes; ++k) ks.insert(k);
        } else {
            for (size_t k = 0; k < edge; ++k) {
                ks.insert(k);
                ks.insert(u.writes - 1 - k);
            }
            for (size_t i = 1; i <= even; ++i) ks.insert(i * u.writes / (even + 1));
        }
        const Bytes& img = Base();
        const uint64_t cluster = uint64_t{NtfsGet16(img.data() + 11)} * img[13];
        const std::pair<uint64_t, uint64_t> areas[] = {FirstRun(img, 0), {NtfsGet64(img.data() + 0x38) * cluster, 4096},
                                                       FirstRun(img, 6)};
        for (const auto& [from, length] : areas) {
            EXPECT_GT(length, 0u);
            size_t first = u.writes, last = u.writes;
            for (size_t k = 0; k < u.writes; ++k)
                if (u.at[k].first < from + length && u.at[k].first + u.at[k].second > from) {
                    if (first == u.writes) first = k;
                    last = k;
                }
            if (first < u.writes) {
                ks.insert(first);
                ks.insert(last);
            }
        }
        return {ks.begin(), ks.end()};
    }

    // What the design promises of a volume left by a cut (or a failure) in
    // the middle of op, given the prints before and after the operation.
    void ExpectPromised(bool journal, int k, const Print& before, const Print& after, const Op& op, bool objects) {
        if (journal) {
            // The next mount replays; the journal flag alternates.
            MountWith(k % 2 ? NTFS_MOUNT_OWN_JOURNAL : 0);
            if (HasFatalFailure()) return;
            vol->Destroy();
            vol = nullptr;
            auto check = ntfstest::RunCheck(dev.get(), false);
            EXPECT_EQ(check->status, api::OK) << check->Lines();
            EXPECT_EQ(check->result.status, FS_CHECK_CLEAN) << check->Lines();
        } else {
            auto fix = ntfstest::RunCheck(dev.get(), true);
            EXPECT_EQ(fix->status, api::OK) << fix->Lines();
            mended += fix->result.status != FS_CHECK_CLEAN;
            auto again = ntfstest::RunCheck(dev.get(), false);
            EXPECT_EQ(again->status, api::OK) << again->Lines();
            EXPECT_EQ(again->result.status, FS_CHECK_CLEAN) << fix->Lines() << "---\n" << again->Lines();
            MountWith(0);
            if (HasFatalFailure()) return;
            vol->Destroy();
            vol = nullptr;
        }
        const std::string digest = ImageDigest();
        const Print now = Fingerprint(digest);
        ExpectCleanImage(digest);
        // Everything the operation does not touch reads as before.
        const std::set<std::string> changed = Changed(before, after);
        std::set<std::string> untouched;
        for (const auto& [p, v] : before)
            if (!changed.count(p)) untouched.insert(p);
        EXPECT_EQ(Restrict(now, untouched, false), Restrict(before, untouched, false));
        if (!journal || !objects) return;
        // The operation's objects: all before or all after it, with no other name.
        const Print mine = Restrict(now, changed, !op.contents);
        const bool old = mine == Restrict(before, changed, !op.contents);
        const bool fresh = mine == Restrict(after, changed, !op.contents);
        EXPECT_TRUE(old || fresh) << ::testing::PrintToString(mine);
        if (op.contents) (old ? seenBefore : seenAfter)++;
        for (const auto& [p, v] : now) EXPECT_TRUE(before.count(p) || after.count(p)) << p;
    }
};

const std::vector<NtfsPowerCut::Op>& NtfsPowerCut::Ops() {
    static const std::vector<Op> ops = {
        {"CreateFile",
         [](NtfsPowerCut& t) {
             CFile* f = nullptr;
             if (api::status_t st = t.vol->GetRoot()->CreateFile(api::ENC_UTF8, "newfile", 7, &f)) return st;
             api::status_t st = Write(static_cast<CFileNtfs*>(f), 0, Pattern(5000, 'n'));
             const api::status_t closed = t.vol->GetRoot()->CloseFile(f);
             return st ? st : closed;
         },
         nullptr, true},
        {"GrowNonResident",
         WriteAt("/grower", 300, 20000, 'g'),
         nullptr, true},
        {"GrowIntoAttributeList",
         [](NtfsPowerCut& t) {
             // The allocator's hint starts afresh at each mount: a few rounds more or less.
             for (int r = 0; r < 64; ++r)
                 if (api::status_t st = t.Append(1)) return st;
                 else if (t.Listed("/listy")) break;
             return api::OK;
         },
         [](NtfsPowerCut& t) { EXPECT_TRUE(t.Listed("/listy")); }, true},
        {"Truncate",
         [](NtfsPowerCut& t) {
             return t.WithFile("/trunc", [](CFileNtfs* f) {
                 uint64_t size = 10000;
                 return f->SetSize(&size, nullptr, nullptr);
             });
         },
         nullptr, true},
        {"Delete", [](NtfsPowerCut& t) { return t.vol->GetRoot()->Unlink(api::ENC_UTF8, "victim", 6, nullptr); },
         nullptr, true},
        {"RenameAcrossDirectories",
         [](NtfsPowerCut& t) {
             std::vector<CDir*> src, dst;
             api::status_t st = t.OpenDirs("/src", src);
             if (!st) st = t.OpenDirs("/dst", dst);
             if (!st) st = t.Last(src)->Rename(api::ENC_UTF8, "moveme", 6, nullptr, t.Last(dst), "moved", 5);
             t.CloseDirs(dst);
             t.CloseDirs(src);
             return st;
         },
         nullptr, true},
        {"MkdirWithIndexAllocation",
         [](NtfsPowerCut& t) {
             if (api::status_t st = t.vol->GetRoot()->CreateDir(api::ENC_UTF8, "wide", 4, nullptr)) return st;
             std::vector<CDir*> chain;
             if (api::status_t st = t.OpenDirs("/wide", chain)) return st;
             api::status_t st = api::OK;
             for (int i = 0; i < 24 && !st; ++i) {
                 const std::string name = "a-rather-long-entry-name-" + std::to_string(100 + i);
                 st = t.Last(chain)->CreateFile(api::ENC_UTF8, name.data(), name.size(), nullptr);
             }
             t.CloseDirs(chain);
             return st;
         },
         [](NtfsPowerCut& t) {
             std::vector<CDir*> chain;
             ASSERT_EQ(t.OpenDirs("/wide", chain), api::OK);
             CMftRecord* base = static_cast<CDirNtfs*>(t.Last(chain))->GetRecord()->GetBase();
             const uint16_t i30[4] = {'$', 'I', '3', '0'};
             EXPECT_NE(base->FindAttribute(nullptr, 0xA0, i30, 4, nullptr), nullptr);
             t.CloseDirs(chain);
         },
         true},
        {"NamedStream",
         [](NtfsPowerCut& t) {
             return t.WithFile("/streamy", [](CFileNtfs* f) {
                 const std::string data = Pattern(3000, 's');
                 const uint64_t zero = 0;
                 uint64_t done = 0;
                 const api::status_t st =
                     f->WriteStream(api::ENC_UTF8, "alt", 3, &zero, data.data(), data.size(), &done);
                 return st == api::OK && done != data.size() ? api::ERR_WRITE : st;
             });
         },
         nullptr, true},
        {"CompressedAppend",
         WriteAt("/packed", 65536, 30000, 'c'),
         nullptr, true},
        // Frames written again in place: the data is not journaled, so only
        // the names are promised before or after.
        {"CompressedOverwrite",
         WriteAt("/packed", 10000, 30000, 'o'),
         nullptr, false},
        {"SparseFill",
         WriteAt("/holey", 16384, 8192, 'f'),
         nullptr, true},
    };
    return ops;
}

TEST_P(NtfsPowerCut, CutOrFailAtEveryWrite) {
    const auto [index, journal] = GetParam();
    const Op& op = Ops()[size_t(index)];
    const Print before = Fingerprint();
    const Undisturbed u = RunUndisturbed(op, journal);
    if (HasFatalFailure()) return;
    const Print after = Fingerprint();
    ASSERT_FALSE(Changed(before, after).empty());
    ASSERT_GT(u.writes, 0u);
    for (size_t k : Sample(u)) {
        if (HasFailure()) break;
        SCOPED_TRACE(std::string(op.name) + (journal ? " with" : " without") + " the journal, write " +
                     std::to_string(k) + " of " + std::to_string(u.writes) + " at " + std::to_string(u.at[k].first) +
                     "+" + std::to_string(u.at[k].second));
        // The power goes at write k.
        FromBase();
        MountWith(Options(journal));
        if (HasFatalFailure()) return;
        dev->failFromWrite = int(dev->writes.size() + k);
        (void)op.run(*this);
        (void)vol->Flush(0u);
        vol->Destroy(); // writes from k on are lost
        vol = nullptr;
        dev->failFromWrite = -1;
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(dev->Memory()));
        ExpectPromised(journal, int(k), before, after, op, true);
        if (k >= u.flushed) continue;
        // Write k fails while the volume stays mounted: the operation or its
        // flush answers the error; the device recovers, a later operation and
        // the unmount must not make things worse.
        FromBase();
        MountWith(Options(journal));
        if (HasFatalFailure()) return;
        dev->failFromWrite = int(dev->writes.size() + k);
        const api::status_t st = op.run(*this);
        const api::status_t flushed = vol->Flush(0u);
        EXPECT_TRUE(st != api::OK || flushed != api::OK) << "answered OK with write " << k << " lost";
        dev->failFromWrite = -1;
        (void)vol->GetRoot()->CreateFile(api::ENC_UTF8, "later", 5, nullptr);
        vol->Destroy();
        vol = nullptr;
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(dev->Memory()));
        SCOPED_TRACE("failed, not cut");
        ExpectPromised(journal, int(k), before, after, op, false);
    }
    if (journal && op.contents) {
        // Some cuts keep the old state, some replay the new one.
        EXPECT_GT(seenBefore, 0);
        EXPECT_GT(seenAfter, 0);
    }
    RecordProperty("cuts", std::to_string(seenBefore + seenAfter + mended));
}

// With our own journal a delete reaches the disk only at the next journal
// flush, while file data goes straight to the disk: clusters freed by the
// delete must not take new data before then. A cut in between brings the
// deleted file back, and it must read as it was.
class NtfsPowerCutReuse : public NtfsPowerCut {};

TEST_F(NtfsPowerCutReuse, ClustersFreedUnderTheJournalKeepTheirDataUntilItIsFlushed) {
    const Print before = Fingerprint();
    ASSERT_TRUE(before.count("/victim"));
    dev->acceptDiscards = true;
    MountWith(NTFS_MOUNT_OWN_JOURNAL);
    ASSERT_TRUE(vol->IsJournalActive());
    // Every free cluster taken, and that on disk.
    ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "ballast", 7, nullptr), api::OK);
    api::status_t st = WithFile("/ballast", [&](CFileNtfs* f) {
        api::status_t s = api::OK;
        for (uint64_t at = 0; s == api::OK; at += 65536) s = Write(f, at, std::string(65536, 'b'));
        return s;
    });
    ASSERT_TRUE(st == api::ERR_FS_NOCLUSTERS || st == api::ERR_NOSPACE) << st;
    ASSERT_EQ(vol->Flush(0u), api::OK);
    // The delete, then new data that finds only the clusters it freed.
    ASSERT_EQ(vol->GetRoot()->Unlink(api::ENC_UTF8, "victim", 6, nullptr), api::OK);
    CFile* f = nullptr;
    ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "reuse", 5, &f), api::OK);
    uint64_t at = 0, done = 0;
    const std::string data(40000, 'R');
    st = static_cast<CFileNtfs*>(f)->Write(&at, &done, data.data(), data.size());
    EXPECT_TRUE(st == api::OK || st == api::ERR_FS_NOCLUSTERS || st == api::ERR_NOSPACE) << st;
    EXPECT_EQ(vol->GetRoot()->CloseFile(f), api::OK);
    EXPECT_TRUE(dev->discards.empty()) << "clusters discarded before the update that freed them is home";
    dev->failFromWrite = int(dev->writes.size());
    Cut();
    dev = std::make_unique<ntfstest::ImageDevice>(std::move(dev->Memory()));
    MountWith(NTFS_MOUNT_OWN_JOURNAL);
    vol->Destroy();
    vol = nullptr;
    auto check = ntfstest::RunCheck(dev.get(), false);
    EXPECT_EQ(check->result.status, FS_CHECK_CLEAN) << check->Lines();
    const Print now = Fingerprint();
    ExpectCleanImage();
    // The delete is home (or not), the victim gone (or whole).
    if (now.count("/victim")) {
        EXPECT_EQ(now.at("/victim"), before.at("/victim"));
    }
    // The new file is absent, empty (its create is home, its write not) or whole.
    if (now.count("/reuse")) {
        std::string whole;
        ASSERT_EQ(testsupport::RunCommand("head -c 40000 /dev/zero | tr '\\0' R | md5sum", &whole), 0);
        EXPECT_TRUE(now.at("/reuse") == "d41d8cd98f00b204e9800998ecf8427e" || now.at("/reuse") == whole.substr(0, 32))
            << now.at("/reuse");
    }
    for (const auto& [p, v] : before) {
        if (p == "/victim") continue;
        EXPECT_EQ(now.count(p) ? now.at(p) : "", v) << p;
    }
}

// The unmount of a volume with our own journal empties $LogFile for other
// readers. A journal flush that reached past the first MiB of the log leaves
// old records there; a stop at any write of the emptying must still mount,
// with or without the journal asked for, and be clean.
TEST_F(NtfsPowerCutReuse, AStopWhileTheLogIsEmptiedStillMounts) {
    const std::pair<uint64_t, uint64_t> log = FirstRun(Base(), 2);
    ASSERT_GT(log.second, 1u << 20);
    // One journal flush of many new records.
    auto run = [&](int cutAt) {
        FromBase();
        MountWith(NTFS_MOUNT_OWN_JOURNAL);
        if (HasFatalFailure()) return size_t(0);
        EXPECT_EQ(vol->GetRoot()->CreateDir(api::ENC_UTF8, "many", 4, nullptr), api::OK);
        std::vector<CDir*> chain;
        EXPECT_EQ(OpenDirs("/many", chain), api::OK);
        for (int i = 0; i < 1200 && !HasFailure(); ++i) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(Last(chain)->CreateFile(api::ENC_UTF8, name.data(), name.size(), nullptr), api::OK);
        }
        CloseDirs(chain);
        EXPECT_EQ(vol->Flush(0u), api::OK);
        const size_t start = dev->writes.size();
        if (cutAt >= 0) dev->failFromWrite = int(start) + cutAt;
        vol->Destroy();
        vol = nullptr;
        dev->failFromWrite = -1;
        return start;
    };
    const size_t start = run(-1);
    std::vector<int> inLog;
    for (size_t i = start; i < dev->writes.size(); ++i) {
        const uint64_t at = dev->writes[i].first;
        if (at >= log.first && at < log.first + log.second) inLog.push_back(int(i - start));
    }
    ASSERT_GE(inLog.size(), 2u);
    for (int k : inLog) {
        SCOPED_TRACE("cut at close write " + std::to_string(k));
        run(k);
        dev = std::make_unique<ntfstest::ImageDevice>(std::move(dev->Memory()));
        const Bytes cut = dev->Memory();
        for (uint64_t options : {uint64_t{0}, uint64_t{NTFS_MOUNT_OWN_JOURNAL}}) {
            dev = std::make_unique<ntfstest::ImageDevice>(cut);
            MountWith(options);
            if (HasFatalFailure()) return;
            vol->Destroy();
            vol = nullptr;
            auto check = ntfstest::RunCheck(dev.get(), false);
            EXPECT_EQ(check->result.status, FS_CHECK_CLEAN) << check->Lines();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, NtfsPowerCut,
                         ::testing::Combine(::testing::Range(0, int(NtfsPowerCut::Ops().size())), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(NtfsPowerCut::Ops()[size_t(std::get<0>(info.param))].name) +
                                    (std::get<1>(info.param) ? "Journaled" : "Plain");
                         });

} // namespace
