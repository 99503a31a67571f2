// Ciphers of encrypted images (service id 0xFB0A). Interfaces only: the
// system registers no cipher factory, so images that need one are refused.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

class ICipher {
public:
    virtual void Release() = 0;                                                          // 0: destroys
    // A new key from the password; seed makes the key header unique.
    virtual status_t NewKey(const char* password, uint32_t passwordLength, uint32_t reserved,
                            uint32_t seed) = 0;                                          // 1
    // The key of an existing image from its stored key header.
    virtual status_t OpenKey(const char* password, uint32_t passwordLength, const void* header,
                             uint32_t headerLength) = 0;                                 // 2
    // Writes the key header; with no buffer only answers its length.
    virtual status_t ExportHeader(void* buffer, uint32_t bufferSize, uint32_t* length) = 0; // 3
    virtual status_t Encrypt(void* buffer, uint32_t length, uint32_t* outLength) = 0;    // 4: in place
    virtual status_t Decrypt(void* buffer, uint32_t length, uint32_t* outLength) = 0;    // 5: in place
    // An 8-byte initialisation vector, or null to reset it.
    virtual status_t SetIV(const void* vector, uint32_t length) = 0;                    // 6
protected:
    ~ICipher() = default;
};

class ICipherFactory {
public:
    // type: the crypt type as stored in the image, bit 16 included.
    virtual status_t Create(uint32_t type, ICipher** cipher) = 0;                       // 0
protected:
    ~ICipherFactory() = default;
};

} // namespace api
