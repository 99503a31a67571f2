// One NTFS attribute of one file as an object: a private copy of its header
// (the whole record when resident, the first segment up to the mapping pairs
// when not), its run list loaded segment by segment, and the header builders.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/fsobject.h"
#include "fslib/ntfsrecord.h"
#include "fslib/runlist.h"

namespace VORN {

class CFileRecord;

// Retrieval pointers: u32 extent count, u32 starting VCN, then per extent
// u32 next VCN and u32 LCN (SPARSE_LCN for a hole).
inline constexpr uint32_t NTFS_RP_HEADER = 8;
inline constexpr uint32_t NTFS_RP_EXTENT = 8;

inline constexpr int64_t NTFS_MAP_ENCRYPTED = -4;
inline constexpr uint32_t NTFS_MAP_ALLOCATE = 0x1;
inline constexpr uint32_t NTFS_MAP_ZERO = 0x10;

// Statistics EnumRuns adds to when it is given no callback.
struct NtfsRunStats {
    uint32_t fragments;
    uint32_t firstLcn;
    uint32_t nextLcn;  // after the last allocated run
    uint32_t clusters; // allocated
};

using NtfsRunCallback = api::status_t (*)(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);

// Fills bytes of buffer with the pattern a wipe writes.
using NtfsFillCallback = void (*)(void* context, uint8_t* buffer, uint64_t bytes);

// What the shrink of a volume hands to CAttribute::Reclaim.
struct NtfsShrinkContext {
    uint8_t* buffer = nullptr;     // move buffer, or none
    uint32_t bufferClusters = 0;
    uint32_t limit = 0;            // first cluster given up
    uint64_t moved = 0;            // clusters moved, added to
    const char* fileName = "";     // printable name of the file
    bool announce = false;         // a "Reclaiming" line per attribute
    bool remapOnly = false;        // move the mapping, not the data
    char nameBuffer[256] = {};     // where CFileRecord::ReclaimClusters puts the name
};

class CAttribute {
public:
    // Zero-filled but for the two services, as the volume and file records embed it.
    CAttribute(api::IMemoryManager* mm, CFileSystemNtfs* volume) : m_memMgr(mm), m_volume(volume) {}
    ~CAttribute() { Close(); }
    CAttribute(const CAttribute&) = delete;
    CAttribute& operator=(const CAttribute&) = delete;

    api::ILog* GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }
    const uint8_t* GetHeader() const { return m_header; }
    uint8_t* GetHeader() { return m_header; }
    CRunList* GetRunList() const { return m_runs; }
    CFileRecord* GetFileRecord() const { return m_record; }
    void SetFileRecord(CFileRecord* record) { m_record = record; }
    CFileSystemNtfs* GetVolume() const { return m_volume; }
    bool IsDirty() const { return m_dirty != 0; }
    bool IsResident() const { return m_header && m_header[NTFS_AH_NONRESIDENT] == 0; }
    uint32_t GetType() const { return m_header ? NtfsGet32(m_header) : 0; }
    // Allocated clusters of a non-resident attribute.
    uint64_t GetAllocatedClusters() const;

    // A header as it lies in a record (first segment only); growthLimit 0 gives 65,536 bytes.
    api::status_t Init(const uint8_t* header, CFileRecord* record, uint64_t growthLimit);
    void ClearDirty();
    void MarkDirty() { m_dirty = 1; }
    void Close();

    // Builders; each marks the object dirty.
    uint8_t* InitResident(uint32_t type, const void* value, uint32_t valueBytes, uint32_t valueLength,
                          const uint16_t* name, uint32_t nameLength, uint16_t flags);
    uint8_t* InitNonResident(uint32_t type, uint64_t size, const uint16_t* name, uint32_t nameLength, uint16_t flags);
    api::status_t InitIndexRoot(const uint8_t root[16], const uint64_t* childVcn, const uint16_t* name,
                                uint32_t nameLength, uint16_t flags);
    uint8_t* ResetIndexRoot(const uint32_t* childVcn);
    // ranges: (u64 offset, u64 length) pairs ended by a length of 0.
    api::status_t InitBadClus(const uint64_t* ranges, bool markUsed);

    // Loads the segment holding vcn into runs (the object's or a scratch list).
    api::status_t LoadRuns(CRunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length, uint32_t* runStart);
    api::status_t LoadAllRuns();
    api::status_t UnpackSegment(CRunList* runs, uint32_t vcn, uint64_t lowest, uint64_t highest, const uint8_t* pairs,
                                uint32_t pairsLength, bool* badClusters);
    bool VcnToLcn(uint32_t vcn, uint32_t count, uint32_t* lcn);
    bool GetFirstLcn(uint32_t* lcn);
    bool GetLastLcn(uint32_t* lcn);
    api::status_t GetFrameState(uint32_t frame, uint32_t frameClusters, uint32_t* allocated, bool* compressed);
    api::status_t GetRetrievalPointers(uint32_t startVcn, uint8_t* out, uint32_t capacity, bool allocatedSize,
                                       uint32_t* bytesNeeded);
    api::status_t EnumRuns(NtfsRunCallback callback, void* context);

    // --- attribute data ---
    // Reads the value at offset: resident, plain, sparse or compressed; bytes
    // past the initialized size read as zeros, nothing past the data size.
    // An encrypted non-resident value reads raw to the allocated size.
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t count, uint64_t* done);
    // Bytes of an overlay-compressed file (the unnamed $DATA) from its
    // "WofCompressedData" stream (null: opened through the file record);
    // all of count lies below the initialized size.
    api::status_t ReadWof(CAttribute* stream, const uint64_t* offset, void* buffer, uint64_t count);
    // Raw clusters through the runs, regardless of sizes and compression;
    // sparse runs read as zeros and cannot be written. A write without a
    // buffer writes zeros.
    api::status_t ReadWriteClusters(const uint64_t* offset, void* buffer, uint64_t count, bool write);
    // Writes at offset (no buffer: zeros), growing the attribute first;
    // bytes between the initialized size and offset are zeroed first.
    // Compressed and sparse values are rebuilt frame by frame. With
    // keepOutOfJournal plain data bypasses the own journal. A failure
    // answers the bytes written (whole frames) in done and leaves the size
    // found, or the end of those bytes when they reach past it.
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t count, uint64_t* done, bool keepOutOfJournal);
    // Stores one frame: compressed in ceil(bytes / cluster) clusters, else
    // raw in all of them; the rest of the frame becomes sparse.
    api::status_t WriteFrame(uint32_t frame, uint32_t frameClusters, uint8_t* buffer, uint32_t bytes, bool compressed);
    // Zeroes a range; frames of compressed or sparse values that become all
    // zero give their clusters back.
    api::status_t ZeroRange(uint64_t offset, uint64_t count);
    // Where offset lies on the device (deviceOffset, or FS_MAP_HOLE,
    // FS_MAP_INLINE, FS_MAP_COMPRESSED, NTFS_MAP_ENCRYPTED), the bytes
    // contiguous from there, the allocated size (size1) and the total
    // allocated (size2). Flags: NTFS_MAP_ALLOCATE grows the attribute to
    // offset + length and gives holes clusters, NTFS_MAP_ZERO zeroes those
    // clusters of a sparse value on the device.
    api::status_t Map(uint64_t offset, uint64_t length, uint32_t flags, FsMapInfo* out);
    // Fills count bytes with value in pieces of pieceSize (0: one cluster).
    api::status_t FillRange(uint64_t offset, uint64_t count, uint8_t value, uint32_t pieceSize);

    // --- sizes, allocation, residency, saving ---
    // Allocation modes: -2 (the MFT zone may go), -1, 0 and 1 (the biggest
    // free block when no run of the wanted length is free); mode 1 keeps a
    // partial allocation.
    // Data, valid and allocated size together, in passes of at most the
    // volume's journal step while the own journal is active; saves the
    // attribute. totalAllocated (may be null) gets the clusters' bytes.
    api::status_t SetSizeEx(uint64_t dataSize, const uint64_t* validSize, uint64_t* totalAllocated, bool keep,
                            bool placement);
    // The data size becomes size and the allocation fits it (whole frames
    // for compressed or sparse values). In mode 1 a shortage keeps what was
    // given: the sizes then end at the clusters obtained and the result is
    // ERR_FS_NOCLUSTERS.
    api::status_t SetAllocatedSize(uint64_t size, int32_t mode, bool keep);
    api::status_t AllocateRange(uint32_t vcn, uint32_t hint, uint32_t count, uint32_t extra, int32_t mode,
                                uint32_t* given);
    uint32_t AllocHint(uint32_t vcn);
    // Marks the allocated clusters of [vcn, vcn + count) free; unless
    // keepRuns they become sparse. Clusters the bitmap already shows free
    // mark the volume dirty and are not freed again.
    api::status_t FreeRange(uint32_t vcn, uint32_t count, uint32_t* released, bool keepRuns);
    bool NoteNewRun(uint32_t vcn, uint32_t count);
    bool AppendRun(uint32_t lcn, uint32_t count);
    api::status_t MakeNonResident(bool outsideJournal);
    api::status_t MakeResident();
    bool FitsResident(uint64_t size, bool instance);
    api::status_t ChooseResidency(uint64_t size, bool instance, bool outsideJournal);
    // Writes the header (and for a non-resident value its changed mapping
    // pairs) into the file record (record, when given, becomes the owner).
    api::status_t Save(CFileRecord* record);
    api::status_t InsertInto(CFileRecord* record);
    api::status_t RemoveFrom(CFileRecord* record);
    // Compressed size for compressed or sparse values, else allocated size; 0 resident.
    uint64_t GetTotalAllocated() const;
    // Frees the list of changed runs.
    void DropChanged();
    // Types that never leave their record.
    static bool MustStayResident(uint32_t type);

    // --- caller-chosen places ---
    // Retrieval pointers (size bytes) become the attribute's clusters from
    // their starting VCN on; all or nothing.
    api::status_t SetExtents(const uint8_t* extents, uint64_t size);
    // $BadClus:$Bad: count clusters long, the ranges ((u64 offset, u64
    // length) pairs ended by a length of 0, may be null) mapped onto themselves.
    api::status_t AppendExtents(uint32_t count, const uint64_t* ranges);
    // Re-points one cluster without touching the bitmap.
    api::status_t SetClusterMapping(uint32_t vcn, uint32_t lcn);
    // Moves count clusters from vcn to the clusters at target (data copied in
    // buffer-sized pieces unless remapOnly); a break keeps what moved.
    api::status_t MoveClusters(uint32_t vcn, uint32_t target, uint32_t count, api::IMessage* sink, uint8_t* buffer,
                               uint32_t bufferClusters, bool remapOnly);
    // Moves every cluster at or past context->limit below it; saves and flushes.
    api::status_t Reclaim(api::IMessage* sink, NtfsShrinkContext* context);
    // Overwrites the allocated bytes past the valid data (zeros without fill).
    api::status_t WipeUnused(api::IMessage* sink, void* fillContext, NtfsFillCallback fill, bool* wiped);

    // --- conversions ---
    // Copies source into this object with the compression bit toggled.
    api::status_t Recompress(CAttribute* source);
    // Rebuilds the runs with all-zero clusters released (compressed values
    // stay as they are: they release zero frames already).
    api::status_t MakeSparseCopy(uint32_t* released);

    // True when the header obeys the format and the volume's $AttrDef; the
    // first failure is printed through sink at level 1.
    static bool CheckHeader(const uint8_t* header, CFileSystemNtfs* volume, api::IMessage* sink, bool checkRuns,
                            uint32_t recordNumber);

private:
    bool Reserve(uint32_t bytes);
    // Replaces a resident header by one with a value of length bytes.
    api::status_t ResizeResident(uint32_t length);
    // The compressed-size field exists in the header copy.
    bool HasTotalAllocatedField() const;
    // Marks the object and its file record dirty.
    void Touch();
    // Takes over another object's header, runs and changes (same volume).
    void TakeFrom(CAttribute& other);
    CRunList* EnsureRuns(uint64_t growthLimit);
    // The run holding vcn in runs, loading its segment on a miss.
    bool Find(CRunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length);
    // Gives the holes among [vcn, vcn + count) clusters (zeroed on the
    // device when asked); what was taken goes back on failure.
    api::status_t FillHoles(uint32_t vcn, uint32_t count, bool zero, uint64_t* bytes);
    // The clusters of [frame * frameClusters, + frameClusters) that are no hole.
    api::status_t CountFrameClusters(uint32_t frame, uint32_t frameClusters, uint32_t* allocated);
    // Rebuilds the frames of a compressed or sparse value over [offset,
    // offset + count) with data (null: zeros). On a failure written is the
    // bytes of the frames rebuilt before it; the initialized size ends
    // there, and the total of allocated clusters matches the runs.
    api::status_t WriteFramed(uint64_t offset, const uint8_t* data, uint64_t count, uint64_t* written = nullptr);
    // Reads frame into the frame buffer (decompressing a compressed one).
    api::status_t LoadFrame(uint32_t frame, uint32_t frameClusters, uint8_t* out, uint32_t allocated, bool compressed);
    // Bytes [offset, offset + count) of a compressed value, all before the initialized size.
    api::status_t ReadCompressed(uint64_t offset, uint8_t* buffer, uint64_t count);

    api::IMemoryManager* m_memMgr = nullptr;
    CFileSystemNtfs* m_volume = nullptr;
    uint8_t* m_header = nullptr;
    CRunList* m_runs = nullptr;
    CFileRecord* m_record = nullptr;
    CRunList* m_changed = nullptr;
    uint32_t m_capacity = 0;
    uint8_t m_dirty = 0;
};

// An attribute object of its own (not a file record's slot) from mm; null
// without memory. Delete closes and frees it and clears the pointer.
CAttribute* NewNtfsAttribute(api::IMemoryManager* mm, CFileSystemNtfs* volume);
void DeleteNtfsAttribute(api::IMemoryManager* mm, CAttribute*& attribute);

} // namespace VORN
