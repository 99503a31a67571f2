// Compressed and sparse values frame by frame: loading one frame, rebuilding
// the frames a write or a zero range touches, and storing a frame compressed,
// raw or not at all.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint32_t kCompressedFrameClusters = 16;
// With frames of 16 clusters this keeps a compressed frame at 64 KiB at most; WriteFramed refuses
// larger clusters.
constexpr uint32_t kMaxCompressedCluster = 4096;

bool AllZero(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

} // namespace

// Fills out with a whole frame. A hole gives zeros, a raw frame is read straight into out, and a
// compressed one goes through the volume's compressed buffer and the decoder. The frame buffers
// must exist before the call, which WriteFramed sees to with EnsureFrameBuffers.
api::status_t CAttribute::LoadFrame(uint32_t frame, uint32_t frameClusters, uint8_t* out, uint32_t allocated,
                                    bool compressed) {
    api::ILog* log = GetLog();
    const uint32_t frameSize = frameClusters << m_volume->GetClusterShift();
    const uint64_t frameStart = uint64_t{frame} * frameSize;
    if (compressed && allocated == 0) {
        std::memset(out, 0, frameSize);
        return api::OK;
    }
    // Only what the attribute allocated is read; the rest of the frame is zeros.
    const uint64_t allocatedBytes = NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
    // With frames of 65536 bytes and 81920 allocated, frame 1 starts at 65536 and has 16384
    // readable bytes.
    const uint64_t stored = allocatedBytes > frameStart ? allocatedBytes - frameStart : 0;
    const auto readable = static_cast<uint32_t>(stored < frameSize ? stored : frameSize);
    // GetFrameState also calls a frame compressed when a merely sparse value has a hole at its
    // end, so the attribute's own flag must agree before anything is decoded.
    if (!compressed || !(NtfsGet16(m_header + NTFS_AH_FLAGS) & NTFS_ATTR_COMPRESSED)) {
        std::memset(out + readable, 0, frameSize - readable);
        return ReadWriteClusters(&frameStart, out, readable, false);
    }
    NtfsFrameCache* cache = m_volume->GetFrameBuffers();
    uint8_t* raw = cache->compressedBuffer;
    std::memset(raw + readable, 0, frameSize - readable);
    if (api::status_t st = ReadWriteClusters(&frameStart, raw, readable, false)) return st;
    const uint64_t initialized = NtfsGet64(m_header + NTFS_AH_INIT_SIZE);
    // The decoder is asked for initialized bytes alone. If none lie in this frame it is not
    // called, produced stays 0 and the last memset clears the whole frame.
    const uint64_t wanted = initialized > frameStart ? initialized - frameStart : 0;
    const auto capacity = static_cast<uint32_t>(wanted < frameSize ? wanted : frameSize);
    uint32_t produced = 0;
    const api::status_t st = capacity ? m_volume->DecompressFrame(out, capacity, raw, frameSize, &produced) : api::OK;
    // A produced above frameSize must be caught here, since frameSize - produced below is unsigned
    // and would wrap.
    if (capacity && (st || produced == 0 || produced > frameSize)) {
        // Undecodable bytes are never handed out or stored as file content.
        if (log) {
            log->Print(api::LOG_W, 0, "**** Failed to decompress frame %x, %x, %x", frame, st, produced);
            log->Dump(8, 6, raw, 256);
        }
        return API_ERR(log, api::ERR_DECODE);
    }
    std::memset(out + produced, 0, frameSize - produced);
    return api::OK;
}

// Stores one frame in place: holes in the part to be used get clusters, the bytes are written, and
// a compressed frame's unused tail is freed. buffer is padded in place, so it needs room for bytes
// rounded up to a cluster.
api::status_t CAttribute::WriteFrame(uint32_t frame, uint32_t frameClusters, uint8_t* buffer, uint32_t bytes,
                                     bool compressed) {
    api::ILog* log = GetLog();
    const uint32_t clusterSize = m_volume->GetClusterSize();
    // With 4 KiB clusters, 5000 packed bytes use 2 clusters, and the padding below clears 3192
    // bytes. A raw frame takes the whole frame whatever bytes says.
    const uint32_t used = compressed ? (bytes + clusterSize - 1) / clusterSize : frameClusters;
    if (used > frameClusters) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t first = uint64_t{frame} * frameClusters;
    // VCNs run up to 0xFFFFFFFF: the last frame ends at 2^32.
    if (first + frameClusters > uint64_t{1} << 32) return API_ERR(log, api::ERR_INVALIDARG);
    for (uint64_t v = first; v < first + used;) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length)) return API_ERR(log, api::ERR_INVALIDARG);
        const auto n = static_cast<uint32_t>(first + used - v < length ? first + used - v : length);
        if (lcn == CRunList::SPARSE_LCN) {
            uint32_t given = 0;
            if (api::status_t st = AllocateRange(static_cast<uint32_t>(v), AllocHint(static_cast<uint32_t>(v)), n, 0, 0, &given))
                return st;
        }
        v += n;
    }
    const uint64_t usedBytes = uint64_t{used} * clusterSize;
    if (usedBytes > bytes) std::memset(buffer + bytes, 0, usedBytes - bytes);
    const bool off = m_volume->IsJournalActive();
    if (off) m_volume->SetJournalActive(false);
    const uint64_t at = first * clusterSize;
    api::status_t st = ReadWriteClusters(&at, buffer, usedBytes, true);
    if (off) m_volume->SetJournalActive(true);
    if (st) return st;
    // The tail is freed once the data is written. That trailing hole is how GetFrameState later
    // tells the frame from a raw one.
    if (used < frameClusters) return FreeRange(static_cast<uint32_t>(first + used), frameClusters - used, nullptr, false);
    return api::OK;
}

// Counts real clusters wherever they lie in the frame, unlike GetFrameState, which answers at a
// leading hole. The part past the allocated size counts as nothing, so a frame wholly beyond it
// gives 0 and OK.
api::status_t CAttribute::CountFrameClusters(uint32_t frame, uint32_t frameClusters, uint32_t* allocated) {
    *allocated = 0;
    const uint64_t first = uint64_t{frame} * frameClusters;
    const uint64_t total = GetAllocatedClusters();
    const uint64_t end = first + frameClusters < total ? first + frameClusters : total;
    for (uint64_t v = first; v < end;) {
        uint32_t lcn = 0, length = 0;
        if (!Find(m_runs, static_cast<uint32_t>(v), &lcn, &length) || length == 0) return API_ERR(GetLog(), api::ERR_INVALIDARG);
        const auto k = static_cast<uint32_t>(end - v < length ? end - v : length);
        if (lcn != CRunList::SPARSE_LCN) *allocated += k;
        v += k;
    }
    return api::OK;
}

// Rebuilds the frames under [offset, offset + count) by load, patch and store; null data writes
// zeros. count must not be 0. The data size is not raised here, and bytes past it are dropped, so
// a caller that extends the value must set it first. written tells how far the write got, also on
// failure.
api::status_t CAttribute::WriteFramed(uint64_t offset, const uint8_t* data, uint64_t count, uint64_t* written) {
    api::ILog* log = GetLog();
    if (written) *written = 0;
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    const bool isCompressed = (flags & NTFS_ATTR_COMPRESSED) != 0;
    if (GetType() == 0x80 && m_header[NTFS_AH_NAME_LENGTH] == 0 && m_record && (m_record->GetStateFlags() & 0xF00))
        return API_ERR(log, api::ERR_NOTSUPPORTED);
    const uint64_t end = offset + count;
    const uint8_t unit = m_header[NTFS_AH_COMPRESSION_UNIT];
    if (isCompressed && (unit != 4 || m_volume->GetClusterSize() > kMaxCompressedCluster))
        return API_ERR(log, api::ERR_WRITE);
    if (!isCompressed && unit > 4) return API_ERR(log, api::ERR_WRITE);
    const uint32_t n = isCompressed ? kCompressedFrameClusters : 1u << unit;
    const uint8_t shift = m_volume->GetClusterShift();
    const uint32_t clusterSize = m_volume->GetClusterSize();
    const uint32_t frameSize = n << shift;
    if (!m_volume->EnsureFrameBuffers(frameSize) || !EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    // Keeps frame numbers below 0xFFFFFFFF, so the 32-bit counter cannot wrap in the loop.
    if ((end - 1) / frameSize >= 0xFFFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t dataSize = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    const auto firstFrame = static_cast<uint32_t>(offset / frameSize);
    NtfsFrameCache* cache = nullptr;
    bool compressed = false;
    uint32_t allocated = 0;
    // A hit describes the first frame alone; the later ones are looked up in the runs. cache is
    // used after a miss too, for its buffers.
    const bool hit = m_volume->LookupFrameCache(m_record, firstFrame, &compressed, &allocated, &cache);
    uint8_t* frameBuffer = cache->frameBuffer;
    const uint64_t initialized = NtfsGet64(m_header + NTFS_AH_INIT_SIZE);
    if (initialized < end) {
        NtfsPut64(m_header + NTFS_AH_INIT_SIZE, end);
        m_dirty = 1;
    }
    int64_t change = 0;
    uint32_t frame = firstFrame;
    uint64_t pos = offset;
    api::status_t failed = api::OK;
    for (; pos < end; ++frame) {
        const uint64_t frameStart = uint64_t{frame} * frameSize;
        const auto at = static_cast<uint32_t>(pos - frameStart);
        // With 64 KiB frames, offset 70000 and count 100000: frame 1 starts at 65536, so at is
        // 4464 and piece 61072; frame 2 takes the other 38928.
        const auto piece = static_cast<uint32_t>(end - pos < frameSize - at ? end - pos : frameSize - at);
        const bool cached = hit && frame == firstFrame;
        if (!cached) {
            if ((failed = GetFrameState(frame, n, &allocated, &compressed))) break;
            // A sparse, uncompressed value may hold clusters anywhere in a
            // frame, also after a leading hole: count them all and read the
            // frame as it lies, holes as zeros.
            if (!isCompressed) {
                if ((failed = CountFrameClusters(frame, n, &allocated))) break;
                compressed = false;
            }
        }
        if (at == 0 && (piece == frameSize || frameStart + piece >= dataSize)) {
            std::memset(frameBuffer + piece, 0, frameSize - piece);
        } else if (cached) {
            // The cached buffer is not relied on for a hole, so it is cleared before the new bytes
            // go in.
            if (compressed && allocated == 0) std::memset(frameBuffer, 0, frameSize);
        } else if ((failed = LoadFrame(frame, n, frameBuffer, allocated, compressed))) {
            break; // a damaged frame is never recompressed
        }
        if (data) std::memcpy(frameBuffer + at, data + (pos - offset), piece);
        else std::memset(frameBuffer + at, 0, piece);
        const uint64_t left = dataSize > frameStart ? dataSize - frameStart : 0;
        const auto payload = static_cast<uint32_t>(left < frameSize ? left : frameSize);
        uint32_t packed = 0;
        if (isCompressed) {
            if ((failed = m_volume->CompressFrame(frameBuffer, payload, cache->compressedBuffer, frameSize, &packed)))
                break;
        } else {
            packed = AllZero(frameBuffer, payload) ? 0 : payload;
        }
        const uint32_t before = allocated;
        if (packed == 0) {
            failed = FreeRange(frame * n, n, nullptr, false);
            allocated = 0;
            // Zero clusters together with compressed is the form in which LoadFrame and the cache
            // test recognise a hole.
            compressed = true;
        } else if (isCompressed && uint64_t{packed} + clusterSize <= frameSize) {
            // Compression must save at least one cluster: with 4 KiB clusters 61440 packed bytes
            // use 15 and fit, while 61441 go raw. A compressed frame filling all 16 would have no
            // trailing hole and be taken for raw.
            failed = WriteFrame(frame, n, cache->compressedBuffer, packed, true);
            allocated = (packed + clusterSize - 1) / clusterSize;
            compressed = true;
        } else {
            // Raw: the buffer past the payload must not carry other bytes.
            std::memset(frameBuffer + payload, 0, frameSize - payload);
            failed = WriteFrame(frame, n, frameBuffer, frameSize, false);
            allocated = n;
            compressed = false;
        }
        // A frame that failed holds what its runs say: counted again, the
        // total stays that of the clusters the runs hold.
        if (failed && CountFrameClusters(frame, n, &allocated) != api::OK) allocated = before;
        change += int64_t{allocated} - int64_t{before};
        if (failed) break;
        pos += piece;
    }
    if (written) *written = pos - offset;
    if (failed) {
        // Only the frames rebuilt count as initialized; the cached frame
        // buffer holds bytes the device does not.
        const uint64_t reached = initialized > pos ? initialized : pos;
        if (NtfsGet64(m_header + NTFS_AH_INIT_SIZE) > reached) NtfsPut64(m_header + NTFS_AH_INIT_SIZE, reached);
    } else {
        // The loop has already stepped past the last frame, hence the - 1.
        cache->frame = frame - 1;
        cache->allocated = allocated;
        cache->compressed = compressed ? 1 : 0;
    }
    if (change && HasTotalAllocatedField()) {
        // Unsigned with a floor of 0: a hostile field must not overflow.
        const uint64_t old = NtfsGet64(m_header + NTFS_AH_TOTAL_ALLOCATED);
        // change counts clusters, the field bytes: -3 clusters of 4096 against an old value of
        // 8192 give a delta of 12288 and a result of 0.
        const uint64_t delta = static_cast<uint64_t>(change < 0 ? -change : change) * clusterSize;
        const bool under = change < 0 && delta > old;
        const uint64_t now = change < 0 ? (under ? 0 : old - delta) : old + delta;
        const uint64_t allocatedSize = NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
        if ((under || now > allocatedSize) && log)
            log->Print(api::LOG_W, 0, "dCompressed %lld, %u [%u %u]", static_cast<long long>(change), clusterSize,
                       static_cast<uint32_t>(old), static_cast<uint32_t>(allocatedSize));
        NtfsPut64(m_header + NTFS_AH_TOTAL_ALLOCATED, now);
        m_dirty = 1;
    }
    return failed;
}

// Clears a resident value in the header copy, a plain one through FillRange, and a framed one
// through WriteFramed with no data, which can turn frames into holes. For resident and framed
// values the range is cut at the end of the data.
api::status_t CAttribute::ZeroRange(uint64_t offset, uint64_t count) {
    api::ILog* log = GetLog();
    if (count == 0) return api::OK;
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (IsResident()) {
        const uint32_t length = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
        const uint32_t at = NtfsGet16(m_header + NTFS_AH_VALUE_OFFSET);
        // The stored offset and length must lie inside the copy, or the memset would write outside
        // the buffer.
        if (uint64_t{at} + length > m_capacity) return API_ERR(log, api::ERR_INCONSISTENT);
        if (offset >= length) return api::OK;
        const uint64_t end = offset + count < length ? offset + count : length;
        std::memset(m_header + at + offset, 0, end - offset);
        Touch();
        return api::OK;
    }
    if (!(NtfsGet16(m_header + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)) return FillRange(offset, count, 0, 0);
    const uint64_t size = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    if (offset >= size) return api::OK;
    const uint64_t end = offset + count < size ? offset + count : size;
    const api::status_t st = WriteFramed(offset, nullptr, end - offset);
    // WriteFramed sets m_dirty but does not tell the record. This is done after a failure as well,
    // because frames stored before it may have changed the header.
    if (m_dirty && m_record) m_record->MarkDirty();
    return st;
}

} // namespace VORN
