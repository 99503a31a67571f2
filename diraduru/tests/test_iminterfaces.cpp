// The cipher, checksum and profiler interfaces: nothing in the product
// implements them, so small doubles show that they can be implemented and
// called through the registry ids the image formats ask for.
#include <gtest/gtest.h>
#include <cstring>
#include "api/checksum.h"
#include "api/cipher.h"
#include "api/interface.h"
#include "api/profiler.h"
#include "core/memmgr.h"
#include "diraduru/imcrc.h"

namespace {

// The whole key is one byte, and the exported header is that byte itself, so a second instance can
// take up the key from the header alone. Objects come from Factory::Create on the heap and end
// through Release.
class XorCipher final : public api::ICipher {
public:
    // Deleting itself means the object must have been made with new, and the pointer must not be
    // used again after this call.
    void Release() override { delete this; }
    api::status_t NewKey(const char* pw, uint32_t n, uint32_t, uint32_t seed) override {
        // The password's first character is read only when n is nonzero, so an empty password
        // leaves the low byte of the seed as the key. With "pw" and seed 7 the key is 0x70 ^ 0x07
        // = 0x77.
        key = static_cast<uint8_t>(seed ^ (n ? pw[0] : 0));
        return api::OK;
    }
    api::status_t OpenKey(const char*, uint32_t, const void* header, uint32_t length) override {
        if (length != 1) return api::ERR_INVALIDARG;
        key = *static_cast<const uint8_t*>(header);
        return api::OK;
    }
    api::status_t ExportHeader(void* buffer, uint32_t size, uint32_t* length) override {
        *length = 1;
        // The length is reported even when nothing is copied, which lets a caller ask for the
        // header size with a null buffer first.
        if (buffer && size >= 1) *static_cast<uint8_t*>(buffer) = key;
        return api::OK;
    }
    api::status_t Encrypt(void* buffer, uint32_t length, uint32_t* out) override {
        for (uint32_t i = 0; i < length; ++i) static_cast<uint8_t*>(buffer)[i] ^= key;
        *out = length;
        return api::OK;
    }
    // XOR with the same byte undoes itself, so decryption is the same pass over the buffer.
    api::status_t Decrypt(void* buffer, uint32_t length, uint32_t* out) override { return Encrypt(buffer, length, out); }
    api::status_t SetIV(const void*, uint32_t) override { return api::OK; }
    uint8_t key = 0;
};

class Factory final : public api::ICipherFactory {
public:
    api::status_t Create(uint32_t type, api::ICipher** out) override {
        // Bit 16 of the type must be set: type 1 is refused and leaves *out alone, while 0x10001
        // is accepted.
        if (!(type & 0x10000)) return api::ERR_UNSUPPORTED;
        *out = new XorCipher;
        return api::OK;
    }
};

class Crc final : public api::IChecksum {
public:
    api::status_t Compute(const void* data, uint64_t length, uint32_t* value) override {
        *value = diraduru::Crc32Compute(data, length, 0);
        return api::OK;
    }
    uint32_t GetFlags() override { return 8; }
    void Release() override { delete this; }
};

class Checksums final : public api::IChecksumFactory {
public:
    api::status_t Create(uint32_t algorithm, api::IChecksum** out) override {
        // Either accepted id gives the same CRC-32 object.
        if (algorithm != 2 && algorithm != 8) return api::ERR_UNSUPPORTED;
        *out = new Crc;
        return api::OK;
    }
};

class Profiler final : public api::IProfiler {
public:
    // The code is widened before the shift so its high bits survive: 0x2020000 becomes
    // 0x20200000000, which needs more than 32 bits. The low 16 bits stay clear for a point number.
    api::status_t OpenGroup(uint32_t code, uint32_t, uint64_t* handle) override {
        *handle = static_cast<uint64_t>(code) << 16;
        return api::OK;
    }
    api::status_t CloseGroup(uint64_t) override { return api::OK; }
    api::status_t Begin(uint64_t point, uint32_t) override {
        last = point;
        return api::OK;
    }
    // Only the latest Begin is remembered, so End succeeds just for that point; nested points
    // would not match up.
    api::status_t End(uint64_t point, uint32_t) override { return point == last ? api::OK : api::ERR_INVALIDARG; }
    api::status_t Reserved4() override { return api::ERR_NOTSUPPORTED; }
    api::status_t Reserved5() override { return api::ERR_NOTSUPPORTED; }
    // Acts as a group of two counters: index 0 answers ERR_MOREDATA and index 1 answers OK, which
    // ends the enumeration. The handle's low byte is zero, so the first member is simply the
    // index.
    api::status_t GetCounter(uint64_t handle, api::ProfilerCounter* c, uint32_t, uint32_t i, uint8_t* valid) override {
        *c = api::ProfilerCounter{(handle | i) & 0xFF, 0, 0, 1};
        *valid = 1;
        return i + 1 < 2 ? api::ERR_MOREDATA : api::OK;
    }
    uint64_t last = 0;
};

} // namespace

TEST(ImInterfaces, DoublesThroughTheRegistry) {
    core::TMemMgr mm(nullptr, 0);
    api::UInterface* reg = api::CreateUInterface(&mm);
    Factory ciphers;
    Checksums checksums;
    Profiler profiler;
    // Each pointer is converted to its interface type before it is registered, and the lookup
    // below casts back to that same type. The doubles live on the stack, so they outlast the
    // registry destroyed at the end.
    ASSERT_EQ(reg->SetInterface(api::IID_CIPHER_FACTORY, static_cast<api::ICipherFactory*>(&ciphers)), api::OK);
    ASSERT_EQ(reg->SetInterface(api::IID_CHECKSUM_FACTORY, static_cast<api::IChecksumFactory*>(&checksums)), api::OK);
    ASSERT_EQ(reg->SetInterface(api::IID_PROFILER, static_cast<api::IProfiler*>(&profiler)), api::OK);

    auto* cf = static_cast<api::ICipherFactory*>(reg->GetInterface(api::IID_CIPHER_FACTORY));
    api::ICipher* c = nullptr;
    EXPECT_EQ(cf->Create(1, &c), api::ERR_UNSUPPORTED);
    ASSERT_EQ(cf->Create(0x10001, &c), api::OK);
    ASSERT_EQ(c->NewKey("pw", 2, 0, 7), api::OK);
    uint8_t header[4];
    uint32_t hl = 0;
    // Size query first, then the real export into a larger buffer; hl ends up as 1, the exact
    // length OpenKey insists on.
    ASSERT_EQ(c->ExportHeader(nullptr, 0, &hl), api::OK);
    ASSERT_EQ(c->ExportHeader(header, sizeof(header), &hl), api::OK);
    char data[] = "secret";
    uint32_t n = 0;
    ASSERT_EQ(c->Encrypt(data, 6, &n), api::OK);
    EXPECT_NE(std::memcmp(data, "secret", 6), 0);
    api::ICipher* d = nullptr;
    ASSERT_EQ(cf->Create(0x10001, &d), api::OK);
    // The second cipher has no state from the first but this header byte, so a correct decryption
    // shows that the key travelled through it.
    ASSERT_EQ(d->OpenKey("pw", 2, header, hl), api::OK);
    ASSERT_EQ(d->SetIV(nullptr, 8), api::OK);
    ASSERT_EQ(d->Decrypt(data, 6, &n), api::OK);
    EXPECT_EQ(std::memcmp(data, "secret", 6), 0);
    c->Release();
    d->Release();

    auto* kf = static_cast<api::IChecksumFactory*>(reg->GetInterface(api::IID_CHECKSUM_FACTORY));
    api::IChecksum* k = nullptr;
    ASSERT_EQ(kf->Create(2, &k), api::OK);
    uint32_t v = 0;
    ASSERT_EQ(k->Compute("123456789", 9, &v), api::OK);
    // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9.
    EXPECT_EQ(v, 0xCBF43926u);
    EXPECT_TRUE(k->GetFlags() & 8);
    k->Release();

    auto* p = static_cast<api::IProfiler*>(reg->GetInterface(api::IID_PROFILER));
    uint64_t h = 0;
    ASSERT_EQ(p->OpenGroup(0x2020000, 0, &h), api::OK);
    ASSERT_EQ(p->Begin(h | 3, 0xAB), api::OK);
    EXPECT_EQ(p->End(h | 3, 0xAB), api::OK);
    api::ProfilerCounter rec{};
    uint8_t valid = 0;
    EXPECT_EQ(p->GetCounter(h, &rec, 1, 0, &valid), api::ERR_MOREDATA);
    EXPECT_EQ(p->GetCounter(h, &rec, 1, 1, &valid), api::OK);
    EXPECT_EQ(p->CloseGroup(h), api::OK);
    reg->Destroy();
}
