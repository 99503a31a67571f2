// The bottom layer of every file of the file service: one descriptor of the
// host, each transfer one positioned request of the caller's size.
#pragma once
#include "api/interface.h"
#include "api/strings.h"
#include "core/fileio.h"

namespace core {

class PosixFileImp final : public IFileEx, public api::CMemBased<PosixFileImp> {
public:
    static api::status_t Create(api::IInterface* registry, const char* path, PosixFileImp** out);

    PosixFileImp(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* sm);
    PosixFileImp(const PosixFileImp&) = delete;
    PosixFileImp& operator=(const PosixFileImp&) = delete;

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
    api::status_t Open(uint32_t disposition, uint32_t flags) override;
    api::status_t Delete() override;
    const char* GetPath() override;

private:
    friend class api::CMemBased<PosixFileImp>;
    ~PosixFileImp() = default;

    bool IsOpen() const { return m_fd >= 0; }
    api::status_t NotOpen();
    // One request at offset, waited for; *transferred gets the bytes moved.
    // On failure *err is the error number and *step names the failing call.
    bool Transfer(bool write, uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred, int* err,
                  const char** step);

    api::ILog* m_log;
    api::IStringManager* m_sm;
    int m_fd = -1;
    char* m_path = nullptr;
};

} // namespace core
