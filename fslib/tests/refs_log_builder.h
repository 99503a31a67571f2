// A test-only writer and reader of the ReFS v3 redo log: control pages and
// records laid out from the documented record, entry and control-record
// tables, log data blocks and operations, with the documented checksum.
// No real dirty log is available to check this against, so everything the
// replay tests read was written here from our reading of the format.
#pragma once
#include <cstring>
#include <utility>
#include <vector>
#include "api/byteorder.h"

namespace refslogtest {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 4096;
constexpr uint64_t kInvalid = ~uint64_t{0};

inline uint64_t Lsn(uint64_t lap, uint64_t page) { return lap << 32 | page; }

// The checksum written independently of the library's: per block the XOR of
// its words (the field at 128 as zero), folded; the next block starts from
// the folded value's low bit in bits 0 and 63.
inline uint64_t Checksum(const uint8_t* record, uint32_t pages) {
    uint32_t folded = 0;
    for (uint32_t p = 0; p < pages; ++p) {
        uint64_t x = 0;
        if (p && (folded & 1)) x = 0x8000000000000001ull;
        for (uint32_t w = 0; w < kPage; w += 8)
            if (p || w != 128) x ^= api::GetLe64(record + p * kPage + w);
        folded = uint32_t(x >> 32) ^ uint32_t(x);
    }
    return folded;
}

struct Control {
    uint64_t sequence = 0, firstPage = 0, endPage = 0, tail = 0, head = 0;
    uint8_t guid[16] = {};
    uint32_t generation = 0;
    uint8_t flags = 0;
    uint32_t version = 1;
    uint8_t carried[8 + 3576 + 4] = {};   // bytes 68..75, 76..3651, 3652..3655
};

struct Header {
    uint32_t volumeSignature = 0;
    uint8_t guid[16] = {};
    uint32_t generation = 1;
    uint64_t lsn = 0, previous = 0;
    uint32_t totalPages = 1, checksumPages = 1;
    uint32_t entryType = 2;
    bool checksums = true;
};

// One record of header.totalPages pages whose entry holds data.
inline Bytes Record(const Header& h, const Bytes& data) {
    Bytes r(size_t(h.totalPages) * kPage, 0);
    api::PutLe32(r.data(), 0x676F4C4D);
    api::PutLe32(r.data() + 4, h.volumeSignature);
    api::PutLe32(r.data() + 8, 1);
    api::PutLe32(r.data() + 12, kPage);
    std::memcpy(r.data() + 16, h.guid, 16);
    api::PutLe32(r.data() + 32, h.generation);
    api::PutLe64(r.data() + 40, h.lsn);
    api::PutLe64(r.data() + 48, h.previous);
    api::PutLe32(r.data() + 56, h.totalPages);
    api::PutLe32(r.data() + 60, h.checksumPages);
    api::PutLe32(r.data() + 84, 120);
    uint8_t* e = r.data() + 120;
    api::PutLe64(e, h.lsn);
    api::PutLe64(e + 24, h.previous);
    api::PutLe32(e + 32, uint32_t(data.size()));
    api::PutLe32(e + 40, 56);
    api::PutLe32(e + 44, h.entryType == 1 ? 0 : uint32_t(r.size() - 120));
    api::PutLe32(e + 48, h.entryType);
    if (!data.empty()) std::memcpy(e + 56, data.data(), data.size());
    if (h.checksums) api::PutLe64(r.data() + 128, Checksum(r.data(), h.checksumPages));
    return r;
}

inline Bytes EncodeControl(const Control& c) {
    Bytes d(3656, 0);
    api::PutLe64(d.data(), c.sequence);
    api::PutLe64(d.data() + 8, c.firstPage);
    api::PutLe64(d.data() + 16, c.endPage);
    api::PutLe64(d.data() + 24, c.tail);
    api::PutLe64(d.data() + 32, c.head);
    std::memcpy(d.data() + 40, c.guid, 16);
    api::PutLe32(d.data() + 56, c.generation);
    d[60] = c.flags;
    api::PutLe32(d.data() + 64, c.version);
    std::memcpy(d.data() + 68, c.carried, sizeof c.carried);
    return d;
}

inline Bytes ControlPage(const Control& c, uint32_t volumeSignature) {
    Header h;
    h.volumeSignature = volumeSignature;
    std::memcpy(h.guid, c.guid, 16);
    h.generation = c.generation;
    h.entryType = 1;
    h.checksums = c.flags & 1;
    return Record(h, EncodeControl(c));
}

// The control record of a control page; false when it is not one (wrong
// signature, type, length or checksum).
inline bool ReadControlPage(const uint8_t* p, uint32_t volumeSignature, Control* c) {
    if (api::GetLe32(p) != 0x676F4C4D || api::GetLe32(p + 4) != volumeSignature || api::GetLe32(p + 84) != 120 ||
        api::GetLe32(p + 120 + 48) != 1 || api::GetLe32(p + 120 + 32) != 3656 || api::GetLe32(p + 56) != 1)
        return false;
    const uint8_t* d = p + 176;
    c->sequence = api::GetLe64(d);
    c->firstPage = api::GetLe64(d + 8);
    c->endPage = api::GetLe64(d + 16);
    c->tail = api::GetLe64(d + 24);
    c->head = api::GetLe64(d + 32);
    std::memcpy(c->guid, d + 40, 16);
    c->generation = api::GetLe32(d + 56);
    c->flags = d[60];
    c->version = api::GetLe32(d + 64);
    std::memcpy(c->carried, d + 68, sizeof c->carried);
    if ((c->flags & 1) && api::GetLe64(p + 128) != Checksum(p, 1)) return false;
    return true;
}

// Log data: operations in blocks.
struct Op {
    uint32_t type = 1;
    uint32_t flags = 0;
    uint64_t generation = 0;
    std::vector<Bytes> keys, fields;
};

// A path key: u32 0, u32 schema id, u32 0, then the key within the parent.
inline Bytes Key(uint32_t schema, const Bytes& tail) {
    Bytes k(12, 0);
    api::PutLe32(k.data() + 4, schema);
    k.insert(k.end(), tail.begin(), tail.end());
    return k;
}
// A top-level key naming object id (first, second).
inline Bytes TopKey(uint32_t schema, uint64_t first, uint64_t second) {
    Bytes t(16, 0);
    api::PutLe64(t.data(), first);
    api::PutLe64(t.data() + 8, second);
    return Key(schema, t);
}
inline Bytes U64s(std::initializer_list<uint64_t> values) {
    Bytes b;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

inline Bytes EncodeOp(const Op& op) {
    Bytes o(56, 0);
    const uint32_t keyTable = 56, fieldTable = keyTable + 8 * uint32_t(op.keys.size());
    o.resize(fieldTable + 8 * op.fields.size());
    api::PutLe32(o.data() + 4, op.type);
    api::PutLe32(o.data() + 8, uint32_t(op.keys.size()));
    api::PutLe32(o.data() + 12, keyTable);
    api::PutLe32(o.data() + 16, uint32_t(op.fields.size()));
    api::PutLe32(o.data() + 20, fieldTable);
    api::PutLe64(o.data() + 32, op.generation);
    api::PutLe32(o.data() + 44, op.flags);
    auto place = [&o](uint32_t entry, const Bytes& b) {
        api::PutLe32(o.data() + entry, uint32_t(o.size()));
        api::PutLe32(o.data() + entry + 4, uint32_t(b.size()));
        o.insert(o.end(), b.begin(), b.end());
        while (o.size() % 8) o.push_back(0);
    };
    for (size_t i = 0; i < op.keys.size(); ++i) place(keyTable + 8 * uint32_t(i), op.keys[i]);
    for (size_t i = 0; i < op.fields.size(); ++i) place(fieldTable + 8 * uint32_t(i), op.fields[i]);
    api::PutLe32(o.data(), uint32_t(o.size()));
    return o;
}

inline Bytes Block(const std::vector<Op>& ops) {
    Bytes body;
    for (const Op& op : ops) {
        const Bytes o = EncodeOp(op);
        body.insert(body.end(), o.begin(), o.end());
    }
    Bytes b(8, 0);
    api::PutLe32(b.data(), uint32_t(body.size()));
    api::PutLe32(b.data() + 4, 8);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A block of one operation whose `keys` keys all name its one key's bytes.
inline Bytes OverlappingKeysBlock(const Op& oneKey, uint32_t keys) {
    Bytes o = EncodeOp(oneKey);
    const uint32_t fields = uint32_t(oneKey.fields.size());
    // Room for the extra key entries: the field table and what follows move.
    const uint32_t grow = 8 * (keys - 1);
    o.insert(o.begin() + 64, grow, 0);
    api::PutLe32(o.data() + 20, api::GetLe32(o.data() + 20) + grow);
    api::PutLe32(o.data() + 56, api::GetLe32(o.data() + 56) + grow);
    for (uint32_t i = 0; i < fields; ++i) {
        uint8_t* entry = o.data() + 64 + grow + 8 * i;
        api::PutLe32(entry, api::GetLe32(entry) + grow);
    }
    for (uint32_t i = 1; i < keys; ++i) std::memcpy(o.data() + 56 + 8 * i, o.data() + 56, 8);
    api::PutLe32(o.data() + 8, keys);
    api::PutLe32(o.data(), uint32_t(o.size()));
    Bytes b(8, 0);
    api::PutLe32(b.data(), uint32_t(o.size()));
    api::PutLe32(b.data() + 4, 8);
    b.insert(b.end(), o.begin(), o.end());
    return b;
}

inline Bytes Data(const std::vector<std::vector<Op>>& blocks) {
    Bytes d;
    for (const auto& ops : blocks) {
        const Bytes b = Block(ops);
        d.insert(d.end(), b.begin(), b.end());
    }
    return d;
}

// Appends records to a log area inside an image, as a writer going round
// the area would; every page write is also kept in order, so that a test can
// replay a prefix of them (a power cut).
class LogWriter {
public:
    LogWriter(Bytes* image, uint64_t areaFirstByte, uint32_t areaPages, uint32_t volumeSignature,
              const uint8_t guid[16], uint32_t generation, uint64_t start, bool checksums = true)
        : image(image), first(areaFirstByte), pages(areaPages), at(start) {
        header.volumeSignature = volumeSignature;
        std::memcpy(header.guid, guid, 16);
        header.generation = generation;
        header.checksums = checksums;
    }

    // Writes a record holding data over `total` pages (at least what the
    // data needs); a record that does not fit before the end of the area
    // goes to the next lap's first page. Answers its LSN.
    uint64_t Append(const Bytes& data, uint32_t total = 0, uint32_t entryType = 2) {
        const uint32_t need = uint32_t((176 + data.size() + kPage - 1) / kPage);
        if (total < need) total = need;
        uint64_t lap = at >> 32, page = uint32_t(at);
        if (page + total > pages) {
            ++lap;
            page = 0;
        }
        Header h = header;
        h.lsn = Lsn(lap, page);
        h.previous = previous;
        h.totalPages = h.checksumPages = total;
        h.entryType = entryType;
        const Bytes r = Record(h, data);
        for (uint32_t i = 0; i < total; ++i) {
            Bytes p(r.begin() + i * kPage, r.begin() + (i + 1) * kPage);
            const uint64_t offset = first + (page + i) * kPage;
            std::memcpy(image->data() + offset, p.data(), kPage);
            writes.emplace_back(offset, std::move(p));
        }
        previous = h.lsn;
        at = page + total == pages ? Lsn(lap + 1, 0) : Lsn(lap, page + total);
        return h.lsn;
    }

    Header header;
    Bytes* image;
    uint64_t first;
    uint32_t pages;
    uint64_t at;
    uint64_t previous = 0;
    std::vector<std::pair<uint64_t, Bytes>> writes;
};

} // namespace refslogtest
