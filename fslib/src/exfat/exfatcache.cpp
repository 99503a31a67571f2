// exFAT block caches (the FAT's and every directory's) and raw device I/O.
#include <cstring>
#include "api/trace.h"
#include "fslib/exfat.h"

namespace VORN {

namespace {

// The tree stores plain nodes, so this cast is valid only while node is the first member of
// ExFatBlock.
ExFatBlock* FromNode(RbNode* n) { return reinterpret_cast<ExFatBlock*>(n); }

ExFatBlock* Find(const ExFatBlockCache* cache, uint64_t number) {
    RbNode* n = cache->tree.root;
    while (n) {
        ExFatBlock* b = FromNode(n);
        if (number == b->number) return b;
        n = number < b->number ? n->left : n->right;
    }
    return nullptr;
}

// Equal numbers would go to the right and never be found again; GetBlock avoids that by inserting
// only after Find has missed.
void Insert(ExFatBlockCache* cache, ExFatBlock* block) {
    RbNode** link = &cache->tree.root;
    RbNode* parent = nullptr;
    while (*link) {
        parent = *link;
        link = block->number < FromNode(parent)->number ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&block->node, parent, link);
    CRbTree::InsertFixup(&block->node, &cache->tree.root);
}

constexpr uint64_t kZeroChunk = 1u << 20;

} // namespace

// Returns the cached block or loads it. The caller gets a pointer the cache still owns, valid
// until ReleaseBlock drops that block.
api::status_t CFileSystemExFat::GetBlock(ExFatBlockCache* cache, uint64_t number, uint64_t deviceOffset,
                                         uint32_t mode, ExFatBlock** out) {
    *out = nullptr;
    ExFatBlock* b = Find(cache, number);
    if (b) {
        ++cache->hits;
    } else {
        // A spare is a bare structure whose data buffer was already freed, so every field used
        // below is set again.
        b = cache->spare;
        cache->spare = nullptr;
        if (!b) b = static_cast<ExFatBlock*>(m_memMgr->Alloc(sizeof(ExFatBlock), api::MEM_ZERO));
        if (!b) return API_ERR(m_log, api::ERR_NOMEMORY);
        b->number = number;
        // Rounds down to a block boundary, which needs a power-of-two block size: with 4096,
        // offset 5000 becomes 4096.
        b->offset = deviceOffset & ~uint64_t(m_blockSize - 1);
        b->dirty = 0;
        b->data = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
        if (!b->data) {
            m_memMgr->Free(b);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        // A new block is zeroed further down, so reading its old contents would be wasted. The
        // block joins the tree only after a good read, so a failure leaves the cache unchanged.
        if (!(mode & EXFAT_BLOCK_NEW)) {
            if (api::status_t st = m_device->ReadBytes(&b->offset, b->data, m_blockSize, 0)) {
                m_memMgr->Free(b->data);
                m_memMgr->Free(b);
                return API_ERR(m_log, st);
            }
        }
        Insert(cache, b);
        if (++cache->count > cache->high) cache->high = cache->count;
    }
    if (mode & EXFAT_BLOCK_NEW) std::memset(b->data, 0, m_blockSize);
    if (mode & (EXFAT_BLOCK_NEW | EXFAT_BLOCK_DIRTY)) {
        b->dirty = 1;
        m_modified = 1;
    }
    *out = b;
    return api::OK;
}

// Contents are dropped without a look at the dirty mark, so changes must go through WriteBlock
// first. One structure is kept as the spare for the next miss.
void CFileSystemExFat::ReleaseBlock(ExFatBlockCache* cache, ExFatBlock* block) {
    if (!block) return;
    m_memMgr->Free(block->data);
    block->data = nullptr;
    CRbTree::Erase(&block->node, &cache->tree.root);
    --cache->count;
    if (!cache->spare)
        cache->spare = block;
    else
        m_memMgr->Free(block);
}

api::status_t CFileSystemExFat::WriteBlock(ExFatBlock* block) {
    if (!block->dirty) return api::OK;
    // On a read-only volume the mark is cleared with nothing written, which lets WriteCache
    // release the block.
    if (!IsReadOnly()) {
        if (api::status_t st = m_device->WriteBytes(&block->offset, block->data, m_blockSize, 0))
            return API_ERR(m_log, st);
    }
    block->dirty = 0;
    return api::OK;
}

api::status_t CFileSystemExFat::WriteCache(ExFatBlockCache* cache, bool keep) {
    api::status_t first = api::OK;
    for (RbNode* n = CRbTree::First(cache->tree.root); n;) {
        ExFatBlock* b = FromNode(n);
        // The successor is fetched first because ReleaseBlock may free the node being visited.
        n = CRbTree::Next(n);
        // A block that cannot be written keeps its mark and stays cached.
        const api::status_t st = WriteBlock(b);
        // The first error is returned, but the remaining blocks are still tried.
        if (st && !first) first = st;
        if (!keep && !b->dirty) ReleaseBlock(cache, b);
    }
    return first;
}

// Discards dirty blocks too; call WriteCache first to keep them. The spare goes last because the
// releases above refill it.
void CFileSystemExFat::DropCache(ExFatBlockCache* cache) {
    while (cache->tree.root) ReleaseBlock(cache, FromNode(cache->tree.root));
    if (cache->spare) m_memMgr->Free(cache->spare);
    cache->spare = nullptr;
}

api::status_t CFileSystemExFat::ReadWriteDevice(uint64_t offset, void* buffer, uint64_t length, bool write) {
    if (write) {
        // Writes to a read-only volume report success and do nothing.
        if (IsReadOnly()) return api::OK;
        if (api::status_t st = m_device->WriteBytes(&offset, buffer, length, 0)) return API_ERR(m_log, st);
        return api::OK;
    }
    if (api::status_t st = m_device->ReadBytes(&offset, buffer, length, 0)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemExFat::ZeroDevice(uint64_t offset, uint64_t length) {
    if (IsReadOnly() || !length) return api::OK;
    // Written from a zero buffer: not every device honours the zero-write flag.
    const uint64_t chunk = length < kZeroChunk ? length : kZeroChunk;
    void* zeros = m_memMgr->Alloc(chunk, api::MEM_ZERO);
    if (!zeros) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    while (length && st == api::OK) {
        // With 2.5 MiB to clear, the passes write 1 MiB, 1 MiB and 0.5 MiB from the same buffer.
        const uint64_t n = length < chunk ? length : chunk;
        st = m_device->WriteBytes(&offset, zeros, n, 0);
        offset += n;
        length -= n;
    }
    m_memMgr->Free(zeros);
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemExFat::ReadWriteClusters(uint32_t cluster, uint32_t count, void* buffer, bool write) {
    // Clusters are numbered from 2, so with 100 clusters the last is 101, and cluster 100 with
    // count 2 just fits. The sum is 64-bit so that it cannot wrap.
    if (!IsValidCluster(cluster) || uint64_t(cluster) + count > uint64_t(m_clusterCount) + 2) {
        (void)MarkDirty();
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    return ReadWriteDevice(ClusterOffset(cluster), buffer, uint64_t(count) << m_clusterShift, write);
}

// Translates a byte offset in a file to one on the device, or ~0 for a hole or an unmapped offset,
// in which case left is not written.
uint64_t CFileSystemExFat::MapOffset(const CRunList& runs, uint64_t offset, uint64_t* left) const {
    const uint64_t vcn = offset >> m_clusterShift;
    if (vcn > 0xFFFFFFFFull) return ~0ull;
    uint32_t lcn = 0, runLeft = 0;
    if (!runs.Lookup(uint32_t(vcn), &lcn, &runLeft, nullptr, nullptr) || lcn == CRunList::SPARSE_LCN) return ~0ull;
    const uint64_t within = offset & (m_clusterSize - 1);
    // Bytes to the end of the run: with 4096-byte clusters, offset 5000 lies 904 bytes into
    // cluster 1, and 3 clusters left give 12288 - 904 = 11384.
    if (left) *left = (uint64_t(runLeft) << m_clusterShift) - within;
    return ClusterOffset(lcn) + within;
}

} // namespace VORN
