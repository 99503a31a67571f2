// A bitmap that lives in a backing store: one frame (a page of at most 4096
// bytes) at a time is held in the window; every frame keeps a 16-bit count of
// its clear bits, read once at Init. The window is written back through the
// I/O record whenever it moves to another frame.
// SDK family (namespace api), the windowed form of api::IBitmap; a file
// system's on-disk bitmap uses VORN::CWndBitmap (fslib/wndbitmap.h) instead.
#pragma once
#include "api/bitmap.h"

namespace api {

class CWndBitmap final : public IBitmap, public CMemBased<CWndBitmap>, public BitmapFuncs {
public:
    explicit CWndBitmap(IMemoryManager* mm, ILog* log = nullptr);
    ~CWndBitmap();
    CWndBitmap(const CWndBitmap&) = delete;
    CWndBitmap& operator=(const CWndBitmap&) = delete;

    // Without an I/O record every frame starts all clear and nothing can be
    // written until Flush names a record.
    status_t Init(uint64_t bitCount, uint32_t frameBytes, const BitmapIo* io, void* context) override;
    // Gives back the window, the table and the object; a dirty window is lost.
    void Destroy() override;
    bool IsDirty() override { return m_windowDirty; }
    uint64_t GetUsedCount() override { return m_bitCount - m_freeCount; }
    uint64_t GetFreeCount() override { return m_freeCount; }
    uint64_t GetZoneStart() override { return m_zoneStart; }
    uint64_t GetZoneLength() override { return m_zoneEnd - m_zoneStart; }
    // Reads the store, then lays a dirty window over what it covers.
    status_t ReadBits(void* dst, uint64_t byteOffset, uint64_t byteCount) override;
    bool IsRangeFree(uint64_t first, uint64_t count) override;
    bool IsRangeUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint32_t flags,
                      uint64_t* first) override;
    void ClearRange(uint64_t first, uint64_t count) override;
    void SetRange(uint64_t first, uint64_t count) override;
    // Keeps io and context as the record from now on, then writes the window.
    status_t Flush(const BitmapIo* io, void* context) override;
    status_t Resize(uint64_t bitCount) override;
    void SetZone(uint64_t first, uint64_t count) override;

    void SetLog(ILog* log) { m_log = log; }
    void SetChangeCallback(BitmapChangeFn fn, void* context) {
        m_changeFn = fn;
        m_changeContext = context;
    }
    void SetMsbFirst(bool on) { m_msbFirst = on; }
    void SetTailSet(bool on) { m_tailSet = on; }
    // While set, Init refuses.
    void SetLocked(bool on) { m_locked = on; }

    uint64_t GetBitCount() const { return m_bitCount; }
    uint64_t GetFrameCount() const { return m_frameCount; }
    // No free run is longer than this; all ones when unknown.
    uint64_t GetLongestRunBound() const { return m_longestBound; }

    // Gives back the window and the clear-count table.
    void ReleaseBuffers();

private:
    static constexpr uint64_t NO_FRAME = ~0ull;

    uint32_t FrameBits(uint64_t f) const { return f + 1 == m_frameCount ? m_lastFrameBits : m_frameBits; }
    uint32_t FrameBytes() const { return m_frameBits / 8; }
    status_t LoadAllFrames();
    status_t FlushWindow();
    status_t LoadFrame(uint64_t frame);
    // Makes a uniform frame the window without reading it.
    status_t TakeUniformFrame(uint64_t frame, bool set);
    void FixTail(uint8_t* data, uint32_t bits);
    bool RangeIs(uint64_t first, uint64_t count, bool set);
    void ChangeRange(uint64_t first, uint64_t count, bool set);
    bool ScanPass(uint64_t from, uint64_t to, uint64_t wanted, uint64_t* found, uint64_t* longest,
                  uint64_t* longestStart, bool* complete);

    uint64_t m_bitCount = 0;
    BitmapChangeFn m_changeFn = nullptr;
    void* m_changeContext = nullptr;
    ILog* m_log;
    uint32_t m_frameBits = 0;
    uint8_t m_frameShift = 0;
    uint8_t* m_window = nullptr;
    uint32_t m_windowBytes = 0;
    BitmapIo m_io{};
    bool m_hasIo = false;
    void* m_ioContext = nullptr;
    uint64_t m_freeCount = 0;
    uint16_t* m_clearCounts = nullptr;
    uint64_t m_frameCount = 0;
    uint32_t m_lastFrameBits = 0;
    uint64_t m_longestBound = ~0ull;
    uint64_t m_windowFrame = NO_FRAME;
    bool m_windowDirty = false;
    bool m_tailSet = false;
    bool m_initialised = false;
    bool m_msbFirst = false;
    bool m_locked = false;
    uint64_t m_zoneStart = 0;
    uint64_t m_zoneEnd = 0;
};

} // namespace api
