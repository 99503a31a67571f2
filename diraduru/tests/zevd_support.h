// Test doubles for the own image formats: the product registers no checksum
// or cipher service, so these stand in for the ones a tool would register.
// Also an in-memory file with counters and a compressor of fixed output size.
#pragma once
#include <zlib.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "api/checksum.h"
#include "api/cipher.h"
#include "api/compress.h"
#include "api/file.h"
#include "diraduru/imcrc.h"

namespace zevdtest {

// Algorithm 2: Adler-32 (zlib's); algorithm 8: CRC-32C. flags: the word
// GetFlags answers (bit 3 asks for block flag 0x100).
class TestChecksum final : public api::IChecksum {
public:
    TestChecksum(uint32_t algorithm, uint32_t flags) : m_algorithm(algorithm), m_flags(flags) {
        diraduru::Crc32BuildTable(diraduru::CRC32C_POLY, m_table);
    }
    api::status_t Compute(const void* data, uint64_t length, uint32_t* value) override {
        // Counts failed calls as well. A failing call leaves the value unset.
        ++calls;
        if (failing) return api::ERR_NOTSUPPORTED;
        // Adler-32 starts from 1, so empty data gives 1. Any other algorithm number takes the CRC
        // branch, which starts from all ones and inverts the result; the factory lets only 2 and 8
        // through.
        if (m_algorithm == 2) {
            *value = static_cast<uint32_t>(adler32_z(1, static_cast<const Bytef*>(data), length));
        } else {
            *value = ~diraduru::Crc32Update(m_table, data, length, ~0u);
        }
        return api::OK;
    }
    uint32_t GetFlags() override { return m_flags; }
    // Deletes the object, so an instance that gets released must come from new and not be used
    // afterwards.
    void Release() override { delete this; }
    bool failing = false;
    uint32_t calls = 0;

private:
    uint32_t m_algorithm;
    uint32_t m_flags;
    uint32_t m_table[256];
};

// Gives every checksum it creates the same flags word. The default 8 is bit 3, the request for
// block flag 0x100. An unknown algorithm is refused before out is written.
class TestChecksumFactory final : public api::IChecksumFactory {
public:
    explicit TestChecksumFactory(uint32_t flags = 8) : m_flags(flags) {}
    api::status_t Create(uint32_t algorithm, api::IChecksum** out) override {
        if (algorithm != 2 && algorithm != 8) return api::ERR_UNSUPPORTED;
        *out = new TestChecksum(algorithm, m_flags);
        return api::OK;
    }

private:
    uint32_t m_flags;
};

// A stream cipher whose key stream depends on the key and the 8-byte vector
// (0 when reset), so a wrong vector decrypts to noise. Its key header holds
// a seed and a password check, padded to headerSize bytes.
class TestCipher final : public api::ICipher {
public:
    // Bits for the failing mask, one per operation, so several can fail at once: OPENKEY and
    // DECRYPT together are 18.
    enum Op : uint32_t { NEWKEY = 1, OPENKEY = 2, EXPORT = 4, ENCRYPT = 8, DECRYPT = 16, SETIV = 32 };
    explicit TestCipher(uint32_t headerSize = 24) : headerSize(headerSize) {}
    void Release() override { delete this; }
    api::status_t NewKey(const char* pw, uint32_t n, uint32_t, uint32_t seed) override {
        if (failing & NEWKEY) return api::ERR_ACCESSDENIED;
        m_seed = seed;
        m_key = Derive(pw, n, seed);
        return api::OK;
    }
    api::status_t OpenKey(const char* pw, uint32_t n, const void* header, uint32_t length) override {
        ++openKeys;
        // The fixed part is 16 bytes: a 4-byte mark, the 4-byte seed and the 8-byte check. The
        // counter above has already counted the attempt, even if it is refused here.
        if ((failing & OPENKEY) || !header || length < 16) return api::ERR_ACCESSDENIED;
        const auto* h = static_cast<const uint8_t*>(header);
        uint32_t seed = 0;
        uint64_t check = 0;
        std::memcpy(&seed, h + 4, 4);
        std::memcpy(&check, h + 8, 8);
        // The header stores a mix of the key, not the key, so the password is checked by deriving
        // the key again with the stored seed. On a mismatch the previous key and seed stay in
        // place.
        if (std::memcmp(h, "TCK1", 4) != 0 || Mix(Derive(pw, n, seed)) != check) return api::ERR_ACCESSDENIED;
        m_seed = seed;
        m_key = Derive(pw, n, seed);
        return api::OK;
    }
    api::status_t ExportHeader(void* buffer, uint32_t size, uint32_t* length) override {
        if (failing & EXPORT) return api::ERR_NOTSUPPORTED;
        *length = headerSize;
        // A null buffer only asks for the size. The length is set before this point, so a caller
        // whose buffer is too small learns the needed size too.
        if (!buffer) return api::OK;
        if (size < headerSize) return api::ERR_BUFFERTOOSMALL;
        auto* h = static_cast<uint8_t*>(buffer);
        std::memset(h, 0, headerSize);
        // A header size below 16 exports only zeros, which OpenKey rejects for their length.
        if (headerSize >= 16) {
            std::memcpy(h, "TCK1", 4);
            std::memcpy(h + 4, &m_seed, 4);
            const uint64_t check = Mix(m_key);
            std::memcpy(h + 8, &check, 8);
        }
        return api::OK;
    }
    // Works in place and keeps the length. The stream is XORed in, so Decrypt with the same key
    // and vector undoes it.
    api::status_t Encrypt(void* buffer, uint32_t length, uint32_t* out) override {
        if (failing & ENCRYPT) return api::ERR_NOTSUPPORTED;
        Stream(static_cast<uint8_t*>(buffer), length);
        *out = length;
        return api::OK;
    }
    api::status_t Decrypt(void* buffer, uint32_t length, uint32_t* out) override {
        if (failing & DECRYPT) return api::ERR_NOTSUPPORTED;
        Stream(static_cast<uint8_t*>(buffer), length);
        *out = length;
        return api::OK;
    }
    api::status_t SetIV(const void* vector, uint32_t length) override {
        if (failing & SETIV) return api::ERR_NOTSUPPORTED;
        // Cleared first, so that a vector shorter than 8 bytes leaves the remaining bytes zero;
        // bytes after the eighth are ignored.
        m_iv = 0;
        // Kept apart from the value, so a vector of all zeros still gives another stream than a
        // reset.
        m_hasIv = vector != nullptr;
        if (vector) std::memcpy(&m_iv, vector, length < 8 ? length : 8);
        if (vector) ++vectorsSet;
        else ++resets;
        return api::OK;
    }
    uint32_t headerSize;
    uint32_t failing = 0;
    uint32_t openKeys = 0, vectorsSet = 0, resets = 0;

private:
    // Spreads each input bit over the word. Unsigned wraparound is part of the result, so the
    // types must stay 64-bit.
    static uint64_t Mix(uint64_t z) {
        z += 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The seed goes into the starting value and the password bytes follow one by one, so the same
    // password with another seed gives another key.
    static uint64_t Derive(const char* pw, uint32_t n, uint32_t seed) {
        uint64_t h = 1469598103934665603ull ^ seed;
        for (uint32_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(pw[i])) * 1099511628211ull;
        return h;
    }
    void Stream(uint8_t* p, uint32_t length) const {
        // The state is local, so every call restarts the stream. Data encrypted as one 16-byte
        // call cannot be decrypted as two 8-byte calls: the second half would meet the first 8
        // stream bytes again.
        uint64_t state = m_key ^ (m_hasIv ? Mix(m_iv ^ 0x5A5A) : 0);
        for (uint32_t i = 0; i < length; i += 8) {
            state = Mix(state);
            // Each round supplies 8 key bytes, lowest first; for a length of 10 the second round
            // uses only two.
            for (uint32_t k = 0; k < 8 && i + k < length; ++k) p[i + k] ^= static_cast<uint8_t>(state >> (8 * k));
        }
    }
    // A fixed start value, so the cipher also works before NewKey or OpenKey.
    uint64_t m_key = 0x1234;
    uint32_t m_seed = 0;
    uint64_t m_iv = 0;
    bool m_hasIv = false;
};

class TestCipherFactory final : public api::ICipherFactory {
public:
    api::status_t Create(uint32_t type, api::ICipher** out) override {
        // Only the low 16 bits decide: 0x10000 is refused and 0x10001 accepted.
        if ((type & 0xFFFF) == 0) return api::ERR_UNSUPPORTED;
        *out = new TestCipher;
        return api::OK;
    }
};

// "Compresses" to exactly `produce` bytes (a prefix of the input).
class FixedCompressor final : public api::ICompress {
public:
    explicit FixedCompressor(uint64_t produce) : produce(produce) {}
    api::status_t SetLevel(int32_t) override { return api::OK; }
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t cap, uint64_t* out) override {
        // With produce 100, an input of 4096 bytes gives 100 and one of 50 gives 50. If that
        // exceeds cap, nothing is written.
        const uint64_t n = produce < srcLen ? produce : srcLen;
        if (n > cap) return api::ERR_BUFFERTOOSMALL;
        std::memcpy(dst, src, n);
        if (out) *out = n;
        return api::OK;
    }
    api::status_t Decompress(const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    // Does nothing, unlike the other doubles here, so the test keeps ownership and can reuse one
    // object after its user has released it.
    void Release() override {}
    uint64_t produce;
};

// A file in memory with counters and injectable failures.
class MemFile final : public api::IFile {
public:
    api::status_t Close() override { return api::OK; }
    api::status_t GetSize(uint64_t* size) override {
        *size = bytes.size();
        return api::OK;
    }
    api::status_t SetSize(const uint64_t* size) override {
        bytes.resize(*size);
        return api::OK;
    }
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t length) override {
        return ReadEx(offset, buffer, length, nullptr, 0);
    }
    api::status_t ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done, uint32_t) override {
        // Counts attempts, including those that fail. Read comes through here and counts once.
        ++reads;
        if (failReads) return api::ERR_READ;
        if (*offset > bytes.size() || length > bytes.size() - *offset) return api::ERR_READ;
        std::memcpy(buffer, bytes.data() + *offset, length);
        if (done) *done = length;
        return api::OK;
    }
    api::status_t Prefetch(const uint64_t*, uint64_t, uint32_t) override { return api::OK; }
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) override {
        return WriteEx(offset, buffer, length, nullptr, 0);
    }
    api::status_t WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                          uint32_t) override {
        ++writes;
        if (failWrites) return api::ERR_WRITE;
        if (bytes.size() < *offset + length) bytes.resize(*offset + length);
        // A null buffer means zeros, which is how Zero works here; the flags are ignored.
        if (buffer) std::memcpy(bytes.data() + *offset, buffer, length);
        else std::memset(bytes.data() + *offset, 0, length);
        written += length;
        if (done) *done = length;
        return api::OK;
    }
    api::status_t Zero(const uint64_t* offset, uint64_t length) override {
        return WriteEx(offset, nullptr, length, nullptr, 0);
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
        if (c) *c = 0;
        if (m) *m = 0;
        if (a) *a = 0;
        return api::OK;
    }
    api::status_t GetInfo(api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    std::vector<uint8_t> bytes;
    // The first two count attempts, while written adds up only the bytes of successful writes,
    // zeroed ones included.
    uint64_t reads = 0, writes = 0, written = 0;
    bool failReads = false, failWrites = false;
};

} // namespace zevdtest
