// Byte layouts of the redo log's records and control record, and the
// checksum its records carry.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refslog.h"

namespace VORN {

// Translates between little-endian bytes and the structs for the control record and the record
// header, and computes the record checksum. Decoding a control record also keeps its raw bytes,
// which encoding lays down again, so bytes that no field covers survive a rewrite. Sizes and
// signatures are not checked here; callers must pass buffers long enough.
void RefsDecodeLogControl(const uint8_t* d, RefsLogControl* c) {
    std::memcpy(c->raw, d, REFS_LOG_CONTROL_SIZE);
    c->sequence = api::GetLe64(d);
    c->firstPage = api::GetLe64(d + 8);
    c->endPage = api::GetLe64(d + 16);
    c->tail = api::GetLe64(d + 24);
    c->head = api::GetLe64(d + 32);
    std::memcpy(c->guid, d + 40, 16);
    c->generation = api::GetLe32(d + 56);
    c->flags = d[60];
    c->version = api::GetLe32(d + 64);
}

void RefsEncodeLogControl(const RefsLogControl& c, uint8_t* d) {
    // Has to come before the field writes, which replace their parts of this copy; done later it
    // would bring the old values back.
    std::memcpy(d, c.raw, REFS_LOG_CONTROL_SIZE);
    api::PutLe64(d, c.sequence);
    api::PutLe64(d + 8, c.firstPage);
    api::PutLe64(d + 16, c.endPage);
    api::PutLe64(d + 24, c.tail);
    api::PutLe64(d + 32, c.head);
    std::memcpy(d + 40, c.guid, 16);
    api::PutLe32(d + 56, c.generation);
    d[60] = c.flags;
    d[61] = d[62] = d[63] = 0;
    api::PutLe32(d + 64, c.version);
}

void RefsReadLogRecordHeader(const uint8_t* r, RefsLogRecordHeader* h) {
    h->signature = api::GetLe32(r);
    h->volumeSignature = api::GetLe32(r + 4);
    h->pageSize = api::GetLe32(r + 12);
    std::memcpy(h->guid, r + 16, 16);
    h->generation = api::GetLe32(r + 32);
    h->lsn = api::GetLe64(r + 40);
    h->previousLsn = api::GetLe64(r + 48);
    h->totalPages = api::GetLe32(r + 56);
    h->checksumPages = api::GetLe32(r + 60);
    h->entryOffset = api::GetLe32(r + 84);
}

uint64_t RefsLogChecksum(const uint8_t* record, uint32_t pages) {
    uint64_t folded = 0;
    for (uint32_t p = 0; p < pages; ++p) {
        const uint8_t* block = record + uint64_t(p) * REFS_LOG_PAGE;
        // Only the lowest bit of the previous page's fold carries over, into bits 63 and 0: a fold
        // of 7 seeds 0x8000000000000001, a fold of 6 seeds 0.
        uint64_t x = p == 0 ? 0 : (folded & 1) * (uint64_t{1} << 63 | 1);
        for (uint32_t w = 0; w < REFS_LOG_PAGE / 8; ++w)
            if (p != 0 || w * 8 != REFS_LOG_CHECKSUM_AT) x ^= api::GetLe64(block + w * 8);
        // The high half is folded onto the low one, so the result fits in 32 bits:
        // 0x0000000500000003 gives 5 ^ 3 = 6.
        folded = (x >> 32) ^ (x & 0xFFFFFFFF);
    }
    return folded;
}

} // namespace VORN
