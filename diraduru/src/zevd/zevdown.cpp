/*
 * Holds what a disk of this format needs besides its data: the factories, the compressor and
 * cipher, a copy of the password and the info record. The constructor only collects factories; the
 * compressor is created later by MakeCompressor. The info accessors work before a record is
 * present and then answer zeros or the caller's fallback.
 */
#include "zevd/zevdown.h"
#include <cstring>
#include "api/interface.h"
#include "api/trace.h"
#include "diraduru/imutil.h"
#include "zevd/zevdrecord.h"

namespace diraduru {

ImDiskOwnFormat::ImDiskOwnFormat(api::IMemoryManager* mm, const ImInterfaces* services) : ImDisk(mm, services) {
    m_compressFactory = services->compress;
    m_cipherFactory = services->cipher;
    if (api::IInterface* p = services->provider) {
        // A factory passed in directly wins; the provider only fills the gaps. The checksum
        // factory and the profiler are asked of the provider alone.
        if (!m_compressFactory)
            m_compressFactory = static_cast<api::ICompressFactory*>(p->GetInterface(api::IID_COMPRESS_FACTORY));
        if (!m_cipherFactory)
            m_cipherFactory = static_cast<api::ICipherFactory*>(p->GetInterface(api::IID_CIPHER_FACTORY));
        m_checksumFactory = static_cast<api::IChecksumFactory*>(p->GetInterface(api::IID_CHECKSUM_FACTORY));
        m_profiler = static_cast<api::IProfiler*>(p->GetInterface(api::IID_PROFILER));
    }
}

ImDiskOwnFormat::~ImDiskOwnFormat() {
    if (m_compressor) m_compressor->Release();
    if (m_cipher) m_cipher->Release();
    m_mm->Free(m_info);
    if (m_password) {
        std::memset(m_password, 0, m_passwordLength);
        m_mm->Free(m_password);
    }
}

void ImDiskOwnFormat::GetUuid(uint8_t* uuid) {
    if (!uuid) return;
    if (m_info) std::memcpy(uuid, m_info + 32, 16);
    else std::memset(uuid, 0, 16);
}

uint32_t ImDiskOwnFormat::InfoField32(uint32_t at, uint32_t fallback) const {
    return m_info ? ZevdGet32(m_info, at) : fallback;
}

// sectorsAt is the byte position of the 64-bit sector count within the info record, not the count
// itself.
void ImDiskOwnFormat::InfoGeometry(uint32_t sectorsAt, uint64_t* cylinders, uint32_t* heads,
                                   uint32_t* sectorsPerTrack) {
    if (!m_info) {
        *cylinders = 0;
        *heads = *sectorsPerTrack = 0;
        return;
    }
    ImComputeChsGeometry(ZevdGet64(m_info, sectorsAt), cylinders, heads, sectorsPerTrack);
}

// A null or empty password is replaced by builtIn, which must then be a valid string. The copy has
// no terminator, so m_passwordLength is the only record of its size.
api::status_t ImDiskOwnFormat::KeepPassword(const char* password, uint32_t length, const char* builtIn) {
    if (!password || length == 0) {
        password = builtIn;
        length = ImStrLen(builtIn);
    }
    m_password = static_cast<char*>(m_mm->Alloc(length, 0));
    if (!m_password) return API_ERR(Log(), api::ERR_NOMEMORY);
    std::memcpy(m_password, password, length);
    m_passwordLength = length;
    return api::OK;
}

// Type 0 means no compression and leaves m_compressor as it was. A missing factory, a failed
// creation and a refused level all give the same error; in the last case the compressor remains
// held and the destructor releases it.
api::status_t ImDiskOwnFormat::MakeCompressor(uint32_t type, uint32_t level) {
    if (type == 0) return api::OK;
    if (!m_compressFactory || m_compressFactory->CreateCompressor(type, &m_compressor) != api::OK ||
        m_compressor->SetLevel(static_cast<int32_t>(level)) != api::OK)
        return API_ERR(Log(), ERR_IMAGE_NO_COMPRESS);
    return api::OK;
}

} // namespace diraduru
