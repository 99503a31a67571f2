// Directories of a ReFS v1 volume: the directory object over an object node
// (look-up of names in the directory table, opening subdirectories, the
// object's information) and its enumerator, which reads each entry straight
// from its row: a file entry's standard information at +40 of its value, a
// directory link's 72 bytes.
#pragma once
#include <cstdint>
#include "fslib/fsobject.h"
#include "fslib/refs1objnode.h"

namespace VORN {

// Where files unlinked while open wait for their last close (root only).
inline constexpr uint16_t REFS1_ORPHAN_NAME[] = {'$', 'O', 'r', 'p', 'h', 'a', 'n'};
inline constexpr uint32_t REFS1_ORPHAN_UNITS = 7;
// The name an open file takes in "$Orphan": its packed id in upper-case
// hexadecimal, most significant digit first, without leading zeros (unique
// among the orphans). Answers the units written (1 to 16).
uint32_t RefsOrphanName1(uint64_t packedId, uint16_t out[16]);

class CFileSystemRefs1;

// What a directory row tells of its entry.
struct CmsDirEntry1 {
    uint16_t kind;          // REFS1_ENTRY_FILE or REFS1_ENTRY_DIRECTORY
    uint64_t directoryId;
    uint64_t fileNumber;
    uint32_t attributes;
    uint64_t times[4];      // creation, last write, change, last access
    uint64_t dataSize;
    uint64_t allocatedSize;
    const uint8_t* name;    // UTF-16LE, inside the row
    uint32_t nameUnits;
};

// A name row {0x30, kind, name} and its value as an entry: ERR_NOFILEEXISTS
// for a row that is no name row or of another kind, REFS_TOO_SHORT for a
// file value under 112 bytes or a link under 72, ERR_NOFILEEXISTS for a
// link whose second word is not 0 and for names outside 1..255 units.
api::status_t RefsParseDirEntry1(const CmsRow& row, CmsDirEntry1* out);
// A file name row whose standard information names id (0, 0): a creation
// that never got as far as it. No file has that id; the row is no entry.
bool RefsIsBlankFileRow1(const CmsRow& row);
// The entry as FindNext reports it (names as UTF-16, link count 1).
void RefsFillEntryInfo1(const CmsDirEntry1& entry, FSObjectInfo* info);

// Where an enumeration of a directory object left off: the last row it
// read (its key), kept by the directory for a later enumerator to go on.
struct CmsSavedPosition1 {
    CmsSavedPosition1* next;
    uint64_t position;
    uint32_t uses;
    uint8_t* key;
    uint32_t keyLength;
};

class CDirRefs1 final : public CDir {
public:
    CDirRefs1(api::IMemoryManager* mm, CFileSystemRefs1* volume);
    ~CDirRefs1();

    // Binds the object to node (one reference taken): the root without a
    // parent, any other directory under parent by name.
    api::status_t Bind(CRefsNode1* node, CDirRefs1* parent, const uint16_t* name, uint32_t units);
    CRefsNode1* Node() const { return m_node; }
    // A directory opened by id (no parent) takes its place under parent by
    // name, as if the parent had opened it.
    api::status_t Adopt(CDirRefs1* parent, const uint16_t* name, uint32_t units);
    // The volume is dropping its nodes: the object lets go of its own and
    // answers as a directory without one from now on.
    void Detach();
    // Saved positions: a new one (use count 1) at the head of the list, the
    // one of a position number, and one given up by an enumerator (freed
    // when nobody uses it and the enumeration came to its end).
    CmsSavedPosition1* NewPosition();
    CmsSavedPosition1* FindPosition(uint64_t position) const;
    void LeavePosition(CmsSavedPosition1* record, bool atEnd, uint64_t position);
    // How many positions the directory keeps (at most kMostPositions plus
    // those in use).
    uint32_t SavedPositions() const;
    static constexpr uint32_t kMostPositions = 16;
    // The entry of a name (1..255 units): ERR_NAMETOOLONG outside that,
    // ERR_NOFILEEXISTS when absent.
    api::status_t Lookup(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, CmsDirEntry1* out, CmsRowBuffer* row);

    void Destroy() override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;
    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    // Directories get the next directory id of the volume, files this
    // directory's next file number (kept at +104 of its standard
    // information); symbolic links, devices, FIFOs and sockets are files
    // with their data written at creation.
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open, CDir* newParent,
                         const void* newName, uint64_t newLength) override;
    // Name rows of either kind counted straight from the table ("$Orphan"
    // and hidden entries too); the empty flag alone stops at the first.
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override;
    uint64_t QueryState() override;

private:
    void FreePosition(CmsSavedPosition1* record);
    // Opens the entry of a name: kind 0 any, else only that entry kind
    // (ERR_NOFILEEXISTS for the other).
    api::status_t OpenChild(uint8_t encoding, const void* name, uint64_t length, uint16_t kind, CFSObject** out);
    // Deletes a half-made file row of the name (with the id row naming it):
    // ERR_NOFILEEXISTS when the name holds no such row.
    api::status_t DropLeftoverEntry(const uint16_t* name, uint32_t units, uint64_t directoryId, uint64_t fileNumber);
    bool SameName(const uint16_t* a, uint32_t aUnits, const uint16_t* b, uint32_t bUnits) const;
    // An unlinked open file moves to "$Orphan" in the root under its id.
    api::status_t MoveToOrphans(const uint16_t* name, uint32_t units, CFSObject* open);
    api::status_t OpenFileObject(const CmsDirEntry1& entry, const uint16_t* name, uint32_t units, CFSObject** out);
    // Whether the volume's node map holds the object of this id.
    bool OpenNodeHolds(uint64_t directoryId, uint64_t fileNumber) const;
    // One creation run: the new node with its rows, kept in *made.
    api::status_t MakeChild(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, bool directory,
                            uint32_t attributes, const uint8_t* data, uint64_t dataLength, CRefsNode1** made);

    CFileSystemRefs1* m_volume;
    CRefsNode1* m_node = nullptr;
    CmsSavedPosition1* m_positions = nullptr;
};

class CReFsEntryNumerator1 final : public CEntryNumerator {
public:
    CReFsEntryNumerator1(api::IMemoryManager* mm, CDirRefs1* dir, bool skipHidden);
    ~CReFsEntryNumerator1();
    void Destroy() override;
    api::status_t SetPosition(const uint64_t* position) override;
    void Reset() override;

    // The next entry after the last one returned; ERR_NOFILEEXISTS at the end.
    api::status_t Next(CmsTrCtx1* ctx, FSObjectInfo* info);

private:
    api::status_t Remember(const CmsRow& row);

    CDirRefs1* m_dir;
    bool m_skipHidden;
    bool m_atEnd = false;
    uint64_t m_returned = 0;
    // The key of the row last read, in the directory's saved position; the
    // walk goes on after it.
    CmsSavedPosition1* m_record = nullptr;
};

} // namespace VORN
