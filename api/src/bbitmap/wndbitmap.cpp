/*
 * Handles a bitmap of which one frame at a time is in memory, in m_window, while m_clearCounts
 * holds the number of clear bits per frame. Frames that their count shows to be uniform are filled
 * in; mixed ones are read through BitmapIo. Moving the window first writes the old frame if it
 * changed, so even a query can cause a write and fail because of it. m_longestBound is an upper
 * limit for the longest free run, with which FindFree can refuse or shorten a request before it
 * scans.
 */
#include "api/wndbitmap.h"
#include <cstring>
#include "api/trace.h"
#include "bitmath.h"
#include "runscan.h"

namespace api {

namespace {

using bitmath::Log2;
using bitmath::Min;

// Bytes that hold `bits` bits, rounded up to a multiple of 8.
inline uint64_t RoundedBytes(uint64_t bits) { return (((bits + 7) >> 3) + 7) & ~7ull; }

// Frames read per call by the first Init of a large bitmap.
constexpr uint64_t kBulkFrames = 128;

} // namespace

CWndBitmap::CWndBitmap(IMemoryManager* mm, ILog* log) : CMemBased<CWndBitmap>(mm), BitmapFuncs{}, m_log(log) {
    InitFuncs(false);
}

CWndBitmap::~CWndBitmap() { ReleaseBuffers(); }

void CWndBitmap::Destroy() { CMemBased<CWndBitmap>::Delete(this); }

// Frees both buffers and leaves an empty bitmap. A dirty window is discarded, not written, so
// Flush has to come first if its changes matter; the same goes for the destructor.
void CWndBitmap::ReleaseBuffers() {
    if (m_window) m_memMgr->Free(m_window);
    if (m_clearCounts) m_memMgr->Free(m_clearCounts);
    m_window = nullptr;
    m_windowBytes = 0;
    m_clearCounts = nullptr;
    m_frameCount = 0;
    m_bitCount = 0;
    m_freeCount = 0;
    m_windowFrame = NO_FRAME;
    m_windowDirty = false;
}

// Sets geometry, buffers and counts. With io the counts come from reading the image; without it
// the bits start clear. An unwritten window from before is dropped. The io structure is copied,
// but context is kept as a bare pointer for later reads and writes, so it must stay valid for
// them.
status_t CWndBitmap::Init(uint64_t bitCount, uint32_t frameBytes, const BitmapIo* io, void* context) {
    InitFuncs(m_msbFirst);
    // At 4096 bytes a frame has 32768 bits, which a uint16_t clear count can still hold.
    if (frameBytes > 4096) frameBytes = 4096;
    if (m_locked) return API_ERR(m_log, ERR_INVALIDARG);
    if (frameBytes < 8 || (frameBytes & (frameBytes - 1)) || (io && !io->Read))
        return API_ERR(m_log, ERR_INVALIDARG);

    m_bitCount = bitCount;
    m_freeCount = bitCount;
    m_windowFrame = NO_FRAME;
    // The value ~0 means that no bound is known; a complete scan in FindFree can replace it.
    m_longestBound = ~0ull;
    m_windowDirty = false;
    m_zoneStart = m_zoneEnd = 0;
    m_hasIo = io != nullptr;
    m_io = io ? *io : BitmapIo{};
    m_ioContext = context;
    m_frameBits = frameBytes * 8;
    m_frameShift = Log2(m_frameBits);
    // With 4096-byte frames, 100000 bits give 100000 >> 15 = 3 full frames and a fourth with the
    // remaining 1696 bits.
    const uint64_t frames = (bitCount >> m_frameShift) + ((bitCount & (m_frameBits - 1)) ? 1 : 0);
    m_lastFrameBits = (bitCount & (m_frameBits - 1)) ? uint32_t(bitCount & (m_frameBits - 1)) : m_frameBits;

    // A window from an earlier Init is kept unless the frames got larger.
    if (!m_window || m_windowBytes < frameBytes) {
        if (m_window) m_memMgr->Free(m_window);
        m_window = static_cast<uint8_t*>(m_memMgr->Alloc(frameBytes, 0));
        m_windowBytes = m_window ? frameBytes : 0;
        if (!m_window) {
            m_bitCount = m_freeCount = 0;
            return API_ERR(m_log, ERR_NOMEMORY);
        }
    }
    if (frames != m_frameCount || (frames && !m_clearCounts)) {
        if (m_clearCounts) m_memMgr->Free(m_clearCounts);
        m_clearCounts = nullptr;
        m_frameCount = 0;
        if (frames) {
            m_clearCounts = static_cast<uint16_t*>(m_memMgr->Alloc(frames * 2, 0));
            if (!m_clearCounts) {
                m_bitCount = m_freeCount = 0;
                return API_ERR(m_log, ERR_NOMEMORY);
            }
        }
        m_frameCount = frames;
    }
    if (io) {
        // A count of 0 means all set. LoadAllFrames fills in just the frames that have clear bits,
        // so the zeros must be there first; a frame it could not read is then passed over by
        // FindFree.
        for (uint64_t i = 0; i < m_frameCount; ++i) m_clearCounts[i] = 0;
        const status_t st = LoadAllFrames();
        if (st != OK) return st;
    } else {
        for (uint64_t i = 0; i < m_frameCount; ++i) m_clearCounts[i] = uint16_t(FrameBits(i));
    }
    if (m_log)
        m_log->Print(LOG_T, 6, "Bitmap: Bits %lx, frames %lx x %x, free %lx", static_cast<unsigned long>(m_bitCount),
                     static_cast<unsigned long>(m_frameCount), frameBytes, static_cast<unsigned long>(m_freeCount));
    // From here on a repeated Init reads through the window and no longer asks for the bulk
    // buffer.
    m_initialised = true;
    return OK;
}

// Reads the image once to count clear bits and keeps none of the data. The window may serve as the
// read buffer, which is why it must name no frame meanwhile. A read error is logged but not
// returned: the result is OK with the counts gathered so far.
status_t CWndBitmap::LoadAllFrames() {
    const status_t flushed = FlushWindow();
    if (flushed != OK) return flushed;
    m_windowFrame = NO_FRAME;
    m_freeCount = 0;
    const uint64_t frameBytes = FrameBytes();
    const uint64_t image = RoundedBytes(m_bitCount);
    uint8_t* buf = m_window;
    uint64_t bufBytes = frameBytes;
    uint8_t* bulk = nullptr;
    // With 4096-byte frames the bulk buffer is tried for images above 524288 bytes. If it cannot
    // be allocated, reading goes on one frame at a time.
    if (image > kBulkFrames * frameBytes && !m_initialised) {
        bulk = static_cast<uint8_t*>(m_memMgr->Alloc(kBulkFrames * frameBytes, 0));
        if (bulk) {
            buf = bulk;
            bufBytes = kBulkFrames * frameBytes;
            if (m_log) m_log->Print(LOG_T, 6, "Optimizing large bitmap reading");
        }
    }
    for (uint64_t pos = 0; pos < image;) {
        const uint32_t len = uint32_t(Min(bufBytes, image - pos));
        const status_t st = m_io.Read(m_ioContext, &pos, len, buf);
        if (st != OK) {
            // Loading stops here; the frames not read stay counted as all set.
            (void)API_ERR_FMT(m_log, st, "bitmap read at 0x%llx", static_cast<unsigned long long>(pos));
            break;
        }
        const uint64_t firstFrame = pos / frameBytes;
        // The buffer holds whole frames, so pos is a multiple of the frame size here. A short last
        // read still counts as a frame: 16 bytes give (16 + 4095) / 4096 = 1.
        const uint64_t inBuf = (len + frameBytes - 1) / frameBytes;
        for (uint64_t j = 0; j < inBuf && firstFrame + j < m_frameCount; ++j) {
            const uint64_t f = firstFrame + j;
            const uint32_t bits = FrameBits(f);
            const uint64_t set = countSetBits(buf + j * frameBytes, 0, bits);
            if (set < bits) {
                m_clearCounts[f] = uint16_t(bits - set);
                m_freeCount += bits - set;
            }
        }
        pos += len;
    }
    m_longestBound = ~0ull;
    if (bulk) m_memMgr->Free(bulk);
    return OK;
}

// Makes the padding up to the next multiple of 64 bits follow m_tailSet; with 70 bits that is 70
// to 127. It runs before the last frame is written or copied out, so the code that sets and clears
// ranges need not care about these bits.
void CWndBitmap::FixTail(uint8_t* data, uint32_t bits) {
    const uint32_t to = (bits + 63) & ~63u;
    if (to == bits) return;
    if (m_tailSet) setBits(data, bits, to - bits);
    else clearBits(data, bits, to - bits);
}

// With no frame or an unchanged one there is nothing to write, and the result is OK even without a
// store. A dirty window needs a Write function; until there is one, the window cannot move to
// another frame.
status_t CWndBitmap::FlushWindow() {
    if (m_windowFrame == NO_FRAME) return OK;
    if (m_windowFrame >= m_frameCount) return API_ERR(m_log, ERR_INVALIDARG);
    if (!m_windowDirty) return OK;
    if (!m_hasIo || !m_io.Write) return API_ERR(m_log, ERR_INVALIDARG);
    const uint32_t bits = FrameBits(m_windowFrame);
    uint32_t bytes = (bits + 7) >> 3;
    // A full frame is already a multiple of 8 bytes. The last one may be shorter: 70 bits take 9
    // bytes and are written as 16.
    if (m_windowFrame + 1 == m_frameCount) {
        bytes = (bytes + 7) & ~7u;
        FixTail(m_window, bits);
    }
    const uint64_t offset = m_windowFrame * FrameBytes();
    const status_t st = m_io.Write(m_ioContext, &offset, bytes, m_window);
    // On failure the window stays dirty so that its changes are not lost.
    if (st != OK)
        return API_ERR_FMT(m_log, st, "bitmap frame %llu", static_cast<unsigned long long>(m_windowFrame));
    m_windowDirty = false;
    return OK;
}

// Brings a frame, which must be below m_frameCount, into the window. The old frame is written
// first and stays in place if that fails. Uniform frames are built from their count and need no
// store.
status_t CWndBitmap::LoadFrame(uint64_t frame) {
    if (frame == m_windowFrame) return OK;
    const status_t flushed = FlushWindow();
    if (flushed != OK) return flushed;
    // The window names no frame while its contents change.
    m_windowFrame = NO_FRAME;
    m_windowDirty = false;
    const uint32_t bits = FrameBits(frame);
    const uint16_t cc = m_clearCounts[frame];
    if (cc == 0) {
        std::memset(m_window, 0xFF, FrameBytes());
    } else if (cc == bits) {
        std::memset(m_window, 0x00, FrameBytes());
        if (m_tailSet) {
            // Whole padding bytes get ones here: for 100 bits, used is 13 and end is 16, so bytes
            // 13 to 15 are filled. The 4 spare bits in byte 12 stay 0 until FixTail sets them.
            const uint64_t used = (bits + 7) >> 3;
            const uint64_t end = Min(RoundedBytes(bits), FrameBytes());
            if (end > used) std::memset(m_window + used, 0xFF, end - used);
        }
    } else {
        // A mixed count does not tell which bits are set, so this frame has to be read.
        if (!m_hasIo) return API_ERR(m_log, ERR_INVALIDARG);
        const uint64_t offset = frame * FrameBytes();
        const status_t st = m_io.Read(m_ioContext, &offset, uint32_t(RoundedBytes(bits)), m_window);
        if (st != OK) return API_ERR_FMT(m_log, st, "bitmap frame %llu", static_cast<unsigned long long>(frame));
    }
    m_windowFrame = frame;
    return OK;
}

// Fills the window for a frame known to be uniform, which spares a read. It does not mark the
// window dirty; ChangeRange does that after changing the bits.
status_t CWndBitmap::TakeUniformFrame(uint64_t frame, bool set) {
    const status_t flushed = FlushWindow();
    if (flushed != OK) return flushed;
    m_windowFrame = NO_FRAME;
    m_windowDirty = false;
    std::memset(m_window, set ? 0xFF : 0x00, FrameBytes());
    m_windowFrame = frame;
    return OK;
}

// Shared path of SetRange and ClearRange. m_changeFn hears of the range as passed, before it is
// checked. Counts move by the length of each piece, held between 0 and the frame size, so they are
// exact when the range was wholly in the other state. If a frame cannot be brought into the window
// the loop ends, and frames before it stay changed.
void CWndBitmap::ChangeRange(uint64_t first, uint64_t count, bool set) {
    if (m_changeFn) m_changeFn(first, count, set ? 1 : 0, m_changeContext);
    if (first >= m_bitCount || count == 0) return;
    // The bound below is worked out from the clipped count. With a bound of 10, freeing 4 bits can
    // join two runs of 10 into one of 24. Setting bits cannot lengthen a free run, so it leaves
    // the bound alone.
    count = Min(count, m_bitCount - first);
    // Freed bits may join the free runs on both sides: a run can now be as
    // long as twice the old bound plus the range.
    if (!set && m_longestBound != ~0ull)
        m_longestBound = m_longestBound > (~0ull - count) / 2 ? ~0ull : 2 * m_longestBound + count;
    const uint64_t end = first + count;
    for (uint64_t pos = first; pos < end;) {
        const uint64_t frame = pos >> m_frameShift;
        const uint32_t off = uint32_t(pos & (m_frameBits - 1));
        const uint32_t len = uint32_t(Min(end - pos, m_frameBits - off));
        const uint32_t bits = FrameBits(frame);
        uint16_t& cc = m_clearCounts[frame];
        // A frame uniformly of the other kind is made in the window, not read.
        const bool otherKind = set ? cc == bits : cc == 0;
        const status_t st = otherKind ? TakeUniformFrame(frame, !set) : LoadFrame(frame);
        if (st != OK) return;
        const uint32_t old = cc;
        if (set) {
            setBits(m_window, off, len);
            cc = uint16_t(old > len ? old - len : 0);
            // Using the real change in cc keeps m_freeCount equal to the sum of the frame counts,
            // even when the limit applied.
            m_freeCount -= old - cc;
        } else {
            clearBits(m_window, off, len);
            cc = uint16_t(old + len < bits ? old + len : bits);
            m_freeCount += cc - old;
        }
        m_windowDirty = true;
        pos += len;
    }
}

void CWndBitmap::ClearRange(uint64_t first, uint64_t count) { ChangeRange(first, count, false); }
void CWndBitmap::SetRange(uint64_t first, uint64_t count) { ChangeRange(first, count, true); }

// Passes over frames whose count already proves the asked state and loads the others to check
// their bits. False can also mean that a frame could not be loaded. An empty range or a start past
// the end gives true, whereas CSpBitmap gives false for such a start.
bool CWndBitmap::RangeIs(uint64_t first, uint64_t count, bool set) {
    if (count == 0 || first >= m_bitCount) return true;
    const uint64_t end = first + Min(count, m_bitCount - first);
    for (uint64_t pos = first; pos < end;) {
        const uint64_t frame = pos >> m_frameShift;
        const uint32_t off = uint32_t(pos & (m_frameBits - 1));
        const uint32_t len = uint32_t(Min(end - pos, m_frameBits - off));
        const uint16_t cc = m_clearCounts[frame];
        pos += len;
        if (set ? cc == 0 : cc == FrameBits(frame)) continue;
        if (LoadFrame(frame) != OK) return false;
        if (!(set ? areBitsSet(m_window, off, len) : areBitsClear(m_window, off, len))) return false;
    }
    return true;
}

bool CWndBitmap::IsRangeFree(uint64_t first, uint64_t count) { return RangeIs(first, count, false); }
bool CWndBitmap::IsRangeUsed(uint64_t first, uint64_t count) { return RangeIs(first, count, true); }

// Walks [from, to) while ClearRunScan joins runs over frame borders. Mixed frames pass through the
// window one after another, so a scan replaces its contents. *complete turns false when a frame
// cannot be loaded, because longest may then miss a longer run.
bool CWndBitmap::ScanPass(uint64_t from, uint64_t to, uint64_t wanted, uint64_t* found, uint64_t* longest,
                          uint64_t* longestStart, bool* complete) {
    ClearRunScan run(wanted, found, longest, longestStart);
    for (uint64_t pos = from; pos < to;) {
        // Closing the run here keeps a result from reaching over the zone.
        if (pos >= m_zoneStart && pos < m_zoneEnd) {
            run.End();
            pos = m_zoneEnd;
            continue;
        }
        const uint64_t frame = pos >> m_frameShift;
        const uint64_t frameStart = frame << m_frameShift;
        const uint32_t bits = FrameBits(frame);
        const uint64_t frameEnd = frameStart + bits;
        uint64_t segEnd = Min(frameEnd, to);
        if (m_zoneStart > pos && m_zoneStart < segEnd) segEnd = m_zoneStart;
        // A frame with as many free bits as zone bits is searched too: the
        // zone may hold used bits, so free bits may lie outside it.
        const uint16_t cc = m_clearCounts[frame];
        if (cc == 0) {
            run.End();
        } else if (cc == bits) {
            if (run.Add(pos, segEnd - pos)) return true;
        } else if (LoadFrame(frame) != OK) {
            // The bits of this frame are unknown, so no run may pass through it; the scan goes on
            // behind it.
            run.End();
            *complete = false;
            pos = Min(frameEnd, to);
            continue;
        } else {
            if (run.Bits(*this, m_window, frameStart, pos, segEnd)) return true;
        }
        pos = segEnd;
    }
    run.End();
    return false;
}

// Searches from the hint to the end and then again from 0. It returns the length found, or 0 with
// *first left alone. BITMAP_FIND_WHOLE insists on the full length; otherwise the longest run seen
// will do.
uint64_t CWndBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint32_t flags,
                              uint64_t* first) {
    if (wanted == 0) return 0;
    if (flags & BITMAP_FIND_WHOLE) {
        // The zone may hold used bits, so only the free count itself bounds
        // what can be found outside it.
        if (m_freeCount < wanted || m_longestBound < wanted) return 0;
    } else if (wanted > m_longestBound) {
        // No free run exceeds the bound, so asking for more would just keep the scan from stopping
        // early. With a bound of 40 and 100 wanted, the first run of 40 ends the search.
        wanted = m_longestBound;
        if (wanted == 0) return 0;
    }
    if (hint >= m_zoneStart && hint < m_zoneEnd) hint = m_zoneEnd;
    const uint64_t end = limit ? Min(*limit, m_bitCount) : m_bitCount;
    if (hint >= end) hint = 0;

    uint64_t at = 0, longest = 0, longestStart = 0;
    bool complete = true;
    bool ok = ScanPass(hint, end, wanted, &at, &longest, &longestStart, &complete);
    if (!ok && hint != 0) {
        // A run that starts before the hint may reach past it, so this pass goes on for wanted
        // more bits: hint 5000 and wanted 64 end it at 5064. A shorter run across the hint is then
        // seen whole, which longest depends on.
        const uint64_t to = hint + wanted < hint ? end : Min(hint + wanted, end);
        ok = ScanPass(0, to, wanted, &at, &longest, &longestStart, &complete);
    }
    uint64_t len = wanted;
    if (!ok) {
        if (longest == 0) return 0;
        // Only a scan of the whole bitmap tells the longest run.
        if (end == m_bitCount && complete) m_longestBound = longest;
        if (flags & BITMAP_FIND_WHOLE) return 0;
        at = longestStart;
        len = longest;
    }
    if (flags & BITMAP_FIND_MARK) SetRange(at, len);
    if (m_longestBound != ~0ull && m_longestBound < len) m_longestBound = len;
    if (first) *first = at;
    return len;
}

// Takes the bytes from the store, then lays a dirty window over them, because its changes have not
// been written yet. The request is not clipped to the bitmap but goes to the store as given.
status_t CWndBitmap::ReadBits(void* dst, uint64_t byteOffset, uint64_t byteCount) {
    if (byteCount == 0) return OK;
    if (!m_hasIo) return API_ERR(m_log, ERR_INVALIDARG);
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (uint64_t done = 0; done < byteCount;) {
        // Pieces of at most 0x40000000 bytes keep the length within uint32_t.
        const uint32_t len = uint32_t(Min(byteCount - done, 0x40000000));
        const uint64_t offset = byteOffset + done;
        const status_t st = m_io.Read(m_ioContext, &offset, len, d + done);
        if (st != OK) return API_ERR(m_log, st);
        done += len;
    }
    if (m_windowDirty && m_windowFrame < m_frameCount) {
        const uint32_t bits = FrameBits(m_windowFrame);
        uint64_t wBytes = FrameBytes();
        if (m_windowFrame + 1 == m_frameCount) {
            wBytes = RoundedBytes(bits);
            FixTail(m_window, bits);
        }
        const uint64_t wStart = m_windowFrame * FrameBytes();
        // Finds the overlap of window and request. With 4096-byte frames and frame 2 in the
        // window, wStart is 8192; a read of 1000 bytes at 8000 overlaps from 8192 to 9000, so 808
        // bytes go to d + 192.
        const uint64_t from = wStart > byteOffset ? wStart : byteOffset;
        const uint64_t to = Min(wStart + wBytes, byteOffset + byteCount);
        if (from < to) std::memcpy(d + (from - byteOffset), m_window + (from - wStart), to - from);
    }
    return OK;
}

// Keeps io and context for later calls, then writes the window if it is dirty; other changed
// frames were written when the window left them. A null io removes the store, after which mixed
// frames cannot be loaded and a dirty window gives an error.
status_t CWndBitmap::Flush(const BitmapIo* io, void* context) {
    m_hasIo = io != nullptr;
    m_io = io ? *io : BitmapIo{};
    m_ioContext = context;
    return FlushWindow();
}

// Flushes first because both directions may need the window for another frame. Growing writes each
// added frame at once, as there is one window for them all.
status_t CWndBitmap::Resize(uint64_t bitCount) {
    if (bitCount == m_bitCount) return OK;
    if (m_frameBits == 0) return API_ERR(m_log, ERR_INVALIDARG); // never initialised
    const status_t flushed = FlushWindow();
    if (flushed != OK) return flushed;
    const uint64_t frames = (bitCount >> m_frameShift) + ((bitCount & (m_frameBits - 1)) ? 1 : 0);
    const uint32_t lastBits =
        (bitCount & (m_frameBits - 1)) ? uint32_t(bitCount & (m_frameBits - 1)) : m_frameBits;

    // Leaves m_frameCount to the caller. The zero fill matters when growing: the loop there
    // subtracts the previous count of each frame, which has to be 0 for a new one.
    auto reallocCounts = [&]() -> status_t {
        if (frames == m_frameCount) return OK;
        uint16_t* counts = nullptr;
        if (frames) {
            counts = static_cast<uint16_t*>(m_memMgr->Alloc(frames * 2, MEM_ZERO));
            if (!counts) return API_ERR(m_log, ERR_NOMEMORY);
            const uint64_t common = Min(frames, m_frameCount);
            if (common) std::memcpy(counts, m_clearCounts, common * 2);
        }
        if (m_clearCounts) m_memMgr->Free(m_clearCounts);
        m_clearCounts = counts;
        return OK;
    };

    if (bitCount > m_bitCount) {
        const status_t st = reallocCounts();
        if (st != OK) return st;
        m_longestBound = ~0ull;
        const uint64_t oldBits = m_bitCount, oldFrames = m_frameCount;
        // This is the old last frame if it was partly filled, otherwise the first new one. With
        // 64-bit frames, 100 bits give 1, below the 2 old frames, so it is loaded; 128 bits give 2
        // and nothing is loaded.
        uint64_t f = oldBits >> m_frameShift;
        if (f < oldFrames) {
            const status_t loaded = LoadFrame(f); // with the old geometry
            if (loaded != OK) return loaded;
        }
        m_bitCount = bitCount;
        m_frameCount = frames;
        m_lastFrameBits = lastBits;
        for (; f < frames; ++f) {
            const uint32_t bits = FrameBits(f);
            uint32_t from = 0;
            if (f < oldFrames) {
                // The old bits are kept: with 100 of them in 64-bit frames, frame 1 is cleared
                // from bit 100 - 64 = 36 on.
                from = uint32_t(oldBits - (f << m_frameShift));
            } else {
                m_windowFrame = NO_FRAME;
                std::memset(m_window, 0, FrameBytes());
            }
            // The old count leaves the total before the new one enters, so m_freeCount matches the
            // counts even if a failed write ends the loop.
            m_freeCount -= m_clearCounts[f];
            clearBits(m_window, from, bits - from);
            m_clearCounts[f] = uint16_t(bits - countSetBits(m_window, 0, bits));
            m_freeCount += m_clearCounts[f];
            // FlushWindow writes nothing unless the window names a frame and is dirty, so both are
            // set first.
            m_windowFrame = f;
            m_windowDirty = true;
            const status_t written = FlushWindow();
            if (written != OK) return written;
        }
        return OK;
    }

    // The new last frame is counted before the size changes, since its set bits may lie past the
    // new end. Cutting 128 bits to 100 in 64-bit frames leaves 36 in frame 1; with 6 of them set,
    // the count is 30.
    uint16_t lastCount = 0;
    const bool partial = (bitCount & (m_frameBits - 1)) != 0;
    if (partial) {
        const status_t loaded = LoadFrame(frames - 1);
        if (loaded != OK) return loaded;
        lastCount = uint16_t(lastBits - countSetBits(m_window, 0, lastBits));
    }
    const status_t st = reallocCounts();
    if (st != OK) return st;
    if (partial) m_clearCounts[frames - 1] = lastCount;
    // A window on a removed frame would fail the range check in FlushWindow. It was flushed above,
    // so no changes are lost.
    if (m_windowFrame != NO_FRAME && m_windowFrame >= frames) m_windowFrame = NO_FRAME;
    // m_longestBound may stay as it is, because cutting bits off cannot make a free run longer.
    m_bitCount = bitCount;
    m_frameCount = frames;
    m_lastFrameBits = lastBits;
    m_freeCount = 0;
    for (uint64_t i = 0; i < m_frameCount; ++i) m_freeCount += m_clearCounts[i];
    if (partial) {
        // The bits past the new end still hold data: make them what the
        // tail-set flag says, in the store too.
        const uint32_t tailEnd = (lastBits + 63) & ~63u;
        // With lastBits 36, bits 36 to 63 are checked. If they differ from the flag, marking the
        // window dirty is enough, since FlushWindow calls FixTail for the last frame; m_frameCount
        // must already be the new one for that.
        const bool asFlag = m_tailSet ? areBitsSet(m_window, lastBits, tailEnd - lastBits)
                                      : areBitsClear(m_window, lastBits, tailEnd - lastBits);
        if (tailEnd > lastBits && !asFlag) {
            m_windowDirty = true;
            const status_t written = FlushWindow();
            if (written != OK) return written;
        }
    }
    return OK;
}

void CWndBitmap::SetZone(uint64_t first, uint64_t count) {
    m_zoneStart = first;
    m_zoneEnd = first + count;
    // The bound was found with the old zone left out. Moving the zone can uncover a longer run, so
    // the bound is forgotten.
    m_longestBound = ~0ull;
}

} // namespace api
