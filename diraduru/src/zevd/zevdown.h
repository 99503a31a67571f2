// What the disks of the two own formats share: the services they look up,
// the codec and cipher they make, the password in use and the disk record.
#pragma once
#include <cstdint>
#include "api/checksum.h"
#include "api/cipher.h"
#include "api/compress.h"
#include "api/profiler.h"
#include "diraduru/imdisk.h"

namespace diraduru {

class ImDiskOwnFormat : public ImDisk {
public:
    // Takes the factories from the services record, else from its registry;
    // the checksum factory and the profiler always from the registry.
    ImDiskOwnFormat(api::IMemoryManager* mm, const ImInterfaces* services);
    ~ImDiskOwnFormat() override;

    // Both records keep the disk identifier at 32.
    void GetUuid(uint8_t* uuid) override;

protected:
    // The caller's password, or the format's built-in one; the copy is wiped when freed.
    api::status_t KeepPassword(const char* password, uint32_t length, const char* builtIn);
    // A codec of the stored type with its level; ERR_IMAGE_NO_COMPRESS when it cannot be had.
    api::status_t MakeCompressor(uint32_t type, uint32_t level);
    uint32_t InfoField32(uint32_t at, uint32_t fallback) const;
    void InfoGeometry(uint32_t sectorsAt, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack);

    api::ICompressFactory* m_compressFactory = nullptr;
    api::ICipherFactory* m_cipherFactory = nullptr;
    api::IChecksumFactory* m_checksumFactory = nullptr;
    api::IProfiler* m_profiler = nullptr;
    api::ICompress* m_compressor = nullptr;
    api::ICipher* m_cipher = nullptr;
    char* m_password = nullptr;
    uint32_t m_passwordLength = 0;
    uint8_t* m_info = nullptr;
    uint32_t m_infoSize = 0;
    IMultiPartFile* m_file = nullptr;
    uint32_t m_mode = 0;
    bool m_dirty = false;
};

} // namespace diraduru
