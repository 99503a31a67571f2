// Randomised model test: one reference byte array and one overlay over a file
// device get the same writes (aligned, unaligned, zeros, 0xFF, more than
// 32 MiB of data so that spilling happens) and reads; after the commit the
// file must equal the reference.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "ite/protectedrwblock.h"
#include "job.h"
#include "rawdisk.h"

namespace {

// Counts what reaches the device beneath.
class Counting : public api::CRWBlockA {
public:
    explicit Counting(api::IDeviceRWBlock* inner) : CRWBlockA(inner) {}
    // The call is counted before it is forwarded, so a read that fails beneath still counts. Only
    // reads are overridden; writes pass through the base uncounted.
    api::status_t ReadBytes(const uint64_t* o, void* b, uint64_t n, uint32_t f) override {
        ++reads;
        return CRWBlockA::ReadBytes(o, b, n, f);
    }
    int reads = 0;
};

// One parameter set. The name becomes the suffix of the test's name, so it must be unique and hold
// only letters, digits and underscores. With fresh set, device file and reference both start as
// zeros and the overlay must answer without reading the device.
struct ModelCase {
    const char* name;
    uint32_t sectorSize;
    bool withTmp;
    bool fresh;
};

class OverlayModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(OverlayModel, CommitEqualsReference) {
    const ModelCase mc = GetParam();
    constexpr uint64_t kSize = 64ull << 20;
    // Bounds the length of an operation and so the size of buf. It also divides kSize evenly (256
    // steps), so the read loop after the commit ends exactly at the device's end.
    constexpr uint64_t kMaxLen = 256 << 10;
    testsupport::JobBase job("ite");
    testsupport::TempDir dir;
    const std::string devPath = dir / "dev.img", tmpPath = dir / "tmp.img", refPath = dir / "ref.img";
    ASSERT_TRUE(testsupport::MakeImage(devPath, kSize));
    ASSERT_TRUE(testsupport::MakeImage(tmpPath, 1ull << 30));
    std::vector<uint8_t> ref(kSize, 0);
    if (!mc.fresh) {
        const std::string init = testsupport::Pattern(kSize, 7);
        std::memcpy(ref.data(), init.data(), kSize);
        testsupport::WriteHost(devPath, init);
    }
    testsupport::FileDisk file(devPath, mc.sectorSize, true);
    testsupport::FileDisk tmp(tmpPath, 512, true);
    ASSERT_TRUE(file.Ok() && tmp.Ok());
    Counting dev(&file);

    ite::CProtectedRWBlock* o = nullptr;
    ASSERT_EQ(ite::CProtectedRWBlock::Create(&job.mm, &job.cap.log, &dev, mc.withTmp ? &tmp : nullptr, mc.fresh, &o),
              api::OK);
    // A fixed seed for each case, 512 * 31 + 7 + 0 = 15879 for s512_tmp, so a failing operation
    // number comes up again on the next run.
    std::mt19937_64 rng(mc.sectorSize * 31 + mc.withTmp * 7 + mc.fresh);
    const uint32_t ss = mc.sectorSize;
    uint64_t dataBytes = 0;
    std::vector<uint8_t> buf(kMaxLen);
    unsigned ops = 0;
    // Only pattern writes count as data. An operation adds about 0.6 * 5/8 * 128 KiB = 48 KiB on
    // average, so expect some 1000 rounds.
    while (dataBytes < (48ull << 20) || ops < 400) {
        ++ops;
        uint64_t len = 1 + rng() % kMaxLen;
        uint64_t off = rng() % (kSize - len);
        // Half of the operations are cut to whole sectors, at least one: with 4096, offset 10000
        // and length 5000 become 8192 and 4096. Raising a short length to one sector still fits,
        // as kSize is a multiple of the sector size.
        if (rng() % 2) {
            off -= off % ss;
            len = std::max<uint64_t>(ss, len - len % ss);
        }
        if (rng() % 10 < 6) {
            const unsigned kind = rng() % 8;
            const void* src = buf.data();
            uint32_t flags = 0;
            if (kind < 5) {
                const std::string d = testsupport::Pattern(len, static_cast<unsigned>(rng()));
                std::memcpy(buf.data(), d.data(), len);
                dataBytes += len;
            } else if (kind == 7) {
                // The overlay gets a null pointer here, but buf must still be cleared because the
                // reference is updated from it below.
                std::memset(buf.data(), 0, len);
                src = nullptr;
                flags = api::RW_FLAG_ZERO;
            } else {
                // Kind 5 sends zeros as ordinary data without the flag, kind 6 sends 0xFF.
                std::memset(buf.data(), kind == 5 ? 0 : 0xFF, len);
            }
            ASSERT_EQ(o->WriteBytes(&off, src, len, flags), api::OK) << ops;
            std::memcpy(ref.data() + off, buf.data(), len);
        } else {
            ASSERT_EQ(o->ReadBytes(&off, buf.data(), len, 0), api::OK) << ops;
            ASSERT_EQ(0, std::memcmp(buf.data(), ref.data() + off, len)) << "read " << ops << " at " << off;
        }
    }
    ASSERT_EQ(o->Commit(1 << 20), api::OK);
    // The list still answers after the commit.
    for (uint64_t off = 0; off < kSize; off += kMaxLen) {
        ASSERT_EQ(o->ReadBytes(&off, buf.data(), kMaxLen, 0), api::OK);
        ASSERT_EQ(0, std::memcmp(buf.data(), ref.data() + off, kMaxLen)) << off;
    }
    // Taken after the commit and the full read, so the zero expected of a fresh overlay covers
    // those too.
    const int innerReads = dev.reads;
    o->Release();
    if (mc.fresh) {
        EXPECT_EQ(innerReads, 0);
    }

    ASSERT_TRUE(testsupport::WriteWhole(refPath, ref));
    if (testsupport::HaveTool("cmp")) {
        EXPECT_EQ(testsupport::RunCommand("cmp " + testsupport::Quote(devPath) + " " + testsupport::Quote(refPath)), 0);
    } else {
        EXPECT_TRUE(testsupport::ReadHost(devPath) == testsupport::ReadHost(refPath));
    }

    unsigned long ts = 0, tr = 0;
    bool found = false;
    for (const std::string& line : job.cap.stream.lines) {
        const size_t at = line.find("~SaveBListNew bs=");
        if (at == std::string::npos) continue;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find("ts=", at), "ts=%lu tr=%lu", &ts, &tr), 2);
        found = true;
    }
    // Without this check a missing log line would leave ts at 0 and pass the case that has no
    // temporary device.
    ASSERT_TRUE(found);
    if (mc.withTmp) {
        EXPECT_GT(ts, 0u);
        EXPECT_GT(tr, 0u);
    } else {
        EXPECT_EQ(ts, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayModel,
                         ::testing::Values(ModelCase{"s512_tmp", 512, true, false},
                                           ModelCase{"s512_notmp", 512, false, false},
                                           ModelCase{"s4096_tmp_fresh", 4096, true, true},
                                           ModelCase{"s512_notmp_fresh", 512, false, true},
                                           ModelCase{"s1_tmp", 1, true, false}),
                         [](const ::testing::TestParamInfo<ModelCase>& i) { return std::string(i.param.name); });

} // namespace
