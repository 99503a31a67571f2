// The built-in Unicode tables of the HFS+ name routines (generated).
#pragma once
#include <cstdint>

namespace VORN::hfs {

struct DecompEntry {
    uint16_t ch;
    uint8_t length;       // 1 to 4 units
    uint16_t units[4];    // the full canonical decomposition
};
struct ComposeMark {
    uint16_t mark;
    uint16_t start;       // first pair of the mark
    uint16_t count;
};
struct ComposePair {
    uint16_t base;
    uint16_t composed;
};

extern const uint16_t kFoldPage0[256];
extern const uint8_t kFoldIndex[256];       // page -> 1-based sub-table, 0 = unchanged
extern const uint16_t kFoldPages[9 * 256];
extern const DecompEntry kDecomp[970];
extern const uint8_t kDecompBitmap[8192];   // characters that decompose, Hangul included
extern const uint8_t kCombiningBitmap[8192];
extern const ComposeMark kComposeMarks[53];
extern const ComposePair kComposePairs[917];
extern const uint8_t kClassIndex[256];      // page -> 1-based class page, 0 = all class 0
extern const uint8_t kClassPages[];       // 256 classes per page
extern const uint8_t kCjkNibbles[10456];    // U+4E00..U+9FAF, low nibble for even units

inline bool TestBit(const uint8_t* bitmap, uint16_t c) { return (bitmap[c >> 3] >> (c & 7)) & 1; }

} // namespace VORN::hfs
