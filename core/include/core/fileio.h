// The file service and the layers a file is built from: a POSIX file at the
// bottom and, when the open options ask for it, a write-back buffered file
// with an optional encryption layer on top.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"

namespace core {

// Dispositions of IFileEx::Open.
inline constexpr uint32_t FILE_DISP_CREATE   = 1; // create, truncating an existing file
inline constexpr uint32_t FILE_DISP_ALWAYS   = 2; // open, creating a missing file
inline constexpr uint32_t FILE_DISP_EXISTING = 4; // open an existing file

// A file object that is created closed and opened once.
class IFileEx : public api::IFile {
public:
    // flags: the access bits of api::IFileIo::Open (0x100 read, 0x200 write).
    virtual api::status_t Open(uint32_t disposition, uint32_t flags) = 0;   // 12
    // Removes the path of a closed file.
    virtual api::status_t Delete() = 0;                                     // 13
    virtual const char* GetPath() = 0;                                      // 14
protected:
    ~IFileEx() = default;
};

// Creates the file service over a registry that holds the memory manager
// (0xFB01) and the string manager (0xFB02); the log (0xFB05) is optional.
// Released through api::IFileIo::Release.
api::status_t CreateFileIo(api::IInterface* registry, api::IFileIo** out);

// A closed POSIX file for path (copied). Each transfer is one positioned
// request of the caller's size, made on the calling thread.
api::status_t CreatePosixFile(api::IInterface* registry, const char* path, IFileEx** out);

// Cipher types of the "encrypt_alg" open option.
inline constexpr uint32_t CIPHER_VREK   = 1;
inline constexpr uint32_t CIPHER_AES128 = 2;
inline constexpr uint32_t CIPHER_AES192 = 3;
inline constexpr uint32_t CIPHER_AES256 = 4;

// A cipher object the encryption layer drives. Transform must be its own
// inverse (a keystream mode): the same call encrypts and decrypts.
class ICipher {
public:
    virtual void Release() = 0;                                             // 0
    virtual uint32_t GetKeyLength() = 0;                                    // 1: bytes
    virtual api::status_t SetKey(const uint8_t* key) = 0;                   // 2: GetKeyLength bytes
    virtual uint32_t GetVectorLength() = 0;                                 // 3: bytes
    virtual api::status_t SetVector(const uint8_t* vector) = 0;             // 4: null for none
    virtual api::status_t Transform(uint8_t* data, uint32_t length) = 0;    // 5: in place
protected:
    ~ICipher() = default;
};

// Makes the cipher object of a type (1 to 4). The system has no cipher of its
// own: a program that wants encrypted files installs a maker.
using CipherMaker = api::status_t (*)(uint32_t type, ICipher** out);
// Installs the process-wide maker; null removes it.
void SetCipherMaker(CipherMaker maker);

// Encryption of the buffered file's blocks.
class IEncrypt {
public:
    virtual void Release() = 0;                                                        // 0
    // Transforms length bytes of block `block` in place, in either direction.
    virtual api::status_t Transform(uint64_t block, uint8_t* data, uint32_t length) = 0; // 1
protected:
    ~IEncrypt() = default;
};

// Creates the encryption layer of a cipher type with a key and an
// initialisation vector (either copied into the cipher's lengths, zero-padded).
// No key: ERR_FILE_FAILED; a type outside 1 to 4, or no cipher maker for it:
// ERR_NOTSUPPORTED.
api::status_t CreateEncrypt(api::ILog* log, api::IMemoryManager* mm, uint32_t type, const uint8_t* key,
                            uint32_t keyLength, const uint8_t* vector, uint32_t vectorLength, IEncrypt** out);

// A closed write-back buffered file of count buffers of size bytes over inner,
// encrypting each block with encrypt when given. On success the new file owns
// inner and encrypt; on failure the caller keeps them.
api::status_t CreateCacheFile(api::IInterface* registry, IFileEx* inner, IEncrypt* encrypt, int32_t count,
                              int32_t size, IFileEx** out);

// Times of the file service: seconds since 1970 to 100-nanosecond units since 1601.
inline uint64_t UnixToFileTime(int64_t seconds) {
    return static_cast<uint64_t>(seconds) * 10000000ull + 116444736000000000ull;
}

} // namespace core
