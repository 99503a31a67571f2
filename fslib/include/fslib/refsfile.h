// What the ReFS v3 file and directory objects share with their volume: the
// operation frame every changing slot runs in, and the conventions of the
// special files' data (symbolic-link text, device numbers).
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsstatus.h"

namespace VORN {

class CmsTrCtx;

// What a frame reports for a log that stays full after its one flush (and
// a rename for a full disk).
inline constexpr api::status_t REFS_FRAME_NO_SPACE = api::status_t(0xA0000123);

// The volume's side of an operation: its own transaction context (reset at
// the start of every slot), the commit (durable: written through to the
// disk), the end that rolls the context back, and the flush that makes room
// in the log. The mounted volume implements it; tests over a memory device.
class CRefsOperationFrame {
public:
    virtual ~CRefsOperationFrame() = default;
    virtual CmsTrCtx* Context() = 0;
    virtual api::status_t Commit(bool durable) = 0;
    virtual api::status_t End() = 0;
    virtual api::status_t FlushForSpace() = 0;
    // Whether the last Commit that failed had committed the transaction
    // before its write-through failed: the changes stand in memory (the
    // next flush writes them) and nothing may be rolled back.
    virtual bool CommitStood() const { return false; }
    // Whether such a change can no longer reach the disk: no checkpoint
    // naming it landed, and either the volume takes no more writes or the
    // write-through failed for another cause than memory (a device that
    // failed may fail every later flush). It is then answered as failed,
    // and the volume takes no more writes so that it stays off the disk.
    virtual bool CommitLost() const { return false; }
};

// Runs body(tr) in the frame: commit on success; on failure the context is
// ended and afterRollback(tr) puts in-memory state back in step with the
// tables; a full log flushes once and runs the body once more, and a flush
// failure or a second full log answers REFS_FRAME_NO_SPACE. A failed commit
// is ended and answered; a durable commit whose transaction committed but
// whose write-through failed answers that failure with nothing rolled back
// (*stood, when given, says so).
template <class Body, class AfterRollback>
api::status_t RefsRunOperation(CRefsOperationFrame* frame, bool durable, Body&& body, AfterRollback&& afterRollback,
                               bool* stood = nullptr) {
    if (stood) *stood = false;
    for (int attempt = 0;; ++attempt) {
        CmsTrCtx* tr = frame->Context();
        api::status_t st = body(tr);
        if (!st) {
            st = frame->Commit(durable);
            if (!st) return api::OK;
            if (frame->CommitStood()) {
                if (stood) *stood = true;
                return st;
            }
        }
        (void)frame->End();
        afterRollback(tr);
        if (st != REFS_LOG_FULL) return st;
        if (attempt || frame->FlushForSpace()) return REFS_FRAME_NO_SPACE;
    }
}

// Symbolic-link data: "IntxLNK" and 0x01, then the target in UTF-16.
inline constexpr uint32_t REFS_LINK_MIN_DATA = 9;
inline constexpr uint32_t REFS_LINK_MAX_DATA = 0x4000;
// The target of link data as NUL-terminated UTF-8 cut to the buffer (its
// last byte keeps the terminator); *length: the bytes before it. Data that
// is no link, or of a size outside 9..0x4000 bytes, gives the empty text.
void RefsLinkText(const uint8_t* data, uint64_t size, char* buffer, uint64_t bufferSize, uint64_t* length);

// A device number as the device files store it: minor and major.
inline uint64_t RefsDeviceMinor(uint32_t device) { return ((device >> 12) & 0xFFF00u) | (device & 0xFFu); }
inline uint64_t RefsDeviceMajor(uint32_t device) { return (device >> 8) & 0xFFFu; }

} // namespace VORN
