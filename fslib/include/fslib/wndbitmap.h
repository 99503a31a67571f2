// Windowed bitmap: the on-disk bitmap worked through one window of at most
// 4096 bytes, with a 16-bit free count per window and a cache of the free runs
// in two red-black trees (by start; by length descending, then start).
// File-system family (namespace VORN): for a file system's on-disk bitmap too
// large to hold; api::CWndBitmap (api/wndbitmap.h) is the SDK's own, unrelated
// class of the same name.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "fslib/bitmap.h"
#include "fslib/heldmarks.h"
#include "fslib/rbtree.h"

namespace VORN {

struct WndUnits;

// Cache states.
inline constexpr int32_t WND_CACHE_NONE = 0;        // not established
inline constexpr int32_t WND_CACHE_COMPLETE = 1;    // every free run outside the zone is cached
inline constexpr int32_t WND_CACHE_INCOMPLETE = -1; // some free runs are missing

class CWndBitmap : public IBitmap, public api::CMemBased<CWndBitmap>, public BitmapFuncs {
public:
    static constexpr uint64_t kMaxCachedRuns = 32768;
    static constexpr uint64_t kBuildChunkWindows = 128;

    // Made with api::CMemBased<CWndBitmap>::New(mm); the owner sets the flags
    // and the change callback, then calls Init.
    explicit CWndBitmap(api::IMemoryManager* mm);

    // unitBytes: window bytes, a power of two (more than 4096 is taken as 4096,
    // less than 8 as 8). With io the cache is built at once (cache mode);
    // without it the bitmap starts all free. A failed read of that build is
    // answered after the set-up completes: the bitmap is usable, with the
    // windows not read counted as used (BuildStatus keeps the failure).
    api::status_t Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) override;
    void Destroy() override;
    bool IsDirty() override { return m_bufChanged != 0 || m_held.Count() != 0; }
    uint64_t GetUsedCount() override { return m_bitCount - GetFreeCount(); }
    // Answers 0 when a window cannot be read (on-demand mode); CountFree says why.
    uint64_t GetFreeCount() override;
    // The free count, or the failure that keeps it from being known: the
    // first build's (its unread windows count as used) or a window's read.
    api::status_t CountFree(uint64_t* count);
    // The read failure of Init's build, kept until the next Init; OK when
    // every window was read.
    api::status_t BuildStatus() const { return m_buildStatus; }
    api::status_t GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFirstFree() override;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t* alignment,
                      uint32_t flags, uint64_t* first) override;
    // Counts change without reading bits: MarkFree is for used bits and
    // MarkUsed for free bits only. What a read or write failure keeps from
    // being applied is held (held used bits read as used) and applied at the
    // next Flush, which answers the failure only if it persists.
    void MarkFree(uint64_t first, uint64_t count) override;
    void MarkUsed(uint64_t first, uint64_t count) override;
    // MarkUsed (used) or MarkFree answering at once: ERR_NOMEMORY, with
    // nothing changed (no callback, count, bit or cached run), when there
    // is no room to hold what a failing device may keep from being
    // applied. FindFree marks through it and answers 0 on that failure.
    api::status_t Mark(uint64_t first, uint64_t count, bool used);
    // io and context replace the bitmap's own (io null: both kept). Answers
    // the first failure of a MarkFree or MarkUsed since the last Flush, else
    // the write status.
    api::status_t Flush(const BitmapIo* io, void* context) override;
    api::status_t Resize(uint64_t newBitCount) override;
    uint64_t GetZoneStart() override { return m_zoneStart; }
    uint64_t GetZoneLength() override { return m_zoneEnd > m_zoneStart ? m_zoneEnd - m_zoneStart : 0; }
    void SetZone(uint64_t start, uint64_t length) override;
    void GetFreeRunStats(FreeRunStats*) override {}
    api::status_t GetUsedCountFrom(uint64_t first, uint64_t* count) override;

    // Frees the window buffer, the count table, the cache and the known-window set.
    void ReleaseCache();
    // Frees every cached run; the cache becomes not established.
    void ClearCache();
    // Caches a free run; outside build mode it merges with its neighbours.
    void CacheAddRun(uint64_t start, uint64_t length, bool build);
    // Takes [start, start + length) out of the cache.
    void CacheRemoveRange(uint64_t start, uint64_t length);
    // Reads the whole bitmap once: window counts, free count and cached runs.
    // Answers the first read or write failure (the cache is then incomplete).
    api::status_t BuildCache();
    // Brings window `index` into the buffer (writing the buffer's window first).
    api::status_t LoadWindow(uint64_t index);
    // Writes the buffer's window when it has changes.
    api::status_t WriteWindow();

    void SetChangeCallback(BitmapChangeFn fn, void* context) {
        m_onChange = fn;
        m_onChangeContext = context;
    }
    void SetTailBitsUsed(bool on) { m_tailBitsUsed = on; }
    void SetMsbFirst(bool on) { m_msbFirst = on; }
    void SetNoCache(bool on) { m_noCache = on; }
    // Makes Init refuse and keeps the cache build from taking a buffer of its own.
    void SetLocked(bool on) { m_locked = on; }
    // Where read and write failures are traced (may be null).
    void SetLog(api::ILog* log) { m_log = log; }

    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t GetWindowCount() const { return m_winCount; }
    int32_t GetCacheState() const { return m_cacheState; }
    uint64_t GetCachedRunCount() const { return m_nodeCount; }
    uint64_t GetLongestRunBound() const { return m_bound; }
    bool CountsInline() const { return m_counts == m_inlineCounts; }
    // Calls fn for every cached run in start order.
    void ForEachCachedRun(void (*fn)(uint64_t start, uint64_t length, void* arg), void* arg) const;

protected:
    virtual ~CWndBitmap() = default;
    friend class api::CMemBased<CWndBitmap>;
    friend struct WndUnits;

private:
    static constexpr uint64_t kNone = ~0ull;

    struct FreeRunNode {
        RbNode byStart;
        uint64_t start;
        RbNode byLength;
        uint64_t length;
        uint64_t End() const { return start + length; }
    };

    static FreeRunNode* FromStart(RbNode* n);
    static FreeRunNode* FromLength(RbNode* n);
    FreeRunNode* Floor(uint64_t s) const;   // greatest start not above s
    FreeRunNode* Ceiling(uint64_t s) const; // least start not below s
    bool LinkStart(FreeRunNode* n);
    bool LinkLength(FreeRunNode* n);
    void UnlinkStart(FreeRunNode* n) { CRbTree::Erase(&n->byStart, &m_byStart.root); }
    void UnlinkLength(FreeRunNode* n) { CRbTree::Erase(&n->byLength, &m_byLength.root); }
    void DropNode(FreeRunNode* n);
    // A node for a new run: a fresh one, or, at the limit, the shortest cached
    // run's when the new run is longer (or as long, with takeOnEqual); null when none.
    FreeRunNode* TakeNode(uint64_t length, bool build, bool takeOnEqual);
    // CacheAddRun of the parts of a freed range outside the zone.
    void CacheAddFree(uint64_t start, uint64_t length);
    void RaiseBound(uint64_t length) {
        if (m_bound != kNone && length > m_bound) m_bound = length;
    }

    uint32_t WinBits(uint64_t i) const { return i + 1 == m_winCount ? m_lastWinBits : m_winBits; }
    uint32_t WinBytes() const { return uint32_t(m_winBits) >> 3; }
    uint32_t WinImageBytes(uint64_t i) const;
    bool IsKnown(uint64_t i) const { return !m_known || (m_known[i >> 3] >> (i & 7) & 1); }
    void SetKnown(uint64_t i);
    api::status_t ReadWindowBytes(uint64_t i, uint8_t* buf, uint64_t bytes);
    void FixTail(uint8_t* data, uint64_t from, uint64_t to);
    bool WindowsAreFree(uint64_t first, uint64_t count);
    uint64_t MeasureFree(uint64_t first, uint64_t max);
    uint64_t WindowScan(uint64_t wanted, uint64_t w2, uint64_t hint, uint64_t limit, uint32_t align, uint32_t flags,
                        const FreeRunNode* candidate, uint64_t* first);
    uint64_t Answer(uint64_t start, uint64_t length, uint64_t wanted, uint32_t align, uint32_t flags,
                    uint64_t* first);
    api::status_t SetCountTable(uint64_t count, uint64_t keep);
    // Marks [first, first + count) used or free; answers the bits applied.
    uint64_t MarkRange(uint64_t first, uint64_t count, bool used);
    void MarkAround(uint64_t first, uint64_t count, bool used);
    // Marks a failing device kept from being applied wait in m_held for
    // the next Flush; a held free gives way to a later mark, a held
    // allocation reads as used.
    void HoldPending(uint64_t start, uint64_t count, bool used);
    void CancelPending(uint64_t start, uint64_t count, int kind); // kind: 0 free, 1 used, -1 both
    // Room for every hold a mark of the range may add.
    bool ReserveHolds(uint64_t first, uint64_t count) { return m_held.ReserveFor(first, count, m_bitCount); }
    void ApplyPending();
    void FreeCountTable();

    uint64_t m_bitCount = 0;
    BitmapChangeFn m_onChange = nullptr;
    void* m_onChangeContext = nullptr;
    uint16_t m_winBits = 0;
    uint16_t m_inlineCounts[6] = {};
    uint8_t m_winLog = 0;
    uint8_t* m_buffer = nullptr;
    uint32_t m_bufferBytes = 0;
    BitmapIo m_io = {nullptr, nullptr};
    void* m_ioContext = nullptr;
    uint64_t m_freeCount = 0;
    uint16_t* m_counts = nullptr;
    uint64_t m_winCount = 0;
    uint32_t m_lastWinBits = 0;
    uint8_t* m_known = nullptr; // null: every window's count is known
    uint64_t m_knownCount = 0;
    CRbTree m_byStart;
    CRbTree m_byLength;
    uint64_t m_nodeCount = 0;
    int32_t m_cacheState = WND_CACHE_NONE;
    uint64_t m_shortest = kNone;
    uint64_t m_bound = kNone; // never below the longest cached run; all ones: no bound
    uint64_t m_bufIndex = kNone;
    uint8_t m_bufChanged = 0;
    uint8_t m_tailBitsUsed = 0;
    uint8_t m_initialised = 0;
    uint8_t m_msbFirst = 0;
    uint8_t m_locked = 0;
    uint8_t m_noCache = 0;
    uint8_t m_building = 0;
    uint64_t m_zoneStart = 0;
    uint64_t m_zoneEnd = 0;
    api::ILog* m_log = nullptr;
    api::status_t m_markError = api::OK; // first failure of a mark, for Flush
    api::status_t m_buildStatus = api::OK;
    CHeldMarks m_held;
};

} // namespace VORN
