// The encryption layer of the buffered file: a cipher object driven with a
// per-block initialisation vector.
#pragma once
#include "core/fileio.h"

namespace core {

class CEncrypt : public IEncrypt, public api::CMemBased<CEncrypt> {
public:
    CEncrypt(api::IMemoryManager* mm, api::ILog* log, ICipher* cipher);
    CEncrypt(const CEncrypt&) = delete;
    CEncrypt& operator=(const CEncrypt&) = delete;

    void Release() override;
    api::status_t Transform(uint64_t block, uint8_t* data, uint32_t length) override;
    virtual ~CEncrypt();

    // Hands the key to the cipher and keeps the vector template.
    api::status_t Setup(const uint8_t* key, uint32_t keyLength, const uint8_t* vector, uint32_t vectorLength);

private:
    // XORs template byte i with the low 8 bits of block >> i.
    void Tweak(uint64_t block);

    api::ILog* m_log;
    ICipher* m_cipher;
    uint8_t* m_vector = nullptr;   // null when the cipher wants none
    uint32_t m_vectorLength = 0;
};

} // namespace core
