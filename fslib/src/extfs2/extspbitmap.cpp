// The sparse bitmap of an ext volume being grown: the whole block bitmap in
// fragments of one group each; a fragment that is all used or all free is
// known by its 16-bit free count alone and holds no memory.
#include <cstring>
#include "api/trace.h"
#include "core/freerun_search.h"
#include "fslib/extbitmap.h"

namespace VORN::ExtFS2 {

CExtSpBitmap::CExtSpBitmap(api::IMemoryManager* mm) : UMemBased(mm) { BitmapFuncs::Init(false); }

CExtSpBitmap::~CExtSpBitmap() { FreeMemory(false); }

void CExtSpBitmap::Destroy() { Delete(this); }

// Frees the fragments and, unless keepTables is set, the two tables as well. It walks m_fragCount
// entries, so it has to run while that still matches the tables; Init therefore calls it before
// computing the new geometry. Zeroing an entry drops the pointer together with the changed mark in
// bit 0. m_counts is left as it was when the tables are kept.
void CExtSpBitmap::FreeMemory(bool keepTables) {
    if (m_frags) {
        for (uint64_t i = 0; i < m_fragCount; ++i) {
            uint8_t* memory = Memory(i);
            if (memory) m_memMgr->Free(memory);
            m_frags[i] = 0;
        }
    }
    m_memFragments = 0;
    if (keepTables) return;
    if (m_frags) m_memMgr->Free(m_frags);
    if (m_counts) m_memMgr->Free(m_counts);
    m_frags = nullptr;
    m_counts = nullptr;
    m_tableSize = 0;
}

// Takes ownership of memory and frees the fragment it replaces, so a pointer got earlier from
// Memory(index) is dead after the call. Passing the pointer already held changes nothing. Passing
// null returns the fragment to the form where the count alone describes it.
void CExtSpBitmap::SetMemory(uint64_t index, uint8_t* memory) {
    uint8_t* old = Memory(index);
    if (old == memory) return;
    if (old) {
        m_memMgr->Free(old);
        --m_memFragments;
    }
    if (memory) {
        if (++m_memFragments > m_memPeak) m_memPeak = m_memFragments;
    }
    // Bit 0 of an entry is the changed mark that Flush tests, so it is carried over when the
    // pointer changes. This relies on fragment addresses being even.
    m_frags[index] = reinterpret_cast<uintptr_t>(memory) | (m_frags[index] & 1);
}

// Grows both tables together. Both new blocks are obtained before the old ones are touched, so a
// failure leaves the bitmap as it was. m_fragCount itself is not changed here; the caller sets it.
api::status_t CExtSpBitmap::Reserve(uint64_t count) {
    if (count <= m_tableSize && m_frags && m_counts) return api::OK;
    // A count of 0 still gets one entry, so that the tables are non-null for an empty bitmap.
    const uint64_t size = count ? count : 1;
    auto* frags = static_cast<uintptr_t*>(m_memMgr->Alloc(size * sizeof(uintptr_t), api::MEM_ZERO));
    auto* counts = static_cast<uint16_t*>(m_memMgr->Alloc(size * sizeof(uint16_t), api::MEM_ZERO));
    if (!frags || !counts) {
        if (frags) m_memMgr->Free(frags);
        if (counts) m_memMgr->Free(counts);
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // The copy uses m_fragCount as the old entry count. Init has already stored the new count by
    // then, but it has also released the tables, so this branch is skipped for it.
    if (m_frags) {
        std::memcpy(frags, m_frags, m_fragCount * sizeof(uintptr_t));
        std::memcpy(counts, m_counts, m_fragCount * sizeof(uint16_t));
        m_memMgr->Free(m_frags);
        m_memMgr->Free(m_counts);
    }
    m_frags = frags;
    m_counts = counts;
    m_tableSize = size;
    return api::OK;
}

api::status_t CExtSpBitmap::Init(uint64_t bitCount, uint32_t unitBytes, const BitmapIo* io, void* context) {
    // A fragment's free count must fit in 16 bits: 8191 bytes give 65528 bits, while 8192 would
    // give 65536, which wraps to 0 and would read as all used.
    if (unitBytes == 0 || unitBytes > 8191) return API_ERR(m_log, api::ERR_INVALIDARG);
    FreeMemory(false);
    m_fragBits = unitBytes * 8;
    // Rounds up, and the last fragment takes the remainder. With 4096-byte units and 100000 bits,
    // m_fragBits is 32768, m_fragCount is 4 and m_lastFragBits is 100000 - 98304 = 1696.
    m_fragCount = (bitCount + m_fragBits - 1) / m_fragBits;
    m_lastFragBits = uint32_t(bitCount - (m_fragCount ? m_fragCount - 1 : 0) * m_fragBits);
    m_bitCount = bitCount;
    m_freeCount = bitCount;
    m_dirty = 0;
    m_outOfMemory = 0;
    m_lostFirst = m_lostEnd = 0;
    m_zoneStart = m_zoneEnd = 0;
    if (api::status_t st = Reserve(m_fragCount)) return st;
    // Until something is read, each fragment is all free: full count, no memory. Without a reader
    // this is the final state.
    for (uint64_t i = 0; i < m_fragCount; ++i) m_counts[i] = uint16_t(FragmentBits(i));
    if (!io || !io->read) return api::OK;
    // From here the total is rebuilt from the fragments read, to keep it equal to the sum of
    // m_counts.
    m_freeCount = 0;
    uint8_t* buffer = nullptr;
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        // One buffer serves successive fragments as long as they turn out uniform. A mixed
        // fragment keeps the buffer, and the next round allocates another.
        if (!buffer && !(buffer = static_cast<uint8_t*>(m_memMgr->Alloc(unitBytes, api::MEM_ZERO))))
            return API_ERR(m_log, api::ERR_NOMEMORY);
        const uint32_t n = FragmentBits(i);
        uint64_t offset = i * unitBytes;
        // Only the bytes that hold valid bits are read; a last fragment of 1696 bits takes 212
        // bytes. If the read fails, the fragments loaded so far stay with the object and are
        // released by FreeMemory.
        if (api::status_t st = io->read(context, &offset, (n + 7) / 8, buffer)) {
            m_memMgr->Free(buffer);
            return API_ERR(m_log, st);
        }
        const uint32_t used = uint32_t(CountSetBits(buffer, 0, n));
        m_counts[i] = uint16_t(n - used);
        m_freeCount += n - used;
        // The bits after n may be left over from the fragment read before into the same buffer, so
        // ApplyTail overwrites them before the buffer becomes the fragment's memory.
        if (used != 0 && used != n) {
            ApplyTail(buffer, i);
            SetMemory(i, buffer);
            buffer = nullptr;
        }
    }
    if (buffer) m_memMgr->Free(buffer);
    return api::OK;
}

// Gives the bits past the volume's end in the last fragment one defined value, chosen by
// m_tailSet. These bits are not part of any free count. The result depends on m_fragCount and
// m_lastFragBits, so a caller that changes the geometry must store both first.
void CExtSpBitmap::ApplyTail(uint8_t* image, uint64_t index) const {
    if (index + 1 != m_fragCount || m_lastFragBits >= m_fragBits) return;
    if (m_tailSet)
        SetBits(image, m_lastFragBits, m_fragBits - m_lastFragBits);
    else
        ClearBits(image, m_lastFragBits, m_fragBits - m_lastFragBits);
}

// Builds the full bytes of a fragment whether or not it has memory; out must hold m_fragBits / 8
// bytes. Without memory a count of 0 means all used and a nonzero count means all free.
void CExtSpBitmap::Image(uint64_t index, uint8_t* out) const {
    const uint8_t* memory = Memory(index);
    if (memory)
        std::memcpy(out, memory, m_fragBits / 8);
    else
        std::memset(out, m_counts[index] ? 0x00 : 0xFF, m_fragBits / 8);
    ApplyTail(out, index);
}

// Restores the rule that a uniform fragment holds no memory. It must follow a change of the count,
// and pointers to the fragment's memory may be dead afterwards.
void CExtSpBitmap::Settle(uint64_t index) {
    const uint32_t n = FragmentBits(index);
    if (m_counts[index] == 0 || m_counts[index] == n) SetMemory(index, nullptr);
}

// Changes bits from..from+count of one fragment and keeps its count and the total in step. The
// range must lie inside the fragment. It returns false only when memory for a fragment that
// becomes mixed can't be had, and nothing has changed then.
bool CExtSpBitmap::ChangePart(uint64_t index, uint32_t from, uint32_t count, bool used) {
    const uint32_t n = FragmentBits(index);
    const uint16_t c = m_counts[index];
    if ((used && c == 0) || (!used && c == n)) return true; // already so
    uint8_t* memory = Memory(index);
    uint32_t changed = 0;
    if (!memory) {
        // Uniform in the other state: the part flips whole.
        changed = count;
        // A change of the whole fragment needs no memory, since the new count says it all. A
        // partial one needs an image of the old state first. Marking 10 bits used in a free
        // fragment of 32768 allocates a zeroed image and lowers the count to 32758.
        if (count != n) {
            memory = static_cast<uint8_t*>(m_memMgr->Alloc(m_fragBits / 8, 0));
            if (!memory) return false;
            std::memset(memory, used ? 0x00 : 0xFF, m_fragBits / 8);
            SetMemory(index, memory);
        }
    } else {
        // Counted before the bits are written, so that bits already in the wanted state are not
        // counted twice.
        changed = uint32_t(used ? count - CountSetBits(memory, from, count) : CountSetBits(memory, from, count));
    }
    if (memory) {
        if (used)
            SetBits(memory, from, count);
        else
            ClearBits(memory, from, count);
        ApplyTail(memory, index);
    }
    if (used) {
        m_counts[index] = uint16_t(c - changed);
        m_freeCount -= changed;
    } else {
        m_counts[index] = uint16_t(c + changed);
        m_freeCount += changed;
    }
    Touch(index);
    Settle(index);
    return true;
}

// Marks a run used, one fragment at a time. The run is clipped by subtraction, so first + count
// can't overflow. With 32768 bits per fragment, a run of 20 from bit 32760 is split into 8 and 12.
// There is no result to check: a failed allocation is kept by LoseMark and reported by Flush.
void CExtSpBitmap::MarkUsed(uint64_t first, uint64_t count) {
    if (count == 0 || first >= m_bitCount) return;
    if (count > m_bitCount - first) count = m_bitCount - first;
    for (uint64_t bit = first, end = first + count; bit < end;) {
        const uint64_t i = bit / m_fragBits;
        const uint32_t from = uint32_t(bit - i * m_fragBits);
        const uint32_t n = FragmentBits(i);
        const uint32_t part = uint32_t(end - bit < uint64_t(n - from) ? end - bit : n - from);
        if (!ChangePart(i, from, part, true)) {
            // The parts before bit are already marked and stay so; the rest of the run is recorded
            // as lost.
            LoseMark(bit, end, true);
            return;
        }
        bit += part;
    }
}

// The counterpart of MarkUsed, with the same clipping and splitting. If memory runs out, the rest
// of the run simply stays used.
void CExtSpBitmap::MarkFree(uint64_t first, uint64_t count) {
    if (count == 0 || first >= m_bitCount) return;
    if (count > m_bitCount - first) count = m_bitCount - first;
    for (uint64_t bit = first, end = first + count; bit < end;) {
        const uint64_t i = bit / m_fragBits;
        const uint32_t from = uint32_t(bit - i * m_fragBits);
        const uint32_t n = FragmentBits(i);
        const uint32_t part = uint32_t(end - bit < uint64_t(n - from) ? end - bit : n - from);
        if (!ChangePart(i, from, part, false)) {
            LoseMark(bit, end, false);
            return;
        }
        bit += part;
    }
}

// Remembers a mark that could not be made. One span covers all lost use marks, so it also takes in
// the bits between them: losing 100..200 and later 500..600 gives 100..600. While the span is not
// empty, FindFree and FindFirstFree offer no space.
void CExtSpBitmap::LoseMark(uint64_t first, uint64_t end, bool used) {
    m_outOfMemory = 1;
    if (!used) return; // the bits stay used: they leak, nothing is handed out twice
    if (m_lostEnd <= m_lostFirst || first < m_lostFirst) m_lostFirst = first;
    if (end > m_lostEnd) m_lostEnd = end;
}

// Copies bitmap bytes, building those of fragments without memory from their counts. Bytes past
// the last fragment read as used, which also covers a bitmap that has no fragments.
api::status_t CExtSpBitmap::GetBits(void* dst, uint64_t byteOffset, uint64_t byteCount) {
    if (!dst) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* out = static_cast<uint8_t*>(dst);
    const uint64_t fragBytes = m_fragBits / 8;
    const uint64_t imageBytes = m_fragCount * fragBytes;
    for (uint64_t done = 0; done < byteCount;) {
        const uint64_t at = byteOffset + done;
        if (at >= imageBytes || fragBytes == 0) {
            std::memset(out + done, 0xFF, byteCount - done);
            break;
        }
        const uint64_t i = at / fragBytes;
        const uint64_t within = at - i * fragBytes;
        const uint64_t take = fragBytes - within < byteCount - done ? fragBytes - within : byteCount - done;
        const uint8_t* memory = Memory(i);
        if (memory && i + 1 != m_fragCount) {
            std::memcpy(out + done, memory + within, take);
        } else if (!memory && i + 1 != m_fragCount) {
            std::memset(out + done, m_counts[i] ? 0x00 : 0xFF, take);
        } else {
            // The last fragment: its image carries the tail bits.
            auto* image = static_cast<uint8_t*>(m_memMgr->Alloc(fragBytes, 0));
            if (!image) return API_ERR(m_log, api::ERR_NOMEMORY);
            Image(i, image);
            std::memcpy(out + done, image + within, take);
            m_memMgr->Free(image);
        }
        done += take;
    }
    if (m_lostEnd > m_lostFirst) {
        // Bits a file owns that the bitmap could not mark never show free.
        const uint64_t b0 = byteOffset * 8, b1 = (byteOffset + byteCount) * 8;
        // The span is cut to the bytes asked for and made relative to dst. For 4 bytes from byte
        // 10, the window is bits 80..112; a lost span of 100..200 sets bits 20..32 of the output.
        const uint64_t s = m_lostFirst > b0 ? m_lostFirst : b0;
        const uint64_t e = m_lostEnd < b1 ? m_lostEnd : b1;
        if (s < e) SetBits(out, s - b0, e - s);
    }
    return api::OK;
}

// True if the whole run, clipped to the volume, is free. A start outside the volume is neither
// free nor used: both this method and IsUsed return false for it.
bool CExtSpBitmap::IsFree(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    if (count > m_bitCount - first) count = m_bitCount - first;
    if (LostUseOverlaps(first, first + count)) return false;
    for (uint64_t bit = first, end = first + count; bit < end;) {
        const uint64_t i = bit / m_fragBits;
        const uint32_t from = uint32_t(bit - i * m_fragBits);
        const uint32_t n = FragmentBits(i);
        const uint32_t part = uint32_t(end - bit < uint64_t(n - from) ? end - bit : n - from);
        if (m_counts[i] == 0) return false;
        // A count between 0 and n means the fragment is mixed and so has memory; that is why
        // Memory(i) is used without a test.
        if (m_counts[i] != n && !AreBitsClear(Memory(i), from, part)) return false;
        bit += part;
    }
    return true;
}

bool CExtSpBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (first >= m_bitCount) return false;
    if (count > m_bitCount - first) count = m_bitCount - first;
    for (uint64_t bit = first, end = first + count; bit < end;) {
        const uint64_t i = bit / m_fragBits;
        const uint32_t from = uint32_t(bit - i * m_fragBits);
        const uint32_t n = FragmentBits(i);
        const uint32_t part = uint32_t(end - bit < uint64_t(n - from) ? end - bit : n - from);
        if (m_counts[i] == n) return false;
        if (m_counts[i] != 0 && !AreBitsSet(Memory(i), from, part)) return false;
        bit += part;
    }
    return true;
}

// Returns the index of the first free bit, or m_bitCount if there is none. A nonzero count
// guarantees a clear bit in the fragment, so the leading run of used bits ends inside it.
uint64_t CExtSpBitmap::FindFirstFree() {
    if (m_lostEnd > m_lostFirst) return m_bitCount; // what reads free may belong to a file
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        if (m_counts[i] == 0) continue;
        const uint8_t* memory = Memory(i);
        const uint64_t used = memory ? GetSetRunLength(memory, 0, FragmentBits(i)) : 0;
        return i * m_fragBits + used;
    }
    return m_bitCount;
}

// Lets detail::FreeRunSearch walk the fragments as units. View reports uniform fragments by kind
// alone and sets *data just for mixed ones, so the search has no bits to scan in the others.
struct CExtSpBitmap::Units {
    CExtSpBitmap* bm;
    uint64_t UnitOf(uint64_t bit) const { return bit / bm->m_fragBits; }
    uint64_t UnitStart(uint64_t i) const { return i * bm->m_fragBits; }
    uint64_t UnitBits(uint64_t i) const { return bm->FragmentBits(i); }
    const BitmapFuncs& Funcs() const { return *bm; }
    // A fragment without memory is all free unless its count says all used.
    bool View(uint64_t i, detail::UnitKind* kind, const uint8_t** data) const {
        const uint8_t* memory = bm->Memory(i);
        if (bm->m_counts[i] == 0) *kind = detail::UnitKind::Used;
        else if (!memory) *kind = detail::UnitKind::Free;
        else {
            *kind = detail::UnitKind::Mixed;
            *data = memory;
        }
        return true;
    }
};

// Finds a run of free bits and returns its length, 0 if there is none. *limit is an exclusive end
// and is clipped to the volume. With BITMAP_FIND_MARK the run is marked used before it is
// returned.
uint64_t CExtSpBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, const uint32_t*,
                                uint32_t flags, uint64_t* first) {
    if (wanted == 0 || m_fragCount == 0) return 0;
    // After a lost allocation free bits may belong to a file: no space.
    if (m_lostEnd > m_lostFirst) return 0;
    if ((flags & BITMAP_FIND_WHOLE) && m_freeCount < wanted) return 0;
    const uint64_t zoneLength = GetZoneLength();
    // A hint inside the zone moves to the zone's end. That may carry it to or past the search end,
    // so the reset to 0 has to come after.
    if (zoneLength && hint >= m_zoneStart && hint < m_zoneEnd) hint = m_zoneEnd;
    uint64_t end = limit ? *limit : m_bitCount;
    if (end > m_bitCount) end = m_bitCount;
    if (hint >= end) hint = 0;
    Units units{this};
    detail::FreeRunSearch<Units> search(units, wanted, m_zoneStart, m_zoneEnd);
    uint64_t start, length;
    search.Search(hint, end, end);
    if (!search.Answer(flags & BITMAP_FIND_WHOLE, &start, &length)) return 0;
    if (flags & BITMAP_FIND_MARK) {
        MarkUsed(start, length);
        // A run that could not be marked is not handed out.
        if (m_lostEnd > m_lostFirst) return 0;
    }
    if (first) *first = start;
    return length;
}

// Writes the fragments whose changed mark is set and clears the marks. Uniform fragments are
// expanded into one scratch buffer, so the callback gets a full fragment in each call.
api::status_t CExtSpBitmap::Flush(const BitmapIo* io, void* context) {
    if (!io || !io->write) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t* scratch = nullptr;
    const uint32_t fragBytes = m_fragBits / 8;
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        if (!(m_frags[i] & 1)) continue;
        if (!scratch && !(scratch = static_cast<uint8_t*>(m_memMgr->Alloc(fragBytes, 0))))
            return API_ERR(m_log, api::ERR_NOMEMORY);
        m_frags[i] &= ~uintptr_t(1);
        Image(i, scratch);
        uint64_t offset = i * fragBytes;
        // Whole fragments: the bits of the last group past the volume's end
        // reach the disk as used.
        if (api::status_t st = io->write(context, &offset, fragBytes, scratch)) {
            // The mark is set again and m_dirty stays as it was, so a later Flush writes this
            // fragment once more. Fragments written before it are not repeated.
            m_frags[i] |= 1;
            m_memMgr->Free(scratch);
            return API_ERR(m_log, st);
        }
        Settle(i);
    }
    if (scratch) m_memMgr->Free(scratch);
    m_dirty = 0;
    // What was written is right; a lost mark still leaves the bitmap wrong.
    if (m_outOfMemory) return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// Changes the volume size; added bits end up free, cut bits are dropped. Growing from 40000 to
// 70000 bits with 32768 per fragment takes the count from 2 to 3 and frees 25536 bits in fragment
// 1 and 4464 in fragment 2.
api::status_t CExtSpBitmap::Resize(uint64_t newBitCount) {
    if (newBitCount == m_bitCount || m_fragBits == 0) return api::OK;
    const uint64_t oldBits = m_bitCount;
    const uint64_t oldCount = m_fragCount;
    const uint64_t newCount = (newBitCount + m_fragBits - 1) / m_fragBits;
    const uint32_t newLast = uint32_t(newBitCount - (newCount ? newCount - 1 : 0) * m_fragBits);
    if (newBitCount > oldBits) {
        if (api::status_t st = Reserve(newCount)) return st;
        // The old last fragment's new bits start used, then are freed below
        // with every new fragment, so that each is marked changed.
        if (oldCount && m_lastFragBits < m_fragBits) {
            const uint64_t i = oldCount - 1;
            // An all-free last fragment becomes mixed, since its new bits start used, so it needs
            // memory. An all-used one stays uniform. The stored count is right in both cases,
            // because used bits add nothing to it.
            if (!Memory(i) && m_counts[i] != 0) {
                auto* memory = static_cast<uint8_t*>(m_memMgr->Alloc(m_fragBits / 8, api::MEM_ZERO));
                if (!memory) return API_ERR(m_log, api::ERR_NOMEMORY);
                SetMemory(i, memory);
            }
            if (Memory(i)) SetBits(Memory(i), m_lastFragBits, m_fragBits - m_lastFragBits);
        }
        for (uint64_t i = oldCount; i < newCount; ++i) {
            m_frags[i] = 0;
            m_counts[i] = 0;
        }
        m_fragCount = newCount;
        m_lastFragBits = newLast;
        m_bitCount = newBitCount;
        m_freeCount = 0;
        for (uint64_t i = 0; i < oldCount; ++i) m_freeCount += m_counts[i];
        // Runs after the new geometry is stored, because MarkFree clips to m_bitCount and splits
        // by fragment size. It adds the new bits to the total computed just above.
        MarkFree(oldBits, newBitCount - oldBits);
    } else {
        const uint64_t i = newCount ? newCount - 1 : 0;
        if (newCount) {
            uint8_t* memory = Memory(i);
            const uint16_t c = m_counts[i];
            uint32_t used = 0;
            if (memory)
                used = uint32_t(CountSetBits(memory, 0, newLast));
            else
                used = c ? 0 : newLast;
            // The free count of the new last fragment covers only the bits that remain: with 4464
            // bits left and 1000 of them used it becomes 3464.
            m_counts[i] = uint16_t(newLast - used);
            Touch(i);
        }
        // Done while the old count is still known; later loops stop at the new m_fragCount and
        // would not reach these fragments.
        for (uint64_t j = newCount; j < oldCount; ++j) SetMemory(j, nullptr);
        m_fragCount = newCount;
        m_lastFragBits = newLast;
        m_bitCount = newBitCount;
        if (newCount) {
            // ApplyTail and Settle both read the fragment's length from the new geometry, so they
            // can't run before it is stored.
            if (Memory(i)) ApplyTail(Memory(i), i);
            Settle(i);
        }
        m_freeCount = 0;
        for (uint64_t j = 0; j < newCount; ++j) m_freeCount += m_counts[j];
        // Lost allocations past the new end go with their bits; the loss is still reported.
        if (m_lostEnd > newBitCount) m_lostEnd = newBitCount;
    }
    return api::OK;
}

void CExtSpBitmap::SetZone(uint64_t start, uint64_t length) {
    m_zoneStart = start;
    // A zone that would pass the top of the 64-bit range ends at the largest value instead of
    // wrapping to a small one.
    m_zoneEnd = start + length < start ? ~0ull : start + length;
}

// Collects the used count, the number of free runs and the longest one. A run stays open across
// fragment borders, so free space spanning several fragments counts as one run.
void CExtSpBitmap::GetFreeRunStats(FreeRunStats* stats) {
    if (!stats) return;
    *stats = FreeRunStats{0, 0, 0, 0, ~0ull};
    uint64_t runStart = 0, runLength = 0;
    auto close = [&]() {
        if (!runLength) return;
        ++stats->runCount;
        // Strictly longer, so among equal runs the first one is kept.
        if (runLength > stats->longestLength) {
            stats->longestLength = runLength;
            stats->longestStart = runStart;
        }
        runLength = 0;
    };
    for (uint64_t i = 0; i < m_fragCount; ++i) {
        const uint64_t fStart = i * m_fragBits;
        const uint32_t n = FragmentBits(i);
        const uint8_t* memory = Memory(i);
        for (uint32_t pos = 0; pos < n;) {
            const uint64_t used = m_counts[i] == 0 ? n - pos : memory ? GetSetRunLength(memory, pos, n - pos) : 0;
            if (used) {
                close();
                stats->usedCount += used;
                pos += uint32_t(used);
                continue;
            }
            uint64_t free = memory ? GetClearRunLength(memory, pos, n - pos) : n - pos;
            // Clear bits inside the span of lost allocations belong to a file.
            if (LostUseOverlaps(fStart + pos, fStart + pos + free)) {
                // A clear stretch is cut at the edges of the lost span. For clear bits 100..300
                // and a span of 150..200, the first pass takes 50 free bits, the next counts 50 as
                // used and closes the run, and the third starts a new run of 100.
                if (fStart + pos >= m_lostFirst) {
                    const uint64_t end = m_lostEnd < fStart + pos + free ? m_lostEnd : fStart + pos + free;
                    close();
                    stats->usedCount += end - fStart - pos;
                    pos = uint32_t(end - fStart);
                    continue;
                }
                free = m_lostFirst - fStart - pos;
            }
            if (!runLength) runStart = fStart + pos;
            runLength += free;
            pos += uint32_t(free);
        }
    }
    // Closes a run that reaches the end of the volume.
    close();
}

// Counts the used bits from first to the end of the volume. Only a fragment entered in its middle
// has its bits counted; the ones after it are answered from m_counts.
api::status_t CExtSpBitmap::GetUsedCountFrom(uint64_t first, uint64_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    *count = 0;
    if (first >= m_bitCount) return api::OK;
    uint64_t i = first / m_fragBits;
    const uint32_t from = uint32_t(first - i * m_fragBits);
    uint64_t used = 0;
    if (from) {
        const uint32_t n = FragmentBits(i);
        const uint8_t* memory = Memory(i);
        used += memory ? CountSetBits(memory, from, n - from) : (m_counts[i] ? 0 : n - from);
        ++i;
    }
    for (; i < m_fragCount; ++i) used += FragmentBits(i) - m_counts[i];
    // Free-reading bits of a lost allocation belong to a file: a shrink must
    // not take them for free.
    *count = used + LostFreeBits(first);
    return api::OK;
}

// Counts the bits of the lost span, from first on, that still read as free. Bits of the span that
// are marked used are left out, because the ordinary counts already have them.
uint64_t CExtSpBitmap::LostFreeBits(uint64_t first) const {
    const uint64_t end = m_lostEnd < m_bitCount ? m_lostEnd : m_bitCount;
    uint64_t free = 0;
    for (uint64_t bit = first > m_lostFirst ? first : m_lostFirst; bit < end;) {
        const uint64_t k = bit / m_fragBits;
        const uint32_t at = uint32_t(bit - k * m_fragBits);
        const uint32_t part = uint32_t(end - bit < uint64_t(FragmentBits(k) - at) ? end - bit : FragmentBits(k) - at);
        const uint8_t* memory = Memory(k);
        free += memory ? part - CountSetBits(memory, at, part) : (m_counts[k] ? part : 0);
        bit += part;
    }
    return free;
}

// m_freeCount follows the marks alone, so the lost bits that read free are taken off here.
uint64_t CExtSpBitmap::GetFreeCount() {
    const uint64_t lost = LostFreeBits(0);
    return m_freeCount > lost ? m_freeCount - lost : 0;
}

} // namespace VORN::ExtFS2
