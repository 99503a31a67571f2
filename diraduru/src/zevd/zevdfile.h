// The data file of a block-format extent: a file split into numbered parts
// that open lazily (at most five at a time), each with a logical size of its
// own, recorded in a "Zpi:" record of the image file.
#pragma once
#include <cstdint>
#include "api/checksum.h"
#include "api/file.h"
#include "api/profiler.h"
#include "diraduru/imbase.h"
#include "diraduru/imfile.h"

namespace diraduru {

// What a data file needs of its extent.
struct ZevdFileServices {
    api::IMemoryManager* mm;
    api::ILog* log;
    api::IFileIo* io;
    api::IProfiler* profiler; // or none
};

// Part i of the data file whose part 0 is `first`: ".z01"-".z99", then
// ".100"-".999", then 4 to 7 digits. Measures with a null buffer; writes the
// name and its terminator into length + 1 bytes.
uint32_t ZevdPartName(const char* first, uint32_t index, char* out);
// Data file of extent k (k <= 999): folder + name without extension + "_e"
// + k in 2 or 3 digits + ".zbe". 0 for k above 999 or without a path.
uint32_t ZevdExtentFileName(const char* imagePath, uint32_t extent, char* out);

// "Zpi:" record.
namespace zpi {
inline constexpr uint32_t EXTENT = 32, COUNT = 40, FIRST = 44, END = 48, ENTRIES = 52, ENTRY = 24;
// Part names run out after seven digits.
inline constexpr uint32_t MAX_PARTS = 10000000;
} // namespace zpi

// One part: its path, its file while open, its logical size and times.
class CFilePart : public ImBase {
public:
    CFilePart(api::IMemoryManager* mm, api::ILog* log, api::IProfiler* profiler)
        : ImBase(mm, log), m_profiler(profiler) {}
    ~CFilePart() override;

    // A first open (with path) or a reopen (without; the logical size stays).
    api::status_t OpenCreate(api::IFileIo* io, const char* path, uint32_t mode, uint32_t disposition,
                             uint32_t flags);
    // Remembers how to open the part on first use.
    api::status_t Defer(api::IFileIo* io, const char* path, uint32_t mode, uint32_t disposition, uint32_t flags);
    api::status_t Read(uint64_t offset, void* buffer, uint64_t length);
    api::status_t Write(uint64_t offset, const void* buffer, uint64_t length);
    api::status_t Prefetch(uint64_t offset, uint64_t length, uint32_t flags);
    // Records the file's times and closes it; answers the close status.
    api::status_t Close();
    // The logical size; a deferred part without one learns it from its file.
    api::status_t Sized();

    bool IsOpen() const { return m_file != nullptr; }
    const char* Path() const { return m_path; }
    api::IFile* File() const { return m_file; }
    uint64_t size = 0;
    bool sized = false;
    uint64_t changeTime = 0;
    uint64_t modificationTime = 0;
    CFilePart* next = nullptr;
    CFilePart* prev = nullptr;
    CFilePart* newer = nullptr; // recently-used list
    CFilePart* older = nullptr;

private:
    api::status_t Reopen();
    template <class Op>
    api::status_t Measured(uint32_t point, Op op);
    api::IFileIo* m_io = nullptr;
    char* m_path = nullptr;
    uint32_t m_mode = 0;
    uint32_t m_disposition = 0;
    uint32_t m_flags = 0;
    api::IFile* m_file = nullptr;
    api::IProfiler* m_profiler;
    uint64_t m_group = 0;
    bool m_grouped = false;
    uint32_t m_tag = 0;
};

class ExtentFile final : public ImBase, public IMultiPartFile {
public:
    ExtentFile(api::IMemoryManager* mm, const ZevdFileServices& services);
    ~ExtentFile() override;

    api::status_t Close() override;
    api::status_t GetSize(uint64_t* size) override;
    api::status_t SetSize(const uint64_t*) override { return api::OK; }
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t length) override;
    api::status_t ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                         uint32_t flags) override;
    api::status_t Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) override;
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) override;
    // Without a buffer only the logical size grows (a reservation).
    api::status_t WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                          uint32_t flags) override;
    api::status_t Zero(const uint64_t* offset, uint64_t length) override;
    api::status_t Flush() override;
    api::status_t GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) override;
    api::status_t GetInfo(api::FileInformation*) override { return api::ERR_UNSUPPORTED; }

    api::status_t OpenAllParts(ImPartNameFn naming, uint32_t* count) override;
    void DropLastParts(uint32_t n) override;
    uint32_t GetPartCount() override { return m_count; }
    const char* GetPartPath(uint32_t n) override;
    api::status_t GetPartInfo(uint32_t n, ImPartInfo* info) override;
    uint64_t GetMaxPartSize() override { return m_maxPart; }
    void SetMaxPartSize(uint64_t size) override { m_maxPart = size; }
    void SetPartNameCallback(ImPartNameFn naming) override;
    uint32_t GetMode() override { return m_mode; }
    void SetDeleteOnClose(bool flag) override { m_deleteOnClose = flag; }
    void Dump() override;

    api::status_t AddPart(const char* path, uint32_t mode, uint32_t disposition, bool openLater, uint32_t flags);
    api::status_t AppendNewPart();
    api::status_t DropLastPart();
    api::status_t DeletePartFilesFrom(const char* base, uint32_t index);
    api::status_t ReadPartInfo(api::IChecksum* checksum, api::IFile* image, uint32_t extent, uint64_t offset);
    api::status_t WritePartInfo(api::IChecksum* checksum, api::IFile* image, uint32_t extent,
                                uint64_t* position);
    // Parts whose file is open now.
    uint32_t OpenPartCount() const;

private:
    // The part holding offset (the last one also for its end when forWrite).
    api::status_t Find(uint64_t* offset, bool forWrite, CFilePart** part);
    void Trim();
    void Touch(CFilePart* p);
    void Unlink(CFilePart* p);
    char* PartName(const char* base, uint32_t index);

    api::IFileIo* m_io;
    api::IProfiler* m_profiler;
    ImPartNameFn m_naming = nullptr;
    uint64_t m_maxPart = 0;
    bool m_deleteOnClose = false;
    uint32_t m_mode = 0;
    uint32_t m_disposition = 0;
    uint32_t m_flags = 0;
    CFilePart* m_first = nullptr;
    CFilePart* m_last = nullptr;
    CFilePart* m_newest = nullptr;
    CFilePart* m_oldest = nullptr;
    uint32_t m_count = 0;
    uint32_t m_pendingDelete = ~0u;
};

api::status_t CreateExtentFile(const ZevdFileServices& services, const char* path, uint32_t flags,
                               ExtentFile** file);
api::status_t OpenExtentFile(const ZevdFileServices& services, const char* path, uint32_t flags, uint32_t mode,
                             ExtentFile** file);

} // namespace diraduru
