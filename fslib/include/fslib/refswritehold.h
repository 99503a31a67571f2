// A write hold in front of a block device: writes, flushes and discards are
// kept in memory in the order they came, and reads see the held bytes over
// the device's. Keep hands them to the device in that same order, so the
// device passes through the states it would have had without the hold (a
// cut during Keep leaves what a cut of the unheld writes would); Drop
// forgets them and the device is as it was.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/rwblock.h"

namespace VORN {

class CRefsWriteHold final : public api::CRWBlockA {
public:
    // What a hold keeps in memory at most: a write past it is refused.
    static constexpr uint64_t kDefaultLimit = uint64_t{512} << 20;

    CRefsWriteHold(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t limit = kDefaultLimit);
    ~CRefsWriteHold() override;

    // Held for Keep; never refused for the device's sake (a discard only
    // costs the trim when it fails there).
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    // Past the device's end: ERR_INVALIDARG (as the device answers it),
    // nothing held and nothing refused after it. Past the limit:
    // ERR_FS_TRANSTOOBIG; without memory: ERR_NOMEMORY.
    // Once one write is refused so is every later one (reads would no
    // longer show what the writer believes it wrote), and the hold is never
    // kept.
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override;
    // A barrier between the writes before and after it, kept for Keep.
    api::status_t Flush() override;
    // The device stays open and stays its owner's.
    api::status_t Close() override { return api::OK; }
    void Release() override {}

    // The status the first refused write or flush was answered with; OK
    // while everything was held.
    api::status_t Refusal() const { return m_refusal; }
    // Anything held at all (a write, flush or discard).
    bool Holding() const { return m_count != 0; }
    uint64_t HeldBytes() const { return m_held; }
    // Everything held, in order, to the device; the first write or flush it
    // fails stops there and is answered. A hold that refused anything
    // writes nothing and answers its refusal. Holds nothing afterwards.
    api::status_t Keep();
    // Forgets everything held.
    void Drop();

private:
    enum Kind : uint8_t { kWrite, kFlush, kDiscard };
    struct Entry {
        uint64_t offset, length;
        uint8_t* data;   // null: zeros (or nothing to write)
        uint32_t flags;
        Kind kind;
    };
    // The held bytes a read sees: disjoint, in offset order; src points at
    // the byte for start (null: zeros).
    struct Piece {
        uint64_t start, end;
        const uint8_t* src;
    };
    api::status_t Refuse(api::status_t status);
    bool Reserve(uint64_t entries, uint64_t pieces);
    // The first piece ending past offset.
    uint64_t FirstPieceAfter(uint64_t offset) const;
    void Cover(uint64_t start, uint64_t end, const uint8_t* src);

    api::IMemoryManager* m_mm;
    uint64_t m_limit;
    Entry* m_entries = nullptr;
    uint64_t m_count = 0, m_entryCapacity = 0;
    Piece* m_pieces = nullptr;
    uint64_t m_pieceCount = 0, m_pieceCapacity = 0;
    uint64_t m_held = 0;
    api::status_t m_refusal = api::OK;
};

} // namespace VORN
