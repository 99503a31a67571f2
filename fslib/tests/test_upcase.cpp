/*
 * Checks the tables that fold 16-bit units to upper case, in two forms: a flat one with an entry
 * per unit and a packed one of three levels. Flat expands a built-in table by type number,
 * Compress packs a flat table and reports the type recognised, and the tests compare both with
 * known counts and values. Folding, comparing and hashing names are then tested on the packed
 * tables. The last tests pull tables out of disk images with external tools and send them through
 * the same packing, skipping when a tool or image is absent.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "fslib/upcase.h"
#include "unpacked.h"

namespace {

using VORN::kUpcaseFlatSize;

std::vector<uint16_t> Flat(uint32_t type) {
    std::vector<uint16_t> f(kUpcaseFlatSize);
    VORN::BuildUpcaseTableByType(type, f.data());
    return f;
}

// The type starts at 99, which no test expects, so a successful call that leaves it unset shows
// up.
struct Compressed {
    bool ok = false;
    std::vector<uint16_t> table;
    uint32_t type = 99;
};

// Compresses a flat table handed over as pages of 2^(shift - 1) values.
Compressed Compress(api::IMemoryManager* mm, const std::vector<uint16_t>& flat, uint32_t shift) {
    std::vector<const uint16_t*> pages;
    // A page holds 2^shift bytes: shift 12 gives 32 pages of 2048 units, shift 17 a single page
    // with all 65536. The pages point into flat, so it must outlive the call.
    for (uint32_t i = 0; i < kUpcaseFlatSize; i += 1u << (shift - 1)) pages.push_back(flat.data() + i);
    Compressed c;
    // Neither null nor zero to begin with, so the checks after a failure prove that the call
    // itself cleared both outputs.
    uint16_t* t = reinterpret_cast<uint16_t*>(1);
    uint32_t size = 7;
    c.ok = VORN::CompressUpcaseTable(mm, pages.data(), shift, &t, &size, &c.type);
    if (c.ok) {
        c.table.assign(t, t + size);
        // The caller owns the packed table. It is copied out first and then given back, because
        // TearDown expects the manager to hold no bytes.
        mm->Free(t);
    } else {
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(size, 0u);
    }
    return c;
}

class Upcase : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    core::TMemMgr mm{nullptr, 0};
};

TEST_F(Upcase, BuiltInTablesHoldTheirFacts) {
    const struct {
        uint32_t type;
        const uint16_t* data;
        uint32_t size, level2, level3, changed;
    } tables[] = {{1, VORN::kUpcaseTableXp, 1152, 12, 44, 636},
                  {2, VORN::kUpcaseTableVista, 1408, 15, 57, 874},
                  {3, VORN::kUpcaseTableWin7, 1488, 17, 60, 973}};
    for (const auto& t : tables) {
        // The first level has 256 entries, so its distinct values number the second-level blocks.
        // With 12 and 44 blocks of 16 units, the first table takes 256 + 16 * 56 = 1152 units.
        std::set<uint16_t> level1(t.data, t.data + 256);
        EXPECT_EQ(level1.size(), t.level2) << t.type;
        EXPECT_EQ(t.size, 256 + 16 * (t.level2 + t.level3)) << t.type;
        const auto f = Flat(t.type);
        uint32_t changed = 0;
        for (uint32_t c = 0; c < kUpcaseFlatSize; ++c) changed += f[c] != c;
        EXPECT_EQ(changed, t.changed) << t.type;
        // 0x131 and 0x17F must stay as they are in all three tables, although Unicode gives both
        // an ASCII capital.
        const struct {
            uint16_t in, out;
        } common[] = {{0xE9, 0xC9}, {0xFF, 0x178}, {0x3B1, 0x391}, {0x131, 0x131}, {0x17F, 0x17F}, {'a', 'A'}};
        for (const auto& m : common) EXPECT_EQ(VORN::UpcaseCharByType(t.type, m.in), m.out) << t.type;
    }
    EXPECT_EQ(VORN::UpcaseCharByType(3, 0x1D79), 0xA77D);
    EXPECT_EQ(VORN::UpcaseCharByType(3, 0x2C30), 0x2C00);
    EXPECT_EQ(VORN::UpcaseCharByType(2, 0x1F80), 0x1F88);
    EXPECT_EQ(VORN::UpcaseCharByType(3, 0x1F80), 0x1F88);
    // An unknown type folds nothing here, unlike the table builder, which falls back to type 3.
    for (uint32_t type : {0u, 4u}) EXPECT_EQ(VORN::UpcaseCharByType(type, 0xE9), 0xE9);

    // Generations differ where the later Unicode versions added pairs.
    const struct {
        uint32_t a, b, count;
        uint16_t first;
    } diffs[] = {{1, 2, 238, 0x180}, {2, 3, 109, 0x23A}};
    for (const auto& d : diffs) {
        const auto fa = Flat(d.a), fb = Flat(d.b);
        uint32_t count = 0, first = 0;
        // Walks downwards, so the last difference stored is the lowest differing unit.
        for (uint32_t c = kUpcaseFlatSize; c-- > 0;)
            if (fa[c] != fb[c]) {
                ++count;
                first = c;
            }
        EXPECT_EQ(count, d.count) << d.a << "/" << d.b;
        EXPECT_EQ(first, d.first) << d.a << "/" << d.b;
    }
}

TEST_F(Upcase, BuildersPickTheirTables) {
    std::vector<uint16_t> f(kUpcaseFlatSize);
    VORN::BuildUpcaseTable(f.data());
    EXPECT_EQ(f, Flat(2));
    EXPECT_EQ(Flat(0), Flat(3));
    EXPECT_EQ(Flat(7), Flat(3));
    VORN::BuildUpcaseTableByType(1, nullptr); // nothing happens
}

TEST_F(Upcase, CompressGivesBackTheBuiltInTables) {
    const uint16_t* data[] = {VORN::kUpcaseTableXp, VORN::kUpcaseTableVista, VORN::kUpcaseTableWin7};
    const uint32_t sizes[] = {1152, 1408, 1488};
    for (uint32_t type = 1; type <= 3; ++type) {
        // The split into pages must not matter: 32 pages and one page have to give the same bytes.
        for (uint32_t shift : {12u, 17u}) {
            Compressed c = Compress(&mm, Flat(type), shift);
            ASSERT_TRUE(c.ok);
            EXPECT_EQ(c.type, type);
            ASSERT_EQ(c.table.size(), sizes[type - 1]);
            EXPECT_EQ(std::memcmp(c.table.data(), data[type - 1], sizes[type - 1] * 2), 0) << type;
        }
    }
}

TEST_F(Upcase, CompressOtherTables) {
    std::vector<uint16_t> identity(kUpcaseFlatSize);
    for (uint32_t c = 0; c < kUpcaseFlatSize; ++c) identity[c] = static_cast<uint16_t>(c);
    Compressed c = Compress(&mm, identity, 17);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.table.size(), 256u + 16 + 16);
    EXPECT_EQ(c.type, 0u);
    // Entries are indexes from the start of the table: 256 is where the one second-level block
    // begins, 272 the one third-level block, whose deltas are all 0.
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(c.table[i], 256);
    for (uint32_t i = 256; i < 272; ++i) EXPECT_EQ(c.table[i], 272);
    for (uint32_t i = 272; i < 288; ++i) EXPECT_EQ(c.table[i], 0);

    // A table that differs from a built-in one in a single unit is no flavour,
    // yet folds exactly as the flat table does.
    auto near = Flat(3);
    near[0x4E00] = 0x4E01;
    c = Compress(&mm, near, 12);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.type, 0u);
    for (uint32_t u = 0x7B; u < kUpcaseFlatSize; ++u)
        ASSERT_EQ(VORN::UpcaseUnit(static_cast<uint16_t>(u), c.table.data()), near[u]) << std::hex << u;

    // Every block its own delta: more than 255 distinct blocks.
    std::vector<uint16_t> wild(kUpcaseFlatSize);
    // u >> 4 is the same for 16 neighbouring units, so 0x10 to 0x1F all get delta 1 and the table
    // needs 4096 different blocks.
    for (uint32_t u = 0; u < kUpcaseFlatSize; ++u) wild[u] = static_cast<uint16_t>(u + (u >> 4));
    EXPECT_FALSE(Compress(&mm, wild, 12).ok);

    uint16_t* t = nullptr;
    uint32_t size = 0, type = 0;
    const uint16_t* pages[1] = {identity.data()};
    EXPECT_FALSE(VORN::CompressUpcaseTable(&mm, pages, 0, &t, &size, &type));
    const uint16_t* gaps[32] = {identity.data()};
    EXPECT_FALSE(VORN::CompressUpcaseTable(&mm, gaps, 12, &t, &size, &type)); // 31 pages missing
    EXPECT_FALSE(VORN::CompressUpcaseTable(nullptr, pages, 17, &t, &size, &type));
}

TEST_F(Upcase, FoldCompareAndHash) {
    const uint16_t* tbl = VORN::kUpcaseTableWin7;
    const std::u16string abc = u"abc", ABC = u"ABC", ab = u"ab";
    auto cmp = [](const std::u16string& a, const std::u16string& b, const uint16_t* t) {
        return VORN::CompareNamesUpcase(reinterpret_cast<const uint16_t*>(a.data()), a.size(),
                                        reinterpret_cast<const uint16_t*>(b.data()), b.size(), t);
    };
    EXPECT_EQ(cmp(abc, ABC, tbl), 0);
    // Without a table the units are compared unfolded, and the result is the difference of the
    // first pair that differs.
    EXPECT_EQ(cmp(abc, ABC, nullptr), 0x61 - 0x41);
    EXPECT_EQ(cmp(ab, abc, tbl), -1);
    EXPECT_EQ(cmp(u"\u00E9", u"\u00C9", tbl), 0);
    EXPECT_EQ(cmp(u"\u00E9", u"\u00C9", nullptr), 0x20);
    // Units count as unsigned and the difference is not cut to 16 bits: the result is -65470.
    EXPECT_EQ(cmp(u"A", u"\xFFFF", nullptr), 0x41 - 0xFFFF);

    std::u16string name = u"caf\u00E9_x";
    auto* units = reinterpret_cast<uint16_t*>(name.data());
    // Without a table only the ASCII letters change here; the accented one waits for the call with
    // a table.
    VORN::UpcaseName(units, name.size(), nullptr);
    EXPECT_EQ(name, u"CAF\u00E9_X");
    VORN::UpcaseName(units, name.size(), VORN::kUpcaseTableXp);
    EXPECT_EQ(name, u"CAF\u00C9_X");

    // h = (h + 16u + (u >> 4)) * 11 over the folded units.
    const uint16_t lower[] = {'a', 0xE9}, upper[] = {'A', 0xC9};
    // Worked through: 0x41 gives (0 + 1040 + 4) * 11 = 11484, then 0xC9 gives (11484 + 3216 + 12)
    // * 11 = 161832.
    uint32_t want = 0;
    for (uint32_t u : upper) want = (want + 16 * u + (u >> 4)) * 11;
    EXPECT_EQ(VORN::HashNameUpcase(lower, 2, tbl), want);
    EXPECT_EQ(VORN::HashNameUpcase(upper, 2, tbl), want);
}

// --- real tables written by other systems --------------------------------------------------

bool HaveTool(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Standard output of a shell command; empty when it fails.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    // Output of a failed command is dropped whole, so a partial table is not compared.
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) out.clear();
    return out;
}

std::vector<uint16_t> AsUnits(const std::string& bytes) {
    // An odd last byte is dropped, and units are read in the host's byte order.
    std::vector<uint16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// exFAT keeps its table with runs of unchanged units as 0xFFFF and a count.
std::vector<uint16_t> ExpandExfat(const std::vector<uint16_t>& packed) {
    std::vector<uint16_t> flat;
    // The current size of flat is the unit being filled. Packed 0xFFFF, 0x61, 0x41 maps units 0 to
    // 0x60 to themselves and 0x61 to 0x41. A 0xFFFF in last place has no count and is taken as a
    // plain value.
    for (size_t i = 0; i < packed.size() && flat.size() < kUpcaseFlatSize; ++i) {
        if (packed[i] == 0xFFFF && i + 1 < packed.size()) {
            for (uint32_t n = packed[++i]; n-- && flat.size() < kUpcaseFlatSize;)
                flat.push_back(static_cast<uint16_t>(flat.size()));
        } else {
            flat.push_back(packed[i]);
        }
    }
    while (flat.size() < kUpcaseFlatSize) flat.push_back(static_cast<uint16_t>(flat.size()));
    return flat;
}

class VolumeTables : public Upcase {
protected:
    void SetUp() override {
        if (!HaveTool("icat") || !HaveTool("fls")) GTEST_SKIP() << "sleuthkit (icat, fls) is not installed";
    }
    static std::string Fixture(const char* rel) { return std::string(BC_FIXTURES_DIR) + "/" + rel; }
    static bool Exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
    void ExpectFlavour(const std::vector<uint16_t>& flat, uint32_t type) {
        // Must stop here on a short table, such as the empty one from a failed command, because
        // Compress takes pointers across the full flat size.
        ASSERT_EQ(flat.size(), kUpcaseFlatSize);
        EXPECT_EQ(flat, Flat(type));
        Compressed c = Compress(&mm, flat, 12);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.type, type);
    }
};

TEST_F(VolumeTables, WindowsXpNtfsVolume) {
    const std::string img = Fixture("ntfs/dftt-7-ntfs-undel.dd");
    if (!Exists(img)) GTEST_SKIP() << "fixture missing: " << img;
    ExpectFlavour(AsUnits(RunCommand("icat '" + img + "' 10")), 1); // record 10 is $UpCase
}

TEST_F(VolumeTables, ExfatVolumeCarriesTheVistaTable) {
    const std::string img = Fixture("exfat/goexfat-test.exfat");
    if (!Exists(img)) GTEST_SKIP() << "fixture missing: " << img;
    const std::string listing = RunCommand("fls '" + img + "'");
    const size_t at = listing.find("$UPCASE_TABLE");
    ASSERT_NE(at, std::string::npos);
    const size_t line = listing.rfind('\n', at) == std::string::npos ? 0 : listing.rfind('\n', at) + 1;
    // Skips the four characters of the entry type and takes the digits up to the colon: "r/r 12:"
    // gives "12".
    const std::string inode = listing.substr(line + 4, listing.find(':', line) - line - 4);
    ExpectFlavour(ExpandExfat(AsUnits(RunCommand("icat '" + img + "' " + inode))), 2);
}

TEST_F(VolumeTables, Windows10NtfsVolumeCarriesTheWindows7Table) {
    const std::string gz = Fixture("ntfs/msuhanov-ntfs-lastaccess.raw.gz");
    if (!Exists(gz)) GTEST_SKIP() << "fixture missing: " << gz;
    if (!HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char dir[] = "/tmp/upcase-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string raw = std::string(dir) + "/disk.raw";
    ASSERT_TRUE(testsupport::UnpackFixture(gz, "gzip -dc", 0, raw));
    // The offset counts sectors, since the volume does not begin at the start of the image.
    const std::string table = RunCommand("icat -o 128 '" + raw + "' 10");
    // The table is already in memory, so the files go before the checks can fail. The image goes
    // first because rmdir takes only an empty directory.
    std::remove(raw.c_str());
    rmdir(dir);
    ExpectFlavour(AsUnits(table), 3);
}

} // namespace
