// One NTFS MFT record (a FILE segment) in memory: load and write through the
// volume's record hook, walk and search the attribute headers, and change
// them in their sorted place. Values are the attribute layer's business; the
// record only moves headers. The bytes are those after the update-sequence
// protection was undone by the read path.
#pragma once
#include <cstdint>
#include "fslib/ntfs.h"
#include "fslib/rbtree.h"
#include "fslib/runlist.h"

namespace VORN {

// --- FILE record header ---
inline constexpr uint32_t NTFS_FILE_SIGNATURE = 0x454C4946; // "FILE"
inline constexpr uint32_t NTFS_REC_USA_OFFSET = 4;     // u16
inline constexpr uint32_t NTFS_REC_USA_COUNT = 6;      // u16
inline constexpr uint32_t NTFS_REC_LSN = 8;            // u64
inline constexpr uint32_t NTFS_REC_SEQUENCE = 16;      // u16
inline constexpr uint32_t NTFS_REC_LINK_COUNT = 18;    // u16
inline constexpr uint32_t NTFS_REC_FIRST_ATTR = 20;    // u16
inline constexpr uint32_t NTFS_REC_FLAGS = 22;         // u16
inline constexpr uint32_t NTFS_REC_USED = 24;          // u32
inline constexpr uint32_t NTFS_REC_ALLOCATED = 28;     // u32
inline constexpr uint32_t NTFS_REC_BASE = 32;          // u64 reference of the base record
inline constexpr uint32_t NTFS_REC_NEXT_INSTANCE = 40; // u16
inline constexpr uint32_t NTFS_REC_USA = 42;
inline constexpr uint16_t NTFS_REC_IN_USE = 0x1;
inline constexpr uint16_t NTFS_REC_DIRECTORY = 0x2;

// --- attribute header ---
inline constexpr uint32_t NTFS_ATTR_END = 0xFFFFFFFF;
inline constexpr uint32_t NTFS_AH_TYPE = 0;            // u32
inline constexpr uint32_t NTFS_AH_LENGTH = 4;          // u32, multiple of 8
inline constexpr uint32_t NTFS_AH_NONRESIDENT = 8;     // u8
inline constexpr uint32_t NTFS_AH_NAME_LENGTH = 9;     // u8, UTF-16 units
inline constexpr uint32_t NTFS_AH_NAME_OFFSET = 10;    // u16
inline constexpr uint32_t NTFS_AH_FLAGS = 12;          // u16
inline constexpr uint32_t NTFS_AH_INSTANCE = 14;       // u16
// resident
inline constexpr uint32_t NTFS_AH_VALUE_LENGTH = 16;   // u32
inline constexpr uint32_t NTFS_AH_VALUE_OFFSET = 20;   // u16
inline constexpr uint32_t NTFS_AH_INDEXED = 22;        // u8, bit 0
inline constexpr uint32_t NTFS_AH_RESIDENT_SIZE = 24;
// non-resident
inline constexpr uint32_t NTFS_AH_LOWEST_VCN = 16;     // u64
inline constexpr uint32_t NTFS_AH_HIGHEST_VCN = 24;    // u64
inline constexpr uint32_t NTFS_AH_PAIRS_OFFSET = 32;   // u16
inline constexpr uint32_t NTFS_AH_COMPRESSION_UNIT = 34; // u8
inline constexpr uint32_t NTFS_AH_ALLOCATED_SIZE = 40; // u64
inline constexpr uint32_t NTFS_AH_DATA_SIZE = 48;      // u64
inline constexpr uint32_t NTFS_AH_INIT_SIZE = 56;      // u64
inline constexpr uint32_t NTFS_AH_TOTAL_ALLOCATED = 64; // u64, first extent of compressed or sparse data
inline constexpr uint32_t NTFS_AH_NONRESIDENT_SIZE = 64;
inline constexpr uint32_t NTFS_AH_NONRESIDENT_FULL = 72;
inline constexpr uint16_t NTFS_ATTR_COMPRESSED = 0x0001;
inline constexpr uint16_t NTFS_ATTR_SPARSE = 0x8000;
inline constexpr uint16_t NTFS_ATTR_FRAMED = 0x8001; // compressed or sparse

// The name of a header copied into buffer (255 units); null when unnamed.
inline const uint16_t* NtfsHeaderName(const uint8_t* h, uint32_t* units, uint16_t* buffer) {
    *units = h[9];
    if (*units == 0) return nullptr;
    const uint8_t* name = h + (h[10] | h[11] << 8);
    for (uint32_t i = 0; i < *units; ++i) buffer[i] = static_cast<uint16_t>(name[2 * i] | name[2 * i + 1] << 8);
    return buffer;
}

// Bytes of a name of n UTF-16 units, rounded up to 8.
// The header's name lies inside the header.
inline bool NtfsNameInside(const uint8_t* h) {
    return uint32_t{NtfsGet16(h + 10)} + 2u * h[9] <= NtfsGet32(h + 4);
}
inline uint32_t NtfsNameArea(uint32_t units) { return (2 * units + 7) & ~7u; }
// A non-resident header carries the total allocated size (72-byte fixed part).
inline bool NtfsHasTotalAllocated(const uint8_t* h) {
    return (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) && static_cast<uint32_t>(NtfsGet64(h + NTFS_AH_LOWEST_VCN)) == 0;
}

// Order of attributes in a record: type code, then the names through the
// upcase table, then exactly. 0 for the same type and name.
int32_t CompareAttributes(const uint8_t* a, const uint8_t* b, const uint16_t* upcase);
// Order of two resident values: bytes as signed numbers, then the shorter first.
// Both values lie inside their headers (the caller checked).
int32_t CompareResidentValues(const uint8_t* a, const uint8_t* b);

// One entry of MergeFrom's move list.
struct MftMoveEntry {
    MftMoveEntry* next;
    MftMoveEntry* prev;
    uint32_t sourceOffset; // the attribute in the source record
    uint32_t targetOffset; // the resulting header in the target record
    uint8_t joined;        // merged into an existing extent header
};
// Circular list head (an empty list points to itself).
struct MftMoveList {
    MftMoveEntry* next;
    MftMoveEntry* prev;
    void Reset() { next = prev = reinterpret_cast<MftMoveEntry*>(this); }
    bool Empty() const { return next == reinterpret_cast<const MftMoveEntry*>(this); }
};
// Frees every entry.
void FreeMoveList(api::IMemoryManager* mm, MftMoveList* list);

// Fills the slack of a record in place.
using MftSlackCallback = void (*)(uint8_t* slack, uint32_t length, void* context);

class CMftRecord {
public:
    CMftRecord(api::IMemoryManager* mm, CFileSystemNtfs* volume);
    ~CMftRecord();
    CMftRecord(const CMftRecord&) = delete;
    CMftRecord& operator=(const CMftRecord&) = delete;

    api::ILog* GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }
    uint8_t* GetBuffer() const { return m_buffer; }
    uint32_t GetNumber() const { return m_number; }
    // The number of a record not loaded yet (a new open file record).
    void SetNumber(uint32_t number) { m_number = number; }
    bool IsDirty() const { return m_dirty != 0; }
    void SetDirty() { m_dirty = 1; }
    void ClearDirty() { m_dirty = 0; }
    bool NeedsRewrite() const { return m_rewrite != 0; }
    uint32_t GetUsedSize() const { return NtfsGet32(m_buffer + NTFS_REC_USED); }
    uint32_t GetAllocatedSize() const { return NtfsGet32(m_buffer + NTFS_REC_ALLOCATED); }

    api::status_t Load(uint32_t number);
    // Null starts the walk (after the FILE header checks); null at the end.
    uint8_t* NextAttribute(const uint8_t* previous);
    uint8_t* FindAttribute(const uint8_t* previous, uint32_t type, const uint16_t* name, uint32_t nameLength,
                           const uint16_t* instance);
    // Writes when dirty or torn; the flags stay set when the write fails.
    api::status_t Write();
    // An empty record; base (may be null) is the base record reference.
    bool Format(uint32_t number, uint16_t extraFlags, const uint64_t* base);
    void Free();
    uint16_t NextInstance();

    uint8_t* InsertAttribute(uint8_t* position, const uint8_t* header, CMftRecord* base);
    uint8_t* AppendResident(uint32_t valueSize, const uint16_t* name, uint32_t nameLength);
    bool RemoveAttribute(uint8_t* header, CMftRecord* base);
    bool ReplaceAttribute(uint8_t* oldHeader, const uint8_t* newHeader);
    uint32_t GetResidentRoom(uint32_t type, const uint16_t* name, uint32_t nameLength);
    void FindLargestAttributes(uint8_t* out[3]);
    bool SwapWithNext(uint8_t* header);
    bool WipeSlack(MftSlackCallback callback, void* context, bool* changed);

    // Extents: a new header for VCNs lowVcn..endVcn-1 packed from runs; a
    // rewrite of an existing header for count VCNs; a merge of all of
    // source's attributes into this record.
    uint8_t* InsertNonResident(const uint8_t* templ, const CRunList* runs, uint64_t lowVcn, uint64_t endVcn);
    api::status_t UpdateNonResident(uint8_t* header, const uint8_t* templ, uint64_t count, CRunList* runs,
                                    CRunList* pending, uint64_t* mapped);
    bool MergeFrom(CMftRecord* source, MftMoveList* moves);

    // Checker: the header, the attribute chain, the headers, the instance
    // tags, the order and the $STANDARD_INFORMATION rule; without fix the
    // record is only changed in memory. base: the file's base record.
    api::status_t Check(bool fix, api::IMessage* sink, CMftRecord* base, bool* changed);
    // The next attribute header; a badly linked one truncates the chain.
    uint8_t* NextAttributeChecked(const uint8_t* previous, api::IMessage* sink, bool* changed);
    // Sorts the headers and drops the second of two equal ones; true when
    // anything moved or went.
    bool SortAttributes(api::IMessage* sink, CMftRecord* base, bool* deleted);
    // A file without attribute list: every non-resident attribute is one
    // segment whose clusters the volume's hook marks; statistics go to the hook.
    api::status_t CheckRuns(bool fix, api::IMessage* sink, CMftRecord* base, bool* changed);
    // A record of a file with an attribute list: headers that no entry
    // names go; a subrecord left empty is freed.
    api::status_t CheckListed(class CAttrList* list, bool fix, api::IMessage* sink, CMftRecord* base, bool* changed);
    // Renumbers the instance tags before they roll over (list may be null).
    api::status_t AdjustInstanceTags(class CAttrList* list, bool fix, api::IMessage* sink);

    RbNode m_node; // in a file record's tree of subrecords

private:
    bool EnsureBuffer();
    // Where a header sorting after h goes: the first greater header, or the end marker.
    uint8_t* SortedPosition(const uint8_t* h);
    // The header at offset lies wholly inside the used part.
    bool InsideUsed(const uint8_t* h) const;
    uint8_t* EndMarker() const { return m_buffer + GetUsedSize() - 8; }
    void SetUsedSize(uint32_t v) { NtfsPut32(m_buffer + NTFS_REC_USED, v); }

    api::IMemoryManager* m_memMgr;
    CFileSystemNtfs* m_volume;
    uint32_t m_number;
    uint8_t* m_buffer;
    uint8_t m_dirty;
    uint8_t m_rewrite;
};

} // namespace VORN
