// FAT volumes: the input is the head of a device (boot sector, FATs, root
// directory); the rest of 2 MiB reads as zeros. Each width class mounts it;
// a volume that mounts answers its information, reads the items of its
// root, walks and reads their chains, allocates and frees a chain, answers
// the control codes that read the FAT and the directory tree, walks its
// directory tree reading every file and answering its object codes, creates,
// writes, gives new clusters to, renames, moves and deletes items, grows to
// the whole device, and is mapped for a dump, all bounded.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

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

struct WalkBudget {
    uint32_t calls;
    std::vector<uint8_t>* data;
};

// Reads a little of every file met; a tree that names the same folder
// many times ends with the budget.
api::status_t ReadFiles(VORN::CFatDir* dir, const VORN::FatObjectInfo* record, uint32_t, void* context) {
    auto* budget = static_cast<WalkBudget*>(context);
    if (++budget->calls > 2000) return api::ERR_USERBREAK;
    if (!record || (record->info.attributes & VORN::FAT_ATTR_DIRECTORY)) return api::OK;
    VORN::CFatFile* file = nullptr;
    if (dir->OpenChildFile(record, false, &file) != api::OK) return api::OK;
    for (uint64_t at : {uint64_t(0), uint64_t(4093), record->info.dataSize / 2}) {
        uint64_t done = 0;
        (void)file->Read(&at, &done, budget->data->data(), 9000);
    }
    uint64_t at = 0, length = 1;
    VORN::FsMapInfo map;
    (void)file->GetMap(&at, &length, 0, &map);
    // The object codes walk the file's chain and read its entry.
    std::vector<uint8_t> out(256);
    uint8_t in[32] = {};
    const uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(file));
    std::memcpy(in, &handle, 8);
    (void)dir->Volume()->IoControl(51, in, 32, out.data(), out.size(), nullptr);
    (void)dir->Volume()->IoControl(89, in, 16, out.data(), 32, nullptr);
    (void)dir->Volume()->IoControl(95, in, 16, out.data(), 4, nullptr);
    (void)file->Flush(1);
    return api::OK;
}

void ExerciseTree(VORN::CFileSystemFat* fs) {
    VORN::CFatDir* root = fs->GetRootDir();
    if (!root) return;
    std::vector<uint8_t> data(9000, 0x5A);
    WalkBudget budget{0, &data};
    (void)root->WalkTree(&ReadFiles, 0, &budget);

    uint8_t empty = 0;
    uint64_t dirs = 0, files = 0;
    (void)root->GetSubDirAndFilesCount(&empty, &dirs, &files);
    VORN::CFile* file = nullptr;
    if (root->CreateFile(api::ENC_UTF8, "a new file of the fuzzer.txt", 28, &file) == api::OK && file) {
        uint64_t at = 1000, done = 0;
        (void)file->Write(&at, &done, data.data(), data.size());
        at = 0;
        (void)file->Read(&at, &done, data.data(), data.size());
        uint64_t size = 700;
        (void)file->SetSize(&size, nullptr, nullptr);
        // New clusters after its first one, and a new short name.
        uint8_t in[64] = {};
        const uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(file));
        std::memcpy(in, &handle, 8);
        VORN::FatPut16(in + 18, 32);
        const uint32_t list[4] = {1, 1, 3, fs->GetClusterEnd() - 6};
        std::memcpy(in + 32, list, sizeof(list));
        (void)fs->IoControl(53, in, sizeof(in), nullptr, 0, nullptr);
        VORN::FatPut16(in + 16, 7);
        in[18] = uint8_t(api::ENC_UTF8);
        std::memcpy(in + 19, "NEW.TXT", 7);
        (void)fs->IoControl(79, in, 26, nullptr, 0, nullptr);
        (void)root->CloseFile(file);
    }
    VORN::CDir* folder = nullptr;
    if (root->CreateDir(api::ENC_UTF8, "Folder", 6, &folder) == api::OK && folder) {
        (void)root->Rename(api::ENC_UTF8, "a new file of the fuzzer.txt", 28, nullptr, folder, "moved", 5);
        (void)folder->Unlink(api::ENC_UTF8, "moved", 5, nullptr);
        (void)root->CloseDir(folder);
        (void)root->Unlink(api::ENC_UTF8, "Folder", 6, nullptr);
    }
    (void)fs->Flush(0);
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
        if (fs->Init(list, 1, 0, nullptr) == api::OK) {
            Exercise(fs);
            ExerciseTree(fs);
            // Both passes of the grow walk the tree and the EA file.
            (void)fs->OnFsExtend(nullptr, 0, kDeviceSize);
        }
        fs->Destroy();
        dev.Restore();
    }
    uint8_t* bitmap = nullptr;
    uint32_t bits = 0, shift = 0, errors = 0;
    if (VORN::GetFatDumpBitmap(&mm, &dev, nullptr, &bitmap, &bits, &shift, &errors) == api::OK) mm.Free(bitmap);
    return 0;
}
