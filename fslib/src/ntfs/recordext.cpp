// Non-resident extent headers of an MFT record: insertion packed from a run
// list, rewriting when the attribute grows or shrinks, and merging all the
// attributes of one record into another.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

// One past the last VCN a run list holds.
constexpr uint64_t kVcnEnd = uint64_t{1} << 32;

bool IsFramed(const uint8_t* h) { return (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) != 0; }
// Rounds up to a multiple of 8: 69 becomes 72, and 72 stays 72. The result is cut to 32 bits, so v
// has to be a small length.
uint32_t Round8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~uint64_t{7}); }
uint32_t PairsOffset(const uint8_t* h) { return NtfsGet16(h + NTFS_AH_PAIRS_OFFSET); }

// The pairs area of a header: false when the offset lies outside the attribute.
bool PairsArea(const uint8_t* h, const uint8_t** pairs, uint32_t* length) {
    const uint32_t offset = PairsOffset(h), total = NtfsGet32(h + NTFS_AH_LENGTH);
    if (offset < NTFS_AH_NONRESIDENT_SIZE || offset > total) return false;
    *pairs = h + offset;
    *length = total - offset;
    return true;
}

} // namespace

// The list is a ring whose head stands in for an entry, so the walk ends when it comes back to the
// head's own address, not at null. A head whose next is null holds no entries and is just reset.
void FreeMoveList(api::IMemoryManager* mm, MftMoveList* list) {
    if (!list->next) {
        list->Reset();
        return;
    }
    MftMoveEntry* e = list->next;
    while (e != reinterpret_cast<MftMoveEntry*>(list)) {
        MftMoveEntry* next = e->next;
        mm->Free(e);
        e = next;
    }
    list->Reset();
}

// Puts an extent header for the VCNs lowVcn to endVcn - 1 at its sorted place. The runs are packed
// straight into the record; if that fails, undo puts the overwritten bytes back and the result is
// null. PackRuns may stop early when room runs out, so the highest VCN of the returned header
// tells how far the extent really goes.
uint8_t* CMftRecord::InsertNonResident(const uint8_t* templ, const CRunList* runs, uint64_t lowVcn, uint64_t endVcn) {
    uint8_t* scratch = m_volume->GetRecordScratch();
    if (!m_buffer || !scratch) return nullptr;
    const uint32_t used = GetUsedSize();
    const uint32_t allocated = GetAllocatedSize();
    if (used < NTFS_REC_USA + 8 || used > allocated || allocated > m_volume->GetRecordSize()) return nullptr;
    const uint32_t nameUnits = templ[NTFS_AH_NAME_LENGTH];
    const uint32_t nameOffset = NtfsGet16(templ + NTFS_AH_NAME_OFFSET);
    const uint32_t fixed = lowVcn == 0 && IsFramed(templ) ? NTFS_AH_NONRESIDENT_FULL : NTFS_AH_NONRESIDENT_SIZE;
    const uint32_t h = fixed + NtfsNameArea(nameUnits);
    const uint32_t room = allocated - used;
    const uint32_t templPairs = PairsOffset(templ);
    // The template's bytes up to its pairs are copied whole even for a later extent, so the room
    // must hold the larger of the two layouts, plus 8 bytes for the start of the pairs.
    if ((templPairs > h ? templPairs : h) + 8 >= room) return nullptr;
    if (templPairs < (lowVcn == 0 ? fixed : NTFS_AH_NONRESIDENT_SIZE) ||
        (nameUnits && nameOffset + 2 * nameUnits > templPairs))
        return nullptr;

    uint8_t* position = SortedPosition(templ);
    const uint32_t at = static_cast<uint32_t>(position - m_buffer);
    const uint32_t tail = used - at;
    const bool append = position == EndMarker();
    // When appending, no attribute lies behind the position, so undo can write the end marker anew
    // without a copy.
    if (!append) std::memcpy(scratch, position, tail);
    const uint16_t counter = NtfsGet16(m_buffer + NTFS_REC_NEXT_INSTANCE);
    const uint16_t instance = NextInstance();
    auto undo = [&]() -> uint8_t* {
        if (append) NtfsPut32(position, NTFS_ATTR_END);
        else std::memcpy(position, scratch, tail);
        NtfsPut16(m_buffer + NTFS_REC_NEXT_INSTANCE, counter);
        return nullptr;
    };

    std::memcpy(position, templ, templPairs);
    uint32_t pairs = templPairs;
    if (lowVcn != 0) {
        // A later extent: no sizes, name right after the short fixed part.
        pairs = h;
        std::memmove(position + NTFS_AH_NONRESIDENT_SIZE, templ + nameOffset, 2 * nameUnits);
        NtfsPut16(position + NTFS_AH_NAME_OFFSET, NTFS_AH_NONRESIDENT_SIZE);
        NtfsPut16(position + NTFS_AH_PAIRS_OFFSET, static_cast<uint16_t>(pairs));
        position[NTFS_AH_COMPRESSION_UNIT] = 0;
        NtfsPut64(position + NTFS_AH_ALLOCATED_SIZE, 0);
        NtfsPut64(position + NTFS_AH_DATA_SIZE, 0);
        NtfsPut64(position + NTFS_AH_INIT_SIZE, 0);
    }
    // These starting values describe an empty extent: one terminator byte and no VCN. With lowVcn
    // 0 the highest VCN then becomes 0 + 0 - 1, all ones, which UpdateNonResident reads as empty.
    uint64_t packed = 0;
    uint64_t bytes = 1;
    if (endVcn == 0) {
        position[pairs] = 0;
    } else if (endVcn <= lowVcn || endVcn > kVcnEnd ||
               PackRuns(runs, static_cast<uint32_t>(lowVcn), static_cast<uint32_t>(endVcn - 1), position + pairs,
                        room - pairs, &packed, &bytes) != api::OK) {
        return undo();
    }
    // With pairs at 64 and 5 packed bytes the length is 72, and 3 padding bytes are cleared.
    // Rounding can add bytes that PackRuns did not count, hence another check against the
    // allocated size.
    const uint32_t length = Round8(pairs + bytes);
    if (uint64_t{used} + length > allocated) return undo();
    std::memset(position + pairs + bytes, 0, length - pairs - bytes);
    NtfsPut32(position + NTFS_AH_LENGTH, length);
    NtfsPut16(position + NTFS_AH_INSTANCE, instance);
    NtfsPut64(position + NTFS_AH_LOWEST_VCN, lowVcn);
    NtfsPut64(position + NTFS_AH_HIGHEST_VCN, lowVcn + packed - 1);
    if (append) NtfsPut32(position + length, NTFS_ATTR_END);
    else std::memcpy(position + length, scratch, tail);
    SetUsedSize(used + length);
    m_dirty = 1;
    return position;
}

// Makes an extent cover count VCNs from its own low VCN, and gives the first extent the template's
// sizes. The pairs are repacked if the extent shrinks or pending has something in its range;
// otherwise they stay as they are. After a repack mapped can be less than count, because the
// record may be full, and the caller has to place the rest elsewhere.
api::status_t CMftRecord::UpdateNonResident(uint8_t* header, const uint8_t* templ, uint64_t count, CRunList* runs,
                                            CRunList* pending, uint64_t* mapped) {
    api::ILog* log = GetLog();
    uint8_t* scratch = m_volume->GetRecordScratch();
    if (!scratch || !InsideUsed(header) || !header[NTFS_AH_NONRESIDENT]) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t lowVcn = NtfsGet64(header + NTFS_AH_LOWEST_VCN), high = NtfsGet64(header + NTFS_AH_HIGHEST_VCN);
    // The run lists hold VCNs below 2^32: a segment reaching past them is not ours to rewrite.
    if (lowVcn >= kVcnEnd || lowVcn + count > kVcnEnd || (high != ~uint64_t{0} && high >= kVcnEnd))
        return API_ERR(log, api::ERR_NOTSUPPORTED);
    const auto low = static_cast<uint32_t>(lowVcn);
    const auto highOld = static_cast<uint32_t>(high);
    const uint64_t endNew = lowVcn + count;
    // An empty segment reads highest VCN -1.
    const uint64_t endOld = high == ~uint64_t{0} ? lowVcn : high + 1;
    const bool shrinks = endNew < endOld;
    bool rebuild = shrinks;
    if (count != 0 && pending) {
        uint32_t s, l, n;
        rebuild = rebuild || pending->LookupEx(low, static_cast<uint32_t>(endNew - 1), &s, &l, &n);
    }
    const uint32_t used = GetUsedSize();
    const uint8_t dirty = m_dirty;
    const uint32_t at = static_cast<uint32_t>(header - m_buffer);
    // Packing happens in place and can run over the attributes that follow, so the whole used part
    // is copied first. The copy later supplies the tail, the old pairs and the bytes for restore.
    if (rebuild) std::memcpy(scratch, m_buffer, used);
    // Usable only when a rebuild has filled the scratch copy, so the returns before the early exit
    // must not call it.
    auto restore = [&](api::status_t st) {
        std::memcpy(m_buffer, scratch, used);
        m_dirty = dirty;
        return API_ERR(log, st);
    };

    if (low == 0) {
        if (IsFramed(header) != IsFramed(templ)) return API_ERR(log, api::ERR_INVALIDARG);
        for (uint32_t field : {NTFS_AH_ALLOCATED_SIZE, NTFS_AH_DATA_SIZE, NTFS_AH_INIT_SIZE}) {
            if (NtfsGet64(header + field) == NtfsGet64(templ + field)) continue;
            NtfsPut64(header + field, NtfsGet64(templ + field));
            m_dirty = 1;
        }
        if (IsFramed(header) && NtfsGet32(header + NTFS_AH_LENGTH) >= NTFS_AH_NONRESIDENT_FULL &&
            NtfsGet32(templ + NTFS_AH_LENGTH) >= NTFS_AH_NONRESIDENT_FULL &&
            NtfsGet64(header + NTFS_AH_TOTAL_ALLOCATED) != NtfsGet64(templ + NTFS_AH_TOTAL_ALLOCATED)) {
            NtfsPut64(header + NTFS_AH_TOTAL_ALLOCATED, NtfsGet64(templ + NTFS_AH_TOTAL_ALLOCATED));
            m_dirty = 1;
        }
    }
    if (!rebuild) {
        if (mapped) *mapped = count;
        return api::OK;
    }

    const uint32_t oldLength = NtfsGet32(header + NTFS_AH_LENGTH);
    const uint32_t pairs = PairsOffset(header);
    // The attribute may use its own old bytes and the free end of the record: 1024 allocated, 800
    // used and 72 old bytes leave 296.
    const uint64_t room = uint64_t{GetAllocatedSize()} - used + oldLength;
    if (GetAllocatedSize() < used || pairs < NTFS_AH_NONRESIDENT_SIZE || pairs > oldLength || room < uint64_t{pairs} + 8)
        return restore(api::ERR_INVALIDARG);

    uint64_t packed = 0;
    uint64_t bytes = 1;
    if (endNew == 0) {
        header[pairs] = 0;
    } else {
        const auto last = static_cast<uint32_t>(endNew - 1);
        api::status_t st = PackRuns(runs, low, last, header + pairs, room - pairs, &packed, &bytes);
        // On ERR_NOTSUPPORTED the extent's old pairs are unpacked into runs and the packing is
        // tried once more. They are read from the scratch copy, as the first attempt may have
        // overwritten those in the header.
        if (st == api::ERR_NOTSUPPORTED) {
            if (log) log->Print(api::LOG_I, 4, "Repack runs: [%x %x]", low, highOld);
            const uint32_t total = m_volume->GetTotalClusters();
            st = UnPackRuns(runs, low, low, NtfsGet64(scratch + at + NTFS_AH_HIGHEST_VCN), scratch + at + pairs,
                            oldLength - pairs, log, &total, nullptr, nullptr);
            if (st == api::OK) st = PackRuns(runs, low, last, header + pairs, room - pairs, &packed, &bytes);
        }
        if (st != api::OK) return restore(st);
    }

    if (!shrinks && lowVcn + packed < endOld) {
        // The record is full: the VCNs that no longer fit go to the pending set.
        if (!pending) return restore(api::ERR_INVALIDARG);
        // If the extent held VCNs 0 to 99 and 80 were packed, this starts at 80. A run reaching
        // past the old end is added whole. Each VCN is added as mapped to itself, so pending
        // serves as a set of ranges, not as a map to clusters.
        uint64_t vcn = lowVcn + packed;
        while (vcn < endOld) {
            uint32_t lcn = 0, left = 0;
            if (!runs->Lookup(static_cast<uint32_t>(vcn), &lcn, &left, nullptr, nullptr) || left == 0)
                return restore(api::ERR_INVALIDARG);
            if (!pending->Add(static_cast<uint32_t>(vcn), static_cast<uint32_t>(vcn), left))
                return restore(api::ERR_NOMEMORY);
            vcn += left;
        }
    }

    const uint32_t length = Round8(pairs + bytes);
    std::memset(header + pairs + bytes, 0, length - pairs - bytes);
    NtfsPut64(header + NTFS_AH_HIGHEST_VCN, lowVcn + packed - 1);
    if (length != oldLength) {
        const uint32_t tailAt = at + oldLength;
        const uint32_t tail = used - tailAt;
        // The attributes behind this one come from the scratch copy, since packing may have run
        // over them; if there are none, a fresh end marker is enough.
        if (tail < 4 || NtfsGet32(scratch + tailAt) == NTFS_ATTR_END) NtfsPut32(header + length, NTFS_ATTR_END);
        else std::memcpy(header + length, scratch + tailAt, tail);
        NtfsPut32(header + NTFS_AH_LENGTH, length);
        SetUsedSize(used - oldLength + length);
    }
    m_dirty = 1;
    if (mapped) *mapped = packed;
    return api::OK;
}

// Goes through the source's attributes in order, joins an extent with its neighbour here or
// inserts the attribute as new, and notes each step in moves. A failure inside the loop puts back
// the buffer and the dirty mark and empties the list, so no half-merged record remains.
bool CMftRecord::MergeFrom(CMftRecord* source, MftMoveList* moves) {
    api::ILog* log = GetLog();
    uint8_t* scratch = m_volume->GetRecordScratch();
    const uint32_t recordSize = m_volume->GetRecordSize();
    uint8_t* src = source->GetBuffer();
    if (!m_buffer || !src || !scratch || !moves) return false;
    const uint32_t used = GetUsedSize();
    const uint32_t firstT = NtfsGet16(m_buffer + NTFS_REC_FIRST_ATTR);
    const uint32_t firstS = NtfsGet16(src + NTFS_REC_FIRST_ATTR);
    // An early estimate that counts one record header, not two: 400 and 600 used bytes with first
    // attributes at 56 need 944. The steps below can still run out of room.
    if (used > recordSize ||
        uint64_t{source->GetUsedSize()} + used - (firstS > firstT ? firstS : firstT) > uint64_t{GetAllocatedSize()} + 8)
        return false;
    // Besides dropping old entries this resets the head, which must then be linked to itself,
    // because the first append writes through moves->prev.
    FreeMoveList(m_memMgr, moves);
    // The scratch buffer must have room for two records: the second part keeps the saved record
    // while the first takes the joined header.
    uint8_t* saved = scratch + recordSize;
    std::memcpy(saved, m_buffer, used);
    const uint8_t dirty = m_dirty;
    auto fail = [&]() {
        std::memcpy(m_buffer, saved, used);
        m_dirty = dirty;
        FreeMoveList(m_memMgr, moves);
        return false;
    };

    for (uint8_t* a = source->NextAttribute(nullptr); a; a = source->NextAttribute(a)) {
        uint16_t name[255];
        const uint32_t units = a[NTFS_AH_NAME_LENGTH];
        const uint32_t nameOffset = NtfsGet16(a + NTFS_AH_NAME_OFFSET);
        if (uint64_t{nameOffset} + 2 * units > NtfsGet32(a + NTFS_AH_LENGTH)) return fail();
        std::memcpy(name, a + nameOffset, 2 * units);
        uint8_t* found = FindAttribute(nullptr, NtfsGet32(a + NTFS_AH_TYPE), name, units, nullptr);
        uint8_t* result = nullptr;
        bool joined = false;
        // Two non-resident attributes of the same type and name must be neighbouring extents: 0 to
        // 99 and 100 to 149 join to 0 to 149. A gap or an overlap fails the whole merge.
        if (found && found[NTFS_AH_NONRESIDENT] && a[NTFS_AH_NONRESIDENT]) {
            const uint64_t aLow = NtfsGet64(a + NTFS_AH_LOWEST_VCN), aHigh = NtfsGet64(a + NTFS_AH_HIGHEST_VCN);
            const uint64_t fLow = NtfsGet64(found + NTFS_AH_LOWEST_VCN), fHigh = NtfsGet64(found + NTFS_AH_HIGHEST_VCN);
            const uint8_t* lower;
            const uint8_t* upper;
            if (fHigh + 1 == aLow) {
                lower = found;
                upper = a;
            } else if (aHigh + 1 == fLow) {
                lower = a;
                upper = found;
            } else {
                return fail();
            }
            const uint64_t low = NtfsGet64(lower + NTFS_AH_LOWEST_VCN);
            const uint64_t upLow = NtfsGet64(upper + NTFS_AH_LOWEST_VCN);
            const uint64_t high = NtfsGet64(upper + NTFS_AH_HIGHEST_VCN);
            const uint8_t *lp, *up;
            uint32_t ll, ul;
            if (!PairsArea(lower, &lp, &ll) || !PairsArea(upper, &up, &ul) || high >= (uint64_t{1} << 32)) return fail();
            CRunList runs(m_memMgr, CRunList::NO_LIMIT);
            // The first cluster number in an extent's pairs counts from zero, so the packed bytes
            // cannot simply be strung together; both are unpacked into one list and packed anew.
            if (UnPackRuns(&runs, low, low, upLow - 1, lp, ll, log, nullptr, nullptr, nullptr) != api::OK ||
                UnPackRuns(&runs, upLow, upLow, high, up, ul, log, nullptr, nullptr, nullptr) != api::OK) {
                if (log) log->Print(api::LOG_W, 0, "Failed to unpack runs to merge");
                return fail();
            }
            // The joined header keeps the lower extent's fixed part (sizes of
            // the first extent) and the found header's place and instance.
            const uint32_t pairs = PairsOffset(lower);
            const uint32_t foundLength = NtfsGet32(found + NTFS_AH_LENGTH);
            const uint64_t room = uint64_t{GetAllocatedSize()} - GetUsedSize() + foundLength;
            if (room < uint64_t{pairs} + 8) return fail();
            std::memcpy(scratch, lower, pairs);
            uint64_t packed = 0;
            uint64_t bytes = 0;
            // A partial result is refused, since the VCNs left out would be missing from the
            // joined header.
            if (PackRuns(&runs, static_cast<uint32_t>(low), static_cast<uint32_t>(high), scratch + pairs, room - pairs,
                         &packed, &bytes) != api::OK ||
                packed != high - low + 1)
                return fail();
            if (log)
                log->Print(api::LOG_D1, 8, "Merge attribute %x [%x %x] from r=%x into r=%x", NtfsGet32(a + NTFS_AH_TYPE),
                           static_cast<uint32_t>(aLow), static_cast<uint32_t>(aHigh), source->GetNumber(), m_number);
            const uint32_t length = Round8(pairs + bytes);
            std::memset(scratch + pairs + bytes, 0, length - pairs - bytes);
            NtfsPut32(scratch + NTFS_AH_LENGTH, length);
            NtfsPut64(scratch + NTFS_AH_LOWEST_VCN, low);
            NtfsPut64(scratch + NTFS_AH_HIGHEST_VCN, high);
            if (!ReplaceAttribute(found, scratch)) return fail();
            result = found;
            joined = true;
        } else {
            // Reached with no match here, or with a match when either side is resident, so one
            // type and name may occur more than once.
            result = InsertAttribute(nullptr, a, nullptr);
            if (!result) {
                if (log) log->Print(api::LOG_W, 0, "Failed to merge attributes");
                return fail();
            }
        }
        auto* entry = static_cast<MftMoveEntry*>(m_memMgr->Alloc(sizeof(MftMoveEntry), api::MEM_ZERO));
        if (!entry) return fail();
        entry->sourceOffset = static_cast<uint32_t>(a - src);
        entry->targetOffset = static_cast<uint32_t>(result - m_buffer);
        entry->joined = joined ? 1 : 0;
        entry->next = reinterpret_cast<MftMoveEntry*>(moves);
        entry->prev = moves->prev;
        // Appending at the tail keeps the source's order. In an empty ring prev is the head
        // itself, so this line then sets the head's next.
        moves->prev->next = entry;
        moves->prev = entry;
    }
    m_dirty = 1;
    return true;
}

} // namespace VORN
