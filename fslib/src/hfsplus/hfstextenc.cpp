// The Mac text-encoding hint stored with every catalog record: guessed from
// the scripts a name uses, with a CJK choice remembered per volume.
#include "fslib/hfsunicode.h"
#include "hfsplus/hfsunicode_tables.h"

namespace VORN {

namespace {

// CJK bit set (1 Japanese, 2 Korean, 4 Traditional, 8 Simplified) to an
// encoding, the lowest set bit deciding.
uint32_t CjkEncoding(uint32_t bits) {
    if (bits & 1) return MAC_JAPANESE;
    if (bits & 2) return MAC_KOREAN;
    if (bits & 4) return MAC_CHINESE_TRAD;
    if (bits & 8) return MAC_CHINESE_SIMP;
    return MAC_ROMAN;
}

uint32_t Nibble(uint16_t ch) {
    // The table packs two characters into a byte, the even one in the low half: 0x4E03 gives i =
    // 3, thus the high half of byte 1. The character must not lie below 0x4E00, or the index would
    // wrap.
    const uint32_t i = ch - 0x4E00u;
    const uint8_t b = hfs::kCjkNibbles[i / 2];
    return (i & 1) ? (b >> 4) : (b & 0xF);
}

} // namespace

uint32_t GuessTextEncoding(const uint16_t* name, uint32_t length, uint32_t defaultEncoding, uint32_t* cjkState,
                           uint8_t diacriticsPickDefault) {
    const uint32_t e = defaultEncoding;
    // j holds the CJK encodings still possible as a bit set, g the guess from other scripts. Any
    // bit in j outweighs g at the end.
    uint32_t j = 0, g = 0;
    for (uint32_t i = 0; i < length; i++) {
        const uint16_t ch = name[i];
        if (ch <= 0x7F) continue;
        if (ch >= 0x4E00 && ch <= 0x9FAF) {
            const uint32_t b = Nibble(ch);
            // Each ideograph narrows the set to what it shares with the earlier ones. If nothing
            // is shared the earlier set stays: 12 with 4 becomes 4, but 4 with 1 remains 4.
            if (b) j = j == 0 ? b : ((j & b) ? (j & b) : j);
        } else if (ch >= 0x3041 && ch <= 0x30FE) {
            // Narrows to Japanese unless earlier characters have already ruled it out.
            if (j == 0 || (j & 1)) j = 1;
        } else if ((ch >= 0x1100 && ch <= 0x11F9) || (ch >= 0x3131 && ch <= 0x318E) ||
                   (ch >= 0xF900 && ch <= 0xFA0B)) {
            *cjkState = 2;
            return MAC_KOREAN;
        } else if (ch >= 0x3105 && ch <= 0x3129) {
            // Leaves the two Chinese encodings, bits 4 and 8, as candidates.
            if (j == 0) j = 12;
            else if (j & 12) j &= 12;
        } else if (ch >= 0xFF01 && ch <= 0xFFE6) {
            if (j == 0) j = 15;
        } else if (ch >= 0x0300 && ch <= 0x0329 && diacriticsPickDefault) {
            g = e;
        } else if (ch >= 0x0384 && ch <= 0x03CE) {
            g = MAC_GREEK;
        } else if (ch >= 0x0401 && ch <= 0x0491) {
            g = MAC_CYRILLIC;
        } else if (ch >= 0x05B0 && ch <= 0x05EA) {
            // Ends the scan at once, whatever was collected so far, and leaves the remembered CJK
            // choice alone.
            return MAC_HEBREW;
        } else if (ch >= 0x060C && ch <= 0x06D5) {
            return MAC_ARABIC;
        } else if (ch >= 0x0E00 && ch <= 0x0E5B) {
            return MAC_THAI;
        } else if (g == 0 || g == MAC_UNICODE) {
            if (ch == 0x2010 || ch == 0x2014 || ch == 0x2015 || ch == 0x2016) {
                j = (j == 0 || (j & 1)) ? 1 : (j | 1);
                g = 1;
            } else if (e == 1 && (ch == 0x00A2 || ch == 0x00A3 || ch == 0x00AC)) {
                g = 1;
            } else if (ch == 0x2122 && (e == 1 || e == 2 || e == 3 || e == 6 || e == 21 || e == 25)) {
                g = e;
            }
            if (ch > 0x2122 && g == 0) g = MAC_UNICODE;
        }
    }
    if (j == 0) return g;
    // True for a single bit: the choice is unambiguous and is remembered for later names.
    if ((j & (j - 1)) == 0) {
        *cjkState = j;
        return CjkEncoding(j);
    }
    // With several candidates left, the default encoding decides first, then the remembered
    // choice, then the lowest bit. For j = 12 a default of 25 gives Simplified; a default of 1
    // follows a remembered 8 to Simplified, and with nothing remembered ends at Traditional.
    if (e == 1 && (j & 1)) return MAC_JAPANESE;
    if (e == 2) {
        if (j & 4) return MAC_CHINESE_TRAD;
        if (j & 8) return MAC_CHINESE_SIMP;
    }
    if (e == 3 && (j & 2)) return MAC_KOREAN;
    if (e == 25) {
        if (j & 8) return MAC_CHINESE_SIMP;
        if (j & 4) return MAC_CHINESE_TRAD;
    }
    if (*cjkState && (*cjkState & j)) return CjkEncoding(*cjkState);
    *cjkState = 0;
    return CjkEncoding(j);
}

} // namespace VORN
