// A write-back buffered file: a fixed number of equal buffers, each holding
// one block of the inner file, optionally encrypted on its way to the inner
// file. Writes never extend the file; SetSize does, and the inner file
// follows at a write-back, Flush or Close.
#pragma once
#include "api/interface.h"
#include "core/fileio.h"

namespace core {

class CCacheFile final : public IFileEx, public api::CMemBased<CCacheFile> {
public:
    CCacheFile(api::IMemoryManager* mm, api::ILog* log, IFileEx* inner, IEncrypt* encrypt, int32_t count,
               int32_t size);
    CCacheFile(const CCacheFile&) = delete;
    CCacheFile& operator=(const CCacheFile&) = delete;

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

    int32_t GetBufferCount() const { return m_count; }
    int32_t GetBufferSize() const { return m_bufferSize; }
    bool HasEncryption() const { return m_encrypt != nullptr; }

private:
    friend class api::CMemBased<CCacheFile>;
    ~CCacheFile();

    struct Buffer {
        uint64_t stamp;   // 0: empty
        uint64_t dirty;
        uint64_t block;
        uint8_t* data;
        Buffer* next;
    };

    api::status_t NotOpen();
    // The buffer holding block (loaded unless whole: the caller overwrites it all).
    api::status_t Use(uint64_t block, bool whole, Buffer** out);
    api::status_t Load(Buffer* b, uint64_t block, bool whole);
    // Writes a stamped dirty buffer to the inner file and empties it.
    api::status_t WriteBack(Buffer* b);
    // Sets the inner file's size, first dropping what a shrink left behind.
    api::status_t SetInnerSize(uint64_t size);
    // Cuts the inner file to its live prefix when a shrink left stale bytes.
    api::status_t DropStale();
    void FreeBuffers();

    api::ILog* m_log;
    IFileEx* m_inner;
    IEncrypt* m_encrypt;
    uint8_t m_opened = 0;
    uint8_t m_readOnly = 0;
    uint8_t m_sizeChanged = 0;
    uint64_t m_counter = 0;      // 64 bits: a stamp never wraps to "empty"
    int32_t m_count;
    int32_t m_bufferSize;
    uint64_t m_innerSize = 0;
    uint64_t m_size = 0;         // logical size
    // Inner bytes at and beyond this were cut off by a shrink and are read as zeros.
    uint64_t m_innerLive = 0;
    Buffer* m_buffers = nullptr;
};

} // namespace core
