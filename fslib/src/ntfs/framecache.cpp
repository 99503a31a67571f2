// The volume's shared buffers of attribute data (frame buffers, the
// one-frame cache, the cluster scratch) and the LZNT1 decoding of frames.
#include "api/trace.h"
#include <utility>
#include "fslib/lznt1.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsfile.h"

namespace VORN {

// Decodes and encodes LZNT1 frames, turning the codec's result codes into api status codes, and
// owns the buffers that work needs. One decoded frame is remembered under a key made from the
// file's record and sequence numbers: LookupFrameCache tests it and hands the cache out with its
// frame number cleared, and InvalidateFrames clears that number for a file from a given frame on.
// Buffers grow by allocating the new block before freeing the old, so a failed allocation leaves
// the old one usable, while a successful one ends the life of pointers handed out earlier.
api::status_t CFileSystemNtfs::DecompressFrame(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t inLength,
                                               uint32_t* produced) {
    *produced = 0;
    const int32_t rc = Lznt1Decompress(nullptr, out, capacity, in, inLength, produced);
    if (rc == LZNT1_OK) return api::OK;
    return rc == LZNT1_NULL_BUFFER ? api::ERR_INVALIDARG : api::ERR_INCONSISTENT;
}

namespace {

// The sequence number keeps a reused record number from hitting a stale frame.
uint64_t FrameKey(CFileRecord* file) {
    // The sequence number sits above the record number: record 5 with sequence 2 gives
    // 0x200000005. A null file gets 0xFFFFFFFF and no sequence.
    const uint8_t* base = file ? file->GetBase()->GetBuffer() : nullptr;
    return (file ? file->GetNumber() : 0xFFFFFFFFu) | (base ? uint64_t{NtfsGet16(base + NTFS_REC_SEQUENCE)} << 32 : 0);
}

} // namespace

bool CFileSystemNtfs::LookupFrameCache(CFileRecord* file, uint32_t frame, bool* compressed, uint32_t* allocated,
                                       NtfsFrameCache** cache) {
    const uint64_t key = FrameKey(file);
    const bool hit = m_frameCache.key == key && m_frameCache.frame == frame && frame != 0xFFFFFFFF;
    if (hit) {
        *compressed = m_frameCache.compressed != 0;
        *allocated = m_frameCache.allocated;
    } else {
        m_frameCache.key = key;
        *compressed = false;
        *allocated = 0;
    }
    // Cleared after a hit too, so the cache claims no frame while its buffers are in the caller's
    // hands. Unless the number is set again, the next lookup misses.
    m_frameCache.frame = 0xFFFFFFFF;
    *cache = &m_frameCache;
    return hit;
}

api::status_t CFileSystemNtfs::CompressFrame(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t capacity,
                                             uint32_t* length) {
    *length = 0;
    const uint32_t engine = (m_options & NTFS_MOUNT_EXHAUSTIVE_LZNT1) ? LZNT1_ENGINE_EXHAUSTIVE : LZNT1_ENGINE_HASH;
    if (!m_lznt1Workspace || m_lznt1Engine != engine) {
        uint32_t size = 0;
        if (Lznt1GetWorkspaceSize(engine, &size) != 0) return API_ERR(m_log, api::ERR_INVALIDARG);
        // Allocated before the old one is freed, so on failure the old workspace and m_lznt1Engine
        // still match.
        void* workspace = m_memMgr->Alloc(size ? size : 1, 0);
        if (!workspace) return API_ERR(m_log, api::ERR_NOMEMORY);
        if (m_lznt1Workspace) m_memMgr->Free(m_lznt1Workspace);
        m_lznt1Workspace = workspace;
        m_lznt1Engine = engine;
    }
    uint32_t produced = 0;
    const int32_t rc = Lznt1Compress(nullptr, engine, in, inLength, out, capacity, &produced, m_lznt1Workspace);
    // Callers tell the outcomes apart by length: 0 is an all-zero frame, the full capacity is a
    // frame that did not shrink enough to fit.
    if (rc == LZNT1_ALL_ZERO) return api::OK;
    if (rc == LZNT1_OUTPUT_TOO_SMALL) {
        *length = capacity;
        return api::OK;
    }
    if (rc != LZNT1_OK) return API_ERR(m_log, api::ERR_INVALIDARG);
    *length = produced;
    return api::OK;
}

void CFileSystemNtfs::InvalidateFrames(CFileRecord* file, uint32_t frame) {
    // With frame 4 passed, a cached frame 6 is dropped and a cached frame 3 stays; passing 0 drops
    // whichever frame of this file is cached.
    if (m_frameCache.key == FrameKey(file) && m_frameCache.frame != 0xFFFFFFFF && m_frameCache.frame >= frame)
        m_frameCache.frame = 0xFFFFFFFF;
}

bool CFileSystemNtfs::EnsureFrameBuffers(uint32_t bytes) {
    for (auto [buffer, size] : {std::pair{&m_frameCache.compressedBuffer, &m_frameCache.compressedSize},
                                std::pair{&m_frameCache.frameBuffer, &m_frameCache.frameSize}}) {
        if (*size >= bytes && *buffer) continue;
        auto* grown = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
        if (!grown) return false;
        if (*buffer) m_memMgr->Free(*buffer);
        *buffer = grown;
        *size = bytes;
        // The frame buffer's contents are gone with it.
        m_frameCache.frame = 0xFFFFFFFF;
    }
    return true;
}

uint8_t* CFileSystemNtfs::GetClusterScratch() {
    if (m_clusterScratch && m_clusterScratchSize >= m_clusterSize) return m_clusterScratch;
    auto* grown = static_cast<uint8_t*>(m_memMgr->Alloc(m_clusterSize ? m_clusterSize : 1, 0));
    if (!grown) return nullptr;
    if (m_clusterScratch) m_memMgr->Free(m_clusterScratch);
    m_clusterScratch = grown;
    m_clusterScratchSize = m_clusterSize;
    return grown;
}

} // namespace VORN
