// The JNLx journal records: byte order and checksums.
#include "api/byteorder.h"
#include "fslib/jnlformat.h"
#include <cstring>

namespace VORN {

namespace {

// Swapped: the other byte order, big-endian.
template <class T> T Get(const uint8_t* p, bool swap) { return swap ? api::GetBe<T>(p, 0) : api::GetLe<T>(p, 0); }
// Writing is little-endian only; the swapped order is supported just for reading.
template <class T> void Put(uint8_t* p, T v) { api::PutLe<T>(p, 0, v); }

} // namespace

// The running value is passed in and returned, so data can be summed in pieces. Starting from 0,
// byte 1 gives 1, and byte 2 then gives 0x100 ^ 3 = 0x103.
uint32_t JnlChecksumRun(uint32_t c, const void* data, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; i++) c = (c << 8) ^ (c + p[i]);
    return c;
}

// Reads 48 bytes from disk. Nothing is refused here: the caller compares computed with h->checksum
// and checks the magic itself.
void JnlDecodeHeader(const uint8_t* disk, uint32_t altMagic, JnlHeader* h, bool* swapped, uint32_t* computed) {
    uint8_t copy[44];
    std::memcpy(copy, disk, sizeof(copy));
    // The sum is taken with its own field zeroed, as it was when written. It covers the first 44
    // bytes, so the sequence number at 44 is outside it.
    std::memset(copy + 36, 0, 4);
    if (computed) *computed = JnlChecksum(copy, sizeof(copy));
    const uint32_t raw = Get<uint32_t>(disk, false);
    // The first four bytes are read as little-endian; if they match a reversed magic, all fields
    // are read as big-endian. An altMagic of 0 means there is no second magic.
    const bool swap = raw == __builtin_bswap32(JNL_MAGIC) || (altMagic && raw == __builtin_bswap32(altMagic));
    if (swapped) *swapped = swap;
    h->magic = Get<uint32_t>(disk, swap);
    h->endian = Get<uint32_t>(disk + 4, swap);
    h->start = Get<uint64_t>(disk + 8, swap);
    h->end = Get<uint64_t>(disk + 16, swap);
    h->size = Get<uint64_t>(disk + 24, swap);
    h->blhdrSize = Get<uint32_t>(disk + 32, swap);
    h->checksum = Get<uint32_t>(disk + 36, swap);
    h->jhdrSize = Get<uint32_t>(disk + 40, swap);
    h->sequence = Get<uint32_t>(disk + 44, swap);
}

// The checksum field is zeroed before the sum and filled in after it, and h->checksum is updated
// to match the disk bytes.
void JnlEncodeHeader(JnlHeader* h, uint8_t* disk) {
    Put(disk, h->magic);
    Put(disk + 4, h->endian);
    Put(disk + 8, h->start);
    Put(disk + 16, h->end);
    Put(disk + 24, h->size);
    Put(disk + 32, h->blhdrSize);
    Put<uint32_t>(disk + 36, 0);
    Put(disk + 40, h->jhdrSize);
    Put(disk + 44, h->sequence);
    h->checksum = JnlChecksum(disk, 44);
    Put(disk + 36, h->checksum);
}

// The sum covers the fixed part only, with its checksum field zeroed, and is taken over the raw
// bytes whatever their order.
void JnlDecodeBlockList(const uint8_t* bl, bool swap, JnlBlockList* out, uint32_t* computed) {
    uint8_t copy[JNL_BLHDR_FIXED];
    std::memcpy(copy, bl, sizeof(copy));
    std::memset(copy + 8, 0, 4);
    if (computed) *computed = JnlChecksum(copy, sizeof(copy));
    out->maxBlocks = Get<uint16_t>(bl, swap);
    out->numBlocks = Get<uint16_t>(bl + 2, swap);
    out->bytesUsed = Get<uint32_t>(bl + 4, swap);
    out->checksum = Get<uint32_t>(bl + 8, swap);
    out->flags = Get<uint32_t>(bl + 12, swap);
    out->sequence = Get<uint32_t>(bl + 28, swap);
}

JnlBlockInfo JnlDecodeEntry(const uint8_t* bl, uint32_t i, bool swap) {
    // Entry i starts i + 1 entry sizes from the start of the list, and i is not compared with
    // numBlocks.
    const uint8_t* e = bl + JNL_ENTRY_BYTES * (i + 1);
    return {Get<uint64_t>(e, swap), Get<uint32_t>(e + 8, swap), Get<uint32_t>(e + 12, swap)};
}

void JnlEncodeEntry(uint8_t* bl, uint32_t i, const JnlBlockInfo& e) {
    uint8_t* p = bl + JNL_ENTRY_BYTES * (i + 1);
    Put(p, e.block);
    Put(p + 8, e.size);
    Put(p + 12, e.checksum);
}

void JnlEncodeBlockList(uint8_t* bl, JnlBlockList* l) {
    Put(bl, l->maxBlocks);
    Put(bl + 2, l->numBlocks);
    Put(bl + 4, l->bytesUsed);
    Put<uint32_t>(bl + 8, 0);
    Put(bl + 12, l->flags);
    // The unused bytes 16 to 27 are cleared and the sequence is stored before the sum is taken, so
    // that the sum matches what goes to disk.
    std::memset(bl + 16, 0, 12);
    Put(bl + 28, l->sequence);
    l->checksum = JnlChecksum(bl, JNL_BLHDR_FIXED);
    Put(bl + 8, l->checksum);
}

void JnlLogHeader(api::ILog* log, const JnlHeader& h) {
    if (!log) return;
    log->Print(api::LOG_I, 4, "Journal header:");
    // The magic is also shown as text, highest byte first; the value is already in host order.
    log->Print(api::LOG_I, 4, "  magic:   %x (%c%c%c%c)", h.magic, char(h.magic >> 24), char(h.magic >> 16),
               char(h.magic >> 8), char(h.magic));
    log->Print(api::LOG_I, 4, "  endian:  %x", h.endian);
    log->Print(api::LOG_I, 4, "  start:   %llx", (unsigned long long)h.start);
    log->Print(api::LOG_I, 4, "  end:     %llx", (unsigned long long)h.end);
    log->Print(api::LOG_I, 4, "  size:    %llx", (unsigned long long)h.size);
    log->Print(api::LOG_I, 4, "  blhdr:   %x", h.blhdrSize);
    log->Print(api::LOG_I, 4, "  chksum:  %x", h.checksum);
    log->Print(api::LOG_I, 4, "  jhdr:    %x", h.jhdrSize);
}

} // namespace VORN
