// Files behind the block cache: a file service that opens files through the
// cache on request, and the cached file it hands out.
#pragma once
#include <atomic>
#include <cstdint>
#include "api/file.h"
#include "api/memory.h"
#include "cachemgm/cachedevice.h"
#include "cachemgm/cachemanager.h"

namespace cachemgm {

class CCacheManager;

// A file whose transfers go through the cache; the inner file is its medium
// and is closed with it.
class CCachedFile final : public api::IFile, public CCacheDevice, public api::CMemBased<CCachedFile> {
public:
    explicit CCachedFile(api::IMemoryManager* mm) : CMemBased(mm), m_mm(mm) {}

    // Keeps inner (owned from here on), registers with the manager and reads
    // the size. mode: the caller's open flags (0x100 read, 0x200 write).
    api::status_t Init(api::IFile* inner, CCacheManager* manager, uint32_t mode);

    api::status_t Close() override;
    api::status_t GetSize(uint64_t* size) override;
    api::status_t SetSize(const uint64_t* size) override;
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t length) override;
    api::status_t ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                         uint32_t flags) override;
    api::status_t Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) override;
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) override;
    api::status_t WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                          uint32_t flags) override;
    api::status_t Zero(const uint64_t* offset, uint64_t length) override;
    api::status_t Flush() override;
    api::status_t GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) override;
    api::status_t GetInfo(api::FileInformation* info) override;

    api::status_t ReadRaw(const uint64_t* offset, void* buffer, uint64_t length) override;
    api::status_t WriteRaw(const uint64_t* offset, const void* buffer, uint64_t length) override;
    bool IsReadOnly() override { return m_writable == 0; }
    uint64_t GetSize() override { return m_size.load(std::memory_order_acquire); }
    api::status_t GetDataEnd(uint64_t* end) override;
    api::IMemoryManager* GetMemoryManager() override { return m_mm; }

private:
    friend class api::CMemBased<CCachedFile>;
    ~CCachedFile() = default;

    api::IMemoryManager* m_mm;
    std::atomic<uint64_t> m_size{0};
    uint8_t m_readable = 0;
    uint8_t m_writable = 0;
    api::IFile* m_inner = nullptr;
    CCacheManager* m_manager = nullptr;
};

// The file service in front of another one: opens with FILE_OPEN_CACHED give
// cached files, everything else goes to the inner service.
class CCachedFileIo final : public api::IFileIo, public api::CMemBased<CCachedFileIo> {
public:
    CCachedFileIo(api::IMemoryManager* mm, api::IFileIo* inner, CCacheManager* manager)
        : CMemBased(mm), m_mm(mm), m_inner(inner), m_manager(manager) {}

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
    // Frees the adapter only; the inner service and the manager stay.
    void Release() override;
    const char* GetPathFromConnection(const char* text) override;
    api::status_t SetOptions(const char* text) override;

private:
    friend class api::CMemBased<CCachedFileIo>;
    ~CCachedFileIo() = default;

    api::IMemoryManager* m_mm;
    api::IFileIo* m_inner;
    CCacheManager* m_manager;
};

} // namespace cachemgm
