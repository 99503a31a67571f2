// The in-memory object node of a ReFS v1 file or directory, shared by every
// object open on it and kept in the volume's node map: its id (directory
// id, file number), standard information, attribute table (in a row of a
// directory table) and, for directories, the directory table of its own.
// Also the rows that make up objects: name keys, directory links, name
// links, the index root, id rows and the data row.
#pragma once
#include <cstdint>
#include <vector>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1stdinfo.h"
#include "fslib/refs1stream.h"

namespace VORN {

class CFSObject;
class CFileSystemRefs1;

inline constexpr uint32_t REFS1_DIRECTORY_SCHEMA = 0x130;
// Object ids the volume keeps for itself.
inline constexpr uint64_t REFS1_METADATA_DIRECTORY_ID = 0x520;
inline constexpr uint64_t REFS1_SECURITY_FILE_NUMBER = 0x200;
inline constexpr uint64_t REFS1_DIRECT_IO_FILE_NUMBER = 0x100;
inline constexpr uint64_t REFS1_FIRST_USER_ID = 0x700;
// Key kinds of a directory table's rows.
inline constexpr uint16_t REFS1_ROW_SELF = 0x10;
inline constexpr uint16_t REFS1_ROW_ID = 0x20;
inline constexpr uint16_t REFS1_ROW_NAME = 0x30;
inline constexpr uint16_t REFS1_ENTRY_FILE = 1;
inline constexpr uint16_t REFS1_ENTRY_DIRECTORY = 2;
// A directory's name link in its attribute table: its parent and name.
inline constexpr uint8_t REFS1_NAME_LINK_KEY[6] = {0x38, 0, 0, 0, 0, 0};
inline constexpr uint32_t REFS1_MAX_NAME_UNITS = 255;
// A file entry's value: the attribute table whose standard information
// starts at +40 (times +40, attributes +72, id +80, data size +104).
inline constexpr uint32_t REFS1_FILE_ENTRY_STDINFO = 40;
inline constexpr uint32_t REFS1_FILE_ENTRY_MIN = REFS1_FILE_ENTRY_STDINFO + 72;

// {u16 kind, u16 0 or entry kind, name in UTF-16LE}; out holds 4 + 2 x units.
void RefsBuildEntryKey1(uint16_t keyKind, uint16_t entryKind, const uint16_t* name, uint32_t units, uint8_t* out);

class CRefsNode1 {
public:
    CRefsNode1(api::IMemoryManager* mm, CFileSystemRefs1* volume, uint64_t directoryId, uint64_t fileNumber);
    ~CRefsNode1();
    CRefsNode1(const CRefsNode1&) = delete;
    CRefsNode1& operator=(const CRefsNode1&) = delete;

    bool IsDirectory() const { return fileNumber == 0; }
    // The name key {0x30, kind, name} under which the object's row lives
    // in its parent's table.
    api::status_t SetName(const uint16_t* name, uint32_t units);
    // A name key made by the caller (memory of memMgr) taken as the node's.
    void AdoptNameKey(uint8_t* key, uint32_t length);

    // Directories: the directory table (schema 0x130 under the directory
    // id) and the attribute table in its self row, created or opened; a
    // created one gets its standard information, index root and name link
    // (parent: the parent's directory id, or its own for the root).
    api::status_t OpenDirectory(CmsTrCtx1* ctx, CRefsNode1* parentNode, bool create);
    // Files: the attribute table in the parent's row {0x30, 1, name},
    // created with its id row, standard information and an empty data
    // stream, or opened and loaded. The parent's next file number moves on
    // past a created file's.
    api::status_t OpenFile(CmsTrCtx1* ctx, CRefsNode1* parentNode, bool create);

    // The standard information: loaded (ERR_INVALIDARG when shorter than
    // 116 bytes or never initialised on a regular object), written back
    // (0x10000000 cleared, 0x10 for directories), made for a new object.
    api::status_t Load(CmsTrCtx1* ctx);
    api::status_t WriteStdInfo(CmsTrCtx1* ctx);
    api::status_t InitStdInfo(CmsTrCtx1* ctx, uint32_t attributes);
    // A caller's changes of the attributes and times (the presence flags of
    // SetObjInfo), in memory: the attributes 0x27 from the record (0x1), all
    // of them (0x2), the read-only bit from the mode (0x200), the four
    // times; the change time becomes `now` unless given. A size change
    // (0x400) needs a data stream: ERR_INVALIDARG without one.
    api::status_t ApplyInfo(const FSObjectInfo& record, uint32_t present, uint64_t now);

    // Files: the data stream (row {0x80, 0, 0} of the attribute table),
    // opened once and kept with the node; its sizes are read again from the
    // table after an operation on it was rolled back.
    api::status_t OpenDataStream(CmsTrCtx1* ctx);
    api::status_t ReloadStreamSizes(CmsTrCtx1* ctx);
    // Reads up to the size; past the valid size zeros.
    api::status_t ReadData(CmsTrCtx1* ctx, uint64_t position, void* buffer, uint64_t length, uint64_t* count);
    // Writes (growing the stream when the write ends past its size) and
    // stores the sizes and the standard information with them.
    api::status_t WriteData(CmsTrCtx1* ctx, uint64_t position, const void* buffer, uint64_t length,
                            uint64_t* count);
    api::status_t SetDataSize(CmsTrCtx1* ctx, uint64_t size, const uint64_t* validSize);
    // The device run at position; with REFS1_MAP_GROW the stream first
    // grows. The standard information's sizes are left as they are.
    api::status_t MapData(CmsTrCtx1* ctx, uint64_t position, uint64_t length, uint32_t flags, CmsStreamMap1* out,
                          uint32_t* outFlags);

    api::IMemoryManager* memMgr;
    CFileSystemRefs1* volume;
    uint64_t directoryId, fileNumber, packedId;
    int32_t refs = 1;
    CFSObject* owner = nullptr;
    bool loaded = false;
    bool changed = false;
    CmsStdInfo1 info{};
    CmsBPlusTable1* attributes = nullptr;
    CmsBPlusTable1* children = nullptr;
    CmsBPlusTable1* stream = nullptr;
    CmsStreamSizes1 streamSizes{};
    // Off while a new file's first data is written: its growth must not
    // commit the creation's rows before the object is whole.
    bool commitSteps = true;
    CRefsNode1* parent = nullptr;       // a counted reference
    uint8_t* nameKey = nullptr;
    uint32_t nameKeyLength = 0;
    CRefsNode1* nextInMap = nullptr;

    // Moves and deletes (the caller's transaction; the node's parent link
    // is moved by the caller once the operation committed).
    // A directory: its link in the parent and its name link go, the name
    // link and the link row are made again for target under the new name.
    api::status_t MoveDirectory(CmsTrCtx1* ctx, CRefsNode1* target, const uint16_t* name, uint32_t units);
    // A file whose tables were written back and closed (CloseFileTables):
    // its row (holding the attribute table) goes under {0x30, 1, new name}
    // in target, its id row in name form with it; a move out of the
    // directory it was made in leaves a redirect row (target, 0) there.
    // Moved on from elsewhere, the redirect in that directory is pointed
    // on by the caller in the same step (PointHomeRedirect): one row, one hop.
    api::status_t MoveFile(CmsTrCtx1* ctx, CRefsNode1* target, const uint16_t* name, uint32_t units);
    // The redirect row this file keeps in home (the directory it was made
    // in) pointed at directory `to`, or deleted (to 0). A row in name form
    // is left alone; no home (gone) is no fault.
    api::status_t PointHomeRedirect(CmsTrCtx1* ctx, CRefsNode1* home, uint64_t to);
    // Writes the file's tables back (committed) and closes them; reopened
    // from the row under the current name key in parent's table.
    api::status_t CloseFileTables(CmsTrCtx1* ctx);
    api::status_t ReopenFileTables(CmsTrCtx1* ctx);
    // A file's data freed and its rows (name row, id row) deleted.
    api::status_t DeleteFile(CmsTrCtx1* ctx);
    // An empty directory deleted in one step: its link row in the parent,
    // its object-table row, and every page of its tables given back (they
    // wait for the next checkpoint). The pages are found first by a walk
    // that changes nothing; any failure is the caller's to roll back.
    api::status_t DeleteDirectory(CmsTrCtx1* ctx);
    // After a deletion committed: the tables go without being written.
    void DiscardTables();

    // Unlinked while open: the rows go at the last close.
    bool deletePending = false;
    // An unlinked directory takes no new entries.
    bool unlinked = false;
    // Its last release could not write it back: it holds committed changes
    // the disk has not got, and stays in the node map (without references
    // too) until a flush or a later release writes them.
    bool unwritten = false;

    // The stream's sizes into its root data and, with stdInfo, the standard
    // information.
    api::status_t StoreSizes(CmsTrCtx1* ctx, bool stdInfo);

private:
    api::status_t AddIndexRoot(CmsTrCtx1* ctx);
    api::status_t AddNameLink(CmsTrCtx1* ctx, uint64_t parentId, bool replace = false);
    api::status_t AddIdRow(CmsTrCtx1* ctx, CRefsNode1* parentNode);
    api::status_t CreateDataStream(CmsTrCtx1* ctx);
    void DropTable(CmsBPlusTable1*& table);
    // The pages of table's tree and of the tables rooted in its rows.
    api::status_t CollectTablePages(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t depth,
                                    std::vector<uint64_t>* pages);
};

} // namespace VORN
