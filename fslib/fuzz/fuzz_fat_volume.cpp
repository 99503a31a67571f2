// FAT volumes: the input is the head of a device (boot sector, FATs, root
// directory); the rest of 2 MiB reads as zeros. Each width class mounts it;
// a volume that mounts answers its information, reads the items of its
// root, walks and reads their chains, allocates and frees a chain and
// answers the control codes that read the FAT and the directory tree, all
// bounded.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"

namespace {

constexpr size_t kDeviceSize = 2u << 20;

// The device over one buffer; what is written is put back from the pristine
// copy before the next width tries it.
class Disk final : public api::IDeviceRWBlock {
public:
    Disk(uint8_t* bytes, const uint8_t* pristine) : m_bytes(bytes), m_pristine(pristine) {}
    void Restore() {
        if (m_dirtyEnd > m_dirtyStart)
            std::memcpy(m_bytes + m_dirtyStart, m_pristine + m_dirtyStart, m_dirtyEnd - m_dirtyStart);
        m_dirtyStart = kDeviceSize;
        m_dirtyEnd = 0;
    }
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return kDeviceSize; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* off, void* buf, uint64_t len, uint32_t) override {
        if (*off > kDeviceSize || len > kDeviceSize - *off) return api::ERR_READ;
        std::memcpy(buf, m_bytes + *off, len);
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* off, const void* buf, uint64_t len, uint32_t) override {
        if (*off > kDeviceSize || len > kDeviceSize - *off) return api::ERR_WRITE;
        if (buf)
            std::memcpy(m_bytes + *off, buf, len);
        else
            std::memset(m_bytes + *off, 0, len);
        if (*off < m_dirtyStart) m_dirtyStart = *off;
        if (*off + len > m_dirtyEnd) m_dirtyEnd = *off + len;
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    uint8_t* m_bytes;
    const uint8_t* m_pristine;
    uint64_t m_dirtyStart = kDeviceSize;
    uint64_t m_dirtyEnd = 0;
};

// The control codes that read the FAT and the directory tree: bitmap, bad
// clusters, retrieval pointers and sizes of the root, the wipe (which walks
// every directory) and the sieve.
void Control(VORN::CFileSystemFat* fs) {
    std::vector<uint8_t> out(4096);
    uint32_t from = 0;
    (void)fs->IoControl(10, &from, 4, out.data(), out.size(), nullptr);
    (void)fs->IoControl(40, nullptr, 0, out.data(), out.size(), nullptr);
    (void)fs->IoControl(21, nullptr, 0, out.data(), out.size(), nullptr);
    uint8_t in[48] = {};
    const uint64_t root = uint64_t(reinterpret_cast<uintptr_t>(fs->GetRootDir()));
    std::memcpy(in, &root, 8);
    (void)fs->IoControl(51, in, 32, out.data(), 64, nullptr);
    (void)fs->IoControl(89, in, 16, out.data(), 32, nullptr);
    const uint32_t bad[3] = {1, 3, 2};
    (void)fs->IoControl(41, bad, sizeof(bad), nullptr, 0, nullptr);
    (void)fs->IoControl(32, nullptr, 0, nullptr, 0, nullptr);
    const uint32_t sieve[2] = {5, 0};
    (void)fs->IoControl(38, sieve, sizeof(sieve), out.data(), 8, nullptr);
}

void Exercise(VORN::CFileSystemFat* fs) {
    uint64_t freeClusters = 0, total = 0, serialLength = 0;
    uint32_t clusterSize = 0, state = 0, sectorSize = 0;
    uint8_t serial[4];
    char label[64];
    (void)fs->GetVolumeInfo(&freeClusters, &total, &clusterSize, serial, sizeof(serial), &serialLength, api::ENC_UTF8,
                            label, sizeof(label), &state, &sectorSize);
    VORN::CFatDir* root = fs->GetRootDir();
    if (!root) return;
    VORN::FatObjectInfo record;
    std::vector<uint8_t> data(65536);
    uint32_t index = 0, budget = 64;
    while (budget-- && VORN::ReadItem(fs, root->Entries(), root->EntryCount(), index, root->FirstCluster(), &record,
                                      &index) == api::OK) {
        uint32_t count = 0, last = 0;
        if (!fs->IsValidCluster(record.firstCluster)) continue;
        (void)fs->ClusterAtIndex(record.firstCluster, 0xFFFFFFFF, &count, &last);
        (void)fs->FindLastCluster(record.firstCluster, &last);
        VORN::CRunList runs(fs->GetMemoryManager(), VORN::CRunList::NO_LIMIT);
        uint64_t done = 0;
        const uint64_t length = record.info.dataSize < data.size() ? record.info.dataSize : data.size();
        (void)fs->TransferFileData(&runs, record.firstCluster, 3, length > 3 ? length - 3 : 0, data.data() + 1, false,
                                   &done);
    }
    uint32_t first = 0, last = 0;
    if (fs->AllocateChain(0, 5, &first, &last) == api::OK) (void)fs->FreeChain(first, 2, &last);
    Control(fs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 512) return 0;
    static std::vector<uint8_t> pristine(kDeviceSize), bytes(kDeviceSize);
    static size_t used = 0; // bytes of the last input, to clear
    const size_t n = size < kDeviceSize ? size : kDeviceSize;
    if (used > n) std::memset(pristine.data() + n, 0, used - n);
    std::memcpy(pristine.data(), data, n);
    std::memcpy(bytes.data(), pristine.data(), used > n ? used : n);
    used = n;
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    Disk dev(bytes.data(), pristine.data());
    for (auto factory : {&VORN::CreateFat12FileSystem, &VORN::CreateFat16FileSystem, &VORN::CreateFat32FileSystem}) {
        auto* fs = static_cast<VORN::CFileSystemFat*>(factory(&mm, &sm, nullptr, nullptr));
        if (!fs) continue;
        api::IDeviceRWBlock* list[1] = {&dev};
        if (fs->Init(list, 1, 0, nullptr) == api::OK) Exercise(fs);
        fs->Destroy();
        dev.Restore();
    }
    return 0;
}
