// Power cuts in the middle of a FAT defragmentation: one run repeated on
// fresh copies of a fragmented volume whose device takes nothing from write
// k on, for a sample of k (the first and last few and an even stride over
// the undisturbed run's writes). Every file must read back through mtools
// as it was, and fsck.fat -n may report nothing beyond lost clusters, FAT
// copies that differ, the dirty mark the run sets and the unknown FAT32 free
// count; a cut between a moved folder's entry and the ".." of its open
// subfolders leaves a stale "..", which is allowed and counted.
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include "fat_defrag_util.h"
#include "sanitized.h"

namespace {

using namespace fatdefragtest;

// A device over memory that drops every write from write k on.
class CutDevice final : public api::IDeviceRWBlock {
public:
    explicit CutDevice(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    std::vector<uint8_t>& Bytes() { return m_bytes; }
    size_t writes = 0;
    size_t cutAt = SIZE_MAX;

    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (*offset > m_bytes.size() || length > m_bytes.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, m_bytes.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (writes++ >= cutAt) return api::ERR_WRITE;
        if (*offset > m_bytes.size() || length > m_bytes.size() - *offset) return api::ERR_WRITE;
        std::memcpy(m_bytes.data() + *offset, buffer, length);
        return api::OK;
    }
    api::status_t Flush() override { return writes > cutAt ? api::ERR_WRITE : api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    std::vector<uint8_t> m_bytes;
};

// The lines of fsck.fat -n that a cut may leave; anything else is a fault.
bool Allowed(const std::string& line, bool* staleDotDot) {
    static const std::regex kAllowed(
        "fsck\\.fat .*|FATs differ but appear to be intact\\.|  Using first FAT\\.|"
        "Reclaimed [0-9]+ unused clusters? \\([0-9]+ bytes\\)\\.|Leaving filesystem unchanged\\.|"
        "Dirty bit is set\\. Fs was not properly unmounted and some data may be corrupt\\.|"
        " Automatically removing dirty bit\\.|Free cluster summary uninitialized \\(should be [0-9]+\\)|"
        ".*: [0-9]+ files, [0-9]+/[0-9]+ clusters|/.*|");
    if (line == "  Invalid '..' entry in the second slot. Fixing.") {
        *staleDotDot = true;
        return true;
    }
    return std::regex_match(line, kAllowed);
}

class FatDefragPowerCut : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        if (const std::string why = DefragToolsMissing(); !why.empty()) GTEST_SKIP() << why;
    }
    testsupport::TempDir dir;
};

TEST_P(FatDefragPowerCut, NoFileIsLostWhereverThePowerGoes) {
    const Layout& l = GetParam();
    const std::string image = dir / "base.img";
    ASSERT_TRUE(MakeFat(image, l.bytes, l.mkfs));
    ASSERT_TRUE(Fragment(image, dir / "host"));
    const std::vector<uint8_t> base = ReadImage(image);
    Tree before;
    ASSERT_TRUE(MtoolsTree(image, dir / "before", &before));
    // The root paging file's contents are not kept by design.
    before.erase("PAGEFILE.SYS");

    size_t total = 0;
    {
        CutDevice dev(base);
        DefragRun run;
        ASSERT_EQ(run.Go(l.type, &dev, nullptr), api::OK);
        total = dev.writes;
    }
    ASSERT_GT(total, 20u);
    std::set<size_t> ks;
    const size_t even = testsupport::Entries(24, 4), edge = testsupport::Entries(3, 1);
    for (size_t k = 0; k < edge; ++k) {
        ks.insert(k);
        ks.insert(total - 1 - k);
    }
    for (size_t i = 1; i <= even; ++i) ks.insert(i * total / (even + 1));

    size_t stale = 0;
    for (size_t k : ks) {
        SCOPED_TRACE(std::string(l.name) + ": cut at write " + std::to_string(k) + " of " + std::to_string(total));
        CutDevice dev(base);
        dev.cutAt = k;
        DefragRun run;
        (void)run.Go(l.type, &dev, nullptr);
        WriteImage(image, dev.Bytes());
        std::string fsck;
        (void)Fsck(image, &fsck);
        std::istringstream lines(fsck);
        bool staleDotDot = false;
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(Allowed(line, &staleDotDot)) << fsck;
        stale += staleDotDot;
        Tree now;
        ASSERT_TRUE(MtoolsTree(image, dir / "now", &now));
        now.erase("PAGEFILE.SYS");
        EXPECT_TRUE(now == before) << "files differ after the cut";
        if (HasFailure()) break;
    }
    RecordProperty("cuts", std::to_string(ks.size()));
    RecordProperty("staleDotDot", std::to_string(stale));
}

INSTANTIATE_TEST_SUITE_P(Widths, FatDefragPowerCut, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

} // namespace
