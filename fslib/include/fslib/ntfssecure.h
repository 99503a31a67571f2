// The volume-wide NTFS stores of NTFS 3.x: $Secure (security descriptors kept
// once in $SDS, found by id through $SII and by hash through $SDH), $ObjId
// (object id -> file, index $O) and $Reparse (reparse tag and file, index $R).
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsindex.h"

namespace VORN {

// $SDS layout: 256 KiB chunks in pairs, the second of a pair mirroring the first.
inline constexpr uint64_t NTFS_SDS_CHUNK = 0x40000;
// $SDS entry header (the $SII and $SDH data are copies of it).
inline constexpr uint32_t NTFS_SDS_HASH = 0;
inline constexpr uint32_t NTFS_SDS_ID = 4;
inline constexpr uint32_t NTFS_SDS_OFFSET = 8;  // u64
inline constexpr uint32_t NTFS_SDS_LENGTH = 16; // header + descriptor, padding not counted
inline constexpr uint32_t NTFS_SDS_HEADER = 20;
// Security ids below this one are never handed out.
inline constexpr uint32_t NTFS_FIRST_SECURITY_ID = 256;

// The built-in self-relative descriptors: 0 file, 1 directory, 2 view index,
// 3 directory view index; null for any other kind.
const uint8_t* GetDefaultSecurity(uint32_t kind, uint32_t* length);

// A self-relative descriptor that the volume may keep: revision 1, an owner
// SID, optional group, and ACLs whose entries lie inside them.
bool CheckSecurityDescriptor(const uint8_t* descriptor, uint64_t length);
// The $SII (40 bytes, key: id) and $SDH (48 bytes, key: hash and id) entries
// of an $SDS entry header.
inline constexpr uint32_t NTFS_SII_ENTRY = 40;
inline constexpr uint32_t NTFS_SDH_ENTRY = 48;
void NtfsMakeSiiEntry(const uint8_t header[NTFS_SDS_HEADER], uint8_t entry[NTFS_SII_ENTRY]);
void NtfsMakeSdhEntry(const uint8_t header[NTFS_SDS_HEADER], uint8_t entry[NTFS_SDH_ENTRY]);

class CRangeList;

class CNtfsSecure {
public:
    CNtfsSecure(api::IMemoryManager* mm, CFileSystemNtfs* volume);
    ~CNtfsSecure() { Destroy(); }
    CNtfsSecure(const CNtfsSecure&) = delete;
    CNtfsSecure& operator=(const CNtfsSecure&) = delete;

    // Opens record 9, its $SDS stream and both indexes; works out the next
    // id and the write offset. ERR_INCONSISTENT for a misnamed file, a wrong
    // index root or an $SDS shorter than one chunk pair's first chunk.
    api::status_t Load();
    // Releases the stream and the file record; the indexes drop their cache.
    void Close();
    void Destroy();
    // The descriptor of a security id in a new buffer (the caller frees it
    // through the memory manager); ERR_INVALIDARG for an unknown id or an
    // entry that disagrees with its $SDS header.
    api::status_t GetDescriptor(uint32_t id, uint8_t** out, uint32_t* length);
    // The id of an equal stored descriptor, or of the descriptor stored now
    // (isNew, may be null, set).
    api::status_t Insert(const uint8_t* descriptor, uint32_t length, uint32_t* id, bool* isNew);
    bool IsDirty();
    // Both indexes (the second only after the first), then the file record.
    api::status_t Flush();

    // The checker's pass over record 9: the $SDS stream and both index roots
    // recreated when missing, every descriptor tested (invalid and duplicate
    // ones cleared, hash and offset mended, a garbled tail cut), the index
    // entries made to match, orphan entries deleted. ids gets every kept id.
    api::status_t Check(api::IMessage* sink, bool fix, CRangeList* ids, bool* changed);
    // The $SII and $SDH entries of one kept $SDS entry header.
    api::status_t CheckIndexEntries(api::IMessage* sink, bool fix, const uint8_t* header, bool* changed);
    // Makes every mirror chunk of $SDS equal to its primary chunk; a memory
    // limit below 512 KiB compares in 4 KiB pieces.
    api::status_t CheckMirror(api::IMessage* sink, bool fix, uint64_t memoryLimit, bool* changed);

    uint32_t GetNextId() const { return m_nextId; }
    uint64_t GetWriteOffset() const { return m_writeOffset; }
    uint64_t GetEntryCount() const { return m_entries; }
    CNtfsIndex* GetIdIndex() { return &m_sii; }
    CNtfsIndex* GetHashIndex() { return &m_sdh; }
    CFileRecord* GetFileRecord() const { return m_record; }

private:
    // The stored entry of an $SDH match equals the descriptor.
    api::status_t Matches(const uint8_t* entry, const uint8_t* descriptor, uint32_t length, uint8_t* buffer,
                          bool* equal);
    api::status_t Store(const uint8_t* descriptor, uint32_t length, uint32_t hash, uint8_t* buffer, uint32_t* id);
    // Check's parts: the record and its three attributes, the scan of the
    // stream, the orphan entries of one index.
    api::status_t CheckStructure(api::IMessage* sink, bool fix, bool* changed, bool* stop);
    api::status_t ScanStream(api::IMessage* sink, bool fix, CRangeList* ids, struct SdsKeys* keys, bool* changed);
    api::status_t DeleteOrphans(api::IMessage* sink, bool fix, bool hashIndex, CRangeList* ids, struct SdsKeys* keys,
                                bool* changed, bool* stop);

    api::IMemoryManager* m_memMgr;
    CFileSystemNtfs* m_volume;
    CNtfsIndex m_sii;
    CNtfsIndex m_sdh;
    CFileRecord* m_record = nullptr;
    uint32_t m_nextId = NTFS_FIRST_SECURITY_ID;
    uint64_t m_writeOffset = 0;
    CAttribute* m_sds = nullptr;
    uint64_t m_entries = 0;
};

// $ObjId ("$O") and $Reparse ("$R"): one view index over one file record.
class CNtfsIdIndex {
public:
    // kind 0: $ObjId, 1: $Reparse.
    CNtfsIdIndex(api::IMemoryManager* mm, CFileSystemNtfs* volume, uint32_t kind);
    ~CNtfsIdIndex() { Destroy(); }
    CNtfsIdIndex(const CNtfsIdIndex&) = delete;
    CNtfsIdIndex& operator=(const CNtfsIdIndex&) = delete;

    api::status_t Load(uint32_t number);
    void Destroy();
    bool IsDirty();
    api::status_t Flush();
    CNtfsIndex* GetIndex() { return &m_index; }
    CFileRecord* GetFileRecord() const { return m_record; }

protected:
    // The entry of key when present (exact), else null.
    api::status_t Find(const uint8_t* key, uint32_t keyLength, uint8_t** entry);

    api::IMemoryManager* m_memMgr;
    CFileSystemNtfs* m_volume;
    CNtfsIndex m_index;
    CFileRecord* m_record = nullptr;
    uint32_t m_kind;
};

class CNtfsObjId : public CNtfsIdIndex {
public:
    CNtfsObjId(api::IMemoryManager* mm, CFileSystemNtfs* volume) : CNtfsIdIndex(mm, volume, 0) {}
    // Adds id -> reference unless present; present (may be null) tells
    // whether the id now names this file (clear: another file holds it).
    api::status_t Insert(const uint8_t id[16], uint64_t reference, bool* present);
    // The file reference stored for id; ERR_NOFILEEXISTS when absent.
    api::status_t Get(const uint8_t id[16], uint64_t* reference);
    // Takes id out when it names this reference (another file's id stays).
    api::status_t Remove(const uint8_t id[16], uint64_t reference);
};

class CNtfsReparse : public CNtfsIdIndex {
public:
    CNtfsReparse(api::IMemoryManager* mm, CFileSystemNtfs* volume) : CNtfsIdIndex(mm, volume, 1) {}
    api::status_t Insert(uint32_t tag, uint64_t reference, bool* present);
    // True when (tag, reference) is listed.
    api::status_t Contains(uint32_t tag, uint64_t reference, bool* present);
    // Takes (tag, reference) out; absent is no error.
    api::status_t Remove(uint32_t tag, uint64_t reference);
};

} // namespace VORN
