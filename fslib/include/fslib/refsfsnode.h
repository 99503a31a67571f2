// The in-memory node of a ReFS v3 file or directory: its id, standard
// information, the tables it lives in and the link to its parent's node,
// with the operations that read, create, write back, move and delete the
// object's rows. Every operation works in the caller's transaction context
// and leaves commit, end and retry to the caller's operation frame.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refstrctx.h"

namespace VORN {

class CmsBPlusTable;
class CmsSchemaTable;
struct CmsRow;
class CRefsNodeUndo;
class CmsStream;
class CmsStreamVolume;
struct RefsMapResult;

// What a node needs of its volume. The mounted volume answers it from its
// object table and time service; tests answer it over a memory device.
class CRefsNodeVolume {
public:
    virtual ~CRefsNodeVolume() = default;
    // The directory table (schema 0x130) registered under the directory id,
    // opened or created; the caller owns one reference.
    virtual api::status_t OpenDirectoryTable(CmsTrCtx* tr, uint64_t directoryId, bool create, CmsBPlusTable** out) = 0;
    // The attribute table kept in the row `key` of `parent`, opened (the row
    // must exist) or created with it; the caller owns one reference.
    virtual api::status_t OpenEmbeddedTable(CmsTrCtx* tr, CmsBPlusTable* parent, const CmsRow& key, bool existing,
                                            CmsBPlusTable** out) = 0;
    // 100-ns units since 1601; 0 without a time service.
    virtual int64_t Now() = 0;
    // Mounted read-only: standard information is not written back.
    virtual bool ReadOnly() const = 0;
    // The directory's rows are deleted in tr: once that is committed its
    // table, the table's nodes and its registration go back.
    virtual api::status_t DirectoryGone(CmsTrCtx*, uint64_t) { return api::OK; }
};

// Reads a file's data for the special-file rules of GetInfo: the file
// object answers it through the node's data stream.
class CRefsNodeData {
public:
    virtual ~CRefsNodeData() = default;
    // Bytes from the start of the data; a short read or a failure makes
    // the file a regular one.
    virtual api::status_t ReadHead(CmsTrCtx* tr, uint8_t* buffer, uint32_t length, uint32_t* read) = 0;
    // The stream carries the integrity mark.
    virtual bool Integrity() const { return false; }
};

// The attribute table (schema 0x110) kept in the row `key` of `parent`:
// its root is the row's value, its other nodes are read as the parent's.
// existing: the row must be there (REFS_NOT_FOUND otherwise); else the row
// is made. The caller owns one reference.
api::status_t RefsOpenAttributeTable(api::IMemoryManager* mm, const CmsSchemaTable* schemas, CmsTrCtx* tr,
                                     CmsBPlusTable* parent, const CmsRow& key, bool existing, CmsBPlusTable** out);

// Node state flags.
inline constexpr uint32_t REFS_FSNODE_NEW = 0x1;
inline constexpr uint32_t REFS_FSNODE_DELETE_PENDING = 0x2;
inline constexpr uint32_t REFS_FSNODE_LOADED = 0x4;
inline constexpr uint32_t REFS_FSNODE_INFO_CHANGED = 0x8;
inline constexpr uint32_t REFS_FSNODE_DIR_WRITEBACK = 0x10;
inline constexpr uint32_t REFS_FSNODE_INFO_PRESENT = 0x20;
inline constexpr uint32_t REFS_FSNODE_RECORD_BIT0 = 0x40;
inline constexpr uint32_t REFS_FSNODE_TABLES_CREATED = 0x80;
inline constexpr uint32_t REFS_FSNODE_TABLES_MISSING = 0x100;
inline constexpr uint32_t REFS_FSNODE_DELETED = 0x200;   // rows gone while an object still holds it

// A size, read, write or map of a node without a data stream.
inline constexpr api::status_t REFS_NO_STREAM = api::ERR_INVALIDARG;

// Touch flags.
inline constexpr uint32_t REFS_TOUCH_WRITE = 0x10;
inline constexpr uint32_t REFS_TOUCH_ACCESS = 0x20000000;

class CRefsNode {
public:
    // A node of one reference and the "new" mark, as the volume's node
    // lookup makes it.
    CRefsNode(api::IMemoryManager* mm, CRefsNodeVolume* volume, uint64_t fileNumber, uint64_t directoryId);
    // The holder calls ReleaseTables first and deals with the parent it
    // answers (flushed and freed at its last reference); a parent still
    // linked here only loses this node's reference.
    ~CRefsNode();
    CRefsNode(const CRefsNode&) = delete;
    CRefsNode& operator=(const CRefsNode&) = delete;

    void AddRef() { ++m_refs; }
    // One reference given back; true when it was the last (the holder then
    // takes the node out of the volume's map and destroys it).
    bool DropRef() { return --m_refs == 0; }
    int32_t RefCount() const { return m_refs; }

    // Binds the node to its attribute table: a file's in its name row of
    // `holder` (the parent's directory table), a directory's (named false)
    // in the self row of its own directory table, opened or created. Then
    // loads an existing object or writes a new one's standard information
    // (integrity: attribute 0x8000). A failure lets go of the tables this
    // call bound and leaves the node's state as it was (a new node stays
    // new), so the frame's retry after its rollback starts afresh.
    api::status_t Open(CmsTrCtx* tr, const uint16_t* name, uint32_t units, CmsBPlusTable* holder, bool existing,
                       bool named, CRefsNode* parent, bool integrity);
    // The name key of a new object; ERR_NOMEMORY without memory.
    api::status_t InitNew(const uint16_t* name, uint32_t units);
    // The tables without loading: a new directory gets its directory table
    // (next file number 1) and its attribute table in the self row; an
    // existing object opens them. Missing tables of an existing object only
    // mark the node (REFS_FSNODE_TABLES_MISSING).
    api::status_t CreateTables(CmsTrCtx* tr, CmsBPlusTable* holder);
    api::status_t OpenTables(CmsTrCtx* tr, CmsBPlusTable* holder);

    // Standard information and attribute rows. out: the data attribute's
    // sizes when the object has one (left zero otherwise).
    api::status_t Load(CmsTrCtx* tr, RefsDataSizes* out);
    api::status_t InitStdInfo(CmsTrCtx* tr, bool onRequest, uint32_t attributes);
    // The stored 116 bytes; REFS_DISK_CORRUPT for root data shorter than that.
    api::status_t ReadStdInfo(CmsTrCtx* tr, uint8_t record[REFS_STDINFO_SIZE]);
    // Changes only the node's fields in the stored record; nothing on a
    // read-only volume.
    api::status_t WriteStdInfo(CmsTrCtx* tr);

    // The object's information. Files take their sizes from the node (the
    // data attribute's, kept up to date by the data operations) and their
    // kind from the data head `data` reads (null: a regular file).
    void GetInfo(CmsTrCtx* tr, FSObjectInfo* info, CRefsNodeData* data) const;
    // Changes what the mask names and writes the standard information back
    // in the caller's context (its frame commits or retries). The node has
    // no data stream: a size change (mask 0x400) is always refused with
    // ERR_INVALIDARG here; the file object makes it through its stream and
    // keeps allocatedSize and dataSize up to date.
    api::status_t SetInfo(CmsTrCtx* tr, const FSObjectInfo& info, uint32_t mask);

    // Attribute rows of a new object.
    api::status_t AddIndexRoot(CmsTrCtx* tr);
    // The directory's name link, from the node's fields and name key.
    api::status_t AddNameLink(CmsTrCtx* tr, uint16_t renamed);
    api::status_t AddDataRow(CmsTrCtx* tr, uint16_t value38);
    // Directories: the next file number handed out; the counter moves on
    // and is stored in the standard information (+88) and as the directory
    // table's root data.
    api::status_t TakeFileNumber(CmsTrCtx* tr, uint64_t* number);
    // The directory link a parent's name row holds for this directory.
    void BuildDirLink(RefsDirLink* out) const;

    // A name row of this directory's table decoded into `entry`.
    api::status_t ParseEntry(const CmsRow& row, CRefsEntry* entry) const;

    // Id rows of `dir`'s directory table: the name form from a name key
    // {u16 bytes, u16 0x30, u16 kind, name} or, with nameKey null, the
    // redirect form to (redirectFile, redirectDir).
    static api::status_t SetIdRow(CmsTrCtx* tr, CRefsNode* dir, uint64_t fileNumber, const uint8_t* nameKey,
                                  uint64_t redirectFile, uint64_t redirectDir);
    // REFS_NOT_FOUND for a missing row is the caller's to judge.
    static api::status_t DeleteIdRow(CmsTrCtx* tr, CRefsNode* dir, uint64_t fileNumber);

    // Renames or moves a file's name row into `target` (which may be the
    // current parent) under a new name; `home` is the directory the file was
    // created in (its node, open). The caller has deleted one id row first:
    // the current number's in the source when the source is the target or
    // the home, else the home number's in the home.
    api::status_t MoveFile(CmsTrCtx* tr, CRefsNode* target, CRefsNode* home, const uint16_t* name, uint32_t units);
    // Renames or moves a directory under `target` (which may be its current
    // parent): its link row leaves the parent's table and its name link is
    // written again (marked renamed), the new link row goes into the
    // target's table and, across directories, its table's identity names the
    // target. The caller has refused a target inside the directory itself.
    api::status_t MoveDirectory(CmsTrCtx* tr, CRefsNode* target, const uint16_t* name, uint32_t units);
    // Removes the object from disk. home: the file's home directory node
    // when it lives elsewhere (REFS_NOT_FOUND when it is not open). The node
    // has no data stream of its own: a file whose data still holds clusters
    // (allocatedSize != 0) is refused with REFS_NOT_EMPTY: a file with a
    // data stream has it truncated to 0 here first.
    api::status_t Delete(CmsTrCtx* tr, CRefsNode* home);
    // Delete of an unlinked node ahead of its last close, its mark cleared;
    // a rollback brings back the mark with the rows.
    api::status_t DeleteUnlinked(CmsTrCtx* tr, CRefsNode* home);
    // Writes back a changed standard information; the last release of a
    // delete-pending object deletes it. The tables themselves reach the disk
    // with the volume's write-back of dirty tables.
    api::status_t Flush(CmsTrCtx* tr, bool release, CRefsNode* home);
    // Change time now; REFS_TOUCH_WRITE also the last write time,
    // REFS_TOUCH_ACCESS also the stored access time.
    void Touch(uint32_t flags);
    // Gives back the data stream, the tables and the parent reference (the
    // parent's node is the holder's to release when this returns it).
    CRefsNode* ReleaseTables();

    // The file's unnamed data stream: the extent table kept in the {0x80,0,0}
    // row of its attribute table. create: a new file's stream, whose table is
    // made on first use (the data row must be there, AddDataRow); else the
    // stored sizes are loaded and become the node's. REFS_INVALID_PARAMETER
    // for a directory, a node without its attribute table or one that has a
    // stream already.
    api::status_t OpenDataStream(CmsTrCtx* tr, CmsStreamVolume* volume, bool create, uint8_t checksumKind);
    // Opens an existing named entry of `parent` (a file: with its data
    // stream) the way the enumerator examines it; the node must be new.
    api::status_t OpenChild(CmsTrCtx* tr, const uint16_t* name, uint32_t units, CRefsNode* parent,
                            CmsStreamVolume* volume);
    CmsStream* DataStream() const { return m_data; }
    // The data operations answer REFS_NO_STREAM for a node without a data
    // stream. Each records the node's fields first, so that the frame's
    // rollback puts the sizes back together with the stream's rows.
    api::status_t GetSizes(uint64_t* dataSize, uint64_t* validSize, uint64_t* allocated) const;
    api::status_t ReadData(CmsTrCtx* tr, uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* count);
    // The node takes the stream's sizes when they changed and marks its
    // standard information changed.
    api::status_t WriteData(CmsTrCtx* tr, uint64_t offset, const uint8_t* buffer, uint64_t length, uint64_t* count);
    // validSize null keeps the valid length (cut at the size). Change and
    // last write times become now.
    api::status_t SetDataSize(CmsTrCtx* tr, uint64_t size, const uint64_t* validSize);
    // After the frame rolled its transaction back: the stream's sizes are read
    // again from its header (the steps a size change committed stay) and the
    // node takes them.
    api::status_t AfterRollback(CmsTrCtx* tr);
    // mapFlags REFS_MAP_GROW grows the stream to cover the range first.
    api::status_t MapData(CmsTrCtx* tr, uint64_t offset, uint64_t length, uint32_t mapFlags, RefsMapResult* out);

    uint64_t FileNumber() const { return m_fileNumber; }
    uint64_t DirectoryId() const { return m_directoryId; }
    uint64_t PackedId() const { return m_packedId; }
    bool IsDirectory() const { return m_fileNumber == 0; }
    uint32_t State() const { return m_state; }
    void MarkDeletePending() { m_state |= REFS_FSNODE_DELETE_PENDING; }
    void ClearDeletePending() { m_state &= ~REFS_FSNODE_DELETE_PENDING; }
    CRefsNode* Parent() const { return m_parent; }
    // A directory node opened by its self row (by id) takes the parent and
    // the name a look-up found it under, which its delete needs; a node
    // that has them keeps its own.
    api::status_t AdoptName(CRefsNode* parent, const uint16_t* name, uint32_t units);
    CmsBPlusTable* AttributeTable() const { return m_attributes; }
    CmsBPlusTable* DirectoryTable() const { return m_children; }
    const uint8_t* NameKey() const { return m_nameKey; }
    uint32_t NameKeyLength() const;

    // Fields of the standard information as the node holds them.
    int64_t creationTime = 0, lastWriteTime = 0, changeTime = 0, accessTime = 0, storedAccessTime = 0;
    uint64_t allocatedSize = 0, dataSize = 0;
    uint32_t attributes = 0;
    uint32_t value32 = 0;
    uint32_t changedFields = 0;
    uint16_t initialised[2] = {0, 0};
    uint64_t securityId = 0;
    uint64_t currentFileNumber = 0, homeFileNumber = 0, homeDirectoryId = 0;
    uint64_t nextFileNumber = 0;    // directories
    uint64_t keptValue96 = 0;       // directories: +96 as stored
    // The file or directory object that stands for the node while one is
    // open (at most one per node).
    CFSObject* owner = nullptr;

private:
    friend class CRefsNodeUndo;
    // Records the node's fields in the caller's transaction: its rollback
    // puts them back (state flags, times, numbers, and with `record` handed
    // to KeepReplaced the name key and parent replaced since), its commit
    // lets go of what was replaced. ERR_NOMEMORY without memory.
    api::status_t Snapshot(CmsTrCtx* tr, CmsUndoRecord** record = nullptr);
    // The name key and parent a committed change replaced: `record` now owns
    // them (they come back on rollback, go on commit).
    static void KeepReplaced(CmsUndoRecord* record);
    // Records still pending when the node goes find no node: they only let
    // go of what they own.
    void DetachUndo();
    static const uint8_t* SelfNameKey();
    api::status_t BindTables(CmsTrCtx* tr, CmsBPlusTable* holder, bool existing);
    // A fresh name key of the layout below; nullptr without memory.
    uint8_t* MakeNameKey(uint16_t kind, const uint16_t* name, uint32_t units) const;
    api::status_t SetNameKey(uint16_t kind, const uint16_t* name, uint32_t units);
    api::status_t WriteNextFileNumber(CmsTrCtx* tr);
    void SetParent(CRefsNode* parent);
    api::status_t DeleteFileRows(CmsTrCtx* tr, CRefsNode* home);
    api::status_t DeleteDirectoryRows(CmsTrCtx* tr);
    // The stream's sizes become the node's; true when they changed.
    bool TakeStreamSizes();
    void ReleaseStream();
    api::status_t TruncateData(CmsTrCtx* tr);
    class StreamOwner;

    api::IMemoryManager* m_memMgr;
    CRefsNodeVolume* m_volume;
    uint64_t m_fileNumber, m_directoryId, m_packedId;
    int32_t m_refs = 1;
    uint32_t m_state = REFS_FSNODE_NEW;
    CmsBPlusTable* m_attributes = nullptr;
    CmsBPlusTable* m_children = nullptr;
    CRefsNode* m_parent = nullptr;
    // {u16 name bytes, u16 0x30, u16 kind, name}, or the static self-row key.
    uint8_t* m_nameKey = nullptr;
    // Reaches the node from its pending snapshots; detached when the node goes.
    CRefsNodeUndo* m_undo = nullptr;
    // The first (and only) entry of the stream list: named streams are not kept.
    CmsStream* m_data = nullptr;
    StreamOwner* m_dataOwner = nullptr;
};

} // namespace VORN
