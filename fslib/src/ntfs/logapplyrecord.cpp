// Redo and undo of the log operations that change one MFT record: laying out
// and freeing records, creating, deleting and rewriting attributes and the
// entries of a resident index root. Every offset and length of the log record
// is bounded by the record buffer before a byte moves.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfslogapply.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

using ull = unsigned long long;

constexpr uint32_t kIndexHeader = 0x10;  // index header inside an index root value
constexpr uint32_t kEntryLength = 0x08;  // u16
constexpr uint32_t kEntryDataOffset = 0x00; // u16, entries that carry data
constexpr uint32_t kFileNameDup = 0x18;  // duplicated information inside the entry

// Turns 0x35 into 0x38 and leaves 0x38 as it is.
uint32_t Round8(uint32_t v) { return (v + 7) & ~7u; }

// The record being changed and the place the log record names in it.
struct Target {
    uint8_t* r;
    uint32_t size;
    // A reference, so the action has to outlive the target.
    const NtfsLogAction& a;
    api::ILog* log;
    // ro counts from the start of the record and ao from the start of the attribute at ro, also
    // for entries of an index root.
    uint32_t ro, ao;
    // Used in log lines only.
    uint32_t number;

    uint32_t Used() const { return NtfsGet32(r + NTFS_REC_USED); }
    void SetUsed(uint32_t v) { NtfsPut32(r + NTFS_REC_USED, v); }
    uint8_t* A() const { return r + ro; }
    // Has a meaning only when ro lands on an attribute; at the end mark these bytes are not a
    // length.
    uint32_t ALength() const { return NtfsGet32(A() + NTFS_AH_LENGTH); }
    // Would wrap if the used size exceeded the record, which NtfsLogCheckFileRecord rules out
    // before any operation that asks for free space.
    uint32_t Free() const { return size - Used(); }
};

// True when walking the attributes from the first one reaches offset exactly;
// the end mark counts as a place to insert at.
bool AttributeAt(const uint8_t* r, uint32_t used, uint32_t offset, bool* isEnd) {
    uint32_t at = NtfsGet16(r + NTFS_REC_FIRST_ATTR);
    while (at + 4 <= used) {
        const bool end = NtfsGet32(r + at) == NTFS_ATTR_END;
        if (at == offset) {
            *isEnd = end;
            return true;
        }
        // The end mark stops the walk, so an offset behind it is refused even when it lies inside
        // the bytes in use.
        if (end || at + 8 > used) return false;
        const uint32_t length = NtfsGet32(r + at + NTFS_AH_LENGTH);
        // A zero length would keep the walk at the same place forever.
        if (!length || length > used - at) return false;
        at += length;
    }
    return false;
}

// Type and name of an attribute header for a log line.
const char* AttrName(const uint8_t* h, uint32_t available, char* buffer, uint32_t bufferSize) {
    buffer[0] = 0;
    // The length and the offset of the name lie in the first 12 bytes. A shorter header leaves the
    // empty string set above.
    if (available < 12) return buffer;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    // The name is cut to what is available, and an offset outside the header gives no units at
    // all.
    const uint32_t units = offset < available ? std::min<uint32_t>(h[NTFS_AH_NAME_LENGTH], (available - offset) / 2) : 0;
    return NtfsLogNameText(h + offset, units, buffer, bufferSize);
}

// Moves the bytes from `from` to the end of the bytes in use by delta (both
// ways); the caller checked that the record has room.
void Shift(Target& t, uint32_t from, int64_t delta) {
    const uint32_t used = t.Used();
    // With 0x1A0 bytes in use, from 0x100 and delta 0x20, the 0xA0 bytes of the tail go to 0x120
    // and the used size becomes 0x1C0. The gap keeps its old bytes until the caller fills it. For
    // a removal, from is the end of the removed part and the tail slides down over it.
    std::memmove(t.r + from + delta, t.r + from, used - from);
    t.SetUsed(static_cast<uint32_t>(used + delta));
}

// The index root entry at the attribute offset: its position inside A, walked
// from the first entry; 0 when the walk does not land there.
bool RootEntry(const Target& t) {
    const uint8_t* a = t.A();
    const uint32_t length = t.ALength();
    // Only a resident index root has entries inside the record.
    if (NtfsGet32(a + NTFS_AH_TYPE) != 0x90 || a[NTFS_AH_NONRESIDENT]) return false;
    const uint64_t header = uint64_t{NtfsGet16(a + NTFS_AH_VALUE_OFFSET)} + kIndexHeader;
    if (header + 16 > length) return false;
    // The offset of the first entry counts from the index header. With a value offset of 0x20 the
    // header is at 0x30, and a first offset of 0x10 puts the first entry at 0x40 of the attribute.
    uint64_t at = header + NtfsGet32(a + header);
    // A match leaves at least 16 bytes between ao and the end of the attribute, which the root
    // operations need to read the entry header there.
    while (at + 16 <= length) {
        if (at == t.ao) return true;
        const uint32_t entry = NtfsGet16(a + at + kEntryLength);
        if (!entry) return false;
        at += entry;
    }
    return false;
}

// Adds delta to the value length and the index root's sizes.
void ResizeRoot(Target& t, int64_t delta) {
    uint8_t* a = t.A();
    uint8_t* h = a + NtfsGet16(a + NTFS_AH_VALUE_OFFSET) + kIndexHeader;
    // The value length, the used and allocated index sizes and the attribute length all move by
    // the same delta, so any slack between them stays what it was. The used size of the record is
    // not touched here; Shift has already changed it.
    NtfsPut32(a + NTFS_AH_VALUE_LENGTH, static_cast<uint32_t>(NtfsGet32(a + NTFS_AH_VALUE_LENGTH) + delta));
    NtfsPut32(h + 4, static_cast<uint32_t>(NtfsGet32(h + 4) + delta));
    NtfsPut32(h + 8, static_cast<uint32_t>(NtfsGet32(h + 8) + delta));
    NtfsPut32(a + NTFS_AH_LENGTH, static_cast<uint32_t>(t.ALength() + delta));
}

// Attributes with this flag count as links to the file: CreateAttribute raises the link count for
// them and DeleteAttribute lowers it. The flag is read only in the resident form of the header.
bool IndexedResident(const uint8_t* a) { return !a[NTFS_AH_NONRESIDENT] && (a[NTFS_AH_INDEXED] & 1); }

// The resized resident value or mapping pairs: A ends at the 8-aligned end of
// attribute offset + length, the rest of the record follows.
bool ResizeTo(Target& t, uint64_t end, uint32_t oldLength) {
    // An end of 0x5D gives a new length of 0x60, which keeps the next attribute on an 8 byte
    // boundary.
    const uint64_t newLength = (end + 7) & ~uint64_t{7};
    // Only growth needs room. On failure nothing has moved and the lengths are unchanged.
    if (newLength > oldLength && newLength - oldLength > t.Free()) return false;
    // The tail starts at the old end of the attribute, so the old length must be the one from
    // before any new data reached the header.
    Shift(t, t.ro + oldLength, static_cast<int64_t>(newLength) - oldLength);
    NtfsPut32(t.A() + NTFS_AH_LENGTH, static_cast<uint32_t>(newLength));
    return true;
}

// The end of the new data, counted from the attribute, also becomes the end of the value when the
// length changes. The effect is filled in only in that case; a patch of equal length leaves it at
// its default.
NtfsApplyResult UpdateResidentValue(Target& t, NtfsApplyEffect* effect) {
    const uint8_t* rec = t.a.record;
    const uint64_t end = uint64_t{t.ao} + t.a.length;
    uint8_t* a = t.A();
    // Equal redo and undo lengths mean bytes are replaced in place. This way works for
    // non-resident attributes too, as long as the data ends inside the attribute.
    if (NtfsGet16(rec + NTFS_NLR_REDO_LENGTH) == NtfsGet16(rec + NTFS_NLR_UNDO_LENGTH)) {
        if (end > t.ALength()) return NtfsApplyResult::Invalid;
        if (t.a.length) std::memcpy(a + t.ao, t.a.data, t.a.length);
        return NtfsApplyResult::Changed;
    }
    // A new value length: only a resident value can change its length.
    const uint32_t valueOffset = NtfsGet16(a + NTFS_AH_VALUE_OFFSET);
    // An end before the value offset would make the new value length negative.
    if (a[NTFS_AH_NONRESIDENT] || end < valueOffset || end < NTFS_AH_RESIDENT_SIZE) return NtfsApplyResult::Invalid;
    // The data may rewrite the header itself: the old length is taken first.
    const uint32_t oldLength = t.ALength();
    const bool shrinks = ((end + 7) & ~uint64_t{7}) < oldLength;
    if (shrinks && t.a.length) std::memcpy(a + t.ao, t.a.data, t.a.length);
    if (!ResizeTo(t, end, oldLength)) return NtfsApplyResult::Invalid;
    // With ao and value offset both 0x18 and 0x2D bytes of data, the end is 0x45: the value length
    // becomes 0x2D and the attribute length 0x48.
    NtfsPut32(a + NTFS_AH_VALUE_LENGTH, static_cast<uint32_t>(end - valueOffset));
    // When the attribute grows, the copy has to wait until the following attributes have moved
    // away, or it would overwrite them.
    if (!shrinks && t.a.length) std::memcpy(a + t.ao, t.a.data, t.a.length);
    effect->change = NtfsHeaderChange::Reinit;
    effect->headerAt = t.ro;
    return NtfsApplyResult::Changed;
}

NtfsApplyResult UpdateMappingPairs(Target& t, NtfsApplyEffect* effect) {
    uint8_t* a = t.A();
    const uint32_t pairs = NtfsGet16(a + NTFS_AH_PAIRS_OFFSET);
    // The change may start anywhere from the first mapping pair to the end of the attribute, but
    // not in the header before the pairs.
    if (!a[NTFS_AH_NONRESIDENT] || pairs < NTFS_AH_NONRESIDENT_SIZE || t.ao < pairs || t.ao > t.ALength())
        return NtfsApplyResult::Invalid;
    const uint64_t end = uint64_t{t.ao} + t.a.length;
    // The pairs end with the new data, so older pairs behind it are dropped. As in
    // UpdateResidentValue, room is made before the copy.
    if (!ResizeTo(t, end, t.ALength())) return NtfsApplyResult::Invalid;
    if (t.a.length) std::memcpy(a + t.ao, t.a.data, t.a.length);
    uint64_t highest = 0;
    // The log record brings only pairs, so the highest VCN is worked out again from the lowest VCN
    // and the runs. If the pairs cannot be decoded, the header keeps its old value and no header
    // change is reported.
    if (GetPackedRunsEnd(NtfsGet64(a + NTFS_AH_LOWEST_VCN), a + pairs, t.ALength() - pairs, &highest, t.log) ==
        api::OK) {
        NtfsPut64(a + NTFS_AH_HIGHEST_VCN, highest);
        effect->change = NtfsHeaderChange::HighestVcn;
        effect->headerAt = t.ro;
    }
    return NtfsApplyResult::Changed;
}

NtfsApplyResult SetNewAttributeSizes(Target& t, NtfsApplyEffect* effect) {
    uint8_t* a = t.A();
    // Three 64-bit sizes are required; a fourth is optional.
    if (!a[NTFS_AH_NONRESIDENT] || t.a.length < 24) return NtfsApplyResult::Invalid;
    const uint8_t* d = t.a.data;
    if (t.log)
        t.log->Print(api::LOG_D1, 8, "%llx: SetNewAttributeSizes r=%x,a=%x (%llx,%llx,%llx) => (%llx,%llx,%llx)",
                     ull{t.a.lsn}, t.number, NtfsGet32(a), ull{NtfsGet64(a + NTFS_AH_INIT_SIZE)},
                     ull{NtfsGet64(a + NTFS_AH_DATA_SIZE)}, ull{NtfsGet64(a + NTFS_AH_ALLOCATED_SIZE)},
                     ull{NtfsGet64(d + 8)}, ull{NtfsGet64(d + 0x10)}, ull{NtfsGet64(d)});
    // The data gives the allocated, the initialized and then the data size, each stored in its own
    // header field. The log line above prints them as initialized, data, allocated.
    NtfsPut64(a + NTFS_AH_ALLOCATED_SIZE, NtfsGet64(d));
    NtfsPut64(a + NTFS_AH_INIT_SIZE, NtfsGet64(d + 8));
    NtfsPut64(a + NTFS_AH_DATA_SIZE, NtfsGet64(d + 0x10));
    // The total allocated size exists only in the longer headers of framed data.
    if (t.a.length >= 32 && t.ALength() >= NTFS_AH_NONRESIDENT_FULL) NtfsPut64(a + NTFS_AH_TOTAL_ALLOCATED, NtfsGet64(d + 0x18));
    effect->change = NtfsHeaderChange::Sizes;
    effect->headerAt = t.ro;
    return NtfsApplyResult::Changed;
}

NtfsApplyResult CreateAttribute(Target& t) {
    const uint8_t* d = t.a.data;
    const uint32_t recordEnd = static_cast<uint32_t>(t.a.record + t.a.recordLength - d);
    if (t.a.length < NTFS_AH_RESIDENT_SIZE || t.a.length > t.Free()) return NtfsApplyResult::Invalid;
    const uint32_t length = NtfsGet32(d + NTFS_AH_LENGTH);
    // The length comes from the header of the new attribute and may differ from a.length, so it is
    // held against the end of the log record and the free space. A multiple of 8 keeps the
    // attributes behind it aligned.
    if (length < NTFS_AH_RESIDENT_SIZE || (length & 7) || length > recordEnd || length > t.Free())
        return NtfsApplyResult::Invalid;
    // Opens the gap at ro, in front of the attribute or end mark that stands there.
    Shift(t, t.ro, length);
    std::memcpy(t.A(), d, length);
    const uint16_t instance = NtfsGet16(d + NTFS_AH_INSTANCE);
    // The next instance number stays above every one inserted here: instance 5 with a next number
    // of 4 raises it to 6, while a next number of 9 stays.
    if (NtfsGet16(t.r + NTFS_REC_NEXT_INSTANCE) <= instance)
        NtfsPut16(t.r + NTFS_REC_NEXT_INSTANCE, static_cast<uint16_t>(instance + 1));
    if (IndexedResident(d))
        NtfsPut16(t.r + NTFS_REC_LINK_COUNT, static_cast<uint16_t>(NtfsGet16(t.r + NTFS_REC_LINK_COUNT) + 1));
    return NtfsApplyResult::Changed;
}

NtfsApplyResult DeleteAttribute(Target& t) {
    const uint32_t length = t.ALength();
    // The flag has to be read before the shift, because afterwards another attribute or the end
    // mark lies at ro.
    if (IndexedResident(t.A()))
        NtfsPut16(t.r + NTFS_REC_LINK_COUNT, static_cast<uint16_t>(NtfsGet16(t.r + NTFS_REC_LINK_COUNT) - 1));
    // The length was taken at the start for the same reason: A() no longer shows the deleted
    // attribute once the tail has moved.
    Shift(t, t.ro + length, -static_cast<int64_t>(length));
    return NtfsApplyResult::Changed;
}

// RootEntry must have accepted ao first. The steps are split: Shift makes room and raises the used
// size of the record, and ResizeRoot then brings the sizes inside the attribute in line.
NtfsApplyResult AddIndexEntryRoot(Target& t) {
    const uint8_t* d = t.a.data;
    const uint32_t recordEnd = static_cast<uint32_t>(t.a.record + t.a.recordLength - d);
    if (t.a.length < 0x10) return NtfsApplyResult::Invalid;
    const uint32_t length = NtfsGet16(d + kEntryLength);
    if (!length || length > recordEnd || length > t.Free()) return NtfsApplyResult::Invalid;
    // The whole rest of the record moves, that is the later entries of the root together with all
    // attributes behind it.
    Shift(t, t.ro + t.ao, length);
    std::memcpy(t.A() + t.ao, d, length);
    ResizeRoot(t, length);
    return NtfsApplyResult::Changed;
}

NtfsApplyResult DeleteIndexEntryRoot(Target& t) {
    const uint32_t length = NtfsGet16(t.A() + t.ao + kEntryLength);
    // RootEntry has shown that ao lies inside the attribute, so the subtraction does not wrap.
    if (!length || length > t.ALength() - t.ao) return NtfsApplyResult::Invalid;
    // Starts behind the deleted entry and moves the tail down over it.
    Shift(t, t.ro + t.ao + length, -static_cast<int64_t>(length));
    ResizeRoot(t, -static_cast<int64_t>(length));
    return NtfsApplyResult::Changed;
}

// The index root entry's bytes from `at` on, `count` of them, when they lie
// inside the entry.
uint8_t* InRootEntry(const Target& t, uint32_t at, uint32_t count) {
    uint8_t* e = t.A() + t.ao;
    // The length stored in the entry is not taken on its own; the end of the attribute limits it
    // as well.
    const uint32_t length = std::min<uint32_t>(NtfsGet16(e + kEntryLength), t.ALength() - t.ao);
    return uint64_t{at} + count <= length ? e + at : nullptr;
}

// Each case picks a destination and a byte count, and one copy at the end does the work. No size
// changes, so neither Shift nor ResizeRoot is needed.
NtfsApplyResult RootEntryUpdate(Target& t) {
    uint8_t* e = t.A() + t.ao;
    uint8_t* to = nullptr;
    uint32_t count = t.a.length;
    switch (t.a.op) {
    case 0x11: {
        const uint32_t length = NtfsGet16(e + kEntryLength);
        if (t.a.length < 8 || length < 0x18) return NtfsApplyResult::Invalid;
        count = 8;
        // The child VCN is the last 8 bytes: for an entry of 0x70 bytes it starts at 0x68 and ends
        // exactly at 0x70.
        to = InRootEntry(t, length - 8, 8);
        if (t.log && to)
            t.log->Print(api::LOG_D1, 8, "%llx: SetIndexEntryVcnRoot r=%x,a=%x, vcn=%llx", ull{t.a.lsn}, t.number,
                         t.ro, ull{NtfsGet64(t.a.data)});
        break;
    }
    case 0x13:
        if (t.a.length < NTFS_DUP_SIZE) return NtfsApplyResult::Invalid;
        // Data beyond the duplicated information is ignored.
        count = NTFS_DUP_SIZE;
        to = InRootEntry(t, kFileNameDup, count);
        break;
    default: // 0x21
        // With no data the place is still checked, and the operation counts as Changed although no
        // byte moves.
        to = InRootEntry(t, NtfsGet16(e + kEntryDataOffset), count);
        break;
    }
    if (!to) return NtfsApplyResult::Invalid;
    if (count) std::memcpy(to, t.a.data, count);
    return NtfsApplyResult::Changed;
}

} // namespace

// A redo passes the LSN tests, the shape check and the walk to ro before its operation runs; an
// undo leaves out the LSN tests. Operations 0x02 and 0x03 go around all of these. Unlike
// NtfsApplyToPage, no fixup is done here, so the caller has to deal with the update sequence
// before and after.
NtfsApplyResult NtfsApplyToFileRecord(uint8_t* r, const NtfsLogAction& a, const NtfsLogGeometry& g, api::ILog* log,
                                      NtfsApplyEffect* effect) {
    *effect = NtfsApplyEffect{};
    const uint8_t* rec = a.record;
    const uint32_t size = g.recordSize;
    Target t{r, size, a, log, NtfsGet16(rec + NTFS_NLR_RECORD_OFFSET), NtfsGet16(rec + NTFS_NLR_ATTR_OFFSET), 0};
    const uint8_t recordShift = NtfsShiftOf(size);
    // The target offset divided by the record size: offset 13312 with 1024 byte records is record
    // 13.
    t.number = static_cast<uint32_t>(NtfsLogTargetOffset(rec, g.clusterShift) >> recordShift);
    if (log)
        log->Print(api::LOG_D1, 8, "%llx: ro=%x ao=%x len=%x lrl=%x", ull{a.lsn}, t.ro, t.ao, a.length, a.recordLength);
    if ((!a.data && a.length) || size < 512) return NtfsApplyResult::Invalid;
    // After this test the default case of the switch below can only receive the operations on an
    // index root.
    if (!NtfsLogOpOnFileRecord(a.op)) return NtfsLogUnknownOp(a, log);

    // The two operations that lay out or free a record need no valid record.
    if (a.op == 0x02 || a.op == 0x25) {
        if (log)
            log->Print(api::LOG_D1, 8,
                       a.op == 0x02 ? "%llx: InitializeFileRecordSegment r=%x,[%x %x)" : "%llx: ZeroEndOfFileRecord r=%x, [%x+%x)",
                       ull{a.lsn}, t.number, t.ro, a.op == 0x02 ? t.ro + a.length : a.length);
    }
    if (a.op == 0x02) {
        // The image may overwrite whatever is there, so only the bounds of the record matter and
        // no LSN is compared.
        if (uint64_t{t.ro} + a.length > size) return NtfsApplyResult::Invalid;
        if (a.length) std::memcpy(r + t.ro, a.data, a.length);
    } else if (a.op == 0x03) {
        if (log) log->Print(api::LOG_D1, 8, "%llx: DeallocateFileRecordSegment r=%x", ull{a.lsn}, t.number);
        // Only the flag and the sequence number change; the attributes stay as they were.
        // NtfsLogCheckFileRecord refuses a record without the flag, so later operations need 0x02
        // to lay it out again first.
        NtfsPut16(r + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(r + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
        // A sequence number wraps to 1: 0 is kept for records never used.
        const uint16_t sequence = static_cast<uint16_t>(NtfsGet16(r + NTFS_REC_SEQUENCE) + 1);
        NtfsPut16(r + NTFS_REC_SEQUENCE, sequence ? sequence : 1);
    } else {
        const uint32_t signature = NtfsGet32(r);
        if (signature == NTFS_LOG_BAAD) return NtfsApplyResult::Invalid;
        if (a.lsn && signature == NTFS_HOLE) {
            if (log) log->Print(api::LOG_D1, 8, "Skipping hole page %llx", ull{a.lsn});
            return NtfsApplyResult::Skipped;
        }
        // As with index blocks, a record at or past this LSN already holds the change. The test is
        // made before the shape check, so such a record is skipped without being examined.
        if (a.lsn && signature == NTFS_FILE_SIGNATURE && NtfsGet64(r + NTFS_REC_LSN) >= a.lsn) {
            if (log)
                log->Print(api::LOG_D1, 8, "Skipping Page with Lsn: %llx >= %llx", ull{NtfsGet64(r + NTFS_REC_LSN)},
                           ull{a.lsn});
            return NtfsApplyResult::Skipped;
        }
        // The helpers called further down read lengths and offsets without testing them all again
        // and depend on this check.
        if (!NtfsLogCheckFileRecord(r, g, log)) return NtfsApplyResult::Invalid;

        NtfsApplyResult result = NtfsApplyResult::Invalid;
        if (a.op == 0x25) {
            if (uint64_t{t.ro} + a.length > size) return NtfsApplyResult::Invalid;
            // Only the length of the data counts here; its bytes are not used.
            std::memset(r + t.ro, 0, a.length);
            result = NtfsApplyResult::Changed;
        } else {
            bool isEnd = false;
            if (!AttributeAt(r, t.Used(), t.ro, &isEnd)) return NtfsApplyResult::Invalid;
            // Only an insertion may land on the end mark.
            if (isEnd && a.op != 0x04 && a.op != 0x05) return NtfsApplyResult::Invalid;
            // ao lies inside A for every operation that goes inside it.
            if (!isEnd && a.op != 0x04 && a.op != 0x05 && t.ao > t.ALength()) return NtfsApplyResult::Invalid;
            char name[256];
            // For an insertion the name comes from the log record, since the new attribute is not
            // in the record yet and ro may be at the end mark.
            const uint8_t* named = a.op == 0x04 || a.op == 0x05 ? a.data : t.A();
            const uint32_t namedLength = a.op == 0x04 || a.op == 0x05 ? a.length : t.ALength();
            const uint32_t type = named && namedLength >= 4 ? NtfsGet32(named) : 0;
            if (named) AttrName(named, namedLength, name, sizeof(name));
            else name[0] = 0;
            auto line = [&](const char* what) {
                if (log) log->Print(api::LOG_D1, 8, "%llx: %s r=%x,a=%x:%s", ull{a.lsn}, what, t.number, type, name);
            };
            switch (a.op) {
            case 0x04:
                line("WriteEndOfFileRecordSegment");
                if (uint64_t{t.ro} + a.length > size) return NtfsApplyResult::Invalid;
                if (a.length) std::memcpy(r + t.ro, a.data, a.length);
                // The used size ends behind the new data, rounded up to 8 and never beyond the
                // record: ro 0x150 with 4 bytes gives 0x158.
                t.SetUsed(std::min(Round8(t.ro + a.length), size));
                result = NtfsApplyResult::Changed;
                break;
            case 0x05:
                line("CreateAttribute");
                result = CreateAttribute(t);
                break;
            case 0x06:
                line("DeleteAttribute");
                result = DeleteAttribute(t);
                break;
            case 0x07:
                line("UpdateResidentValue");
                result = UpdateResidentValue(t, effect);
                break;
            case 0x09:
                line("UpdateMappingPairs");
                result = UpdateMappingPairs(t, effect);
                break;
            case 0x0B:
                result = SetNewAttributeSizes(t, effect);
                break;
            default: // the index root operations
                // Every operation on a root needs ao to be the start of an entry, so the walk is
                // made once here for all of them.
                if (!RootEntry(t)) return NtfsApplyResult::Invalid;
                if (a.op == 0x0C) {
                    char prefix[64];
                    std::snprintf(prefix, sizeof(prefix), "%llx: AddIndexEntryRoot: r=%x,", ull{a.lsn}, t.number);
                    NtfsLogEntryLine(log, prefix, a.data, a.length);
                    result = AddIndexEntryRoot(t);
                } else if (a.op == 0x0D) {
                    if (log) log->Print(api::LOG_D1, 8, "%llx: DeleteIndexEntryRoot r=%x", ull{a.lsn}, t.number);
                    result = DeleteIndexEntryRoot(t);
                } else {
                    // Operation 0x11 has no line here because RootEntryUpdate logs it together
                    // with the new VCN.
                    if (a.op == 0x13) line("UpdateFileNameRoot");
                    if (a.op == 0x21) line("UpdateRecordDataRoot");
                    result = RootEntryUpdate(t);
                }
                break;
            }
        }
        // Leaving here keeps the old LSN, so a change that was not made is not marked as done.
        if (result != NtfsApplyResult::Changed) return result;
    }
    // Written last so that it also replaces the LSN inside an image copied by operation 0x02. An
    // undo leaves the LSN of the record alone.
    if (a.lsn) NtfsPut64(r + NTFS_REC_LSN, a.lsn);
    return NtfsApplyResult::Changed;
}

} // namespace VORN
