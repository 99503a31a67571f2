// The checker's tests of one MFT record: header, attribute chain, attribute
// headers and instance tags, order and duplicates, the standard information
// rule, and the runs of a file without attribute list. Every fault is
// repaired in the buffer; only with fix is the record written back.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

// Check expects one update sequence entry per sector plus one: 3 for a 1024-byte record, 9 for
// 4096 bytes.
constexpr uint32_t kSector = 512;
// Headers of one record (24 bytes at least each, records of 4 KiB at most).
constexpr uint32_t kMaxHeaders = 4096 / 24 + 1;

// Recognises the $Bad stream of record 8, $BadClus. Its nominal size spans the volume whether or
// not clusters are bad, so CheckRuns leaves it out of the byte totals.
bool IsBadStream(uint32_t record, const uint8_t* h) {
    static const uint16_t kBad[] = {'$', 'B', 'a', 'd'};
    if (record != 8 || NtfsGet32(h) != 0x80 || h[NTFS_AH_NAME_LENGTH] != 4) return false;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    if (offset + 8u > NtfsGet32(h + NTFS_AH_LENGTH)) return false;
    for (uint32_t i = 0; i < 4; ++i)
        if (NtfsGet16(h + offset + 2 * i) != kBad[i]) return false;
    return true;
}

// Covers $DATA, $EA and the types from 0x100 up. CheckRuns totals these as file data, apart from
// the other attributes.
bool IsDataType(uint32_t type) { return type == 0x80 || type == 0xE0 || type >= 0x100; }

} // namespace

// Made for messages about attributes that may be damaged: a name reaching past the attribute gives
// an empty text instead of a read beyond it. The length is a single byte, so 255 units are enough.
const char* NtfsAttrNameText(CFileSystemNtfs* volume, const uint8_t* h, char* buffer) {
    const uint32_t units = h[NTFS_AH_NAME_LENGTH];
    const uint32_t offset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    if (units == 0 || uint64_t{offset} + 2 * units > NtfsGet32(h + NTFS_AH_LENGTH)) return "";
    uint16_t name[255];
    for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(h + offset + 2 * i);
    const char* text = volume->NameToText(name, units, buffer);
    return text ? text : "";
}

// The repairing counterpart of NextAttribute. It measures against the record size, because the
// used size is itself one of the things being corrected. The flag is reset on each call, so a
// caller walking the chain has to accumulate it.
uint8_t* CMftRecord::NextAttributeChecked(const uint8_t* previous, api::IMessage* sink, bool* changed) {
    *changed = false;
    const uint32_t recordSize = m_volume->GetRecordSize();
    uint64_t position;
    if (!previous) {
        position = NtfsGet16(m_buffer + NTFS_REC_FIRST_ATTR);
        if ((position & 3) || recordSize < position + 8) return nullptr;
    } else {
        position = static_cast<uint64_t>(previous - m_buffer) + NtfsGet32(previous + NTFS_AH_LENGTH);
    }
    uint8_t* h = m_buffer + position;
    if (position + 8 <= recordSize && NtfsGet32(h) == NTFS_ATTR_END) {
        // The end marker found by following the lengths decides: used must be its position plus 8.
        // A marker at 0x1C0 therefore gives 0x1C8.
        if (GetUsedSize() != position + 8) {
            sink->Print(1, "Correct first free byte offset ( %x => %x ) in file record segment 0x%x.", GetUsedSize(),
                        static_cast<uint32_t>(position + 8), m_number);
            *changed = true;
            SetUsedSize(static_cast<uint32_t>(position + 8));
            m_dirty = 1;
        }
        return nullptr;
    }
    const uint32_t length = position + 8 <= recordSize ? NtfsGet32(h + NTFS_AH_LENGTH) : 0;
    // A length must be non-zero, a multiple of 8, and leave 8 bytes for an end marker behind the
    // attribute. In a 1024-byte record a header at 448 can thus be at most 568 long.
    if (position + 8 <= recordSize && length != 0 && length < recordSize && (length & 7) == 0 &&
        position + 8 + length <= recordSize)
        return h;
    // Nothing behind a badly linked header can be found again.
    const uint32_t type = position + 4 <= recordSize ? NtfsGet32(h) : 0;
    sink->Print(1, "Truncating badly linked attribute record ( %x, %x, %x ) from record 0x%x.",
                static_cast<uint32_t>(position), type, length, m_number);
    *changed = true;
    if (position + 8 > recordSize) return nullptr;
    // Putting the end marker over the bad header drops it and what follows, while the attributes
    // before it survive.
    NtfsPut32(h, NTFS_ATTR_END);
    NtfsPut32(h + 4, 0);
    SetUsedSize(static_cast<uint32_t>(position + 8));
    m_dirty = 1;
    return nullptr;
}

// The buffer must be loaded already. The steps build on each other: header fields, chain, tags,
// sort order, then the standard information, whose search relies on sorted types. A header that
// fails the first test gets the record released without a look at its attributes.
api::status_t CMftRecord::Check(bool fix, api::IMessage* sink, CMftRecord* base, bool* changed) {
    *changed = false;
    const uint32_t recordSize = m_volume->GetRecordSize();
    uint8_t* b = m_buffer;
    char number[17], name[256];
    const uint32_t usaOffset = NtfsGet16(b + NTFS_REC_USA_OFFSET), usaCount = NtfsGet16(b + NTFS_REC_USA_COUNT);
    const uint32_t first = NtfsGet16(b + NTFS_REC_FIRST_ATTR);
    // The attributes may not begin inside the update sequence array. With the array at 42 and 3
    // entries, first has to be at least 42 + 6 = 48.
    const bool corrupt = NtfsGet32(b) != NTFS_FILE_SIGNATURE || usaOffset < NTFS_REC_USA || (usaOffset & 1) ||
                         first < usaOffset + 2 * usaCount || (first & 7) || recordSize < first + 4 ||
                         usaCount != recordSize / kSector + 1 || GetAllocatedSize() != recordSize;
    auto finish = [&]() -> api::status_t {
        if (!*changed) return api::OK;
        if (!fix) {
            // Without fix the repairs stay in the buffer, and clearing m_dirty keeps them from
            // causing a write later.
            m_dirty = 0;
            return api::OK;
        }
        return Write();
    };
    // Clears just the in-use flag; the remaining bytes stay. From then on NextAttribute finds no
    // attributes in this record.
    auto freeRecord = [&] {
        sink->Print(1, "Deleting corrupt record 0x%s.", U64ToHex(m_number, number));
        *changed = true;
        NtfsPut16(b + NTFS_REC_FLAGS, NtfsGet16(b + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE);
        m_dirty = 1;
    };
    if (corrupt) {
        freeRecord();
        return finish();
    }
    if (m_number == 0 && NtfsGet16(b + NTFS_REC_SEQUENCE) == 0) {
        sink->Print(1, "Correcting a minor error in $MFT.");
        // Format gives record 0 the same sequence, 1.
        NtfsPut16(b + NTFS_REC_SEQUENCE, 1);
        *changed = true;
        m_dirty = 1;
    }
    // Offset 0x2C holds the record's own number in the layout whose array starts at 48 or later.
    // An array starting at 42 covers those bytes, so they must not be compared or overwritten
    // there.
    if (usaOffset >= 48 && NtfsGet32(b + 0x2C) != m_number) {
        sink->Print(1, "Correcting a minor error in file 0x%s.", U64ToHex(m_number, number));
        if (api::ILog* log = GetLog()) log->Print(api::LOG_W, 0, "Rec5 is %x should be %x", NtfsGet32(b + 0x2C), m_number);
        NtfsPut32(b + 0x2C, m_number);
        *changed = true;
        m_dirty = 1;
    }

    // The chain first: it settles the used size that removals rely on.
    bool step = false;
    for (const uint8_t* h = NextAttributeChecked(nullptr, sink, &step);; h = NextAttributeChecked(h, sink, &step)) {
        *changed |= step;
        if (!h) break;
    }

    // One bit for each possible 16-bit tag: 1024 words of 64 bits. Tag 133 is bit 5 of word 2.
    uint64_t seen[1024] = {};
    const uint8_t* previous = nullptr;
    for (;;) {
        uint8_t* h = NextAttributeChecked(previous, sink, &step);
        *changed |= step;
        if (!h) break;
        const uint16_t tag = NtfsGet16(h + NTFS_AH_INSTANCE);
        const bool headerOk = CAttribute::CheckHeader(h, m_volume, sink, false, m_number);
        // The first sound attribute with a tag keeps it, and a later one with the same tag is
        // deleted, because a list entry could not tell the two apart.
        const bool tagSeen = (seen[tag >> 6] >> (tag & 63)) & 1;
        if (headerOk && !tagSeen) {
            seen[tag >> 6] |= uint64_t{1} << (tag & 63);
            if (tag >= NtfsGet16(b + NTFS_REC_NEXT_INSTANCE)) {
                // The attribute is sound; the counter is what is stale.
                sink->Print(1, "Correcting a minor error in file 0x%s.", U64ToHex(m_number, number));
                // NextInstance hands out the counter as it stands while it is below 0x7FFF, so a
                // counter at or below an existing tag could give that tag out twice.
                NtfsPut16(b + NTFS_REC_NEXT_INSTANCE, static_cast<uint16_t>(tag + 1));
                *changed = true;
                m_dirty = 1;
            }
            previous = h;
            continue;
        }
        // previous is not advanced on this path, so the next round examines whatever has moved
        // into the place of the removed header.
        sink->Print(1, "Deleting attribute 0x%x:%s. File 0x%s.", NtfsGet32(h), NtfsAttrNameText(m_volume, h, name),
                    U64ToHex(m_number, number));
        *changed = true;
        if (!RemoveAttribute(h, base)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    }

    bool deleted = false;
    if (SortAttributes(sink, base, &deleted)) {
        // A mere reorder is reported as a change just for a base record, whose base reference is
        // 0; a deletion is reported for extension records as well.
        if (deleted || NtfsGet64(b + NTFS_REC_BASE) == 0) {
            *changed = true;
            m_dirty = 1;
        }
    }

    // A base record starts with an unnamed $STANDARD_INFORMATION.
    const uint8_t* si = nullptr;
    // Stopping at the first type above 0x10 is possible because the attributes have been sorted by
    // now.
    for (const uint8_t* h = NextAttribute(nullptr); h && NtfsGet32(h) <= 0x10; h = NextAttribute(h)) {
        if (NtfsGet32(h) == 0x10 && h[NTFS_AH_NAME_LENGTH] == 0) {
            si = h;
            break;
        }
    }
    if (si) {
        const uint32_t valueOffset = NtfsGet16(si + NTFS_AH_VALUE_OFFSET);
        // The value must reach 48 bytes, both by the attribute's length and by its own value
        // length, before the flags at offset 0x20 are touched.
        if (!si[NTFS_AH_NONRESIDENT] && NtfsGet32(si + NTFS_AH_LENGTH) >= valueOffset + 48u &&
            NtfsGet32(si + NTFS_AH_VALUE_LENGTH) >= 48) {
            uint8_t* attributes = m_buffer + (si - m_buffer) + valueOffset + 0x20;
            const uint32_t flags = NtfsGet32(attributes);
            // 0x10 is the directory attribute bit, which does not belong in the stored flags of an
            // ordinary record.
            if (m_number >= 16 && (flags & 0x10)) {
                sink->Print(1, "Record 0x%s contains attribute 0x10.", U64ToHex(m_number, number));
                NtfsPut32(attributes, flags & ~0x10u);
                *changed = true;
                m_dirty = 1;
            } else if (m_number < 16 && (flags & 0x06) != 0x06) {
                sink->Print(1, "Correcting a minor error in file 0x%s.", U64ToHex(m_number, number));
                // 0x02 and 0x04 are hidden and system, which the metadata records below 16 have to
                // carry. Flags of 0x20 become 0x26.
                NtfsPut32(attributes, flags | 0x06);
                *changed = true;
                m_dirty = 1;
            }
        }
    } else if (NtfsGet64(b + NTFS_REC_BASE) == 0) {
        // An extension record has no standard information of its own, so a missing one releases a
        // base record alone.
        freeRecord();
    }
    return finish();
}

// Compares neighbours and swaps them in place, starting over after a swap that mends the order.
// Neighbours that compare equal are told apart by first VCN or by indexed value; if that fails
// too, the second is removed. Returns whether the order was mended or something was deleted; swaps
// made by indexed value do not count.
bool CMftRecord::SortAttributes(api::IMessage* sink, CMftRecord* base, bool* deleted) {
    *deleted = false;
    bool any = false, announced = false;
    char number[17], name[256];
    const uint16_t* upcase = m_volume->GetUpcase();
    // Every swap removes one inversion and every removal one header, so the
    // walk ends; the bound only guards against a chain that changes under it.
    uint32_t budget = 1u << 20;
    uint8_t* p = NextAttribute(nullptr);
    while (p && budget--) {
        uint8_t* q = NextAttribute(p);
        if (!q) break;
        int32_t order = CompareAttributes(p, q, upcase);
        const bool bothNonResident = p[NTFS_AH_NONRESIDENT] && q[NTFS_AH_NONRESIDENT];
        if (order == 0 && bothNonResident) {
            // Two segments of one attribute: ordered by their first VCN.
            const uint64_t lp = NtfsGet64(p + NTFS_AH_LOWEST_VCN), lq = NtfsGet64(q + NTFS_AH_LOWEST_VCN);
            // Segments starting at VCN 16 and 0 are swapped, while two that start at the same VCN
            // remain equal and the second is deleted.
            order = lp < lq ? -1 : lp > lq ? 1 : 0;
        }
        if (order < 0) {
            p = q;
            continue;
        }
        if (order > 0) {
            if (!announced) sink->Print(1, "Sorting attributes in record 0x%s.", U64ToHex(m_number, number));
            announced = true;
            if (!SwapWithNext(p)) break;
            any = true;
            // The smaller attribute may also belong before earlier ones. Types 0x30, 0x80, 0x20
            // become 0x30, 0x20, 0x80, and it takes the restart to bring 0x20 to the front.
            p = NextAttribute(nullptr);
            continue;
        }
        const bool indexed = !p[NTFS_AH_NONRESIDENT] && !q[NTFS_AH_NONRESIDENT] && (p[NTFS_AH_INDEXED] & 1) &&
                             (q[NTFS_AH_INDEXED] & 1);
        // Several resident indexed attributes may share type and name, as the $FILE_NAME entries
        // of one file do, so they are duplicates just when their values match too.
        if (indexed) {
            const int32_t values = CompareResidentValues(p, q);
            if (values < 0) {
                p = q;
                continue;
            }
            if (values > 0) {
                // The order of such values is no fault in the record. The old flag is restored
                // after the swap, so this rearrangement alone does not lead to a write.
                const uint8_t wasDirty = m_dirty;
                if (!SwapWithNext(p)) break;
                m_dirty = wasDirty;
                // After the swap p addresses the former neighbour; adding that one's length brings
                // p back to the attribute it was on.
                p += NtfsGet32(p + NTFS_AH_LENGTH);
                continue;
            }
            sink->Print(1, "Deleting duplicated attributes 0x%x and 0x%x. File 0x%s.", NtfsGet32(q), NtfsGet32(p),
                        U64ToHex(m_number, number));
        } else {
            sink->Print(1, "Deleting attribute 0x%x:%s. File 0x%s.", NtfsGet32(q), NtfsAttrNameText(m_volume, q, name),
                        U64ToHex(m_number, number));
        }
        // The first of two equal attributes is kept: it alone is what the
        // file's other structures could have been built from.
        if (!RemoveAttribute(q, base)) break;
        *deleted = true;
        any = true;
        // The removal has shifted the bytes behind q, so the walk begins again with fresh
        // pointers.
        p = NextAttribute(nullptr);
    }
    return any;
}

// Tests the non-resident attributes one by one, unpacks their runs and claims the clusters in the
// volume's map through a hook. Faulty attributes are removed; shared clusters are reported and
// left in place. At the end the byte totals go to the volume.
api::status_t CMftRecord::CheckRuns(bool fix, api::IMessage* sink, CMftRecord* base, bool* changed) {
    (void)base;
    *changed = false;
    char number[17], name[256];
    const uint8_t shift = m_volume->GetClusterShift();
    const uint32_t total = m_volume->GetTotalClusters();
    bool hasData = false;
    uint64_t dataBytes = 0, otherBytes = 0;
    uint8_t* previous = nullptr;
    for (;;) {
        uint8_t* h = NextAttribute(previous);
        if (!h) break;
        const uint32_t type = NtfsGet32(h);
        // For the metadata records below 16 the sizes go to the other total, even for type 0x80.
        const bool data = m_number >= 16 && IsDataType(type);
        if (!h[NTFS_AH_NONRESIDENT]) {
            // A resident value occupies no clusters, so it shows that there is data but adds no
            // bytes.
            hasData |= data;
            previous = h;
            continue;
        }
        const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
        const uint64_t lowest = NtfsGet64(h + NTFS_AH_LOWEST_VCN), highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
        const uint64_t allocated = NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
        const uint32_t pairs = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
        const char* reason = nullptr;
        // Filled by the marking hook and compared with the stored total below. It stays 0 for an
        // attribute without clusters, which is not marked.
        uint32_t marked = 0;
        // Without an attribute list an attribute cannot be split over several headers, so its one
        // header has to start at VCN 0.
        if (static_cast<uint32_t>(lowest) != 0) {
            reason = "firstVcn==0";
        } else if (uint64_t{static_cast<uint32_t>(highest + 1)} << shift != allocated) {
            // The clusters up to the highest VCN must make up the allocated size: with a shift of
            // 12, a highest VCN of 9 means 10 << 12 = 40960 bytes. An empty attribute stores all
            // ones there, which wraps to 0 clusters and 0 bytes.
            reason = "Invalid allocated size";
        } else {
            CRunList runs(m_memMgr, CRunList::NO_LIMIT);
            bool outside = false;
            const api::status_t st =
                pairs < length ? UnPackRuns(&runs, 0, 0, highest, h + pairs, length - pairs, GetLog(), &total, &outside,
                                            nullptr)
                               : api::ERR_INCONSISTENT;
            // Lack of memory says nothing about the attribute, so the check ends here instead of
            // deleting it for runs that could not be unpacked.
            if (st == api::ERR_NOMEMORY) return API_ERR(GetLog(), st);
            api::status_t mark = api::OK;
            if (st != api::OK || outside) {
                reason = "failed to unpack runs";
            } else if (static_cast<uint32_t>(highest + 1) != 0 &&
                       (mark = m_volume->OnBadRecord(NTFS_HOOK_MARK_RUNS, reinterpret_cast<uint64_t>(&runs), 0,
                                                     static_cast<uint32_t>(highest), 0,
                                                     reinterpret_cast<uint64_t>(&marked))) != api::OK) {
                // Without memory the map cannot tell a cross-link: the check ends.
                if (mark == api::ERR_NOMEMORY) return API_ERR(GetLog(), mark);
                // The clusters stay with their first owner and this file
                // keeps its data: deleting either loses a file's contents.
                sink->Print(1, "Attribute 0x%x %s error \"cross-link\"", type, NtfsAttrNameText(m_volume, h, name));
                sink->Print(1, "Clusters of file 0x%s are shared with another file.", U64ToHex(m_number, number));
                *changed = true;
                (void)m_volume->OnBadRecord(NTFS_HOOK_CROSS_LINK, m_number, NtfsGet16(h + NTFS_AH_INSTANCE), 0, 0, 0);
                // The allocated size is counted although the clusters are shared, since the
                // attribute remains in the file.
                otherBytes += data ? 0 : allocated;
                if (data) {
                    hasData = true;
                    dataBytes += allocated;
                }
                // This skips the comparison of the total allocated size, because marked is not
                // reliable after a failed marking.
                previous = h;
                continue;
            }
        }
        if (reason) {
            sink->Print(1, "Attribute 0x%x %s error \"%s\"", type, NtfsAttrNameText(m_volume, h, name), reason);
            sink->Print(1, "Delete it from file 0x%s.", U64ToHex(m_number, number));
            *changed = true;
            // The next header moves into this place and is examined next.
            if (!RemoveAttribute(h, base ? base : this)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
            continue;
        }
        // Attributes with this field can contain holes, so their allocated size is larger than
        // what they occupy. The clusters marked are the measure: 3 clusters with a shift of 12
        // must give 12288.
        if (NtfsHasTotalAllocated(h) && length >= NTFS_AH_NONRESIDENT_FULL &&
            uint64_t{marked} << shift != NtfsGet64(h + NTFS_AH_TOTAL_ALLOCATED)) {
            sink->Print(1, "Fixing corrupt attribute 0x%x %s in file 0x%s.", type, NtfsAttrNameText(m_volume, h, name),
                        U64ToHex(m_number, number));
            *changed = true;
            if (fix) {
                NtfsPut64(h + NTFS_AH_TOTAL_ALLOCATED, uint64_t{marked} << shift);
                m_dirty = 1;
            }
        }
        if (data) {
            hasData = true;
            dataBytes += allocated;
        } else if (!IsBadStream(m_number, h)) {
            otherBytes += allocated;
        }
        previous = h;
    }
    // The record is stored before the totals are reported, so a failed write returns its error
    // without passing them on.
    if (*changed && fix)
        if (api::status_t st = Write()) return st;
    return m_volume->OnBadRecord(NTFS_HOOK_STATISTICS, m_number, hasData ? 1 : 0, dataBytes, otherBytes, 0);
}

// Renumbers the tags from 0 once the counter has reached 0x8000, and sets the counter to the
// number of attributes. Without fix the need is reported and nothing changes. list may be null for
// a file without an attribute list.
api::status_t CMftRecord::AdjustInstanceTags(CAttrList* list, bool fix, api::IMessage* sink) {
    if (NtfsGet16(m_buffer + NTFS_REC_NEXT_INSTANCE) < 0x8000) return api::OK;
    char number[17];
    sink->Print(1, "Adjusting instance tags to prevent rollover on file 0x%s.", U64ToHex(m_number, number));
    if (!fix) return api::OK;
    // The list entries name their attributes by tag: each follows its header.
    const uint64_t reference = uint64_t{m_number} | uint64_t{NtfsGet16(m_buffer + NTFS_REC_SEQUENCE)} << 48;
    // Every entry is found by its old tag before any tag changes: a new tag
    // may equal the old tag of a later attribute of the same kind.
    const uint8_t* entries[kMaxHeaders] = {};
    uint32_t count = 0;
    // Type 0x20 is the attribute list itself, which has no entry in the list, so its slot stays
    // null.
    for (uint8_t* h = NextAttribute(nullptr); h && count < kMaxHeaders; h = NextAttribute(h), ++count)
        if (list && NtfsGet32(h) != 0x20) entries[count] = list->FindInstanceEntry(h, reference);
    uint16_t tag = 0;
    for (uint8_t* h = NextAttribute(nullptr); h; h = NextAttribute(h)) {
        // tag doubles as the index into entries. That works because both walks meet the same
        // headers in the same order, and changing tags moves none of them.
        if (tag < kMaxHeaders && entries[tag]) list->SetInstance(entries[tag], tag);
        NtfsPut16(h + NTFS_AH_INSTANCE, tag++);
    }
    NtfsPut16(m_buffer + NTFS_REC_NEXT_INSTANCE, tag);
    m_dirty = 1;
    return Write();
}

} // namespace VORN
