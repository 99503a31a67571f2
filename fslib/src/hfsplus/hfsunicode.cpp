// HFS+ name comparison and the conversion of names to and from their
// on-disk (decomposed) form.
#include "fslib/hfsunicode.h"
#include <cstring>
#include "hfsplus/hfsunicode_tables.h"

namespace VORN {

using namespace hfs;

namespace {

// Compares names with or without case folding and converts them between composed and decomposed
// form. Lengths are in 16-bit units. The comparisons ending in At take the first name in host
// order and the second in disk order, while CompareUnicodeCaselessDisk takes both in disk order.
// HfsNameToDisk splits characters by Hangul arithmetic or table, and HfsNameFromDisk joins them
// again and sorts the marks that remain. Both conversions work on host-order units and keep
// counting beyond the capacity, returning false then, so the reported count can exceed the units
// written.
constexpr uint16_t kHangulBase = 0xAC00;
constexpr uint16_t kHangulLast = 0xD7A3;
constexpr uint16_t kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7;
constexpr uint16_t kSymbolNul = 0x2400;

uint16_t Fold(uint16_t c) {
    if (c < 0x100) return kFoldPage0[c];
    // Index 0 marks a page whose characters fold to themselves. Stored pages count from 1, so page
    // 3 starts at entry 512.
    const uint8_t page = kFoldIndex[c >> 8];
    return page ? kFoldPages[(page - 1) * 256 + (c & 0xFF)] : c;
}

// Next significant folded unit; 0 at the end. An ignorable unit that ends
// the name also gives 0.
inline uint16_t NextFolded(const uint8_t* name, uint32_t length, uint32_t* pos, bool swap) {
    while (*pos < length) {
        uint16_t c;
        std::memcpy(&c, name + 2 * uint64_t((*pos)++), 2);
        if (swap) c = __builtin_bswap16(c);
        c = Fold(c);
        if (c != 0) return c;
    }
    return 0;
}

bool IsCombining(uint16_t c) { return c >= 0x300 && TestBit(kCombiningBitmap, c); }

// Puts a run of combining units into canonical order (a stable bubble sort
// that never moves class-0 units).
void OrderRun(uint16_t* run, uint32_t count) {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (uint32_t i = 0; i + 1 < count; i++) {
            const uint8_t c1 = CombiningClass(run[i]);
            const uint8_t c2 = CombiningClass(run[i + 1]);
            // The strict comparison keeps marks of equal class in their order and lets the loop
            // end. A class-0 unit is a barrier: classes 230, 220 are exchanged, but 230, 0, 220
            // stay.
            if (c2 != 0 && c2 < c1) {
                const uint16_t t = run[i];
                run[i] = run[i + 1];
                run[i + 1] = t;
                swapped = true;
            }
        }
    }
}

// The composition of base and mark, 0 when there is none.
uint16_t Compose(uint16_t base, uint16_t mark) {
    // A leading consonant and a vowel join by arithmetic: 0x1100 with 0x1161 gives 0xAC00. Each
    // pair spans 28 code points, one for every possible ending including none.
    if (mark >= 0x1161 && mark <= 0x1175 && base >= kJamoL && base <= 0x1112)
        return uint16_t(kHangulBase + ((base - kJamoL) * 21 + (mark - kJamoV)) * 28);
    // An ending joins only a syllable that has none yet, which is what the remainder of 0 tells:
    // 0xAC00 with 0x11A8 gives 0xAC01.
    if (mark >= 0x11A8 && mark <= 0x11C2 && base >= kHangulBase && base <= kHangulLast &&
        (base - kHangulBase) % 28 == 0)
        return uint16_t(base + (mark - kJamoT));
    if (mark < 0x300 || mark > 0x309A) return 0;
    // Searches for the mark first, then for the base within that mark's stretch of pairs. Both
    // tables must stay sorted for this to work.
    int lo = 0, hi = int(sizeof(kComposeMarks) / sizeof(kComposeMarks[0])) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (kComposeMarks[mid].mark < mark) {
            lo = mid + 1;
        } else if (kComposeMarks[mid].mark > mark) {
            hi = mid - 1;
        } else {
            int plo = kComposeMarks[mid].start, phi = plo + kComposeMarks[mid].count - 1;
            while (plo <= phi) {
                const int p = (plo + phi) / 2;
                if (kComposePairs[p].base < base) plo = p + 1;
                else if (kComposePairs[p].base > base) phi = p - 1;
                else return kComposePairs[p].composed;
            }
            return 0;
        }
    }
    return 0;
}

} // namespace

uint8_t CombiningClass(uint16_t ch) {
    // Paged like the folding tables, but a page that is not stored means class 0 for all its
    // characters.
    const uint8_t page = kClassIndex[ch >> 8];
    return page ? kClassPages[(page - 1) * 256 + (ch & 0xFF)] : 0;
}

int CompareUnicodeCaseless(const uint16_t* name1, uint32_t length1, const uint16_t* diskName2, uint32_t length2) {
    return CompareUnicodeCaselessAt(name1, length1, diskName2, length2);
}

int CompareUnicodeBinary(const uint16_t* name1, uint32_t length1, const uint16_t* diskName2, uint32_t length2) {
    return CompareUnicodeBinaryAt(name1, length1, diskName2, length2);
}

int CompareUnicodeCaselessAt(const void* name1, uint32_t length1, const void* diskName2, uint32_t length2) {
    const auto* a = static_cast<const uint8_t*>(name1);
    const auto* b = static_cast<const uint8_t*>(diskName2);
    uint32_t p1 = 0, p2 = 0;
    for (;;) {
        const uint16_t c1 = NextFolded(a, length1, &p1, false);
        const uint16_t c2 = NextFolded(b, length2, &p2, true);
        // The end of a name yields 0, below any folded unit, so a name that is the beginning of
        // another sorts first. Names that differ only in ignorable units come out equal.
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (c1 == 0) return 0;
    }
}

int CompareUnicodeCaselessDisk(const void* name1, uint32_t length1, const void* name2, uint32_t length2) {
    const auto* a = static_cast<const uint8_t*>(name1);
    const auto* b = static_cast<const uint8_t*>(name2);
    // Equal units fold to equal units, so the folding starts where the
    // names first differ; names of one folder mostly share a long prefix.
    const uint32_t n = length1 < length2 ? length1 : length2;
    uint32_t k = 0;
    // Tests four units at a time, for equality only, so the byte order does not matter. If unit 6
    // is the first to differ, this loop stops with k = 4 and the next one walks on to 6.
    for (; k + 4 <= n; k += 4) {
        uint64_t x, y;
        std::memcpy(&x, a + 2 * uint64_t(k), 8);
        std::memcpy(&y, b + 2 * uint64_t(k), 8);
        if (x != y) break;
    }
    for (; k < n; k++) {
        uint16_t x, y;
        std::memcpy(&x, a + 2 * uint64_t(k), 2);
        std::memcpy(&y, b + 2 * uint64_t(k), 2);
        if (x != y) break;
    }
    uint32_t p1 = k, p2 = k;
    for (;;) {
        const uint16_t c1 = NextFolded(a, length1, &p1, true);
        const uint16_t c2 = NextFolded(b, length2, &p2, true);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (c1 == 0) return 0;
    }
}

int CompareUnicodeBinaryAt(const void* name1, uint32_t length1, const void* diskName2, uint32_t length2) {
    const auto* a = static_cast<const uint8_t*>(name1);
    const auto* b = static_cast<const uint8_t*>(diskName2);
    const uint32_t n = length1 < length2 ? length1 : length2;
    for (uint32_t i = 0; i < n; i++) {
        uint16_t c1, c2;
        std::memcpy(&c1, a + 2 * uint64_t(i), 2);
        std::memcpy(&c2, b + 2 * uint64_t(i), 2);
        // Swapped before comparing, since the order goes by the value of the units and not by
        // their bytes.
        c2 = __builtin_bswap16(c2);
        if (c1 != c2) return int(c1) - int(c2);
    }
    return int(length1) - int(length2);
}

uint32_t DecomposeChar(uint16_t ch, uint16_t* out) {
    // A binary search, so the table must be sorted by character. Returns 0 for a character without
    // an entry and leaves out untouched; otherwise out must have room for the longest entry.
    int lo = 0, hi = int(sizeof(kDecomp) / sizeof(kDecomp[0])) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (kDecomp[mid].ch < ch) {
            lo = mid + 1;
        } else if (kDecomp[mid].ch > ch) {
            hi = mid - 1;
        } else {
            for (uint32_t i = 0; i < kDecomp[mid].length; i++) out[i] = kDecomp[mid].units[i];
            return kDecomp[mid].length;
        }
    }
    return 0;
}

bool HfsNameToDisk(const uint16_t* name, uint32_t length, uint16_t* out, uint32_t* outCount, uint32_t capacity) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; i++) {
        const uint16_t c = name[i];
        uint16_t units[4] = {c};
        uint32_t n = 1;
        // The bitmap spares most characters the table search, and units below 0xC0 skip even that.
        if (c >= 0xC0 && TestBit(kDecompBitmap, c)) {
            if (c >= kHangulBase && c <= kHangulLast) {
                // A syllable is split by division, with 588 = 21 * 28 syllables per leading
                // consonant. For 0xD55C s is 10588: 10588 / 588 = 18 gives 0x1112, the rest of 4
                // gives vowel 0x1161, and 4 % 28 gives the ending 0x11AB.
                const uint32_t s = c - kHangulBase;
                units[0] = uint16_t(kJamoL + s / 588);
                units[1] = uint16_t(kJamoV + (s % 588) / 28);
                n = 2;
                if (s % 28) units[n++] = uint16_t(kJamoT + s % 28);
            } else {
                const uint32_t d = DecomposeChar(c, units);
                // A character without a table entry is kept as it is, since units[0] already holds
                // it.
                n = d ? d : 1;
            }
        }
        for (uint32_t k = 0; k < n; k++) {
            uint16_t u = units[k];
            // A zero unit would end the name when it is read back, so a visible symbol takes its
            // place. HfsNameFromDisk undoes this and the exchange of the colon.
            if (u == 0) u = kSymbolNul;
            else if (u == ':') u = '/';
            if (++count <= capacity) out[count - 1] = u;
        }
    }
    // The terminator is written only if there is room left, and it is not counted.
    if (count < capacity) out[count] = 0;
    *outCount = count;
    return count <= capacity;
}

bool HfsNameFromDisk(const uint16_t* name, uint32_t length, uint16_t* out, uint32_t* outCount, uint32_t capacity) {
    uint32_t count = 0;
    uint32_t runStart = 0, runLength = 0;
    auto endRun = [&]() {
        if (runLength >= 2 && runStart < capacity) {
            uint32_t n = runLength;
            // Only units that were really stored may be sorted, so a run that crosses the capacity
            // is cut there.
            if (runStart + n > capacity) n = capacity - runStart;
            OrderRun(out + runStart, n);
        }
        runLength = 0;
    };
    for (uint32_t i = 0; i < length && name[i] != 0; i++) {
        uint16_t a = name[i];
        // Joining needs the previous unit in the buffer. Beyond the capacity there is none, so the
        // count goes on there without composing.
        if (count > 0 && count <= capacity && IsCombining(a)) {
            const uint16_t composed = Compose(out[count - 1], a);
            if (composed) {
                // Steps back so that the composed unit overwrites its base: a base at index 0 with
                // its mark still leaves one unit in the output.
                count--;
                a = composed;
                // The composed unit replaces the run's last member.
                if (runLength && runStart + runLength > count) runLength--;
            }
        }
        // Done after composing, so the tables see the units as they were stored.
        if (a == kSymbolNul) a = 0;
        else if (a == '/') a = ':';
        // Tests the unit again, since composing may have turned it into one that belongs to no
        // run.
        if (IsCombining(a)) {
            if (runLength == 0) runStart = count;
            runLength++;
        } else {
            endRun();
        }
        if (++count <= capacity) out[count - 1] = a;
    }
    // A name may end in marks, and that last run has no following unit to trigger its sorting.
    endRun();
    *outCount = count;
    return count <= capacity;
}

} // namespace VORN
