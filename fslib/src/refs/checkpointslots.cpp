// ReFS v3 checkpoints: the reference table check, the choice of the newer
// of the two slots at mount, its rewrite into the other slot, the body a
// checkpoint is written with, and the writer that makes the root tables'
// new state durable.
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refslog.h"
#include "fslib/refslogrefs.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {

constexpr uint32_t kLevel = 80;
constexpr uint32_t kMajor = 84;
constexpr uint32_t kMinor = 86;
constexpr uint32_t kDescOffset = 88;
constexpr uint32_t kDescLength = 92;
constexpr uint32_t kGeneration = 16;
constexpr uint32_t kAllocGeneration = 104;
constexpr uint32_t kLsn = 112;
constexpr uint32_t kBlobOffset = 136;
constexpr uint32_t kBlobLength = 140;
constexpr uint32_t kCount = 144;
constexpr uint32_t kOffsets = 148;
constexpr uint8_t kFill = 0xEF;

// Bytes of a reference whose checksum byte count is at ref + 36.
uint64_t ReferenceBytes(const uint8_t* ref) { return 40 + uint64_t{api::GetLe32(ref, 36)}; }

} // namespace

bool CFileSystemRefs::CheckpointSound(const uint8_t* b, uint32_t bytes) const {
    const uint32_t count = api::GetLe32(b, kCount);
    // Fewer than the 13 roots the mount opens cannot be mounted.
    if (count < REFS_CHECKPOINT_ROOTS || count > bytes / 4) return false;
    const uint64_t first = 4 * uint64_t{count} + 152;
    if (uint64_t{kOffsets} + 4 * uint64_t{count} > bytes) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = api::GetLe32(b, kOffsets + 4 * i);
        if (at < first || at % 8 || uint64_t{at} + 40 > bytes || at + ReferenceBytes(b + at) > bytes) return false;
    }
    const uint32_t blob = api::GetLe32(b, kBlobOffset), blobLength = api::GetLe32(b, kBlobLength);
    if (blob > bytes || blobLength > bytes) return false;
    if (blobLength && (blob < first || uint64_t{blob} + blobLength > bytes)) return false;
    return true;
}

api::status_t CFileSystemRefs::ReadCheckpoint() {
    m_adopted = false;
    m_formatSlotsLaid = false;
    const uint32_t bytes = ClusterBytes();
    uint8_t* second = nullptr;
    int chosen = -1;
    for (int s = 0; s < 2; ++s) {
        uint8_t* b = m_checkpoint;
        if (chosen >= 0) {
            if (!second) second = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
            if (!second) return API_ERR(m_log, api::ERR_NOMEMORY);
            b = second;
        }
        if (api::status_t st = ReadClusters(m_slots[s].cluster, m_slots[s].clusters, b)) {
            m_memMgr->Free(second);
            return API_ERR(m_log, st);
        }
        const bool valid = ChecksumBlock(b, bytes, m_slots[s].cluster, api::GetLe32(b, kDescOffset),
                                         api::GetLe32(b, kDescLength), true) == api::OK &&
                           CheckpointSound(b, bytes);
        if (!valid) {
            std::memset(b, kFill, bytes);
            continue;
        }
        if (chosen < 0) {
            chosen = s;
        } else if (api::GetLe64(b, kGeneration) > api::GetLe64(m_checkpoint, kGeneration)) {
            std::memcpy(m_checkpoint, b, bytes);
            chosen = s;
        }
    }
    m_memMgr->Free(second);
    if (chosen < 0) {
        std::memset(m_checkpoint, 0, m_io.nodeBytes);
        return REFS_DISK_CORRUPT;
    }
    m_nextSlot = 1 - chosen;
    if (api::GetLe16(m_checkpoint, kLevel) > 0) return REFS_UNKNOWN_REVISION;
    m_io.sequence[0] = api::GetLe64(m_checkpoint, kGeneration);
    m_allocGeneration = api::GetLe64(m_checkpoint, kAllocGeneration);
    m_checkpointLsn = api::GetLe64(m_checkpoint, kLsn);
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
        const uint8_t* ref = m_checkpoint + api::GetLe32(m_checkpoint, kOffsets + 4 * i);
        const uint64_t n = ReferenceBytes(ref);
        // A root the block could not be written back with.
        if (n > REFS_BLOCK_REFERENCE_BYTES) return API_ERR(m_log, REFS_DISK_CORRUPT);
        std::memset(m_rootRefs[i], 0, REFS_BLOCK_REFERENCE_BYTES);
        std::memcpy(m_rootRefs[i], ref, n);
    }
    const uint32_t count = api::GetLe32(m_checkpoint, kCount);
    m_extraCount = 0;
    m_extraBytes = 0;
    if (m_extra) m_memMgr->Free(m_extra), m_extra = nullptr;
    if (count > REFS_CHECKPOINT_ROOTS) {
        uint64_t total = 0;
        for (uint32_t i = REFS_CHECKPOINT_ROOTS; i < count; ++i)
            total += ReferenceBytes(m_checkpoint + api::GetLe32(m_checkpoint, kOffsets + 4 * i));
        m_extra = static_cast<uint8_t*>(m_memMgr->Alloc(total, 0));
        if (!m_extra) return API_ERR(m_log, api::ERR_NOMEMORY);
        for (uint32_t i = REFS_CHECKPOINT_ROOTS; i < count; ++i) {
            const uint8_t* ref = m_checkpoint + api::GetLe32(m_checkpoint, kOffsets + 4 * i);
            std::memcpy(m_extra + m_extraBytes, ref, ReferenceBytes(ref));
            m_extraBytes += static_cast<uint32_t>(ReferenceBytes(ref));
        }
        m_extraCount = count - REFS_CHECKPOINT_ROOTS;
    }
    if (api::status_t st = RewriteCheckpoint()) return st;
    m_adopted = true;
    return api::OK;
}

api::status_t CFileSystemRefs::RewriteCheckpoint() {
    if (m_io.readOnly) return api::OK;
    if (api::status_t st = SealAndWriteCheckpoint(m_checkpoint)) return st;
    m_nextSlot ^= 1;
    return api::OK;
}

api::status_t CFileSystemRefs::SealAndWriteCheckpoint(uint8_t* block) {
    const RefsCheckpointSlot& slot = m_slots[m_nextSlot];
    FillHeader(block, REFS_CHECKPOINT_SIGNATURE, slot.cluster);
    api::status_t st = ChecksumBlock(block, ClusterBytes(), slot.cluster, api::GetLe32(block, kDescOffset),
                                     api::GetLe32(block, kDescLength), false);
    if (!st) st = WriteClusters(slot.cluster, slot.clusters, block);
    if (!st) st = m_io.device->Flush();
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemRefs::FillCheckpointBody(uint8_t* b, const uint8_t* const roots[REFS_CHECKPOINT_ROOTS]) {
    const uint32_t x = m_extraCount;
    const uint32_t desc = (4 * x + 215) & ~7u;
    // Every extra reference takes its size rounded up to 8.
    uint64_t end = desc + uint64_t{REFS_BLOCK_REFERENCE_BYTES} * (REFS_CHECKPOINT_ROOTS + 1);
    for (uint32_t i = 0, at = 0; i < x; ++i) {
        const uint64_t n = ReferenceBytes(m_extra + at);
        end += (n + 7) & ~uint64_t{7};
        at += static_cast<uint32_t>(n);
    }
    if (end > ClusterBytes()) return API_ERR(m_log, REFS_DISK_CORRUPT);
    api::PutLe64(b + kGeneration, m_io.sequence[0]);
    api::PutLe64(b + kAllocGeneration, m_allocGeneration);
    api::PutLe64(b + kLsn, m_checkpointLsn);
    api::PutLe32(b + kCount, REFS_CHECKPOINT_ROOTS + x);
    api::PutLe16(b + kMajor, 3);
    api::PutLe16(b + kMinor, 1);
    api::PutLe32(b + kDescLength, REFS_BLOCK_REFERENCE_BYTES);
    api::PutLe32(b + kDescOffset, desc);
    api::PutLe32(b + kBlobOffset, 0);
    api::PutLe32(b + kBlobLength, 0);
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) {
        const uint32_t at = desc + REFS_BLOCK_REFERENCE_BYTES * (i + 1);
        api::PutLe32(b + kOffsets + 4 * i, at);
        if (roots && roots[i]) std::memcpy(b + at, roots[i], REFS_BLOCK_REFERENCE_BYTES);
    }
    uint32_t place = desc + REFS_BLOCK_REFERENCE_BYTES * (REFS_CHECKPOINT_ROOTS + 1);
    for (uint32_t i = 0, at = 0; i < x; ++i) {
        const uint32_t n = static_cast<uint32_t>(ReferenceBytes(m_extra + at));
        api::PutLe32(b + kOffsets + 4 * (REFS_CHECKPOINT_ROOTS + i), place);
        std::memcpy(b + place, m_extra + at, n);
        place += (n + 7) & ~7u;
        at += n;
    }
    return api::OK;
}

api::status_t CFileSystemRefs::SetRootTable(uint32_t index, CmsBPlusTable* table) {
    if (index >= REFS_CHECKPOINT_ROOTS) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_roots[index] = table;
    return api::OK;
}

api::status_t CFileSystemRefs::WriteCheckpoint(CmsTrCtx* tr, uint32_t flags) {
    const uint32_t asked = flags;
    if ((flags & ~REFS_CHECKPOINT_UNMOUNT) == REFS_CHECKPOINT_WRITE && m_io.readOnly) return api::OK;
    if (!m_checkpoint || !m_io.device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Without an adopted checkpoint the block would name roots nobody read.
    if (!m_adopted && (flags & REFS_CHECKPOINT_WRITE)) return API_ERR(m_log, REFS_VOLUME_FAILED);
    // A volume refusing writes writes nothing back either: what its tables
    // hold in memory (a refused replay's nodes, a half-done change) stays
    // there, and a final release only lets go.
    const bool refusing = RefsLogRefusesWrites(&m_io);
    if (refusing) {
        flags &= ~(REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_UNMOUNT);
        if (!flags) return API_ERR(m_log, REFS_VOLUME_FAILED);
    }
    // The block is built apart, so the adopted one stays as it was until
    // this one is on disk. Its memory comes first: without it nothing has
    // moved and the volume still takes writes.
    uint8_t* block = nullptr;
    if (flags & REFS_CHECKPOINT_WRITE) {
        block = static_cast<uint8_t*>(m_memMgr->Alloc(m_checkpointBytes, 0));
        if (!block) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // The write-back: every changed node at new clusters, each table's root
    // reference new. Nothing it writes is a place the adopted checkpoint's
    // trees use, so until the block below lands they stay whole on disk.
    const uint8_t* roots[REFS_CHECKPOINT_ROOTS];
    for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS; ++i) roots[i] = m_rootRefs[i];
    api::status_t result = api::OK;
    bool moved = false;
    // A first pass that keeps the group, then final passes until one writes
    // nothing: a write-back can change a table written before it (the rows
    // of the places its queued merges take). Changes that still come after
    // a few final passes never settle, and a block sealed then would name a
    // root as it stood before its last change: none is sealed.
    constexpr uint32_t kFinalPasses = 4;
    for (uint32_t pass = 0; !result && !refusing; ++pass) {
        if (pass > kFinalPasses) {
            result = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        const uint32_t mode = pass ? REFS_MODE_FINAL_PASS : REFS_MODE_KEEP_GROUP;
        uint32_t wrote = 0;
        // The places the passes before took are marked in the allocators'
        // cached rows (and the containers' records) only: into their tables
        // first, or the block would name nodes its own allocators call free.
        if (tr && m_global && !m_io.readOnly) {
            result = FlushAllocators(tr);
            if (result) break;
        }
        if (tr) tr->mode |= mode;
        // Tables whose roots live in rows go first, so that the roots
        // written below hold their final rows.
        for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS && !result && tr; ++i)
            if (m_roots[i]) result = m_roots[i]->WriteRowKeptTables(tr, &wrote);
        for (uint32_t i = 0; i < REFS_CHECKPOINT_ROOTS && !result; ++i) {
            if (!m_roots[i]) continue;
            if (!tr) {
                result = API_ERR(m_log, api::ERR_INVALIDARG);
                break;
            }
            uint8_t made[168];
            uint32_t length = 0, written = 0;
            result = m_roots[i]->WriteDirtyNodes(tr, made, &length, &written);
            if (result) break;
            wrote += written;
            if (length > REFS_BLOCK_REFERENCE_BYTES) {
                result = API_ERR(m_log, REFS_DISK_CORRUPT);
                break;
            }
            if (!length) continue;   // unchanged: the root kept stands
            std::memset(m_rootRefs[i], 0, REFS_BLOCK_REFERENCE_BYTES);
            std::memcpy(m_rootRefs[i], made, length);
            moved = true;
        }
        if (tr) tr->mode &= ~mode;
        if (pass && !wrote) break;
    }
    if (!result && tr) result = tr->Commit();
    // A table moved its root: the old one's places may be given back, so no
    // later checkpoint may be written from a state that stopped half way.
    if (result && moved) m_io.failed = true;
    const bool finalFlush = (asked & 3) == REFS_CHECKPOINT_RELEASE;
    if (result || (RefsLogRefusesWrites(&m_io) && !finalFlush)) {
        // A checkpoint never names a tree that did not reach the disk whole.
        if (!result) result = REFS_DEVICE_DATA_ERROR;
        flags &= ~REFS_CHECKPOINT_WRITE;
    }
    if (flags & REFS_CHECKPOINT_WRITE) {
        const uint64_t generation = m_io.sequence[0], checkpointLsn = m_checkpointLsn;
        api::status_t st = api::OK;
        // A generation that wrapped would order the block behind the older one.
        if (!st && generation == UINT64_MAX) st = REFS_DISK_CORRUPT;
        if (!st) {
            std::memcpy(block, m_checkpoint, m_checkpointBytes);
            m_io.sequence[0] = generation + 1;
            // Where a replay of the log would start from this checkpoint on.
            if (CLogRefs* log = RedoLog())
                if (const uint64_t lsn = log->GetOldestLsn()) m_checkpointLsn = lsn;
            st = FillCheckpointBody(block, roots);
        }
        // The nodes first: the block may only land once what it names is on disk.
        if (!st) st = m_io.device->Flush();
        // The places the previous checkpoint held back: the newest one on
        // disk names none of them, and nothing is placed again before this
        // block has landed (a failure stops every later write).
        // The unmount's own checkpoint follows one that took over places the
        // close had given back already: those are not given back again, the
        // other tables' are.
        const bool unmount = asked & REFS_CHECKPOINT_UNMOUNT;
        CollectGivenPlaces(true);
        if (!st) {
            for (CmsBPlusTable* t : m_roots)
                if (t && !(unmount && ClosedPlacesOf(t))) t->ReleaseHeldPlaces(tr);
            for (uint32_t i = 0; i < m_dirTableCount; ++i) m_dirTables[i].table->ReleaseHeldPlaces(tr);
        }
        // Given back for good: a later rollback of the caller's transaction
        // must not take them out of the free space again.
        if (!st && tr) st = tr->Commit();
        if (!st) st = SealAndWriteCheckpoint(block);
        if (st) {
            // The block on disk still names the LSN it named.
            m_io.sequence[0] = generation;
            m_checkpointLsn = checkpointLsn;
            m_io.failed = true;
            result = API_ERR(m_log, st);
        } else {
            m_memMgr->Free(m_checkpoint);
            m_checkpoint = block;
            block = nullptr;
            m_nextSlot ^= 1;
            m_formatSlotsLaid = false;   // a slot holds a checkpoint now
            // Neither checkpoint on disk names the places given back above:
            // their contents are nobody's.
            TrimGivenPlaces();
            // What the write-backs moved since: the checkpoint in the
            // other slot still names it.
            for (CmsBPlusTable* t : m_roots)
                if (t) t->HoldMovedPlaces();
            for (uint32_t i = 0; i < m_dirTableCount; ++i) m_dirTables[i].table->HoldMovedPlaces();
        }
    }
    CollectGivenPlaces(false);
    if (block) m_memMgr->Free(block);
    if (finalFlush && !m_io.readOnly) m_io.failed = true;
    return result;
}

api::status_t CFileSystemRefs::RequestCheckpoint(CmsTrCtx* tr, uint32_t flags) {
    uint32_t writer = flags & (REFS_CHECKPOINT_WRITE | REFS_CHECKPOINT_RELEASE);
    if (writer & REFS_CHECKPOINT_RELEASE) writer |= REFS_CHECKPOINT_KEEP;
    api::status_t st = WriteCheckpoint(tr, writer);
    if (!st && (flags & REFS_CHECKPOINT_TWICE)) st = WriteCheckpoint(tr, writer);
    return st;
}

} // namespace VORN
