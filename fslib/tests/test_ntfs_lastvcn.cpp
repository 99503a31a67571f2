// A sparse $DATA of 2^32 clusters (16 TiB of 4 KiB clusters), its runs
// reaching the last VCN, made by ntfs-3g's ntfstruncate: data written into
// its hole through us is saved with the whole mapping, and ntfs-3g's tools
// find it where we put it. Such a save once answered "not supported", and
// before that wrote a mapping of nothing and answered success.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include "fslib/ntfsfileobj.h"
#include "ntfs_mounted_fixture.h"
#include "ntfsclusters.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

constexpr uint64_t kCluster = 4096, kClusters = uint64_t{1} << 32;

struct PairRun {
    bool hole;
    uint64_t lcn, length;
};

// ntfsinfo's run list of record's $DATA: VCN -> run; *highest: its highest VCN.
std::map<uint64_t, PairRun> DataRuns(const std::string& info, uint64_t* highest) {
    std::map<uint64_t, PairRun> runs;
    std::istringstream lines(info.substr(info.find("Dumping attribute $DATA") == std::string::npos
                                             ? info.size()
                                             : info.find("Dumping attribute $DATA")));
    bool inRuns = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long a = 0, b = 0, c = 0;
        if (std::sscanf(line.c_str(), " Highest VCN: %llu", &a) == 1) *highest = a;
        if (line.find("Runlist:") != std::string::npos) {
            inRuns = true;
            continue;
        }
        if (!inRuns) continue;
        if (std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &a, &b, &c) == 3) runs[a] = {false, b, c};
        else if (std::sscanf(line.c_str(), " 0x%llx <HOLE> 0x%llx", &a, &c) == 2) runs[a] = {true, 0, c};
        else break;
    }
    return runs;
}

class NtfsLastVcn : public ntfstest::NtfsMounted {
protected:
    const std::string head = "first bytes";
    // The file "huge": head written through us, then made 2^32 clusters
    // long by ntfstruncate; *id: its record.
    void MakeHuge(uint64_t* id) {
        ASSERT_NO_FATAL_FAILURE(Mount());
        CFile* file = nullptr;
        ASSERT_EQ(vol->GetRoot()->CreateFile(api::ENC_UTF8, "huge", 4, &file), api::OK);
        *id = file->GetId();
        uint64_t at = 0, done = 0;
        ASSERT_EQ(file->Write(&at, &done, head.data(), head.size()), api::OK);
        EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
        Unmount();
        int rc = 0;
        const std::string grown = Tool(
            "ntfstruncate -f " + Quote(path) + " " + std::to_string(*id) + " " + std::to_string(kClusters * kCluster), &rc);
        ASSERT_EQ(rc, 0) << grown;
        dev = std::make_unique<ntfstest::ImageDevice>(testsupport::ReadWhole<ntfstest::Bytes>(path));
    }
};

// Sizes within the last cluster, a cut to two clusters and a hole back up
// to the last VCN: each once answered "too large" (2^32 clusters did not
// fit the 32-bit count).
TEST_F(NtfsLastVcn, SizesUpToTheLastVcnAreSetAndCut) {
    if (IsSkipped()) return;
    for (const char* tool : {"ntfstruncate", "ntfscat"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(MakeHuge(&id));
    ASSERT_NO_FATAL_FAILURE(Mount());
    CFile* file = nullptr;
    ASSERT_EQ(vol->GetRoot()->OpenFile(api::ENC_UTF8, "huge", 4, &file), api::OK);
    CAttribute* data = nullptr;
    ASSERT_EQ(static_cast<CFileNtfs*>(file)->GetRecord()->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false),
              api::OK);
    const uint64_t whole = kClusters * kCluster;
    // A sparse attribute is allocated in whole frames.
    const uint64_t frame = kCluster << data->GetHeader()[NTFS_AH_COMPRESSION_UNIT];
    for (const uint64_t size : {whole - 100, 2 * kCluster, whole - kCluster + 1, whole}) {
        EXPECT_EQ(data->SetAllocatedSize(size, 0, false), api::OK) << size;
        EXPECT_EQ(NtfsGet64(data->GetHeader() + NTFS_AH_DATA_SIZE), size);
        EXPECT_EQ(NtfsGet64(data->GetHeader() + NTFS_AH_ALLOCATED_SIZE), size < frame ? frame : whole) << size;
    }
    EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
    EXPECT_EQ(vol->Flush(0u), api::OK);
    Unmount();
    int rc = 0;
    const std::string info = Tool("ntfsinfo -v -i " + std::to_string(id) + " " + Quote(path), &rc);
    ASSERT_EQ(rc, 0) << info;
    uint64_t highest = 0;
    (void)DataRuns(info, &highest);
    EXPECT_EQ(highest, kClusters - 1) << info;
    ExpectClean();
    EXPECT_EQ(Tool("ntfscat -f " + Quote(path) + " -i " + std::to_string(id) + " | head -c " +
                   std::to_string(head.size())),
              head);
}

TEST_F(NtfsLastVcn, DataWrittenIntoAHoleUpToTheLastVcnIsMapped) {
    if (IsSkipped()) return;
    for (const char* tool : {"ntfstruncate", "ntfscluster"})
        if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    uint64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(MakeHuge(&id));
    CFile* file = nullptr;
    uint64_t at = 0, done = 0;
    int rc = 0;

    // A cluster in the middle of the hole and the last one, its frame
    // ending at the attribute's end.
    std::string middle(kCluster, '\0'), last(kCluster, '\0');
    for (size_t i = 0; i < kCluster; i++) {
        middle[i] = char('a' + i % 26);
        last[i] = char('A' + i % 23);
    }
    const uint64_t middleVcn = kClusters / 2, lastVcn = kClusters - 1;
    const std::map<uint64_t, const std::string*> written{{middleVcn, &middle}, {lastVcn, &last}};
    ASSERT_NO_FATAL_FAILURE(Mount());
    ASSERT_EQ(vol->GetRoot()->OpenFile(api::ENC_UTF8, "huge", 4, &file), api::OK);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), api::OK);
    ASSERT_EQ(size, kClusters * kCluster);
    // Valid up to its end, as its holes read zeros anyway: a write far past
    // the valid length would first fill terabytes with zeros.
    CAttribute* data = nullptr;
    ASSERT_EQ(static_cast<CFileNtfs*>(file)->GetRecord()->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false),
              api::OK);
    NtfsPut64(data->GetHeader() + NTFS_AH_INIT_SIZE, kClusters * kCluster);
    for (const auto& [vcn, bytes] : written) {
        at = vcn * kCluster;
        EXPECT_EQ(file->Write(&at, &done, bytes->data(), bytes->size()), api::OK) << "VCN " << vcn;
        EXPECT_EQ(done, kCluster) << "VCN " << vcn;
    }
    EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
    EXPECT_EQ(vol->Flush(0u), api::OK);
    Unmount();

    // ntfs-3g's reading of the mapping: the whole attribute, our clusters
    // where we wrote, holes around them.
    const std::string info = Tool("ntfsinfo -v -i " + std::to_string(id) + " " + Quote(path), &rc);
    ASSERT_EQ(rc, 0) << info;
    uint64_t highest = 0;
    const std::map<uint64_t, PairRun> runs = DataRuns(info, &highest);
    EXPECT_EQ(highest, lastVcn) << info;
    uint64_t covered = 0;
    for (const auto& [vcn, r] : runs) {
        EXPECT_EQ(vcn, covered) << info;
        covered = vcn + r.length;
    }
    EXPECT_EQ(covered, kClusters) << info;
    const ntfstest::Bytes& image = dev->Memory();
    std::map<uint64_t, uint64_t> placed; // VCN -> LCN of the cluster written
    for (const auto& [vcn, bytes] : written) {
        auto it = runs.upper_bound(vcn);
        ASSERT_NE(it, runs.begin());
        --it;
        ASSERT_FALSE(it->second.hole) << "VCN " << vcn << " is not mapped: " << info;
        placed[vcn] = it->second.lcn + (vcn - it->first);
        const uint64_t offset = placed[vcn] * kCluster;
        ASSERT_LE(offset + kCluster, image.size());
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), image.begin() + long(offset))) << "VCN " << vcn;
    }
    // ntfscluster finds those clusters owned by the file's $DATA.
    testsupport::NtfsRecordClusters owners;
    ASSERT_TRUE(testsupport::NtfsclusterWalk(path, image.size() / kCluster, &owners));
    for (const auto& [vcn, lcn] : placed) EXPECT_EQ(owners[id][0x80].count(lcn), 1u) << "VCN " << vcn;
    ExpectClean();

    // We read back what was written, zeros in the hole between.
    ASSERT_NO_FATAL_FAILURE(Mount());
    ASSERT_EQ(vol->GetRoot()->OpenFile(api::ENC_UTF8, "huge", 4, &file), api::OK);
    std::string zeros(kCluster, '\0');
    for (const auto& [vcn, want] : {std::pair{middleVcn, &middle}, std::pair{middleVcn + 16, &zeros},
                                    std::pair{lastVcn - 16, &zeros}, std::pair{lastVcn, &last}}) {
        std::string got(kCluster, 'x');
        at = vcn * kCluster;
        EXPECT_EQ(file->Read(&at, &done, got.data(), got.size()), api::OK) << vcn;
        EXPECT_TRUE(got == *want) << "VCN " << vcn;
    }
    EXPECT_EQ(vol->GetRoot()->CloseFile(file), api::OK);
}

} // namespace
