// Real NTFS volumes: boot geometry against ntfsinfo and fsntfsinfo, and every
// mapping-pairs list of every in-use record decoded, compared with sleuthkit's
// istat run lists and packed again byte for byte.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "maint_test_util.h"
#include "ntfs_fixture_source.h"
#include "ntfs_test_util.h"
#include "unpacked.h"

namespace {

using namespace VORN;
using ntfstest::Bytes;
using ntfstest::ImageDevice;
using ntfstest::TestVolume;
using testsupport::Quote;
using testsupport::RunCommand;

// Ends in a slash, so image names are appended to it directly.
const std::string kNtfs = std::string(BC_FIXTURES_DIR) + "/ntfs/";

// The fixture images as plain partition images: the raw one in place, the
// compressed disks unpacked (sparse) from their partition at byte 65536.
class NtfsFixtures : public ::testing::Test {
protected:
    // Image() relies on both objects, so they have to exist before the first test body runs. They
    // are shared by the tests of the suite that run in one process.
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir();
        images = new std::map<std::string, std::string>();
    }
    static void TearDownTestSuite() {
        delete images;
        delete dir;
    }
    // Unpacked on first use: each test runs in its own process.
    static std::string Image(const std::string& name) {
        // The cache also holds failures: an image that could not be unpacked is stored as an empty
        // path and not tried again. Callers therefore have to check for an empty path.
        auto it = images->find(name);
        if (it != images->end()) return it->second;
        std::string path, cmd;
        if (name == "dftt") {
            path = kNtfs + "dftt-7-ntfs-undel.dd";
        } else if (name == "2m") {
            // tail counts bytes from 1, so +65537 starts at offset 65536. With the first 1048576
            // bytes let through by head, the file gets 983040 bytes of the partition. The
            // pipeline's status is that of tail, so gzip being cut short by head does not count as
            // a failure.
            path = *dir / name; // the boot sector is all that is read
            cmd = "gzip -dc " + Quote(kNtfs + "msuhanov-ntfs-2m.raw.gz") + " | head -c 1048576 | tail -c +65537 > " +
                  Quote(path);
        } else {
            path = *dir / name;
            if (!testsupport::UnpackFixture(kNtfs + "msuhanov-ntfs-" + name + ".raw.gz", "gzip -dc", 65536, path))
                path.clear();
        }
        // Only the "2m" branch sets cmd; for the other names this test does nothing.
        if (!cmd.empty() && RunCommand(cmd) != 0) path.clear();
        (*images)[name] = path;
        return path;
    }
    // The geometry read from the boot sector equals what ntfsinfo and fsntfsinfo report.
    void CheckGeometry(const std::string& path, const std::string& name) {
        // ASSERT_* in a helper leaves only the helper. A caller looping over several images goes
        // on with the next one after a fatal failure here.
        ASSERT_FALSE(path.empty()) << name;
        // The log is kept across calls within one test. Without the clear, a boot dump left by the
        // previous volume would satisfy the Has() checks below.
        cap.stream.lines.clear();
        std::string info;
        ASSERT_EQ(RunCommand("ntfsinfo -m " + Quote(path), &info), 0) << name;
        ImageDevice dev(path);
        TestVolume v(&mm, &cap.log);
        ASSERT_EQ(v.Attach(&dev), api::OK);
        ASSERT_EQ(v.CheckVolumeSize(nullptr, nullptr), api::OK) << name;
        EXPECT_TRUE(Has("======NTFSBoot->le(0)======"));
        EXPECT_TRUE(Has("Signature         : NTFS    "));
        EXPECT_TRUE(Has("Boot is accepted as NTFS of size"));
        // Numbers are compared as text against the tool's output. A label missing from it makes
        // Field() return "", which no number equals, so a renamed label fails instead of passing
        // unnoticed.
        EXPECT_EQ(std::to_string(v.GetClusterSize()), Field(info, "Cluster Size")) << name;
        EXPECT_EQ(std::to_string(v.GetBytesPerSector()), Field(info, "Sector Size")) << name;
        EXPECT_EQ(std::to_string(v.GetIndexBlockSize()), Field(info, "Index Block Size")) << name;
        EXPECT_EQ(std::to_string(v.GetRecordSize()), Field(info, "MFT Record Size")) << name;
        EXPECT_EQ(std::to_string(v.GetMftLcn()), Field(info, "LCN of Data Attribute for FILE_MFT")) << name;
        EXPECT_EQ(std::to_string(v.GetMftMirrLcn()), Field(info, "LCN of Data Attribute for File_MFTMirr")) << name;
        EXPECT_EQ(std::to_string(v.GetTotalClusters()), Field(info, "Volume Size in Clusters")) << name;
        std::string fs;
        ASSERT_EQ(RunCommand("fsntfsinfo " + Quote(path), &fs), 0) << name;
        // Room for the 16 hex digits of a 64-bit value and the terminator. The comparison is
        // textual, so the case of the digits and the lack of a prefix and of leading zeros all
        // matter.
        char hex[17];
        std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(v.GetSerialNumber()));
        EXPECT_EQ(hex, Field(fs, "Serial number")) << name;
    }
    // The bodies follow further down, because they need TskRun and the istat helpers declared
    // after the class.
    void CheckRunLists(const std::string& path, const std::string& name, int minExtents, int minCompared);
    void CheckAttributes(const std::string& path, const std::string& name);

    // A plain substring search over all lines captured since the last clear; the order of the
    // lines is not checked.
    bool Has(const std::string& text) {
        for (const auto& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // "key: value" of a tool's output, "" when absent.
    static std::string Field(const std::string& out, const std::string& key) {
        // The key goes into the pattern unescaped, so it must not contain regex metacharacters.
        // The search is not anchored, the first match in the output wins, and the value ends at
        // the first white space: "Cluster Size: 4096" gives "4096".
        std::smatch m;
        if (std::regex_search(out, m, std::regex(key + "\\s*:\\s*(\\S+)"))) return m[1];
        return "";
    }

    static testsupport::TempDir* dir;
    static std::map<std::string, std::string>* images;
    // Volumes, records and run lists take its address. They are locals of the tests and helpers,
    // so they are gone before this member is destroyed.
    core::TMemMgr mm{nullptr, 0};
    // Only volumes constructed with &cap.log write here; those given a null log leave nothing for
    // Has() to find.
    testsupport::CapturedLog cap{"ntfs", 0xFF};
};
testsupport::TempDir* NtfsFixtures::dir = nullptr;
std::map<std::string, std::string>* NtfsFixtures::images = nullptr;

TEST_F(NtfsFixtures, GeometryEqualsNtfsinfo) {
    if (!testsupport::HaveTool("ntfsinfo")) GTEST_SKIP() << "ntfsinfo (ntfs-3g) is not installed";
    if (!testsupport::HaveTool("fsntfsinfo")) GTEST_SKIP() << "fsntfsinfo (libfsntfs-utils) is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        CheckGeometry(Image(name), name);
    }
}

TEST_F(NtfsFixtures, TwoMegabyteClustersAreRefused) {
    BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource("2m"));
    const std::string path = Image("2m");
    ASSERT_FALSE(path.empty());
    ImageDevice dev(path);
    TestVolume v(&mm, &cap.log);
    // Attaching the device succeeds even for this volume; it is CheckVolumeSize that judges the
    // boot sector.
    ASSERT_EQ(v.Attach(&dev), api::OK);
    EXPECT_EQ(v.CheckVolumeSize(nullptr, nullptr), api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(Has("NTFS: Invalid cluster size"));
    // Values this high are a negative power of two: 256 - 0xf4 = 12, so 2^12 = 4096 sectors of 512
    // bytes, which makes 2 MB.
    EXPECT_TRUE(Has("SectorsPerCluster : 0xf4"));
    // The refusal has to come from the first read alone. The unpacked image is cut short, so
    // nothing further in the volume may be needed.
    EXPECT_EQ(dev.reads.size(), 1u);
}

// One run in clusters, used for istat's lists and for those of CRunList alike. The position within
// the attribute is not stored, as it follows from the order and the lengths of the runs before it.
struct TskRun {
    uint32_t lcn; // SPARSE_LCN for a hole
    uint32_t length;
};

// Adjacent runs that continue each other become one.
std::vector<TskRun> Normalise(const std::vector<TskRun>& in) {
    // Two lists can describe the same clusters but split them differently, for example where one
    // extent ends and the next begins, so both sides go through here before they are compared.
    // {100,8} {108,4} {hole,16} {hole,16} {200,2} becomes {100,12} {hole,32} {200,2}.
    std::vector<TskRun> out;
    for (const TskRun& r : in) {
        // Dropped before the neighbour test: an empty run left in the output would keep the runs
        // on either side of it from being joined.
        if (r.length == 0) continue;
        if (!out.empty()) {
            TskRun& p = out.back();
            const bool sparse = r.lcn == CRunList::SPARSE_LCN;
            // Two holes in a row always join. Allocated runs join only when the second starts
            // where the first ends. SPARSE_LCN is a marker and not an address, so it must not
            // enter that sum.
            if ((sparse && p.lcn == CRunList::SPARSE_LCN) || (!sparse && p.lcn != CRunList::SPARSE_LCN && p.lcn + p.length == r.lcn)) {
                p.length += r.length;
                continue;
            }
        }
        out.push_back(r);
    }
    return out;
}

// istat -r of one record: (type, name) -> runs, for non-resident attributes.
std::map<std::pair<uint32_t, std::string>, std::vector<TskRun>> IstatRuns(const std::string& image, uint32_t record) {
    std::map<std::pair<uint32_t, std::string>, std::vector<TskRun>> out;
    std::string text;
    // When istat fails the map stays empty, and callers notice because their lookup of the
    // attribute finds nothing.
    if (RunCommand("istat -r " + Quote(image) + " " + std::to_string(record), &text) != 0) return out;
    std::istringstream in(text);
    std::string line;
    // Points at a vector inside the map. Entries of a std::map stay where they are when others are
    // added, so the pointer remains valid while the map grows.
    std::vector<TskRun>* current = nullptr;
    // Captures the type number, the name and the residency: "Type: $DATA (128-3)   Name: N/A
    // Non-Resident" gives 128, N/A and Non-Resident.
    const std::regex attr(R"(^Type: \S+ \((\d+)-\d+\)\s+Name: (\S+)\s+(Non-Resident|Resident))");
    const std::regex run(R"(Starting address: (\d+|X), length: (\d+))");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, attr)) {
            // Reset at each attribute line, so that nothing after a resident attribute is added to
            // the runs of the one before it.
            current = nullptr;
            if (m[3] == "Non-Resident") {
                // istat shows a missing name as N/A. It becomes an empty string, which is what the
                // callers build from a header whose name length is 0.
                auto key = std::make_pair(uint32_t(std::stoul(m[1])), m[2] == "N/A" ? std::string() : std::string(m[2]));
                // The first attribute keeps the plain key, so a lookup by type and name finds that
                // one and its runs are not mixed with those of the second.
                if (out.count(key)) key.second += "#"; // a second attribute of the same type and name
                current = &out[key];
            }
        } else if (current && std::regex_search(line, m, run)) {
            // An X in place of the address marks a hole and is stored as SPARSE_LCN, the same
            // marker that CRunList uses.
            current->push_back({m[1] == "X" ? CRunList::SPARSE_LCN : uint32_t(std::stoul(m[1])),
                                uint32_t(std::stoul(m[2]))});
        }
    }
    return out;
}

// Every non-resident header of every record in use: the pairs decode, end
// where the header says, pack again to the same bytes, and the attribute's
// runs (all extents) equal istat's.
void NtfsFixtures::CheckRunLists(const std::string& path, const std::string& name, int minExtents, int minCompared) {
    ASSERT_FALSE(path.empty()) << name;
    ImageDevice dev(path);
    TestVolume v(&mm, nullptr);
    ASSERT_EQ(v.Attach(&dev), api::OK);
    ASSERT_EQ(v.OpenImage(), api::OK) << name;
    // (base record, type, name) -> the attribute's runs from all its extents.
    std::map<std::tuple<uint32_t, uint32_t, std::string>, std::unique_ptr<CRunList>> attrs;
    int extents = 0;
    CMftRecord rec(&mm, &v);
    for (uint32_t n = 0; n < v.GetMftRecordsInUse(); ++n) {
        if (rec.Load(n) != api::OK || NtfsGet32(rec.GetBuffer()) != NTFS_FILE_SIGNATURE) continue;
        // A zero base reference means that the record is itself a base record. Otherwise the low
        // bits hold the base's record number and the top 16 a sequence number, which reading 32
        // bits leaves out: 0x0003000000000028 gives record 40.
        const uint32_t base = NtfsGet64(rec.GetBuffer() + NTFS_REC_BASE) ? NtfsGet32(rec.GetBuffer() + NTFS_REC_BASE) : n;
        for (uint8_t* h = rec.NextAttribute(nullptr); h; h = rec.NextAttribute(h)) {
            if (!h[NTFS_AH_NONRESIDENT]) continue;
            const uint32_t mpo = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
            // The room from the first mapping pair to the end of the attribute, padding included:
            // a length of 72 with the pairs at 64 leaves 8 bytes.
            const uint32_t area = NtfsGet32(h + NTFS_AH_LENGTH) - mpo;
            const uint64_t low = NtfsGet64(h + NTFS_AH_LOWEST_VCN), high = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
            std::string attrName;
            // The name length counts 16-bit characters, hence the step of 2 bytes. Only the low
            // byte of each is kept, which is enough for ASCII names such as $I30.
            for (uint32_t i = 0; i < h[NTFS_AH_NAME_LENGTH]; ++i)
                attrName += char(NtfsGet16(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET) + 2 * i));
            auto& list = attrs[{base, NtfsGet32(h), attrName}];
            // The first extent met creates the list, and later extents of the same attribute add
            // to it, including those found in other records with the same base.
            if (!list) list = std::make_unique<CRunList>(&mm, CRunList::NO_LIMIT);
            // Holds the runs of this header alone. The repacking below then works only from what
            // this header decoded to, and not from the runs collected from its neighbours.
            CRunList extent(&mm, CRunList::NO_LIMIT);
            ASSERT_EQ(UnPackRuns(&extent, low, low, high, h + mpo, area, nullptr, nullptr, nullptr, nullptr), api::OK)
                << name << " r=" << n;
            ASSERT_EQ(UnPackRuns(list.get(), low, low, high, h + mpo, area, nullptr, nullptr, nullptr, nullptr),
                      api::OK);
            uint64_t end = 0;
            // The end is worked out from the pairs and the starting VCN without being given the
            // header's highest VCN, so comparing the two is a real check. With low = 0 and runs of
            // 8 and 4 clusters, the end is 11.
            ASSERT_EQ(GetPackedRunsEnd(low, h + mpo, area, &end, nullptr), api::OK);
            EXPECT_EQ(end, high) << name << " r=" << n;
            // An attribute without clusters has a highest VCN of all ones, and adding 1 wraps it
            // to 0, its lowest VCN. There is nothing to repack, so it must leave before PackRuns
            // and is not counted in extents.
            if (high + 1 == low) continue; // an empty attribute
            // The buffer is exactly as large as the original area, so the repacked list has to fit
            // where the old one was.
            Bytes packed(area);
            uint64_t vcns = 0;
            uint64_t bytes = 0;
            ASSERT_EQ(PackRuns(&extent, uint32_t(low), uint32_t(high), packed.data(), packed.size(), &vcns, &bytes),
                      api::OK);
            EXPECT_EQ(vcns, high - low + 1) << name << " r=" << n;
            // Only the bytes PackRuns produced are compared; the padding after the list is left
            // out. Equality also requires the same field widths as on disk, not just the same
            // runs.
            EXPECT_EQ(Bytes(packed.begin(), packed.begin() + bytes), Bytes(h + mpo, h + mpo + bytes))
                << name << " r=" << n << " type " << std::hex << NtfsGet32(h);
            ++extents;
        }
    }
    // The lower bound keeps the test from passing when the loop above found little or nothing to
    // check.
    EXPECT_GE(extents, minExtents) << name;

    int compared = 0;
    // Caches istat's answer per base record, because one record usually has several attributes and
    // each istat run is a separate process.
    std::map<uint32_t, std::map<std::pair<uint32_t, std::string>, std::vector<TskRun>>> istat;
    for (const auto& [key, list] : attrs) {
        const auto& [base, type, attrName] = key;
        if (!istat.count(base)) istat[base] = IstatRuns(path, base);
        auto it = istat[base].find({type, attrName});
        // Reports an attribute that istat does not list, and also a failed istat run, which gives
        // an empty map.
        ASSERT_NE(it, istat[base].end()) << name << " r=" << base << " type " << type << " " << attrName;
        std::vector<TskRun> theirs = Normalise(it->second), ours;
        uint32_t v0, l, len;
        // GetRun is called with rising indexes until it reports that there is no such run.
        for (uint64_t i = 0; list->GetRun(i, &v0, &l, &len); ++i) ours.push_back({l, len});
        ours = Normalise(ours);
        // istat stops at the end of the data; compare what it lists.
        uint64_t total = 0;
        for (const TskRun& r : theirs) total += r.length;
        std::vector<TskRun> cut;
        // Shortens our list to the number of clusters istat listed. Ours {100,10} {300,10} against
        // a total of 14 becomes {100,10} {300,4}. The test for 0 comes first, so no run of length
        // 0 is added at the end.
        for (const TskRun& r : ours) {
            if (total == 0) break;
            const uint32_t take = r.length < total ? r.length : uint32_t(total);
            cut.push_back({r.lcn, take});
            total -= take;
        }
        // Has to be fatal: the loop below uses the same index for both lists.
        ASSERT_EQ(cut.size(), theirs.size()) << name << " r=" << base << " type " << type << " " << attrName;
        for (size_t i = 0; i < cut.size(); ++i) {
            EXPECT_EQ(cut[i].lcn, theirs[i].lcn) << name << " r=" << base << " run " << i;
            EXPECT_EQ(cut[i].length, theirs[i].length) << name << " r=" << base << " run " << i;
        }
        // An attribute for which istat lists no runs matches trivially, so it does not count
        // towards the minimum.
        compared += !theirs.empty();
    }
    EXPECT_GE(compared, minCompared) << name;
}

TEST_F(NtfsFixtures, RunListsEqualIstatAndRepack) {
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat (sleuthkit) is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        CheckRunLists(Image(name), name, 10, 5);
    }
}

// Through the attribute object: every header of every file record passes the
// header check against the volume's own $AttrDef, and the run statistics of
// every non-resident attribute equal istat's runs.
void NtfsFixtures::CheckAttributes(const std::string& path, const std::string& name) {
    ImageDevice dev(path);
    TestVolume v(&mm, nullptr);
    ASSERT_EQ(v.Attach(&dev), api::OK);
    ASSERT_EQ(v.OpenImage(), api::OK) << name;
    {
        CFileRecord attrDef(&mm, &v);
        // Record 4 is $AttrDef, and 0x80 is the type of its $DATA attribute.
        ASSERT_EQ(attrDef.Load(4), api::OK);
        CAttribute data(&mm, &v);
        const uint8_t* h = attrDef.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
        ASSERT_TRUE(h);
        ASSERT_EQ(data.Init(h, &attrDef, 0), api::OK);
        Bytes table;
        if (!h[NTFS_AH_NONRESIDENT]) {
            const uint8_t* value = h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
            table.assign(value, value + NtfsGet32(h + NTFS_AH_VALUE_LENGTH));
        } else {
            ASSERT_EQ(data.LoadAllRuns(), api::OK);
            table.resize(NtfsGet64(data.GetHeader() + NTFS_AH_DATA_SIZE));
            uint32_t lcn = 0, length = 0;
            // Reads the table one cluster at a time, translating each VCN through the run list.
            // The last piece is cut to the data size: 2560 bytes on 4096-byte clusters take a
            // single read of 2560.
            for (uint64_t off = 0; off < table.size(); off += v.GetClusterSize()) {
                ASSERT_TRUE(data.GetRunList()->Lookup(uint32_t(off / v.GetClusterSize()), &lcn, &length, nullptr, nullptr));
                const uint64_t at = uint64_t(lcn) * v.GetClusterSize();
                const uint64_t n = std::min<uint64_t>(v.GetClusterSize(), table.size() - off);
                ASSERT_EQ(dev.ReadBytes(&at, table.data() + off, n, 0), api::OK);
            }
        }
        // The table ends at the first entry of type 0.
        size_t entries = 0;
        // The size test comes first, so the type field is read only from an entry that lies wholly
        // inside the table.
        while ((entries + 1) * NTFS_ATTRDEF_SIZE <= table.size() &&
               NtfsGet32(table.data() + entries * NTFS_ATTRDEF_SIZE + NTFS_ATTRDEF_TYPE))
            ++entries;
        // Cuts off the terminating entry and whatever follows it, so only real definitions are
        // handed to the volume.
        table.resize(entries * NTFS_ATTRDEF_SIZE);
        ASSERT_GT(entries, 10u);
        // Has to happen before the loop below, where CheckHeader is given this volume.
        v.SetAttrDef(table);
    }
    int headers = 0, compared = 0;
    mainttest::RecordingSink sink;
    CFileRecord file(&mm, &v);
    for (uint32_t n = 0; n < v.GetMftRecordsInUse(); ++n) {
        if (file.Load(n) != api::OK) continue;
        CMftRecord* base = file.GetBase();
        std::map<std::pair<uint32_t, std::string>, std::vector<TskRun>> theirs;
        bool haveIstat = false;
        for (uint8_t* h = base->NextAttribute(nullptr); h; h = base->NextAttribute(h)) {
            EXPECT_TRUE(CAttribute::CheckHeader(h, &v, &sink, true, n))
                << name << " r=" << n << " type " << std::hex << NtfsGet32(h) << ": "
                << (sink.lines.empty() ? "" : sink.lines.back());
            ++headers;
            // The residency test must come first, because a resident header has no lowest VCN
            // field. Later extents are skipped, since the statistics are taken once, from the
            // extent that starts at VCN 0.
            if (!h[NTFS_AH_NONRESIDENT] || NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
            CAttribute attr(&mm, &v);
            ASSERT_EQ(attr.Init(h, &file, 0), api::OK);
            NtfsRunStats stats{};
            ASSERT_EQ(attr.EnumRuns(nullptr, &stats), api::OK) << name << " r=" << n;
            // istat is started only when a record turns out to have a non-resident attribute, and
            // then once for all of its attributes.
            if (!haveIstat) {
                theirs = IstatRuns(path, n);
                haveIstat = true;
            }
            std::string attrName;
            for (uint32_t i = 0; i < h[NTFS_AH_NAME_LENGTH]; ++i)
                attrName += char(NtfsGet16(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET) + 2 * i));
            auto it = theirs.find({NtfsGet32(h), attrName});
            ASSERT_NE(it, theirs.end()) << name << " r=" << n;
            if (it->second.empty()) continue; // istat lists nothing past the initialized data
            // istat's allocated runs against the statistics (istat may stop at the data size).
            NtfsRunStats expect{};
            // Builds the expected statistics from allocated runs only: {100,8} {hole,8} {108,4}
            // gives a first LCN of 100, 2 fragments and 12 clusters.
            for (const TskRun& r : Normalise(it->second)) {
                if (r.lcn == CRunList::SPARSE_LCN) continue;
                // The cluster count tells whether this is the first allocated run. The LCN could
                // not, as 0 is a valid one.
                if (expect.clusters == 0) expect.firstLcn = r.lcn;
                ++expect.fragments;
                expect.clusters += r.length;
            }
            // A stream made up of holes has no first LCN to compare.
            if (expect.clusters == 0) continue;
            EXPECT_EQ(stats.firstLcn, expect.firstLcn) << name << " r=" << n;
            EXPECT_GE(stats.clusters, expect.clusters) << name << " r=" << n;
            // Equal cluster counts mean both sides covered the same stretch, so the fragments must
            // agree exactly. If istat stopped earlier, ours can only be as many or more.
            if (stats.clusters == expect.clusters)
                EXPECT_EQ(stats.fragments, expect.fragments) << name << " r=" << n;
            else
                EXPECT_GE(stats.fragments, expect.fragments) << name << " r=" << n;
            uint32_t first = 0;
            EXPECT_TRUE(attr.GetFirstLcn(&first));
            EXPECT_EQ(first, expect.firstLcn);
            ++compared;
        }
    }
    EXPECT_GT(headers, 50) << name;
    EXPECT_GT(compared, 5) << name;
}

TEST_F(NtfsFixtures, AttributesPassTheHeaderCheckAndWalkLikeIstat) {
    if (!testsupport::HaveTool("istat")) GTEST_SKIP() << "istat (sleuthkit) is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        CheckAttributes(Image(name), name);
    }
}

// A file of hundreds of fragments written through the ntfs-3g driver: its
// mapping pairs span several extents in subrecords, found through a
// non-resident attribute list; the loaded runs equal istat's.
TEST_F(NtfsFixtures, FragmentedFileThroughNtfs3g) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "istat", "python3"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // Two shapes: 24 MB in 4096-byte clusters is 6144 clusters, and 128 MB in 65536-byte clusters
    // is 2048.
    for (const auto& [cluster, size] : {std::pair{4096u, 24u << 20}, std::pair{65536u, 128u << 20}}) {
        const std::string name = "frag-" + std::to_string(cluster);
        const std::string path = *dir / name, mnt = *dir / (name + ".mnt");
        ASSERT_TRUE(testsupport::MakeImage(path, size));
        ASSERT_EQ(RunCommand("mkntfs -F -f -q -c " + std::to_string(cluster) + " " + Quote(path)), 0);
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(mnt)), 0);
        if (RunCommand("ntfs-3g " + Quote(path) + " " + Quote(mnt)) != 0) GTEST_SKIP() << "no FUSE mount here";
        // The result is kept and checked only after the unmount. An assertion at this point would
        // leave the test with the image still mounted.
        const int filled = RunCommand("python3 " + Quote(std::string(BC_SOURCE_DIR) + "/fslib/tests/data/ntfs_fragment.py") +
                                      " " + Quote(mnt) + " " + std::to_string(cluster));
        // The image is read directly from here on, so the driver must have written everything out
        // and let go of it first.
        ASSERT_EQ(RunCommand("umount " + Quote(mnt)), 0);
        ASSERT_EQ(filled, 0);
        std::string listing;
        ASSERT_EQ(RunCommand("ntfsls -i " + Quote(path), &listing), 0);
        std::smatch m;
        // ntfsls -i puts the record number in front of each name. The newline in the pattern keeps
        // longer names that begin with "big" from matching.
        ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"((\d+)\s+big\n)"))) << listing.substr(0, 200);
        const uint32_t record = uint32_t(std::stoul(m[1]));

        ImageDevice dev(path);
        TestVolume v(&mm, &cap.log);
        ASSERT_EQ(v.Attach(&dev), api::OK);
        ASSERT_EQ(v.OpenImage(), api::OK);
        CFileRecord file(&mm, &v);
        ASSERT_EQ(file.Load(record), api::OK);
        // Without an attribute list the file would fit in one record, and the path through the
        // subrecords would not be exercised.
        ASSERT_NE(file.GetAttrList(), nullptr) << name;
        const uint64_t zero = 0;
        const uint8_t* h = file.FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &zero, nullptr);
        ASSERT_TRUE(h);
        CAttribute data(&mm, &v);
        ASSERT_EQ(data.Init(h, &file, 0), api::OK);
        // Has to precede the walk over GetRunList(), because the header found above describes only
        // a part of the runs.
        ASSERT_EQ(data.LoadAllRuns(), api::OK);
        std::vector<TskRun> ours;
        uint32_t vcn, lcn, len;
        for (uint64_t i = 0; data.GetRunList()->GetRun(i, &vcn, &lcn, &len); ++i) ours.push_back({lcn, len});
        const auto theirs = IstatRuns(path, record);
        auto it = theirs.find({0x80, ""});
        ASSERT_NE(it, theirs.end());
        const std::vector<TskRun> a = Normalise(ours), b = Normalise(it->second);
        // Makes sure the script really fragmented the file; a file in a few runs would make the
        // comparison worth little.
        EXPECT_GT(b.size(), 100u) << name;
        ASSERT_EQ(a.size(), b.size()) << name;
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].lcn, b[i].lcn) << name << " run " << i;
            EXPECT_EQ(a[i].length, b[i].length) << name << " run " << i;
        }
        NtfsRunStats stats{};
        ASSERT_EQ(data.EnumRuns(nullptr, &stats), api::OK);
        // b would count holes as well, while fragments are the allocated runs, so this equality
        // relies on the file having no holes.
        EXPECT_EQ(stats.fragments, b.size()) << name;
        std::remove(path.c_str());
    }
}

// Fresh volumes of every sector and cluster size.
TEST_F(NtfsFixtures, MkntfsVolumes) {
    if (!testsupport::HaveTool("mkntfs") || !testsupport::HaveTool("ntfsinfo") || !testsupport::HaveTool("istat"))
        GTEST_SKIP() << "mkntfs, ntfsinfo (ntfs-3g) or istat (sleuthkit) is not installed";
    if (!testsupport::HaveTool("fsntfsinfo")) GTEST_SKIP() << "fsntfsinfo (libfsntfs-utils) is not installed";
    const std::pair<uint32_t, uint32_t> shapes[] = {{512, 512},   {512, 1024},  {512, 2048},  {512, 4096},
                                                    {512, 8192},  {512, 16384}, {512, 32768}, {512, 65536},
                                                    {4096, 4096}, {4096, 8192}, {4096, 65536}};
    for (const auto& [sector, cluster] : shapes) {
        const std::string name = "mk-" + std::to_string(sector) + "-" + std::to_string(cluster);
        const std::string path = *dir / name;
        // The same 48 MB is 98304 clusters of 512 bytes but only 768 of 65536.
        ASSERT_TRUE(testsupport::MakeImage(path, 48ull << 20));
        ASSERT_EQ(RunCommand("mkntfs -F -f -q -s " + std::to_string(sector) + " -c " + std::to_string(cluster) + " " +
                             Quote(path)),
                  0)
            << name;
        // Runs for each shape. The run lists follow for four of them (512/512, 4096/4096 and both
        // with 65536-byte clusters), and the attribute check for the two where cluster and sector
        // are equal.
        CheckGeometry(path, name);
        // istat takes a while per record: the run lists on the extreme shapes only.
        if (cluster == sector || cluster == 65536) {
            CheckRunLists(path, name, 8, 5);
            if (cluster == sector) CheckAttributes(path, name);
        }
        // Removed at once, so the images of the eleven shapes do not pile up in the temporary
        // directory.
        std::remove(path.c_str());
    }
}

} // namespace

namespace {

// Every $DATA stream of every in-use base record, read through the attribute
// object, equals what icat (sleuthkit) extracts. Answers the count compared
// and the count of compressed ones.
std::pair<int, int> CompareStreamsWithIcat(const std::string& path, const std::string& name,
                                           api::IMemoryManager* mm) {
    ImageDevice dev(path);
    TestVolume v(mm, nullptr);
    // EXPECT is used throughout, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(v.Attach(&dev), api::OK);
    EXPECT_EQ(v.OpenImage(), api::OK) << name;
    int compared = 0, compressed = 0;
    CFileRecord file(mm, &v);
    for (uint32_t n = 0; n < v.GetMftRecordsInUse(); ++n) {
        if (n == 8 || file.Load(n) != api::OK) continue; // $BadClus: a sparse stream the volume's size
        CMftRecord* base = file.GetBase();
        // Bit 0 of the flags marks a record in use; records of deleted files are passed over.
        if (!(NtfsGet16(base->GetBuffer() + NTFS_REC_FLAGS) & 1)) continue;
        for (uint8_t* h = base->FindAttribute(nullptr, 0x80, nullptr, 0, nullptr); h;
             h = base->NextAttribute(h)) {
            // The loop starts at the first $DATA, but NextAttribute then steps through all that
            // follow, whatever their type.
            if (NtfsGet32(h) != 0x80) continue;
            if (h[NTFS_AH_NONRESIDENT] && NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
            CAttribute attr(mm, &v);
            EXPECT_EQ(attr.Init(h, &file, 0), api::OK);
            const uint64_t size = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE)
                                                         : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
            // The whole stream is held in memory twice, ours and icat's, so those above 64 MB are
            // left out.
            if (size > (64u << 20) || (NtfsGet16(h + NTFS_AH_FLAGS) & 0x4000)) continue;
            std::string ours(size, '\0');
            uint64_t at = 0, done = 0;
            // The status is not judged until icat has extracted the stream as well; a stream icat
            // cannot read is skipped and not counted.
            const api::status_t st = attr.Read(&at, ours.data(), size, &done);
            std::string theirs;
            // icat addresses a stream as record-type-instance, for example 5-128-3, where 128 is
            // 0x80. The instance tells several $DATA streams of one record apart.
            const std::string id = std::to_string(n) + "-128-" + std::to_string(NtfsGet16(h + NTFS_AH_INSTANCE));
            if (RunCommand("icat " + Quote(path) + " " + id, &theirs) != 0) continue;
            EXPECT_EQ(st, api::OK) << name << " " << id;
            EXPECT_EQ(done, size) << name << " " << id;
            // Compared as a boolean, so a mismatch prints the two sizes and not the full contents.
            EXPECT_TRUE(ours == theirs) << name << " " << id << " ours " << ours.size() << " icat " << theirs.size();
            ++compared;
            if (h[NTFS_AH_NONRESIDENT] && (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_COMPRESSED)) ++compressed;
        }
    }
    return {compared, compressed};
}

} // namespace

TEST_F(NtfsFixtures, StreamsReadEqualIcat) {
    if (!testsupport::HaveTool("icat")) GTEST_SKIP() << "icat (sleuthkit) is not installed";
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        const auto [compared, compressed] = CompareStreamsWithIcat(Image(name), name, &mm);
        EXPECT_GT(compared, 10) << name;
        // This image has to supply at least one compressed stream, otherwise decompression would
        // not be covered here.
        if (std::string(name) == "ramslack") {
            EXPECT_GT(compressed, 0);
        }
    }
}

// Compressed, sparse, resident and plain files written by the ntfs-3g driver
// read through the attribute object equal to ntfscat's output.
TEST_F(NtfsFixtures, Ntfs3gCompressedAndSparseFilesReadEqualNtfscat) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "ntfscat", "setfattr", "python3"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string path = *dir / "cmp", mnt = *dir / "cmp.mnt";
    ASSERT_TRUE(testsupport::MakeImage(path, 32u << 20));
    ASSERT_EQ(RunCommand("mkntfs -F -f -q -c 4096 " + Quote(path)), 0);
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(mnt)), 0);
    if (RunCommand("ntfs-3g -o compression " + Quote(path) + " " + Quote(mnt)) != 0)
        GTEST_SKIP() << "no FUSE mount here";
    // Files made in a directory marked compressed are compressed by the driver.
    const int made = RunCommand(
        "cd " + Quote(mnt) + " && mkdir c && setfattr -n system.ntfs_attrib_be -v 0x00000800 c && python3 -c \""
        "import random\n"
        "r = random.Random(5)\n"
        "t = ''.join('line %d of text %s\\\\n' % (i, 'abc' * (i % 7)) for i in range(20000)).encode()\n"
        "open('c/text', 'wb').write(t)\n"
        "b = bytearray(t[:200000]); b[70000:140000] = bytes(70000); b[150000:160000] = r.randbytes(10000)\n"
        "open('c/mixed', 'wb').write(bytes(b))\n"
        "f = open('sparse', 'wb'); f.seek(3 << 20); f.write(b'hello' * 1000); f.truncate(10 << 20); f.close()\n"
        "open('small', 'wb').write(b'tiny file')\n"
        "open('plain', 'wb').write(r.randbytes(300000))\n"
        "\"");
    // As with the fragmented file, the unmount comes before the script's result is checked, so a
    // failed script does not leave the image mounted.
    ASSERT_EQ(RunCommand("umount " + Quote(mnt)), 0);
    ASSERT_EQ(made, 0);
    std::string top, sub;
    // ntfsls lists one directory at a time, so the root and /c are fetched separately.
    ASSERT_EQ(RunCommand("ntfsls -i " + Quote(path), &top), 0);
    ASSERT_EQ(RunCommand("ntfsls -i -p /c " + Quote(path), &sub), 0);
    ImageDevice dev(path);
    TestVolume v(&mm, &cap.log);
    ASSERT_EQ(v.Attach(&dev), api::OK);
    ASSERT_EQ(v.OpenImage(), api::OK);
    int framed = 0;
    // text compresses well; mixed has 70000 zero bytes and 10000 random ones inside text; sparse
    // has 5000 bytes of data at 3 MB and ends at 10 MB; small is 9 bytes; plain is 300000 random
    // bytes outside the compressed directory.
    for (const std::string file : {"/c/text", "/c/mixed", "/sparse", "/small", "/plain"}) {
        const std::string leaf = file.substr(file.rfind('/') + 1);
        std::smatch m;
        // rfind with position 0 tests whether the path begins with /c/, which selects the listing
        // to search.
        ASSERT_TRUE(std::regex_search(file.rfind("/c/", 0) == 0 ? sub : top, m,
                                      std::regex("(\\d+)\\s+" + leaf + "\n")))
            << file;
        CFileRecord rec(&mm, &v);
        ASSERT_EQ(rec.Load(uint32_t(std::stoul(m[1]))), api::OK) << file;
        CAttribute* data = nullptr;
        ASSERT_EQ(rec.OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false), api::OK) << file;
        const uint8_t* h = data->GetHeader();
        if (h[NTFS_AH_NONRESIDENT] && (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)) ++framed;
        const uint64_t size = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE)
                                                     : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        std::string ours(size, '\0'), theirs;
        uint64_t at = 0, done = 0;
        ASSERT_EQ(data->Read(&at, ours.data(), size, &done), api::OK) << file;
        ASSERT_EQ(RunCommand("ntfscat " + Quote(path) + " " + Quote(file), &theirs), 0) << file;
        EXPECT_EQ(done, theirs.size()) << file;
        EXPECT_TRUE(ours == theirs) << file;
        // Small reads across frame borders go through the frame cache.
        std::string pieces;
        // 40000 does not divide the compression unit of 16 clusters (65536 bytes here), so pieces
        // straddle the borders: the second one covers 40000 to 80000.
        for (uint64_t off = 0; off < size; off += 40000) {
            std::string piece(40000, '\0');
            uint64_t o = off, n = 0;
            // The last piece asks for more than is left. The read must still succeed and report
            // the shorter count: plain ends with 20000 bytes read at 280000. Only n bytes are
            // appended for that reason.
            ASSERT_EQ(data->Read(&o, piece.data(), piece.size(), &n), api::OK) << file;
            pieces.append(piece.data(), n);
        }
        EXPECT_TRUE(pieces == theirs) << file;
    }
    // The two files in /c and the sparse one are the three expected. A lower count would mean the
    // driver stored them in the ordinary way and the frame code was hardly tested.
    EXPECT_GE(framed, 3);
    std::remove(path.c_str());
}

// The $MFT bitmap that Windows kept, tested and searched in place, agrees
// with the in-use flag of every record.
TEST_F(NtfsFixtures, MftBitmapAgreesWithTheRecords) {
    for (const char* name : {"dftt", "lastaccess", "ramslack"}) {
        BC_SKIP_WITHOUT_FIXTURE(ntfstest::FixtureSource(name));
        ImageDevice dev(Image(name));
        TestVolume v(&mm, nullptr);
        ASSERT_EQ(v.Attach(&dev), api::OK);
        ASSERT_EQ(v.OpenImage(), api::OK) << name;
        CFileRecord mft(&mm, &v);
        // Record 0 is the $MFT itself, and 0xB0 is the type of its $BITMAP attribute.
        ASSERT_EQ(mft.Load(0), api::OK);
        CAttribute* bitmap = nullptr;
        ASSERT_EQ(mft.OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false), api::OK) << name;
        // NTFS_NO_BIT stands for "none found", the same value that ends the search loop below.
        uint64_t firstFree = NTFS_NO_BIT, lastUsed = NTFS_NO_BIT, used = 0, walked = 0;
        for (uint32_t n = 0; n < v.GetMftRecordsInUse(); ++n) {
            Bytes b(v.GetRecordSize());
            // Reads the raw record without going through CFileRecord, so free records are looked
            // at too and the bitmap is checked in both directions.
            ASSERT_EQ(v.ReadWriteRecord(n, b.data(), NTFS_IO_READ, nullptr), api::OK);
            // A record without the FILE signature counts as free whatever its flags say.
            const bool inUse = std::memcmp(b.data(), "FILE", 4) == 0 && (NtfsGet16(b.data() + NTFS_REC_FLAGS) & 1);
            EXPECT_EQ(AttrBitmapTestFree(n, bitmap), !inUse) << name << " r=" << n;
            if (!inUse && firstFree == NTFS_NO_BIT) firstFree = n;
            if (inUse) {
                // Overwritten on each hit, so it ends up as the highest record in use, while
                // firstFree above is set only once.
                lastUsed = n;
                ++used;
            }
        }
        EXPECT_EQ(AttrBitmapFindFirstFree(bitmap), firstFree) << name;
        EXPECT_EQ(AttrBitmapFindLastUsed(bitmap), lastUsed) << name;
        // The search includes the bit it starts from, so each step has to continue at bit + 1 or
        // it would find the same bit again.
        for (uint64_t bit = AttrBitmapFindNextUsed(0, bitmap); bit != NTFS_NO_BIT;
             bit = AttrBitmapFindNextUsed(bit + 1, bitmap))
            ++walked;
        // The walk is not limited to the records read above, so a bit set beyond the last of them
        // would show up here as a larger count.
        EXPECT_EQ(walked, used) << name;
    }
}
