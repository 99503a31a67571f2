// The ReFS boot sector: checksum, acceptance test, dump and the factories'
// read, against the boot sector of a real v3.14 volume.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "capture_log.h"
#include "fslib/refsboot.h"
#include "fuzzinput.h"
#include "wholefile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using VORN::RefsBootChecksum;
using VORN::RefsCheckBoot;

// The real volume: 125,698,048 sectors of 512 bytes.
constexpr uint64_t kFixtureVolumeBytes = 64357400576ull;

class RefsBoot : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = std::string(BC_FIXTURES_DIR) + "/refs/refsfor-refs_boot_superblock.bin";
        image = testsupport::ReadWhole<Bytes>(path);
        if (image.size() != 131072) GTEST_SKIP() << "the fixture " << path << " is missing";
        sector.assign(image.begin(), image.begin() + 512);
    }
    // The messages printed since the last call.
    std::vector<testsupport::CaptureStream::Message> Take() {
        auto out = std::move(cap.stream.messages);
        cap.stream.messages.clear();
        return out;
    }
    // The one line of a test, or "" when the sector is accepted.
    std::string Verdict(const Bytes& s, uint64_t device, uint32_t length, uint32_t major = 3) {
        Take();
        const bool ok = RefsCheckBoot(s.data(), &device, length, major, "Primary Refs3", &cap.log);
        const auto lines = Take();
        EXPECT_EQ(lines.size(), 1u);
        for (const auto& m : lines) {
            EXPECT_EQ(m.level, api::LOG_W);
            EXPECT_EQ(m.indent, 0u);
        }
        if (lines.empty()) return "?";
        EXPECT_EQ(ok, lines[0].text.rfind("Boot is accepted", 0) == 0) << lines[0].text;
        return ok ? "" : lines[0].text;
    }
    static void Reseal(Bytes& s) {
        const uint32_t size = api::GetLe16(s.data(), VORN::REFS_BOOT_SIZE);
        api::PutLe16(s.data() + VORN::REFS_BOOT_CHECKSUM, RefsBootChecksum(s.data(), size));
    }

    Bytes image, sector;
    testsupport::CapturedLog cap{"refs", 0xFF};
};

TEST_F(RefsBoot, RealVolumeChecksumAndVerdicts) {
    // The stored checksum was written by the volume's own formatter.
    EXPECT_EQ(RefsBootChecksum(sector.data(), 0x200), 0x196F);
    EXPECT_EQ(api::GetLe16(sector.data(), VORN::REFS_BOOT_CHECKSUM), 0x196F);

    Take();
    EXPECT_TRUE(RefsCheckBoot(sector.data(), &kFixtureVolumeBytes, 512, 3, "Primary Refs3", &cap.log));
    auto lines = Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Boot is accepted as ReFs(3) of size 59.94 Gb\n");

    EXPECT_EQ(Verdict(sector, kFixtureVolumeBytes, 512, 1), "Primary Refs3: Unknown version of Refs: 3.14, required 1");
    EXPECT_EQ(Verdict(sector, 131072, 512), "RAW Primary Refs3: bytes per refs volume efc000000 > bytes per rw 20000\n");
    EXPECT_EQ(Verdict(sector, kFixtureVolumeBytes - 1, 512),
              "RAW Primary Refs3: bytes per refs volume efc000000 > bytes per rw efbffffff\n");
    // Without a log the answers are the same and nothing is printed.
    EXPECT_TRUE(RefsCheckBoot(sector.data(), &kFixtureVolumeBytes, 512, 3, "Primary Refs3", nullptr));
    EXPECT_FALSE(RefsCheckBoot(sector.data(), &kFixtureVolumeBytes, 512, 1, "Primary Refs3", nullptr));
    EXPECT_FALSE(RefsCheckBoot(sector.data(), nullptr, 512, 3, "Primary Refs3", nullptr));
}

TEST_F(RefsBoot, EdgeCases) {
    constexpr uint64_t kHuge = ~uint64_t{0};
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        bool reseal;
        uint32_t length; // buffer length handed over
        uint64_t device;
        const char* line; // "" = accepted
    };
    using api::PutLe16;
    using api::PutLe32;
    using api::PutLe64;
    const Case cases[] = {
        {"as written", [](Bytes&) {}, false, 512, kHuge, ""},
        {"all zero", [](Bytes& s) { std::fill(s.begin(), s.end(), 0); }, false, 512, kHuge,
         "Primary Refs3: Invalid boot signature"},
        {"BCFS", [](Bytes& s) { s[3] = 'B', s[4] = 'C'; }, true, 512, kHuge, ""},
        {"ReFs", [](Bytes& s) { s[6] = 's'; }, true, 512, kHuge, "Primary Refs3: Invalid boot signature"},
        {"RCFS", [](Bytes& s) { s[4] = 'C'; }, true, 512, kHuge, "Primary Refs3: Invalid boot signature"},
        {"byte 10 set", [](Bytes& s) { s[10] = 1; }, true, 512, kHuge, "Primary Refs3: Invalid boot signature"},
        {"buffer of 10", [](Bytes&) {}, false, 10, kHuge, "Primary Refs3: Invalid boot signature"},
        {"buffer of 0", [](Bytes&) {}, false, 0, kHuge, "Primary Refs3: Invalid boot signature"},
        {"buffer of 21", [](Bytes&) {}, false, 21, kHuge, "Primary Refs3: Invalid boot size 0\n"},
        {"buffer of 87", [](Bytes&) {}, false, 87, kHuge, "Primary Refs3: Invalid boot size 200\n"},
        {"boot size 0", [](Bytes& s) { PutLe16(s.data() + 20, 0); }, false, 512, kHuge,
         "Primary Refs3: Invalid boot size 0\n"},
        {"boot size 87", [](Bytes& s) { PutLe16(s.data() + 20, 87); }, true, 512, kHuge,
         "Primary Refs3: Invalid boot size 57\n"},
        {"boot size 88", [](Bytes& s) { PutLe16(s.data() + 20, 88); }, true, 512, kHuge, ""},
        {"boot size 88, buffer 88", [](Bytes& s) { PutLe16(s.data() + 20, 88); }, true, 88, kHuge, ""},
        {"boot size above the buffer", [](Bytes& s) { PutLe16(s.data() + 20, 513); }, true, 512, kHuge,
         "Primary Refs3: Invalid boot size 201\n"},
        {"boot size above the sector", [](Bytes& s) { PutLe16(s.data() + 20, 1024); }, true, 4096, kHuge,
         "Primary Refs3: Invalid bytes per boot 400, bytes per sector 200\n"},
        {"bytes per sector 3000", [](Bytes& s) { PutLe32(s.data() + 32, 3000); }, true, 512, kHuge, ""},
        {"bytes per sector 4097", [](Bytes& s) { PutLe32(s.data() + 32, 4097); }, true, 512, kHuge,
         "Primary Refs3: Invalid boot's bytes per sector 1001\n"},
        {"bytes per sector 511", [](Bytes& s) { PutLe32(s.data() + 32, 511); }, true, 512, kHuge,
         "Primary Refs3: Invalid boot's bytes per sector 1ff\n"},
        {"byte 22 changed", [](Bytes& s) { s[22] ^= 1; }, false, 512, kHuge,
         "Primary Refs3: Invalid boot checksum 196e != 196f\n"},
        {"byte 23 changed", [](Bytes& s) { s[23] ^= 0x80; }, false, 512, kHuge,
         "Primary Refs3: Invalid boot checksum 996f != 196f\n"},
        {"bytes 0-2 changed", [](Bytes& s) { s[0] = s[1] = s[2] = 0xA5; }, false, 512, kHuge, ""},
        {"byte 511 changed", [](Bytes& s) { s[511] = 1; }, false, 512, kHuge,
         "Primary Refs3: Invalid boot checksum 196f != 1970\n"},
        {"bytes past the boot size", [](Bytes& s) { PutLe16(s.data() + 20, 88), s[88] ^= 0xFF; }, true, 512, kHuge,
         ""},
        {"sectors per volume wrap", [](Bytes& s) { PutLe64(s.data() + 24, uint64_t{1} << 55); }, true, 512, kHuge - 1,
         "RAW Primary Refs3: bytes per refs volume ffffffffffffffff > bytes per rw fffffffffffffffe\n"},
        {"sectors per volume 0", [](Bytes& s) { PutLe64(s.data() + 24, 0); }, true, 512, 0, ""},
        {"sectors per cluster 0", [](Bytes& s) { PutLe32(s.data() + 36, 0); }, true, 512, kHuge,
         "Primary Refs3: Invalid Sectors per cluster 0\n"},
        {"sectors per cluster 3", [](Bytes& s) { PutLe32(s.data() + 36, 3); }, true, 512, kHuge,
         "Primary Refs3: Invalid Sectors per cluster 3\n"},
        {"sectors per cluster 1024", [](Bytes& s) { PutLe32(s.data() + 36, 1024); }, true, 512, kHuge,
         "Primary Refs3: Invalid Sectors per cluster 400\n"},
        {"sectors per cluster 512", [](Bytes& s) { PutLe32(s.data() + 36, 512); }, true, 512, kHuge, ""},
        {"version 1.2", [](Bytes& s) { s[40] = 1, s[41] = 2; }, true, 512, kHuge,
         "Primary Refs3: Unknown version of Refs: 1.2, required 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = sector;
        s.resize(4096, 0);
        c.change(s);
        if (c.reseal) Reseal(s);
        // The buffer handed over holds exactly the bytes announced.
        Bytes held(s.begin(), s.begin() + c.length);
        EXPECT_EQ(Verdict(held, c.device, c.length), c.line);
    }
}

TEST(RefsBootChecksum, ShortRuns) {
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(RefsBootChecksum(bytes, 0), 0);
    EXPECT_EQ(RefsBootChecksum(bytes, 3), 0);
    EXPECT_EQ(RefsBootChecksum(bytes, 4), 0x44);
    // ror16(0x44, 1) + 0x55
    EXPECT_EQ(RefsBootChecksum(bytes, 5), 0x22 + 0x55);
}

TEST_F(RefsBoot, DumpLines) {
    const uint64_t blocks = 0x100, index = 0xFF;
    VORN::RefsDumpBoot(sector.data(), &blocks, &index, 512, "", "ro", 3, &cap.log);
    const std::vector<std::string> expected = {
        "===RefsBoot(3)->le at ff ===\n",
        "Signature         : ReFS\n",
        "RWBlocks          : 0x100 x 0x200, , ro\n",
        "SectorsPerVolume  : 0x77e0000\n",
        "BytesPerSector    : 0x200\n",
        "SectorsPerCluster : 0x8, 4K\n",
        "Last modified     : FSRS\n",
        "Version           : 3.14\n",
        "                  : 0x66\n",
        "=========================\n",
    };
    auto lines = Take();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].level, api::LOG_I);
        EXPECT_EQ(lines[i].indent, 4u);
    }
    // A signature that is not printable, or holds '%', is shown in hex.
    for (uint8_t odd : {uint8_t{'%'}, uint8_t{0x7F}, uint8_t{0x1F}}) {
        Bytes s = sector;
        s[5] = odd;
        VORN::RefsDumpBoot(s.data(), &blocks, &index, 512, "", "rw", 1, &cap.log);
        lines = Take();
        ASSERT_EQ(lines.size(), expected.size());
        char text[64];
        std::snprintf(text, sizeof(text), "Signature         : 0x5265%02x53\n", odd);
        EXPECT_EQ(lines[1].text, text);
    }
    VORN::RefsDumpBoot(sector.data(), &blocks, &index, 512, "", "ro", 3, nullptr);
    EXPECT_TRUE(Take().empty());
}

// The factories' read over a small volume made from the real sector.
TEST_F(RefsBoot, FactoryReadCountsOnlyTheBytesRead) {
    Bytes s = sector;
    api::PutLe64(s.data() + 24, 64); // 32 KiB
    Reseal(s);
    Bytes disk(32768, 0);
    std::copy(s.begin(), s.end(), disk.begin());
    std::copy(s.begin(), s.end(), disk.end() - 512);
    fuzzsupport::MemDisk dev(disk);
    uint8_t out[512];
    Take();
    EXPECT_EQ(VORN::RefsReadBoot(&dev, 3, true, out, &cap.log), api::OK);
    EXPECT_EQ(std::memcmp(out, s.data(), 512), 0);
    auto lines = Take();
    ASSERT_EQ(lines.size(), 22u); // two dumps and two verdicts
    EXPECT_EQ(lines[0].text, "===RefsBoot(3)->le at 0 ===\n");
    EXPECT_EQ(lines[2].text, "RWBlocks          : 0x40 x 0x200, , rw\n");
    EXPECT_EQ(lines[10].text, "Boot is accepted as ReFs(3) of size 0.00 Gb\n");
    EXPECT_EQ(lines[11].text, "===RefsBoot(3)->le at 3f ===\n");
    EXPECT_EQ(lines[21].text, "Boot is accepted as ReFs(3) of size 0.00 Gb\n");

    EXPECT_EQ(VORN::RefsReadBoot(&dev, 1, false, out, &cap.log), api::ERR_NOTRECOGNIZED);
    lines = Take();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[10].text, "Primary Refs1: Unknown version of Refs: 3.14, required 1");

    // A damaged primary is refused even when the alternative copy is good.
    dev.Bytes()[100] ^= 1;
    EXPECT_EQ(VORN::RefsReadBoot(&dev, 3, true, out, &cap.log), api::ERR_NOTRECOGNIZED);
    lines = Take();
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[10].text.rfind("Primary Refs3: Invalid boot checksum", 0), 0u) << lines[10].text;
    EXPECT_EQ(lines[21].text, "Boot is accepted as ReFs(3) of size 0.00 Gb\n");

    // On a 4096-byte-sector device a boot size of 4096 covers more than the
    // 512 bytes read: refused without reading past them.
    Bytes big = sector;
    big.resize(4096, 0);
    api::PutLe16(big.data() + 20, 4096);
    api::PutLe32(big.data() + 32, 4096);
    api::PutLe64(big.data() + 24, 8);
    Reseal(big);
    uint64_t bigBytes = 32768;
    EXPECT_TRUE(RefsCheckBoot(big.data(), &bigBytes, 4096, 3, "Primary Refs3", nullptr));
    Bytes bigDisk(32768, 0);
    std::copy(big.begin(), big.end(), bigDisk.begin());
    fuzzsupport::MemDisk dev4k(bigDisk, 4096);
    EXPECT_EQ(VORN::RefsReadBoot(&dev4k, 3, false, out, &cap.log), api::ERR_NOTRECOGNIZED);
    lines = Take();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[10].text, "Primary Refs3: Invalid boot size 1000\n");

    // A device smaller than one read is not ours, and nothing is printed.
    fuzzsupport::MemDisk tiny(Bytes(511, 0));
    EXPECT_EQ(VORN::RefsReadBoot(&tiny, 3, true, out, &cap.log), api::ERR_NOTRECOGNIZED);
    EXPECT_TRUE(Take().empty());
}

} // namespace
