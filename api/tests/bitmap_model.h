// Test helpers of the bitmap tests: a backing store behind an I/O record and a
// bit-by-bit reference model.
#pragma once
#include <cstring>
#include <vector>
#include "api/bitmap.h"

namespace bmtest {

// The bitmap image in memory; reads and writes past its end fail.
struct Store {
    Store() = default;
    explicit Store(size_t size) : bytes(size) {}
    std::vector<uint8_t> bytes;
    bool failRead = false;
    bool failWrite = false;
    bool sawRead = false;
    bool sawWrite = false;
    std::vector<uint64_t> writeOffsets;

    static api::status_t Read(void* ctx, const uint64_t* off, uint32_t count, void* buf) {
        auto* s = static_cast<Store*>(ctx);
        s->sawRead = true;
        if (s->failRead || *off + count > s->bytes.size()) return api::ERR_READ;
        std::memcpy(buf, s->bytes.data() + *off, count);
        return api::OK;
    }
    static api::status_t Write(void* ctx, const uint64_t* off, uint32_t count, const void* data) {
        auto* s = static_cast<Store*>(ctx);
        s->sawWrite = true;
        if (s->failWrite) return api::ERR_WRITE;
        if (*off + count > s->bytes.size()) s->bytes.resize(*off + count);
        std::memcpy(s->bytes.data() + *off, data, count);
        s->writeOffsets.push_back(*off);
        return api::OK;
    }
    static constexpr api::BitmapIo kIo{&Store::Read, &Store::Write};

    bool Bit(uint64_t i, bool msb) const {
        return msb ? (bytes[i / 8] >> (7 - i % 8)) & 1 : (bytes[i / 8] >> (i % 8)) & 1;
    }
    void SetBit(uint64_t i, bool v, bool msb) {
        const uint8_t m = uint8_t(msb ? 0x80 >> (i % 8) : 1 << (i % 8));
        if (v) bytes[i / 8] |= m;
        else bytes[i / 8] &= uint8_t(~m);
    }
};

// What FindFree should answer: length (0 = none) and first bit.
struct Found {
    uint64_t len = 0;
    uint64_t first = 0;
};

// The bitmap as a vector of used flags, with the zone.
struct Model {
    std::vector<bool> used;
    uint64_t zoneStart = 0, zoneEnd = 0;

    uint64_t Free() const {
        uint64_t n = 0;
        for (bool u : used) n += !u;
        return n;
    }
    bool InZone(uint64_t i) const { return i >= zoneStart && i < zoneEnd; }
    bool AllAre(uint64_t first, uint64_t count, bool u) const {
        for (uint64_t i = first; i < first + count && i < used.size(); ++i)
            if (used[i] != u) return false;
        return true;
    }
    uint64_t RunOf(uint64_t first, uint64_t max, bool u) const {
        uint64_t n = 0;
        while (n < max && first + n < used.size() && used[first + n] == u) ++n;
        return n;
    }
    // The first run of `wanted` free bits outside the zone, from the hint to
    // the limit and then from 0 up to hint + wanted; else the longest met.
    Found Find(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint32_t flags, uint64_t* longestOut = nullptr) const {
        Found r;
        if (wanted == 0) return r;
        if ((flags & api::BITMAP_FIND_WHOLE) && Free() < wanted) return r;
        if (InZone(hint)) hint = zoneEnd;
        uint64_t end = limit ? *limit : used.size();
        if (end > used.size()) end = used.size();
        if (hint >= end) hint = 0;
        uint64_t longest = 0, longestStart = 0;
        auto pass = [&](uint64_t from, uint64_t to, uint64_t* at) {
            uint64_t cur = 0, start = 0;
            for (uint64_t i = from; i < to; ++i) {
                if (used[i] || InZone(i)) {
                    if (cur > longest) longest = cur, longestStart = start;
                    cur = 0;
                    continue;
                }
                if (cur++ == 0) start = i;
                if (cur == wanted) {
                    *at = start;
                    return true;
                }
            }
            if (cur > longest) longest = cur, longestStart = start;
            return false;
        };
        uint64_t at = 0;
        bool ok = pass(hint, end, &at);
        if (!ok && hint) ok = pass(0, hint + wanted < end ? hint + wanted : end, &at);
        if (longestOut) *longestOut = longest;
        if (ok) return Found{wanted, at};
        if ((flags & api::BITMAP_FIND_WHOLE) || longest == 0) return r;
        return Found{longest, longestStart};
    }
    // The bitmap image with the tail bits up to the next multiple of 64.
    std::vector<uint8_t> Image(bool msb, bool tailSet) const {
        const uint64_t n = used.size();
        std::vector<uint8_t> img(((n + 63) / 64) * 8);
        for (uint64_t i = 0; i < img.size() * 8; ++i) {
            const bool v = i < n ? used[i] : tailSet;
            if (v) img[i / 8] |= uint8_t(msb ? 0x80 >> (i % 8) : 1 << (i % 8));
        }
        return img;
    }
};

} // namespace bmtest
