// Byte ranges of a file through its run list, straight on the source or
// the target device: reads zero-fill sparse runs, writes pass them over.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "ite/filetree.h"

namespace ite {

namespace {

struct Side {
    api::IDeviceRWBlock* device;
    uint64_t clusterSize;
    uint64_t base; // byte offset of cluster 0
    uint32_t sectorSize;
};

// Calls fn(device offset or ~0 for sparse, buffer position, bytes) for each piece.
template <class F>
api::status_t WalkRuns(const AttrRecord* first, const Side& s, uint64_t offset, uint64_t length, F&& fn) {
    uint64_t filePos = 0, done = 0;
    for (const AttrRecord* r = first; r && done < length; r = r->next) {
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
    return api::OK;
}

} // namespace

api::status_t UFileTree::ReadByRuns(int side, uint64_t offset, uint64_t length, const AttrRecord* runList,
                                    uint8_t* buffer, uint64_t* done) {
    UFileTree* geo = side ? this : m_target;
    api::IDeviceRWBlock* dev = side ? (m_sourceDevice ? m_sourceDevice : m_current) : m_targetDevice;
    if (!geo || !dev || !geo->m_clusterSize || !RunListOf(runList)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const Side s{dev, geo->m_clusterSize, uint64_t(geo->m_cluster0Sector) * geo->m_sectorSize, geo->m_sectorSize};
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

} // namespace ite
