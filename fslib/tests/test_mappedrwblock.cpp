/*
 * Checks a block device that sends transfers to other clusters of an inner disk according to a run
 * list. The inner disk is kept in memory, filled with a known pattern, and logs each transfer.
 * Tests fill the map, call Init on the device, transfer through it, then compare the log with the
 * expected pieces and the buffer with the bytes at the targets.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/mappedrwblock.h"

namespace {

constexpr uint32_t kShift = 12; // 4 KiB clusters
constexpr uint64_t kCluster = 1u << kShift;

// A memory disk that records every transfer it sees.
class RecordingDisk : public api::CRWBlockA {
public:
    explicit RecordingDisk(uint64_t clusters) : data(clusters * kCluster) {
        // The low byte of i repeats in every 4096-byte cluster, so the cluster number times 7 is
        // added to tell clusters apart: cluster 11 starts with 77, cluster 40 with 280 - 256 = 24.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i >> kShift) * 7 + i);
    }
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return data.size(); }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t n, uint32_t flags) override {
        // Logged before the range check, so a transfer that fails is counted as well.
        seen.push_back({*off, n, flags, false});
        if (*off + n > data.size()) return api::ERR_READ;
        std::memcpy(buf, data.data() + *off, n);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t n, uint32_t flags) override {
        seen.push_back({*off, n, flags, true});
        if (*off + n > data.size()) return api::ERR_WRITE;
        std::memcpy(data.data() + *off, buf, n);
        return api::OK;
    }
    struct Op {
        uint64_t off, n;
        uint32_t flags;
        bool write;
        // Lets EXPECT_EQ compare whole logs, with order and flags included.
        bool operator==(const Op&) const = default;
    };
    std::vector<uint8_t> data;
    std::vector<Op> seen;
};

class MappedTest : public ::testing::Test {
protected:
    core::TMemMgr mm{nullptr, 0};
    RecordingDisk disk{64};
    VORN::CRunList map{&mm, VORN::CRunList::NO_LIMIT};
    VORN::CMappedRWBlock<unsigned int> dev;
};

TEST_F(MappedTest, WithoutMapPassesThrough) {
    dev.Init(&disk, nullptr, kShift);
    std::vector<uint8_t> buf(100);
    const uint64_t off = 5000;
    ASSERT_EQ(dev.ReadBytes(&off, buf.data(), buf.size(), 0x1), api::OK);
    // The read arrives in one piece and unaligned as it was asked for, but its flags 0x1 reach the
    // disk as 0.
    EXPECT_EQ(disk.seen, (std::vector<RecordingDisk::Op>{{5000, 100, 0, false}}));
    EXPECT_EQ(std::memcmp(buf.data(), disk.data.data() + 5000, 100), 0);
    EXPECT_EQ(dev.GetSize(), disk.GetSize()); // forwarded
    const uint64_t zero = 0;
    // A length of 0 succeeds without reaching the disk, so the log still holds one entry.
    EXPECT_EQ(dev.ReadBytes(&zero, buf.data(), 0, 0), api::OK);
    EXPECT_EQ(disk.seen.size(), 1u);
}

TEST_F(MappedTest, MovedClustersAreRedirected) {
    ASSERT_TRUE(map.Add(11, 40, 1));           // cluster 11 now lives at 40
    ASSERT_TRUE(map.Add(20, 20, 2));           // identity: not moved
    ASSERT_TRUE(map.Add(30, VORN::CRunList::SPARSE_LCN, 1)); // all ones: not moved
    dev.Init(&disk, &map, kShift);

    // Runs are given as first cluster, target, count. A piece ends where the redirection changes,
    // so clusters 10 to 12 need three reads, while 20 and 21, which stay in place, go out as one.
    const struct {
        uint64_t off, len;
        std::vector<RecordingDisk::Op> expect;
    } cases[] = {
        // Three clusters, the middle one moved: three inner reads.
        {10 * kCluster, 3 * kCluster,
         {{10 * kCluster, kCluster, 0, false}, {40 * kCluster, kCluster, 0, false}, {12 * kCluster, kCluster, 0, false}}},
        // 512 bytes into a moved cluster: 512 bytes into its target.
        {11 * kCluster + 512, 1000, {{40 * kCluster + 512, 1000, 0, false}}},
        {20 * kCluster, 2 * kCluster, {{20 * kCluster, 2 * kCluster, 0, false}}},
        {30 * kCluster + 8, 16, {{30 * kCluster + 8, 16, 0, false}}},
    };
    for (const auto& c : cases) {
        disk.seen.clear();
        std::vector<uint8_t> buf(c.len);
        ASSERT_EQ(dev.ReadBytes(&c.off, buf.data(), c.len, 0), api::OK);
        EXPECT_EQ(disk.seen, c.expect) << c.off;
        // The bytes are those of the targets, in order.
        uint64_t at = 0;
        for (const auto& op : c.expect) {
            EXPECT_EQ(std::memcmp(buf.data() + at, disk.data.data() + op.off, op.n), 0);
            at += op.n;
        }
    }

    // Writes follow the same map.
    disk.seen.clear();
    std::vector<uint8_t> w(kCluster, 0xAB);
    const uint64_t off = 11 * kCluster;
    ASSERT_EQ(dev.WriteBytes(&off, w.data(), w.size(), 0x1000), api::OK);
    // The write goes to cluster 40 with flags 0, although 0x1000 was passed.
    EXPECT_EQ(disk.seen, (std::vector<RecordingDisk::Op>{{40 * kCluster, kCluster, 0, true}}));
    EXPECT_EQ(disk.data[40 * kCluster], 0xAB);
}

TEST_F(MappedTest, ErrorsEndTheTransfer) {
    ASSERT_TRUE(map.Add(1, 100, 1)); // target past the disk's end
    dev.Init(&disk, &map, kShift);
    std::vector<uint8_t> buf(2 * kCluster);
    const uint64_t off = 0;
    // Cluster 0 is read in place. Cluster 1 leads to 100 * 4096 = 409600, beyond the 64 * 4096 =
    // 262144 bytes of the disk, and the disk's error is handed back.
    EXPECT_EQ(dev.ReadBytes(&off, buf.data(), buf.size(), 0), api::ERR_READ);
    EXPECT_EQ(disk.seen.size(), 2u); // the first piece stays transferred

    // Cluster number 2^32 is one more than an unsigned int of 32 bits can hold, so the read is
    // refused.
    const uint64_t far = (1ull << 32) << kShift;
    EXPECT_EQ(dev.ReadBytes(&far, buf.data(), 16, 0), api::ERR_INVALIDARG);
    dev.Release(); // does nothing
    EXPECT_EQ(dev.GetInner(), &disk);
}

} // namespace
