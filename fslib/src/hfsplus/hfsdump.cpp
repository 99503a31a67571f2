// The dump map of an HFS+ volume: a temporary volume object reads the
// header (replaying the journal when the device is writable) and marks the
// blocks of the volume's structure; unreadable areas and areas beyond the
// end are counted as problems, not failed.
#include "fslib/hfsdump.h"
#include <cstring>
#include "fslib/chkhfstree.h"
#include "fslib/hfs.h"
#include "hfsmem_internal.h"

namespace VORN {

// Run builds a bitmap with one bit for each allocation block, and Take hands it over. Run loads
// the header into m_fs first, since the sizes, geometry and fork records used by the Mark methods
// come from there. It then marks the fixed areas, the journal and the special files, and, when
// flags ask for it, the forks of the catalog's files through OnFile. Mark is the one place that
// sets bits, so its bounds check guards the whole map.
class CHfsDumpMap {
public:
    CHfsDumpMap(api::IMemoryManager* mm, api::IMessage* sink) : m_mm(mm), m_sink(sink), m_fs(mm, nullptr, nullptr, nullptr) {}
    ~CHfsDumpMap() {
        if (m_map) m_mm->Free(m_map);
    }

    api::status_t Run(api::IDeviceRWBlock* device, uint32_t flags);
    // The caller owns the returned map and must free it with the same memory manager; clearing
    // m_map keeps the destructor from freeing it too.
    uint8_t* Take() {
        uint8_t* map = m_map;
        m_map = nullptr;
        return map;
    }
    uint32_t Bits() const { return m_fs.m_vh.totalBlocks; }
    uint32_t Shift() const { return m_fs.m_geometry.blockShift; }
    uint32_t Problems() const { return m_problems; }

private:
    // Marks [first, first + count) cut at the volume's end; a cut is a problem.
    void Mark(uint64_t first, uint64_t count);
    void MarkFork(const HfsForkData& fork, uint32_t fileId, uint8_t forkType);
    void MarkJournal();
    static void OnFile(const HfsCatalogFile* file, void* context);

    api::IMemoryManager* m_mm;
    api::IMessage* m_sink;
    CFileSystemHfs m_fs;
    uint8_t* m_map = nullptr;
    uint32_t m_problems = 0;
    // Kept as a member because OnFile gets nothing but the file and this object as its context.
    uint32_t m_flags = 0;
};

void CHfsDumpMap::Mark(uint64_t first, uint64_t count) {
    const uint64_t total = m_fs.m_vh.totalBlocks;
    if (first >= total) {
        m_problems++;
        return;
    }
    // Compared by subtraction because first + count could wrap for a huge count; first < total is
    // already known here.
    if (count > total - first) {
        count = total - first;
        m_problems++;
    }
    // Block 10 is bit 2 of byte 1. Areas that overlap set the same bit again, which does no harm.
    for (uint64_t b = first; b < first + count; b++) m_map[b / 8] |= uint8_t(1u << (b % 8));
}

// Marks the eight extents held in the fork record, then follows the overflow records, each looked
// up by the number of fork blocks covered so far. With inline extents of 20 blocks the next key
// starts at 20; if that record covers 30, the one after it starts at 50.
void CHfsDumpMap::MarkFork(const HfsForkData& fork, uint32_t fileId, uint8_t forkType) {
    uint64_t covered = 0;
    for (const HfsExtentDescriptor& x : fork.extents) {
        if (!x.blockCount) continue;
        Mark(x.startBlock, x.blockCount);
        covered += x.blockCount;
    }
    CTreeHfs* tree = m_fs.m_extents;
    // Without an extents tree the inline extents are all that gets marked. The limit on covered
    // keeps the cast to the key's 32-bit start block exact.
    while (tree && covered < fork.totalBlocks && covered <= 0xFFFFFFFFu) {
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, uint32_t(covered)};
        HfsExtentDescriptor record[8];
        uint32_t length = 0;
        if (tree->SearchRecord(&key, fileId, record, sizeof(record), &length, nullptr) != api::OK ||
            length < sizeof(record)) {
            m_problems++;
            return;
        }
        uint64_t added = 0;
        for (const HfsExtentDescriptor& x : record) {
            if (!x.blockCount) continue;
            Mark(x.startBlock, x.blockCount);
            added += x.blockCount;
        }
        if (!added) { // a record that covers nothing would never end the walk
            m_problems++;
            return;
        }
        covered += added;
    }
}

void CHfsDumpMap::MarkJournal() {
    const HfsVolumeHeader& vh = m_fs.m_vh;
    const uint32_t info = vh.journalInfoBlock;
    if (info >= vh.totalBlocks) {
        m_problems++;
        return;
    }
    Mark(info, 1);
    const uint64_t at = uint64_t(info) << m_fs.m_geometry.blockShift;
    if (m_fs.BlockIo(&at, vh.blockSize, m_fs.m_block, HFS_IO_READ) != api::OK) {
        m_problems++;
        return;
    }
    // The journal info block is stored big-endian, so its fields are put together byte by byte.
    auto be = [](const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | p[i];
        return v;
    };
    const uint8_t* b = m_fs.m_block;
    if ((be(b, 4) & 7) != HFS_JNL_INFO_IN_FS) return;
    const uint64_t offset = be(b + 36, 8), size = be(b + 44, 8);
    const uint64_t first = offset / vh.blockSize;
    // Rounds the end up to a whole block: with 4096-byte blocks, offset 8292 and size 5000 give
    // first 2 and end 4. A size too large for the sum becomes the highest block number instead,
    // which Mark then cuts and counts as a problem.
    const uint64_t end = size > ~0ull - offset - vh.blockSize ? ~0ull / vh.blockSize
                                                              : (offset + size + vh.blockSize - 1) / vh.blockSize;
    if (end > first) Mark(first, end - first);
}

void CHfsDumpMap::OnFile(const HfsCatalogFile* file, void* context) {
    auto* self = static_cast<CHfsDumpMap*>(context);
    if (self->m_flags & HFS_DUMP_DATA_FORKS) self->MarkFork(file->dataFork, file->fileID, HFS_FORK_DATA);
    if (self->m_flags & HFS_DUMP_RESOURCE_FORKS) self->MarkFork(file->resourceFork, file->fileID, HFS_FORK_RESOURCE);
}

api::status_t CHfsDumpMap::Run(api::IDeviceRWBlock* device, uint32_t flags) {
    m_flags = flags;
    api::IDeviceRWBlock* devices[1] = {device};
    if (api::status_t st = m_fs.StoreDevices(devices, 1, 0)) return st;
    if (api::status_t st = m_fs.LoadVolumeHeader(true, nullptr)) return st;
    // Nothing of this look is ever written back.
    m_fs.m_readOnly = true;
    const HfsVolumeHeader& vh = m_fs.m_vh;
    // Both values are needed below: blockSize is a divisor and totalBlocks sizes the map.
    if (!vh.blockSize || !vh.totalBlocks) return api::ERR_NOTRECOGNIZED;
    m_fs.m_block = static_cast<uint8_t*>(m_mm->Alloc(vh.blockSize, api::MEM_ZERO));
    m_map = static_cast<uint8_t*>(m_mm->Alloc((uint64_t(vh.totalBlocks) + 7) / 8, api::MEM_ZERO));
    if (!m_fs.m_block || !m_map) return api::ERR_NOMEMORY;

    // The first 1536 bytes hold the boot blocks and the volume header: three blocks of 512 bytes,
    // or one of 4096.
    Mark(0, (1536 + uint64_t(vh.blockSize) - 1) / vh.blockSize);
    const uint32_t reserve = m_fs.m_geometry.altReserve ? m_fs.m_geometry.altReserve : 1;
    // The test keeps the unsigned subtraction from wrapping on a tiny volume.
    if (reserve <= vh.totalBlocks) Mark(vh.totalBlocks - reserve, reserve);
    if (vh.attributes & HFS_ATTR_JOURNALED) MarkJournal();

    // The fork mapping serves the trees' reads; the bitmap is never loaded.
    m_fs.m_bitmap = api::CMemBased<CWndBitmap>::New(m_mm);
    // Each object needs the one before it, so the single check of m_forks covers all three
    // allocations.
    if (m_fs.m_bitmap)
        m_fs.m_alloc = MmNew<CHfsAllocator>(m_mm, m_fs.m_bitmap, &m_fs.m_vh, &m_fs.m_headerDirty, nullptr);
    if (m_fs.m_alloc)
        m_fs.m_forks = MmNew<CHfsForks>(m_mm, m_mm, nullptr, m_fs.m_device, &m_fs.m_vh, &m_fs.m_headerDirty, m_fs.m_alloc);
    if (!m_fs.m_forks) return api::ERR_NOMEMORY;
    if (m_fs.OpenTree(HFS_ID_EXTENTS, &m_fs.m_extents) != api::OK) {
        if (m_sink) m_sink->Print(1, "Failed to open extents tree. The image may be not full!");
        MmDelete(m_mm, m_fs.m_extents);
    }
    // Must come before the catalog is opened, because a fragmented catalog file has extents in
    // this tree.
    m_fs.m_forks->SetExtentsTree(m_fs.m_extents);
    MarkFork(vh.allocationFile, HFS_ID_ALLOCATION, HFS_FORK_DATA);
    MarkFork(vh.extentsFile, HFS_ID_EXTENTS, HFS_FORK_DATA);
    MarkFork(vh.catalogFile, HFS_ID_CATALOG, HFS_FORK_DATA);
    MarkFork(vh.attributesFile, HFS_ID_ATTRIBUTES, HFS_FORK_DATA);
    MarkFork(vh.startupFile, HFS_ID_STARTUP, HFS_FORK_DATA);

    if (!(flags & (HFS_DUMP_DATA_FORKS | HFS_DUMP_RESOURCE_FORKS))) return api::OK;
    if (m_fs.OpenTree(HFS_ID_CATALOG, &m_fs.m_catalog) != api::OK) {
        if (m_sink) m_sink->Print(1, "Failed to open catalog tree. Can't add data or forks to image!");
        return api::OK;
    }
    const api::status_t st = CHfsTreeChecker::ScanCatalogFiles(m_fs.m_catalog, m_sink, &OnFile, this);
    // A user break is the one scan result passed on; after other errors the map is returned with
    // what was marked so far.
    return st == api::ERR_USERBREAK ? st : api::OK;
}

// On success the caller owns *bitmap, which comes from mm; on a failed run it stays null and the
// counts stay 0. The problems pointer may be null.
api::status_t GetHfsDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                               uint32_t flags, uint8_t** bitmap, uint32_t* bitCount, uint32_t* blockShift,
                               uint32_t* problems) {
    if (!mm || !device || !bitmap || !bitCount || !blockShift) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *bitCount = *blockShift = 0;
    if (problems) *problems = 0;
    auto* map = MmNew<CHfsDumpMap>(mm, mm, sink);
    if (!map) return api::ERR_NOMEMORY;
    const api::status_t st = map->Run(device, flags);
    if (!st) {
        *bitmap = map->Take();
        *bitCount = map->Bits();
        *blockShift = map->Shift();
        if (problems) *problems = map->Problems();
    }
    MmDelete(mm, map);
    return st;
}

} // namespace VORN
