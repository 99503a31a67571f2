// NTFS directories as directory objects of the object model: name look-ups
// in the $I30 index, opening children, the resumable enumerator in index
// order and the recursive walks over whole subtrees.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/fsobject.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

// Open flags of OpenEnumerator.
inline constexpr uint64_t NTFS_ENUM_METAFILES = 0x2;   // the root also lists the system files
inline constexpr uint64_t NTFS_ENUM_SKIP_HIDDEN = 0x4; // hidden files are passed over
// Enumerator position after the last entry; larger positions cannot be sought.
inline constexpr uint64_t NTFS_ENUM_END = 0x7FFFFFF8;
// File attribute of a $FILE_NAME whose record holds an index (a directory).
inline constexpr uint32_t NTFS_FILE_ATTR_INDEX = 0x10000000;
// Directory entries shorter than this carry no usable $FILE_NAME key.
inline constexpr uint32_t NTFS_MIN_NAME_KEY = 68;

class CDirNtfs;

// One change inside a volume update bracket: the change's status wins over the bracket's.
template <class F>
api::status_t NtfsInUpdate(CFileSystemNtfs* volume, F change) {
    (void)volume->BeginUpdate();
    const api::status_t st = change();
    const api::status_t end = volume->EndUpdate();
    return st ? st : end;
}

// Counting context of the walks: the sink (or none) and four counters.
struct NtfsCountContext {
    api::IMessage* sink = nullptr;
    uint32_t directories = 0;
    uint32_t files = 0;
    uint32_t systemDirectories = 0;
    uint32_t systemFiles = 0;
};

// Called for every entry of a walk; out gives the value added to what is
// passed down. ERR_USERBREAK ends the whole walk.
using NtfsWalkCallback = api::status_t (*)(CDirNtfs* dir, const uint8_t* entry, uint32_t value, void* context,
                                           bool system, uint32_t* out);

class CDirNtfs final : public CDir {
public:
    CDirNtfs(api::IMemoryManager* mm, CFileSystemNtfs* volume);
    ~CDirNtfs();

    // A new directory object on a loaded record, linked under parent (may
    // be null). Names: from info when given, none with root set, else the
    // record's name in the parent. ERR_WRONGOBJECTKIND (not a directory),
    // ERR_NOMEMORY, or the index's load failure.
    static api::status_t Create(CFileSystemNtfs* volume, CDirNtfs* parent, CFileRecord* record,
                                const FSObjectInfo* info, bool root, CDirNtfs** out);

    void Destroy() override { Delete(this); }                                                // 0
    api::status_t GetInfo(FSObjectInfo* info) override;                                      // 1
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;           // 2
    uint64_t GetId() override;                                                               // 3
    // The parent of the n-th name that is not a DOS name; all ones without one.
    uint64_t GetParentId(uint32_t linkIndex) override;                                       // 4
    api::status_t Flush(uint32_t release) override;                                          // 6

    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override; // 15
    // ERR_NOFILEEXISTS when the name is absent or names a file.
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override; // 18
    // ERR_NOFILEEXISTS when the name is absent or names a directory.
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override; // 21
    // The record of the name takes the information; it is written at once
    // when nobody else holds it.
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;                                  // 23
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;                                 // 24
    // New (POSIX) names: ERR_ALREADYEXISTS when taken, ERR_WRITEPROTECTED in $Extend.
    // Special files keep their kind in Interix data: links, sockets, FIFOs and devices.
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;                // 16
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override; // 17
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override; // 20
    // The name and its partner leave; the file goes with its last name
    // (at once when nobody holds it, else at the last close). Non-empty
    // directories or ones with open children: ERR_DIRNOTEMPTY; system
    // records: ERR_WRITE.
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override; // 28
    // A hard link to existing; a name with "/" is made in the sub-directory
    // its leading components name.
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override; // 29
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;          // 30
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;        // 31
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length,
                                FSObjectInfo* info) override;                                // 32
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                         CDir* newParent, const void* newName, uint64_t newLength) override; // 33
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override; // 34
    // The bytes of the $I30 allocation (0 for a small index).
    uint64_t QueryState() override;                                                          // 35

    // The entry of a UTF-16 name (comparison 0 only). With record, the
    // record it names, loaded and referenced: an entry whose record is free
    // or reused is stale (logged, the volume marked dirty) and answers
    // ERR_NOFILEEXISTS with *entry == StaleEntry(). deep falls back to a
    // scan of every entry when the tree search finds the index inconsistent.
    api::status_t LookupEntry(const uint16_t* name, uint32_t length, bool deep, uint8_t** entry,
                              CFileRecord** record);
    // The same for a name in any encoding of the object model.
    api::status_t LookupByName(uint8_t encoding, const void* name, uint64_t length, bool deep, uint8_t** entry,
                               CFileRecord** record);
    static uint8_t* StaleEntry();
    // The names of an entry's key into info; with partner, the missing long
    // or short name of a Win32/DOS pair from the record.
    api::status_t FillNamesFromEntry(const uint8_t* entry, FSObjectInfo* info, bool partner);
    // A new record named name here (see CFileRecord::CreateChild) inside
    // one volume update; *child receives it referenced.
    api::status_t CreateChildRecord(const uint16_t* name, uint32_t length, uint32_t attributes, CFileRecord** child);
    // The short name of an open object of this directory (at most 12 characters).
    api::status_t SetShortName(CFSObject* object, const uint16_t* name, uint32_t length);
    // A hard link to target with a UTF-16 name or path.
    api::status_t AddHardLink(CFSObject* target, const uint16_t* name, uint32_t length);
    // The file record of a directory or file object of this volume, or null.
    static CFileRecord* RecordOfObject(CFSObject* object);
    // A directory object on record number under this one (root: nameless).
    api::status_t OpenByRecord(uint32_t number, const FSObjectInfo* info, bool root, CDirNtfs** out);
    // The object an entry names, its names from the entry and its partner.
    api::status_t OpenByEntry(const uint8_t* entry, CFileRecord* record, FSObjectInfo* info, CFSObject** out);

    // Visits the entries of the subtree in index order, sub-directories
    // after their entry; bounded in depth and refusing directories that
    // contain one of their ancestors (ERR_INCONSISTENT).
    api::status_t WalkTree(NtfsWalkCallback callback, uint32_t value, void* context);
    // The counting callback (context: NtfsCountContext).
    static api::status_t CountEntriesCallback(CDirNtfs* dir, const uint8_t* entry, uint32_t value, void* context,
                                              bool system, uint32_t* out);
    // An entry whose key is a whole $FILE_NAME of at least 68 bytes.
    static bool UsableKey(const uint8_t* entry);
    // Puts this index's walk back on the entry with that key (copied before
    // anything else could search the index); ERR_INCONSISTENT when it is gone.
    api::status_t ReturnTo(const uint8_t* key, uint32_t keyLength, uint8_t** entry);
    // Records below 16 and $ObjId, $Quota and $Reparse.
    bool IsSystemEntry(const uint8_t* entry) const;
    bool IsSystemRecord(uint32_t number) const;

    // Compresses (mode 1) or uncompresses (mode 0) the directory, so that
    // new children inherit the state, and with options bit 0 every file
    // and directory below. breakFlag (may be null) stops the walk like the
    // sink's break request; top is set by the outside caller. System
    // directories other than the root are refused with ERR_WRITE.
    api::status_t CompressTree(uint32_t mode, uint32_t options, api::IMessage* sink, const uint8_t* breakFlag,
                               bool top);
    // Makes every file below sparse (options bit 0; without it nothing is
    // done); the clusters released are added to *clusters (may be null).
    api::status_t SparseTree(uint32_t options, api::IMessage* sink, const uint8_t* breakFlag, bool top,
                             uint32_t* clusters);
    // Sets and clears header flags of the $I30 root of a non-system directory.
    api::status_t SetIndexFlags(uint16_t set, uint16_t clear);

    CFileSystemNtfs* GetVolume() const { return m_volume; }
    CFileRecord* GetRecord() const { return m_record; }
    CNtfsIndex* GetIndex() const { return m_index; }
    // Record number and sequence number as an entry's parent reference holds them.
    uint64_t SelfReference() const;
    // Set when a name was created or removed here since the last enumeration started.
    bool IsChanged() const { return m_changed != 0; }
    void SetChanged(bool changed) { m_changed = changed ? 1 : 0; }

    // The file object of a loaded record and the two subtree changes of a
    // file object (the file objects' module).
    static api::status_t OpenFileObject(CFileSystemNtfs* volume, CDirNtfs* parent, CFileRecord* record,
                                        const FSObjectInfo* info, CFSObject** out);
    static api::status_t SetFileCompressed(CFSObject* file, uint32_t mode);
    static api::status_t MakeFileSparse(CFSObject* file, api::IMessage* sink, uint32_t* released);

private:
    api::status_t Init(CDirNtfs* parent, CFileRecord* record, const FSObjectInfo* info, bool root);
    api::status_t Walk(NtfsWalkCallback callback, uint32_t value, void* context, uint32_t* ancestors,
                       uint32_t depth);
    struct TreeJob;
    api::status_t TreeLevel(TreeJob* job, uint32_t* ancestors, uint32_t depth);
    api::status_t TreeChildren(TreeJob* job, uint32_t* ancestors, uint32_t depth);
    api::status_t TreeTop(TreeJob* job);
    // CreateDir and CreateFile: the object built when out is given, else the new record written.
    api::status_t CreateNamed(uint8_t encoding, const void* name, uint64_t length, uint32_t attributes,
                              CFSObject** out);
    // Open with the kind checked on the record first.
    api::status_t OpenKind(uint8_t encoding, const void* name, uint64_t length, uint8_t kind, CFSObject** out);

    CFileSystemNtfs* m_volume;
    CFileRecord* m_record = nullptr;
    CNtfsIndex* m_index = nullptr;
    uint8_t m_changed = 0;
};

// The resumable enumerator of one directory object (which must outlive it).
// Its position is the count of index entries walked up to the last entry
// reported; a seek walks that many entries from the first and goes on with
// the next one.
class CNTFSEntryNumerator final : public CEntryNumerator {
public:
    CNTFSEntryNumerator(api::IMemoryManager* mm, CDirNtfs* dir, uint64_t options);
    ~CNTFSEntryNumerator();
    void Destroy() override { Delete(this); }
    // Refused (and logged) when names were created or removed in the
    // directory since the enumeration started.
    api::status_t SetPosition(const uint64_t* position) override;
    void Reset() override;

    // The next reported entry into info (ERR_NOFILEEXISTS at the end).
    api::status_t Next(FSObjectInfo* info);
    void SetPartnerNames(bool on) { m_partner = on ? 1 : 0; }

private:
    // Puts the index's walk back on the last entry returned (another user
    // of the index may have moved it); false when that entry is gone.
    bool Restore(uint8_t** entry);
    api::status_t Step(uint8_t** entry);
    void Remember(const uint8_t* entry);

    CDirNtfs* m_dir;
    uint8_t m_partner = 0;
    uint8_t m_skipMeta = 0;
    uint8_t m_skipHidden = 0;
    uint8_t m_seek = 0;
    uint8_t m_atStart = 1;
    uint64_t m_running = 0;
    const uint8_t* m_last = nullptr;
    uint32_t m_keyLength = 0;
    uint8_t m_key[NTFS_FN_NAME + 2 * 255];
};

} // namespace VORN
