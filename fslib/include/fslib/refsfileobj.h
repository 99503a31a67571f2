// ReFS v3 file and directory objects: the library's file and directory
// interface over object nodes. Every slot that changes the disk runs its
// node operations in the volume's operation frame.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"
#include "api/strings.h"
#include "fslib/fsobject.h"
#include "fslib/refsfile.h"
#include "fslib/refsfsnode.h"

namespace VORN {

class CmsStreamVolume;
class CDirRefs;
struct CmsPositionHint;

// What the objects need of their mounted volume beyond the frame: its
// managers, the data clusters of streams, the map of nodes by id and the
// directory-id counter. CFileSystemRefs implements it.
class CRefsObjectVolume : public CRefsOperationFrame {
public:
    virtual api::IMemoryManager* MemoryManager() = 0;
    virtual api::IStringManager* StringManager() = 0;
    virtual api::ILog* Log() = 0;
    virtual CmsStreamVolume* StreamVolume() = 0;
    // The node of an id with one more reference, made new (one reference,
    // the "new" mark) when the map has none; null without memory.
    virtual CRefsNode* GetNode(uint64_t fileNumber, uint64_t directoryId) = 0;
    // The node in the map or null; no reference is taken.
    virtual CRefsNode* FindNode(uint64_t fileNumber, uint64_t directoryId) = 0;
    // One reference given back; at the last the node leaves the map, lets go
    // of its tables and gives back its parent's reference the same way. An
    // unlinked directory held last by a child is deleted by that child's
    // last close, so nothing unlinked reaches here undeleted that way.
    virtual void PutNode(CRefsNode* node) = 0;
    // The directory-id counter, incremented; 0 when no id is left.
    virtual uint64_t NextDirectoryId() = 0;
    // Link data for a UTF-8 target of `length` bytes with its terminator
    // (MakeInterixLink over the volume); the data is the memory manager's.
    virtual api::status_t MakeLinkData(const char* target, uint64_t length, void** data, uint64_t* size) = 0;
    // Two names of `units` UTF-16 units are the same name: byte for byte
    // when the mount options ask for it, else through the upcase table.
    virtual bool SameName(const uint16_t* a, const uint16_t* b, uint32_t units) = 0;
    // Moves the open, delete-pending file of `node` out of the way of a new
    // name in `source` (RefsMoveToOrphans over the volume's root and its
    // kept "$Orphan" directory). Runs operations of its own: the caller's
    // context is committed before and fresh after.
    virtual api::status_t MoveToOrphans(CDirRefs* source, const uint16_t* name, uint32_t units, CRefsNode* node) = 0;
};

// The data head of a file for the special-file rules, read through the node.
class CRefsStreamData final : public CRefsNodeData {
public:
    explicit CRefsStreamData(CRefsNode* node) : m_node(node) {}
    api::status_t ReadHead(CmsTrCtx* tr, uint8_t* buffer, uint32_t length, uint32_t* read) override;

private:
    CRefsNode* m_node;
};

class CFileRefs final : public CFile {
public:
    CFileRefs(api::IMemoryManager* mm, CRefsObjectVolume* volume) : CFile(mm), m_volume(volume) {}
    ~CFileRefs();
    // Binds the object to node (one reference taken): an unopened node is
    // opened under `dir` (existing: by its name row) and, below any parent
    // but the direct-I/O file's (0x100, 0x520), its data stream opened.
    api::status_t Init(CmsTrCtx* tr, CRefsNode* node, CDirRefs* dir, const uint16_t* name, uint32_t units,
                       bool existing);
    CRefsNode* Node() const { return m_node; }

    void Destroy() override;                                                                 // 0
    api::status_t GetInfo(FSObjectInfo* info) override;                                      // 1
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;           // 2
    uint64_t GetId() override;                                                               // 3
    const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length) override;       // 5
    // With release by a holder by id: its reference goes (ReleaseIdRef).
    api::status_t Flush(uint32_t release) override;                                          // 6
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;              // 11
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;                                         // 12
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;                                            // 13
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;          // 14
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override; // 15
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize,
                          const uint64_t* validSize) override;                               // 16
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer,
                        uint64_t length) override;                                           // 18
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

private:
    // The home directory node of a file living outside it, when open.
    CRefsNode* Home() const;

    CRefsObjectVolume* m_volume;
    CRefsNode* m_node = nullptr;
};

class CDirRefs final : public CDir {
public:
    CDirRefs(api::IMemoryManager* mm, CRefsObjectVolume* volume) : CDir(mm), m_volume(volume) {}
    ~CDirRefs();
    // Binds the object to node (one reference taken). An unopened node is
    // opened by its self row (existing) or made: its directory table, self
    // row, index root and name link. Without a parent the object is the root.
    api::status_t Init(CmsTrCtx* tr, CRefsNode* node, CDirRefs* parent, const uint16_t* name, uint32_t units,
                       bool existing, bool integrity);
    CRefsNode* Node() const { return m_node; }
    // Whether the last open made its object (nobody else holds it).
    bool ChildMade() const { return m_childMade; }
    // Whether node is the root's "$Orphan": its stored name (for a node
    // opened by id, which has none, the name this directory's last look-up
    // found) is exactly that.
    bool IsOrphansChild(const CRefsNode* node) const;

    // The entry of a name: its id and, with out, its node (one more
    // reference). ERR_NAMETOOLONG for 0 or more than 255 units,
    // ERR_NOFILEEXISTS when absent, REFS_TOO_SHORT for a row too short.
    api::status_t Lookup(CmsTrCtx* tr, const uint16_t* name, uint32_t units, uint64_t* fileNumber,
                         uint64_t* directoryId, CRefsNode** out);

    void Destroy() override;                                                                 // 0
    api::status_t GetInfo(FSObjectInfo* info) override;                                      // 1
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;           // 2
    uint64_t GetId() override;                                                               // 3
    const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length) override;       // 5
    // With release by a holder by id: its reference goes (ReleaseIdRef);
    // the root is never closed that way.
    api::status_t Flush(uint32_t release) override;                                          // 6
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;              // 11
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;                                         // 12
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;                                            // 13
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;          // 14
    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override; // 15
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;           // 16
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override; // 17
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override; // 18
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override; // 20
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override; // 21
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;                                  // 23
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;                                 // 24
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override; // 28
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;          // 30
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;        // 31
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                         CDir* newParent, const void* newName, uint64_t newLength) override; // 33
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override; // 34
    uint64_t QueryState() override;                                                          // 35

    // Saved enumeration positions: the last row an enumerator returned
    // before it went, under its position number.
    struct SavedPosition {
        SavedPosition* next;
        uint64_t position;
        uint32_t uses;
        uint32_t keyLength;
        uint8_t key[4 + 2 * REFS_MAX_NAME_UNITS];
    };
    SavedPosition* FindPosition(uint64_t position) const;
    SavedPosition* SavePosition(uint64_t position, const uint8_t* key, uint32_t keyLength);
    void DropPosition(SavedPosition* record);

private:
    // The name row after `key` (the first one for keyLength 0): its key
    // (copied into `key`), and its entry parsed. REFS_NOT_FOUND at the end.
    // With a hint (a walk in one operation) the step is taken in the leaf of
    // the row before while the hint holds, and the hint follows the row.
    api::status_t NextEntry(CmsTrCtx* tr, uint8_t* key, uint32_t* keyLength, CRefsEntry* entry,
                            CmsPositionHint* hint = nullptr);
    // The child object of a node: the node's owner when it has one, else a
    // new file or directory object linked into this directory.
    api::status_t ChildObject(CmsTrCtx* tr, CRefsNode* node, const uint16_t* name, uint32_t units, CFSObject** out);
    // The body of CreateSpecial from the id on, in the frame.
    api::status_t CreateChild(CmsTrCtx* tr, const uint16_t* name, uint32_t units, uint32_t attributes,
                              const uint8_t* data, uint64_t dataLength, CFSObject** out);

    CRefsObjectVolume* m_volume;
    CRefsNode* m_node = nullptr;
    // The last child object was made by ChildObject (not an open one found).
    bool m_childMade = false;
    // The name of the entry the last Lookup found, as stored.
    uint32_t m_foundUnits = 0;
    uint16_t m_foundName[REFS_MAX_NAME_UNITS];
    SavedPosition* m_positions = nullptr;
};

// An enumeration of a ReFS v3 directory: resumable from the key of the
// last entry it returned.
class CReFsEntryNumerator final : public CEntryNumerator {
public:
    CReFsEntryNumerator(api::IMemoryManager* mm, CDirRefs* dir, bool skipHidden);
    ~CReFsEntryNumerator();
    void Destroy() override;                                                                 // 0
    api::status_t SetPosition(const uint64_t* position) override;                            // 2
    void Reset() override;                                                                   // 3

private:
    friend class CDirRefs;
    static constexpr uint64_t kEnd = 0x7FFFFFF8;
    CDirRefs* m_dir;
    CDirRefs::SavedPosition* m_record = nullptr;
    CRefsEntry m_entry;
    bool m_skipHidden, m_restart = true, m_atEnd = false;
    uint64_t m_returned = 0;
    uint32_t m_keyLength = 0;
    uint8_t m_key[4 + 2 * REFS_MAX_NAME_UNITS];
};

// The home directory of a file living away from it, loaded for work on the
// file's id rows: *made is null when the home is loaded already, else a
// directory object opened for the caller (no parent, no name), to be given
// to RefsCloseHome when the work is done. Runs an operation of its own.
api::status_t RefsOpenHome(CRefsObjectVolume* volume, uint64_t directoryId, CDirRefs** made);
void RefsCloseHome(CDirRefs* made);
// Closes an object opened for the caller's own use; one whose close fails is
// destroyed all the same (nothing else holds it).
void RefsCloseMade(CFSObject* made);
// A change whose transaction committed but whose durable write-through
// failed with `st` (a rename; the last close, Flush with the release flag,
// of an unlinked object, which deletes it): it stands in memory and goes to
// disk with the next flush, so it is answered as done and the failure is
// logged. A change the frame says cannot reach the disk (CommitLost: a
// device failure; the volume then takes no more writes) answers the failure
// instead: a renamed object stays where the disk has it; a deleted one
// writes nothing more and goes at its holder's release. Any other close whose
// write-through failed answers the failure (a close is a file's durable
// point).
void RefsChangeStood(api::ILog* log, api::status_t st);

// Whether the node is the root's "$Orphan" directory (by its stored name):
// its entries are unlinked files still open, and each keeps it from going.
bool RefsIsOrphanDirectory(const CRefsNode* node);

// The object of id (fileNumber, directoryId): the one open on its node, or
// (unless openOnly) one opened without a parent object, a file through its
// directory's id row and at most one link of it. The object comes with a
// reference of the caller's (an id reference), given back by its Flush
// with release. ERR_NOFILEEXISTS when
// there is no such object (or, openOnly, none open); ERR_INVALIDARG for a
// second link or one back to the directory searched. Runs an operation of
// its own.
api::status_t RefsOpenById(CRefsObjectVolume* volume, uint64_t fileNumber, uint64_t directoryId, bool openOnly,
                           CFSObject** out);

// The orphan move: the file open on `node` is renamed from `source` into the
// root's "$Orphan" directory under its packed id in upper-case hexadecimal.
// *orphans is the volume's "$Orphan" object: when null, the root's existing
// one is opened, or one is made (mode 0o40777); it stays among the root's
// open children with one count the volume holds, so that handles reaching
// it by path never close it. ERR_INVALIDARG for a node without an open file;
// ERR_ACCESSDENIED when the root's entry of that name is not the volume's
// (stored in another case).
api::status_t RefsMoveToOrphans(CDirRefs* root, CDirRefs** orphans, CDirRefs* source, const uint16_t* name,
                                uint32_t units, CRefsNode* node);

// A new volume's "File System Metadata" directory (0, 0x520) under the
// root's node, with its files "Security Descriptor Stream" (0x200), "Volume
// Direct IO File" (0x100) and "Reparse Index" (0x400), each with an empty
// data stream, made in the caller's context. Only the directory's name link
// names the root: the root's table gets no row for it.
api::status_t RefsMakeMetadataDirectory(CRefsObjectVolume* volume, CmsTrCtx* tr, CRefsNode* root);

} // namespace VORN
