// Bounds-checked readers of the flat-scan and stream-list answers.
#include <cstring>
#include "ite/scanrecords.h"

namespace ite {

namespace {
// Copies the bytes because fields can lie at unaligned offsets. It checks no bounds; the caller
// must have done so.
template <class T>
T At(const uint8_t* p, uint64_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}
} // namespace

// Records are checked and delivered one at a time, so fn may have seen several before a later one
// fails with ERR_INVALIDARG. The header is filled in before any record is looked at. A status
// other than OK from fn stops the walk and is returned.
api::status_t ReadInodeAnswer(const uint8_t* answer, uint64_t size, InodeAnswerHeader* header, InodeRecordFn fn,
                              void* context) {
    if (!answer || size < INODE_ANSWER_HEADER || size > SCAN_ANSWER_MAX) return api::ERR_INVALIDARG;
    InodeAnswerHeader h{At<uint64_t>(answer, 0), At<uint16_t>(answer, 8), At<uint16_t>(answer, 10)};
    if (header) *header = h;
    uint64_t at = INODE_ANSWER_HEADER;
    // at cannot pass size, since each length is checked against the rest, so the subtraction does
    // not wrap. A single byte left over is too short for a length and is ignored.
    while (size - at > 1) {
        const uint16_t length = At<uint16_t>(answer, at);
        if (length == 0) break;
        if (length < INODE_RECORD_FIXED || length > size - at) return api::ERR_INVALIDARG;
        const uint8_t* r = answer + at;
        InodeRecord rec{};
        rec.nameLength = At<uint16_t>(r, 2);
        if (rec.nameLength > length - INODE_RECORD_FIXED) return api::ERR_INVALIDARG;
        rec.id = At<uint64_t>(r, 4);
        rec.parent = At<uint64_t>(r, 12);
        rec.attributes = At<uint32_t>(r, 20);
        rec.size = At<uint64_t>(r, 24);
        rec.creationTime = At<uint64_t>(r, 32);
        rec.writeTime = At<uint64_t>(r, 40);
        rec.changeTime = At<uint64_t>(r, 48);
        rec.accessTime = At<uint64_t>(r, 56);
        // Points into the answer, so it is usable only as long as the caller keeps that buffer.
        rec.name = r + INODE_RECORD_FIXED;
        if (fn) {
            const api::status_t st = fn(context, rec);
            if (st != api::OK) return st;
        }
        at += length;
    }
    return api::OK;
}

api::status_t ReadStreamList(const uint8_t* list, uint64_t size, StreamEntryFn fn, void* context) {
    if (!list) return api::ERR_INVALIDARG;
    uint64_t at = 0;
    // Fewer than 48 bytes left cannot hold an entry's fixed part and end the list without an
    // error.
    while (size - at >= 48) {
        const uint32_t length = At<uint32_t>(list, at);
        if (length == 0) break;
        if (length < 48 || length > size - at) return api::ERR_INVALIDARG;
        const uint8_t* e = list + at;
        StreamEntry s{};
        s.nameBytes = At<uint32_t>(e, 4);
        // An entry of 64 bytes has room for 16 name bytes: 18 would run past it, and 15 is refused
        // because names consist of two-byte units.
        if (s.nameBytes > length - 48 || (s.nameBytes & 1)) return api::ERR_INVALIDARG;
        s.type = At<uint32_t>(e, 8);
        s.flags = At<uint16_t>(e, 12);
        s.info = At<uint16_t>(e, 14);
        s.instance = At<uint16_t>(e, 16);
        s.validSize = At<uint64_t>(e, 24);
        s.size = At<uint64_t>(e, 32);
        s.allocatedSize = At<uint64_t>(e, 40);
        s.name = e + 48;
        if (fn) {
            const api::status_t st = fn(context, s);
            if (st != api::OK) return st;
        }
        at += length;
    }
    return api::OK;
}

} // namespace ite
