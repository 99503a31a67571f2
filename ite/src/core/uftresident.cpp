// Small-file data kept in the tree: the first bytes of files up to the
// resident-data limit, read after the scan in ascending cluster order.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/filetree.h"

namespace ite {

// Collects the place of small files' data during a scan and later copies the bytes into the tree.
// QueueResident appends entries to a growing array; SaveAsResident sorts it by first cluster,
// reads each entry through ReadByRuns and stores the bytes behind the runs in the entry's own
// record, then empties the queue. An entry keeps a bare pointer, so its record must stay in place
// until SaveAsResident has run.
struct UFileTree::ResidentEntry {
    uint32_t first;
    uint32_t length;
    AttrRecord* record;
};

api::status_t UFileTree::QueueResident(uint32_t firstCluster, uint32_t length, AttrRecord* record) {
    if (firstCluster == SPARSE_RUN) return api::OK;
    // Appended here and sorted once before reading: inserting each entry in
    // place would cost a move per queued file.
    if (m_residentCount % 1024 == 0) {
        // No capacity is stored: a count that is a multiple of 1024 means the array is full, so
        // with 1024 entries queued the next one moves it to 2048 slots. If the allocation fails,
        // the old array and count stay as they were.
        auto* grown = static_cast<ResidentEntry*>(m_mm->Alloc((m_residentCount + 1024) * sizeof(ResidentEntry), 0));
        if (!grown) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (m_residentCount) std::memcpy(grown, m_resident, m_residentCount * sizeof(ResidentEntry));
        m_mm->Free(m_resident);
        m_resident = grown;
    }
    m_resident[m_residentCount++] = {firstCluster, length, record};
    return api::OK;
}

// Reads the first bytes of a file from the runs in this one record; records linked behind it are
// not followed.
api::status_t UFileTree::ReadByRuns(const AttrRecord* runList, uint64_t length, uint8_t* buffer) {
    const RunWord* rl = RunListOf(runList);
    if (!rl || !m_current || !m_clusterSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
    const uint64_t base = uint64_t(m_cluster0Sector) * m_sectorSize;
    const uint32_t ss = m_sectorSize ? m_sectorSize : 512;
    uint64_t done = 0;
    for (uint32_t i = 0; i < rl[0] && done < length; ++i) {
        const uint64_t runBytes = uint64_t(runs[i].length) * m_clusterSize;
        const uint64_t n = std::min(runBytes, length - done);
        if (runs[i].first == SPARSE_RUN || runs[i].length == 0) {
            std::memset(buffer + done, 0, n);
        } else {
            // Whole sectors through the work buffer, the wanted bytes copied out.
            const uint64_t whole = (n + ss - 1) / ss * ss;
            // With 512-byte sectors, 700 wanted bytes become a 1024-byte read, and it is the
            // rounded size that must fit the work buffer.
            if (whole > m_workSize) return API_ERR(m_log, api::ERR_INVALIDARG);
            const uint64_t offset = base + uint64_t(runs[i].first) * m_clusterSize;
            const api::status_t st = m_current->ReadBytes(&offset, m_work, whole, 0);
            if (st != api::OK) return API_ERR(m_log, st);
            std::memmove(buffer + done, m_work, n);
        }
        done += n;
    }
    // Runs that end before length leave the rest as zeros.
    if (done < length) std::memset(buffer + done, 0, length - done);
    return api::OK;
}

api::status_t UFileTree::SaveAsResident() {
    if (!m_current) return api::OK;
    std::stable_sort(m_resident, m_resident + m_residentCount,
                     [](const ResidentEntry& a, const ResidentEntry& b) { return a.first < b.first; });
    uint64_t bytes = 0;
    uint8_t data[RESIDENT_LIMIT];
    for (uint32_t i = 0; i < m_residentCount; ++i) {
        const ResidentEntry& e = m_resident[i];
        const RunWord* rl = e.record ? RunListOf(e.record) : nullptr;
        if (!rl || !e.length || e.length > RESIDENT_LIMIT || !(m_scanFlags & SCAN_SMALL_DATA))
            return API_ERR(m_log, api::ERR_INVALIDARG);
        auto* tail = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(rl + 1)) + uint64_t(rl[0]) * sizeof(RunEntry);
        const uint8_t* end = reinterpret_cast<uint8_t*>(e.record) + e.record->size;
        // The record must have been made with room for the data behind its last run; otherwise the
        // copy would pass the record's end.
        if (tail > end || uint64_t(end - tail) < e.length) return API_ERR(m_log, api::ERR_INVALIDARG);
        // Reading into a local buffer first leaves the record untouched when a read fails.
        const api::status_t st = ReadByRuns(e.record, e.length, data);
        if (st != api::OK) return st;
        std::memcpy(tail, data, e.length);
        bytes += e.length;
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "SaveAsResident clusters %d size %lld", static_cast<int>(m_residentCount),
                     static_cast<long long>(bytes));
    m_mm->Free(m_resident);
    m_resident = nullptr;
    m_residentCount = 0;
    return api::OK;
}

} // namespace ite
