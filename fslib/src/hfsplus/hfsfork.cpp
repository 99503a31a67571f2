// HFS+ fork mapping, fork I/O and fork resizing.
#include "fslib/hfsfork.h"
#include <cstddef>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"

namespace VORN {

namespace {

// Start blocks of extent records touched by one resize; a badly fragmented
// fork has many of them.
class RecordStarts {
public:
    explicit RecordStarts(api::IMemoryManager* mm) : m_mm(mm) {}
    ~RecordStarts() {
        if (m_p) m_mm->Free(m_p);
    }
    // A copy would free the same array a second time.
    RecordStarts(const RecordStarts&) = delete;
    RecordStarts& operator=(const RecordStarts&) = delete;
    // Appends a start block, doubling the array when it is full (64, 128, 256). If memory runs out
    // it returns false and the starts already held stay valid.
    bool Add(uint32_t start) {
        if (m_count == m_capacity) {
            const uint32_t capacity = m_capacity ? m_capacity * 2 : 64;
            auto* grown = static_cast<uint32_t*>(m_mm->Alloc(uint64_t(capacity) * sizeof(uint32_t), 0));
            if (!grown) return false;
            if (m_count) std::memcpy(grown, m_p, m_count * sizeof(uint32_t));
            if (m_p) m_mm->Free(m_p);
            m_p = grown;
            m_capacity = capacity;
        }
        m_p[m_count++] = start;
        return true;
    }
    uint32_t Count() const { return m_count; }
    uint32_t operator[](uint32_t i) const { return m_p[i]; }

private:
    api::IMemoryManager* m_mm;
    uint32_t* m_p = nullptr;
    uint32_t m_count = 0, m_capacity = 0;
};

// Counts the fork blocks mapped by the fork record itself, which is also the first block that
// needs an overflow record. The first empty extent ends the list, and a null fork gives 0.
uint32_t InlineBlocks(const HfsForkData* fork) {
    uint32_t sum = 0;
    if (!fork) return 0;
    for (const auto& x : fork->extents) {
        if (!x.blockCount) break;
        sum += x.blockCount;
    }
    return sum;
}

uint32_t RecordBlocks(const HfsExtentDescriptor* rec) {
    uint32_t sum = 0;
    for (int i = 0; i < 8 && rec[i].blockCount; i++) sum += rec[i].blockCount;
    return sum;
}

// Cuts an extent record down to its first blocks blocks.
void ClipRecord(HfsExtentDescriptor* rec, uint32_t blocks) {
    // Extents of 4, 4 and 4 blocks cut to 6 become 4 and 2, and the third is cleared. With blocks
    // at 0 the whole record is cleared.
    for (int i = 0; i < 8; i++) {
        const uint32_t n = rec[i].blockCount < blocks ? rec[i].blockCount : blocks;
        if (!n) rec[i] = {0, 0};
        else rec[i].blockCount = n;
        blocks -= n;
    }
}

// A run list for one call when the caller has none.
struct TempRuns {
    CRunList own;
    CRunList* use;
    // A list given by the caller keeps the mappings loaded during the call, so later calls can
    // reuse them; own is dropped with this object.
    TempRuns(api::IMemoryManager* mm, CRunList* given) : own(mm, CRunList::NO_LIMIT), use(given ? given : &own) {}
};

} // namespace

CHfsForks::CHfsForks(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* device, HfsVolumeHeader* vh,
                     uint32_t* dirty, CHfsAllocator* alloc)
    : m_mm(mm), m_log(log), m_dev(device), m_vh(vh), m_dirty(dirty), m_alloc(alloc) {}

// The forks of the volume's special files live in the volume header. Methods here that get such an
// id work on the header's fork in place of the one passed in.
HfsForkData* CHfsForks::SpecialFork(uint32_t fileId) {
    switch (fileId) {
    case HFS_ID_EXTENTS: return &m_vh->extentsFile;
    case HFS_ID_CATALOG: return &m_vh->catalogFile;
    case HFS_ID_ALLOCATION: return &m_vh->allocationFile;
    case HFS_ID_STARTUP: return &m_vh->startupFile;
    case HFS_ID_ATTRIBUTES: return &m_vh->attributesFile;
    default: return nullptr;
    }
}

// Records in the shared dirty mask that a special file's fork changed. Other ids set nothing, so
// for an ordinary file the caller has to store the changed fork record itself.
void CHfsForks::MarkSpecial(uint32_t fileId) {
    switch (fileId) {
    case HFS_ID_EXTENTS: *m_dirty |= 0x1002; break;
    case HFS_ID_CATALOG: *m_dirty |= 0x2002; break;
    case HFS_ID_ALLOCATION: *m_dirty |= 0x800; break;
    case HFS_ID_STARTUP: *m_dirty |= 0x8000; break;
    case HFS_ID_ATTRIBUTES: *m_dirty |= 0x4002; break;
    default: break;
    }
}

// Finds the extent record that maps block and the fork block at which that record starts. The
// inline extents are tried first, then the attributes tree or the extents tree, depending on the
// fork type.
api::status_t CHfsForks::FindExtentRecord(const HfsForkData* fork, uint8_t forkType, uint32_t fileId, uint32_t block,
                                          HfsExtentDescriptor* record, uint32_t* recordStart) {
    if (const HfsForkData* special = SpecialFork(fileId)) fork = special;
    const uint32_t inl = InlineBlocks(fork);
    if (block < inl) {
        std::memcpy(record, fork->extents, sizeof(HfsExtentRecord));
        *recordStart = 0;
        return api::OK;
    }
    if (forkType == HFS_FORK_ATTRIBUTE) return FindAttributeExtents(block, record, recordStart);
    if (forkType != HFS_FORK_DATA && forkType != HFS_FORK_RESOURCE) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The extents file cannot look up its own extents in itself, so whatever its inline extents do
    // not map is an error.
    if (!m_extents || fileId == HFS_ID_EXTENTS) return API_ERR(m_log, api::ERR_INCONSISTENT);
    HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, block};
    HfsExtentKey got{};
    uint32_t len = sizeof(HfsExtentRecord), keyLen = sizeof(got);
    bool found = false;
    // The key matches only a record that starts exactly at block; a block further inside a record
    // is handled below.
    api::status_t st = m_extents->Search(&key, fileId, nullptr, &found, record, &len, &got, &keyLen);
    if (st) return st;
    if (found) {
        *recordStart = block;
        return api::OK;
    }
    // This is where the first overflow record would start, so without an exact match the fork has
    // none. That is told apart from damage by its own status and is not logged.
    if (block == inl) return api::ERR_NOFILEEXISTS;
    len = sizeof(HfsExtentRecord);
    keyLen = sizeof(got);
    // A record that covers block but starts lower sorts just before the search position. With a
    // record at 20 covering 30 blocks, a search for 35 misses, and the step back returns the
    // record at 20.
    st = m_extents->GetRecord(-1, record, sizeof(HfsExtentRecord), &len, &got, sizeof(got), &keyLen, nullptr);
    // The neighbour may belong to another file or fork, or end before block, so all of this is
    // checked. The test of startBlock comes before the subtraction, which is unsigned.
    if (!st && got.fileID == fileId && got.forkType == forkType && len == sizeof(HfsExtentRecord) &&
        block >= got.startBlock && block - got.startBlock < RecordBlocks(record)) {
        *recordStart = got.startBlock;
        return api::OK;
    }
    if (m_log)
        m_log->Print(api::LOG_W, 0, "Failed to find extent for r=%x, vcn=%x, total=%x(%d)", fileId, block,
                     fork ? fork->totalBlocks : 0, forkType);
    return API_ERR(m_log, api::ERR_INCONSISTENT);
}

// An attribute value's extents: its fork record (from block 0) or an
// extents record. A block inside a record that starts lower is found through
// the record before the search position, as for the overflow tree.
api::status_t CHfsForks::FindAttributeExtents(uint32_t block, HfsExtentDescriptor* record, uint32_t* recordStart) {
    if (!m_attributes) return API_ERR(m_log, api::ERR_INCONSISTENT);
    m_attrKey.startBlock = block;
    // The key length leaves out its own two bytes: 12 bytes of fixed fields plus two for each name
    // character, so a five-character name gives 22.
    m_attrKey.keyLength = uint16_t(12 + 2 * m_attrKey.nameLength);
    alignas(8) uint8_t data[96];
    HfsAttrKey got{};
    uint32_t len = sizeof(data), keyLen = sizeof(got);
    bool found = false;
    api::status_t st = m_attributes->Search(&m_attrKey, m_attrKey.fileID, nullptr, &found, data, &len, &got, &keyLen);
    if (st) return st;
    if (!found) {
        len = sizeof(data);
        keyLen = sizeof(got);
        st = m_attributes->GetRecord(-1, data, sizeof(data), &len, &got, sizeof(got), &keyLen, nullptr);
        // The record before the position counts only if it is the same attribute and starts no
        // later than block. A length of 0 marks it as no match for the tests below.
        if (st || got.fileID != m_attrKey.fileID || got.nameLength != m_attrKey.nameLength ||
            std::memcmp(got.name, m_attrKey.name, size_t(got.nameLength) * 2) != 0 || got.startBlock > block)
            len = 0;
    }
    uint32_t type = 0;
    std::memcpy(&type, data, 4);
    const uint32_t start = found ? block : got.startBlock;
    // Both kinds of record have 8 bytes in front of their content: 72 leaves 64 for eight extents,
    // 88 leaves 80 for a whole fork record. A fork record maps the value from its beginning, so it
    // is accepted only at start 0.
    if (len == 72 && type == HFS_ATTR_EXTENTS) {
        std::memcpy(record, data + 8, sizeof(HfsExtentRecord));
    } else if (len == 88 && type == HFS_ATTR_FORK && start == 0) {
        std::memcpy(record, data + 8 + offsetof(HfsForkData, extents), sizeof(HfsExtentRecord));
    } else {
        len = 0;
    }
    if (len && block - start < RecordBlocks(record)) {
        *recordStart = start;
        return api::OK;
    }
    if (m_log)
        m_log->Print(api::LOG_W, 0, "Failed to find extent for r=%x, vcn=%x, total=%x(%d)", m_attrKey.fileID, block, 0,
                     HFS_FORK_ATTRIBUTE);
    return API_ERR(m_log, api::ERR_INCONSISTENT);
}

// Adds the whole record that maps block to runs, not just the one extent, then answers for block
// from the list. The output pointers are optional.
api::status_t CHfsForks::LoadExtents(CRunList* runs, const HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                                     uint32_t block, uint32_t* lcn, uint32_t* length, uint32_t* recordStart,
                                     uint32_t* recordBlocks) {
    HfsExtentDescriptor rec[8];
    uint32_t start = 0;
    api::status_t st = FindExtentRecord(fork, forkType, fileId, block, rec, &start);
    if (st) return st;
    // A record starting at 20 with extents of 5 blocks at 100 and 10 blocks at 300 gives runs at
    // 20 and 25. Block 27 then maps to 302 with 8 blocks left.
    uint32_t vcn = start;
    for (const auto& x : rec) {
        if (!x.blockCount) break;
        if (!runs->Add(vcn, x.startBlock, x.blockCount)) return API_ERR(m_log, api::ERR_NOMEMORY);
        vcn += x.blockCount;
    }
    if (recordStart) *recordStart = start;
    if (recordBlocks) *recordBlocks = vcn - start;
    uint32_t l = 0, left = 0;
    if (!runs->Lookup(block, &l, &left, nullptr, nullptr)) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (lcn) *lcn = l;
    if (length) *length = left;
    return api::OK;
}

// Moves bytes between the buffer and the fork, one contiguous device piece at a time. *done counts
// the bytes of finished pieces, also when a later piece fails. A request starting at or past the
// logical size succeeds with *done at 0.
api::status_t CHfsForks::ForkIo(CRunList* runs, const HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                                uint64_t offset, void* buffer, uint32_t length, uint32_t* done, bool write) {
    *done = 0;
    const HfsForkData* special = SpecialFork(fileId);
    if (special) fork = special;
    // When a metadata callback is set, the special files except the startup file go through it
    // instead of straight to the device.
    const bool metadata = m_metaIo && special && fileId != HFS_ID_STARTUP;
    const uint32_t bs = m_vh->blockSize;
    if (fork) {
        if (offset >= fork->logicalSize) return api::OK;
        // The limit is the logical size rounded up to a block, so the tail of the last block can
        // be reached. With 4096-byte blocks and a size of 5000 the end is 8192. Without a fork
        // record there is no such limit.
        const uint64_t end = (fork->logicalSize + bs - 1) / bs * bs;
        if (offset + length > end) length = uint32_t(end - offset);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (*done < length) {
        const uint64_t pos = offset + *done;
        const uint32_t block = uint32_t(pos / bs);
        uint32_t lcn = 0, left = 0;
        // Extents are loaded only when the list does not map the block yet; LoadExtents adds them,
        // so following pieces find them here.
        if (!runs->Lookup(block, &lcn, &left, nullptr, nullptr)) {
            api::status_t st = LoadExtents(runs, fork, forkType, fileId, block, &lcn, &left, nullptr, nullptr);
            if (st) return st;
        }
        // A piece of no length would keep the loop from advancing, and a sparse run has no place
        // on the device.
        if (left == 0 || lcn == CRunList::SPARSE_LCN) return API_ERR(m_log, api::ERR_INCONSISTENT);
        // With 4096-byte blocks, position 10000 is 1808 bytes into block 2. If that maps to device
        // block 50 with 3 blocks left, dev is 206608 and up to 10480 bytes can go in one piece.
        const uint64_t dev = uint64_t(lcn) * bs + pos % bs;
        uint64_t n = uint64_t(left) * bs - pos % bs;
        if (n > length - *done) n = length - *done;
        api::status_t st = metadata ? m_metaIo(m_metaIoContext, dev, p + *done, n, write)
                           : write  ? m_dev->WriteBytes(&dev, p + *done, n, 0)
                                    : m_dev->ReadBytes(&dev, p + *done, n, 0);
        if (st) return API_ERR(m_log, st);
        *done += uint32_t(n);
    }
    return api::OK;
}

// Writes value over the range through ForkIo, from a buffer of chunk bytes; a chunk of 0 means one
// allocation block. The fork must already reach over the range, as nothing is allocated here.
api::status_t CHfsForks::FillFork(CRunList* runs, const HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                                  uint64_t offset, uint64_t length, uint8_t value, uint32_t chunk) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "Fill r=%x by %d [%llx %llx)", fileId, value, (unsigned long long)offset,
                     (unsigned long long)(offset + length));
    if (!chunk) chunk = m_vh->blockSize;
    uint8_t* buf = static_cast<uint8_t*>(m_mm->Alloc(chunk, 0));
    if (!buf) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memset(buf, value, chunk);
    const uint32_t align = chunk < m_vh->blockSize ? chunk : m_vh->blockSize;
    api::status_t st = api::OK;
    while (length && !st) {
        // The first piece is shortened so that later ones start aligned: with chunk and block at
        // 4096 and offset 1000, it takes 3096 bytes.
        uint64_t n = chunk - offset % align;
        if (n > length) n = length;
        uint32_t done = 0;
        st = ForkIo(runs, fork, forkType, fileId, offset, buf, uint32_t(n), &done, true);
        // ForkIo cuts a request at the fork's end without failing, so a short count is turned into
        // an error here.
        if (!st && done < n) st = API_ERR(m_log, api::ERR_INCONSISTENT);
        offset += n;
        length -= n;
    }
    m_mm->Free(buf);
    return st;
}

api::status_t CHfsForks::ReplaceOverflow(uint8_t forkType, uint32_t fileId, uint32_t start,
                                         const HfsExtentDescriptor* rec) {
    HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, start};
    HfsExtentDescriptor old[8];
    uint32_t len = 0;
    // ReplaceRecord below is given no key and works on the record this search has found, so the
    // two calls must stay together.
    api::status_t st = m_extents->SearchRecord(&key, fileId, old, sizeof(old), &len, nullptr);
    if (st) return st;
    return m_extents->ReplaceRecord(nullptr, rec, nullptr);
}

api::status_t CHfsForks::DeleteOverflow(uint8_t forkType, uint32_t fileId, uint32_t start) {
    HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, start};
    return m_extents->DeleteRecord(&key, fileId, false);
}

// Works in two passes. The first loads every record from block newBlocks on, which also fills
// runs; the second updates the records and frees the blocks. With records at 0, 20 and 50, a fork
// of 100 blocks and a new count of 40, the record at 50 is deleted and the one at 20 is cut to 20
// blocks.
api::status_t CHfsForks::Shrink(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                                uint32_t newBlocks) {
    // The records holding the blocks that go, remembered by their start.
    RecordStarts starts(m_mm);
    for (uint32_t block = newBlocks; block < fork->totalBlocks;) {
        uint32_t recStart = 0, recBlocks = 0;
        api::status_t st = LoadExtents(runs, fork, forkType, fileId, block, nullptr, nullptr, &recStart, &recBlocks);
        if (st) return st;
        // An empty record would leave block where it is and the loop without an end.
        if (recBlocks == 0) return API_ERR(m_log, api::ERR_INCONSISTENT);
        if (!starts.Add(recStart)) return API_ERR(m_log, api::ERR_NOMEMORY);
        block = recStart + recBlocks;
    }
    // The records go from the last one down, and only the blocks no record
    // names any more are freed: a failed update leaves the fork ending where
    // its remaining records end, never naming a block that another file may
    // take next.
    const uint32_t old = fork->totalBlocks;
    // The number of fork blocks still named by records; it falls only after an update has
    // succeeded.
    uint32_t named = old;
    api::status_t st = api::OK;
    for (uint32_t i = starts.Count(); i-- > 0;) {
        HfsExtentDescriptor rec[8];
        const uint32_t start = starts[i];
        CHfsAllocator::BuildExtentRecord(runs, start, rec);
        ClipRecord(rec, start < newBlocks ? newBlocks - start : 0);
        // Tested first because the inline extents are no tree record: even when nothing is kept
        // they are cleared in place, not deleted.
        if (start == 0) {
            std::memcpy(fork->extents, rec, sizeof(rec));
        } else if (start >= newBlocks) {
            st = DeleteOverflow(forkType, fileId, start);
        } else {
            st = ReplaceOverflow(forkType, fileId, start, rec);
        }
        if (st) break;
        named = start > newBlocks ? start : newBlocks;
    }
    // No record was changed, so there is nothing to free and the fork stays as it was.
    if (named == old) return st;
    if (m_discard) {
        for (uint64_t i = 0; i < runs->GetCount(); i++) {
            uint32_t vcn, lcn, len;
            if (!runs->GetRun(i, &vcn, &lcn, &len) || lcn == CRunList::SPARSE_LCN) continue;
            if (vcn + uint64_t(len) <= named) continue;
            // A run across the new end is discarded only in its tail: 20 blocks at fork block 30
            // and device block 500, with named at 40, give 10 blocks from 510.
            const uint32_t skip = vcn < named ? named - vcn : 0;
            m_discard(m_discardContext, lcn + skip, len - skip);
        }
    }
    m_alloc->ReleaseRunsFrom(runs, named);
    fork->totalBlocks = named;
    if (st) {
        // Part of the way: the size follows the blocks the fork kept.
        const uint64_t end = uint64_t(named) * m_vh->blockSize;
        if (fork->logicalSize > end) fork->logicalSize = end;
        MarkSpecial(fileId);
    }
    return st;
}

// Allocates the missing blocks, rewrites the record that held the old end and inserts overflow
// records for the rest. totalBlocks is raised only once all records are in place; the logical size
// is left to ResizeFork.
api::status_t CHfsForks::Grow(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                              uint32_t newBlocks) {
    const uint32_t old = fork->totalBlocks;
    const uint32_t want = newBlocks - old;
    if (fileId == HFS_ID_EXTENTS && fork->extents[7].blockCount) {
        // Eight extents in use: only the last one can grow, in place.
        HfsExtentDescriptor& last = fork->extents[7];
        // Computed in 64 bits so that the range check cannot wrap.
        const uint64_t next = uint64_t(last.startBlock) + last.blockCount;
        if (next + want > m_vh->totalBlocks || !m_alloc->Bitmap()->IsFree(next, want))
            return api::ERR_FS_NOCLUSTERS;
        m_alloc->Bitmap()->MarkUsed(next, want);
        last.blockCount += want;
        if (!runs->Add(old, uint32_t(next), want)) return API_ERR(m_log, api::ERR_NOMEMORY);
        fork->totalBlocks = newBlocks;
        return api::OK;
    }
    uint32_t hint = 0, recStart = 0;
    if (old) {
        uint32_t lcn = 0;
        // Loads the last record into runs, as it will be rebuilt from that list. The hint is the
        // device block after the fork's last one, so that the new space can continue the old
        // extent.
        api::status_t st = LoadExtents(runs, fork, forkType, fileId, old - 1, &lcn, nullptr, &recStart, nullptr);
        if (st) return st;
        hint = lcn + 1;
    }
    // The record that held the old end as it was, for the undo.
    HfsExtentDescriptor before[8];
    // Must be taken before the allocation, which adds the new blocks to runs. The inline extents
    // are copied from the fork record itself.
    CHfsAllocator::BuildExtentRecord(runs, recStart, before);
    if (recStart == 0) std::memcpy(before, fork->extents, sizeof(before));
    uint32_t extra = 0;
    api::status_t st = m_alloc->AllocateForFork(fileId, runs, old, hint, want, 0, &extra);
    if (st) return st;
    // Rewrite the record that held the old end, then add records for the rest.
    HfsExtentDescriptor rec[8];
    uint32_t covered = recStart + CHfsAllocator::BuildExtentRecord(runs, recStart, rec);
    // Where the fork ends if the rewritten first record is all that stays after a failed undo.
    const uint32_t firstEnd = covered;
    RecordStarts inserted(m_mm);
    if (recStart == 0) {
        std::memcpy(fork->extents, rec, sizeof(rec));
    } else {
        st = ReplaceOverflow(forkType, fileId, recStart, rec);
    }
    // Each record continues where the one before it ends. Growing to 40 blocks in extents of 2,
    // the inline record covers 16, and records follow at 16 and 32.
    while (!st && covered < newBlocks) {
        // The extents file cannot keep overflow records for itself, so if the new space does not
        // fit its inline extents the growth fails.
        if (!m_extents || fileId == HFS_ID_EXTENTS) {
            st = API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
            break;
        }
        const uint32_t n = CHfsAllocator::BuildExtentRecord(runs, covered, rec);
        HfsExtentKey key{HFS_EXTENT_KEY_MAX, forkType, 0, fileId, covered};
        st = m_extents->InsertRecord(&key, fileId, rec, sizeof(rec));
        // The undo knows only the starts in this list, so a record that cannot be noted is taken
        // out at once.
        if (!st && !inserted.Add(covered)) {
            (void)DeleteOverflow(forkType, fileId, covered);
            st = API_ERR(m_log, api::ERR_NOMEMORY);
        }
        covered += n;
    }
    if (st) {
        // Undo: the records made for this call go, the last one first, then
        // the record that held the old end is put back; only the blocks no
        // record names any more are freed. A record that cannot go keeps the
        // fork ending where it ends, never naming a block another file may
        // take next.
        uint32_t named = old;
        for (uint32_t i = inserted.Count(); i-- > 0;) {
            if (DeleteOverflow(forkType, fileId, inserted[i]) == api::OK) continue;
            // If the record at 16 covering 16 blocks cannot be deleted, the fork ends at 32 and
            // the rewritten first record has to stay, since it maps the blocks before 16.
            named = inserted[i] + CHfsAllocator::BuildExtentRecord(runs, inserted[i], rec);
            break;
        }
        // The old record is put back only when all inserted ones are gone; otherwise a hole would
        // open between it and the record that stayed.
        if (named == old) {
            if (recStart == 0) std::memcpy(fork->extents, before, sizeof(before));
            else if (ReplaceOverflow(forkType, fileId, recStart, before) != api::OK) named = firstEnd;
        }
        m_alloc->FreeRunsFrom(runs, named);
        // The fork kept some of the new blocks, so its count must cover them even though the call
        // fails.
        if (named != old) {
            fork->totalBlocks = named;
            MarkSpecial(fileId);
        }
        return st;
    }
    fork->totalBlocks = newBlocks;
    return api::OK;
}

// Sets the logical size and changes the allocation to match. A null runs is allowed and gets a
// list for this call only. A size above the volume's block count is refused before anything
// changes, and kept is written only after that check.
api::status_t CHfsForks::ResizeFork(CRunList* runs, HfsForkData* fork, uint8_t forkType, uint32_t fileId,
                                    uint64_t* newSize, uint32_t mode, uint32_t* kept) {
    if (HfsForkData* special = SpecialFork(fileId)) fork = special;
    if (!fork) return API_ERR(m_log, api::ERR_INVALIDARG);
    TempRuns temp(m_mm, runs);
    const uint32_t bs = m_vh->blockSize;
    // Rounds up to whole blocks: with 4096-byte blocks, 8192 bytes need 2 and 8193 need 3.
    const uint64_t blocks64 = (*newSize + bs - 1) / bs;
    if (blocks64 > m_vh->totalBlocks) return api::ERR_FS_NOCLUSTERS;
    const uint32_t newBlocks = uint32_t(blocks64);
    if (kept) *kept = 0;
    api::status_t st = api::OK;
    if (newBlocks < fork->totalBlocks) {
        // The size grows inside blocks the fork already has, so the spare ones stay and kept
        // remains 0.
        if (mode == HFS_RESIZE_KEEP_GROWN && *newSize > fork->logicalSize) {
            // nothing is freed
        } else if (mode != HFS_RESIZE_FREE) {
            // Tells the caller that the fork now holds more blocks than its size needs.
            if (kept) *kept = 1;
        } else {
            st = Shrink(temp.use, fork, forkType, fileId, newBlocks);
        }
    } else if (newBlocks > fork->totalBlocks) {
        st = Grow(temp.use, fork, forkType, fileId, newBlocks);
    }
    // The new size is set only after the blocks have been changed; on a failure part of the way,
    // Shrink and Grow have already adjusted the fork themselves.
    if (st) return st;
    fork->logicalSize = *newSize;
    MarkSpecial(fileId);
    return api::OK;
}

} // namespace VORN
