// Image files that may be split into numbered parts of at most a given size.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "api/log.h"
#include "api/memory.h"
#include "diraduru/imagedisk.h"

namespace diraduru {

// Names part `index` of the file whose first part is `firstPath`: called with
// a null buffer to measure (answers the length without terminator), then with
// a buffer of length + 1 to write the name and its terminator.
using ImPartNameFn = uint32_t (*)(const char* firstPath, uint32_t index, char* out);

// No limit on the part size: one part only.
inline constexpr uint64_t IM_NO_PART_LIMIT = ~0ull;

// File modes of image files.
inline constexpr uint32_t IM_MODE_READ_WRITE = 0x300;
inline constexpr uint32_t IM_MODE_READ_ONLY = 0x500;

// An image file: the data of byte x lies in part x / max at x % max; every
// part but the last is exactly max bytes long.
class IMultiPartFile : public api::IFile {
public:
    // Opens parts 1, 2, ... while they exist.
    virtual api::status_t OpenAllParts(ImPartNameFn naming, uint32_t* count) = 0;   // 12
    // Closes up to n parts from the end, never the first.
    virtual void DropLastParts(uint32_t n) = 0;                                        // 13
    virtual uint32_t GetPartCount() = 0;                                               // 14
    virtual const char* GetPartPath(uint32_t n) = 0;                                   // 15
    virtual api::status_t GetPartInfo(uint32_t n, ImPartInfo* info) = 0;              // 16
    virtual uint64_t GetMaxPartSize() = 0;                                             // 17
    virtual void SetMaxPartSize(uint64_t size) = 0;                                    // 18
    virtual void SetPartNameCallback(ImPartNameFn naming) = 0;                         // 19
    virtual uint32_t GetMode() = 0;                                                    // 20
    virtual void SetDeleteOnClose(bool flag) = 0;                                      // 21
    virtual void Dump() = 0;                                                           // 22
protected:
    ~IMultiPartFile() = default;
};

// Opens an existing image file (its first part) with a file mode.
api::status_t OpenImageFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* io, const char* path,
                            uint32_t mode, IMultiPartFile** file);
// Creates (truncates) an image file read-write; openFlags are added to every
// part's open (0x200000 when a format's create flags carry 0x2000).
api::status_t CreateImageFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* io, const char* path,
                              uint32_t openFlags, IMultiPartFile** file);

} // namespace diraduru
