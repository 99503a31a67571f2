// The object model every file system of the library implements: the volume
// (CFileSystem), the objects on it (CFSObject, specialised as CFile and CDir),
// the directory enumerator (CEntryNumerator) and the object-information record.
//
// The interface classes have no virtual destructor. Slot 0 of each class is
// Destroy, which runs the destructor chain (derived part, then base part) and
// frees the object through the memory manager held by UMemBased, the first
// base, so the manager sits right after the table pointer. A concrete class
// implements Destroy as `Delete(this)` and keeps a public destructor; it is
// final, or declares its destructor virtual when other classes derive from
// it, so that Delete always ends the whole object.
//
// Names cross these interfaces as (encoding byte, pointer, length in units).
// The low five bits of the encoding select the form: 1 UTF-8, 8 and 16 locale
// bytes (one-byte units), 2 UTF-16LE and 4 the second 16-bit form (two-byte
// units). The bits 0x40 and 0x80 (ignore case) travel with the code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/status_fs.h"
#include "api/strings.h"
#include "api/time.h"

namespace VORN {

// --- vocabularies -----------------------------------------------------------------------

// Object kinds.
inline constexpr uint8_t FS_KIND_DIR = 1;
inline constexpr uint8_t FS_KIND_FILE = 2;

// Name limits in units.
inline constexpr uint32_t FS_MAX_LONG_NAME = 512;
inline constexpr uint32_t FS_MAX_SHORT_NAME = 12;

// Bytes per unit of a name encoding: 1 for 1, 8 and 16; 2 for 2 and 4; 0 for
// anything else (an unknown encoding). Case bits are ignored.
inline uint32_t FsNameUnitSize(uint32_t encoding) {
    switch (encoding & 0x1F) {
    case 1: case 8: case 16: return 1;
    case 2: case 4: return 2;
    default: return 0;
    }
}

// File-system type bits; a mask of them selects what the mount loop tries.
inline constexpr uint64_t FS_TYPE_NTFS = 0x2;
inline constexpr uint64_t FS_TYPE_FAT16 = 0x4;
inline constexpr uint64_t FS_TYPE_FAT32 = 0x8;
inline constexpr uint64_t FS_TYPE_EXFAT = 0x10;
inline constexpr uint64_t FS_TYPE_HFS = 0x20;
inline constexpr uint64_t FS_TYPE_EXT = 0x40;
inline constexpr uint64_t FS_TYPE_LSWAP = 0x80;
inline constexpr uint64_t FS_TYPE_FAT12 = 0x200;
inline constexpr uint64_t FS_TYPE_REFS3 = 0x1000;
inline constexpr uint64_t FS_TYPE_XFS = 0x2000;
inline constexpr uint64_t FS_TYPE_REFS1 = 0x4000;
inline constexpr uint64_t FS_TYPE_BTRFS = 0x8000;
inline constexpr uint64_t FS_TYPE_APFS = 0x10000;
inline constexpr uint64_t FS_TYPE_ISOFS = 0x200000; // a log module name only

// Display name of a type bit, null for bits without one.
const char* GetFsTypeName(uint64_t typeBit);
// Module log name of a type bit; "vorn" for bits without one.
const char* GetFsLogName(uint64_t typeBit);

// Attribute bits of FSObjectInfo::attributes. The low word holds the DOS values.
inline constexpr uint32_t FS_ATTR_READONLY = 0x1;
inline constexpr uint32_t FS_ATTR_HIDDEN = 0x2;
inline constexpr uint32_t FS_ATTR_SYSTEM = 0x4;
inline constexpr uint32_t FS_ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t FS_ATTR_ARCHIVE = 0x20;
inline constexpr uint32_t FS_ATTR_REPARSE = 0x400;      // symbolic links
inline constexpr uint32_t FS_ATTR_COMPRESSED = 0x800;
inline constexpr uint32_t FS_ATTR_ENCRYPTED = 0x4000;
inline constexpr uint32_t FS_ATTR_TOTALALLOC_VALID = 0x00800000;
inline constexpr uint32_t FS_ATTR_SUBDIRS_VALID = 0x01000000;
inline constexpr uint32_t FS_ATTR_DOS_FAMILY = 0x04000000;  // FAT, exFAT, NTFS and HFS+ on every object
inline constexpr uint32_t FS_ATTR_POSIX_VALID = 0x08000000; // owner, group and mode are meaningful
inline constexpr uint32_t FS_ATTR_NAMED_STREAMS = 0x10000000;
inline constexpr uint32_t FS_ATTR_XATTRS = 0x20000000;
inline constexpr uint32_t FS_ATTR_RESIDENT = 0x40000000;
inline constexpr uint32_t FS_ATTR_UNIX_FAMILY = 0x80000000;

// Presence flags of SetObjInfo and SetObjectInfo: which record fields to apply.
inline constexpr uint32_t FS_SET_ATTRIBUTES = 0x1;
inline constexpr uint32_t FS_SET_FLAGS = 0x2;
inline constexpr uint32_t FS_SET_WRITETIME = 0x4;
inline constexpr uint32_t FS_SET_CREATETIME = 0x8;
inline constexpr uint32_t FS_SET_ACCESSTIME = 0x10;
inline constexpr uint32_t FS_SET_CHANGETIME = 0x20;
inline constexpr uint32_t FS_SET_OWNER = 0x200; // owner, group, mode (and device number)
inline constexpr uint32_t FS_SET_DATASIZE = 0x400;

// Control codes of CFileSystem::IoControl common to the file systems. A code a
// file system does not know answers ERR_NOTSUPPORTED; an output that is absent
// or shorter than the format needs answers ERR_INVALIDARG.
inline constexpr uint64_t FSCTL_FS_TYPE = 1;           // out: u64 type bit
inline constexpr uint64_t FSCTL_VOLUME_BITMAP = 10;    // in: u32 first cluster; out: u32 first (rounded down to 8), u32 count, bitmap
inline constexpr uint64_t FSCTL_VERSION = 11;
inline constexpr uint64_t FSCTL_VOLUME_BYTES = 12;     // out: u64
inline constexpr uint64_t FSCTL_CLUSTER_TO_OFFSET = 13; // in: u32 cluster; out: u64 byte offset
inline constexpr uint64_t FSCTL_OFFSET_TO_CLUSTER = 14; // in: u64 byte offset
inline constexpr uint64_t FSCTL_DIRTY_GET = 16;
inline constexpr uint64_t FSCTL_DIRTY_SET = 17;
inline constexpr uint64_t FSCTL_DIRTY_CLEAR = 18;
inline constexpr uint64_t FSCTL_VOLUME_INFORMATION = 21; // out: FsVolumeInformation
inline constexpr uint64_t FSCTL_EXTEND_QUERY = 29;      // out: u64 largest size in bytes
inline constexpr uint64_t FSCTL_EXTEND = 30;            // in (24+ bytes): u64 new size at 0, api::IMessage* at 8
inline constexpr uint64_t FSCTL_SHRINK_QUERY = 33;      // out: u64 smallest size in bytes
inline constexpr uint64_t FSCTL_SHRINK = 34;            // in (24+ bytes): api::IMessage* at 0, u64 new size at 16
inline constexpr uint64_t FSCTL_GET_BADBLOCKS = 40;     // out: u32 count, then u32 first/u32 length runs
inline constexpr uint64_t FSCTL_SET_BADBLOCKS = 41;     // in: the same layout
inline constexpr uint64_t FSCTL_RETRIEVAL_POINTERS = 51; // in: object handle; out: u32 count, u32 first cluster, pairs
inline constexpr uint64_t FSCTL_GET_COMPRESSION = 55;   // in: object handle
inline constexpr uint64_t FSCTL_GET_SIZES = 89;         // in: object handle; out: 4 x u64
inline constexpr uint64_t FSCTL_OPEN_FORK = 140;        // in: object handle
inline constexpr uint64_t FSCTL_ENUM_INODES = 512;
inline constexpr uint64_t FSCTL_IO_STATISTICS = 19;     // out: 320 bytes of u64 counters
inline constexpr uint64_t FSCTL_WIPE = 32;              // in (optional, 24+ bytes): api::IMessage* at 0, FS_WIPE_* at 8, FsWipeFill at 16
inline constexpr uint64_t FSCTL_SIEVE = 38;
inline constexpr uint64_t FSCTL_TRIM = 44;              // in (40 bytes): handle at 0, u64 start, length and minimum run at 16, 24, 32
inline constexpr uint64_t FSCTL_SET_RETRIEVAL_POINTERS = 53;
inline constexpr uint64_t FSCTL_MOVE = 67;
inline constexpr uint64_t FSCTL_SET_SHORT_NAME = 79;
inline constexpr uint64_t FSCTL_GET_ATTRIBUTES = 95;

// Wipe options (FSCTL_WIPE) and its fill callback: it fills the buffer before
// each write (in-process callers only); without one zeros are written.
inline constexpr uint8_t FS_WIPE_TAILS = 0x1;
inline constexpr uint8_t FS_WIPE_FREE = 0x2;
using FsWipeFill = void (*)(uint8_t* buffer, uint64_t bytes);

// Output of FSCTL_VOLUME_INFORMATION (192 bytes, zero-filled before any
// field is written). A file system leaves 0 in the fields it has no value for.
struct FsVolumeInformation {
    char fsName[16];        // NUL-terminated when shorter than 16
    uint8_t label[128];     // in the volume's label encoding, NUL-terminated when shorter
    uint64_t volumeId;      // the first 8 bytes of the volume identifier
    uint64_t maxFileSize;   // bytes
    uint64_t maxFileSize2;  // a second size limit
    uint32_t maxNameLength; // bytes
    uint32_t flags;         // FS_VOLINFO_*
    uint64_t inodesUsed;
    uint64_t inodesTotal;
};
static_assert(sizeof(FsVolumeInformation) == 192);
static_assert(offsetof(FsVolumeInformation, volumeId) == 144);
static_assert(offsetof(FsVolumeInformation, maxFileSize) == 152);
static_assert(offsetof(FsVolumeInformation, maxFileSize2) == 160);
static_assert(offsetof(FsVolumeInformation, maxNameLength) == 168);
static_assert(offsetof(FsVolumeInformation, flags) == 172);
static_assert(offsetof(FsVolumeInformation, inodesUsed) == 176);
static_assert(offsetof(FsVolumeInformation, inodesTotal) == 184);
inline constexpr uint32_t FS_VOLINFO_CASE_SENSITIVE = 0x1;
inline constexpr uint32_t FS_VOLINFO_CASE_PRESERVED = 0x2;
inline constexpr uint32_t FS_VOLINFO_UNICODE = 0x4;
inline constexpr uint32_t FS_VOLINFO_READONLY = 0x80000;
inline constexpr uint32_t FS_VOLINFO_JOURNAL_PENDING = 0x40000000;
inline constexpr uint32_t FS_VOLINFO_NOT_CLEAN = 0x80000000;

// --- object-information record ------------------------------------------------------------

// Filled by GetInfo, FindNext and GetObjectInfo; callers zero it first. It
// never reaches a disk. The name fields hold a UTF-16 name of up to 256 units
// or the bytes of a byte-encoded name, each followed by one NUL unit.
struct FSObjectInfo {
    uint64_t id;
    uint64_t creationTime;     // 100 ns units since 1601-01-01
    uint64_t accessTime;
    uint64_t writeTime;        // content modification
    uint64_t changeTime;       // attribute or metadata modification
    uint64_t allocatedSize;
    uint64_t dataSize;
    uint64_t validSize;
    uint64_t totalAllocated;   // with FS_ATTR_TOTALALLOC_VALID
    uint32_t attributes;
    uint32_t fsFlags;          // ext inode flags, HFS+ owner/administrator flags, APFS BSD flags
    uint32_t entryCount;       // where the format keeps one (HFS+ valence)
    uint32_t subdirCount;      // with FS_ATTR_SUBDIRS_VALID
    uint32_t owner;
    uint32_t group;
    uint32_t device;           // minor & 0xFF | major << 8 | (minor & ~0xFF) << 12
    uint16_t mode;             // POSIX type and permission bits
    uint16_t linkCount;
    uint16_t fsSpecific;       // ext: low 16 bits of the inode generation
    uint16_t longNameLength;   // units
    uint16_t shortNameLength;  // units
    uint16_t longName[257];
    uint16_t shortName[13];
    uint8_t longNameEncoding;
    uint8_t shortNameEncoding;

    uint8_t* LongNameBytes() { return reinterpret_cast<uint8_t*>(longName); }
    uint8_t* ShortNameBytes() { return reinterpret_cast<uint8_t*>(shortName); }
};
// The fields end at byte 652; alignment pads the record to 656. Allocate it
// by sizeof, never by a literal.
inline constexpr uint64_t FS_OBJECT_INFO_FIELD_BYTES = 652;
static_assert(offsetof(FSObjectInfo, attributes) == 72);
static_assert(offsetof(FSObjectInfo, fsFlags) == 76);
static_assert(offsetof(FSObjectInfo, mode) == 100);
static_assert(offsetof(FSObjectInfo, longNameLength) == 106);
static_assert(offsetof(FSObjectInfo, longName) == 110);
static_assert(offsetof(FSObjectInfo, shortName) == 624);
static_assert(offsetof(FSObjectInfo, shortNameEncoding) + 1 == FS_OBJECT_INFO_FIELD_BYTES);
static_assert(sizeof(FSObjectInfo) == 656);

// --- mapping record -----------------------------------------------------------------------------

// Answer of CFile::GetMap: the first device extent of a byte range of a file.
struct FsMapInfo {
    int64_t deviceOffset;   // bytes; FS_MAP_HOLE, FS_MAP_INLINE or FS_MAP_COMPRESSED
    uint64_t length;        // bytes mapped from deviceOffset on
    uint64_t size1;         // two size words, as each file system defines them
    uint64_t size2;
    uint64_t runOffset;     // where a file system reports it: the position's offset in its run
    uint64_t flags;         // FS_MAP_ALLOCATED
};
static_assert(sizeof(FsMapInfo) == 48);
inline constexpr int64_t FS_MAP_HOLE = -1;       // a hole, or no device blocks
inline constexpr int64_t FS_MAP_INLINE = -2;     // the data are kept inside the inode
inline constexpr int64_t FS_MAP_COMPRESSED = -3; // the data are stored compressed
inline constexpr uint64_t FS_MAP_ALLOCATED = 0x1; // the call allocated new space
// GetMap flag.
inline constexpr uint32_t FS_GETMAP_ALLOCATE = 0x1;

// --- memory base ----------------------------------------------------------------------------

// Holds the memory manager an object was allocated from; the object and every
// buffer it owns go back through it.
template <class T>
class UMemBased {
public:
    api::IMemoryManager* GetMemoryManager() const { return m_memMgr; }

    // A new zero-filled object of class D (derived from T) from mm; the
    // manager is the first constructor argument. Null when mm is null or the
    // allocation fails.
    template <class D, class... A>
    static D* New(api::IMemoryManager* mm, A&&... args) {
        if (!mm) return nullptr;
        void* p = mm->Alloc(sizeof(D), api::MEM_ZERO);
        if (!p) return nullptr;
        return ::new (p) D(mm, std::forward<A>(args)...);
    }

protected:
    explicit UMemBased(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~UMemBased() = default;

    // Runs the destructor chain of obj and frees it through its manager.
    template <class D>
    static void Delete(D* obj) {
        if (!obj) return;
        api::IMemoryManager* mm = obj->GetMemoryManager();
        obj->~D();
        if (mm) mm->Free(obj);
    }

    api::IMemoryManager* m_memMgr;
};

class CDir;
class CFile;
class CFileSystem;
class CEntryNumerator;
class CFSObject;

// Link of an object in its parent's list of open children (circular, an empty
// list points to itself).
struct FsLink {
    FsLink* next;
    FsLink* prev;
};

// Callback of the open-tree walks; a non-zero answer stops the walk.
using FsObjectCallback = uint8_t (*)(CFSObject* object, void* context);

// --- objects ----------------------------------------------------------------------------------

class CFSObject : public UMemBased<CFSObject> {
public:
    // Slot operations. Arguments of the named-stream slots: the stream name
    // (encoding, pointer, units), a byte offset, the data and the bytes moved.
    virtual void Destroy() = 0;                                                              // 0
    // Base: fills the name fields.
    virtual api::status_t GetInfo(FSObjectInfo* info);                                       // 1
    virtual api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) = 0;        // 2
    virtual uint64_t GetId() = 0;                                                            // 3
    // Base: the parent's GetId for index 0, all ones otherwise.
    virtual uint64_t GetParentId(uint32_t linkIndex);                                        // 4
    // Base: the long name; null (outs untouched) for the short name.
    virtual const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length);        // 5
    // Writes the object back; with release set the object is destroyed afterwards.
    virtual api::status_t Flush(uint32_t release) = 0;                                       // 6
    virtual api::status_t ListStreams(void* buffer, uint64_t size, uint64_t* used, uint8_t* flag); // 7
    virtual api::status_t ReadStream(uint8_t encoding, const void* name, uint64_t nameLength,
                                     const uint64_t* offset, void* buffer, uint64_t length,
                                     uint64_t* transferred);                                 // 8
    virtual api::status_t WriteStream(uint8_t encoding, const void* name, uint64_t nameLength,
                                      const uint64_t* offset, const void* buffer, uint64_t length,
                                      uint64_t* transferred);                                // 9
    virtual api::status_t DeleteStream(uint8_t encoding, const void* name, uint64_t nameLength); // 10
    virtual api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used);               // 11
    virtual api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                uint64_t* outSize);                                          // 12
    virtual api::status_t SetEa(const char* name, uint64_t nameLength, const void* value,
                                uint64_t valueLength, uint32_t flags);                       // 13
    // Symbolic-link target.
    virtual api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length);           // 14

    // Names. Init stores kind and parent, links the object at the head of the
    // parent's list for its kind, then stores the names: a long name is
    // required (at most 512 units), a short name is kept only when usable (at
    // most 12 units, known encoding), otherwise silently dropped.
    api::status_t Init(CDir* parent, uint8_t longEncoding, const void* longName, uint8_t kind,
                       uint64_t longLength, uint8_t shortEncoding, const void* shortName,
                       uint64_t shortLength);
    api::status_t SetLongName(uint8_t encoding, const void* name, uint64_t length);
    api::status_t SetShortName(uint8_t encoding, const void* name, uint64_t length);
    // Takes a long name the caller allocated from this object's memory
    // manager ((length + 1) units, the last one zero): for a change that
    // must follow a committed one without failing for want of memory.
    void AdoptLongName(uint8_t encoding, void* name, uint16_t length);
    const void* GetNameRef(uint8_t* encoding, bool shortName, uint64_t* length) const;
    // OK when equal, ERR_DECODE when not (a name in another encoding is
    // converted into the long name's encoding first).
    api::status_t CompareName(api::IStringManager* sm, uint8_t encoding, const void* name,
                              uint64_t length);
    // First open child of that name: selector 0 files, > 0 directories, < 0 files then directories.
    CFSObject* FindOpenChild(api::IStringManager* sm, uint8_t encoding, const void* name, uint64_t length,
                             int32_t selector);

    // The tree of open objects.
    uint64_t ForEachOpenDir(FsObjectCallback callback, void* context, uint8_t* stop);
    uint64_t ForEachOpenFile(FsObjectCallback callback, void* context, uint8_t* stop);
    // Whether an address is this object or an open object below it; the
    // address is only compared, never followed.
    bool IsOpenBelow(const void* object);
    // This object or an open directory or file below it with that id, or null.
    CFSObject* FindOpenById(uint64_t id);
    void DetachChildren();
    // Relinks the object under a new parent (head of the list for its kind).
    void MoveTo(CDir* newParent);
    api::status_t FlushOpenChildren();
    void CloseLostChildren(api::ILog* log);
    bool HasOpenChildren() const;
    // First open child of a kind and the next one in the same list; null at the end.
    CFSObject* FirstOpenChild(uint8_t kind) const;
    CFSObject* NextOpenSibling() const;

    // Path of the object for log lines: answers the
    // length in UTF-8 bytes and writes the text with its NUL when it fits.
    static uint64_t GetPath(CFSObject* object, api::IStringManager* sm, char* buffer, uint64_t size);

    // Reference count, kept by the volume API and CloseAll.
    int32_t GetRefCount() const { return m_refCount; }
    int32_t AddRef() { return ++m_refCount; }
    int32_t DropRef() { return --m_refCount; }
    void AdjustRefCount(int32_t delta) { m_refCount += delta; }
    // References of holders by id (OpenById): part of the count, but they
    // hold no chain through the parents, so chain arithmetic leaves them out.
    int32_t GetIdRefCount() const { return m_idRefCount; }
    int32_t GetChainRefCount() const { return m_refCount - m_idRefCount; }
    void AddIdRef() {
        ++m_refCount;
        ++m_idRefCount;
    }
    // A holder by id lets go (Flush with release of an object with id
    // references): while others hold the object it is only written back; at
    // the last reference it closes through its parent, or by itself when it
    // has none, unless keep is set (the root lives with the mount) or open
    // objects below it are still referenced.
    api::status_t ReleaseIdRef(bool keep);
    // Whether an open object below this one still has references: a
    // directory closed under it would leave it without its parent.
    bool HoldsReferencedBelow();
    // For closes that end everything (unmount): the object goes whatever
    // its holders.
    void ForgetRefs() {
        m_refCount = 0;
        m_idRefCount = 0;
    }

    CDir* GetParentDir() const { return m_parent; }
    uint8_t GetKind() const { return m_kind; }
    uint8_t GetLongNameEncoding() const { return m_longEncoding; }
    uint16_t GetLongNameLength() const { return m_longLength; }

protected:
    explicit CFSObject(api::IMemoryManager* mm);
    // Frees the names and unlinks the object from its parent.
    ~CFSObject();

    static CFSObject* FromLink(const FsLink* link);
    FsLink* ListFor(uint8_t kind);
    void Unlink();
    void FreeLongName();
    void FreeShortName();
    // Each object visited counts; answers the calls made.
    uint64_t WalkOpen(bool files, FsObjectCallback callback, void* context, uint8_t* stop);

    CDir* m_parent;
    FsLink m_link;
    int32_t m_refCount;
    int32_t m_idRefCount; // of m_refCount
    void* m_longName;
    void* m_shortName;
    uint16_t m_longLength;
    uint16_t m_shortLength;
    uint8_t m_kind;
    uint8_t m_longEncoding;
    uint8_t m_shortEncoding;
    FsLink m_openFiles;
    FsLink m_openDirs;
};

class CFile : public CFSObject {
public:
    // Each out may be null.
    virtual api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) = 0; // 15
    // The two further sizes may be null.
    virtual api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize,
                                  const uint64_t* validSize) = 0;                            // 16
    virtual api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer,
                               uint64_t length) = 0;                                         // 17
    virtual api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer,
                                uint64_t length) = 0;                                        // 18
    // Maps the byte range of *length bytes at *offset to its first device
    // extent. flags: FS_GETMAP_ALLOCATE fills holes.
    virtual api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags,
                                 FsMapInfo* map);                                            // 19
    // Reserves space for a byte range; the flags are the file system's. Base:
    // GetMap with FS_GETMAP_ALLOCATE.
    virtual api::status_t Allocate(const uint64_t* offset, const uint64_t* length, uint32_t flags,
                                   FsMapInfo* map);                                          // 20

protected:
    explicit CFile(api::IMemoryManager* mm) : CFSObject(mm) {}
    ~CFile() = default;
};

class CDir : public CFSObject {
public:
    // Every name below is (encoding, pointer, length in units).
    virtual api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out); // 15
    // A special object: mode (type and permissions), device number, UTF-8 link target (or null).
    virtual api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                        uint32_t device, const char* linkTarget, CFSObject** out); // 16
    virtual api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out); // 17
    // ERR_NOFILEEXISTS when absent or not a directory.
    virtual api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out); // 18
    // Base: the child's Flush with release.
    virtual api::status_t CloseDir(CDir* child);                                             // 19
    virtual api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out); // 20
    // ERR_NOFILEEXISTS when absent or not a file.
    virtual api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out); // 21
    virtual api::status_t CloseFile(CFile* child);                                           // 22
    virtual api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length,
                                        const FSObjectInfo* info, uint32_t present);          // 23
    virtual api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                                      uint32_t followLink);                                  // 24
    // Target in UTF-8 bytes.
    virtual api::status_t CreateSymlink(uint8_t encoding, const void* name, uint64_t length,
                                        const char* target, uint64_t targetLength, uint64_t* id); // 25
    virtual api::status_t ReadLinkByName(uint8_t encoding, const void* name, uint64_t length, void* buffer,
                                         uint64_t size, uint64_t* outLength);                // 26
    // ERR_NOTSYMLINK when the child is not a symbolic link.
    virtual api::status_t GetLinkInfo(uint8_t encoding, const void* name, uint64_t length);   // 27
    // open: the child's open object or null.
    virtual api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) = 0; // 28
    virtual api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name,
                                     uint64_t length);                                       // 29
    virtual api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) = 0;       // 30
    // ERR_NOFILEEXISTS after the last entry.
    virtual api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) = 0;     // 31
    // ERR_NOFILEEXISTS when absent.
    virtual api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length,
                                        FSObjectInfo* info) = 0;                             // 32
    // The new name is in the old name's encoding; open: the child's open object or null.
    virtual api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                                 CDir* newParent, const void* newName, uint64_t newLength) = 0; // 33
    // Base: counts by enumeration ("." and ".." skipped). Each out may be null.
    virtual api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount); // 34
    virtual uint64_t QueryState();                                                           // 35

protected:
    explicit CDir(api::IMemoryManager* mm) : CFSObject(mm) {}
    // Detaches the open children, then the object part frees the names and unlinks.
    ~CDir();
};

class CEntryNumerator : public UMemBased<CEntryNumerator> {
public:
    virtual void Destroy() = 0;                                                              // 0
    virtual uint64_t GetPosition();                                                          // 1
    virtual api::status_t SetPosition(const uint64_t* position) = 0;                         // 2
    virtual void Reset();                                                                    // 3

protected:
    explicit CEntryNumerator(api::IMemoryManager* mm) : UMemBased(mm), m_position(0) {}
    ~CEntryNumerator() = default;

    uint64_t m_position; // opaque cursor of the file system; 0 = start
};

// --- the volume ------------------------------------------------------------------------------

// Factory of one file-system type: a new zero-filled volume object with the
// services stored, or null when memory runs out.
using FsFactory = CFileSystem* (*)(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log);

class CFileSystem : public UMemBased<CFileSystem> {
public:
    virtual void Destroy() = 0;                                                              // 0
    // Mounts: OK, ERR_NOTRECOGNIZED when the devices do not hold this type,
    // another status when they do but cannot be mounted. Sets *outFlags to 0
    // before the work (outFlags may be null).
    virtual api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                               uint64_t* outFlags) = 0;                                      // 1
    // Base: stores the options.
    virtual api::status_t ReInit(uint64_t options, uint64_t* outFlags);                      // 2
    // flag 1 from CloseAll and the volume API, 0 from unmount. Base: the open tree, then the root.
    virtual api::status_t Flush(uint32_t flag);                                              // 3
    virtual api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                        void* serial, uint64_t serialSize, uint64_t* serialLength,
                                        uint8_t labelEncoding, void* label, uint64_t labelSize,
                                        uint32_t* state, uint32_t* sectorSize) = 0;          // 4
    // state: 0 unchanged, 1 dirty, other values clean.
    virtual api::status_t SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                        const void* label, uint32_t state) = 0;              // 5
    virtual api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                    uint64_t outputSize, uint64_t* returned) = 0;            // 6
    // *id may be replaced when a symbolic link is followed.
    virtual api::status_t OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out); // 7
    virtual const char* GetFsName() = 0;                                                     // 8
    virtual api::status_t GetParent(CFSObject* object, CDir** parent);                      // 9

    // Closes everything still open below the root and the root itself.
    void CloseAll();
    // The object's path in the volume's text buffer (cut to 511 bytes), "" when none.
    const char* ObjectNameToText(CFSObject* object);
    // A UTF-16 name as UTF-8 in buffer (256 bytes) or, when null, in the
    // volume's text buffer (512 bytes); "" when it cannot be converted.
    const char* NameToText(const uint16_t* name, uint64_t length, char* buffer);

    CDir* GetRoot() const { return m_root; }
    CDir* GetCurrentDir() const { return m_current; }
    void SetCurrentDir(CDir* dir) { m_current = dir; }
    api::IStringManager* GetStringManager() const { return m_strMgr; }
    api::ITime* GetTimeService() const { return m_time; }
    api::ILog* GetLog() const { return m_log; }
    api::IDeviceRWBlock* GetDevice() const { return m_device; }
    api::IDeviceRWBlock** GetDevices() const { return m_devices; }
    uint32_t GetDeviceCount() const { return m_deviceCount; }
    uint64_t GetOptions() const { return m_options; }

    static constexpr uint64_t kTextBufferSize = 512;
    static constexpr uint64_t kCallerTextSize = 256;

protected:
    CFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log);
    // CloseAll, then frees the text buffer and the device array. A file
    // system whose objects need its own state to close calls CloseAll in its
    // own destructor first.
    ~CFileSystem();

    // For Init: keeps a copy of the device array, the first device, the count
    // and the options. ERR_INVALIDARG without devices, ERR_NOMEMORY.
    api::status_t StoreDevices(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options);
    char* TextBuffer();
    // Whether an object handle from a caller names an object open on this
    // volume (the root or an open object below it).
    bool IsOpenObject(const void* handle);

    char* m_textBuffer;
    CDir* m_root;
    CDir* m_current;
    api::IStringManager* m_strMgr;
    api::ITime* m_time;
    api::ILog* m_log;
    api::IDeviceRWBlock* m_device;
    api::IDeviceRWBlock** m_devices;
    uint32_t m_deviceCount;
    uint64_t m_options;
};

// Closes any object through its Flush with release; ERR_INVALIDARG without one.
api::status_t CloseObject(CFSObject* object);
// CFSObject::GetPath for the volume API's users.
uint64_t GetObjectPath(CFSObject* object, api::IStringManager* sm, char* buffer, uint64_t size);
// A name as text for a log line: 16-bit names through the volume's NameToText,
// byte names as they are when length is negative or the name ends at length, "" otherwise.
const char* NameToTextOrSelf(CFileSystem* volume, uint8_t encoding, const void* name, int64_t length);

} // namespace VORN
