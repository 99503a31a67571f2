// A test-double file system for the tree: the in-memory file system of the
// library's tests with the geometry controls the tree asks for (type,
// cluster 0 offset, volume information and the allocation bitmap).
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>
#include "memfs.h"

namespace itetest {

// Replaces a file system driver for one type bit, so tree code can mount a volume whose files live
// in memory. While a TreeFsInstalled exists, mounting calls TreeFs::Factory, and Init accepts a
// device that starts with the magic and takes its files from the TreeDevice or from g_treeFsFiles.
// Answers to control codes come from the globals here, so a test sets them after creating the
// TreeFsInstalled, whose constructor resets them. The bitmap is not part of that reset and keeps
// its last value until a test assigns it.
inline std::vector<uint8_t> g_treeFsBitmap;
// The type the double reports, the answers it gives to the flat inode scan
// (in order, one per call) and its bad-cluster list ({first, length} pairs).
inline uint64_t g_treeFsType = VORN::FS_TYPE_EXT;
// Each entry is copied out as raw bytes, so a test must lay out the records itself. Once the list
// is used up, further calls get ERR_INVALIDARG, which ends the scan.
inline std::vector<std::vector<uint8_t>> g_treeFsInodeAnswers;
inline size_t g_treeFsInodeCalls = 0;
// Stored flat, so the length must be even: {5, 2, 9, 1} means two runs, clusters 5 to 6 and
// cluster 9.
inline std::vector<uint32_t> g_treeFsBadRuns;
// Whether files open by id (hard-link targets); off, the library's default answers.
inline bool g_treeFsOpenById = false;
// The files of a volume on any other device that starts with the magic (a
// disk in memory, reached through the engine's overlays).
inline memfs::MemTree* g_treeFsFiles = nullptr;
// Answers the control codes the double does not know itself.
inline std::function<api::status_t(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                                   uint64_t* returned)>
    g_treeFsControl;

// The volume's device: a magic text and the files to mount.
class TreeDevice final : public api::CRWBlockA {
public:
    // At most 15 characters are copied into a zeroed 16-byte array, so the text stays terminated
    // even when it is cut.
    TreeDevice(const char* magic, memfs::MemTree* tree) : m_tree(tree) { std::strncpy(m_magic, magic, sizeof(m_magic) - 1); }
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return 1 << 20; }
    // The length is compared with the space left after the offset, not added to it, so a huge
    // length cannot overflow past the check.
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        // Other file systems of the mount loop probe it too: past the magic it reads as zeros.
        if (!offset || !buffer || *offset > GetSize() || length > GetSize() - *offset) return api::ERR_READ;
        std::memset(buffer, 0, length);
        // The buffer is zeroed first, so only the overlap with the magic needs copying: 32 bytes
        // read at offset 4 get 12 bytes of the array and 20 zeros.
        if (*offset < sizeof(m_magic))
            std::memcpy(buffer, m_magic + *offset, std::min<uint64_t>(length, sizeof(m_magic) - *offset));
        return api::OK;
    }
    api::status_t Flush() override {
        ++flushes;
        return api::OK;
    }
    // The test owns the device, often as a local variable, so releasing it frees nothing and its
    // counters stay readable afterwards.
    void Release() override {}
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void*, uint64_t, uint64_t*) override {
        if (code != api::RWIOCTL_SET_BADBLOCKS || inputSize < api::BADBLOCK_LIST_MIN_SIZE) return api::ERR_NOTSUPPORTED;
        api::BadBlockEntry e;
        std::memcpy(&e, static_cast<const uint8_t*>(input) + sizeof(api::BadBlockList), sizeof e);
        // One pair is recorded per call, taken from the first entry of the list; the size check
        // above guarantees that entry is present.
        badSectors.push_back({e.FirstSector, e.SectorCount});
        return api::OK;
    }
    memfs::MemTree* Tree() const { return m_tree; }
    int flushes = 0;
    std::vector<std::pair<uint32_t, uint32_t>> badSectors; // first sector, count

private:
    char m_magic[16] = {};
    memfs::MemTree* m_tree;
}; // the volume's allocation bitmap, one bit per cluster

class TreeFs final : public VORN::CFileSystem {
public:
    // The 64 clusters of 4096 bytes start at byte 8192 and end at 270336, well inside the 1 MiB
    // that TreeDevice reports.
    static constexpr uint64_t kClusters = 64;
    static constexpr uint32_t kClusterSize = 4096;
    static constexpr uint64_t kCluster0 = 8192;

    TreeFs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CFileSystem(mm, sm, time, log) {}
    ~TreeFs() = default;
    void Destroy() override { Delete(this); }

    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override {
        if (outFlags) *outFlags = 0;
        if (!devices || count == 0) return api::ERR_INVALIDARG;
        auto* device = dynamic_cast<TreeDevice*>(devices[0]);
        memfs::MemTree* files = device ? device->Tree() : g_treeFsFiles;
        // Eight bytes hold the six letters and their terminator. The comparison stops at the first
        // difference or at byte 6, so a sector full of other data is never read past the buffer.
        char magic[8] = {};
        const uint64_t at = 0;
        if (!files || devices[0]->ReadBytes(&at, magic, sizeof magic, 0) != api::OK || std::strcmp(magic, "TREEFS"))
            return api::ERR_NOTRECOGNIZED;
        // Devices are stored only after the magic matched, so a refused probe leaves this object
        // without them.
        if (api::status_t st = StoreDevices(devices, count, options)) return st;
        m_root = New<memfs::MemDir>(m_memMgr, files, &files->root, nullptr, m_strMgr);
        return m_root ? api::OK : api::ERR_NOMEMORY;
    }
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void*,
                                uint64_t, uint64_t* serialLength, uint8_t, void*, uint64_t, uint32_t* state,
                                uint32_t* sectorSize) override {
        // Every output is optional. The free count is a fixed number and does not follow
        // g_treeFsBitmap.
        if (freeClusters) *freeClusters = 10;
        if (totalClusters) *totalClusters = kClusters;
        if (clusterSize) *clusterSize = kClusterSize;
        if (serialLength) *serialLength = 0;
        if (state) *state = 0;
        if (sectorSize) *sectorSize = 512;
        return api::OK;
    }
    api::status_t SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        // Shared by the answers of fixed size: a missing or short buffer gives ERR_INVALIDARG and
        // leaves the output untouched.
        auto put = [&](const void* p, uint64_t n) -> api::status_t {
            if (!output || outputSize < n) return api::ERR_INVALIDARG;
            std::memcpy(output, p, n);
            if (returned) *returned = n;
            return api::OK;
        };
        switch (code) {
        case VORN::FSCTL_FS_TYPE: return put(&g_treeFsType, 8);
        case VORN::FSCTL_ENUM_INODES: {
            if (g_treeFsInodeCalls >= g_treeFsInodeAnswers.size()) return api::ERR_INVALIDARG;
            // The counter moves on before the buffer is checked, so an answer refused for lack of
            // room is used up as well.
            const std::vector<uint8_t>& a = g_treeFsInodeAnswers[g_treeFsInodeCalls++];
            if (!output || outputSize < a.size()) return api::ERR_INVALIDARG;
            std::memcpy(output, a.data(), a.size());
            if (returned) *returned = a.size();
            return api::OK;
        }
        case VORN::FSCTL_GET_BADBLOCKS: {
            if (g_treeFsBadRuns.empty()) return api::ERR_NOTSUPPORTED;
            const uint32_t count = static_cast<uint32_t>(g_treeFsBadRuns.size() / 2);
            const uint64_t need = 4 + uint64_t(count) * 8;
            if (!output || outputSize < 4) return api::ERR_INVALIDARG;
            // The count is written even when the runs do not fit, so the caller can size a second
            // call: two runs need 4 + 2 * 8 = 20 bytes, and anything from 4 to 19 gets
            // ERR_MOREDATA.
            std::memcpy(output, &count, 4);
            if (outputSize < need) return api::ERR_MOREDATA;
            std::memcpy(static_cast<uint8_t*>(output) + 4, g_treeFsBadRuns.data(), uint64_t(count) * 8);
            if (returned) *returned = need;
            return api::OK;
        }
        case VORN::FSCTL_CLUSTER_TO_OFFSET: {
            uint32_t c = 0;
            if (!input || inputSize < 4) return api::ERR_INVALIDARG;
            std::memcpy(&c, input, 4);
            // Cluster 3 gives 8192 + 3 * 4096 = 20480. Widening before the multiplication keeps
            // large cluster numbers from overflowing 32 bits.
            const uint64_t off = kCluster0 + uint64_t(c) * kClusterSize;
            return put(&off, 8);
        }
        case VORN::FSCTL_VOLUME_INFORMATION: {
            uint8_t info[192];
            std::memset(info, 0x5C, sizeof info);
            return put(info, sizeof info);
        }
        case VORN::FSCTL_VOLUME_BITMAP: {
            uint32_t first = 0;
            if (!input || inputSize < 4 || !output || outputSize < 8) return api::ERR_INVALIDARG;
            std::memcpy(&first, input, 4);
            // Bits are copied as whole bytes, so the start is rounded down to a multiple of 8 and
            // the rounded value is returned in the header; a caller asking for 13 gets bits from 8
            // on.
            first &= ~7u;
            // The inner minimum keeps the subtraction from going below zero when the start is past
            // the end; the answer is then a bare header with count 0. With an 8-byte bitmap, start
            // 8 and a 12-byte buffer, min(4, 7) = 4 bytes are copied, which is 32 bits.
            const uint64_t bytes = std::min<uint64_t>(outputSize - 8, g_treeFsBitmap.size() - std::min<uint64_t>(first / 8, g_treeFsBitmap.size()));
            const uint32_t count = static_cast<uint32_t>(bytes * 8);
            auto* o = static_cast<uint8_t*>(output);
            std::memcpy(o, &first, 4);
            std::memcpy(o + 4, &count, 4);
            if (bytes) std::memcpy(o + 8, g_treeFsBitmap.data() + first / 8, bytes);
            if (returned) *returned = 8 + bytes;
            return api::OK;
        }
        default:
            return g_treeFsControl ? g_treeFsControl(code, input, inputSize, output, outputSize, returned)
                                   : api::ERR_NOTSUPPORTED;
        }
    }
    const char* GetFsName() override { return "TREEFS"; }
    // Files by id, as a target of hard links is opened.
    api::status_t OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, VORN::CFSObject** out) override {
        if (!g_treeFsOpenById) return CFileSystem::OpenById(id, follow, mode, out);
        auto* root = static_cast<memfs::MemDir*>(m_root);
        memfs::Node* n = root ? Find(root->GetNode(), *id) : nullptr;
        // Directories are refused like unknown ids, because the result is built as a file object.
        if (!n || n->dir) return api::ERR_NOFILEEXISTS;
        *out = New<memfs::MemFile>(m_memMgr, n, m_root);
        return *out ? api::OK : api::ERR_NOMEMORY;
    }
    // Searches depth first and returns the first node with the id, or null, so ids must be unique
    // within the tree.
    static memfs::Node* Find(memfs::Node* at, uint64_t id) {
        if (at->id == id) return at;
        for (auto& [name, child] : at->children)
            if (memfs::Node* n = Find(child.get(), id)) return n;
        return nullptr;
    }

    static VORN::CFileSystem* Factory(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                      api::ILog* log) {
        return New<TreeFs>(mm, sm, time, log);
    }
};

// Installs the double for a type bit (ext by default) while alive; the
// double reports that type.
struct TreeFsInstalled {
    explicit TreeFsInstalled(uint64_t type = VORN::FS_TYPE_EXT) : typeBit(type) {
        // The old factory has to be read before the double replaces it, since the destructor puts
        // it back. Nested installs for the same type must therefore end in reverse order.
        saved = VORN::GetFsFactory(typeBit);
        (void)VORN::SetFsFactory(typeBit, &TreeFs::Factory);
        g_treeFsType = typeBit;
        g_treeFsInodeAnswers.clear();
        g_treeFsInodeCalls = 0;
        g_treeFsBadRuns.clear();
        g_treeFsOpenById = false;
        g_treeFsControl = nullptr;
        g_treeFsFiles = nullptr;
    }
    ~TreeFsInstalled() {
        g_treeFsControl = nullptr;
        g_treeFsFiles = nullptr;
        (void)VORN::SetFsFactory(typeBit, saved);
        g_treeFsType = VORN::FS_TYPE_EXT;
    }
    uint64_t typeBit;
    VORN::FsFactory saved;
};

} // namespace itetest
