// The SDK's file service: files, directories, listings, volume facts and
// network shares of the host.
#pragma once
#include <dirent.h>
#include "api/interface.h"
#include "api/strings.h"
#include "core/arglist.h"
#include "core/fileio.h"

namespace core {

class CFileIo : public api::IFileIo, public api::CMemBased<CFileIo> {
public:
    CFileIo(api::IMemoryManager* mm, api::IInterface* registry, api::ILog* log, api::IStringManager* sm);
    CFileIo(const CFileIo&) = delete;
    CFileIo& operator=(const CFileIo&) = delete;

    api::status_t AddNetConnection(const char* share, const char* user, const char* password,
                                   uint32_t* number) override;
    api::status_t RemoveNetConnection(uint32_t number, uint8_t force) override;
    api::status_t Open(const char* path, const char* options, uint32_t flags, api::IFile** file) override;
    api::status_t Exists(const char* path, int32_t* exists) override;
    api::status_t Delete(const char* path) override;
    api::status_t CreateDirectory(const char* path) override;
    api::status_t Rename(const char* oldPath, const char* newPath) override;
    api::status_t OpenDir(const char* mask, uint64_t* handle, api::FileInformation* info) override;
    api::status_t ReadDir(uint64_t handle, api::FileInformation* info) override;
    api::status_t CloseDir(uint64_t handle) override;
    api::status_t TestDirectory(const char* mask, api::FileInformation* info) override;
    api::status_t GetVolumeInfo(const char* path, api::VolumeSpaceInformation* info) override;
    void Release() override;
    const char* GetPathFromConnection(const char* text) override;
    api::status_t SetOptions(const char* text) override;

    virtual ~CFileIo();

private:
    struct DirListing {
        uint64_t handle;
        DIR* stream;
        char* dir;
        char* mask;
        DirListing* prev;
        DirListing* next;
    };
    struct NetResourceEntry {
        uint32_t number;
        char* share;
        char* mountPoint;
        NetResourceEntry* prev;
        NetResourceEntry* next;
    };

    // A copy of path with a connected share's name replaced by its mount point
    // (when mapShares) and every backslash turned into '/'.
    api::status_t Normalise(const char* path, bool mapShares, char** out);
    void FreeText(char* text);
    // dir "/" name into a new text.
    char* Join(const char* dir, const char* name);
    api::status_t FillInfo(const char* dir, const char* name, api::FileInformation* info);
    api::status_t NextMatch(DirListing* listing, api::FileInformation* info);
    DirListing* FindListing(uint64_t handle);
    void CloseListing(DirListing* listing);
    api::status_t DeleteTree(const char* path);
    // Deletes everything below the open directory dirFd (closed here); path names it in traces.
    api::status_t DeleteContents(int dirFd, const char* path);
    void ForgetConnection(NetResourceEntry* entry);
    // A decimal option value, or 0 when absent.
    api::status_t OptionNumber(const char* name, const char* value, int32_t* out);

    DirListing* m_listings = nullptr;
    uint64_t m_nextHandle = 0;
    NetResourceEntry* m_connections = nullptr; // newest first
    uint32_t m_connectionCounter = 0;
    api::ILog* m_log;
    api::IStringManager* m_sm;
    api::IInterface* m_registry;
    char* m_pathBuffer = nullptr;
    IArgList* m_options = nullptr;
};

} // namespace core
