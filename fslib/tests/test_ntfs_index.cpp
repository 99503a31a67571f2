// NTFS index B+ trees: root geometry checks, node search, collation rules,
// and the walks of real directories compared with sleuthkit's fls.
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fixtureskip.h"
#include "fslib/ntfsindex.h"
#include "maint_test_util.h"
#include "ntfs_test_util.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using ntfstest::TestVolume;
using testsupport::Quote;
using testsupport::RunCommand;

// A $FILE_NAME key for name in namespace ns.
Bytes NameKey(const std::u16string& name, uint8_t ns = NTFS_NS_WIN32, uint64_t parent = 5) {
    // Each character takes two bytes after the fixed part, and its length is kept in one byte, so
    // a name can have at most 255. Fields not set here stay zero. The default parent 5 is the root
    // directory.
    Bytes k(NTFS_FN_NAME + 2 * name.size(), 0);
    NtfsPut64(k.data(), parent);
    k[NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
    k[NTFS_FN_NAMESPACE] = ns;
    for (size_t i = 0; i < name.size(); ++i) NtfsPut16(k.data() + NTFS_FN_NAME + 2 * i, name[i]);
    return k;
}

TEST(NtfsCollation, Rules) {
    // Both have no upcase table, and A still has to equal a under plain. The second value switches
    // case sensitivity on.
    const NtfsCollation plain{nullptr, 0, 0}, sensitive{nullptr, 1, 0};
    const Bytes A = NameKey(u"A"), a = NameKey(u"a"), aDos = NameKey(u"a", NTFS_NS_DOS), b = NameKey(u"b");
    EXPECT_EQ(CollateFileName(A.data(), uint32_t(A.size()), a.data(), uint32_t(a.size()), &plain), 0);
    EXPECT_NE(CollateFileName(A.data(), uint32_t(A.size()), a.data(), uint32_t(a.size()), &sensitive), 0);
    // The DOS namespace of one key is enough to make the comparison ignore case, even though
    // sensitive is set.
    EXPECT_EQ(CollateFileName(A.data(), uint32_t(A.size()), aDos.data(), uint32_t(aDos.size()), &sensitive), 0);
    EXPECT_LT(CollateFileName(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &plain), 0);
    // With the third value set the first key is a bare name, not a $FILE_NAME, and its length of 1
    // counts characters. The second key is still a whole $FILE_NAME.
    const NtfsCollation raw{nullptr, 0, 1};
    const uint8_t bare[2] = {'B', 0};
    EXPECT_EQ(CollateFileName(bare, 1, b.data(), uint32_t(b.size()), &raw), 0);

    // The first 12 bytes are the same in both, so the result rests on length alone: the shorter
    // key sorts first.
    uint8_t k12[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, k16[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0};
    EXPECT_LT(CollateUlongs(k12, 12, k16, 16, nullptr), 0);
    EXPECT_EQ(CollateUlongs(k16, 16, k16, 16, nullptr), 0);
    EXPECT_EQ(CollateReparseKey(k16, 16, k16, 16, nullptr), 0);
    // Stored low byte first, these are 0x80000000 and 1. Compared as signed numbers the first
    // would be negative and the order would turn round.
    uint8_t big[4] = {0, 0, 0, 0x80}, small[4] = {1, 0, 0, 0};
    EXPECT_GT(CollateUlong(big, 4, small, 4, nullptr), 0); // unsigned
    // The first halves are both 5 and the second halves are 1 and 2. Without a context only the
    // first half counts and the keys are equal; with one the second half decides.
    uint8_t h1[8] = {5, 0, 0, 0, 1, 0, 0, 0}, h2[8] = {5, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(CollateSecurityHash(h1, 8, h2, 8, nullptr), 0);
    EXPECT_LT(CollateSecurityHash(h1, 8, h2, 8, &plain), 0);
}

// A directory record with a resident index root of the given entries.
class NtfsIndexUnit : public ::testing::Test {
protected:
    void SetUp() override { vol.SetGeometry(1024, 4096, 64); }
    // Root value: header then entries; each entry a key (empty: last entry).
    Bytes RootValue(const std::vector<Bytes>& keys, uint32_t blockSize = 4096, uint8_t units = 1) {
        // Entries are laid down in the order given and are not sorted, so the caller has to pass
        // keys in collation order.
        Bytes entries;
        for (const Bytes& k : keys) {
            // An entry is a 16-byte header and its key, rounded up to a multiple of 8: a 74-byte
            // key gives 90 and takes 96.
            const uint32_t length = uint32_t((16 + k.size() + 7) & ~size_t{7});
            Bytes e(length, 0);
            NtfsPut16(e.data() + 8, uint16_t(length));
            NtfsPut16(e.data() + 10, uint16_t(k.size()));
            std::copy(k.begin(), k.end(), e.begin() + 16);
            entries.insert(entries.end(), e.begin(), e.end());
        }
        // The closing entry carries no key, just its length and the flag that ends the node. It is
        // there even when keys is empty.
        Bytes last(16, 0);
        NtfsPut16(last.data() + 8, 16);
        NtfsPut16(last.data() + 12, NTFS_IE_LAST);
        entries.insert(entries.end(), last.begin(), last.end());
        // The 32 bytes are two headers of 16, one for the root and one for the node. The offset
        // and sizes in the node header count from byte 16 of the value, so with no keys the value
        // is 48 bytes long and both sizes are 32. Used and allocated size are equal, as the root
        // has no slack.
        Bytes v(32 + entries.size(), 0);
        NtfsPut32(v.data(), 0x30);
        NtfsPut32(v.data() + 4, 1);
        NtfsPut32(v.data() + 8, blockSize);
        v[12] = units;
        NtfsPut32(v.data() + 16, 16);
        NtfsPut32(v.data() + 20, uint32_t(16 + entries.size()));
        NtfsPut32(v.data() + 24, uint32_t(16 + entries.size()));
        std::copy(entries.begin(), entries.end(), v.begin() + 32);
        return v;
    }
    // Builds record 40 with a single index root and puts its 1024 bytes where the test volume
    // looks records up. A second call replaces the directory, so index objects opened earlier
    // belong to the old one.
    void MakeDir(const Bytes& value) {
        CMftRecord r(&mm, &vol);
        ASSERT_TRUE(r.Format(40, NTFS_REC_DIRECTORY, nullptr));
        Bytes h = ntfstest::Resident(0x90, uint32_t(value.size()), u"$I30");
        // The value offset is read from the finished header, because it depends on the length of
        // the attribute name.
        std::copy(value.begin(), value.end(), h.begin() + NtfsGet16(h.data() + 20));
        ASSERT_NE(r.InsertAttribute(nullptr, h.data(), nullptr), nullptr);
        vol.records[40].assign(r.GetBuffer(), r.GetBuffer() + 1024);
    }
    // The caller supplies both objects and declares the file first, so that the index, which is
    // loaded from it, is destroyed before it.
    api::status_t Open(CNtfsIndex& index, CFileRecord& file) {
        if (api::status_t st = file.Load(40)) return st;
        return index.Load(&file, kI30, 4);
    }
    // The characters $I30 as 16-bit units without a terminator, which is why the length 4 is
    // passed along.
    static constexpr uint16_t kI30[] = {0x24, 0x49, 0x33, 0x30};
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    TestVolume vol{&mm, &cap.log};
};

TEST_F(NtfsIndexUnit, SmallIndexSearchAndWalk) {
    MakeDir(RootValue({NameKey(u"alpha"), NameKey(u"beta"), NameKey(u"gamma")}));
    CFileRecord file(&mm, &vol);
    CNtfsIndex index(&mm, &vol, CollateFileName, 66);
    ASSERT_EQ(Open(index, file), api::OK);
    EXPECT_FALSE(index.IsLarge());
    const NtfsCollation ctx = index.Context(false);
    // The keys are stored in lower case and searched in upper case, so this context has to ignore
    // case. The odd starting value of c shows that Lookup() really sets it.
    int32_t c = 9;
    uint8_t* e = nullptr;
    const Bytes beta = NameKey(u"BETA");
    ASSERT_EQ(index.Lookup(beta.data(), uint32_t(beta.size()), &ctx, &c, &e), api::OK);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(e[NTFS_IE_KEY + NTFS_FN_NAME], 'b');
    // The same key again comes from the current entry.
    uint8_t* again = nullptr;
    ASSERT_EQ(index.Lookup(beta.data(), uint32_t(beta.size()), &ctx, &c, &again), api::OK);
    EXPECT_EQ(again, e);
    // delta falls between beta and gamma. A miss is not an error: the status is OK, c is -1 and
    // the entry returned is the first one greater than the key.
    const Bytes delta = NameKey(u"delta");
    ASSERT_EQ(index.Lookup(delta.data(), uint32_t(delta.size()), &ctx, &c, &e), api::OK);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(e[NTFS_IE_KEY + NTFS_FN_NAME], 'g'); // where it belongs
    EXPECT_EQ(index.Lookup(delta.data(), 0, &ctx, &c, &e), api::ERR_INVALIDARG);

    std::string order;
    uint8_t* it = nullptr;
    // A null entry starts the walk and a null entry ends it; the closing entry without a key is
    // not handed out.
    for (;;) {
        ASSERT_EQ(index.NextEntry(&it), api::OK);
        if (!it) break;
        order += char(it[NTFS_IE_KEY + NTFS_FN_NAME]);
    }
    EXPECT_EQ(order, "abg");
    // ScanNext() also keeps a position in pos. For an index that fits in its root it stays below
    // the 1024 bytes of a file record.
    uint64_t pos = 0;
    std::string scan;
    for (it = nullptr;;) {
        ASSERT_EQ(index.ScanNext(&it, &pos), api::OK);
        if (!it) break;
        EXPECT_LT(pos, 1024u);
        scan += char(it[NTFS_IE_KEY + NTFS_FN_NAME]);
    }
    EXPECT_EQ(scan, "abg");
    uint8_t empty = 0;
    uint32_t dirs = 9, files = 9;
    ASSERT_EQ(index.CountEntries(&empty, &dirs, &files), api::OK);
    EXPECT_EQ(empty, 1); // the keys name parent 5, not this record: foreign entries
    EXPECT_TRUE(vol.IsMarkedDirty());
}

TEST_F(NtfsIndexUnit, OnlyTheLastEntry) {
    MakeDir(RootValue({}));
    CFileRecord file(&mm, &vol);
    CNtfsIndex index(&mm, &vol, CollateFileName, 66);
    ASSERT_EQ(Open(index, file), api::OK);
    const NtfsCollation ctx = index.Context(false);
    const Bytes k = NameKey(u"x");
    int32_t c = 0;
    // The node is searched directly, without Lookup(). Where there are no keys, every key sorts
    // before the closing entry, so that entry comes back with -1.
    uint8_t* e = index.SearchNode(index.GetRootHeader(), k.data(), uint32_t(k.size()), &ctx, &c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(NtfsGet16(e + NTFS_IE_FLAGS), NTFS_IE_LAST);
}

TEST_F(NtfsIndexUnit, RootGeometryRefusals) {
    const struct {
        const char* what;
        uint32_t blockSize;
        uint8_t units;
        int cut; // bytes cut from the value
    } cases[] = {{"31-byte value", 4096, 1, -1}, {"zero units", 4096, 0, 0}, {"block not units x cluster", 8192, 1, 0},
                 {"small block not units x 512", 1024, 1, 0}};
    // Only one thing is wrong in each case: 31 bytes are one short of the two headers, 8192 is not
    // 1 x 4096, and 1024 is not 1 x 512.
    for (const auto& c : cases) {
        Bytes v = RootValue({}, c.blockSize, c.units);
        if (c.cut < 0) v.resize(31);
        MakeDir(v);
        CFileRecord file(&mm, &vol);
        CNtfsIndex index(&mm, &vol, CollateFileName, 66);
        EXPECT_EQ(Open(index, file), api::ERR_INCONSISTENT) << c.what;
    }
    // A block below the cluster: 512-byte units, VCN shift 9.
    MakeDir(RootValue({}, 1024, 2));
    CFileRecord file(&mm, &vol);
    CNtfsIndex index(&mm, &vol, CollateFileName, 66);
    ASSERT_EQ(Open(index, file), api::OK);
    EXPECT_EQ(index.GetVcnShift(), 9);
}

// Real directories: every name and record number of the tree equals fls.
class NtfsIndexImages : public ::testing::Test {
protected:
    // Returns path and record number for everything below dir. While a directory is being read,
    // the top bit of the number marks entries that are subdirectories themselves; the mark is
    // removed before the function returns.
    std::map<std::string, uint32_t> Walk(TestVolume& v, uint32_t dir, const std::string& prefix, int depth = 0) {
        std::map<std::string, uint32_t> out;
        CFileRecord file(&mm, &v);
        // The depth limit turns a directory loop into a test failure instead of endless recursion.
        if (file.Load(dir) != api::OK || depth > 30) {
            ADD_FAILURE() << "record " << dir;
            return out;
        }
        CNtfsIndex index(&mm, &v, CollateFileName, 66);
        EXPECT_EQ(index.Load(&file, kI30, 4), api::OK) << dir;
        const NtfsCollation ctx = index.Context(false);
        std::vector<std::pair<Bytes, uint32_t>> keys;
        std::vector<uint32_t> subdirs;
        uint8_t* e = nullptr;
        for (;;) {
            EXPECT_EQ(index.NextEntry(&e), api::OK) << dir;
            if (!e) break;
            const uint8_t* key = e + NTFS_IE_KEY;
            // Keys are copied out, so the order check and the searches after the walk do not
            // depend on pointers into the index.
            keys.emplace_back(Bytes(key, key + NtfsGet16(e + NTFS_IE_KEY_LENGTH)), uint32_t(NtfsGet64(e)));
            // A DOS name is a second entry for a file that also has a long one. It stays in keys
            // for the order check but is left out of the result.
            if (key[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) continue;
            std::string name;
            for (uint32_t i = 0; i < key[NTFS_FN_NAME_LENGTH]; ++i) name += char(NtfsGet16(key + NTFS_FN_NAME + 2 * i));
            // The low 48 bits of a file reference are the record number and the upper 16 a
            // sequence number, which must not get into the comparison.
            const uint32_t rec = uint32_t(NtfsGet64(e) & 0xFFFFFFFFFFFFull);
            out[prefix + name] = rec;
            // The flag says that the entry is a directory. The root lists itself as ".", and
            // following that entry would walk the same directory again.
            if ((NtfsGet32(key + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & 0x10000000) && rec != dir && name != ".")
                subdirs.push_back(rec), out[prefix + name] = rec | 0x80000000u;
        }
        // Key order, and every key found again by a search.
        for (size_t i = 1; i < keys.size(); ++i)
            EXPECT_LE(CollateFileName(keys[i - 1].first.data(), uint32_t(keys[i - 1].first.size()), keys[i].first.data(),
                                      uint32_t(keys[i].first.size()), &ctx),
                      0);
        for (const auto& [k, rec] : keys) {
            int32_t c = 1;
            uint8_t* found = nullptr;
            EXPECT_EQ(index.Lookup(k.data(), uint32_t(k.size()), &ctx, &c, &found), api::OK);
            EXPECT_EQ(c, 0);
        }
        // The index is released before going deeper, so a long path does not keep one open for
        // each level.
        index.Destroy();
        // The loop runs over a copy because out grows with the results from below, and those paths
        // must not be visited a second time.
        std::map<std::string, uint32_t> copy = out;
        for (const auto& [name, rec] : copy)
            if (rec & 0x80000000u) {
                out[name] = rec & 0x7FFFFFFF;
                if (prefix.empty() && name[0] == '$') continue; // system directories: fls goes into $Extend only
                for (auto& kv : Walk(v, rec & 0x7FFFFFFF, name + "/", depth + 1)) out.insert(kv);
            }
        return out;
    }
    static constexpr uint16_t kI30[] = {0x24, 0x49, 0x33, 0x30};
    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0x3};
};

TEST_F(NtfsIndexImages, TreeEqualsFls) {
    if (!testsupport::HaveTool("fls")) GTEST_SKIP() << "fls (sleuthkit) is not installed";
    const std::string path = std::string(BC_FIXTURES_DIR) + "/ntfs/dftt-7-ntfs-undel.dd";
    BC_SKIP_WITHOUT_FIXTURE(path);
    ImageDevice dev(path);
    ASSERT_TRUE(dev.Ok());
    TestVolume v(&mm, &cap.log);
    ASSERT_EQ(v.Attach(&dev), api::OK);
    ASSERT_EQ(v.OpenImage(), api::OK);
    // Record 5 is the root directory, so its entries get no prefix.
    const std::map<std::string, uint32_t> ours = Walk(v, 5, "");
    std::string out;
    ASSERT_EQ(RunCommand("fls -r -p " + Quote(path), &out), 0);
    std::map<std::string, uint32_t> theirs;
    std::istringstream in(out);
    std::string line;
    // A line such as "r/r 30-128-1:", a tab and "dir/file" gives record 30 in the fourth group and
    // the path in the sixth. The third group holds the star of a deleted entry and is empty for a
    // live one.
    const std::regex re(R"(^(\S)/(\S) (\*? ?)(\d+)-\d+-\d+(\(realloc\))?:\t(.*)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        // Deleted entries and sleuthkit's virtual files are skipped, as the walk of live index
        // entries has no counterpart for them.
        if (!std::regex_match(line, m, re) || !m[3].str().empty() || m[1] == "V") continue;
        std::string name = m[6];
        if (name.rfind("$OrphanFiles", 0) == 0) continue;
        // The stream belongs to the same record as its file, so cutting the name at the colon only
        // enters the same pair again.
        if (name.find(':') != std::string::npos) name = name.substr(0, name.find(':')); // a named stream
        if (name.rfind("$Extend/", 0) == 0) continue;
        theirs[name] = uint32_t(std::stoul(m[4]));
    }
    // If the pattern stopped matching, theirs would be empty and the loop over it would pass
    // without checking anything.
    ASSERT_GT(theirs.size(), 10u);
    for (const auto& [name, rec] : theirs) {
        auto it = ours.find(name);
        if (it == ours.end()) {
            ADD_FAILURE() << "missing " << name;
            continue;
        }
        EXPECT_EQ(it->second, rec) << name;
    }
    // The reverse direction finds entries that fls does not list. The root's own "." is ours alone
    // and is exempt.
    for (const auto& [name, rec] : ours)
        if (name.rfind("$Extend/", 0) != 0 && name != ".") { EXPECT_TRUE(theirs.count(name)) << "extra " << name; }
}

} // namespace
