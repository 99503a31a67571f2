// exFAT upcase table: decompression of the stored table, its checksum, and
// the built-in table as the read-only fallback.
#include <cstring>
#include "api/trace.h"
#include "fslib/exfat.h"
#include "fslib/upcase.h"

namespace VORN {

// Expands stored 16-bit units into table. The unit 0xFFFF announces a run of characters that map
// to themselves, and the next unit is its length; other units are mappings for the current
// position. Thus 0xFFFF, 0x0061, 0x0041 fills 0 to 0x60 with themselves and maps 0x61 to 0x41.
// pendingRun and position belong to the caller and carry over between calls, since a cluster may
// end between the marker and its length.
bool DecompressUpcaseTable(const uint8_t* stored, uint64_t bytes, bool* pendingRun, uint16_t* table,
                           uint32_t* position, api::ILog* log) {
    for (uint64_t i = 0; i + 1 < bytes; i += 2) {
        const uint16_t v = ExGet16(stored + i);
        if (*pendingRun) {
            *pendingRun = false;
            // Tested before the run is filled in, so that a damaged length cannot write past the
            // table.
            if (uint64_t(*position) + v > kUpcaseFlatSize) {
                if (log) {
                    log->Print(api::LOG_W, 0, "Invalid UpCase table (1)");
                    log->Print(api::LOG_W, 0, "Invalid UpCase table (1)");
                }
                return false;
            }
            for (uint32_t k = 0; k < v; ++k, ++*position) table[*position] = uint16_t(*position);
        } else if (v == 0xFFFF) {
            *pendingRun = true;
        } else {
            if (*position >= kUpcaseFlatSize) {
                if (log) {
                    log->Print(api::LOG_W, 0, "Invalid UpCase table (2)");
                    log->Print(api::LOG_W, 0, "Invalid UpCase table (1)");
                }
                return false;
            }
            table[(*position)++] = v;
        }
    }
    return true;
}

// Reads the stored table cluster by cluster along the FAT, expanding it and summing its bytes on
// the way. With fallback set, damage or a read error leads to the built-in table instead of a
// failure.
api::status_t CFileSystemExFat::LoadUpcase(const uint8_t* entry, bool fallback) {
    if (!m_upcase) m_upcase = static_cast<uint16_t*>(m_memMgr->Alloc(kUpcaseFlatSize * 2, 0));
    if (!m_upcase) return api::ERR_NOMEMORY;
    const uint32_t stored = ExGet32(entry + 4);
    const uint64_t length = ExGet64(entry + 24);
    uint32_t cluster = ExGet32(entry + 20);
    api::status_t st = api::OK;
    uint32_t position = 0, sum = 0;
    bool pending = false;
    if (length >> 32) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Invalid UpCase fat chain");
        st = api::ERR_INCONSISTENT;
    }
    uint64_t done = 0;
    ExFatBlock* current = nullptr;
    uint32_t walked = 0;
    while (st == api::OK && done < length) {
        // Counting the clusters walked ends a chain that loops before length is reached.
        if (!IsValidCluster(cluster) || walked++ >= m_clusterCount) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Invalid UpCase fat chain");
            st = api::ERR_INCONSISTENT;
            break;
        }
        if ((st = ReadWriteClusters(cluster, 1, m_clusterBuffer, false))) break;
        const uint64_t n = length - done < m_clusterSize ? length - done : m_clusterSize;
        // The sum is rotated right by one bit before the byte is added, and covers the stored
        // bytes, not the expanded units. A sum of 1 and a byte of 2 give 0x80000002.
        for (uint64_t i = 0; i < n; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + m_clusterBuffer[i];
        if (!DecompressUpcaseTable(m_clusterBuffer, n, &pending, m_upcase, &position, m_log)) {
            st = api::ERR_INCONSISTENT;
            break;
        }
        done += n;
        // The last cluster's link is not needed, so it is not read.
        if (done >= length) break;
        if ((st = GetFat(cluster, &cluster, &current))) break;
        if (cluster >= EXFAT_CHAIN_END) break;
    }
    if (current && !current->dirty) ReleaseBlock(&m_fatCache, current);
    if (st == api::OK && sum != stored) {
        if (m_log) m_log->Print(api::LOG_T, 6, "CheckSum failed for UpCase table (%x!=%x)", stored, sum);
        st = api::ERR_INCONSISTENT;
    }
    if (st == api::OK) {
        // Units the table does not reach map to themselves.
        for (uint32_t i = position; i < kUpcaseFlatSize; ++i) m_upcase[i] = uint16_t(i);
        return api::OK;
    }
    // Lack of memory says nothing about the stored table, so it is still reported.
    if (fallback && st != api::ERR_NOMEMORY) {
        BuildUpcaseTable(m_upcase);
        return api::OK;
    }
    return API_ERR(m_log, st);
}

} // namespace VORN
