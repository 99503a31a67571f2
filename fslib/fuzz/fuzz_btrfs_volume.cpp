// Fuzz target: a Btrfs volume given as sparse records (u64 LE device offset,
// u16 LE length, bytes; see mkbtrfsseed.py) is mounted through the superblock
// checks, chunk tree bootstrap, root, file-system and extent trees and the
// volume bitmap, then walked and searched. Damage must answer a status.
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>
#include "core/memmgr.h"
#include "fslib/btrfs.h"
#include "fslib/btrfssuper.h"
#include "fslib/crc.h"
#include "fuzz_walk.h"

namespace {

// Turns a short list of records into a 1 GiB read-only device, so a small input can place bytes at
// distant offsets. The entry point parses the records into runs, reseals the superblock over them
// and then reads the device twice: first through the superblock object and its trees directly,
// then through the volume object and the shared walk. The runs must be complete before either
// reader starts, since both see them only through ReadBytes.
class SparseDevice final : public api::IDeviceRWBlock {
public:
    static constexpr uint64_t kSize = 1ull << 30;
    // Keyed by the device offset of the first byte; the order of the keys is what lets ReadBytes
    // search and stop early.
    std::map<uint64_t, std::vector<uint8_t>> runs;

    bool IsReadOnly() override { return true; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return kSize; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        if (*offset > kSize || length > kSize - *offset) return api::ERR_READ;
        auto* out = static_cast<uint8_t*>(buffer);
        // Whatever no run covers must read as zeros, so the buffer is cleared before the runs are
        // laid over it.
        std::memset(out, 0, length);
        const uint64_t start = *offset, end = start + length;
        auto it = runs.upper_bound(start);
        // upper_bound finds the first run starting after the read does, so one step back reaches a
        // run that may already cover its start.
        if (it != runs.begin()) --it;
        for (; it != runs.end() && it->first < end; ++it) {
            // Clips the run to the read. For a 100-byte run at 4096 and a 100-byte read at 4150,
            // from is 4150 and to is 4196: 46 bytes are copied from run offset 54, and the rest
            // stays zero.
            const uint64_t from = std::max(start, it->first);
            const uint64_t to = std::min(end, it->first + it->second.size());
            if (from < to) std::memcpy(out + (from - start), it->second.data() + (from - it->first), to - from);
        }
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t*, const void*, uint64_t, uint32_t) override { return api::ERR_WRITEPROTECTED; }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace VORN::Btrfs;
    SparseDevice device;
    for (size_t pos = 0; pos + 10 <= size;) {
        uint64_t offset;
        uint16_t length;
        std::memcpy(&offset, data + pos, 8);
        std::memcpy(&length, data + pos + 8, 2);
        pos += 10;
        if (length > size - pos) break;
        // A record that doesn't fit the device is dropped, but its bytes are still skipped below
        // so the next header is found. A repeated offset replaces the earlier run.
        if (offset < SparseDevice::kSize && length <= SparseDevice::kSize - offset)
            device.runs[offset].assign(data + pos, data + pos + length);
        pos += length;
    }
    // Seal the superblock so that mutations reach the trees behind it.
    std::vector<uint8_t> super(BTRFS_SUPER_SIZE);
    uint64_t at = BTRFS_SUPER_OFFSET;
    (void)device.ReadBytes(&at, super.data(), super.size(), 0);
    // The checksum field fills the first 0x20 bytes, so the CRC starts behind it; its four bytes
    // are stored first and the other 28 zeroed.
    const uint32_t crc = ~VORN::Crc32c(0xFFFFFFFFu, super.data() + 0x20, BTRFS_SUPER_SIZE - 0x20);
    std::memcpy(super.data(), &crc, 4);
    std::memset(super.data() + 4, 0, 28);
    // Runs starting inside the superblock are already merged into the sealed copy. Left in place,
    // they would be copied over it on reads, as runs are applied in ascending order.
    device.runs.erase(device.runs.lower_bound(at), device.runs.lower_bound(at + BTRFS_SUPER_SIZE));
    device.runs[at] = std::move(super);
    core::TMemMgr mm{nullptr, 0};
    CBtrFsSuperBlock* sb = CBtrFsSuperBlock::Create(&mm, nullptr);
    if (!sb) return 0;
    if (sb->Init(&device, nullptr, nullptr, 0) == api::OK) {
        (void)sb->OpenTrees();
        // The status of OpenTrees is ignored, so a tree may be missing here and is skipped.
        for (CBtrfsTree* tree : {sb->FsTree(), sb->DefaultTree(), sb->ChunkTree()}) {
            if (!tree) continue;
            tree->SetFilter(0, 0, 0);
            // Bounds the scan should a damaged tree keep producing matches.
            for (int n = 0; n < 100000 && tree->NextMatch() == api::OK; ++n) {
            }
            const BtrfsSearchKey keys[] = {{256, 1, 0, 0x13}, {256, 96, 0, 0x0B}, {256, 84, 0, 0x03}, {256, 228, 1 << 22, 0x07}};
            for (const BtrfsSearchKey& key : keys) (void)tree->Search(&key);
            (void)tree->CountMatches(0x02, 0, 1);
        }
        CBtrfsTree* t = nullptr;
        // A tree opened through the cache is handed back to it before the superblock object is
        // destroyed.
        if (sb->TreeCache() && sb->TreeCache()->OpenTree(256, &t) == api::OK) sb->TreeCache()->CloseTree(t);
        (void)sb->MapLogical(1 << 22);
    }
    sb->Destroy();
    // The same volume through the volume object: directories, files, attributes.
    VORN::CFileSystem* volume = CreateBtrFsFileSystem(&mm, nullptr, nullptr, nullptr);
    if (!volume) return 0;
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t flags = 0;
    if (volume->Init(devices, 1, 0, &flags) == api::OK && volume->GetRoot()) {
        fuzzfs::WalkBudget budget;
        fuzzfs::Walk(volume->GetRoot(), 0, &budget);
    }
    volume->Destroy();
    return 0;
}
