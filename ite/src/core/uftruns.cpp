// Byte ranges of a file through its run list, straight on the source or
// the target device: reads zero-fill sparse runs, writes pass them over.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/lznt1.h"
#include "ite/filetree.h"

namespace ite {

namespace {

// Maps byte ranges of a file onto device positions and reads or writes them there. WalkRuns steps
// through the run list and hands each piece to a callback; the read, write and compression-unit
// methods differ in what their callback does. Side pairs a device with the cluster geometry that
// turns a cluster number into a byte offset, so both must describe the same volume. Sparse pieces
// arrive with ~0 as position and reach no device.
struct Side {
    api::IDeviceRWBlock* device;
    uint64_t clusterSize;
    uint64_t base; // byte offset of cluster 0
    uint32_t sectorSize;
};

// Calls fn(device offset or ~0 for sparse, buffer position, bytes) for each piece.
template <class F>
api::status_t WalkRuns(const AttrRecord* first, const Side& s, uint64_t offset, uint64_t length, F&& fn) {
    // filePos is the file offset where the current run starts, done the bytes already handed out.
    // With 4096-byte clusters and runs of 2 and 3 clusters, offset 10000 and length 4000 skip the
    // first run (8192 bytes) and give one piece of 4000 bytes, 1808 bytes into the second.
    uint64_t filePos = 0, done = 0;
    for (const AttrRecord* r = first; r && done < length; r = r->next) {
        // A file's runs may span several records; the chain ends at the first one not tagged as a
        // continuation.
        if (r != first && r->tag != FATR_EXT_NEXT) break;
        const RunWord* rl = RunListOf(r);
        if (!rl) break;
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0] && done < length; ++i) {
            const uint64_t runBytes = uint64_t(runs[i].length) * s.clusterSize;
            const uint64_t at = offset + done;
            if (at >= filePos + runBytes) {
                filePos += runBytes;
                continue;
            }
            const uint64_t into = at - filePos;
            const uint64_t n = std::min(runBytes - into, length - done);
            const uint64_t dev = runs[i].first == SPARSE_RUN ? ~0ull : s.base + uint64_t(runs[i].first) * s.clusterSize + into;
            const api::status_t st = fn(dev, done, n);
            if (st != api::OK) return st;
            done += n;
            filePos += runBytes;
        }
    }
    // Runs that end before the range does also give OK.
    return api::OK;
}

} // namespace

// A nonzero side reads this tree's volume, zero the target tree's; geometry and device are
// switched together.
api::status_t UFileTree::ReadByRuns(int side, uint64_t offset, uint64_t length, const AttrRecord* runList,
                                    uint8_t* buffer, uint64_t* done) {
    UFileTree* geo = side ? this : m_target;
    api::IDeviceRWBlock* dev = side ? (m_sourceDevice ? m_sourceDevice : m_current) : m_targetDevice;
    if (!geo || !dev || !geo->m_clusterSize || !RunListOf(runList)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const Side s{dev, geo->m_clusterSize, uint64_t(geo->m_cluster0Sector) * geo->m_sectorSize, geo->m_sectorSize};
    // Clearing first means sparse pieces and bytes past the last run need no further work.
    std::memset(buffer, 0, length);
    uint64_t got = 0;
    const api::status_t st = WalkRuns(runList, s, offset, length, [&](uint64_t at, uint64_t pos, uint64_t n) {
        got = pos + n;
        if (at == ~0ull) return api::OK;
        const api::status_t rs = dev->ReadBytes(&at, buffer + pos, n, 0);
        return rs == api::OK ? api::OK : API_ERR(m_log, rs);
    });
    if (done) *done = got;
    return st;
}

api::status_t UFileTree::WriteByRuns(int side, uint64_t offset, uint64_t length, const AttrRecord* runList,
                                     const uint8_t* buffer) {
    UFileTree* geo = side ? this : m_target;
    api::IDeviceRWBlock* dev = side ? (m_sourceDevice ? m_sourceDevice : m_current) : m_targetDevice;
    if (!geo || !dev || !geo->m_clusterSize || !RunListOf(runList)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const Side s{dev, geo->m_clusterSize, uint64_t(geo->m_cluster0Sector) * geo->m_sectorSize, geo->m_sectorSize};
    return WalkRuns(runList, s, offset, length, [&](uint64_t at, uint64_t pos, uint64_t n) {
        if (at == ~0ull) return api::OK;
        const api::status_t ws = dev->WriteBytes(&at, buffer + pos, n, 0);
        return ws == api::OK ? api::OK : API_ERR(m_log, ws);
    });
}

// Reads the unit with the given index and tells its form from how many bytes are stored: a full
// unit is plain data, none means zeros, anything between is taken as compressed. The buffer must
// hold a whole unit, and the first two forms report a whole unit even past the file's end.
api::status_t UFileTree::ReadCompressionUnit(uint64_t fileSize, const AttrRecord* runList, uint8_t* buffer,
                                             uint64_t unit, uint64_t* length) {
    api::IDeviceRWBlock* dev = m_sourceDevice ? m_sourceDevice : m_current;
    if (!dev || !m_clusterSize || !RunListOf(runList) || !buffer || !length) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t unitBytes = COMPRESSION_UNIT_CLUSTERS * m_clusterSize;
    const Side s{dev, m_clusterSize, uint64_t(m_cluster0Sector) * m_sectorSize, m_sectorSize};
    // The unit's stored clusters, one after the other.
    uint64_t stored = 0;
    api::status_t st = WalkRuns(runList, s, unit * unitBytes, unitBytes, [&](uint64_t at, uint64_t, uint64_t n) {
        if (at == ~0ull) return api::OK;
        const api::status_t rs = dev->ReadBytes(&at, buffer + stored, n, 0);
        if (rs != api::OK) return API_ERR(m_log, rs);
        stored += n;
        return api::OK;
    });
    if (st != api::OK) return st;
    *length = unitBytes;
    if (stored == unitBytes) return api::OK;
    if (stored == 0) {
        std::memset(buffer, 0, unitBytes);
        return api::OK;
    }
    // Fewer clusters than the unit holds: one compressed unit.
    auto* packed = static_cast<uint8_t*>(m_mm->Alloc(stored, 0));
    if (!packed) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The decompressor writes into buffer, so its input has to be moved out first.
    std::memcpy(packed, buffer, stored);
    const uint64_t start = unit * unitBytes;
    // The last unit yields just the file's remaining bytes: with units of 65536 bytes, a file of
    // 100000 expects 34464 from unit 1.
    const uint64_t expect = fileSize > start && fileSize - start < unitBytes ? fileSize - start : unitBytes;
    uint32_t produced = 0;
    if (VORN::Lznt1Decompress(nullptr, buffer, static_cast<uint32_t>(expect), packed, static_cast<uint32_t>(stored),
                              &produced) == VORN::LZNT1_OK)
        *length = produced;
    else
        *length = stored; // left as read
    m_mm->Free(packed);
    return api::OK;
}

} // namespace ite
