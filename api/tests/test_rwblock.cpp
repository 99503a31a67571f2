/*
 * Checks the block device forwarder CRWBlockA and the layout of the geometry record. A Recorder
 * serves as the inner device: a forwarded data or control call lands in its fields, and the test
 * then compares them with what it handed to the forwarder. The status put in answer beforehand
 * must come back unchanged, so varying it shows that the reply really is the inner device's.
 * Without an inner device the forwarder has to give fixed answers of its own.
 */
#include <gtest/gtest.h>
#include <cstddef>
#include "api/rwblock.h"

namespace {

// Records the arguments it was called with and answers a chosen status.
class Recorder : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 4096; }
    uint64_t GetSize() override { return 1234567; }
    // The length comes by pointer here but is kept by value, so a test reads 77 from length rather
    // than an address. A null pointer is kept as 0.
    api::status_t Discard(const uint64_t* o, const uint64_t* l, uint32_t f) override {
        return Note(3, o, nullptr, l ? *l : 0, f);
    }
    api::status_t ReadBytes(const uint64_t* o, void* b, uint64_t l, uint32_t f) override { return Note(4, o, b, l, f); }
    api::status_t WriteBytes(const uint64_t* o, const void* b, uint64_t l, uint32_t f) override {
        return Note(5, o, b, l, f);
    }
    api::status_t Flush() override { return Note(6, nullptr, nullptr, 0, 0); }
    api::status_t IoControl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        lastCode = code;
        lastIn = in;
        lastInSize = inSize;
        lastOut = out;
        lastOutSize = outSize;
        lastReturned = returned;
        return Note(7, nullptr, nullptr, 0, 0);
    }
    api::status_t Close() override { return Note(8, nullptr, nullptr, 0, 0); }
    void Release() override { ++releases; }

    // Overwrites the record of the previous call, so the fields must be checked before the next
    // one. The slot number tells which method was reached: a forwarder that mixed up ReadBytes (4)
    // and WriteBytes (5) would fail on slot even with equal arguments.
    api::status_t Note(int s, const uint64_t* o, const void* b, uint64_t l, uint32_t f) {
        slot = s;
        offset = o;
        buffer = b;
        length = l;
        flags = f;
        return answer;
    }
    int slot = -1;
    const uint64_t* offset = nullptr;
    const void* buffer = nullptr;
    uint64_t length = 0;
    uint32_t flags = 0;
    uint64_t lastCode = 0, lastInSize = 0, lastOutSize = 0;
    const void* lastIn = nullptr;
    void* lastOut = nullptr;
    uint64_t* lastReturned = nullptr;
    int releases = 0;
    api::status_t answer = api::OK;
};

TEST(RWBlock, RecordLayouts) {
    EXPECT_EQ(sizeof(api::RWBlockGeometry), 160u);
    EXPECT_EQ(offsetof(api::RWBlockGeometry, MediaType), 8u);
    EXPECT_EQ(offsetof(api::RWBlockGeometry, BytesPerSector), 20u);
    EXPECT_EQ(offsetof(api::RWBlockGeometry, DiskNumber), 32u);
    EXPECT_EQ(offsetof(api::RWBlockGeometry, FirmwareRev), 120u);
    EXPECT_EQ(offsetof(api::RWBlockGeometry, Reserved2), 148u);
}

// With no inner device the queries still answer, with read-only and sizes of 1, while the
// operations that return a status fail although their arguments are filled in.
TEST(RWBlock, ForwardingBaseWithoutInnerDevice) {
    api::CRWBlockA dev;
    uint64_t off = 0, len = 1;
    uint8_t buf[8];
    EXPECT_TRUE(dev.IsReadOnly());
    EXPECT_EQ(dev.GetSectorSize(), 1u);
    EXPECT_EQ(dev.GetSize(), 1u);
    EXPECT_EQ(dev.Discard(&off, &len, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev.ReadBytes(&off, buf, 1, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev.WriteBytes(&off, buf, 1, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev.Flush(), api::ERR_INVALIDARG);
    EXPECT_EQ(dev.IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, buf, 1, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(dev.Close(), api::ERR_INVALIDARG);
    dev.Release(); // nothing to do
    EXPECT_EQ(dev.GetInner(), nullptr);
}

TEST(RWBlock, ForwardingBasePassesEverythingOnUnchanged) {
    Recorder inner;
    api::CRWBlockA dev(&inner);
    EXPECT_FALSE(dev.IsReadOnly());
    EXPECT_EQ(dev.GetSectorSize(), 4096u);
    EXPECT_EQ(dev.GetSize(), 1234567u);

    const uint64_t off = 0x1234, len = 77;
    uint8_t buf[16];
    inner.answer = api::ERR_READ;
    EXPECT_EQ(dev.ReadBytes(&off, buf, 16, 0x40000001), api::ERR_READ);
    EXPECT_EQ(inner.slot, 4);
    EXPECT_EQ(inner.offset, &off); // the same pointer, not a copy
    EXPECT_EQ(inner.buffer, buf);
    EXPECT_EQ(inner.length, 16u);
    EXPECT_EQ(inner.flags, 0x40000001u);

    inner.answer = api::ERR_WRITE;
    // The null buffer must be passed on as it is, without a check in between. The two flags
    // combine to 0x80001000.
    EXPECT_EQ(dev.WriteBytes(&off, nullptr, 9, api::RW_FLAG_ZERO | api::RW_FLAG_WRITE_THROUGH), api::ERR_WRITE);
    EXPECT_EQ(inner.slot, 5);
    EXPECT_EQ(inner.buffer, nullptr);
    EXPECT_EQ(inner.flags, 0x80001000u);

    inner.answer = api::ERR_NOTSUPPORTED;
    EXPECT_EQ(dev.Discard(&off, &len, 0xABCD), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(inner.slot, 3);
    EXPECT_EQ(inner.length, 77u);
    EXPECT_EQ(inner.flags, 0xABCDu);

    inner.answer = api::ERR_BUFFERTOOSMALL;
    uint64_t returned = 0;
    const char in[3] = {1, 2, 3};
    EXPECT_EQ(dev.IoControl(513, in, 3, buf, 16, &returned), api::ERR_BUFFERTOOSMALL);
    EXPECT_EQ(inner.lastCode, 513u);
    EXPECT_EQ(inner.lastIn, in);
    EXPECT_EQ(inner.lastInSize, 3u);
    EXPECT_EQ(inner.lastOut, buf);
    EXPECT_EQ(inner.lastOutSize, 16u);
    EXPECT_EQ(inner.lastReturned, &returned);

    inner.answer = api::OK;
    EXPECT_EQ(dev.Flush(), api::OK);
    EXPECT_EQ(inner.slot, 6);
    EXPECT_EQ(dev.Close(), api::OK);
    EXPECT_EQ(inner.slot, 8);

    // Release frees the inner device once and forgets it.
    dev.Release();
    // The Recorder lives on the stack and its Release only counts, so it can still be inspected
    // here. The second Release finds no inner device and leaves the count at 1.
    EXPECT_EQ(inner.releases, 1);
    EXPECT_EQ(dev.GetInner(), nullptr);
    dev.Release();
    EXPECT_EQ(inner.releases, 1);
    // Back to the answer for a missing inner device; this was false at the start of the test.
    EXPECT_TRUE(dev.IsReadOnly());
}

} // namespace
