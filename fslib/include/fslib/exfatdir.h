// exFAT directories, files and the enumerator. A directory loads once into a
// block cache, a bitmap of used 32-byte slots and a name index keyed by the
// 64-bit name key; files reach their stream entry in the parent's cached
// blocks by the set's offset. An object unlinked while open keeps a copy of
// its file and stream entries until it is released.
#pragma once
#include <cstdint>
#include "fslib/exfat.h"
#include "fslib/exfatentry.h"
#include "api/message.h"
#include "fslib/fragbitmap.h"

namespace VORN {

class CDirExFat;

// What open and unlink need of either kind of object.
struct ExFatObjectState {
    ExFatRegNode reg64;
    ExFatRegNode reg32;
    ExFatChangeLink changed;
    uint8_t deleted[64]; // file and stream entries after an unlink
    uint8_t isDeleted;
    CFileSystemExFat* volume;
    CRunList runs;
};

class CExFatEnum final : public CEntryNumerator {
public:
    explicit CExFatEnum(api::IMemoryManager* mm) : CEntryNumerator(mm) {}
    void Destroy() override { Delete(this); }
    api::status_t SetPosition(const uint64_t* position) override;
    // Restarts at offset 0.
    void Reset() override;

    uint8_t resume = 0;
    uint8_t notStarted = 1;
    uint8_t skipHidden = 0;
};

class CFileExFat final : public CFile {
public:
    CFileExFat(api::IMemoryManager* mm, CFileSystemExFat* volume);
    ~CFileExFat();
    api::status_t InitFile(CDirExFat* parent, uint64_t id, const uint8_t* file, const uint8_t* stream);

    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override { return m_state.reg64.key; }
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void*, uint64_t, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize, const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

    ExFatObjectState& State() { return m_state; }
    // The file and stream entries (the copy once deleted); dirty marks the blocks.
    api::status_t Entries(uint8_t** file, uint8_t** stream, bool dirty);
    api::status_t LoadRuns();
    api::status_t ChangeSize(uint64_t size, const uint64_t* valid, bool keepAllocation);
    // The stream entry changed: checksum, changed list, write-through.
    api::status_t StreamChanged();
    uint32_t Id32() const { return uint32_t(m_state.reg32.key); }

private:
    ExFatObjectState m_state;
    uint8_t m_runsLoaded = 0;
    uint32_t m_allocated = 0;
};

class CDirExFat final : public CDir {
public:
    CDirExFat(api::IMemoryManager* mm, CFileSystemExFat* volume);
    ~CDirExFat();
    // The root (no entries) or a directory of parent described by its set.
    api::status_t InitDir(CDirExFat* parent, uint64_t id, const uint8_t* file, const uint8_t* stream);

    // --- the object model ---
    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override { return m_state.reg64.key; }
    const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length) override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void*, uint64_t, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t ReadLink(void*, uint64_t, uint64_t*) override { return api::ERR_INVALIDARG; }
    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t CreateLink(CFSObject*, uint8_t, const void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                         CDir* newParent, const void* newName, uint64_t newLength) override;
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override;
    uint64_t QueryState() override { return m_size; }

    // --- entries ---
    // The 32-byte slot at offset; dirty marks its block and lists the directory as changed.
    api::status_t GetEntry(uint64_t offset, bool dirty, uint8_t** entry);
    api::status_t Load();
    // The name of the set at offset into buffer (256 units); 0 when malformed.
    uint32_t ReadName(uint64_t offset, uint16_t* buffer);
    // Checks the set at offset: SecondaryCount, size, stream and name room.
    bool IsSetValid(uint64_t offset, const uint8_t* file);
    // Every secondary entry of the set at offset is in use (read from the entries).
    bool IsSetInUse(uint64_t offset, uint32_t count);
    api::status_t StoreChecksum(uint64_t offset);
    // Looks a UTF-16 name up: found *offset, else ~0.
    api::status_t Lookup(const uint16_t* name, uint32_t length, bool exact, uint64_t skip, uint64_t* offset);
    api::status_t CreateEntry(const uint16_t* name, uint32_t length, uint16_t attributes, CDirExFat* source,
                              uint64_t sourceOffset, uint64_t initialSize, CFSObject** out, uint64_t* offsetOut);
    // Deletes the set at offset. A deletion whose write-through write fails
    // puts the set back, unless restore is false (an undo): the deletion then
    // stays in memory, its blocks marked for the next flush.
    api::status_t DeleteSet(uint64_t offset, bool restore = true);
    api::status_t MakeObject(uint64_t offset, CFSObject** out, bool* created);
    uint64_t ChildId(uint64_t offset) const;
    uint32_t FirstCluster() const;
    ExFatObjectState& State() { return m_state; }
    uint64_t GetSize() const { return m_size; }
    uint32_t Id32() const { return uint32_t(m_state.reg32.key); }
    bool IsRoot() const { return m_isRoot != 0; }
    void SetJustCreated() { m_justCreated = 1; }
    api::status_t StreamChanged();
    // Writes the changed blocks now (write-through).
    api::status_t WriteDirectory();

private:
    api::status_t ToUnits(uint8_t encoding, const void* name, uint64_t length, uint16_t* units, uint32_t* count);
    api::status_t ReserveSlots(uint32_t n, uint64_t* offset);
    api::status_t Grow(uint32_t n);
    api::status_t IndexInsert(uint64_t key, uint64_t offset);
    void IndexRemove(uint64_t key, uint64_t offset);
    void FreeIndex();
    // Drops what a failed load walk built; answers st.
    api::status_t Unload(api::status_t st);
    // kind 0: either kind.
    api::status_t OpenKind(uint8_t encoding, const void* name, uint64_t length, uint8_t kind, CFSObject** out);
    // The offset of a child's set; ERR_NOFILEEXISTS when there is none.
    api::status_t FindByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* offset);
    // Walks drop a clean block as soon as they leave it.
    void DropCleanBlock(uint64_t number);

    ExFatObjectState m_state;
    uint64_t m_size = 0;
    uint64_t m_valid = 0;
    CFragBitmap m_slots;
    CRbTree m_index;
    ExFatBlockCache m_cache = {};
    uint64_t m_endSlot = 0;
    uint64_t m_firstFree = 0;
    uint64_t m_indexInserts = 0;
    uint64_t m_indexNodes = 0;
    uint64_t m_indexHigh = 0;
    uint8_t m_stream[32] = {};
    uint8_t m_loaded = 0;
    uint8_t m_isRoot = 0;
    uint8_t m_justCreated = 0;
};

// The clusters that hold exFAT metadata (everything before the heap, the
// bitmaps, the upcase table and every directory), as the dump front end wants them.
api::status_t GetExFatDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* message,
                                 uint8_t** bitmap, uint32_t* bitCount, uint32_t* clusterShift, uint32_t* errors);

} // namespace VORN
