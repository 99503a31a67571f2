// One NTFS attribute of one file as an object: a private copy of its header
// (the whole record when resident, the first segment up to the mapping pairs
// when not), its run list loaded segment by segment, and the header builders.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/ntfsrecord.h"
#include "fslib/runlist.h"

namespace VORN {

class CFileRecord;

// Retrieval pointers: u32 extent count, u32 starting VCN, then per extent
// u32 next VCN and u32 LCN (SPARSE_LCN for a hole).
inline constexpr uint32_t NTFS_RP_HEADER = 8;
inline constexpr uint32_t NTFS_RP_EXTENT = 8;

// Statistics EnumRuns adds to when it is given no callback.
struct NtfsRunStats {
    uint32_t fragments;
    uint32_t firstLcn;
    uint32_t nextLcn;  // after the last allocated run
    uint32_t clusters; // allocated
};

using NtfsRunCallback = api::status_t (*)(uint32_t vcn, uint32_t lcn, uint32_t length, void* context);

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
    // Raw clusters through the runs, regardless of sizes and compression;
    // sparse runs read as zeros and cannot be written. A write without a
    // buffer writes zeros.
    api::status_t ReadWriteClusters(const uint64_t* offset, void* buffer, uint64_t count, bool write);
    // Writes within the present size of a resident or plain attribute (no
    // buffer: zeros); bytes between the initialized size and offset are
    // zeroed first. Growing and framed (compressed or sparse) values answer
    // ERR_NOTSUPPORTED until the sizing layer is in.
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t count, uint64_t* done, bool keepOutOfJournal);
    // Fills count bytes with value in pieces of pieceSize (0: one cluster).
    api::status_t FillRange(uint64_t offset, uint64_t count, uint8_t value, uint32_t pieceSize);

    // True when the header obeys the format and the volume's $AttrDef; the
    // first failure is printed through sink at level 1.
    static bool CheckHeader(const uint8_t* header, CFileSystemNtfs* volume, api::IMessage* sink, bool checkRuns,
                            uint32_t recordNumber);

private:
    bool Reserve(uint32_t bytes);
    CRunList* EnsureRuns(uint64_t growthLimit);
    // The run holding vcn in runs, loading its segment on a miss.
    bool Find(CRunList* runs, uint32_t vcn, uint32_t* lcn, uint32_t* length);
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

} // namespace VORN
