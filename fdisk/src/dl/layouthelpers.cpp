// Looking into layouts: the LDM partitions of a dynamic GPT disk, sorting,
// the byte ranges of the table structures; and small text helpers.
#include <cstring>
#include "api/trace.h"
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

// Answers questions about layouts already in memory and offers a few small disk and text helpers.
// The LDM search returns copies that the caller owns, the sorts reorder entries in place, and the
// extent search collects the byte ranges that table structures occupy, going to the device only
// for GPT. Extents are appended through one shared routine that joins neighbours and goes on
// counting when the list is full. The text helpers allocate nothing, but one of them can fall back
// on a static buffer.
constexpr uint64_t kMiB = 1ull << 20;

// Shared by all calls that pass no buffer: each overwrites the text of the one before, so use or
// copy the result first, and do not rely on it from several threads.
char g_narrowText[64]; // Utf16ToNarrow without a buffer of the caller's

// The copy is independent of the layout and is released through the same memory manager. Null
// means that the allocation failed.
PartitionEntry* CopyEntry(api::IMemoryManager* mm, const PartitionEntry* e) {
    auto* copy = static_cast<PartitionEntry*>(mm->Alloc(sizeof(PartitionEntry), 0));
    if (copy) std::memcpy(copy, e, sizeof(*copy));
    return copy;
}

// Count rises even when there is no room to store the extent, so a Count above capacity tells the
// caller how large a list to bring. An extent that begins where the last one ends extends it:
// {512, 512} followed by {1024, 16384} becomes {512, 16896}.
void AddExtent(MetadataExtentList* list, uint32_t capacity, uint64_t offset, uint64_t length) {
    // Once Count has passed capacity the last extent was never stored, so it must not be looked
    // at.
    if (list->Count > 0 && list->Count < capacity) {
        MetadataExtent* last = ExtentAt(list, list->Count - 1);
        if (last->Offset + last->Length == offset) {
            last->Length += length;
            return;
        }
    }
    ++list->Count;
    if (list->Count <= capacity) *ExtentAt(list, list->Count - 1) = MetadataExtent{offset, length};
}

// Extended boot records of an MBR list and where its first partition starts.
template <class Item>
void MbrExtents(MetadataExtentList* list, uint32_t capacity, uint32_t shift, uint32_t count, Item item,
                uint64_t* limit) {
    // The callback hides which of the two entry structures is being walked, so both kinds of MBR
    // list share these rules.
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t offset, length;
        uint8_t type;
        item(i, &offset, &length, &type);
        // An extended partition starts with a boot record that holds a table of its own, so one
        // sector at its start counts as metadata.
        if (IsExtendedType(type)) AddExtent(list, capacity, offset, 1ull << shift);
        // Entries of length 0 are empty slots whose offset means nothing; counting them would pull
        // the limit down to 0.
        if (length != 0 && offset < *limit) *limit = offset;
    }
}

} // namespace

// OK does not mean that the partitions were found: a missing layout or one that is not GPT also
// returns OK, with both results null. For a GPT layout, OK comes with exactly one of each, as
// copies that the caller must free. On any error both results stay null.
api::status_t FindLdmPartitions(const DriveLayout* layout, api::IMemoryManager* mm, api::ILog* log,
                                PartitionEntry** metadata, PartitionEntry** data) {
    if (!metadata || !data) return API_ERR(log, api::ERR_INVALIDARG);
    *metadata = nullptr;
    *data = nullptr;
    if (!layout || layout->PartitionStyle != PARTITION_STYLE_GPT) return api::OK;
    if (!mm) return API_ERR(log, api::ERR_INVALIDARG);
    if (layout->PartitionCount == 0) {
        DL_PRINT(log, "GPT: \"LDM Data Partition\" is not found");
        return API_ERR(log, ERR_DL_LDM_NOT_FOUND);
    }
    PartitionEntry *meta = nullptr, *dat = nullptr;
    uint32_t metaCount = 0, dataCount = 0;
    // Releases whichever copies exist so far; the results are assigned only at the very end, so
    // the caller never sees a freed pointer.
    auto fail = [&](api::status_t code) {
        if (meta) mm->Free(meta);
        if (dat) mm->Free(dat);
        return API_ERR(log, code);
    };
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const PartitionEntry* e = LayoutEntry(layout, i);
        if (SameGuid(e->Gpt.PartitionType, GUID_LDM_METADATA)) {
            // Only the first metadata entry is copied, but further ones are still counted so that
            // they can be reported.
            if (!meta && !(meta = CopyEntry(mm, e))) return fail(api::ERR_NOMEMORY);
            ++metaCount;
        } else if (SameGuid(e->Gpt.PartitionType, GUID_LDM_DATA)) {
            // Data at 100 MiB of 50 MiB and a following entry at 150 MiB of 20 MiB merge into one
            // of 70 MiB. This relies on ascending order: in reverse order the two count as
            // separate and the search fails. The length grows in the copy, not in the layout.
            if (dataCount == 1 && e->StartingOffset == dat->StartingOffset + dat->PartitionLength) {
                dat->PartitionLength += e->PartitionLength; // adjacent data partitions are one
                continue;
            }
            if (!dat && !(dat = CopyEntry(mm, e))) return fail(api::ERR_NOMEMORY);
            ++dataCount;
        }
    }
    if (dataCount >= 2) {
        DL_PRINT(log, "GPT: Found %u \"LDM Data Partition\". Must be ONE", dataCount);
        return fail(ERR_DL_LDM_NOT_FOUND);
    }
    if (dataCount == 0) {
        DL_PRINT(log, "GPT: \"LDM Data Partition\" is not found");
        return fail(ERR_DL_LDM_NOT_FOUND);
    }
    if (metaCount == 0) {
        DL_PRINT(log, "GPT: \"LDM MetaData Partition\" is not found");
        return fail(ERR_DL_LDM_NOT_FOUND);
    }
    if (metaCount >= 2) {
        DL_PRINT(log, "GPT: Found %u \"LDM MetaData Partition\". Must be ONE", metaCount);
        return fail(ERR_DL_LDM_NOT_FOUND);
    }
    *metadata = meta;
    *data = dat;
    return api::OK;
}

// Selection sort by start offset. Used entries trade places only with each other and unused ones
// keep their index: offsets 50, unused, 10 become 10, unused, 50. Whole entries move, partition
// numbers included. False means nothing moved, which also covers a null layout and an unknown
// style.
bool SortDriveLayout(DriveLayout* layout) {
    if (!layout) return false;
    const uint32_t style = layout->PartitionStyle;
    if (style != PARTITION_STYLE_MBR && style != PARTITION_STYLE_GPT && style != PARTITION_STYLE_APT) return false;
    bool moved = false;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        PartitionEntry* a = LayoutEntry(layout, i);
        if (!IsEntryUsed(a)) continue;
        PartitionEntry* best = a;
        for (uint32_t j = i + 1; j < layout->PartitionCount; ++j) {
            PartitionEntry* b = LayoutEntry(layout, j);
            if (IsEntryUsed(b) && b->StartingOffset < best->StartingOffset) best = b;
        }
        if (best != a) {
            const PartitionEntry t = *a;
            *a = *best;
            *best = t;
            moved = true;
        }
    }
    return moved;
}

// The same sort for the basic form, where type 0 marks an unused slot that stays where it is.
bool SortBasicDriveLayout(BasicDriveLayout* basic) {
    if (!basic) return false;
    bool moved = false;
    for (uint32_t i = 0; i < basic->PartitionCount; ++i) {
        BasicPartitionEntry* a = BasicEntry(basic, i);
        if (a->PartitionType == 0) continue;
        BasicPartitionEntry* best = a;
        for (uint32_t j = i + 1; j < basic->PartitionCount; ++j) {
            BasicPartitionEntry* b = BasicEntry(basic, j);
            if (b->PartitionType != 0 && b->StartingOffset < best->StartingOffset) best = b;
        }
        if (best != a) {
            const BasicPartitionEntry t = *a;
            *a = *best;
            *best = t;
            moved = true;
        }
    }
    return moved;
}

// Uses the basic list if there is one, otherwise the layout. A GPT layout, or neither, makes it
// read the GPT headers from the device. Count is not reset here, so the caller sets it beforehand,
// and extents may overlap.
api::status_t GetLayoutMetadataExtents(const BasicDriveLayout* basic, const DriveLayout* layout, uint32_t shift,
                                       api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                       MetadataExtentList* list, uint32_t capacity) {
    if (!list || shift > 32) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t sector = 1ull << shift;
    // The range at the start of the disk is at most 1 MiB; each branch can only shorten it, to the
    // first partition or to the end of the GPT array.
    uint64_t limit = kMiB;
    if (basic) {
        MbrExtents(list, capacity, shift, basic->PartitionCount,
                   [&](uint32_t i, uint64_t* off, uint64_t* len, uint8_t* type) {
                       const BasicPartitionEntry* b = BasicEntry(basic, i);
                       *off = b->StartingOffset;
                       *len = b->PartitionLength;
                       *type = b->PartitionType;
                   },
                   &limit);
    } else if (layout && layout->PartitionStyle == PARTITION_STYLE_MBR) {
        MbrExtents(list, capacity, shift, layout->PartitionCount,
                   [&](uint32_t i, uint64_t* off, uint64_t* len, uint8_t* type) {
                       const PartitionEntry* e = LayoutEntry(layout, i);
                       *off = e->StartingOffset;
                       *len = e->PartitionLength;
                       *type = e->Mbr.PartitionType;
                   },
                   &limit);
    } else if (layout && layout->PartitionStyle == PARTITION_STYLE_APT) {
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            if (e->PartitionLength != 0 && e->StartingOffset < limit) limit = e->StartingOffset;
        }
    } else if (layout && layout->PartitionStyle != PARTITION_STYLE_GPT) {
        DL_PRINT(log, "Raw disk");
        return API_ERR(log, api::ERR_INVALIDARG);
    } else {
        if (!device || !mm) return API_ERR(log, api::ERR_INVALIDARG);
        // The buffers must hold a whole sector by the device's count as well as by the caller's
        // shift, and never less than 512 bytes.
        uint64_t unit = device->GetSectorSize();
        if (unit < sector) unit = sector;
        if (unit < 512) unit = 512;
        api::CMemBlock primary(mm), backup(mm);
        if (!primary.Alloc(unit, api::MEM_ZERO) || !backup.Alloc(unit, api::MEM_ZERO))
            return API_ERR(log, api::ERR_NOMEMORY);
        void* entries = nullptr;
        const uint64_t one = 1;
        api::status_t st = ReadGptTable(&one, primary.Get(), mm, log, device, shift, &entries, 1);
        if (st != api::OK) return st;
        // Only the header is wanted; the entry array that comes with it has to be freed all the
        // same.
        mm->Free(entries);
        const GptHeaderView p{primary.Get()};
        const uint64_t arrayBytes = static_cast<uint64_t>(p.Entries()) * p.SizeOfEntry();
        AddExtent(list, capacity, sector, sector);
        AddExtent(list, capacity, p.EntryLba() << shift, arrayBytes);
        // With 512-byte sectors and 128 entries of 128 bytes from LBA 2, this is 1024 + 16384 =
        // 17408.
        const uint64_t arrayEnd = (p.EntryLba() << shift) + arrayBytes;
        if (arrayEnd < limit) limit = arrayEnd;

        const uint64_t alternate = p.AlternateLba();
        entries = nullptr;
        // A backup that cannot be read is no error: its two extents are left out and the result is
        // still OK.
        if (ReadGptTable(&alternate, backup.Get(), mm, log, device, shift, &entries, 1) == api::OK) {
            mm->Free(entries);
            const GptHeaderView b{backup.Get()};
            // The array is added before the header because it normally lies right in front of it,
            // so the two join: 32 sectors and 1 make a single extent of 33.
            AddExtent(list, capacity, b.EntryLba() << shift,
                      static_cast<uint64_t>(b.Entries()) * b.SizeOfEntry());
            AddExtent(list, capacity, b.Lba() << shift, sector);
        }
    }
    AddExtent(list, capacity, 0, limit);
    return api::OK;
}

// The offset has to be a multiple of the sector size, with 512 as the least. One write covers all
// three: 1536 bytes for 512-byte sectors, 12288 for 4096-byte ones.
api::status_t ClearThreeSectors(api::IDeviceRWBlock* device, api::IMemoryManager* mm, const uint64_t* offset) {
    if (!device || !mm || !offset) return api::ERR_INVALIDARG;
    const uint32_t unit = device->GetSectorSize();
    const uint64_t sectorBytes = unit > 512 ? unit : 512;
    if (*offset % sectorBytes != 0) return ERR_DL_MISALIGNED;
    api::CMemBlock zeros(mm);
    if (!zeros.Alloc(3 * sectorBytes, api::MEM_ZERO)) return api::ERR_NOMEMORY;
    return device->WriteBytes(offset, zeros.Get(), 3 * sectorBytes, 0);
}

// A caller's buffer needs 64 bytes, for up to 63 characters and the zero. Only the low byte of
// each unit is kept, so 0x0141 comes out as 'A'. Null text gives an empty string.
char* Utf16ToNarrow(const uint16_t* text, uint32_t length, char* buffer) {
    char* out = buffer ? buffer : g_narrowText;
    uint32_t n = 0;
    if (text)
        for (; n < length && n < 63 && text[n] != 0; ++n) out[n] = static_cast<char>(text[n] & 0xFF);
    out[n] = '\0';
    return out;
}

// Skips blanks, takes one optional sign and stops at the first non-digit: " -42x" gives -42 with
// next at the x. Text without digits gives 0, just as "0" does.
int64_t ParseDecimal(const char* text, int64_t length, const char** next) {
    if (next) *next = text;
    if (!text || length < 1) return 0;
    int64_t i = 0;
    while (i < length && (text[i] == '\t' || text[i] == '\n' || text[i] == ' ')) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0; // wraps instead of overflowing
    while (i < length && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<uint64_t>(text[i++] - '0');
    if (next) *next = text + i;
    // Negating in unsigned arithmetic also yields the lowest int64_t, whose magnitude has no
    // positive counterpart.
    return static_cast<int64_t>(negative ? 0 - value : value);
}

bool FormatDecimal(int64_t value, char* buffer, int64_t length) {
    if (!buffer || length <= 0) return false;
    const bool negative = value < 0;
    // Converted before it is negated, because negating the lowest int64_t as a signed value would
    // overflow. The largest magnitude, 2^63, has 19 digits, so it fits in the array below.
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[20];
    int n = 0;
    // The loop body runs at least once, so that 0 gives one digit. Digits come out lowest first
    // and are copied backwards: -42 is stored as '2', '4'.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int64_t needed = n + (negative ? 1 : 0);
    // Checked before the first write, so a refusal leaves the buffer untouched.
    if (needed >= length) return false;
    char* p = buffer;
    if (negative) *p++ = '-';
    while (n > 0) *p++ = digits[--n];
    return true;
}

} // namespace fdisk
