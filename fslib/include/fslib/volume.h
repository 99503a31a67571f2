// The volume API: the library's front door for a program that holds block
// devices and wants files. A caller allocates a CVolume (zero-filled or
// value-initialised), initialises it from its registry, mounts one or more
// devices with a mask of file-system type bits, then works with paths, file
// handles and find handles.
//
// Reference discipline: every object handed out (a handle's file, a find
// handle's directory, the current directory, an object from OpenObject) holds
// one reference on itself and on every ancestor up to and including the root;
// the mount holds one more on the root. ReleaseObject undoes one such chain.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/message.h"
#include "fslib/fsobject.h"

namespace VORN {

// Services a volume works with; a volume can be initialised from another's.
struct FsServices {
    api::IMemoryManager* memMgr;
    api::IStringManager* strMgr;  // 0xFB02
    api::ILog* log;               // 0xFB05
    api::IMessage* message;       // 0xFB04
    api::ITime* time;             // 0xFB03
};

struct FsHandleLink {
    FsHandleLink* next;
    FsHandleLink* prev;
};

// An open file: its position and its file object.
struct FileHandle {
    uint64_t position;
    CFile* file;
    FsHandleLink link;
};
static_assert(sizeof(FileHandle) == 32);

// An open enumeration of a directory.
struct FindHandle {
    CEntryNumerator* enumerator;
    CDir* dir;
    FsHandleLink link;
};

// Flags of CVolume::OpenFile.
inline constexpr uint32_t FS_OPEN_CREATE = 0x1;      // create when absent
inline constexpr uint32_t FS_OPEN_TRUNCATE = 0x2;    // size 0 when present
inline constexpr uint32_t FS_OPEN_CREATE_NEW = 0x4;  // create only; ERR_ALREADYEXISTS when present

// Modes of CVolume::Seek.
inline constexpr uint32_t FS_SEEK_ADD = 0;  // position += offset
inline constexpr uint32_t FS_SEEK_END = 1;  // position = data size; the offset is not used
inline constexpr uint32_t FS_SEEK_SET = 2;  // position = offset

// The mount loop's table of factories, one per type bit from 0x2 to 0x10000.
// ERR_INVALIDARG for any other value; a null factory empties the slot.
api::status_t SetFsFactory(uint64_t typeBit, FsFactory factory);
FsFactory GetFsFactory(uint64_t typeBit);

// LZNT1 for callers of the library: the codec's functions, arguments unchanged.
int32_t ApiLznt1GetWorkspaceSize(uint32_t engine, uint32_t* size);
int32_t ApiLznt1Compress(void* context, uint32_t engine, const uint8_t* input, uint32_t inputLen,
                         uint8_t* output, uint32_t outputCap, uint32_t* compressedLen, void* workspace);
int32_t ApiLznt1Decompress(void* context, uint8_t* output, uint32_t outputCap, const uint8_t* input,
                           uint32_t inputLen, uint32_t* uncompressedLen);

class CVolume {
public:
    // --- set-up ---
    // Asks the registry (when given) for 0xFB02, 0xFB04, 0xFB03, 0xFB05 and
    // 0xFB02 again, in that order; absent services stay absent.
    void Init(api::IMemoryManager* mm, api::IInterface* registry);
    void InitFrom(api::IMemoryManager* mm, const FsServices* services);
    const FsServices* GetServices() const { return &m_services; }
    CFileSystem* GetFileSystem() const { return m_fs; }
    api::ILog* GetModuleLog() const { return m_moduleLog; }

    // --- mounting ---
    // ERR_INVALIDARG without time service, devices or string manager.
    api::status_t Mount(api::IDeviceRWBlock** devices, uint32_t count, uint64_t typeMask, uint64_t* outType,
                        uint64_t options, uint64_t* outFlags);
    // Offers the devices to every type of the mask in ascending bit order: OK
    // mounted, ERR_NOTRECOGNIZED when no type took them, any other status of a
    // type's Init stops the loop.
    api::status_t MountTypes(uint64_t typeMask, api::IDeviceRWBlock** devices, uint32_t count, api::ITime* time,
                             api::ILog* log, uint64_t* outType, uint64_t options, uint64_t* outFlags);
    void Unmount();
    // Works on a file system that a caller mounted through another handle:
    // one reference on its root while borrowed. ReturnFileSystem drops it and
    // forgets the file system, so that Unmount leaves it mounted.
    api::status_t BorrowFileSystem(CFileSystem* fs);
    void ReturnFileSystem();

    // --- objects and paths (paths are NUL-terminated text in the encoding) ---
    // Without lastName every component is opened as a directory and the last
    // one answered; with lastName the directory holding the last component is
    // answered and the component copied into nameBuffer (NUL unit included,
    // length in units in *nameLength). "/" with lastName gives the root and ".".
    api::status_t Lookup(uint8_t encoding, const void* path, CDir** out, bool lastName, void* nameBuffer,
                         uint64_t nameBufferSize, uint64_t* nameLength);
    api::status_t OpenObject(uint8_t encoding, const void* path, CDir** out);
    api::status_t ReleaseObject(CFSObject* object);
    // One reference on every object from object up to ancestor.
    api::status_t AddRefPath(CFSObject* object, CFSObject* ancestor);
    api::status_t ChangeDirectory(uint8_t encoding, const void* path);
    bool SetCurrentObject(CDir* dir);
    // The current directory's path, cut to fit, always NUL-terminated;
    // *length is the full length in units.
    api::status_t GetCurrentDirectory(uint8_t encoding, void* buffer, uint64_t size, uint64_t* length,
                                      bool shortNames = false);
    api::status_t GetCurrentDirectoryShort(uint8_t encoding, void* buffer, uint64_t size, uint64_t* length) {
        return GetCurrentDirectory(encoding, buffer, size, length, true);
    }
    api::status_t GetObjectInfo(uint8_t encoding, const void* path, FSObjectInfo* info);
    api::status_t GetInfoOfObject(CFSObject* object, FSObjectInfo* info);

    // --- path operations ---
    api::status_t DeleteFile(uint8_t encoding, const void* path);
    // Moves the open object's reference count to the new parent's chain.
    api::status_t Rename(uint8_t encoding, const void* oldPath, const void* newPath);
    // out (may be null) receives the new directory without a reference.
    api::status_t CreateDirectory(uint8_t encoding, const void* path, CDir** out);
    api::status_t DeleteDirectory(uint8_t encoding, const void* path);
    // Deletes the directory name of parent with everything below it.
    api::status_t DeleteTree(CDir* parent, uint8_t encoding, const void* name, uint64_t length);
    api::status_t GetAttributes(uint8_t encoding, const void* path, uint32_t* attributes, uint32_t* flags);
    api::status_t GetTimes(uint8_t encoding, const void* path, uint64_t* creation, uint64_t* access,
                           uint64_t* write);
    api::status_t SetTimes(uint8_t encoding, const void* path, const uint64_t* creation, const uint64_t* access,
                           const uint64_t* write);
    api::status_t SetAttributes(uint8_t encoding, const void* path, uint32_t attributes);

    // --- files ---
    api::status_t OpenFile(FileHandle** out, uint8_t encoding, const void* path, uint32_t flags);
    api::status_t CloseFile(FileHandle* handle);
    api::status_t Read(uint64_t* transferred, void* buffer, uint64_t length, FileHandle* handle);
    api::status_t Write(uint64_t* transferred, const void* buffer, uint64_t length, FileHandle* handle);
    api::status_t Seek(FileHandle* handle, const uint64_t* offset, uint32_t mode);
    api::status_t GetPosition(FileHandle* handle, uint64_t* position);
    api::status_t SetFileSize(FileHandle* handle);
    // 1 at or past the end (or when the size cannot be read), 0 before it,
    // ERR_FS_BADHANDLE for an unknown handle.
    uint32_t IsEndOfFile(FileHandle* handle);
    api::status_t FlushFile(FileHandle* handle);
    bool IsFileHandle(const void* pointer) const;
    bool IsFindHandle(const void* pointer) const;

    // --- enumeration ---
    // Enumerates the directory that holds the path's last component (which
    // is not applied as a pattern): "/dir/*" and "/dir/" enumerate /dir, "/dir" the root.
    api::status_t FindFirst(uint8_t encoding, const void* path, FSObjectInfo* info, FindHandle** out,
                            uint64_t options);
    api::status_t FindNext(FindHandle* handle, FSObjectInfo* info);
    api::status_t FindClose(FindHandle** handle);
    // Closes the first find handle on dir: ERR_FINDHANDLECLOSED, or OK when none.
    api::status_t CloseFindOn(CDir* dir);

    // --- volume ---
    api::status_t Flush();
    api::status_t FlushTree(CFSObject* object);
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                void* serial, uint64_t serialSize, uint64_t* serialLength, uint8_t labelEncoding,
                                void* label, uint64_t labelSize, uint32_t* state, uint32_t* sectorSize);
    api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding, const void* label,
                                uint32_t state);
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned);
    api::status_t QueryVolumeInfo(uint32_t* state);

    static constexpr uint64_t kPathNameBuffer = 512;   // last names of the path operations
    static constexpr uint64_t kFindNameBuffer = 1024;  // last names of FindFirst and GetObjectInfo
    static constexpr uint64_t kMaxComponentBytes = 511;

private:
    // A resolved path: the directory holding the last component and its name.
    struct Resolved {
        CDir* parent = nullptr;
        uint64_t length = 0;
        alignas(8) uint8_t name[kFindNameBuffer];
    };
    api::status_t ResolveLast(uint8_t encoding, const void* path, Resolved* r, uint64_t bufferSize);
    api::status_t Finish(CFSObject* chain, api::status_t st);
    api::status_t CloseChild(CDir* parent, CFSObject* child);
    // Drops one reference; at 0 the parent closes the object.
    api::status_t DropAndClose(CFSObject* object);
    void AdjustChain(CFSObject* from, CFSObject* to, int32_t delta);
    // After an unlink of `open` (count handle references) below parent: when
    // the file system let go of it, its handles give back the chains they
    // held through parent and move to the let-go list.
    void LetGoIfDetached(CDir* parent, CFSObject* open, int32_t count);
    // Whether the handle is on the let-go list (it holds no chain).
    bool LetGo(const FileHandle* h) const;
    // A handle on either list.
    FileHandle* FindFileHandle(const void* pointer) const;
    FindHandle* FindFindHandle(const void* pointer) const;
    void CloseFind(FindHandle* h);
    void FreeDevices();
    void ResetLists();

    api::IMemoryManager* m_memMgr;   // device array and handles
    FsServices m_services;
    api::ILog* m_moduleLog;          // the child log of the type being (or last) mounted
    api::IStringManager* m_fsStrMgr; // handed to the file systems, used by path resolution
    CFileSystem* m_fs;
    FsHandleLink m_fileHandles;      // new handles at the head
    FsHandleLink m_letGoHandles;     // handles of files let go at unlink: no chain held
    FsHandleLink m_findHandles;      // new handles at the tail
    api::IDeviceRWBlock** m_devices;
    uint32_t m_deviceCount;
};

} // namespace VORN
