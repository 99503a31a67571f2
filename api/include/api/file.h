// Files of the host and the file service that opens, creates, lists, renames
// and deletes them (service id 0xFB08). Paths are UTF-8; offsets are passed by
// pointer and never advanced by the callee.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/status.h"

namespace api {

// Flags of IFile::ReadEx and IFile::WriteEx.
inline constexpr uint32_t FILE_FLAG_PREFETCH = 0x40000000; // ReadEx: announce only, no data moved
inline constexpr uint32_t FILE_FLAG_ZERO     = 0x80000000; // WriteEx: write zeros, the buffer is ignored

// Open flags of IFileIo::Open. Bit 0 creates (truncating an existing file);
// else bit 1 opens, creating a missing file; neither opens an existing file.
inline constexpr uint32_t FILE_OPEN_CREATE       = 0x1;
inline constexpr uint32_t FILE_OPEN_ALWAYS       = 0x2;
inline constexpr uint32_t FILE_ACCESS_READ       = 0x100;
inline constexpr uint32_t FILE_ACCESS_WRITE      = 0x200;
inline constexpr uint32_t FILE_ACCESS_READ_WRITE = 0x300;
// The values callers use.
inline constexpr uint32_t FILE_CREATE_RW = 769;    // create and truncate, read and write
inline constexpr uint32_t FILE_OPEN_RW   = 772;    // open an existing file, read and write
inline constexpr uint32_t FILE_OPEN_RO   = 1284;   // open an existing file, read only

// Attributes of FileInformation.
inline constexpr uint32_t FILE_ATTR_READONLY  = 0x1;   // the owner may not write
inline constexpr uint32_t FILE_ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTR_SYMLINK   = 0x400;

inline constexpr size_t FILE_NAME_SIZE = 1026;

// One file or directory entry. Times are in 100-nanosecond units since
// 1601-01-01 (whole seconds).
struct FileInformation {
    uint64_t changeTime;        // last status change
    uint64_t modificationTime;
    uint64_t accessTime;
    uint64_t size;              // bytes
    uint32_t attributes;        // FILE_ATTR_*
    uint16_t nameLength;        // bytes, without the terminator
    char name[FILE_NAME_SIZE];  // last path component, UTF-8, NUL-terminated
};
static_assert(offsetof(FileInformation, attributes) == 32 && offsetof(FileInformation, name) == 38);

// Free space and identity of the volume that holds a path.
struct VolumeSpaceInformation {
    uint64_t availableBlocks;   // to unprivileged users
    uint64_t totalBlocks;
    uint64_t blockSize;         // the file system's fragment size
    uint64_t sectorSize;        // always 512
    char serialNumber[16];      // UTF-8, NUL-terminated; filled only for root
    uint16_t deviceNameLength;  // length of the device name + 1
    char deviceName[256];       // for example /dev/sda1, NUL-terminated
};
static_assert(offsetof(VolumeSpaceInformation, serialNumber) == 32 &&
              offsetof(VolumeSpaceInformation, deviceName) == 50);

// A file handed out by IFileIo::Open. One thread at a time.
class IFile {
public:
    virtual status_t Close() = 0;                                                  // 0: closes and destroys
    virtual status_t GetSize(uint64_t* size) = 0;                                  // 1
    virtual status_t SetSize(const uint64_t* size) = 0;                            // 2
    virtual status_t Read(const uint64_t* offset, void* buffer, uint64_t length) = 0; // 3
    // done (may be null) receives the bytes read; FILE_FLAG_PREFETCH moves no data.
    virtual status_t ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                            uint32_t flags) = 0;                                   // 4
    virtual status_t Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) = 0; // 5
    virtual status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) = 0; // 6
    // done (may be null) receives the bytes written; FILE_FLAG_ZERO writes zeros.
    virtual status_t WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                             uint32_t flags) = 0;                                  // 7
    virtual status_t Zero(const uint64_t* offset, uint64_t length) = 0;            // 8
    virtual status_t Flush() = 0;                                                  // 9: data through to the disk
    // Each time is stored when its pointer is given.
    virtual status_t GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) = 0; // 10
    virtual status_t GetInfo(FileInformation* info) = 0;                           // 11
protected:
    ~IFile() = default;
};

// The file service. It keeps its lists without a lock: one caller at a time.
class IFileIo {
public:
    // Mounts a network share; number receives the connection's number.
    virtual status_t AddNetConnection(const char* share, const char* user, const char* password,
                                      uint32_t* number) = 0;                       // 0
    virtual status_t RemoveNetConnection(uint32_t number, uint8_t force) = 0;      // 1
    // options: a connection string of open options, may be null or empty.
    virtual status_t Open(const char* path, const char* options, uint32_t flags, IFile** file) = 0; // 2
    virtual status_t Exists(const char* path, int32_t* exists) = 0;                // 3
    // A directory is deleted with all its contents.
    virtual status_t Delete(const char* path) = 0;                                 // 4
    // Every missing level is created.
    virtual status_t CreateDirectory(const char* path) = 0;                        // 5
    virtual status_t Rename(const char* oldPath, const char* newPath) = 0;         // 6
    // mask: a directory path and a name mask with "*" and "?", as in dir/*.vhd.
    virtual status_t OpenDir(const char* mask, uint64_t* handle, FileInformation* info) = 0; // 7
    virtual status_t ReadDir(uint64_t handle, FileInformation* info) = 0;          // 8
    virtual status_t CloseDir(uint64_t handle) = 0;                                // 9
    // The first match of a mask, leaving no listing open.
    virtual status_t TestDirectory(const char* mask, FileInformation* info) = 0;   // 10
    virtual status_t GetVolumeInfo(const char* path, VolumeSpaceInformation* info) = 0; // 11
    virtual void Release() = 0;                                                    // 12: destroys the service
    // The "path" value of a connection string (valid until the next call), or
    // the text itself.
    virtual const char* GetPathFromConnection(const char* text) = 0;              // 13
    // Service-wide open options, used where an open's own options lack a key.
    virtual status_t SetOptions(const char* text) = 0;                             // 14
protected:
    ~IFileIo() = default;
};

} // namespace api
