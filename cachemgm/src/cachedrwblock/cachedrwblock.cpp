/*
 * Places a block device behind the cache while keeping the device interface. ReadBytes, WriteBytes
 * and Discard turn byte ranges into cache manager calls, and the Raw methods carry the transfers
 * on to the inner device. Init must succeed first: it finds out whether the device can grow and
 * whether it allows parallel transfers, and takes over its size. From then on m_size is the size
 * reported, raised by writes past the end of a growable device.
 */
#include "cachedrwblock/cachedrwblock.h"
#include "api/trace.h"

namespace cachemgm {

namespace {
// Either bit is enough; the cache is told only metadata or not.
inline bool IsMetadata(uint32_t flags) { return (flags & (api::RW_FLAG_METADATA | api::RW_FLAG_METADATA2)) != 0; }
} // namespace

api::status_t CCachedDeviceRWBlock::Init(api::IDeviceRWBlock* inner, ICacheManager* manager) {
    if (!inner || !manager) return api::ERR_INVALIDARG;
    m_inner = inner;
    // Only the device itself can vouch for its transfers: a layer that passes
    // the question on answers with another device's address.
    api::IDeviceRWBlock* answer = nullptr;
    // answer starts out null, so a device that returns OK without filling it in doesn't pass the
    // comparison.
    if (inner->IoControl(api::RWIOCTL_PARALLEL_TRANSFERS, nullptr, 0, &answer, sizeof(answer), nullptr) == api::OK &&
        answer == inner)
        AllowParallelTransfers();
    api::status_t st = CCacheDevice::Init(manager);
    if (st != api::OK) return API_ERR(manager->GetLog(), st);
    uint64_t space = 0;
    // The call serves as a probe and the space value is not used: a device that answers is taken
    // as growable, ERR_NOTSUPPORTED means a fixed size, and another error ends Init.
    st = inner->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, &space, sizeof(space), nullptr);
    if (st == api::OK)
        m_growable = 1;
    else if (st != api::ERR_NOTSUPPORTED)
        return st;
    m_size.store(inner->GetSize());
    return api::OK;
}

bool CCachedDeviceRWBlock::IsReadOnly() { return m_inner->IsReadOnly(); }

uint32_t CCachedDeviceRWBlock::GetSectorSize() { return m_inner->GetSectorSize(); }

uint64_t CCachedDeviceRWBlock::GetSize() { return m_size.load(); }

api::status_t CCachedDeviceRWBlock::Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) {
    ICacheManager* cache = GetCacheManager();
    if (!offset || !length || !cache) return api::ERR_INVALIDARG;
    const uint64_t off = *offset;
    const uint64_t size = m_size.load();
    const uint64_t bs = cache->GetBlockSize();
    const uint32_t shift = cache->GetBlockShift();
    // A length running past the 64-bit range is clamped, so ~0ull can be used for "up to the end".
    const uint64_t end = *length > ~0ull - off ? ~0ull : off + *length;
    const uint64_t first = off / bs + (off % bs != 0);
    // Only blocks covered completely may be dropped, so the start rounds up and the end rounds
    // down. A range reaching the device's size also takes the partial last block. With 4096-byte
    // blocks, offset 1000 and length 10000 give block 1 alone on a large device, but blocks 1 and
    // 2 if the size is 10000.
    const uint64_t endBlock = end < size ? end >> shift : size / bs + (size % bs != 0);
    // A range inside one block gives endBlock below first; without this test the count would wrap
    // to a huge number.
    const uint64_t count = endBlock > first ? endBlock - first : 0;
    return cache->DiscardBlocks(this, &first, &count, offset, length, flags);
}

api::status_t CCachedDeviceRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    ICacheManager* cache = GetCacheManager();
    if (!offset || !cache) return api::ERR_INVALIDARG;
    // Tested before the prefetch flag and the buffer check, so with this flag the inner device
    // receives buffer and flags just as the caller gave them.
    if (flags & api::RW_FLAG_BYPASS_CACHE) {
        LockTransfer();
        const api::status_t st = m_inner->ReadBytes(offset, buffer, length, flags);
        UnlockTransfer();
        return st;
    }
    if (flags & api::RW_FLAG_PREFETCH) {
        (void)cache->GetTaskManager()->AddRequest(this, *offset, length, IsMetadata(flags) ? 1 : 0);
        return api::OK;
    }
    if (!buffer) return API_ERR(cache->GetLog(), api::ERR_INVALIDARG);
    return cache->Read(this, offset, length, IsMetadata(flags), false, buffer);
}

api::status_t CCachedDeviceRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                               uint32_t flags) {
    ICacheManager* cache = GetCacheManager();
    if (!offset || !cache) return api::ERR_INVALIDARG;
    const bool zero = (flags & api::RW_FLAG_ZERO) != 0;
    if (!buffer && !zero) return API_ERR(cache->GetLog(), api::ERR_INVALIDARG);
    const uint64_t off = *offset;
    if (length > ~0ull - off) return API_ERR(cache->GetLog(), api::ERR_INVALIDARG);
    const uint64_t end = off + length;
    uint64_t size = m_size.load();
    if (end > size) {
        if (!m_growable) return API_ERR(cache->GetLog(), api::ERR_INVALIDARG);
        // Writers may grow the device at the same time. A lost exchange reloads size, so the
        // largest end wins and the size never goes down here.
        while (end > size && !m_size.compare_exchange_weak(size, end)) {
        }
    }
    return cache->Write(this, offset, length, IsMetadata(flags), zero ? nullptr : buffer,
                        (flags & api::RW_FLAG_WRITE_THROUGH) != 0);
}

api::status_t CCachedDeviceRWBlock::Flush() {
    ICacheManager* cache = GetCacheManager();
    // Even with nothing dirty: a write-back under way has already taken its
    // blocks' dirty state, and the cache's Flush waits for it.
    if (cache) {
        // Cached blocks have to reach the device before its own flush; if that fails, the device
        // is not flushed at all.
        const api::status_t st = cache->Flush(this, false);
        if (st != api::OK) return st;
    }
    return m_inner->Flush();
}

api::status_t CCachedDeviceRWBlock::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                              uint64_t outputSize, uint64_t* returned) {
    if (code == api::RWIOCTL_IS_CACHED) {
        if (!output || outputSize == 0) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(output) = 1;
        if (returned) *returned = 1;
        return api::OK;
    }
    // A query for parallel transfers is passed on too and comes back with the inner device's
    // address, so a layer above this one fails the comparison made in Init.
    return m_inner->IoControl(code, input, inputSize, output, outputSize, returned);
}

// The inner device is not owned and stays open.
api::status_t CCachedDeviceRWBlock::Close() { return CCacheDevice::Close(); }

void CCachedDeviceRWBlock::Release() {
    (void)Close();
    // Close's status is lost on this path, so a caller who needs it has to call Close first.
    Delete(this);
}

api::status_t CCachedDeviceRWBlock::ReadRaw(const uint64_t* offset, void* buffer, uint64_t length) {
    return m_inner->ReadBytes(offset, buffer, length, 0);
}

api::status_t CCachedDeviceRWBlock::WriteRaw(const uint64_t* offset, const void* buffer, uint64_t length) {
    return m_inner->WriteBytes(offset, buffer, length, 0);
}

// Passes the hint on as a prefetch read, which needs no buffer; its status is dropped because no
// data depends on it.
void CCachedDeviceRWBlock::AdviseRaw(const uint64_t* offset, uint64_t length) {
    (void)m_inner->ReadBytes(offset, nullptr, length, api::RW_FLAG_PREFETCH);
}

api::status_t CCachedDeviceRWBlock::DiscardRaw(const uint64_t* offset, const uint64_t* length, uint32_t flags) {
    // A medium that keeps state in its discard (a table, a split file) must not
    // see it overlap a write-back of another range.
    LockTransfer();
    const api::status_t st = m_inner->Discard(offset, length, flags);
    UnlockTransfer();
    return st;
}

// For a growable device this is the inner size, which can lag behind m_size until new blocks are
// written back.
api::status_t CCachedDeviceRWBlock::GetDataEnd(uint64_t* end) {
    if (!m_growable) return api::ERR_CACHE_DATAENDUNKNOWN;
    if (!end) return api::ERR_INVALIDARG;
    *end = m_inner->GetSize();
    return api::OK;
}

} // namespace cachemgm
