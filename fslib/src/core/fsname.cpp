/*
 * Turns stored names into UTF-8 and answers small questions about them. UTF-16 goes through one
 * decoder, shared by the length count and the conversion, so both agree on every character,
 * including broken surrogates. Other encodings are copied or handed to the string manager. The
 * outputs are counted bytes with no terminator added.
 */
#include <cstring>
#include "fsname.h"

namespace VORN::fsname {

namespace {

bool IsHigh(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One character at units[i]: its code point and the units it takes.
uint32_t Decode(const uint16_t* units, uint64_t n, uint64_t i, uint32_t* taken) {
    const uint16_t u = units[i];
    if (IsHigh(u) && i + 1 < n && IsLow(units[i + 1])) {
        *taken = 2;
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) =
        // 0x1F600.
        return 0x10000 + ((static_cast<uint32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00u));
    }
    *taken = 1;
    // A surrogate without its partner becomes U+FFFD, so bad input still yields valid UTF-8.
    if (IsHigh(u) || IsLow(u)) return 0xFFFD;
    return u;
}

uint32_t Utf8Bytes(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

} // namespace

uint64_t Utf16Utf8Length(const uint16_t* units, uint64_t n) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < n;) {
        uint32_t taken;
        total += Utf8Bytes(Decode(units, n, i, &taken));
        i += taken;
    }
    return total;
}

uint64_t Utf16ToUtf8(const uint16_t* units, uint64_t n, char* out, uint64_t capacity) {
    uint64_t w = 0;
    for (uint64_t i = 0; i < n;) {
        uint32_t taken;
        const uint32_t cp = Decode(units, n, i, &taken);
        const uint32_t b = Utf8Bytes(cp);
        // Stops before a character that does not fit whole, so the output never ends in a partial
        // sequence.
        if (w + b > capacity) break;
        auto* o = reinterpret_cast<uint8_t*>(out + w);
        switch (b) {
        case 1: o[0] = static_cast<uint8_t>(cp); break;
        case 2:
            o[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            break;
        case 3:
            o[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            o[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            o[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            break;
        default:
            o[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            o[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            o[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            o[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            break;
        }
        w += b;
        i += taken;
    }
    return w;
}

// Fills exactly the given number of bytes: a longer result is cut, a shorter one padded with
// question marks. If the conversion or its buffer fails, the raw name bytes are copied instead.
void NameToUtf8(api::IStringManager* sm, api::IMemoryManager* mm, uint8_t encoding, const void* name,
                uint64_t length, char* out, uint64_t bytes) {
    uint64_t written = 0;
    const uint32_t form = encoding & 0x1F;
    if (form == api::ENC_UTF16 || form == api::ENC_UTF16_ALT) {
        written = Utf16ToUtf8(static_cast<const uint16_t*>(name), length, out, bytes);
    } else if (form == api::ENC_UTF8 || !sm || !mm) {
        written = length < bytes ? length : bytes;
        std::memcpy(out, name, written);
    } else {
        api::CMemBlock temp(mm);
        uint64_t n = 0;
        const uint64_t cap = 4 * length + 1;
        if (temp.Alloc(cap) && sm->Convert(form, name, length, api::ENC_UTF8, temp.Get(), cap, &n) == api::OK) {
            written = n < bytes ? n : bytes;
            std::memcpy(out, temp.Get(), written);
        } else {
            written = length < bytes ? length : bytes;
            std::memcpy(out, name, written);
        }
    }
    if (written < bytes) std::memset(out + written, '?', bytes - written);
}

// Matches one or two dots. Length is in units, and any unit size other than 2 is read as bytes.
bool IsDotName(uint32_t unitSize, const void* name, uint64_t length) {
    if (!name || length == 0 || length > 2) return false;
    for (uint64_t i = 0; i < length; ++i) {
        const uint32_t u = unitSize == 2 ? static_cast<const uint16_t*>(name)[i] : static_cast<const uint8_t*>(name)[i];
        if (u != '.') return false;
    }
    return true;
}

// Finds the longest cut within limit that splits no character. For bytes 61 C3 A9 and limit 2,
// text[2] is a continuation byte, so the cut moves back to 1.
uint64_t Utf8Cut(const char* text, uint64_t length, uint64_t limit) {
    if (length <= limit) return length;
    uint64_t cut = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

} // namespace VORN::fsname
