// Attribute data: values read whatever their form (resident, plain, sparse,
// LZNT1-compressed in frames of 16 clusters) and raw cluster access.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// The encryption bit in the attribute flags. Read tests it first, because such data is returned as
// stored.
constexpr uint16_t kEncrypted = 0x4000;
constexpr uint32_t kFrameClusters = 16;
// The exponent of kFrameClusters: 1 << 4 = 16. ReadCompressed accepts no other unit, so the two
// must change together.
constexpr uint32_t kCompressionUnit = 4;
constexpr uint32_t kMaxCompressedCluster = 4096;
// Reserved frame number; ReadCompressed refuses ranges that would reach it, so a cached number
// cannot be confused with it.
constexpr uint32_t kNoFrame = 0xFFFFFFFF;
// Shared source for zero writes without a buffer, which saves an allocation; longer ranges reuse
// it piece by piece.
constexpr uint8_t kZeros[65536] = {};

} // namespace

// Maps a byte range of a non-resident value through its runs and transfers it run by run. Flags
// and sizes are not consulted: compressed data passes as stored, and the caller must clip the
// range and update the header. A null buffer is allowed when writing and stands for zeros. After
// an error, earlier pieces may already have been transferred.
api::status_t CAttribute::ReadWriteClusters(const uint64_t* offset, void* buffer, uint64_t count, bool write) {
    api::ILog* log = GetLog();
    if (count == 0) return api::OK;
    if (!offset || !m_header || IsResident() || (!buffer && !write)) return API_ERR(log, api::ERR_INVALIDARG);
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    const uint8_t shift = m_volume->GetClusterShift();
    const uint64_t clusterSize = m_volume->GetClusterSize();
    const uint32_t totalClusters = m_volume->GetTotalClusters();
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t pos = *offset;
    for (uint64_t left = count; left;) {
        const uint64_t vcn = pos >> shift;
        uint32_t lcn = 0, length = 0;
        if (vcn > 0xFFFFFFFFull) return API_ERR(log, api::ERR_INVALIDARG);
        // The runs in memory are asked first; a VCN they do not cover makes LoadRuns fetch the
        // part that does.
        if (!m_runs->Lookup(static_cast<uint32_t>(vcn), &lcn, &length, nullptr, nullptr) || length == 0)
            if (api::status_t st = LoadRuns(m_runs, static_cast<uint32_t>(vcn), &lcn, &length, nullptr)) return st;
        // A run of no clusters would give a piece that does not advance the loop.
        if (length == 0) return API_ERR(log, api::ERR_INVALIDARG);
        const uint64_t inCluster = pos & m_volume->GetClusterMask();
        // The length counts clusters from this VCN to the end of the run. With 4096-byte clusters,
        // position 5000 is VCN 1 plus 904 bytes; if 3 clusters remain, the piece is 12288 - 904 =
        // 11384 bytes.
        uint64_t piece = uint64_t{length} * clusterSize - inCluster;
        if (piece > left) piece = left;
        if (lcn == CRunList::SPARSE_LCN) {
            if (write) return API_ERR(log, api::ERR_INVALIDARG); // callers allocate before writing
            std::memset(out, 0, piece);
        } else {
            // Runs reaching past the volume were accepted by the loader for the checker's sake; no I/O through them.
            if (totalClusters && uint64_t{lcn} + length > totalClusters) return API_ERR(log, api::ERR_INCONSISTENT);
            uint64_t at = (uint64_t{lcn} << shift) + inCluster;
            if (out) {
                if (api::status_t st = m_volume->ReadWrite(&at, piece, out, write ? NTFS_IO_WRITE : NTFS_IO_READ))
                    return st;
            } else {
                // Zeros go out in steps of at most 64 KiB, the size of the shared block. The cast
                // is needed because ReadWrite takes one buffer type for both directions.
                for (uint64_t z = 0; z < piece; z += sizeof(kZeros)) {
                    const uint64_t n = piece - z < sizeof(kZeros) ? piece - z : sizeof(kZeros);
                    const uint64_t zat = at + z;
                    if (api::status_t st = m_volume->ReadWrite(&zat, n, const_cast<uint8_t*>(kZeros), NTFS_IO_WRITE))
                        return st;
                }
            }
        }
        if (out) out += piece;
        pos += piece;
        left -= piece;
    }
    return api::OK;
}

// Copies out of whole unpacked frames held in a buffer that belongs to the volume. The count must
// not be zero, since the last byte is computed as offset + count - 1; Read ensures that and also
// clips the range to the initialized size.
api::status_t CAttribute::ReadCompressed(uint64_t offset, uint8_t* buffer, uint64_t count) {
    api::ILog* log = GetLog();
    if (m_header[NTFS_AH_COMPRESSION_UNIT] != kCompressionUnit || m_volume->GetClusterSize() > kMaxCompressedCluster)
        return API_ERR(log, api::ERR_WRITE);
    const uint32_t frameSize = kFrameClusters << m_volume->GetClusterShift();
    if (!m_volume->EnsureFrameBuffers(frameSize)) return API_ERR(log, api::ERR_NOMEMORY);
    if (!EnsureRuns(0)) return API_ERR(log, api::ERR_NOMEMORY);
    if ((offset + count - 1) / frameSize >= kNoFrame) return API_ERR(log, api::ERR_INVALIDARG);
    NtfsFrameCache* cache = nullptr;
    bool compressed = false;
    uint32_t allocated = 0;
    uint32_t frame = static_cast<uint32_t>(offset / frameSize);
    // On a hit the first frame is already in the buffer and its state is returned with it. The
    // cache entry is needed on a miss as well, because its buffer receives the frames.
    bool fromCache = m_volume->LookupFrameCache(m_record, frame, &compressed, &allocated, &cache);
    uint8_t* frameBuffer = cache->frameBuffer;
    // A cache hit is good for the first frame alone; clearing the mark after each round makes
    // every later frame load.
    for (uint64_t done = 0; done < count; fromCache = false) {
        const uint64_t pos = offset + done;
        frame = static_cast<uint32_t>(pos / frameSize);
        const uint64_t frameStart = uint64_t{frame} * frameSize;
        if (!fromCache) {
            if (api::status_t st = GetFrameState(frame, kFrameClusters, &allocated, &compressed)) return st;
            if (api::status_t st = LoadFrame(frame, kFrameClusters, frameBuffer, allocated, compressed)) return st;
        }
        // With 65536-byte frames, offset 70000 lies in frame 1 at 4464, so at most 61072 bytes
        // come from this frame.
        const uint64_t inFrame = pos - frameStart;
        uint64_t piece = frameSize - inFrame;
        if (piece > count - done) piece = count - done;
        std::memcpy(buffer + done, frameBuffer + inFrame, piece);
        done += piece;
    }
    // The buffer now holds the last frame visited, and recording it lets a sequential reader
    // continue there without unpacking it again.
    cache->frame = frame;
    cache->allocated = allocated;
    cache->compressed = compressed ? 1 : 0;
    return api::OK;
}

// Picks the path by form: encrypted, resident, then non-resident with overlay, compressed or plain
// data. A range reaching past the end is shortened and still succeeds, so callers must look at
// done; starting at or past the end gives success with 0 bytes.
api::status_t CAttribute::Read(const uint64_t* offset, void* buffer, uint64_t count, uint64_t* done) {
    api::ILog* log = GetLog();
    if (done) *done = 0;
    if (!offset || !m_header || (count && !buffer)) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t o = *offset;
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    auto* out = static_cast<uint8_t*>(buffer);
    if (flags & kEncrypted) {
        // An empty resident value has nothing to decrypt and reads as empty; one with content is
        // refused as inconsistent.
        if (IsResident()) {
            if (NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH) == 0) return api::OK;
            return API_ERR(log, api::ERR_INCONSISTENT);
        }
        // The ciphertext as it lies, up to the allocated size.
        const uint64_t allocated = NtfsGet64(m_header + NTFS_AH_ALLOCATED_SIZE);
        // The limit is the allocated size, not the data size, so the stored form is delivered
        // including its padding.
        if (o >= allocated) return api::OK;
        const uint64_t n = count < allocated - o ? count : allocated - o;
        if (api::status_t st = ReadWriteClusters(offset, out, n, false)) return st;
        if (done) *done = n;
        return api::OK;
    }
    if (IsResident()) {
        const uint32_t length = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
        const uint32_t at = NtfsGet16(m_header + NTFS_AH_VALUE_OFFSET);
        // Offset and length come from the header, so they are checked against the attribute's
        // length before anything is copied.
        if (at < NTFS_AH_RESIDENT_SIZE || uint64_t{at} + length > NtfsGet32(m_header + NTFS_AH_LENGTH))
            return API_ERR(log, api::ERR_INCONSISTENT);
        if (o >= length || count == 0) return api::OK;
        const uint64_t n = count < length - o ? count : length - o;
        std::memcpy(out, m_header + at + o, n);
        if (done) *done = n;
        return api::OK;
    }
    const uint64_t size = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    if (o >= size || count == 0) return api::OK;
    // Written as a subtraction so that a huge count cannot wrap offset + count.
    if (count > size - o) count = size - o;
    uint64_t initialized = NtfsGet64(m_header + NTFS_AH_INIT_SIZE);
    if (initialized > size) initialized = size;
    // The part that has real data; the remainder reads as zeros. With size 10000 and initialized
    // size 6000, a read of 4000 bytes at 5000 takes 1000 from the clusters and clears 3000.
    const uint64_t before = o >= initialized ? 0 : (count < initialized - o ? count : initialized - o);
    std::memset(out + before, 0, count - before);
    if (before) {
        api::status_t st;
        // Overlay compression applies to the unnamed data stream of a file whose record names an
        // algorithm. It is tested ahead of the compression flag and takes precedence over it.
        const bool overlay = GetType() == 0x80 && m_header[NTFS_AH_NAME_LENGTH] == 0 && m_record &&
                             m_record->GetWofAlgorithm() != 0;
        if (overlay) st = ReadWof(nullptr, offset, out, before);
        else if (flags & NTFS_ATTR_COMPRESSED) st = ReadCompressed(o, out, before);
        else st = ReadWriteClusters(offset, out, before, false);
        if (st) return st;
    }
    if (done) *done = count;
    return api::OK;
}

} // namespace VORN

namespace VORN {

// Works in a fixed order: grow the value, clear the gap up to the offset, transfer the data, then
// raise the sizes in the header. A null buffer writes zeros. When clusters run out after the
// offset has been reached, the write is shortened and still succeeds, so done has to be checked.
api::status_t CAttribute::Write(const uint64_t* offset, const void* buffer, uint64_t count, uint64_t* done,
                                bool keepOutOfJournal) {
    api::ILog* log = GetLog();
    if (done) *done = 0;
    if (!offset || !m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (count == 0) return api::OK;
    const uint64_t o = *offset;
    if (o + count < o) return API_ERR(log, api::ERR_INVALIDARG);
    // Evaluated anew at each use, because growing can turn a resident value into a non-resident
    // one and the size then sits in another field.
    auto size = [&] { return IsResident() ? NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH) : NtfsGet64(m_header + NTFS_AH_DATA_SIZE); };
    const uint64_t before = size();
    // A failure past the growth keeps the size found, or the end of what was
    // written when some was: no unwritten bytes join the value, and the
    // clusters taken for them go back.
    auto fail = [&](api::status_t st, uint64_t written) {
        // With 4096 bytes before, a write of 8192 at 4096 that stops after 4096 leaves a size of
        // 8192, not 12288.
        const uint64_t kept = written && o + written > before ? o + written : before;
        if (size() > kept) (void)SetAllocatedSize(kept, 0, false);
        if (m_dirty) Touch();
        if (done) *done = written;
        return st;
    };
    if (size() < o + count) {
        const api::status_t st = SetAllocatedSize(o + count, 1, false);
        // Running out of clusters is not final here: the value may have grown part of the way, and
        // what fits is still written.
        if (st != api::OK && st != api::ERR_FS_NOCLUSTERS) return st;
        if (size() <= o) {
            // Space ran out before the write's offset: nothing is written and
            // the clusters taken on the way go back.
            if (size() != before && !IsResident()) (void)SetAllocatedSize(before, 0, false);
            return API_ERR(log, st == api::OK && size() < o ? api::ERR_INVALIDARG : api::ERR_FS_NOCLUSTERS);
        }
        // Asked for 12288 bytes at 8192 but grown to just 16384, the write shrinks to 8192 bytes.
        if (size() < o + count) count = size() - o;
    }
    const uint64_t end = o + count;
    const uint16_t flags = NtfsGet16(m_header + NTFS_AH_FLAGS);
    if (IsResident()) {
        const uint32_t length = NtfsGet32(m_header + NTFS_AH_VALUE_LENGTH);
        const uint32_t at = NtfsGet16(m_header + NTFS_AH_VALUE_OFFSET);
        // The value must fit the stated length and also the memory held for the header, as this
        // copy writes into that memory.
        if (at < NTFS_AH_RESIDENT_SIZE || uint64_t{at} + length > NtfsGet32(m_header + NTFS_AH_LENGTH) ||
            uint64_t{at} + length > m_capacity)
            return API_ERR(log, api::ERR_INCONSISTENT);
        if (buffer) std::memcpy(m_header + at + o, buffer, count);
        else std::memset(m_header + at + o, 0, count);
        Touch();
        if (done) *done = count;
        return api::OK;
    }
    if (GetType() == 0x80 && m_header[NTFS_AH_NAME_LENGTH] == 0 && m_record && m_record->GetWofAlgorithm())
        return API_ERR(log, api::ERR_NOTSUPPORTED); // overlay-compressed data is read-only
    const uint64_t initialized = NtfsGet64(m_header + NTFS_AH_INIT_SIZE);
    if (initialized < o) {
        // Stale bytes between the initialized size and the write would read back as data.
        NtfsPut64(m_header + NTFS_AH_INIT_SIZE, o);
        // The initialized size is raised before the fill. FillRange can come back through Write,
        // and the nested call then finds no gap of its own to clear. If the fill fails the old
        // value is restored, so the uncleared bytes stay hidden.
        if (api::status_t st = FillRange(initialized, o - initialized, 0, 0)) {
            NtfsPut64(m_header + NTFS_AH_INIT_SIZE, initialized);
            return fail(st, 0);
        }
        // Makes sure the header is touched even if the data transfer below fails, since fail looks
        // at this mark.
        m_dirty = 1;
    }
    if (flags & NTFS_ATTR_FRAMED) {
        uint64_t written = 0;
        if (api::status_t st = WriteFramed(o, static_cast<const uint8_t*>(buffer), count, &written))
            return fail(st, written);
    } else {
        // Data that moves out of a record goes to the device directly, ahead of the journal.
        const bool off = keepOutOfJournal && m_volume->IsJournalActive();
        if (off) m_volume->SetJournalActive(false);
        const api::status_t st = ReadWriteClusters(offset, const_cast<void*>(buffer), count, true);
        if (off) m_volume->SetJournalActive(true);
        // ReadWriteClusters does not tell how far it came, so nothing counts as written.
        if (st) return fail(st, 0);
    }
    bool changed = false;
    // Fields move upwards only: overwriting the middle of a value leaves its sizes alone and does
    // not mark the header changed.
    auto raise = [&](uint32_t field, uint64_t v) {
        if (NtfsGet64(m_header + field) >= v) return;
        NtfsPut64(m_header + field, v);
        changed = true;
    };
    raise(NTFS_AH_DATA_SIZE, end);
    raise(NTFS_AH_INIT_SIZE, end);
    const uint64_t dataSize = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    // An initialized size found beyond the data size is cut back to it.
    if (NtfsGet64(m_header + NTFS_AH_INIT_SIZE) > dataSize) {
        NtfsPut64(m_header + NTFS_AH_INIT_SIZE, dataSize);
        changed = true;
    }
    const uint64_t mask = m_volume->GetClusterMask();
    // Rounded up to whole clusters: 10000 bytes with 4096-byte clusters give 12288.
    raise(NTFS_AH_ALLOCATED_SIZE, (dataSize + mask) & ~mask);
    if (changed || m_dirty) Touch();
    if (done) *done = count;
    return api::OK;
}

// Repeats one byte value over a range. Apart from zeros in framed data, which go to ZeroRange, the
// work is done by Write, so the range may extend the value. A pieceSize of 0 means one cluster.
api::status_t CAttribute::FillRange(uint64_t offset, uint64_t count, uint8_t value, uint32_t pieceSize) {
    api::ILog* log = GetLog();
    if (count == 0) return api::OK;
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    if (value == 0 && !IsResident() && (NtfsGet16(m_header + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED))
        return ZeroRange(offset, count);
    uint64_t done = 0;
    // Needs both offset and count on 512-byte limits; other zero fills take the buffered path
    // below.
    if (value == 0 && (offset & 511) == 0 && (count & 511) == 0) {
        // Zeros go to the device without a buffer.
        constexpr uint64_t kHuge = uint64_t{1} << 32, kStep = uint64_t{1} << 31;
        for (uint64_t at = offset, left = count; left;) {
            // Below 4 GiB the range goes out in one call, from there on in steps of 2 GiB: 5 GiB
            // become 2, 2 and 1.
            const uint64_t n = count < kHuge ? left : (left < kStep ? left : kStep);
            if (api::status_t st = Write(&at, nullptr, n, &done, true)) return st;
            at += n;
            left -= n;
        }
        return api::OK;
    }
    const uint64_t piece = pieceSize ? pieceSize : m_volume->GetClusterSize();
    // A short fill needs no more memory than its own length.
    const uint64_t bytes = count < piece ? count : piece;
    auto* fill = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!fill) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(fill, value, bytes);
    api::status_t st = api::OK;
    // Later pieces start at multiples of a power-of-two piece.
    uint64_t n = bytes - (offset & (bytes - 1));
    for (uint64_t at = offset, left = count; left && st == api::OK; n = bytes) {
        if (n > left) n = left;
        st = Write(&at, fill, n, &done, true);
        at += n;
        left -= n;
    }
    m_memMgr->Free(fill);
    return st;
}

} // namespace VORN
