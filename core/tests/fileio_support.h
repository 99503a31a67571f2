// Shared by the file tests: a job with the file service, a keystream cipher
// of the tests' own and small host-file helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "api/interface.h"
#include "capture_log.h"
#include "core/fileio.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "job.h"
#include "rawdisk.h"

namespace fiotest {

using testsupport::HostSize;
using testsupport::Pattern;
using testsupport::ReadHost;
using testsupport::TempDir;
using testsupport::WriteHost;

// Memory manager, captured log, string manager, registry and file service.
struct Job : testsupport::JobBase {
    explicit Job(bool withService = true) : JobBase("fiotest") {
        if (withService) {
            EXPECT_EQ(core::CreateFileIo(reg, &io), api::OK);
        }
    }
    ~Job() {
        if (io) io->Release();
    }
    api::IFileIo* io = nullptr;
};


// A keystream cipher: 16-byte key, 8-byte vector; the stream is a
// splitmix64 sequence seeded from both, XORed over the data.
class StreamCipher final : public core::ICipher {
public:
    void Release() override { delete this; }
    uint32_t GetKeyLength() override { return 16; }
    api::status_t SetKey(const uint8_t* key) override {
        std::memcpy(m_key, key, 16);
        return api::OK;
    }
    uint32_t GetVectorLength() override { return 8; }
    api::status_t SetVector(const uint8_t* vector) override {
        if (vector) std::memcpy(m_vector, vector, 8);
        else std::memset(m_vector, 0, 8);
        vectors.push_back(std::vector<uint8_t>(m_vector, m_vector + 8));
        return api::OK;
    }
    api::status_t Transform(uint8_t* data, uint32_t length) override {
        Apply(m_key, m_vector, data, length);
        return api::OK;
    }
    static void Apply(const uint8_t* key, const uint8_t* vector, uint8_t* data, size_t length) {
        uint64_t k0, k1, v;
        std::memcpy(&k0, key, 8);
        std::memcpy(&k1, key + 8, 8);
        std::memcpy(&v, vector, 8);
        uint64_t state = k0 ^ (k1 * 0x9E3779B97F4A7C15ull) ^ (v * 0xBF58476D1CE4E5B9ull);
        for (size_t i = 0; i < length; i += 8) {
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            for (size_t j = 0; j < 8 && i + j < length; ++j) data[i + j] ^= static_cast<uint8_t>(z >> (8 * j));
        }
    }
    // Every vector handed in, oldest first (of the last cipher made).
    static inline std::vector<std::vector<uint8_t>> vectors;

private:
    uint8_t m_key[16] = {};
    uint8_t m_vector[8] = {};
};

inline api::status_t MakeStreamCipher(uint32_t, core::ICipher** out) {
    StreamCipher::vectors.clear();
    *out = new StreamCipher();
    return api::OK;
}

// Installs the test cipher while alive.
struct CipherInstalled {
    CipherInstalled() { core::SetCipherMaker(&MakeStreamCipher); }
    ~CipherInstalled() { core::SetCipherMaker(nullptr); }
};

} // namespace fiotest
