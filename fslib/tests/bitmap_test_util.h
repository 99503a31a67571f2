// Test helpers for the bitmaps: an in-memory image store behind BitmapIo and
// a naive bit-by-bit model.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>
#include "api/status.h"
#include "fslib/bitmap.h"

namespace bmtest {

// The on-disk image of a bitmap, read and written through BitmapIo.
struct Store {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint32_t>> writes; // offset, count
    int reads = 0;
    int failReadAfter = -1;  // fail the read once this many more have succeeded
    int failWriteAfter = -1;

    static api::status_t Read(void* ctx, uint64_t* off, uint32_t count, void* buf) {
        auto* s = static_cast<Store*>(ctx);
        if (s->failReadAfter == 0) {
            s->failReadAfter = -1;
            return api::ERR_READ;
        }
        if (s->failReadAfter > 0) --s->failReadAfter;
        ++s->reads;
        uint8_t* out = static_cast<uint8_t*>(buf);
        for (uint32_t i = 0; i < count; ++i) out[i] = *off + i < s->bytes.size() ? s->bytes[*off + i] : 0;
        return api::OK;
    }
    static api::status_t Write(void* ctx, uint64_t* off, uint32_t count, void* buf) {
        auto* s = static_cast<Store*>(ctx);
        if (s->failWriteAfter == 0) {
            s->failWriteAfter = -1;
            return api::ERR_WRITE;
        }
        if (s->failWriteAfter > 0) --s->failWriteAfter;
        if (s->bytes.size() < *off + count) s->bytes.resize(*off + count);
        std::memcpy(s->bytes.data() + *off, buf, count);
        s->writes.emplace_back(*off, count);
        return api::OK;
    }
    static constexpr VORN::BitmapIo kIo = {&Store::Read, &Store::Write};
};

inline uint8_t BitMask(uint64_t i, bool msb) { return msb ? uint8_t(0x80u >> (i & 7)) : uint8_t(1u << (i & 7)); }

// Bit-by-bit model: 1 = used. One byte per bit: std::vector<bool>'s proxy
// access dominated the sanitizer tree's unoptimised runs.
struct Model {
    std::vector<uint8_t> bits;
    uint64_t zoneStart = 0, zoneEnd = 0;

    uint64_t Size() const { return bits.size(); }
    bool InZone(uint64_t i) const { return i >= zoneStart && i < zoneEnd; }
    uint64_t FreeCount() const {
        uint64_t n = 0;
        for (uint8_t b : bits) n += !b;
        return n;
    }
    void Set(uint64_t first, uint64_t count, bool used) {
        if (first >= bits.size()) return;
        std::memset(bits.data() + first, used, std::min<uint64_t>(count, bits.size() - first));
    }
    bool All(uint64_t first, uint64_t count, bool used) const {
        if (count == 0) return true;
        if (first >= bits.size() || count > bits.size() - first) return false;
        const uint8_t* b = bits.data() + first;
        return std::all_of(b, b + count, [used](uint8_t v) { return v == uint8_t(used); });
    }
    // The image: whole bytes rounded up to 8, bits past the end as `tail`.
    std::vector<uint8_t> Image(bool msb, bool tail) const {
        std::vector<uint8_t> img(VORN::BitmapImageBytes(bits.size()), 0);
        const uint8_t* b = bits.data();
        const uint64_t n = bits.size();
        for (uint64_t i = 0; i < img.size() * 8; ++i)
            if (i < n ? b[i] != 0 : tail) img[i >> 3] |= BitMask(i, msb);
        return img;
    }
    // Free runs outside the zone, split at its edges.
    std::vector<std::pair<uint64_t, uint64_t>> FreeRuns() const {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        uint64_t start = 0, len = 0;
        for (uint64_t i = 0; i <= bits.size(); ++i) {
            const bool free = i < bits.size() && !bits[i] && !InZone(i);
            if (free) {
                if (!len) start = i;
                ++len;
            } else if (len) {
                runs.emplace_back(start, len);
                len = 0;
            }
        }
        return runs;
    }
    // Naive first-fit search: a pass from the hint, then one from 0 up to
    // hint + wanted; a run ended by used bits, the zone or the pass end is a
    // candidate, kept when strictly longer. Returns length and first bit.
    std::pair<uint64_t, uint64_t> FindFree(uint64_t w, uint64_t h, uint64_t L, bool whole) const {
        if (!w) return {0, 0};
        if (h >= zoneStart && h < zoneEnd) h = zoneEnd;
        if (h >= L) h = 0;
        uint64_t bestS = 0, bestL = 0, runS = 0, runL = 0;
        bool found = false;
        uint64_t fs = 0;
        auto close = [&]() {
            if (runL > bestL) {
                bestL = runL;
                bestS = runS;
            }
            runL = 0;
        };
        auto pass = [&](uint64_t a, uint64_t b) {
            runL = 0;
            const uint8_t* bit = bits.data();
            for (uint64_t p = a; p < b; ++p) {
                if (bit[p] || InZone(p)) {
                    close();
                    continue;
                }
                if (!runL) runS = p;
                if (++runL >= w) {
                    found = true;
                    fs = runS;
                    return;
                }
            }
            close();
        };
        pass(h, L);
        if (!found && h > 0) pass(0, h + w < L ? h + w : L);
        if (found) return {w, fs};
        if (whole || !bestL) return {0, 0};
        return {bestL, bestS};
    }
    // A random run of one kind: start at a random bit of that kind, extend up to maxLen.
    bool PickRun(std::mt19937_64& rng, bool used, uint64_t maxLen, uint64_t* first, uint64_t* count) const {
        if (bits.empty()) return false;
        uint64_t s = rng() % bits.size();
        for (uint64_t k = 0; k < bits.size(); ++k, s = (s + 1) % bits.size())
            if (bits[s] == used) break;
        if (bits[s] != used) return false;
        uint64_t n = 1;
        const uint64_t want = 1 + rng() % maxLen;
        while (n < want && s + n < bits.size() && bits[s + n] == used) ++n;
        *first = s;
        *count = n;
        return true;
    }
};

// A store image of `bits` random runs and its model.
inline void RandomImage(std::mt19937_64& rng, uint64_t n, bool msb, bool tail, Model* model, Store* store) {
    model->bits.assign(n, false);
    const uint64_t shortRuns = 1 + rng() % 300; // many short runs make equal candidates likely
    for (uint64_t i = 0; i < n;) {
        const bool used = rng() & 1;
        uint64_t len = 1 + rng() % (rng() % 4 == 0 ? 40000 : shortRuns);
        for (uint64_t k = 0; k < len && i < n; ++k, ++i) model->bits[i] = used;
    }
    store->bytes = model->Image(msb, tail);
}

} // namespace bmtest
