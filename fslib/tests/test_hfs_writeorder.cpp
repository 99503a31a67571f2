// The device writes of a mixed workload on a mounted HFS+ volume are pinned:
// the tree flushes write their dirty nodes in ascending node order, and the
// unjournaled write order (catalog, extents and attributes nodes, bitmap,
// headers) is what a cut between two writes leaves behind. A change in how
// the flush finds its nodes must leave the sequence of writes, offsets and
// lengths, exactly as it was, and the bytes the volume ends with too.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/hfs.h"
#include "fslib/mkhfs.h"
#include "hfs_fresh_volume.h"
#include "imagedevice.h"

namespace {

using namespace VORN;

uint64_t Fnv(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; i++) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
    return h;
}

TEST(HfsWriteOrder, MixedWorkloadWritesTheSameSequence) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    hfstest::FixedTime time;
    testsupport::ImageDevice disk(testsupport::ImageDevice::Zeroed{}, 64 * hfstest::kMiB);
    ASSERT_TRUE(disk.Ok());
    // A fixed volume identity, so that the bytes written are the same in every run.
    HfsFormatOptions o{};
    o.idLength = 8;
    std::memcpy(o.volumeId, "ORDER-01", 8);
    ASSERT_EQ(FormatHfs(&mm, &disk, &sm, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF8, "Order", 5, nullptr, &o),
              api::OK);
    disk.ops.clear();
    auto* fs = static_cast<CFileSystemHfs*>(CreateHfsFileSystem(&mm, &sm, &time, nullptr));
    api::IDeviceRWBlock* devs[1] = {&disk};
    ASSERT_EQ(fs->Init(devs, 1, 0, nullptr), api::OK);
    CDir* root = fs->GetRoot();
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 251);
    // Creates with data, size changes, attributes, renames and deletes in
    // three folders, each file closed before the next: the trees grow past
    // their first split, so the flushes see index nodes, kept nodes and
    // nodes released without a change.
    for (int d = 0; d < 3; d++) {
        const std::string dn = "dir" + std::to_string(d);
        CDir* dir = nullptr;
        ASSERT_EQ(root->CreateDir(api::ENC_UTF8, dn.data(), dn.size(), &dir), api::OK);
        for (int i = 0; i < 160; i++) {
            const std::string n = "file-" + std::to_string(i * 37 % 160) + ".dat";
            CFile* f = nullptr;
            ASSERT_EQ(dir->CreateFile(api::ENC_UTF8, n.data(), n.size(), &f), api::OK) << n;
            const uint64_t zero = 0;
            uint64_t done = 0;
            ASSERT_EQ(f->Write(&zero, &done, data.data(), 100 + (i * 997) % 30000), api::OK) << n;
            if (i % 4 == 1) {
                const uint64_t size = 5000 + i * 300;
                ASSERT_EQ(f->SetSize(&size, nullptr, nullptr), api::OK) << n;
            }
            if (i % 5 == 2) {
                const std::string v(40 + i, char('a' + i % 26));
                ASSERT_EQ(f->SetEa("user.tag", 8, v.data(), v.size(), 0), api::OK) << n;
            }
            ASSERT_EQ(f->Flush(1), api::OK) << n;
            if (i % 7 == 3) {
                const std::string r = "renamed-" + n;
                ASSERT_EQ(dir->Rename(api::ENC_UTF8, n.data(), n.size(), nullptr, dir, r.data(), r.size()), api::OK);
            }
        }
        for (int i = 0; i < 160; i += 3) {
            const std::string n = "file-" + std::to_string(i) + ".dat";
            const api::status_t st = dir->Unlink(api::ENC_UTF8, n.data(), n.size(), nullptr);
            ASSERT_TRUE(st == api::OK || st == api::ERR_NOFILEEXISTS) << n;
        }
        ASSERT_EQ(dir->Flush(1), api::OK);
    }
    ASSERT_EQ(fs->Flush(0), api::OK);
    fs->Destroy();

    uint64_t order = 1469598103934665603ull;
    size_t writes = 0;
    for (const auto& op : disk.ops) {
        if (!op.write) continue;
        order = Fnv(Fnv(order, op.offset), op.length);
        writes++;
    }
    uint64_t bytes = 1469598103934665603ull;
    std::vector<uint8_t> block(1 << 20);
    for (uint64_t at = 0; at < disk.GetSize(); at += block.size()) {
        ASSERT_EQ(disk.ReadBytes(&at, block.data(), block.size(), 0), api::OK);
        for (const uint8_t b : block) bytes = (bytes ^ b) * 1099511628211ull;
    }
    EXPECT_EQ(writes, 6574u);
    EXPECT_EQ(order, 0x06c345fa1714052cull) << std::hex << "0x" << order;
    EXPECT_EQ(bytes, 0x58b7a8e1ef881701ull) << std::hex << "0x" << bytes;
    hfstest::ExpectNoLeak(mm);
}

} // namespace
