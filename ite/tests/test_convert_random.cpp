// Seeded random APFS sources converted in place to HFS+ through
// ITE_ConvertFs, then compared with a pristine copy file for file through
// sleuthkit. Each seed draws its own mix: how full the container is, file
// sizes, fragments, holes, compressed files (zlib and LZVN, inline and in the
// resource fork), attributes of every size, resource forks, hard links,
// symlinks, deep and wide folders, Unicode and long names, and the parking
// route.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"
#include "apfswriter/tests/apfsentries.h"
#include "asksink.h"
#include "core/timemgr.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "hfsimage.h"
#include "ite/commands.h"
#include "job.h"
#include "mountone.h"
#include "parkfigures.h"
#include "rawdisk.h"
#include "sanitized.h"

namespace {

using apfswriter::Content;
using apfswriter::Entry;

// Name pieces as the source keeps them and as HFS+ keeps them (decomposed).
// None makes more UTF-16 units than UTF-8 bytes, so a name of up to 255
// bytes fits both volumes.
struct Piece {
    const char* src;
    const char* hfs;
};
constexpr Piece kPieces[] = {
    {"a", "a"},
    {"Q", "Q"},
    {"7", "7"},
    {"-", "-"},
    {" ", " "},
    {".", "."},
    {"_", "_"},
    {"\xC3\xA9", "e\xCC\x81"},             // e acute, precomposed
    {"e\xCC\x81", "e\xCC\x81"},            // the same, decomposed
    {"\xC3\xB1", "n\xCC\x83"},             // n tilde
    {"\xC3\x9C", "U\xCC\x88"},             // U diaeresis
    {"\xC3\x85", "A\xCC\x8A"},             // A ring
    {"\xC3\x9F", "\xC3\x9F"},              // sharp s: no decomposition
    {"\xE6\x97\xA5", "\xE6\x97\xA5"},      // CJK
    {"\xE6\x9C\xAC", "\xE6\x9C\xAC"},
    {"\xE8\xAA\x9E", "\xE8\xAA\x9E"},
};

// A source path as HFS+ names it.
std::string HfsForm(std::string s) {
    for (const Piece& p : kPieces) {
        const std::string from = p.src, to = p.hfs;
        if (from == to) continue;
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    }
    return s;
}

// Attributes HFS+ keeps beyond its inline records, which sleuthkit does not
// read; these are read back through our own HFS+ reader instead.
constexpr const char* kBigPrefix = "user.big.";
constexpr uint64_t kInlineLimit = 72;

bool HasBig(const apfstest::Facts& f) {
    for (const auto& [name, sha] : f.xattrs)
        if (name.rfind(kBigPrefix, 0) == 0) return true;
    return false;
}

enum class Route { Backstore, FreeClusters, TightBackstore };

const char* RouteName(Route r) {
    return r == Route::Backstore ? "backstore" : r == Route::FreeClusters ? "free clusters" : "tight backstore";
}

// One seed's source and a few numbers about it.
struct Plan {
    apfswriter::Description desc;
    size_t big = 0;  // objects with attributes past the inline size
    uint64_t dataBytes = 0;  // allocated bytes of files, forks and attribute streams
    size_t objects = 0;
};

class Generator {
public:
    Generator(uint32_t seed, Route route) : m_rng(seed), m_route(route) {}

    Plan Make() {
        Plan plan;
        m_plan = &plan;
        const bool own = m_route == Route::FreeClusters;
        // Parking into the new volume's own free clusters needs room beside
        // them; a backstore lets the container be nearly full.
        const uint64_t mib = own ? Pick<uint64_t>({64, 96}) : Pick<uint64_t>({40, 56, 72});
        plan.desc.containerBytes = mib << 20;
        const double fill = own ? Real(0.05, 0.40) : Real(0.10, 0.85);
        m_budget = static_cast<uint64_t>(static_cast<double>(plan.desc.containerBytes) * fill);
        apfswriter::Volume v;
        v.name = "Rnd" + std::to_string(Int(0, 999));
        m_volume = &v;

        m_dirs.push_back("");
        for (int i = 0, n = Int(2, 6); i < n; ++i) AddDir(Any(m_dirs));
        // A deep chain.
        std::string deep = Any(m_dirs);
        for (int i = 0, n = Int(3, 14); i < n; ++i) deep = AddDir(deep);
        // A wide folder: enough names to split catalog nodes.
        if (Chance(0.6)) {
            const std::string wide = AddDir(Any(m_dirs), false);
            for (int i = 0, n = Int(60, 180); i < n; ++i) {
                if (Chance(0.1)) AddDir(wide, false);
                else AddFile(wide, true);
            }
        }
        for (int guard = 0; m_used < m_budget && guard < 400; ++guard) AddFile(Any(m_dirs), false);
        // Hard links: further names of some files, in other folders.
        for (int i = 0, n = m_files.empty() ? 0 : Int(0, 5); i < n; ++i) {
            const std::string target = Any(m_files);
            for (int k = 0, links = Int(1, 3); k < links; ++k) {
                Entry e = itetest::Typed(Name(Any(m_dirs)), Entry::Type::HardLink, target);
                v.entries.push_back(e);
            }
        }
        for (int i = 0, n = Int(0, 8); i < n; ++i) {
            Entry e = itetest::Typed(Name(Any(m_dirs)), Entry::Type::Symlink, LinkText());
            Times(e);
            v.entries.push_back(e);
        }
        plan.objects = v.entries.size();
        plan.dataBytes = m_used;
        plan.desc.volumes.push_back(v);
        return plan;
    }

private:
    template <typename T>
    T Pick(std::initializer_list<T> items) {
        return *(items.begin() + Int(0, static_cast<int>(items.size()) - 1));
    }
    const std::string& Any(const std::vector<std::string>& v) { return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))]; }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    uint64_t Big(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(m_rng); }
    double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_rng); }
    bool Chance(double p) { return Real(0, 1) < p; }
    static uint64_t Blocks(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

    // A fresh name under dir; some run close to the 255-byte limit.
    std::string Name(const std::string& dir) {
        std::string name = "i" + std::to_string(m_next++) + "_";
        const size_t want = Chance(0.08) ? static_cast<size_t>(Int(230, 255)) : static_cast<size_t>(Int(1, 24));
        while (name.size() < want) {
            const Piece& p = kPieces[Int(0, static_cast<int>(std::size(kPieces)) - 1)];
            if (name.size() + std::string(p.src).size() > want) {
                if (want - name.size() < 3) name.append(want - name.size(), 'x');
                continue;
            }
            name += p.src;
        }
        return dir.empty() ? name : dir + "/" + name;
    }

    std::string LinkText() {
        std::string t;
        const size_t want = Chance(0.2) ? static_cast<size_t>(Int(200, 1000)) : static_cast<size_t>(Int(1, 40));
        while (t.size() < want) {
            t += Chance(0.15) ? "/" : kPieces[Int(0, static_cast<int>(std::size(kPieces)) - 1)].src;
        }
        return t;
    }

    void Times(Entry& e) {
        // Seconds within what HFS+ dates hold, with fractions.
        auto t = [&] { return Big(1000000000ull, 2100000000ull) * 1000000000ull + Big(0, 999999999ull); };
        e.createTime = t();
        e.modTime = t();
        e.changeTime = t();
        e.accessTime = t();
    }

    Content Data(uint64_t size, bool compressible) {
        Content c;
        if (size == 0) return c;
        if (!compressible) {
            c.kind = Content::Kind::Pattern;
            c.size = size;
            c.seed = Big(1, 1u << 30);
            return c;
        }
        // Words repeated with variation: compresses well, yet not trivially.
        static const char* kWords[] = {"alpha ", "beta ", "gamma\n", "delta ", "\xC3\xA9t\xC3\xA9 ", "0123456789 "};
        c.kind = Content::Kind::Text;
        while (c.text.size() < size) c.text += kWords[Int(0, 5)];
        c.text.resize(size);
        return c;
    }

    void Xattrs(Entry& e) {
        if (!Chance(0.3)) return;
        for (int i = 0, n = Int(1, 3); i < n; ++i) {
            const int kind = Int(0, 2);
            const uint64_t size = kind == 0 ? Big(1, kInlineLimit) : kind == 1 ? Big(kInlineLimit + 1, 3804) : Big(3805, 70000);
            const std::string name = (kind == 0 ? "user.s" : std::string(kBigPrefix)) + std::to_string(i);
            Content c = Data(size, Chance(0.5));
            e.xattrs.push_back({name, c});
            if (kind) ++m_plan->big;
            if (size > 3804) m_used += Blocks(size);
        }
    }

    std::string AddDir(const std::string& parent, bool listed = true) {
        Entry e = itetest::Typed(Name(parent), Entry::Type::Dir);
        Times(e);
        Xattrs(e);
        m_volume->entries.push_back(e);
        if (listed) m_dirs.push_back(e.path);
        return e.path;
    }

    // A file; small ones only in wide folders.
    void AddFile(const std::string& dir, bool small) {
        const uint64_t left = m_budget > m_used ? m_budget - m_used : 0;
        uint64_t size;
        const int cls = small ? Int(0, 1) : Int(0, 9);
        if (cls == 0) size = 0;
        else if (cls <= 2) size = Big(1, 4095);
        else if (cls == 3) size = 4096 * Big(1, 16);
        else if (cls <= 6) size = Big(4097, 300000);
        else if (cls <= 8) size = Big(300001, 2u << 20);
        else size = Big(2u << 20, 6u << 20);
        if (size > left && !small) size = left > 4096 ? Big(1, left) : Big(0, 4095);
        Entry e;
        e.path = Name(dir);
        Times(e);
        const int compress = size > 0 && size <= 65536 && !small ? Int(0, 9) : 9;
        if (compress == 0) {
            // zlib in the attribute: compressible (small enough to stay
            // inline once compressed), or stored as it is.
            e.compression.type = 3;
            e.data = Data(std::min<uint64_t>(size, 20000), true);
        } else if (compress == 1 && size <= 3700) {
            e.compression.type = 3;
            e.compression.stored = Chance(0.5);
            e.data = Data(size, false);
        } else {
            e.data = Data(size, Chance(0.2));
            if (size > 8192 && Chance(0.3)) e.fragments = static_cast<uint32_t>(Int(2, 12));
            if (size >= 65536 && Chance(0.15)) {
                // A hole of whole blocks inside the data.
                const uint64_t blocks = size / 4096;
                const uint64_t at = Big(1, blocks - 2), len = Big(1, std::min<uint64_t>(blocks - 1 - at, 64));
                e.holes.push_back({at * 4096, len * 4096});
                m_used -= std::min(m_used, len * 4096);
            }
            m_used += Blocks(size);
            // zlib or LZVN chunks in the resource fork, compressible or not;
            // decided without a draw of its own, so that a seed's other
            // choices stay as they were.
            if (!small && (compress == 2 || (size > 65536 && size % 5 == 0))) {
                e.compression.type = size % 2 ? 4 : 8;
                e.fragments = 1;
                e.holes.clear();
            }
        }
        Xattrs(e);
        const bool forkCompressed = e.compression.type == 4 || e.compression.type == 8;
        if ((e.compression.type == 0 || forkCompressed) && !small && Chance(0.12)) {
            const Content fork = Data(Big(0, 150000), Chance(0.3));
            m_used += Blocks(fork.Size());
            // A file compressed into its resource fork has no other.
            if (!forkCompressed) {
                e.hasResourceFork = true;
                e.resourceFork = fork;
            }
        }
        m_volume->entries.push_back(e);
        m_files.push_back(e.path);
    }

    std::mt19937 m_rng;
    Route m_route;
    Plan* m_plan = nullptr;
    apfswriter::Volume* m_volume = nullptr;
    std::vector<std::string> m_dirs, m_files;
    uint64_t m_budget = 0, m_used = 0;
    int m_next = 0;
};

struct Job : testsupport::JobBase {
    Job() : JobBase("ite") {
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
    }
    // "CheckSwapSpace need=0x.. tmp=0x.." as numbers.
    bool Swap(uint64_t* need, uint64_t* tmp) const {
        for (const std::string& l : cap.stream.lines) {
            const size_t at = l.find("CheckSwapSpace need=0x");
            if (at == std::string::npos) continue;
            unsigned long long n = 0, t = 0;
            if (std::sscanf(l.c_str() + at, "CheckSwapSpace need=0x%llx tmp=0x%llx", &n, &t) != 2) return false;
            *need = n;
            *tmp = t;
            return true;
        }
        return false;
    }
    itetest::AskSink sink;
    core::TimeManager clock;
};

std::string Quote(const std::string& s) { return testsupport::Quote(s); }

// An object as fls lists it.
struct Listed {
    char type = '?';
    std::string inode, times;
    uint64_t size = 0;
};

class ConvertRandom : public ::testing::TestWithParam<std::pair<uint32_t, Route>> {
protected:
    void SetUp() override {
        if (!apfstest::HaveCheckers() || !testsupport::HaveTool("fsstat"))
            GTEST_SKIP() << "apfsck, fsapfsinfo or sleuthkit is missing";
    }

    api::status_t Convert(const std::string& image, const std::string* backstore, Job& job) {
        testsupport::FileDisk dev(image, 512, true);
        if (!backstore) return ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr);
        testsupport::FileDisk tmp(*backstore, 512, true);
        return ITE_ConvertFs(job.reg, &dev, 32, 0, 1, nullptr, nullptr, 0, &tmp, 0, nullptr);
    }

    // One sleuthkit pass over a volume: path -> object (times to the second).
    static std::map<std::string, Listed> List(const std::string& args) {
        std::map<std::string, Listed> out;
        std::istringstream lines(apfstest::Shell("fls -l -r -p " + args));
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
            if (f.size() < 7 || line.size() < 4) continue;
            const std::string& path = f[1];
            if (path.rfind("$", 0) == 0 || path.rfind(".", 0) == 0 || path.find("HFS+ Private") != std::string::npos ||
                path.rfind("\xE2\x90\x80", 0) == 0)
                continue;
            Listed l;
            l.type = line[2];
            const size_t sp = line.find(' ') + 1;
            l.inode = line.substr(sp, line.find_first_of(":(", sp) - sp);
            while (!l.inode.empty() && l.inode.back() == ' ') l.inode.pop_back();
            // Content modified, attributes modified, created; access times differ by design.
            l.times = f[2] + " " + f[4] + " " + f[5];
            l.size = std::stoull(f[6]);
            out[path] = l;
        }
        return out;
    }

    // The result against the pristine source as sleuthkit reads both (the
    // tree and its times), and against what the source was made of (every
    // file's content, link texts, inline attributes and resource forks).
    void CompareTrees(const Plan& plan, uint64_t block, const std::string& image, const std::string& pristine) {
        const auto want = apfstest::Expected(plan.desc.volumes[0]);
        const auto source = List(" -f apfs -P apfs -B " + std::to_string(block) + " " + Quote(pristine));
        const std::string hfs = "-f hfsp " + Quote(image);
        const auto got = List(hfs);
        // Most contents in one go; names past the host's limit and hard
        // links are read one by one.
        const std::string recovered = dir / "recovered";
        apfstest::Shell("tsk_recover -a " + hfs + " " + Quote(recovered) + " >/dev/null");
        EXPECT_EQ(source.size(), want.size()) << "the source as made";
        EXPECT_EQ(got.size(), want.size()) << "object count";
        // A sleuthkit process per object (icat, istat): the sanitizer pass
        // asks it of a spread sample, the plain pass of every object.
        size_t index = 0;
        for (const auto& [path, facts] : want) {
            const bool ask = testsupport::Picked(index++, want.size(), 30);
            const std::string p = HfsForm(path);
            auto it = got.find(p);
            if (it == got.end()) {
                ADD_FAILURE() << "missing " << p;
                continue;
            }
            const Listed& g = it->second;
            EXPECT_EQ(g.type, facts.type) << p;
            auto src = source.find(path);
            if (src == source.end()) {
                ADD_FAILURE() << "sleuthkit misses " << path << " in the source";
            } else {
                EXPECT_EQ(g.times, src->second.times) << p;
            }
            if (facts.type == 'r') {
                EXPECT_EQ(g.size, facts.size) << p;
            }
            // sleuthkit reads no object with an attribute past the inline size.
            if (HasBig(facts)) continue;
            if (facts.type == 'r') {
                std::string sha;
                const std::string host = recovered + "/" + p;
                if (facts.size == 0) sha = apfstest::kEmptySha;
                if (sha.empty() && facts.links == 1 && testsupport::HostSize(host) == facts.size)
                    sha = apfstest::ShaOf("cat " + Quote(host));
                if (sha.empty() && !ask) continue;
                if (sha.empty()) sha = apfstest::ShaOf("icat " + hfs + " " + g.inode);
                EXPECT_EQ(sha, facts.sha256) << "content of " << p;
            } else if (facts.type == 'l' && ask) {
                EXPECT_EQ(apfstest::Shell("icat " + hfs + " " + g.inode), facts.target) << p;
            }
            if (!ask) continue;
            std::map<std::string, std::string> attrs;
            for (const auto& [name, sha] : facts.xattrs)
                if (name.rfind(kBigPrefix, 0) != 0 && !(name == "com.apple.ResourceFork" && sha == apfstest::kEmptySha))
                    attrs[name] = sha;
            if (attrs.empty()) continue;
            const std::string shown =
                apfstest::TimesAndAttributes(apfstest::Shell("istat " + hfs + " " + g.inode), hfs, g.inode);
            std::map<std::string, std::string> read;
            std::istringstream lines(shown);
            for (std::string l; std::getline(lines, l);) {
                if (l.rfind("  xattr ", 0) != 0) continue;
                const size_t sp = l.rfind(' ');
                const std::string name = l.substr(8, sp - 8);
                if (name.rfind(kBigPrefix, 0) != 0) read[name] = l.substr(sp + 1);
            }
            EXPECT_EQ(read, attrs) << "attributes of " << p;
        }
    }

    // Objects with an attribute past the inline size, which sleuthkit does
    // not read at all, through our HFS+ reader: content and every attribute.
    static void CompareThroughOwnReader(const apfstest::Listing& want, const std::string& image) {
        Job job;
        testsupport::FileDisk disk(image, 512, false);
        VORN::CVolume vol{};
        ASSERT_EQ(itetest::MountOne(job, vol, &disk, 32), api::OK);
        VORN::CDir* root = vol.GetFileSystem()->GetRoot();
        for (const auto& [path, facts] : want) {
            if (!HasBig(facts)) continue;
            std::vector<VORN::CDir*> dirs{root};
            std::string rest = path;
            bool ok = true;
            for (size_t slash; ok && (slash = rest.find('/')) != std::string::npos; rest.erase(0, slash + 1)) {
                VORN::CDir* sub = nullptr;
                ok = dirs.back()->OpenDir(api::ENC_UTF8, rest.data(), slash, &sub) == api::OK;
                if (ok) dirs.push_back(sub);
            }
            EXPECT_TRUE(ok) << path;
            VORN::CDir* dir = nullptr;
            VORN::CFile* file = nullptr;
            VORN::CFSObject* object = nullptr;
            if (ok && facts.type == 'd' && dirs.back()->OpenDir(api::ENC_UTF8, rest.data(), rest.size(), &dir) == api::OK)
                object = dir;
            if (ok && facts.type == 'r' && dirs.back()->OpenFile(api::ENC_UTF8, rest.data(), rest.size(), &file) == api::OK)
                object = file;
            EXPECT_NE(object, nullptr) << path;
            if (file) {
                std::string data(facts.size, '\0');
                uint64_t at = 0, done = 0;
                EXPECT_EQ(file->Read(&at, &done, data.data(), data.size()), api::OK) << path;
                EXPECT_EQ(done, facts.size) << path;
                EXPECT_EQ(itetest::Sha256(data), facts.sha256) << "content of " << path;
            }
            for (const auto& [name, sha] : object ? facts.xattrs : std::map<std::string, std::string>{}) {
                if (name == "com.apple.ResourceFork") continue;
                std::string value(1 << 20, '\0');
                uint64_t length = 0;
                EXPECT_EQ(object->GetEa(name.data(), name.size(), value.data(), value.size(), &length), api::OK)
                    << path << " " << name;
                value.resize(std::min<uint64_t>(length, value.size()));
                EXPECT_EQ(itetest::Sha256(value), sha) << path << " " << name;
            }
            if (dir) (void)dirs.back()->CloseDir(dir);
            if (file) (void)dirs.back()->CloseFile(file);
            for (size_t i = dirs.size() - 1; i > 0; --i) (void)dirs[i - 1]->CloseDir(dirs[i]);
        }
        vol.Unmount();
    }

    void ExpectGoodResult(const Plan& plan, const apfstest::Image& img, const std::string& pristine) {
        std::string shown;
        EXPECT_TRUE(itetest::HfsClean(img.path, plan.desc.containerBytes, &shown)) << shown;
        EXPECT_NE(apfstest::Shell("fsstat -f hfsp " + Quote(img.path)).find("HFS+"), std::string::npos);
        CompareTrees(plan, img.Block(0), img.path, pristine);
        CompareThroughOwnReader(apfstest::Expected(plan.desc.volumes[0]), img.path);
    }

    testsupport::TempDir dir;
};

TEST_P(ConvertRandom, ConvertsFileForFile) {
    const uint32_t seed = GetParam().first;
    const Route route = GetParam().second;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + RouteName(route));
    const Plan plan = Generator(seed, route).Make();
    std::printf("seed %u %s: %zu objects, %llu KiB of data in %llu MiB, %zu with big attributes\n", seed, RouteName(route),
                plan.objects, static_cast<unsigned long long>(plan.dataBytes >> 10),
                static_cast<unsigned long long>(plan.desc.containerBytes >> 20), plan.big);
    apfstest::Image img;
    std::string error;
    ASSERT_TRUE(apfstest::Make(plan.desc, dir / "src.img", &img, &error)) << error;
    const std::string pristine = dir / "pristine.img";
    ASSERT_EQ(testsupport::RunCommand("cp --sparse=always " + Quote(img.path) + " " + Quote(pristine)), 0);

    std::string backstore = dir / "backstore.tmp";
    if (route == Route::TightBackstore) {
        // A trial run on a copy with room to spare tells what is needed: the
        // backstore holds the overlay's spill, then the parked clusters.
        const std::string trial = dir / "trial.img", roomy = dir / "roomy.tmp";
        const uint64_t roomySize = plan.desc.containerBytes + (32ull << 20);
        ASSERT_EQ(testsupport::RunCommand("cp --sparse=always " + Quote(pristine) + " " + Quote(trial)), 0);
        ASSERT_TRUE(testsupport::MakeImage(roomy, roomySize));
        uint64_t need = 0, capacity = 0;
        {
            Job job;
            ASSERT_EQ(Convert(trial, &roomy, job), api::OK) << job.Log();
            ASSERT_TRUE(job.Swap(&need, &capacity));
        }
        std::remove(trial.c_str());
        std::remove(roomy.c_str());
        const uint64_t exact = roomySize - capacity + need;
        std::printf("seed %u: need 0x%llx, backstore of exactly 0x%llx bytes\n", seed, static_cast<unsigned long long>(need),
                    static_cast<unsigned long long>(exact));
        if (need >= 512) {
            // One sector short: the backstore is not taken; either the free
            // clusters hold the parked data or nothing is written.
            const std::string shortImg = dir / "short.img", shortTmp = dir / "short.tmp";
            ASSERT_EQ(testsupport::RunCommand("cp --sparse=always " + Quote(pristine) + " " + Quote(shortImg)), 0);
            ASSERT_TRUE(testsupport::MakeImage(shortTmp, exact - 512));
            Job job;
            const api::status_t st = Convert(shortImg, &shortTmp, job);
            if (st == api::ERR_NOSPACE) {
                EXPECT_EQ(apfstest::ShaOf("cat " + Quote(shortImg)), apfstest::ShaOf("cat " + Quote(pristine)));
            } else {
                EXPECT_EQ(st, api::OK) << job.Log();
                EXPECT_FALSE(job.HasLine("~CFreeRWBlock used=0x0")) << "the short backstore was taken";
                std::string shown;
                EXPECT_TRUE(itetest::HfsClean(shortImg, plan.desc.containerBytes, &shown)) << shown;
            }
            std::remove(shortImg.c_str());
            std::remove(shortTmp.c_str());
        }
        ASSERT_TRUE(testsupport::MakeImage(backstore, exact));
    } else {
        ASSERT_TRUE(testsupport::MakeImage(backstore, plan.desc.containerBytes + (32ull << 20)));
    }

    Job job;
    const api::status_t st = Convert(img.path, route == Route::FreeClusters ? nullptr : &backstore, job);
    uint64_t need = 0, capacity = 0;
    (void)job.Swap(&need, &capacity);
    std::printf("seed %u: parked 0x%llx bytes\n", seed, static_cast<unsigned long long>(need));
    ASSERT_EQ(st, api::OK) << job.Log();
    EXPECT_TRUE(job.HasLine("ConvertFS Time: format="));
    // The copy, in whichever direction, parks no more than the check counted.
    const itetest::ParkFigures park = itetest::ReadParkFigures(job.cap.stream.lines);
    ASSERT_TRUE(park.counted && park.parked);
    EXPECT_LE(park.parkedBytes, park.needBytes);
    EXPECT_TRUE(job.HasLine("CopyList parks 0x"));
    if (route != Route::FreeClusters) {
        EXPECT_TRUE(job.HasLine("~CFreeRWBlock used=0x0")) << "backstore not used";
    }
    ExpectGoodResult(plan, img, pristine);
}

// Seeds and routes that the hunt went through; each one a whole conversion.
const std::pair<uint32_t, Route> kSeeds[] = {
    {1, Route::Backstore},
    {2, Route::FreeClusters},
    {3, Route::TightBackstore},
    {4, Route::Backstore},
    {5, Route::FreeClusters},
    {17, Route::TightBackstore},
    {21, Route::Backstore},
    {23, Route::TightBackstore},
};

INSTANTIATE_TEST_SUITE_P(Seeds, ConvertRandom,
                         ::testing::ValuesIn(kSeeds, kSeeds + testsupport::Entries(std::size(kSeeds), 3)),
                         [](const ::testing::TestParamInfo<std::pair<uint32_t, Route>>& info) {
                             return "seed" + std::to_string(info.param.first);
                         });

} // namespace
