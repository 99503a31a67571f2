/*
 * Connects a cached device to its cache manager and carries out the raw transfers on the medium
 * beneath it. Init must succeed before transfers run; Close then stops background tasks, flushes
 * and unregisters. Reads, writes and read-ahead hints pass through one disk mutex unless the
 * medium takes parallel transfers, and successful reads and writes feed the statistics. Numbered
 * discards leave their byte ranges in a small ring of slots, which is queried without a lock.
 */
#include "cachemgm/cachedevice.h"
#include "api/trace.h"

namespace cachemgm {

#define CD_PRINT(level, delta, ...)                                   \
    do {                                                              \
        if (m_log) (void)m_log->Print((level), (delta), __VA_ARGS__); \
    } while (0)

namespace {
using ull = unsigned long long;
}

CCacheDevice::CCacheDevice() = default;

CCacheDevice::~CCacheDevice() {
    if (m_diskMutex) m_diskMutex->Release();
}

// With this default answer ReadBytesFromDisk takes the whole clipped range from the medium and
// zero-fills nothing.
api::status_t CCacheDevice::GetDataEnd(uint64_t*) { return api::ERR_CACHE_DATAENDUNKNOWN; }

void CCacheDevice::AdviseRaw(const uint64_t*, uint64_t) {}

api::status_t CCacheDevice::DiscardRaw(const uint64_t*, const uint64_t*, uint32_t) { return api::ERR_NOTSUPPORTED; }

void CCacheDevice::AnnounceToDisk(uint64_t offset, uint64_t length) {
    LockTransfer();
    AdviseRaw(&offset, length);
    UnlockTransfer();
}

void CCacheDevice::LockDisk() {
    if (m_diskMutex) m_diskMutex->Lock();
}

void CCacheDevice::UnlockDisk() {
    if (m_diskMutex) m_diskMutex->Unlock();
}

// m_parallelMedium must not change between this call and its UnlockTransfer, or the mutex would
// stay held or be unlocked without a lock.
void CCacheDevice::LockTransfer() {
    if (!m_parallelMedium) LockDisk();
}

void CCacheDevice::UnlockTransfer() {
    if (!m_parallelMedium) UnlockDisk();
}

api::status_t CCacheDevice::Init(ICacheManager* manager) {
    if (!manager) return api::ERR_INVALIDARG;
    m_cache = manager;
    m_log = manager->GetLog();
    m_tasks = manager->GetTaskManager();
    api::IThreadFactory* threads = manager->GetThreadFactory();
    m_diskMutex = threads ? threads->CreateMutex() : nullptr;
    // A missing thread factory ends here too, since it leaves the mutex null.
    if (!m_diskMutex) return API_ERR(m_log, api::ERR_DECODE);
    const api::status_t st = manager->RegisterDevice(this);
    if (st != api::OK) return API_ERR(m_log, st);
    // Cleared last, after registration, because Close does its work only when it finds 0 here.
    m_inactive.store(0);
    return api::OK;
}

api::status_t CCacheDevice::Close() {
    // The exchange lets a single caller do the teardown; a later or concurrent one gets OK at
    // once, without waiting for it.
    if (m_inactive.exchange(1) != 0) return api::OK;
    const uint8_t id = GetId();
    // No prefetch or background write-back of the device runs past this.
    m_tasks->RemoveDevice(this);
    // A failed flush does not stop the teardown; its status is kept and returned at the end.
    api::status_t result = m_cache->Flush(this, true);
    if (result != api::OK) result = API_ERR(m_log, result);
    m_cache->UnregisterDevice(this);
    // Other threads that were writing back a block of the device finish first.
    for (uint32_t users = m_users.load(); users != 0; users = m_users.load()) m_users.wait(users);
    // Printed after the wait, so the counts include write-backs that were still finishing.
    PrintStats(id);
    return result;
}

void CCacheDevice::PrintStats(uint8_t id) {
    CD_PRINT(api::LOG_I, 4, "Stats for DeviceId = 0x%x", unsigned(id));
    CD_PRINT(api::LOG_I, 4, "Disk operations: 0x%llx bytes read (%d reads), 0x%llx bytes written (%d writes)",
             ull(m_diskBytesRead.load()), int(m_diskReads.load()), ull(m_diskBytesWritten.load()),
             int(m_diskWrites.load()));
    CD_PRINT(api::LOG_I, 4,
             "Cache operations: 0x%llx bytes read (%d reads), 0x%llx bytes written (%d writes), 0x%llx bytes "
             "prefetched (%d prefetches)",
             ull(m_cacheBytesRead.load()), int(m_cacheReads.load()), ull(m_cacheBytesWritten.load()),
             int(m_cacheWrites.load()), ull(m_bytesPrefetched.load()), int(m_prefetches.load()));
    CD_PRINT(api::LOG_I, 4, "Block operations: added %d, found %d", int(m_blocksAdded.load()),
             int(m_blocksFound.load()));
}

// Each counter is loaded on its own, so while transfers run the values may not belong to one
// instant.
void CCacheDevice::GetStats(CacheDeviceStats* out) const {
    out->diskReads = m_diskReads.load();
    out->diskWrites = m_diskWrites.load();
    out->diskBytesRead = m_diskBytesRead.load();
    out->diskBytesWritten = m_diskBytesWritten.load();
    out->cacheReads = m_cacheReads.load();
    out->cacheWrites = m_cacheWrites.load();
    out->prefetches = m_prefetches.load();
    out->cacheBytesRead = m_cacheBytesRead.load();
    out->cacheBytesWritten = m_cacheBytesWritten.load();
    out->bytesPrefetched = m_bytesPrefetched.load();
    out->blocksAdded = m_blocksAdded.load();
    out->blocksFound = m_blocksFound.load();
}

api::status_t CCacheDevice::ReadBytesFromDisk(const uint64_t* offset, void* buffer, uint64_t length) {
    const uint64_t off = *offset;
    const uint64_t size = GetSize();
    // A read at or past the end succeeds and leaves the buffer untouched.
    if (off >= size) return api::OK;
    // Comparing with size - off avoids overflow in off + length. With size 1000, off 900 and
    // length 300, count is 100 and the last 200 buffer bytes stay as they were.
    uint64_t count = length < size - off ? length : size - off;
    uint64_t end = 0;
    const api::status_t de = GetDataEnd(&end);
    if (de == api::OK) {
        // Beyond the data the medium holds everything reads as zeros.
        if (end <= off) {
            GetMemoryManager()->Memset(buffer, 0, count);
            return api::OK;
        }
        // Data ending inside the range splits it: with off 900, count 100 and end 950, the
        // buffer's last 50 bytes are zeroed and 50 are read from the medium.
        if (end < off + count) {
            GetMemoryManager()->Memset(static_cast<uint8_t*>(buffer) + (end - off), 0, count - (end - off));
            count = end - off;
        }
    } else if (de != api::ERR_CACHE_DATAENDUNKNOWN) {
        return API_ERR(m_log, de);
    }
    CD_PRINT(api::LOG_D2, 10, "ReadBytesFromDisk: DeviceId=0x%x Offset=0x%llx Bytes=0x%x", unsigned(GetId()), ull(off),
             unsigned(count));
    LockTransfer();
    const api::status_t st = ReadRaw(&off, buffer, count);
    UnlockTransfer();
    if (st != api::OK) return API_ERR(m_log, st);
    // Reads answered wholly with zeros returned earlier and are not counted.
    ++m_diskReads;
    m_diskBytesRead += count;
    return api::OK;
}

// Unlike a read, the range is not clipped to GetSize, so a write past the current end reaches
// WriteRaw unchanged.
api::status_t CCacheDevice::WriteBytesToDisk(const uint64_t* offset, const void* buffer, uint64_t length) {
    if (length == 0) return api::OK;
    CD_PRINT(api::LOG_D2, 10, "WriteBytesToDisk: DeviceId=0x%x Offset=0x%llx Bytes=0x%x", unsigned(GetId()),
             ull(*offset), unsigned(length));
    LockTransfer();
    const api::status_t st = WriteRaw(offset, buffer, length);
    UnlockTransfer();
    if (st != api::OK) return API_ERR(m_log, st);
    ++m_diskWrites;
    m_diskBytesWritten += length;
    return api::OK;
}

void CCacheDevice::RecordDiscard(uint64_t number, uint64_t begin, uint64_t end) {
    // One filler at a time: a discard that finds its slot being filled leaves
    // it, and the slot then answers for neither number.
    DiscardSlot& slot = m_discardSlots[number % DISCARD_SLOTS];
    uint64_t tag = slot.tag.load(std::memory_order_seq_cst);
    if (tag == DISCARD_SLOT_BUSY ||
        !slot.tag.compare_exchange_strong(tag, DISCARD_SLOT_BUSY, std::memory_order_seq_cst))
        return;
    slot.begin.store(begin, std::memory_order_seq_cst);
    slot.end.store(end, std::memory_order_seq_cst);
    // Stored last, so a reader that sees this tag also sees the range written before it. The + 1
    // tags discard 0 as 1, leaving a zero tag to match no discard.
    slot.tag.store(number + 1, std::memory_order_seq_cst);
}

// Tells whether discards numbered [from, to) may overlap bytes [begin, end). It answers false only
// when every one of them still has its range on record and none overlaps; any doubt gives true.
bool CCacheDevice::DiscardsMayTouch(uint64_t from, uint64_t to, uint64_t begin, uint64_t end) {
    // More numbers than slots means two share a slot, so at least one range is lost.
    if (to - from > DISCARD_SLOTS) return true;
    for (uint64_t n = from; n != to; ++n) {
        DiscardSlot& slot = m_discardSlots[n % DISCARD_SLOTS];
        if (slot.tag.load(std::memory_order_seq_cst) != n + 1) return true;
        const uint64_t b = slot.begin.load(std::memory_order_seq_cst);
        const uint64_t e = slot.end.load(std::memory_order_seq_cst);
        // Still this discard's range only if nobody has taken the slot since.
        if (slot.tag.load(std::memory_order_seq_cst) != n + 1) return true;
        // Both ranges are half-open: a discard of [4096, 8192) does not touch [8192, 12288), as
        // 8192 < 8192 fails.
        if (b < end && begin < e) return true;
    }
    return false;
}

} // namespace cachemgm
