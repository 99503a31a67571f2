/*
 * Caches device blocks and inodes in two arrays looked up by number, and moves blocks between
 * memory and the device. GetBlock finds or loads a block for the caller to hold; PutBlock puts a
 * released one on the LRU list and, once m_unreferenced reaches m_lruLimit, writes back and evicts
 * the oldest. A block in use stays off that list. LookupInode and AddInode split an inode lookup
 * in two, so the inode can be built in between. BindDevice must have supplied a device before
 * blocks can be transferred.
 */
#include "fslib/unixsuperblock.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/unixinode.h"

namespace VORN {

CUnixSuperBlock::CUnixSuperBlock(api::IMemoryManager* mm, api::ILog* log) : UMemBased(mm), m_log(log) {
    // A constructor cannot fail: a missing array is reported by CheckCaches,
    // which the derived Init calls first.
    m_blockCache = CUnixCacheArray::Create(mm);
    m_inodeCache = CUnixCacheArray::Create(mm);
}

CUnixSuperBlock::~CUnixSuperBlock() {
    DropInodes();
    // Handles the derived object held are released by now; what is left goes.
    DropBlocks(true);
    if (m_blockCache) m_blockCache->Destroy();
    if (m_inodeCache) m_inodeCache->Destroy();
    m_blockCache = m_inodeCache = nullptr;
    if (m_spare) m_memMgr->Free(m_spare);
    m_spare = nullptr;
}

// Final teardown: the object deletes itself and must not be used afterwards. A failed flush is
// logged but does not stop it.
void CUnixSuperBlock::Destroy() {
    if (api::status_t st = Flush())
        (void)API_ERR_FMT(m_log, st, "Flushing of superblock returned error");
    // Inodes and blocks may call back into the derived superblock while they
    // go, so they go before its destructor runs. Blocks the derived object
    // still holds through handles stay until those handles are released.
    DropInodes();
    DropBlocks(false);
    Delete(this);
}

api::status_t CUnixSuperBlock::CheckCaches() const {
    return m_blockCache && m_inodeCache ? api::OK : api::ERR_NOMEMORY;
}

void CUnixSuperBlock::DropInodes() {
    if (!m_inodeCache) return;
    while (m_inodeCache->Count()) {
        ICacheable* inode = m_inodeCache->At(m_inodeCache->Count() - 1);
        m_inodeCache->Remove(inode);
        inode->Destroy();
    }
}

// Binding the first device, or the same one again, leaves the caches alone. For another device,
// dirty data must be written while m_device is still the old one, and a failed flush keeps the old
// binding.
api::status_t CUnixSuperBlock::BindDevice(api::IDeviceRWBlock* device) {
    if (m_device && device != m_device) {
        // This class's own flush: the derived one may write its on-disk
        // superblock, which Init is about to replace.
        if (api::status_t st = CUnixSuperBlock::Flush()) return API_ERR(m_log, st);
        // Inodes are only taken out, not destroyed, since open objects may still refer to them;
        // Release destroys each with its last reference.
        if (m_inodeCache)
            while (m_inodeCache->Count()) m_inodeCache->Remove(m_inodeCache->At(m_inodeCache->Count() - 1));
        DropBlocks(false);
        // What remains is held by handles. Detaching takes these blocks out of the cache, so a
        // lookup for the new device cannot return the old device's contents.
        while (m_blockCache && m_blockCache->Count()) {
            auto* block = static_cast<CUnixBlock*>(m_blockCache->At(m_blockCache->Count() - 1));
            m_blockCache->Remove(block);
            block->m_detached = 1;
        }
    }
    m_device = device;
    return api::OK;
}

void CUnixSuperBlock::DropBlocks(bool referencedToo) {
    if (!m_blockCache) return;
    // Runs from the end so that removing an entry does not shift those still to be visited.
    for (uint64_t i = m_blockCache->Count(); i-- > 0;) {
        if (i >= m_blockCache->Count()) continue; // a destructor's write-back may have changed the cache
        auto* block = static_cast<CUnixBlock*>(m_blockCache->At(i));
        // A held block would leave its handle dangling.
        if (block->m_references && !referencedToo) continue;
        m_blockCache->Remove(block);
        if (block->m_onLru) --m_unreferenced;
        block->Destroy();
    }
}

// Inodes are flushed before blocks, so anything they leave in cached blocks is picked up by the
// second loop. An error stops neither loop; the first one is returned.
api::status_t CUnixSuperBlock::Flush() {
    api::status_t first = api::OK;
    if (m_inodeCache)
        for (uint64_t i = 0; i < m_inodeCache->Count(); ++i)
            if (api::status_t st = static_cast<CUnixInode*>(m_inodeCache->At(i))->Flush(); st && !first) first = st;
    if (m_blockCache)
        for (uint64_t i = 0; i < m_blockCache->Count(); ++i) {
            auto* block = static_cast<CUnixBlock*>(m_blockCache->At(i));
            if (!block->Data()) continue;
            if (api::status_t st = block->WriteBack(); st && !first) first = st;
        }
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixSuperBlock::Flush, dirty = %d", m_dirty);
    // Unlike a silent 0, a failed write-back is answered: the data are still
    // only in the cache (the blocks stay dirty) and the caller must know.
    return first;
}

api::status_t CUnixSuperBlock::GetAvailableExpandBlocks(uint64_t*) { return api::ERR_NOTSUPPORTED; }

// Converts a block range to bytes and returns false if a value would not fit in 64 bits. With
// 4096-byte blocks, an n of 2 to the 52nd is refused because the quotient is one less; the final
// test does the same for the end of the range.
bool CUnixSuperBlock::BlockOffset(uint64_t n, uint64_t count, uint64_t* offset, uint64_t* bytes) const {
    const uint64_t bs = m_blockSize;
    if (bs == 0 || n > ~0ull / bs || count > ~0ull / bs) return false;
    *offset = n * bs;
    *bytes = count * bs;
    return *bytes <= ~0ull - *offset;
}

api::status_t CUnixSuperBlock::ReadBytes(uint64_t offset, void* buffer, uint64_t length) {
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = m_device->ReadBytes(&offset, buffer, length, 0)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CUnixSuperBlock::ReadBlocks(uint64_t first, void* buffer, uint64_t count) {
    uint64_t offset = 0, bytes = 0;
    if (!m_device || !buffer || !BlockOffset(first, count, &offset, &bytes)) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = m_device->ReadBytes(&offset, buffer, bytes, 0)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CUnixSuperBlock::WriteBlocks(uint64_t first, const void* buffer, uint64_t count) {
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    uint64_t offset = 0, bytes = 0;
    if (!m_device || !buffer || !BlockOffset(first, count, &offset, &bytes)) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = m_device->WriteBytes(&offset, buffer, bytes, 0)) return API_ERR(m_log, st);
    // Cached copies take the new data once the device has them, so the cache
    // never holds data the device refused.
    if (!m_blockCache || count == 0) return api::OK;
    ICacheable* entry = nullptr;
    int64_t index = m_blockCache->Find(first, &entry);
    if (index < 0) return api::OK;
    // Starts at the entry Find gave and stops past the range, so it depends on the array being
    // ordered by block number. For first 10, count 4 and cached block 12, at is two blocks and
    // room the remaining two, which bounds the copy if the cached entry is longer.
    for (uint64_t i = static_cast<uint64_t>(index); i < m_blockCache->Count(); ++i) {
        auto* block = static_cast<CUnixBlock*>(m_blockCache->At(i));
        const uint64_t n = block->GetBlockNumber();
        if (n >= first + count) break;
        const uint64_t at = (n - first) * m_blockSize;
        const uint64_t room = bytes - at;
        // The buffer may be the cached data itself; memcpy does not permit overlapping areas, so
        // that copy is skipped.
        if (block->Data() != static_cast<const uint8_t*>(buffer) + at)
            std::memcpy(block->Data(), static_cast<const uint8_t*>(buffer) + at,
                        block->Length() < room ? block->Length() : room);
    }
    return api::OK;
}

// --- LRU list ------------------------------------------------------------------------------------

void CUnixSuperBlock::LruUnlink(CUnixBlock* block) {
    if (!block->m_onLru) return;
    if (block->m_lruPrev)
        block->m_lruPrev->m_lruNext = block->m_lruNext;
    else
        m_lruHead = block->m_lruNext;
    if (block->m_lruNext)
        block->m_lruNext->m_lruPrev = block->m_lruPrev;
    else
        m_lruTail = block->m_lruPrev;
    block->m_lruPrev = block->m_lruNext = nullptr;
    block->m_onLru = 0;
}

// The head is the most recently released block and the tail the next victim. The block must not be
// on the list already, or its neighbours' links would break.
void CUnixSuperBlock::LruPushHead(CUnixBlock* block) {
    block->m_lruPrev = nullptr;
    block->m_lruNext = m_lruHead;
    if (m_lruHead) m_lruHead->m_lruPrev = block;
    m_lruHead = block;
    if (!m_lruTail) m_lruTail = block;
    block->m_onLru = 1;
}

// --- block cache -------------------------------------------------------------------------------

api::status_t CUnixSuperBlock::GetBlock(uint64_t n, CUnixBlock** out, bool isNew, uint64_t length) {
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (!m_blockCache) return API_ERR(m_log, api::ERR_NOMEMORY);
    ICacheable* entry = nullptr;
    const int64_t index = m_blockCache->Find(n, &entry);
    if (entry && entry->GetCacheKey() == n) {
        auto* block = static_cast<CUnixBlock*>(entry);
        if (isNew) {
            // A cached block requested as new is zeroed in place. A length of 0 or beyond the
            // block means all of it; otherwise the bytes after length keep their cached contents.
            const uint64_t zero = length == 0 || length > block->Length() ? block->Length() : length;
            std::memset(block->Data(), 0, zero);
            block->SetDirty(true);
        }
        // The first reference to an idle block takes it off the list, so it cannot be evicted
        // while in use.
        if (block->m_references == 0) {
            LruUnlink(block);
            --m_unreferenced;
        }
        ++block->m_references;
        *out = block;
        return api::OK;
    }
    auto* block = CUnixBlock::New<CUnixBlock>(m_memMgr);
    if (!block) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = block->Load(this, n, isNew, length)) {
        block->m_dirty = 0;
        block->Destroy();
        return API_ERR(m_log, st);
    }
    // The position found before Load is used here, so nothing may add or remove cache entries in
    // between; a negative one means append.
    const api::status_t st =
        index < 0 ? m_blockCache->Append(block) : m_blockCache->InsertAt(block, index);
    if (st) {
        block->m_dirty = 0;
        block->Destroy();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    *out = block;
    return api::OK;
}

// Call it once the last reference is gone and the block is off the list. With a limit of 4, the
// fourth idle block triggers an eviction that leaves three. With a limit of 1 the victim can be
// the block just passed in, so the caller must not use it afterwards.
api::status_t CUnixSuperBlock::PutBlock(CUnixBlock* block) {
    if (!block) return API_ERR(m_log, api::ERR_INVALIDARG);
    LruPushHead(block);
    ++m_unreferenced;
    if (m_unreferenced < m_lruLimit) return api::OK;
    CUnixBlock* victim = m_lruTail;
    const api::status_t st = WriteBackRun(victim);
    if (st) {
        // The data reached no disk: the block stays cached, dirty and on the
        // list (over the limit), and the next eviction tries again. Dropping
        // it would lose the only copy.
        return API_ERR(m_log, st);
    }
    LruUnlink(victim);
    --m_unreferenced;
    m_blockCache->Remove(victim);
    KeepBuffer(victim);
    victim->Destroy();
    return api::OK;
}

void CUnixSuperBlock::KeepBuffer(CUnixBlock* victim) {
    // A dirty buffer is still to be written by the block's destructor.
    if (m_spare || !victim->m_data || victim->m_dirty || !victim->IsSingleBlock()) return;
    // One buffer at most is kept for TakeBuffer to hand out again. Clearing m_data moves ownership
    // to m_spare, so destroying the victim does not take the buffer with it.
    m_spare = victim->m_data;
    m_spareLength = victim->m_length;
    victim->m_data = nullptr;
    victim->m_length = 0;
}

// Only an exact length matches. The caller becomes the owner, and the old contents are still in
// the buffer.
uint8_t* CUnixSuperBlock::TakeBuffer(uint64_t length) {
    if (!m_spare || m_spareLength != length) return nullptr;
    uint8_t* p = m_spare;
    m_spare = nullptr;
    return p;
}

// Writes the block together with dirty single-block neighbours of consecutive numbers in one
// transfer. With 5, 6, 7 and 9 cached and dirty, a victim of 6 grows forward to 7, stops at 9 and
// grows back to 5, so three blocks are written from 5.
api::status_t CUnixSuperBlock::WriteBackRun(CUnixBlock* block) {
    if (!block) return API_ERR(m_log, api::ERR_INVALIDARG);
    ICacheable* entry = nullptr;
    const uint64_t n = block->GetBlockNumber();
    const int64_t found = m_blockCache ? m_blockCache->Find(n, &entry) : -1;
    if (found < 0 || entry != block || !block->IsSingleBlock()) return block->WriteBack();
    const uint64_t index = static_cast<uint64_t>(found);
    auto at = [this](uint64_t i) { return static_cast<CUnixBlock*>(m_blockCache->At(i)); };
    auto joins = [](CUnixBlock* b, uint64_t number) {
        return b->GetBlockNumber() == number && b->IsDirty() && b->IsSingleBlock();
    };
    uint64_t last = index;
    while (last + 1 < m_blockCache->Count() && joins(at(last + 1), n + (last + 1 - index))) ++last;
    uint64_t firstIndex = index;
    while (firstIndex > 0 && joins(at(firstIndex - 1), n - (index - firstIndex + 1))) --firstIndex;
    const uint64_t runLength = last - firstIndex + 1;
    if (runLength == 1) return block->WriteBack();

    const uint64_t bs = m_blockSize;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(runLength * bs, 0));
    if (!buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    for (uint64_t i = 0; i < runLength; ++i) std::memcpy(buffer + i * bs, at(firstIndex + i)->Data(), bs);
    const api::status_t st = WriteBlocks(at(firstIndex)->GetBlockNumber(), buffer, runLength);
    m_memMgr->Free(buffer);
    if (st) return API_ERR(m_log, st); // the run stays dirty: nothing of it is known to be on disk
    for (uint64_t i = 0; i < runLength; ++i) at(firstIndex + i)->SetDirty(false);
    return api::OK;
}

// Throws away a cached block without writing it: the dirty flag is cleared so the destructor has
// nothing to save. A block still referenced is refused, and one not cached counts as success.
api::status_t CUnixSuperBlock::DiscardBlock(uint64_t n) {
    if (!m_blockCache) return api::OK;
    ICacheable* entry = nullptr;
    (void)m_blockCache->Find(n, &entry);
    if (!entry || entry->GetCacheKey() != n) return api::OK;
    auto* block = static_cast<CUnixBlock*>(entry);
    if (block->m_references) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (block->m_onLru) --m_unreferenced;
    block->SetDirty(false);
    m_blockCache->Remove(block);
    block->Destroy();
    return api::OK;
}

// --- inode cache protocol ------------------------------------------------------------------------

bool CUnixSuperBlock::LookupInode(uint64_t id, bool create, CUnixInode** out, int64_t* index) {
    *out = nullptr;
    *index = -1;
    if (!m_inodeCache) return false;
    ICacheable* entry = nullptr;
    *index = m_inodeCache->Find(id, &entry);
    // On a miss index already holds the place for AddInode, with a negative value meaning append.
    // It is valid only until the cache changes.
    if (!entry || entry->GetCacheKey() != id) return false;
    if (create && m_log) m_log->Print(api::LOG_W, 0, "fCreate flag ignored because inode already existing in cache");
    auto* inode = static_cast<CUnixInode*>(entry);
    inode->AddRef();
    *out = inode;
    return true;
}

// On failure the inode is not destroyed and remains the caller's to deal with.
api::status_t CUnixSuperBlock::AddInode(CUnixInode* inode, int64_t index) {
    if (!m_inodeCache) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = index < 0 ? m_inodeCache->Append(inode) : m_inodeCache->InsertAt(inode, index);
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

void CUnixSuperBlock::RemoveInode(CUnixInode* inode) {
    if (!m_inodeCache || !inode) return;
    // An inode that left the cache (another device was bound) must not take
    // out the cached one of the same number.
    ICacheable* entry = nullptr;
    (void)m_inodeCache->Find(inode->GetCacheKey(), &entry);
    if (entry == inode) m_inodeCache->Remove(inode);
}

} // namespace VORN
