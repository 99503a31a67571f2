// Files whose data the source volume cannot locate, on the tree tests'
// volume double (files in memory, their data in clusters of a disk in
// memory, code 51 answered as the test sets it): a file with data whose runs
// the volume refuses stops the conversion, the file copy and the split
// before anything is written, naming the file; a file whose data lies in its
// record converts whatever code 51 answers; a run outside the volume is
// copied as zeros in its place and the file is named in the closing list.
// Results are read back with sleuthkit and checked with our HFS+ checker.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "fslib/mkhfs.h"
#include "hfsimage.h"
#include "ite/commands.h"
#include "job.h"
#include "memdisk.h"
#include "rawdisk.h"
#include "sinkjob.h"
#include "treefs.h"
#include "tskread.h"

namespace {

using itetest::TreeFs;
using testsupport::Quote;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kDiskBytes = 40 * MiB; // HFS+ wants more than 31 MiB
constexpr uint32_t kOutside = 1000;       // a cluster past the double's 64

// What the commands show is recorded.
using RunsJob = itetest::SinkJobOf<itetest::PrintSink>;

// The double on a disk in memory that starts with its magic; its type bit
// comes after HFS+'s, so a converted disk mounts as HFS+. As FAT12 the scan
// collects each file as it meets it; as ext it takes the names first and
// then opens each file by id.
class RunsVolume {
public:
    explicit RunsVolume(uint64_t type = VORN::FS_TYPE_FAT12) : installed(type), disk(kDiskBytes) {
        itetest::g_treeFsOpenById = true;
        std::memcpy(disk.data.data(), "TREEFS", 7);
        files.root.id = 2;
        files.lastId = 0x100;
        itetest::g_treeFsFiles = &files;
        itetest::g_treeFsBitmap.assign(TreeFs::kClusters / 8, 0);
        itetest::g_treeFsControl = [this](uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                                          uint64_t* returned) {
            return code == VORN::FSCTL_RETRIEVAL_POINTERS ? Runs(in, inSize, out, outSize, returned)
                                                          : api::ERR_NOTSUPPORTED;
        };
    }

    // A file; its data in the record, or cluster by cluster on the disk
    // except cluster lost, which the volume places outside itself.
    memfs::Node* Add(const std::string& path, const std::string& content, bool resident = false,
                     uint32_t lost = ~0u) {
        memfs::Node* node = files.AddPath(path, true);
        node->data.assign(content.begin(), content.end());
        if (resident) {
            node->attributes = VORN::FS_ATTR_RESIDENT;
            return node;
        }
        std::vector<std::pair<uint32_t, uint32_t>>& pairs = m_runs[node];
        for (uint32_t vcn = 0; uint64_t(vcn) * TreeFs::kClusterSize < content.size(); ++vcn) {
            uint32_t lcn = kOutside;
            if (vcn != lost) {
                lcn = m_next++;
                itetest::g_treeFsBitmap[lcn / 8] |= uint8_t(1u << (lcn % 8));
                const uint64_t from = uint64_t(vcn) * TreeFs::kClusterSize;
                const uint64_t n = std::min<uint64_t>(TreeFs::kClusterSize, content.size() - from);
                std::memcpy(disk.data.data() + TreeFs::kCluster0 + uint64_t(lcn) * TreeFs::kClusterSize,
                            content.data() + from, n);
            }
            pairs.emplace_back(vcn + 1, lcn);
        }
        return node;
    }
    void Refuse(memfs::Node* n) { m_refused.insert(n); }

    // Names, attributes and bytes of every file, to see nothing changed.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> out;
        Walk(&files.root, "", &out);
        return out;
    }

    itetest::TreeFsInstalled installed;
    memfs::MemTree files;
    itetest::MemDisk disk;

private:
    api::status_t Runs(const void* in, uint64_t inSize, void* out, uint64_t outSize, uint64_t* returned) {
        if (!in || inSize < 32 || !out || outSize < 16) return api::ERR_INVALIDARG;
        VORN::CFSObject* object = nullptr;
        uint32_t vcn = 0;
        std::memcpy(&object, in, sizeof object);
        std::memcpy(&vcn, static_cast<const uint8_t*>(in) + 28, 4);
        auto* file = dynamic_cast<memfs::MemFile*>(object);
        if (!file) return api::ERR_INVALIDARG;
        if (m_refused.count(file->GetNode())) return api::ERR_NOTSUPPORTED;
        auto* o = static_cast<uint8_t*>(out);
        uint32_t count = 0;
        for (const auto& [next, lcn] : m_runs[file->GetNode()]) {
            if (next <= vcn) continue;
            if (8 + 8 * uint64_t(count + 1) > outSize) break;
            std::memcpy(o + 8 + 8 * count, &next, 4);
            std::memcpy(o + 12 + 8 * count, &lcn, 4);
            ++count;
        }
        std::memcpy(o, &count, 4);
        std::memcpy(o + 4, &vcn, 4);
        if (returned) *returned = 8 + 8 * uint64_t(count);
        return api::OK;
    }
    static void Walk(const memfs::Node* n, const std::string& at, std::map<std::string, std::string>* out) {
        for (const auto& [name, child] : n->children) {
            const std::string path = at + "/" + name;
            (*out)[path] = std::to_string(child->attributes) + ":" + std::string(child->data.begin(), child->data.end());
            Walk(child.get(), path, out);
        }
    }

    std::map<const memfs::Node*, std::vector<std::pair<uint32_t, uint32_t>>> m_runs;
    std::set<const memfs::Node*> m_refused;
    uint32_t m_next = 3;
};

// An HFS+ volume of our formatter on a disk in memory.
void FormatHfs(RunsJob& job, itetest::MemDisk& disk) {
    const char label[] = "Copy";
    ASSERT_EQ(VORN::FormatHfs(&job.mm, &disk, &job.sm, &job.clock, nullptr, nullptr, 0, 4096, api::ENC_UTF8, label,
                              sizeof label - 1, nullptr, nullptr),
              api::OK);
}

// The files of an HFS+ volume on a disk in memory as sleuthkit reads them;
// our checker must find the volume clean.
std::map<std::string, std::string> ReadHfs(const itetest::MemDisk& disk, const testsupport::TempDir& dir) {
    const std::string image = dir / "hfs.img";
    testsupport::WriteHost(image, std::string(disk.data.begin(), disk.data.end()));
    std::string shown;
    EXPECT_TRUE(itetest::HfsClean(image, disk.data.size(), &shown)) << shown;
    return itetest::Read("-f hfsp " + Quote(image), "-f hfsp " + Quote(image), false);
}

// path -> what itetest::Read gives for a file with these bytes.
std::map<std::string, std::string> Expected(const testsupport::TempDir& dir,
                                            const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    int n = 0;
    for (const auto& [path, bytes] : files) {
        const std::string host = dir / ("want" + std::to_string(++n));
        testsupport::WriteHost(host, bytes);
        out[path] = "r" + apfstest::ShaOf("cat " + Quote(host));
    }
    return out;
}

class UnlocatedData : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"fls", "icat"})
            if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is missing (sleuthkit)";
    }
    testsupport::TempDir dir;
};

TEST_F(UnlocatedData, RefusedRunsStopEachCommandBeforeAnythingIsWritten) {
    enum class Command { Convert, Copy, Split };
    std::vector<std::pair<uint64_t, Command>> cases;
    for (const uint64_t type : {VORN::FS_TYPE_FAT12, VORN::FS_TYPE_EXT})
        for (const Command c : {Command::Convert, Command::Copy, Command::Split}) cases.emplace_back(type, c);
    for (const auto& [type, c] : cases) {
        SCOPED_TRACE("type " + std::to_string(type) + ", command " + std::to_string(static_cast<int>(c)));
        RunsJob job;
        RunsVolume volume(type);
        volume.Add("docs/keep.txt", testsupport::Pattern(5000, 1));
        volume.Refuse(volume.Add("docs/data.bin", testsupport::Pattern(9000, 2)));
        volume.Refuse(volume.Add("empty", "")); // nothing to lose: no refusal
        const auto files = volume.Snapshot();
        const std::vector<uint8_t> bytes = volume.disk.data;
        // Only the copy has a target of its own.
        itetest::MemDisk target(c == Command::Copy ? kDiskBytes : 4096);
        if (c == Command::Copy) FormatHfs(job, target);
        const std::vector<uint8_t> targetBytes = target.data;
        const int targetWrites = target.writeCalls;
        static const char paths[] = "/docs\0";
        const uint64_t half = kDiskBytes / 2 / 512;
        api::status_t st = api::OK;
        switch (c) {
        case Command::Convert:
            st = ITE_ConvertFs(job.reg, &volume.disk, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr);
            break;
        case Command::Copy:
            st = ITE_CopyFiles(job.reg, &volume.disk, nullptr, &target, nullptr, nullptr, 0, api::ENC_UTF8, nullptr,
                               nullptr, nullptr, nullptr);
            break;
        case Command::Split:
            st = ITE_SplitFs(job.reg, &volume.disk, half, half, half, 0, nullptr, api::ENC_UTF8, paths, nullptr);
            break;
        }
        EXPECT_EQ(st, api::ERR_UNSUPPORTED) << job.Log();
        EXPECT_TRUE(job.HasLine("cannot be located on the volume: /docs/data.bin")) << job.Log();
        EXPECT_FALSE(job.HasLine("/empty"));
        EXPECT_EQ(volume.disk.writeCalls, 0);
        EXPECT_TRUE(volume.disk.data == bytes);
        EXPECT_EQ(volume.Snapshot(), files);
        EXPECT_EQ(target.writeCalls, targetWrites);
        EXPECT_TRUE(target.data == targetBytes);
    }
}

TEST_F(UnlocatedData, DataInTheRecordConvertsWhateverCode51Answers) {
    RunsJob job;
    RunsVolume volume;
    const std::string keep = testsupport::Pattern(5000, 1), data = testsupport::Pattern(700, 2);
    volume.Add("docs/keep.txt", keep);
    volume.Refuse(volume.Add("docs/data.bin", data, true));
    volume.Refuse(volume.Add("empty", ""));
    ASSERT_EQ(ITE_ConvertFs(job.reg, &volume.disk, 32, 0, 1, nullptr, nullptr, 0, nullptr, 0, nullptr), api::OK)
        << job.Log();
    itetest::ExpectSame(Expected(dir, {{"docs/keep.txt", keep}, {"docs/data.bin", data}, {"empty", ""}}),
                        ReadHfs(volume.disk, dir));
    EXPECT_EQ(job.sink.shown.find("could not locate"), std::string::npos) << job.sink.shown;
}

TEST_F(UnlocatedData, ARunOutsideTheVolumeIsCopiedAsZerosInItsPlaceAndNamed) {
    RunsJob job;
    RunsVolume volume;
    const std::string keep = testsupport::Pattern(5000, 1), holed = testsupport::Pattern(3 * 4096 + 100, 3);
    volume.Add("docs/keep.txt", keep);
    volume.Add("docs/holed.bin", holed, false, 1);
    itetest::MemDisk target(kDiskBytes);
    FormatHfs(job, target);
    ASSERT_EQ(ITE_CopyFiles(job.reg, &volume.disk, nullptr, &target, nullptr, nullptr, 0, api::ENC_UTF8, nullptr,
                            nullptr, nullptr, nullptr),
              api::OK)
        << job.Log();
    // The lost cluster reads as zeros; the clusters after it stay in their place.
    std::string want = holed;
    std::fill(want.begin() + 4096, want.begin() + 8192, '\0');
    itetest::ExpectSame(Expected(dir, {{"docs/keep.txt", keep}, {"docs/holed.bin", want}}), ReadHfs(target, dir));
    const char head[] = "Files whose data the source volume could not locate (zeros in the copy): 1\n";
    EXPECT_NE(job.sink.shown.find(std::string(head) + "  /docs/holed.bin\n"), std::string::npos) << job.sink.shown;
    EXPECT_TRUE(job.HasLine("  /docs/holed.bin")) << job.Log();
    EXPECT_EQ(job.sink.shown.find("keep.txt"), std::string::npos) << job.sink.shown;
}

} // namespace
