// ReFS v3 checkpoints: the reference table check, the choice of the newer
// of the two slots at mount, its rewrite into the other slot, and the body
// a checkpoint is written with.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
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
    return RewriteCheckpoint();
}

api::status_t CFileSystemRefs::RewriteCheckpoint() {
    if (m_io.readOnly) return api::OK;
    const RefsCheckpointSlot& slot = m_slots[m_nextSlot];
    FillHeader(m_checkpoint, REFS_CHECKPOINT_SIGNATURE, slot.cluster);
    api::status_t st = ChecksumBlock(m_checkpoint, ClusterBytes(), slot.cluster, api::GetLe32(m_checkpoint, kDescOffset),
                                     api::GetLe32(m_checkpoint, kDescLength), false);
    if (!st) st = WriteClusters(slot.cluster, slot.clusters, m_checkpoint);
    if (!st) st = m_io.device->Flush();
    if (st) return API_ERR(m_log, st);
    m_nextSlot ^= 1;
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

} // namespace VORN
