// The split image file over the file service.
#pragma once
#include "api/file.h"
#include "api/log.h"
#include "api/memory.h"
#include "diraduru/imfile.h"

namespace diraduru {

// Open dispositions of the file service.
inline constexpr uint32_t IM_DISP_CREATE = 1;
inline constexpr uint32_t IM_DISP_EXISTING = 4;
// Added to every open of an image part.
inline constexpr uint32_t IM_OPEN_IMAGE_PART = 0x10000;

// Owns the doubly linked chain of parts behind one image file. OpenCreate links the first part and
// must succeed before OpenAllParts or any growth. Close ends the object's life, so instances come
// from New and are not placed on the stack.
class MultiPartFileImpl final : public IMultiPartFile, public api::CMemBased<MultiPartFileImpl> {
public:
    MultiPartFileImpl(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* io);
    MultiPartFileImpl(const MultiPartFileImpl&) = delete;
    MultiPartFileImpl& operator=(const MultiPartFileImpl&) = delete;

    api::status_t OpenCreate(const char* path, uint32_t flags, uint32_t mode, uint32_t disposition);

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

    api::status_t OpenAllParts(ImPartNameFn naming, uint32_t* count) override;
    void DropLastParts(uint32_t n) override;
    uint32_t GetPartCount() override { return m_count; }
    const char* GetPartPath(uint32_t n) override;
    api::status_t GetPartInfo(uint32_t n, ImPartInfo* info) override;
    uint64_t GetMaxPartSize() override { return m_maxPart; }
    // Must match the length of the parts already before the last one, because the size arithmetic
    // multiplies by it. Zero makes growing and shrinking fail.
    void SetMaxPartSize(uint64_t size) override { m_maxPart = size; }
    // Growth past the first part needs this callback or an earlier OpenAllParts.
    void SetPartNameCallback(ImPartNameFn naming) override { m_naming = naming; }
    uint32_t GetMode() override { return m_mode; }
    void SetDeleteOnClose(bool flag) override { m_deleteOnClose = flag; }
    void Dump() override;

    // Only drops the log reference; open parts are released by Close, not here.
    virtual ~MultiPartFileImpl();

private:
    struct Part {
        api::IFile* file;
        // Cached length, updated after each successful resize; offsets are worked out from it
        // without asking the file.
        uint64_t size;
        // Private copy owned by the part and freed with it; the first part's path is also the base
        // for naming later ones.
        char* path;
        Part* next;
        Part* prev;
    };

    api::status_t NewPart(const char* path, uint32_t openValue, bool readSize, Part** out);
    void FreePart(Part* part, bool close, bool remove, api::status_t* first);
    api::status_t AddPart(bool create);
    void UnlinkLast();
    api::status_t PrepareParts(uint64_t end);
    Part* PartAt(uint64_t offset, uint64_t* inPart);

    api::ILog* m_log;
    api::IFileIo* m_io;
    uint32_t m_mode = 0;
    uint32_t m_flags = 0;
    Part* m_first = nullptr;
    Part* m_last = nullptr;
    // Also the zero-based index that the next part's name is built from.
    uint32_t m_count = 0;
    bool m_deleteOnClose = false;
    // While this holds the default, OpenAllParts replaces it with the first part's length if it
    // finds several parts.
    uint64_t m_maxPart = IM_NO_PART_LIMIT;
    ImPartNameFn m_naming = nullptr;
};

} // namespace diraduru
