// The legacy ext2/3/4 volume: a volume of the object model over the ext
// library's own handle, with its directories, files and enumerator. Only the
// mounted ext volume's control redirect builds it (and tests); it is not in
// the mount loop. Every ext result leaves through ExtErrorToStatus.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/e2fs_block_iterate.h"
#include "fslib/e2fs_file.h"
#include "fslib/e2fs_inode_cache.h"
#include "fslib/e2fs_volume.h"
#include "fslib/fsobject.h"

namespace VORN::E2fs {
struct e2fs_dir_entry;
}

namespace VORN::ExtFS {

class CExtDir;
class CExtFile;

// Where a looked-up inode was last seen: under which directory and name.
struct LookupInfo {
    LookupInfo* next;
    LookupInfo* prev;
    uint32_t inode;
    uint64_t parentId;
    CExtDir* parent; // cleared when that directory closes
    char name[1];    // UTF-8, NUL-terminated
};

class CExtFileSystem final : public CFileSystem {
public:
    CExtFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    ~CExtFileSystem();
    // A zero-filled volume from mm, or null when memory is short.
    static CExtFileSystem* Create(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);

    void Destroy() override;
    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override;
    api::status_t ReInit(uint64_t options, uint64_t* outFlags) override;
    api::status_t Flush(uint32_t flag) override;
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void* serial,
                                uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                uint64_t labelSize, uint32_t* state, uint32_t* sectorSize) override;
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state) override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output, uint64_t outputSize,
                            uint64_t* returned) override;
    api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) override;
    const char* GetFsName() override;

    // For the objects.
    E2fs::e2fs_volume* Volume() const { return m_vol; }
    bool ReadOnly();
    // Stores now in the handle so that the library stamps inodes with it.
    void RefreshTime();
    api::status_t SaveLookupInfo(uint32_t inode, CExtDir* parent, const char* name, uint64_t length);
    void ForgetDirectory(CExtDir* dir);
    api::status_t FillObjectInfo(uint32_t inode, FSObjectInfo* info, uint8_t encoding, const void* name,
                                 uint64_t length);
    api::status_t SetInodeInfo(uint32_t inode, const FSObjectInfo* info, uint32_t present);
    api::status_t ListEa(uint32_t inode, void* buffer, uint64_t size, uint64_t* used);
    api::status_t GetEa(uint32_t inode, const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize);

    // Control handlers, on the parameters of the call in progress.
    api::status_t OnGetFsType();
    api::status_t OnGetVolumeBitmap();
    api::status_t OnGetBytesPerVolume();
    api::status_t OnClusterToOffset();
    api::status_t OnOffsetToCluster();
    api::status_t OnGetDirty();
    api::status_t OnSetDirty();
    api::status_t OnClearDirty();
    api::status_t OnGetVolumeInfo();
    api::status_t OnGetBadBlocks();
    api::status_t OnGetRetrievalPointers();
    api::status_t OnGetSizes();
    api::status_t OnQueryExtfsExtend();
    api::status_t OnQueryExtfsShrink();
    api::status_t OnExtfsExtend();
    api::status_t OnExtfsShrink();

private:
    // Resizes to target blocks; on success the handle is gone (closed by the resize).
    api::status_t Resize(uint32_t target, api::IMessage* sink, bool extend);
    api::status_t OpenRoot();
    api::status_t MarkClean(bool clean);
    void FreeLookupInfo();

    struct ControlCall {
        const void* input;
        uint64_t inputSize;
        void* output;
        uint64_t outputSize;
        uint64_t* returned;
        CFSObject* object;
    };

    E2fs::e2fs_volume* m_vol = nullptr;
    LookupInfo* m_lookupHead = nullptr;
    uint32_t m_lookupCount = 0;
    ControlCall m_ctl{};
};

class CExtDir final : public CDir {
public:
    CExtDir(api::IMemoryManager* mm, CExtFileSystem* fs, uint32_t inode);
    ~CExtDir();

    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override { return m_inode; }
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) override;
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override { return api::ERR_NOTSUPPORTED; }

    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* linkTarget, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;
    api::status_t CreateSymlink(uint8_t encoding, const void* name, uint64_t length, const char* target,
                                uint64_t targetLength, uint64_t* id) override;
    api::status_t ReadLinkByName(uint8_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t GetLinkInfo(uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) override;
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open, CDir* newParent,
                         const void* newName, uint64_t newLength) override;
    // Slot 36: the inode of a name (0 when absent).
    virtual api::status_t LookupId(uint8_t encoding, const void* name, uint64_t length, uint32_t* inode,
                                   uint32_t followLink);

    // Looks a name up; on success the final inode is remembered under this
    // directory. holder (optional) keeps a reference to the inode's entry.
    api::status_t LookupChild(uint8_t encoding, const void* name, uint64_t length, uint32_t* inode,
                              E2fs::e2fs_inode_ref* holder, bool followLink);
    // The open child object of that inode and name, or a new one.
    api::status_t OpenChild(uint32_t inode, uint8_t encoding, const void* name, uint64_t length, bool directory,
                            CFSObject** out);
    api::status_t CreateObject(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t owner,
                               uint32_t group, const void* data, uint64_t dataLength, CFSObject** out);
    // Names the root with the inode's entry taken; for the volume's OpenRoot.
    api::status_t InitRoot();
    E2fs::e2fs_inode_ref* Ref() { return &m_ref; }
    CExtFileSystem* Fs() const { return m_fs; }

private:
    // Looks a name up following links and opens it; wanted: a kind, or 0 for either.
    api::status_t OpenKind(uint8_t encoding, const void* name, uint64_t length, int wanted, CFSObject** out);
    // Links (ino, type) under a UTF-8 name; a full directory is grown once.
    api::status_t LinkName(const char* name, uint32_t length, uint32_t ino, uint32_t type);
    // A name converted to UTF-8 (at most 255 bytes).
    api::status_t ToUtf8(uint8_t encoding, const void* name, uint64_t length, char* out, uint64_t* outLength);

    CExtFileSystem* m_fs;
    E2fs::e2fs_inode_ref m_ref;
    uint32_t m_inode;
};

class CExtFile final : public CFile {
public:
    CExtFile(api::IMemoryManager* mm, CExtFileSystem* fs, uint32_t inode);
    ~CExtFile();

    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override { return m_inode; }
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) override;
    api::status_t SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize, const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;
    api::status_t Allocate(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

    // Names the object under its parent and opens the library file.
    api::status_t OpenInode(CExtDir* parent, uint8_t encoding, const void* name, uint64_t length);

private:
    CExtFileSystem* m_fs;
    uint32_t m_inode;
    E2fs::e2fs_file* m_file = nullptr;
};

class CExtEntryNumerator final : public CEntryNumerator {
public:
    CExtEntryNumerator(api::IMemoryManager* mm) : CEntryNumerator(mm) {}
    ~CExtEntryNumerator();

    void Destroy() override { Delete(this); }
    api::status_t SetPosition(const uint64_t* position) override;
    void Reset() override;

    api::status_t Start(CExtDir* dir, uint64_t options);
    // The next matching entry into info.
    api::status_t Next(FSObjectInfo* info);

private:
    api::status_t LoadBlock();
    api::status_t Fill(const E2fs::e2fs_dir_entry* entry, FSObjectInfo* info);

    CExtFileSystem* m_fs = nullptr;
    E2fs::e2fs_volume* m_vol = nullptr;
    uint8_t* m_block = nullptr;
    char* m_mask = nullptr;
    uint64_t m_maskLength = 0;
    uint32_t m_dirInode = 0;
    E2fs::e2fs_icache_entry* m_dirEntry = nullptr;
    int64_t m_heldBlock = -1;
    uint64_t m_options = 0;
    bool m_restart = true;
};

} // namespace VORN::ExtFS

namespace VORN::ExtFS {

// The highest block in use + 1 (1 when no block above 0 is), from the
// volume's block bitmap, loaded first when absent. The shrink's floor and
// a checker service.
api::status_t GetLastUsedBlock(CExtFileSystem* fs, uint32_t* count);

// The resizer's feature and state checks (a refusal is printed to the sink),
// then ResizeExtfs with the progress hook; raw gets the resize's own result.
api::status_t ResizeExtfsChecked(E2fs::e2fs_volume* v, uint32_t* blocks, uint32_t flags, api::IMessage* sink,
                                 E2fs::e2fs_code* raw);

} // namespace VORN::ExtFS
