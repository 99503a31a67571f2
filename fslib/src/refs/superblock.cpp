// ReFS v3 superblocks: the checksum seal of one-cluster metadata blocks,
// the choice of the newest of the three copies and their repair, and the
// copies a format writes.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"

namespace VORN {

namespace {

// Keeps the superblock in three copies, each stamped with its own cluster number and sealed by a
// checksum stored inside the block itself. Reading validates each copy, takes the one with the
// highest sequence and, on a writable volume, rewrites the others from it when the three do not
// agree. Formatting zeroes the two slots first and writes the copies that point to them
// afterwards. Both paths stamp the header with FillHeader before ChecksumBlock seals it, since the
// checksum covers the header, and both leave the slots and sequence in the volume object.
constexpr uint32_t kSuperSequence = 104;
constexpr uint32_t kSuperSlotList = 112;
constexpr uint32_t kSuperSlotCount = 116;
constexpr uint32_t kSuperDescOffset = 120;
constexpr uint32_t kSuperDescLength = 124;
constexpr uint32_t kSuperGuid = 80;
// Where a format puts the list, and the lowest offset accepted on reading. Its two 8-byte entries
// fill 192 to 207, so the descriptor can start at 208.
constexpr uint32_t kSlotList = 192;
constexpr uint32_t kSelfDescriptor = 208;
constexpr uint8_t kFill = 0xEF;

} // namespace

// A one-cluster block has its cluster in the first address and zero in the other three;
// ReadSuperblock rejects a copy that differs.
void CFileSystemRefs::FillHeader(uint8_t* block, uint32_t signature, uint64_t cluster) {
    const uint64_t addresses[4] = {cluster, 0, 0, 0};
    RefsFillNodeHeader(&m_io, block, addresses, signature, nullptr);
}

// Seals the block or verifies it, by verify. The descriptor lies inside the checksummed bytes, so
// both directions compute with it zeroed and fill it in afterwards. Verifying therefore writes to
// the block too: it puts back the cluster number and checksum info, and leaves the rest of the
// descriptor zero, even on a mismatch.
api::status_t CFileSystemRefs::ChecksumBlock(uint8_t* block, uint32_t length, uint64_t firstCluster,
                                             uint32_t descOffset, uint32_t descLength, bool verify) {
    const api::status_t badDescriptor = verify ? REFS_CHECKSUM_MISMATCH : REFS_NO_ROOT_GROWTH;
    // On reading, offset and length come from the block itself. The offset is tested first so that
    // the subtraction cannot wrap.
    if (descLength < REFS_PAGE_REFERENCE_INFO + REFS_CHECKSUM_INFO_HEADER || descOffset > length ||
        descLength > length - descOffset)
        return badDescriptor;
    uint8_t* descriptor = block + descOffset;
    uint8_t* info = descriptor + REFS_PAGE_REFERENCE_INFO;
    const uint8_t type = m_io.clusterShift == 12 ? REFS_CHECKSUM_CRC32C : REFS_CHECKSUM_CRC64;
    const RefsChecksumMethods* m = RefsMetaChecksumMethods(type);
    if (!verify) {
        // The size checks come before the descriptor is cleared, so a refused seal leaves the
        // block unchanged.
        const uint64_t values = m->valueBytes(&m_io.checksum, length);
        if (values > REFS_MAX_CHECKSUM_BYTES) return REFS_CHECKSUM_ERROR_DATA;
        if (values + REFS_PAGE_REFERENCE_INFO + REFS_CHECKSUM_INFO_HEADER > descLength) return badDescriptor;
        std::memset(descriptor, 0, descLength);
        // Built outside the block, because the descriptor must stay zero until the checksum is
        // computed.
        uint8_t header[REFS_CHECKSUM_INFO_HEADER + REFS_MAX_CHECKSUM_BYTES] = {};
        m->fillInfo(&m_io.checksum, header, length);
        m->computeInfo(&m_io.checksum, block, length, header, 0);
        api::PutLe64(descriptor, firstCluster);
        std::memcpy(info, header, REFS_CHECKSUM_INFO_HEADER + values);
        return api::OK;
    }
    const uint32_t o = info[3], n = api::GetLe32(info, 4);
    // Summed in 64 bits, so a huge stored length cannot wrap and pass the check.
    if (uint64_t{REFS_PAGE_REFERENCE_INFO} + o + n > descLength || o + uint64_t{n} == 0) return badDescriptor;
    if (n > REFS_MAX_CHECKSUM_BYTES) return REFS_CHECKSUM_ERROR_DATA;
    // The stored values must be of the volume's method and cover the block
    // exactly; anything else cannot match.
    if (info[2] != type || o != REFS_CHECKSUM_INFO_HEADER || m->valueBytes(&m_io.checksum, length) != n)
        return REFS_CHECKSUM_MISMATCH;
    uint8_t kept[REFS_BLOCK_REFERENCE_BYTES + REFS_MAX_CHECKSUM_BYTES];
    const uint32_t keptBytes = REFS_CHECKSUM_INFO_HEADER + n;
    std::memcpy(kept, info, keptBytes);
    std::memset(descriptor, 0, descLength);
    uint32_t mode = REFS_VERIFY_PLAIN;
    const api::status_t st = m->verify(&m_io.checksum, block, length, kept + REFS_CHECKSUM_INFO_HEADER, 0, &mode,
                                       nullptr, nullptr);
    api::PutLe64(descriptor, firstCluster);
    std::memcpy(info, kept, keptBytes);
    return st ? REFS_CHECKSUM_MISMATCH : api::OK;
}

// Loads the slots, sequence and volume signature from the newest valid copy. Fails only when
// memory runs out or no copy is valid; a failed repair is just logged.
api::status_t CFileSystemRefs::ReadSuperblock() {
    m_formatSlotsLaid = false;
    const uint32_t bytes = ClusterBytes();
    auto* newest = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    auto* other = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!newest || !other) {
        m_memMgr->Free(newest);
        m_memMgr->Free(other);
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    const uint64_t copies[3] = {REFS_SUPERBLOCK_CLUSTER, m_clusters - 2, m_clusters - 3};
    int chosen = -1;
    bool valid[3] = {};
    uint64_t sequences[3] = {};
    m_identicalCopies = 0;
    for (int i = 0; i < 3; ++i) {
        // The first buffer is reused until a copy is valid; from then on it holds the best copy so
        // far and later ones are read into the second.
        uint8_t* b = chosen < 0 ? newest : other;
        // A shift above 7 means at least 256 bytes, enough for the fixed fields read below. Up to
        // three clusters, the positions counted from the end would wrap or fall on cluster 0, so
        // nothing is read.
        bool ok = m_io.clusterShift > 7 && m_clusters > 3 && ReadClusters(copies[i], 1, b) == api::OK &&
                  ChecksumBlock(b, bytes, copies[i], api::GetLe32(b, kSuperDescOffset),
                                api::GetLe32(b, kSuperDescLength), true) == api::OK;
        RefsBlockHeader h{};
        // The header must name the cluster it was read from, so a copy that landed elsewhere is
        // refused.
        if (ok) ok = RefsReadBlockHeader(b, bytes, &h) && h.addresses[0] == copies[i] && !h.addresses[1] &&
                     !h.addresses[2] && !h.addresses[3] && h.version != 0;
        const uint32_t list = ok ? api::GetLe32(b, kSuperSlotList) : 0;
        if (ok) ok = list >= kSlotList && api::GetLe32(b, kSuperSlotCount) == 2 && uint64_t{list} + 16 <= bytes;
        if (ok) {
            for (int s = 0; s < 2 && ok; ++s) {
                const uint64_t c = api::GetLe64(b, list + 8 * s);
                ok = c > REFS_SUPERBLOCK_CLUSTER && c <= m_clusters - 3;
            }
        }
        if (!ok) {
            std::memset(b, kFill, bytes);
            continue;
        }
        valid[i] = true;
        sequences[i] = api::GetLe64(b, kSuperSequence);
        // Ties keep the earlier copy and are counted by sequence alone. Sequences 7, 9, 9 choose
        // the second copy and end with a count of 2.
        if (chosen < 0) {
            chosen = i;
            m_identicalCopies = 1;
        } else if (sequences[i] > sequences[chosen]) {
            std::memcpy(newest, other, bytes);
            chosen = i;
            m_identicalCopies = 1;
        } else if (sequences[i] == sequences[chosen]) {
            ++m_identicalCopies;
        }
    }
    if (chosen < 0) {
        m_memMgr->Free(newest);
        m_memMgr->Free(other);
        return REFS_DISK_CORRUPT;
    }
    m_io.volumeSignature = RefsVolumeSignature(newest + kSuperGuid);
    m_superSequence = sequences[chosen];
    // The valid flags are needed because a rejected copy leaves its sequence at 0.
    const bool allEqual = valid[0] && valid[1] && valid[2] && sequences[0] == sequences[1] &&
                          sequences[1] == sequences[2];
    if (!allEqual && !m_io.readOnly) {
        for (int i = 0; i < 3; ++i) {
            if (i == chosen) continue;
            std::memcpy(other, newest, bytes);
            // The copied header and checksum belong to the chosen copy's cluster, so both are made
            // anew for this one.
            FillHeader(other, REFS_SUPERBLOCK_SIGNATURE, copies[i]);
            api::status_t st = ChecksumBlock(other, bytes, copies[i], api::GetLe32(other, kSuperDescOffset),
                                             api::GetLe32(other, kSuperDescLength), false);
            if (!st) st = WriteClusters(copies[i], 1, other);
            if (st && m_log)
                m_log->Print(api::LOG_W, 0, "ReFS superblock copy at cluster %llu not rewritten (%08X)",
                             static_cast<unsigned long long>(copies[i]), static_cast<unsigned>(st));
        }
    }
    const uint32_t list = api::GetLe32(newest, kSuperSlotList);
    for (int s = 0; s < 2; ++s) m_slots[s] = {api::GetLe64(newest, list + 8 * s), 1};
    m_memMgr->Free(newest);
    m_memMgr->Free(other);
    return api::OK;
}

// Lays out two zeroed slots and three superblocks with sequence 1. The slots and the laid flag are
// set only after every write has succeeded.
api::status_t CFileSystemRefs::WriteFormatSuperblocks(const uint8_t guid[16]) {
    m_formatSlotsLaid = false;
    const uint64_t n = m_clusters;
    if (n < 40) return API_ERR(m_log, api::ERR_INVALIDARG);
    // About 1% and 12% into the space after cluster 36, then rounded down to a node boundary. For
    // 10036 clusters that is 136 and 1236, or 128 and 1232 with 16 clusters per node.
    uint64_t slots[2] = {36 + (n - 36) / 100, 36 + 12 * (n - 36) / 100};
    for (uint64_t& s : slots) s -= s % m_clustersPerNode;
    // On small volumes the two can coincide: 40 clusters give 36 for both and are refused.
    if (!(slots[0] < slots[1] && slots[1] < n - 3)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t bytes = ClusterBytes();
    // Zeroed because the buffer first wipes the slots and then becomes the superblock, whose unset
    // fields must be zero.
    auto* b = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
    if (!b) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint64_t s : slots)
        for (uint32_t c = 0; c < m_clustersPerNode && !st; ++c) st = WriteClusters(s + c, 1, b);
    if (!st) {
        std::memcpy(b + kSuperGuid, guid, 16);
        m_io.volumeSignature = RefsVolumeSignature(guid);
        api::PutLe64(b + kSuperSequence, 1);
        api::PutLe32(b + kSuperSlotList, kSlotList);
        api::PutLe32(b + kSuperSlotCount, 2);
        api::PutLe32(b + kSuperDescOffset, kSelfDescriptor);
        api::PutLe32(b + kSuperDescLength, REFS_BLOCK_REFERENCE_BYTES);
        api::PutLe64(b + kSlotList, slots[0]);
        api::PutLe64(b + kSlotList + 8, slots[1]);
        for (uint64_t c : {REFS_SUPERBLOCK_CLUSTER, n - 2, n - 3}) {
            FillHeader(b, REFS_SUPERBLOCK_SIGNATURE, c);
            st = ChecksumBlock(b, bytes, c, kSelfDescriptor, REFS_BLOCK_REFERENCE_BYTES, false);
            if (!st) st = WriteClusters(c, 1, b);
            if (st) break;
        }
    }
    m_memMgr->Free(b);
    if (st) return API_ERR(m_log, st);
    m_slots[0] = {slots[0], 1};
    m_slots[1] = {slots[1], 1};
    m_superSequence = 1;
    m_formatSlotsLaid = true;
    return api::OK;
}

} // namespace VORN
