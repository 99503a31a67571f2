// Damaged ext metadata: every byte of the superblock, the descriptor table
// and the root inode of a small genext2fs volume set to a few bad values in
// turn; each mount answers a status, and a volume that still mounts answers
// its control codes, allocates, frees and writes back without a fault.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include "ext_test_util.h"
#include "wholefile.h"

namespace {

using namespace exttest;
using namespace VORN::ExtFS2;

class MemDevice final : public api::IDeviceRWBlock {
public:
    explicit MemDevice(std::vector<uint8_t> data) : bytes(std::move(data)) {}
    std::vector<uint8_t> bytes;
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return bytes.size(); }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (*offset > bytes.size() || length > bytes.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, bytes.data() + *offset, length);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (!buffer || *offset > bytes.size() || length > bytes.size() - *offset) return api::ERR_WRITE;
        std::memcpy(bytes.data() + *offset, buffer, length);
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
};

// Mounts the bytes and, when that works, drives the volume a little.
void Exercise(const std::vector<uint8_t>& image) {
    MemDevice dev(image);
    Mounted m(&dev, VORN::UNIX_MOUNT_SHORT_DEVICE);
    if (m.status != api::OK) return;
    std::vector<uint8_t> out(8 + 2048);
    uint64_t returned = 0;
    for (uint32_t start : {0u, 9u}) (void)m.fs->IoControl(10, &start, 4, out.data(), out.size(), &returned);
    for (uint64_t code : {21, 29, 33, 40}) (void)m.fs->IoControl(code, nullptr, 0, out.data(), out.size(), &returned);
    (void)m.Volume()->GetMaxFileSize();
    CExtSuperBlock* sb = m.Sb();
    if (m.Volume()->IsReadOnly()) return;
    uint64_t first = 0, got = 0, id = 0;
    if (sb->AllocateBlocks(0, 5, &first, &got) == api::OK) (void)sb->FreeBlocks(first, got, false);
    if (sb->AllocateInodeId(&id) == api::OK) sb->InodeManager()->MarkFree(id, 1);
    (void)m.fs->Flush(0);
}

TEST(ExtDamage, DamagedMetadataAnswersAStatus) {
    testsupport::TempDir dir;
    const std::string path = MakeGenext2fs(dir, "small.img", 256, 1024, 32);
    if (path.empty()) GTEST_SKIP() << "genext2fs is missing";
    const std::vector<uint8_t> image = testsupport::ReadWhole<std::vector<uint8_t>>(path);
    ASSERT_EQ(image.size(), 256u * 1024);
    {
        MemDevice dev(image);
        Mounted m(&dev);
        ASSERT_EQ(m.status, api::OK);
    }
    const uint64_t itable = ExtGet<uint32_t>(image.data(), 2048 + EXT_GD_INODE_TABLE);
    // The superblock fields in use, the descriptor, the root inode.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{1024, 0x180}, {2048, 32}, {itable * 1024 + 128, 128}};
    uint64_t mounts = 0;
    for (auto [from, length] : ranges)
        for (uint64_t at = from; at < from + length; ++at)
            for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(image[at] ^ 0x81)}) {
                if (value == image[at]) continue;
                std::vector<uint8_t> damaged = image;
                damaged[at] = value;
                Exercise(damaged);
                ++mounts;
            }
    EXPECT_GT(mounts, 1000u);
}

} // namespace
