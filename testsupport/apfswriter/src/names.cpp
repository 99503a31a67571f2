/*
 * Checks names and turns them into the forms used for hashing and comparing. NameHash and NameKey
 * share HashForm, so names with equal keys also have equal hashes, provided both calls use the
 * same caseSensitive value. ValidUtf8 is not called by either, so a caller that wants bad names
 * refused has to run it itself.
 */
#include "names.h"
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <vector>

namespace apfswriter {

bool ValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        // The lead byte gives the length; 0 marks a stray continuation byte or an impossible lead.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            uint8_t d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below 0x80.
        // Surrogates and values past U+10FFFF fail too.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

uint32_t Crc32cUpdate(uint32_t reg, const void* data, size_t length) {
    static uint32_t table[256];
    // The static initializer fills the table once, on the first call.
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) reg = table[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

namespace {

// The code points a name is hashed and compared as, the way the file-system
// library's reader forms them: each character fully case folded on a
// case-insensitive volume (U+FB01 becomes "fi"), then each code point of
// that canonically decomposed; marks keep the order they have in the name.
std::u32string HashForm(const std::string& utf8, bool caseSensitive) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    std::u32string out;
    // moveIndex32 steps by code point, so surrogate pairs stay whole.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        icu::UnicodeString folded(u.char32At(i));
        if (!caseSensitive) folded.foldCase(U_FOLD_CASE_DEFAULT);
        for (int32_t k = 0; k < folded.length(); k = folded.moveIndex32(k, 1)) {
            // Decomposing one code point at a time, not normalizing the whole string, is what
            // keeps marks in place. U+00E9 gives U+0065 U+0301; a code point without a
            // decomposition is added as it is.
            const UChar32 c = folded.char32At(k);
            icu::UnicodeString d;
            if (U_SUCCESS(status) && nfd->getDecomposition(c, d))
                for (int32_t j = 0; j < d.length(); j = d.moveIndex32(j, 1)) out += static_cast<char32_t>(d.char32At(j));
            else
                out += static_cast<char32_t>(c);
        }
    }
    return out;
}

} // namespace

uint32_t NameHash(const std::string& utf8, bool caseSensitive) {
    std::vector<uint8_t> bytes;
    // Each code point is fed in as four bytes, lowest first: "a" is 61 00 00 00.
    for (char32_t c : HashForm(utf8, caseSensitive))
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(c >> (8 * k)));
    return Crc32cUpdate(0xFFFFFFFFu, bytes.data(), bytes.size()) & 0x3FFFFF;
}

std::string NameKey(const std::string& utf8, bool caseSensitive) {
    const std::u32string form = HashForm(utf8, caseSensitive);
    // The key is raw memory with zero bytes inside, so compare it as a std::string, not as a C
    // string.
    return std::string(reinterpret_cast<const char*>(form.data()), form.size() * sizeof(char32_t));
}

} // namespace apfswriter
