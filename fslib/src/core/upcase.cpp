/*
 * Upcases UTF-16 names one unit at a time, and compares or hashes them in upcased form, through a
 * compact table of deltas. A table is one array of 16-bit units: 256 entries picked by the high
 * byte lead to blocks of 16 picked by the next four bits, which lead to blocks of 16 deltas picked
 * by the low four. The flat builders expand such a table to one value per code unit. The
 * compressor goes the other way, folding equal blocks together and checking whether the result
 * equals a built-in table.
 */
#include <cstring>
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Null for a type without a built-in table; UpcaseCharByType then leaves the character as it is,
// while BuildUpcaseTableByType falls back to the Win7 table.
const uint16_t* BuiltIn(uint32_t type) {
    switch (type) {
    case UPCASE_XP: return kUpcaseTableXp;
    case UPCASE_VISTA: return kUpcaseTableVista;
    case UPCASE_WIN7: return kUpcaseTableWin7;
    default: return nullptr;
    }
}

void BuildFlat(const uint16_t* table, uint16_t* flat) {
    for (uint32_t c = 0; c < kUpcaseFlatSize; ++c) flat[c] = UpcaseUnit(static_cast<uint16_t>(c), table);
}

constexpr uint32_t kBlocks = 4096;   // blocks of 16 units
// With at most 255 blocks a rank fits in one byte, and the largest table, 256 + 16 * (255 + 255) =
// 8416 units, keeps its offsets within 16 bits.
constexpr uint32_t kMaxDistinct = 255; // distinct blocks allowed on each level

// Blocks compared as bytes: each block's 16 deltas (value minus code unit)
// stored high byte first, so one memcmp orders them as unsigned units, first
// unit first; ranks (below 256) take one byte each.
int CompareBytes(const uint8_t* x, const uint8_t* y, size_t n) {
    const int r = std::memcmp(x, y, n);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Sorted list of distinct blocks, each named by the first block that showed it.
struct Distinct {
    uint16_t* ids; // up to kMaxDistinct
    uint32_t count = 0;

    // Binary search: the position of the block or where it goes; found tells which.
    template <class Cmp> uint32_t Find(uint32_t block, Cmp cmp, bool* found) const {
        uint32_t lo = 0, hi = count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            const int r = cmp(ids[mid], block);
            if (r == 0) {
                *found = true;
                return mid;
            }
            if (r < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        *found = false;
        return lo;
    }
    // Adds the block when new; false when a 256th distinct block would be needed.
    template <class Cmp> bool Add(uint32_t block, Cmp cmp) {
        bool found;
        const uint32_t at = Find(block, cmp, &found);
        if (found) return true;
        // Tested after the search, so a block already listed is still accepted when the list is
        // full.
        if (count == kMaxDistinct) return false;
        std::memmove(ids + at + 1, ids + at, (count - at) * sizeof(uint16_t));
        ids[at] = static_cast<uint16_t>(block);
        ++count;
        return true;
    }
    // Valid once the last Add is done, since an insertion shifts the positions behind it; the
    // block's content must be in the list.
    template <class Cmp> uint32_t Rank(uint32_t block, Cmp cmp) const {
        bool found;
        return Find(block, cmp, &found);
    }
};

} // namespace

void UpcaseName(uint16_t* name, uint32_t count, const uint16_t* table) {
    if (!name) return;
    for (uint32_t i = 0; i < count; ++i) name[i] = UpcaseUnit(name[i], table);
}

// The first differing unit decides, then the length: 0x41 against 0x42 wraps to 0xFFFFFFFF, which
// becomes -1, and a name of 2 units that begins one of 3 also gives -1. A null table compares the
// units as they are.
int32_t CompareNamesUpcase(const uint16_t* a, uint32_t lengthA, const uint16_t* b, uint32_t lengthB,
                           const uint16_t* table) {
    const uint32_t n = lengthA < lengthB ? lengthA : lengthB;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t x = a[i], y = b[i];
        if (table) {
            x = UpcaseUnit(x, table);
            y = UpcaseUnit(y, table);
        }
        if (x != y) return static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
    }
    return static_cast<int32_t>(lengthA - lengthB);
}

uint32_t HashNameUpcase(const uint16_t* name, uint32_t count, const uint16_t* table) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t u = UpcaseUnit(name[i], table);
        // Wraps modulo 2^32. A single unit that upcases to 0x41 gives (0 + 1040 + 4) * 11 = 11484;
        // an empty name hashes to 0.
        h = (h + 16 * u + (u >> 4)) * 11;
    }
    return h;
}

uint16_t UpcaseCharByType(uint32_t type, uint16_t c) {
    const uint16_t* table = BuiltIn(type);
    return table ? UpcaseUnit(c, table) : c;
}

void BuildUpcaseTable(uint16_t* flat) {
    if (flat) BuildFlat(kUpcaseTableVista, flat);
}

void BuildUpcaseTableByType(uint32_t type, uint16_t* flat) {
    if (!flat) return;
    const uint16_t* table = BuiltIn(type);
    BuildFlat(table ? table : kUpcaseTableWin7, flat);
}

bool CompressUpcaseTable(api::IMemoryManager* mm, const uint16_t* const* pages, uint32_t pageShift,
                         uint16_t** table, uint32_t* size, uint32_t* type) {
    // Cleared before the checks, so a failure leaves null, 0 and UPCASE_UNKNOWN in the outputs
    // that were given.
    if (table) *table = nullptr;
    if (size) *size = 0;
    if (type) *type = UPCASE_UNKNOWN;
    if (!mm || !pages || !table || !size || !type || pageShift < 1 || pageShift > 17) return false;
    // The pages together hold 2^17 bytes, or 65536 units: a pageShift of 12 means 32 pages of 2048
    // units.
    const uint32_t pageCount = 1u << (17 - pageShift);
    for (uint32_t i = 0; i < pageCount; ++i)
        if (!pages[i]) return false;
    // Work memory: both sorted lists, the rank of every block and every
    // unit's delta, taken once from the pages (the searches compare each
    // block many times).
    api::CMemBlock work(mm);
    if (!work.Alloc(2 * kMaxDistinct * sizeof(uint16_t) + kBlocks, api::MEM_ZERO)) return false;
    Distinct level3{work.Get<uint16_t>()};
    Distinct level2{work.Get<uint16_t>() + kMaxDistinct};
    uint8_t* ranks = work.Get() + 2 * kMaxDistinct * sizeof(uint16_t);
    api::CMemBlock keyBlock(mm);
    if (!keyBlock.Alloc(kUpcaseFlatSize * sizeof(uint16_t))) return false;
    uint8_t* keys = keyBlock.Get();
    const uint32_t shift = pageShift - 1, perPage = 1u << shift;
    for (uint32_t p = 0; p < pageCount; ++p)
        for (uint32_t i = 0; i < perPage; ++i) {
            const uint32_t c = p * perPage + i;
            // Deltas are modulo 2^16: 0x61 mapped to 0x41 gives 0xFFE0, and adding that to 0x61
            // yields 0x41 again. Units that map to themselves give 0, so blocks without case pairs
            // become identical and fold into one.
            const uint16_t delta = static_cast<uint16_t>(pages[p][i] - c);
            keys[2 * c] = static_cast<uint8_t>(delta >> 8);
            keys[2 * c + 1] = static_cast<uint8_t>(delta);
        }
    auto deltaAt = [&](uint32_t c) { return static_cast<uint16_t>(keys[2 * c] << 8 | keys[2 * c + 1]); };

    auto cmp3 = [&](uint32_t a, uint32_t b) { return CompareBytes(keys + a * 32, keys + b * 32, 32); };
    for (uint32_t b = 0; b < kBlocks; ++b)
        if (!level3.Add(b, cmp3)) return false;
    for (uint32_t b = 0; b < kBlocks; ++b) ranks[b] = static_cast<uint8_t>(level3.Rank(b, cmp3));

    // Equal ranks mean equal delta blocks, so 16 rank bytes stand for the 256 units under one high
    // byte.
    auto cmp2 = [&](uint32_t a, uint32_t b) { return CompareBytes(ranks + a * 16, ranks + b * 16, 16); };
    for (uint32_t h = 0; h < 256; ++h)
        if (!level2.Add(h, cmp2)) return false;

    const uint32_t total = 256 + 16 * (level2.count + level3.count);
    auto* out = static_cast<uint16_t*>(mm->Alloc(total * sizeof(uint16_t), api::MEM_ZERO));
    if (!out) return false;
    // Entries are positions in the whole array, not block numbers: with 10 level-2 and 20 level-3
    // blocks, level 3 starts at 416 and the table has 736 units.
    for (uint32_t h = 0; h < 256; ++h) out[h] = static_cast<uint16_t>(256 + 16 * level2.Rank(h, cmp2));
    uint16_t* p = out + 256;
    const uint32_t level3Base = 256 + 16 * level2.count;
    for (uint32_t r = 0; r < level2.count; ++r)
        for (uint32_t m = 0; m < 16; ++m) *p++ = static_cast<uint16_t>(level3Base + 16 * ranks[level2.ids[r] * 16 + m]);
    for (uint32_t r = 0; r < level3.count; ++r)
        for (uint32_t l = 0; l < 16; ++l) *p++ = deltaAt(level3.ids[r] * 16 + l);

    uint32_t flavour = UPCASE_UNKNOWN;
    const struct {
        uint32_t type, size;
        const uint16_t* data;
    } known[] = {{UPCASE_XP, kUpcaseTableXpSize, kUpcaseTableXp},
                 {UPCASE_VISTA, kUpcaseTableVistaSize, kUpcaseTableVista},
                 {UPCASE_WIN7, kUpcaseTableWin7Size, kUpcaseTableWin7}};
    // The size is compared first, so memcmp stays within the built-in table; a table that matches
    // none is still returned, as UPCASE_UNKNOWN.
    for (const auto& k : known)
        if (total == k.size && std::memcmp(out, k.data, total * sizeof(uint16_t)) == 0) flavour = k.type;

    *table = out;
    *size = total;
    *type = flavour;
    return true;
}

} // namespace VORN
