// The in-memory NTFS file: its base MFT record, its attribute list and the
// subrecords the list names, and the search for attribute headers across
// them.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/fsobject.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

// $FILE_NAME value.
inline constexpr uint32_t NTFS_FN_PARENT = 0;       // u64 file reference
inline constexpr uint32_t NTFS_FN_DUP = 8;          // the 56 bytes of duplicated information
inline constexpr uint32_t NTFS_FN_NAME_LENGTH = 64; // u8, units
inline constexpr uint32_t NTFS_FN_NAMESPACE = 65;
inline constexpr uint32_t NTFS_FN_NAME = 66;
inline constexpr uint8_t NTFS_NS_POSIX = 0;
inline constexpr uint8_t NTFS_NS_WIN32 = 1;
inline constexpr uint8_t NTFS_NS_DOS = 2;
inline constexpr uint8_t NTFS_NS_BOTH = 3;
// Duplicated information: the four times, then these.
inline constexpr uint32_t NTFS_DUP_SIZE = 56;
inline constexpr uint32_t NTFS_DUP_ALLOCATED = 32;  // u64
inline constexpr uint32_t NTFS_DUP_DATA_SIZE = 40;  // u64
inline constexpr uint32_t NTFS_DUP_ATTRIBUTES = 48; // u32
inline constexpr uint32_t NTFS_DUP_EA_SIZE = 52;    // u16
// $STANDARD_INFORMATION value: the four times, then these.
inline constexpr uint32_t NTFS_SI_ATTRIBUTES = 32;  // u32
inline constexpr uint32_t NTFS_SI_SECURITY_ID = 52; // u32, 72-byte values only

// What SetStandardInfo changes; null members stay as they are.
struct NtfsStandardInfoUpdate {
    const uint64_t* creation = nullptr;
    const uint64_t* modification = nullptr;
    const uint64_t* change = nullptr; // MFT change time
    const uint64_t* access = nullptr;
    const uint64_t* dataSize = nullptr;
    const uint64_t* allocatedSize = nullptr;
    const uint32_t* attributes = nullptr;
    const uint16_t* eaSize = nullptr; // packed EA size
};

class CAttrList;
class CAttribute;
struct NtfsShrinkContext;
class CDirNtfs;
class CNtfsIndex;
class CNtfsSecure;
struct NtfsWofState;

// State flags of a file record.
inline constexpr uint64_t NTFS_FR_NAMES_CHANGED = 0x1;   // parent indexes hold stale duplicated information
inline constexpr uint64_t NTFS_FR_DELETED = 0x2;         // released at the last close
inline constexpr uint64_t NTFS_FR_KEEP_SUBRECORDS = 0x4; // subrecords stay loaded after a flush
inline constexpr uint64_t NTFS_FR_FLUSHING = 0x8;        // re-entry guard of Flush
inline constexpr uint64_t NTFS_FR_ORPHAN = 0x40;         // kept on the on-disk orphan chain while open
inline constexpr uint64_t NTFS_FR_TRIM_AT_CLOSE = 0x80;  // clusters beyond the data go at the last close

class CFileRecord {
public:
    CFileRecord(api::IMemoryManager* mm, CFileSystemNtfs* volume) : m_base(mm, volume), m_memMgr(mm), m_volume(volume) {
        m_treeNode.owner = this;
        CRbTree::SetUnlinked(&m_treeNode.node);
    }
    ~CFileRecord() {
        DropIndex();
        // The on-disk chain keeps the file; the volume's list must not keep a freed record.
        m_orphanLink.link.Unlink();
        Close();
    }
    CFileRecord(const CFileRecord&) = delete;
    CFileRecord& operator=(const CFileRecord&) = delete;

    CMftRecord* GetBase() { return &m_base; }
    uint32_t GetNumber() const { return m_base.GetNumber(); }
    api::ILog* GetLog() const { return m_base.GetLog(); }
    CAttrList* GetAttrList() const { return m_list; }
    CFileSystemNtfs* GetVolume() const { return m_volume; }
    int32_t GetRefCount() const { return m_refCount; }
    void AddRef() { ++m_refCount; }
    void SetRefCount(int32_t count) { m_refCount = count; }
    uint64_t GetStateFlags() const { return m_state; }
    void SetStateFlags(uint64_t set, uint64_t clear) { m_state = (m_state | set) & ~clear; }
    NtfsListLink* GetOrphanLink() { return &m_orphanLink.link; }
    bool IsDirectory() const {
        const uint8_t* b = m_base.GetBuffer();
        return b && (NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_DIRECTORY);
    }

    // Drops one reference. At zero the record stays cached while the volume's
    // retention value is positive; otherwise it leaves the open-record tree
    // and is freed (only records made by the volume are freed).
    void Release();
    // Puts the record on the volume's flush list (directories at the tail).
    void MarkDirty();
    bool IsDirty();
    void ClearDirty();
    // Writes the file out: deferred delete, cached attributes, parent index
    // entries of changed names, attribute list, subrecords, base record.
    // closing is 1 when the caller lets go of its object; parent (may be
    // null) is the parent directory's record when the caller holds it.
    api::status_t Flush(CFileRecord* parent, int32_t closing);
    // The next attribute header of the file (base record walk without a
    // list, else the list entries in order).
    uint8_t* NextAttribute(const uint8_t* previous, const uint8_t** cursor);
    // Frees the clusters of an attribute and removes its headers; a missing
    // attribute is not an error.
    api::status_t DeleteAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* instance);
    // Deletes the file: all clusters, the list, all subrecords, the base
    // record last. The first failure is returned.
    api::status_t FreeAllClusters();
    // Overlay (WOF) compression: the algorithm recorded in the state flags
    // (bits 8-11, algorithm + 1) and the read state, built from the
    // uncompressed size on the first read.
    uint32_t GetWofAlgorithm() const { return static_cast<uint32_t>((m_state >> 8) & 0xF); }
    api::status_t InitWofState(uint64_t size);
    NtfsWofState* GetWofState() const { return m_wof; }
    // Places a new header: in the base record when it fits there (record 0
    // keeps 91 bytes free for its list) and is no further segment, else in
    // a subrecord; record 0's first data segment pushes others out instead.
    // Refused placements answer ERR_INVALIDARG.
    api::status_t InsertHeader(const uint8_t* header, bool forceOut = false);
    // Places a header in a subrecord (loaded ones in ascending number, else
    // a new one), creating the attribute list first; entry (may be null) is
    // the list entry to repoint instead of adding one.
    api::status_t PlaceInSubrecord(const uint8_t* header, const uint8_t* entry);
    // Copies header into target (sorted place when position is null) and
    // keeps the list in step; null when the record lacks room.
    uint8_t* InsertHeaderInto(uint8_t* position, const uint8_t* header, CMftRecord* target, const uint8_t* entry);
    // Gives the file a resident list with one entry per base-record header;
    // true when a list exists afterwards.
    bool CreateAttrList();
    // A new subrecord of this file in MFT record number, added to the loaded
    // ones; ERR_NOMEMORY when it cannot be made.
    api::status_t CreateSubrecord(uint32_t number, CMftRecord** out);
    // A subrecord of this file already loaded (never the base record), or null.
    CMftRecord* FindLoadedSubrecord(uint32_t number) const;
    uint32_t GetLoadedSubrecordCount() const { return m_subrecordCount; }
    CMftRecord* GetLoadedSubrecord(uint32_t index) const { return m_subrecords[index]; }
    // Takes a loaded subrecord out of the file and frees the object.
    void ForgetSubrecord(CMftRecord* record);
    // Re-segments the $MFT's unnamed $DATA (header: its first segment in
    // record 0) so that the first segment ends at the first subrecord
    // that can take the next one.
    api::status_t SplitMftData(const uint8_t* header);
    // Loads every subrecord the list names.
    api::status_t LoadSubrecords();
    api::status_t InsertNonResidentHeader(const uint8_t* header, const CRunList* runs, uint64_t endVcn);
    // Writes the VCNs firstVcn..endVcn-1 as further segments in subrecords
    // (empty loaded ones first, else new ones); on failure everything it
    // did is undone and the first error returned.
    api::status_t WriteSegments(const uint8_t* header, const CRunList* runs, uint64_t firstVcn, uint64_t endVcn);
    // Brings the segments up to date after the run list changed: a lone
    // segment is rewritten in place, listed ones segment by segment;
    // overflow goes to further segments.
    api::status_t RewriteSegments(const uint8_t* header, CRunList* runs, CRunList* changed, uint64_t clusters);
    // RewriteSegments with an attribute list: segment by segment.
    api::status_t RewriteListedSegments(const uint8_t* header, CRunList* runs, CRunList* changed, uint64_t clusters);
    // Removes every segment (not the first) starting at or after from, with its entry.
    api::status_t DropSegmentsFrom(uint32_t type, const uint16_t* name, uint32_t units, uint64_t from);

    // Loads a base record and its attribute list; a subrecord of another file
    // is refused with ERR_INCONSISTENT.
    api::status_t Load(uint32_t number);
    api::status_t LoadAttrList();
    // The base record or a subrecord of this file, loaded on a miss. A record
    // that belongs to another file is refused with ERR_INCONSISTENT.
    api::status_t GetSubrecord(uint32_t number, CMftRecord** out);
    // Forgets the attribute list, the subrecords and the cached attributes,
    // leaves the flush list; the base buffer stays.
    void Close();
    // The next header of that type and name (and lowest VCN and instance when
    // given). With an attribute list, cursor (may be null: from the start)
    // holds the list position between calls.
    uint8_t* FindAttribute(const uint8_t* previous, const uint8_t** cursor, uint32_t type, const uint16_t* name,
                           uint32_t nameLength, const uint64_t* lowestVcn, const uint16_t* instance);
    // The cached attribute object of (type, name): one slot for the unnamed
    // $DATA, one for everything else. ERR_NOFILEEXISTS when the file has no
    // such attribute and create is not set.
    // With create, a missing attribute is made as an empty resident header
    // with flags and reserve bytes of value inside one volume update.
    api::status_t OpenAttribute(CAttribute** out, uint32_t type, const uint16_t* name, uint32_t nameLength,
                                const uint16_t* instance, bool create, uint16_t flags = 0, uint32_t reserve = 0);
    CAttribute* GetDataSlot() const { return m_data; }
    // The $I30 index of a directory, opened on first use and kept as long as
    // the record object lives, so that every directory object of the record
    // sees the same nodes.
    api::status_t OpenIndex(CNtfsIndex** out);
    CNtfsIndex* GetIndex() const { return m_index; }
    CAttribute* GetOtherSlot() const { return m_other; }
    // Removes a header from the record that holds it (an indexed resident
    // header lowers the base record's link count) and its list entry.
    api::status_t RemoveAttributeHeader(uint8_t* header, const uint8_t* entry);
    // Removes every header of the attribute, from the base record only for
    // the list itself or without a list.
    api::status_t RemoveAttributes(uint32_t type, const uint16_t* name, uint32_t nameLength);
    // The header of the segment that maps vcn, or null.
    uint8_t* FindAttributeForVcn(uint32_t type, const uint16_t* name, uint32_t nameLength, uint32_t vcn,
                                 const uint16_t* instance);

    // --- names and standard information ---
    // Only resident $FILE_NAME values of at least 68 bytes whose name lies
    // inside them count; cursors (may be null) walk the attribute list.
    // OK when a name equals name through the upcase table, else ERR_INCONSISTENT.
    api::status_t FindFileName(const uint16_t* name, uint32_t length);
    // The value with exactly that name (and all 8 bytes of parent when given).
    uint8_t* FindFileNameByParent(const uint16_t* name, uint32_t length, const uint64_t* parent, const uint8_t** cursor);
    uint8_t* FindFileNameByNamespace(uint8_t space, const uint8_t** cursor);
    // A name in that parent record; a DOS name only when there is no other.
    uint8_t* FindNameInParent(uint32_t parent, const uint8_t** cursor);
    // The n-th (from 0) name that is not a DOS name, or null (logged).
    uint8_t* GetParentName(uint32_t n);
    // All $FILE_NAME attributes, or all but the Win32 ones (a pair counts once).
    uint32_t CountNames(bool skipWin32);
    // A new file or directory (attributes with NTFS_FILE_ATTR_INDEX) named
    // name (POSIX) in dir, whose record this is: *child (released first when
    // set) receives the new record, written and referenced.
    // ERR_ALREADYEXISTS when dir holds the name.
    api::status_t CreateChild(const uint16_t* name, uint32_t length, uint32_t attributes, CDirNtfs* dir,
                              CFileRecord** child);
    // One more (POSIX) name of this file in dir: its index entry, then the
    // header; the record is left dirty.
    api::status_t AddLinkName(const uint16_t* name, uint32_t length, CDirNtfs* dir);
    // A directory object (no names) on the parent of the first name that is
    // not a DOS name; null without one or without a root directory.
    api::status_t OpenParentDir(CDirNtfs** out);
    // Removes every name of this file in the index's directory that is
    // exactly name, with its index entry.
    api::status_t UnlinkName(CNtfsIndex* index, const uint16_t* name, uint32_t length);
    // Removes the name a directory entry names (and its Win32/DOS partner)
    // from the file and the index; false when the file has no such name,
    // unless anyway, which deletes the index's current entry. *status holds
    // the first failure.
    bool RemoveNameAndPartner(const uint8_t* entry, CNtfsIndex* index, bool anyway, api::status_t* status);
    // Removes the name of that name space and its entry in its directory.
    api::status_t DeleteNameOfNamespace(uint8_t space);
    // Sets the DOS name of the file whose long name (open's) is in dir: a
    // Win32/DOS pair, or one name of both spaces when they are equal.
    // tolerate accepts names that exist instead of refusing them.
    api::status_t SetDosName(const uint16_t* name, uint32_t length, CDirNtfs* dir, CFSObject* open, bool tolerate);
    // Removes the $FILE_NAME header holding value.
    api::status_t RemoveFileNameValue(const uint8_t* value);
    // The checker's orphan recovery: every name whose directory does not
    // index it goes back into that directory (messages while messageIndex
    // is below 10, one "skipping" line at 10; without fix only reported).
    // With remove, names that cannot be placed, or that clash with another
    // file's entry, leave the file; the link count stays as it was. linked
    // tells whether any name is (or would be) in its directory.
    api::status_t RecoverOrphanNames(api::IMessage* sink, bool fix, bool remove, uint32_t messageIndex, bool* linked);
    // Removes every usable name (each lowers the link count).
    api::status_t RemoveFileNames();
    // Moves the names held by oldParent into the folder newParent (its
    // index given); names elsewhere leave the file. inserted tells whether
    // one was (or, without fix, would be) placed.
    api::status_t InsertOrphan(api::IMessage* sink, bool fix, uint32_t oldParent, uint64_t newParent,
                               CNtfsIndex* index, bool* inserted);
    // The resident $STANDARD_INFORMATION value (48 bytes or more) of the base record, or null.
    uint8_t* StandardInfo(uint32_t* length);
    // The duplicated information of the names: times and attributes from
    // standardInfo (null: the file's), sizes of the unnamed $DATA, packed
    // EA size; ERR_INVALIDARG without a usable $STANDARD_INFORMATION.
    api::status_t GetStandardInfo(const uint8_t* standardInfo, uint8_t out[NTFS_DUP_SIZE]);
    // Rewrites the given times and attributes, then every name whose
    // duplicated information differs (the parent entries follow at the
    // flush); ERR_INCONSISTENT without a usable $STANDARD_INFORMATION.
    api::status_t SetStandardInfo(const NtfsStandardInfoUpdate& update);
    // Applies an object-information record (FS_SET_* presence flags and
    // 0x80 add attributes, 0x100 remove attributes) inside one volume update.
    api::status_t SetObjectInfo(const FSObjectInfo* info, uint32_t present);

    // --- attribute data and security ---
    // Writes at *offset (advanced by what was written) into the attribute,
    // created with flags when no instance is given; the size and residency
    // follow a write past the end. At offset 0 on NTFS 3.x a written
    // $SECURITY_DESCRIPTOR resets the security id of the standard
    // information. The unnamed $DATA's sizes reach the names.
    api::status_t WriteAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* instance,
                                 uint64_t* offset, const void* data, uint64_t length, uint16_t flags,
                                 uint64_t* written, bool keepOutOfJournal);
    // The file's own $SECURITY_DESCRIPTOR value in a new buffer (the
    // caller frees it through the memory manager); none: null and 0.
    api::status_t GetSecurityDescriptor(uint8_t** out, uint32_t* length);
    // Stores the descriptor in the record (length 0 removes it; refused for
    // the system records); where $Secure applies, removing also clears the
    // security id.
    api::status_t SetSecurityDescriptor(const uint8_t* descriptor, uint32_t length);
    // NTFS 3.x keeps descriptors in $Secure for all but $Volume, $AttrDef, the root and $Boot.
    bool UsesSecure() const;
    // Takes the $ObjId or $Reparse entry of an unnamed $OBJECT_ID or
    // $REPARSE_POINT header out of its volume index (a reparse point also
    // loses attribute 0x400 unless keepAttributes); failures are only logged.
    void DropIdIndexEntry(const uint8_t* header, bool keepAttributes);
    // The descriptor's $Secure id into the standard information (a 48-byte
    // value grows to 72 bytes for it).
    api::status_t StoreSecurityId(CNtfsSecure* secure, const uint8_t* descriptor, uint32_t length);

    // --- building system files (the formatter) ---
    // The base record formatted empty in use, without base reference.
    api::status_t Create(uint32_t number, uint16_t flags);
    // 72 bytes with ntfs3, else 48.
    api::status_t AddStandardInfo(const uint8_t* value, bool ntfs3);
    // One $FILE_NAME value, and a second one when given.
    api::status_t AddFileName(const uint8_t* value, const uint8_t* second);
    // $SECURITY_DESCRIPTOR with a built-in descriptor (kind 0 file, 1
    // directory, 2 and 3 view indexes); ERR_INVALIDARG for other kinds.
    api::status_t AddSecurity(uint32_t kind);
    // An empty resident unnamed $DATA.
    api::status_t AddData(bool compressed, bool sparse);
    // $INDEX_ROOT "$I30" from the 16 leading bytes of an index root.
    api::status_t AddIndexRoot(const uint8_t root[16], bool compressed, bool encrypted);
    // $INDEX_ROOT of a view index (or a directory) under its own name.
    api::status_t AddNamedIndexRoot(const uint8_t root[16], const uint16_t* name, uint32_t nameLength);
    // A resident attribute holding value (length bytes; null: zeros).
    api::status_t AddValue(uint32_t type, const void* value, uint32_t length, const uint16_t* name,
                           uint32_t nameLength);
    // A resident $SECURITY_DESCRIPTOR.
    api::status_t AddSecurity(const uint8_t* descriptor, uint32_t length);
    api::status_t AddVolumeName(const uint16_t* label, uint32_t length);
    api::status_t AddVolumeInfo(uint8_t major, uint8_t minor, bool dirty);
    // The $Bad stream from (offset, length) byte ranges ended by a length of 0.
    api::status_t AddBadClusStream(const uint64_t* ranges, bool markUsed);
    // A non-resident attribute with clusters for size; the clusters it got
    // are added to used (may be null) as runs whose VCN is their LCN.
    api::status_t AddNonResident(uint32_t type, const uint16_t* name, uint32_t nameLength, bool compressed,
                                 uint64_t size, CRunList* used);
    // $Volume: a label (null: unchanged; empty: removed) cut to $AttrDef's
    // maximum, and the dirty flag (0 unchanged, 1 set, other values clear);
    // the record is flushed. changed tells whether anything was done.
    api::status_t SetVolumeNameAndState(const uint16_t* label, uint32_t length, int32_t dirty, bool* changed);

    // --- attribute values by type and name ---
    api::status_t ReadAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* instance,
                                uint64_t* offset, void* buffer, uint64_t length, uint64_t* read);
    // ERR_NOFILEEXISTS without the attribute; valid and allocated may be null.
    api::status_t GetAttributeSizes(uint32_t type, const uint16_t* name, uint32_t nameLength, uint64_t* dataSize,
                                    uint64_t* validSize, uint64_t* allocated);
    // SetSizeEx of the attribute (created when no instance is given and the
    // size is not 0); the unnamed $DATA's sizes reach the names.
    api::status_t SetAttributeSize(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* instance,
                                   uint64_t dataSize, const uint64_t* validSize, uint64_t* totalAllocated);
    // The data size and total allocated of the unnamed $DATA object (and
    // file attributes when given) into the standard information and names.
    api::status_t StoreDataSizes(CAttribute* data, const uint32_t* attributes);
    api::status_t MapAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* instance,
                               uint64_t offset, uint64_t length, uint32_t flags, FsMapInfo* out);

    // --- streams, extended attributes, links and special files ---
    // One 48-byte descriptor (and the name) per attribute; always OK, needed
    // tells the size of all of them.
    api::status_t ListAttributes(uint8_t* buffer, uint64_t size, uint64_t* needed);
    // Applies the header flags of descriptors that differ.
    api::status_t SetStreams(const uint8_t* entries, uint64_t size);
    // NUL-terminated UTF-16 names of the named $DATA streams (encoding 2).
    api::status_t ListStreamNames(void* buffer, uint64_t size, uint64_t* needed, uint8_t* encoding);
    api::status_t ReadStream(uint8_t encoding, const void* name, uint64_t nameLength, uint64_t* offset, void* buffer,
                             uint64_t length, uint64_t* read);
    api::status_t WriteStream(uint8_t encoding, const void* name, uint64_t nameLength, uint64_t* offset,
                              const void* data, uint64_t length, uint64_t* written);
    // The unnamed stream cannot be deleted here (ERR_INVALIDARG).
    api::status_t DeleteStream(uint8_t encoding, const void* name, uint64_t nameLength);
    // Creates (or empties) an attribute with flags.
    api::status_t CreateAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, uint16_t flags);
    // Retrieval pointers (size bytes) become the attribute's clusters.
    api::status_t SetExtentsEx(uint32_t type, const uint16_t* name, uint32_t nameLength, const uint16_t* instance,
                               const uint8_t* extents, uint64_t size);
    // Moves every cluster of the file at or past context->limit below it
    // (attribute list last); $BadClus:$Bad stays. The unnamed data of a
    // root pagefile.sys, hiberfil.sys or swapfile.sys moves without its content.
    api::status_t ReclaimClusters(api::IMessage* sink, NtfsShrinkContext* context);
    // Raises *bound to the end of every allocated run of the file (its
    // non-resident attributes but $BadClus:$Bad, and its attribute list).
    api::status_t GetClustersEnd(uint32_t* bound);
    api::status_t MoveAttributeClusters(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                        const uint16_t* instance, uint32_t vcn, uint32_t target, uint32_t count,
                                        api::IMessage* sink);
    // A 12-byte header (base number, record count, record size), then the
    // base record and the loaded subrecords.
    api::status_t GetRawRecords(uint8_t* buffer, uint64_t size, uint64_t* length);
    // flags: 1 create only, 2 replace only, 4 NEED_EA; an empty value with 2 deletes.
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags);
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* valueLength);
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* length);
    // The whole $EA value in a new buffer with spare zero bytes after it (the
    // caller frees it); no EAs: null and 0.
    api::status_t LoadEas(uint8_t** list, uint32_t* length, uint32_t spare);
    // Link target as UTF-8 (NUL-terminated): from reparse data or Interix data.
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length);
    // 2048 for WOF data (the algorithm is recorded), 1024 for link-like data, else 0.
    uint32_t GetReparseKind(const uint8_t* header, uint8_t scratch[24]);
    // The object-information record from the record (sizes, attributes,
    // special-file modes and device numbers).
    api::status_t GetInfo(FSObjectInfo* info);

    // --- checker (the base record has passed CMftRecord::Check) ---
    // The attribute list (deleted when it cannot be used), the subrecords
    // and every attribute's clusters; markSubrecords marks the surviving
    // subrecords used in the volume's MFT bitmap.
    api::status_t CheckRecords(api::IMessage* sink, bool fix, bool markSubrecords, bool* changed);
    api::status_t CheckListedRecords(api::IMessage* sink, bool fix, bool markSubrecords, bool* changed);
    // Loads the subrecords the list names that belong to this file and pass
    // their own check.
    api::status_t CheckSubrecords(api::IMessage* sink, bool fix, bool* changed);
    // A list that lost its base entry made again from the headers of the
    // base record and of the subrecords it names; rebuilt is false when
    // the result still lacks that entry or cannot be written back.
    api::status_t RebuildAttrList(api::IMessage* sink, bool fix, bool* rebuilt, bool* changed);
    // The directory flag, the names' duplicated information (with sync;
    // index, when given, holds the names' entries) and the name spaces.
    api::status_t CheckFileNames(api::IMessage* sink, bool fix, bool sync, CNtfsIndex* index, bool* changed);
    // $EA against $EA_INFORMATION; a corrupt pair is deleted.
    api::status_t CheckEa(api::IMessage* sink, bool fix, bool* changed);
    // Writes what the checks left dirty: the list, the subrecords, the base record.
    api::status_t WriteChecked();
    // Moves the base record (when at or above limit) and every subrecord at
    // or above limit into free records below limit, with every reference
    // rewritten: parent index entries, children's parent references, $O,
    // $R, the attribute list, subrecords' base references. dryRun makes
    // every lookup and check without changing anything. *moved counts the
    // records moved; sink (may be null) advances by one per record.
    api::status_t MoveRecord(api::IMessage* sink, uint32_t limit, bool dryRun, uint64_t* moved);

    // --- wipe ---
    // Turns the file's DOS name into its long name's only name: a combined
    // name becomes POSIX, a DOS/Win32 pair loses the DOS name (entry and
    // attribute) and the Win32 name becomes POSIX. Names that do not pair
    // up are ERR_INCONSISTENT. stats (may be null) counts the file.
    api::status_t RemoveShortName(api::IMessage* sink, FsWipeStats* stats);
    // The name space byte of one of the file's $FILE_NAME values.
    void SetNameSpace(uint8_t* value, uint8_t space);
    // Overwrites the slack of the file's records, the spare tails of its
    // index blocks and the clusters beyond the valid data of its
    // non-resident attributes ($BadClus:$Bad excepted) with the bytes of
    // *fill (fill null: zeros). Attributes that cannot be opened
    // are skipped; the first write failure (or a break) is returned after
    // the rest was done.
    api::status_t WipeTails(api::IMessage* sink, NtfsWipeFill* fill, FsWipeStats* stats);

    // The loaded record whose buffer holds header, or null.
    CMftRecord* Holder(const uint8_t* header);

    // The open-record tree node (the volume's).
    struct TreeNode {
        RbNode node;
        CFileRecord* owner;
    };
    TreeNode* GetTreeNode() { return &m_treeNode; }
    static CFileRecord* FromDirtyLink(NtfsListLink* link) {
        return reinterpret_cast<DirtyLink*>(link)->owner;
    }
    static CFileRecord* FromOrphanLink(NtfsListLink* link) { return reinterpret_cast<DirtyLink*>(link)->owner; }
    // Takes the record off the volume's list of records to write (its
    // changes are dropped when it is then released).
    void DropFromDirtyList() { m_dirtyLink.link.Unlink(); }

private:
    friend class CMftSegments; // the undo of SplitMftData
    // The list as it lies on disk, without the entry tests of LoadAttrList.
    api::status_t LoadAttrListAsIs();
    void DropAttrList();
    struct DirtyLink {
        NtfsListLink link;
        CFileRecord* owner;
    };
    void DropIndex();
    // Step 4 of Flush: the parent index entries of every resident name.
    api::status_t UpdateNameEntries(CFileRecord* parent);
    // Stores an EA list (empty: both attributes go) inside one volume update.
    api::status_t WriteEas(const uint8_t* list, uint32_t length);
    api::status_t AddResident(uint32_t type, const void* value, uint32_t length, const uint16_t* name,
                              uint32_t nameLength, uint16_t flags, bool indexed);
    // The next usable $FILE_NAME header of the file.
    uint8_t* NextFileName(uint8_t* previous, const uint8_t** cursor);
    // The whole attribute into the fresh subrecord r when all of it fits
    // there (done set), its base-record segments removed; else r stays empty.
    api::status_t MoveWhole(const uint8_t* header, const CRunList* runs, uint64_t endVcn, CMftRecord* r, bool* done);
    // Refuses a loaded list whose entries name a record out of the MFT or
    // one header twice (ERR_INCONSISTENT).
    api::status_t CheckAttrList();
    // Room for one more loaded subrecord.
    api::status_t ReserveSubrecordSlot();
    // Writes or releases the subrecords and unloads them.
    api::status_t FlushSubrecords();
    // The cached object that holds the attribute of header h, or null.
    CAttribute* CachedFor(const uint8_t* h);
    // The header an attribute-list entry names, or null (logged).
    uint8_t* ResolveEntry(const uint8_t* entry);

    CMftRecord m_base;
    api::IMemoryManager* m_memMgr;
    CFileSystemNtfs* m_volume;
    void DropSlot(CAttribute*& slot);

    CAttrList* m_list = nullptr;
    CAttribute* m_data = nullptr;  // unnamed $DATA
    CNtfsIndex* m_index = nullptr; // $I30 of a directory
    CAttribute* m_other = nullptr; // any other attribute
    CMftRecord** m_subrecords = nullptr;
    uint32_t m_subrecordCount = 0;
    uint32_t m_subrecordCapacity = 0;
    TreeNode m_treeNode{};
    DirtyLink m_dirtyLink{{}, this};
    DirtyLink m_orphanLink{{}, this};
    NtfsWofState* m_wof = nullptr;
    int32_t m_refCount = 1;
    int32_t m_retentionStamp = 0;
    uint64_t m_state = 0;
};

} // namespace VORN
