/*
 * Collects helpers that work on plain buffers: short 8.3 names, link data, pseudo-random values
 * and GUIDs, numbers as text, and security descriptors. A short name is built by MakeShortName,
 * given a "~1" tail by AddShortNameTail and counted up by IncrementShortNameTail while it
 * collides; the three share one layout of at most 12 units plus a terminator and reach characters
 * through Units, whatever their width. Apart from one shared text buffer in U64ToHex, nothing is
 * kept between calls.
 */
#include <cstring>
#include "api/byteorder.h"
#include "fslib/fsobject.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

// Unit access in a name of one- or two-byte units.
struct Units {
    void* p;
    uint32_t size;
    uint32_t Get(uint64_t i) const {
        return size == 2 ? static_cast<const uint16_t*>(p)[i] : static_cast<const uint8_t*>(p)[i];
    }
    void Set(uint64_t i, uint32_t v) const {
        if (size == 2)
            static_cast<uint16_t*>(p)[i] = static_cast<uint16_t>(v);
        else
            static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(v);
    }
    // Counts and positions are in units. The ranges may overlap, as they do when a tail grows by
    // one digit.
    void Move(uint64_t to, uint64_t from, uint64_t n) const {
        std::memmove(static_cast<uint8_t*>(p) + to * size, static_cast<uint8_t*>(p) + from * size, n * size);
    }
};

// Eight base units, the dot and three extension units. Buffers for short names need one more for
// the terminator.
constexpr uint64_t kShortNameUnits = 12;

// Length of a short name (NUL within the first 13 units), or -1.
int64_t ShortLength(const Units& u) {
    for (uint64_t i = 0; i <= kShortNameUnits; ++i)
        if (u.Get(i) == 0) return static_cast<int64_t>(i);
    return -1;
}

// Opens a short name with a "~n" tail: its units, its length and the place
// of the '~' (the last one among units 1 to 6).
api::status_t FindShortNameTail(uint8_t encoding, const void* name, Units* u, uint64_t* len, uint64_t* tilde) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return api::ERR_UNKNOWNENCODING;
    if (!name) return api::ERR_INVALIDARG;
    *u = Units{const_cast<void*>(name), unit};
    const int64_t slen = ShortLength(*u);
    if (slen < 0) return api::ERR_INVALIDARG;
    *len = static_cast<uint64_t>(slen);
    *tilde = 0;
    // Unit 6 is the last place where '~' and one digit still fit into an eight-unit base. Unit 0
    // is left out, which lets 0 stand for "not found".
    for (uint64_t pos = 6; pos >= 1; --pos) {
        if (pos < *len && u->Get(pos) == '~') {
            *tilde = pos;
            break;
        }
    }
    return *tilde ? api::OK : api::ERR_INVALIDVALUE;
}

bool IsReplaced(uint32_t c) {
    switch (c) {
    case '"': case '*': case '+': case ',': case '/': case ':': case ';':
    case '<': case '=': case '>': case '?': case '[': case '\\': case ']':
        return true;
    default:
        return false;
    }
}

bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }

uint32_t Ror2(uint32_t x) { return (x >> 2) | (x << 30); }

// Rotates right by two bits four times, adding a byte of the value in between. Seed 0x11111111
// gives a = 0x11111122, b = 0x8444448C, c = 0x21111134, d = 0x0844444D, e = 0x08444455 and the
// result 0x42111115.
uint32_t Mix(uint32_t seed) {
    const uint32_t a = seed + (seed & 0xFF);
    const uint32_t b = Ror2(a) + ((a >> 10) & 0xFF);
    const uint32_t c = Ror2(b) + ((b >> 18) & 0xFF);
    const uint32_t d = Ror2(c);
    const uint32_t e = d + (d >> 24);
    return Ror2(e);
}

// Never answers 0, which NextRandom32 takes as "no seed": the low half of the time is used, then
// the high half, then a constant.
uint32_t ClockSeed(api::ITime* time) {
    const uint64_t now = time ? time->GetTime() : 0;
    if (static_cast<uint32_t>(now)) return static_cast<uint32_t>(now);
    if (static_cast<uint32_t>(now >> 32)) return static_cast<uint32_t>(now >> 32);
    return 0x11111111;
}

} // namespace

// --- short names -----------------------------------------------------------------------------------

api::status_t MakeShortName(api::IStringManager* sm, uint8_t encoding, const void* name, uint64_t length,
                            void* out, uint64_t outSize, bool upperCase, uint64_t* outLength) {
    // The size is compared in units: 13 are needed, which is 26 bytes for a 16-bit encoding.
    if (!sm || !out || outSize < kShortNameUnits + 1 || !name) return api::ERR_INVALIDARG;
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return api::ERR_UNKNOWNENCODING;
    if (length == ~0ull) length = sm->GetLength(encoding & 0x1F, name);
    if (length == 0) return api::ERR_INVALIDARG;
    const Units in{const_cast<void*>(name), unit};
    const Units o{out, unit};

    // Dots at either end are dropped first, so in ".profile" the dot does not start an extension
    // and the result is "PROFILE".
    uint64_t start = 0, end = length;
    while (start < end && in.Get(start) == '.') ++start;
    while (end > start && in.Get(end - 1) == '.') --end;
    uint64_t lastDot = end; // none
    for (uint64_t i = start; i < end; ++i)
        if (in.Get(i) == '.') lastDot = i;

    uint64_t n = 0, base = 0, ext = 0;
    bool inExtension = false;
    // Spaces and all dots but the last vanish, and units beyond 8 in the base or 3 in the
    // extension are skipped, not treated as an error. "My long file.name.txt" becomes
    // "Mylongfi.txt" here and "MYLONGFI.TXT" after upper-casing.
    for (uint64_t i = start; i < end && n <= 11; ++i) {
        const uint32_t c = in.Get(i);
        if (c == ' ') continue;
        if (c == '.') {
            if (i != lastDot) continue;
            o.Set(n++, '.');
            inExtension = true;
            continue;
        }
        if (inExtension ? ext >= 3 : base >= 8) continue;
        o.Set(n++, IsReplaced(c) ? '_' : c);
        if (inExtension)
            ++ext;
        else
            ++base;
    }
    // A dot with nothing usable behind it goes, as in "abc. ", where the final space kept it from
    // being trimmed above. A name of dots alone ends with length 0 and still answers OK.
    if (n > 0 && o.Get(n - 1) == '.') --n;
    o.Set(n, 0);
    if (upperCase) {
        for (uint64_t i = 0; i < n; ++i) {
            const uint32_t c = o.Get(i);
            // A byte of a multibyte sequence is not a character of its own.
            if (unit == 1 && c >= 0x80) continue;
            o.Set(i, sm->UpCaseChar(static_cast<uint16_t>(c)));
        }
    }
    if (outLength) *outLength = n;
    return api::OK;
}

// Cuts the base to six units to make room for "~1": "MYLONGFI.TXT" becomes "MYLONG~1.TXT". A short
// base grows instead, "AB.C" to "AB~1.C", so the buffer must hold 13 units whatever the present
// length.
api::status_t AddShortNameTail(uint8_t encoding, void* name, uint64_t* outLength) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return api::ERR_UNKNOWNENCODING;
    if (!name) return api::ERR_INVALIDARG;
    const Units u{name, unit};
    const int64_t len = ShortLength(u);
    if (len < 0) return api::ERR_INVALIDARG;
    uint64_t dot = static_cast<uint64_t>(len);
    for (uint64_t i = 0; i < static_cast<uint64_t>(len); ++i)
        if (u.Get(i) == '.') dot = i;
    // The extension is saved first because the tail may be written over it: in "AB.C" the '~'
    // lands on the dot.
    uint32_t extension[kShortNameUnits + 1];
    const uint64_t base = dot < 6 ? dot : 6;
    uint64_t extLength = static_cast<uint64_t>(len) - dot;
    if (base + 2 + extLength > kShortNameUnits) extLength = kShortNameUnits - base - 2; // never past 12 units
    for (uint64_t i = 0; i < extLength; ++i) extension[i] = u.Get(dot + i);
    u.Set(base, '~');
    u.Set(base + 1, '1');
    for (uint64_t i = 0; i < extLength; ++i) u.Set(base + 2 + i, extension[i]);
    u.Set(base + 2 + extLength, 0);
    if (outLength) *outLength = base + 2 + extLength;
    return api::OK;
}

// Edits the name in place and leaves it untouched on error. A tail that is not all digits up to
// the dot is refused, and so is counting past 999999.
api::status_t IncrementShortNameTail(uint8_t encoding, void* name, uint64_t* outLength) {
    Units u{};
    uint64_t len = 0, tilde = 0;
    if (api::status_t st = FindShortNameTail(encoding, name, &u, &len, &tilde); st != api::OK) return st;
    uint64_t end = tilde + 1, value = 0;
    for (; end < len && u.Get(end) != '.'; ++end) {
        if (!IsDigit(u.Get(end))) return api::ERR_INVALIDVALUE;
        value = value * 10 + (u.Get(end) - '0');
    }
    const uint64_t digits = end - tilde - 1;
    if (digits == 0) return api::ERR_INVALIDVALUE;
    ++value;
    if (value > 999999) return api::ERR_INVALIDVALUE;
    char text[8];
    const uint32_t newDigits = U32ToDecimal(static_cast<uint32_t>(value), text, 7);

    uint64_t first = tilde + 1, newLength = len;
    // One more digit is needed. "AB~9.C" has room, so ".C" and the terminator move right and it
    // becomes "AB~10.C". "MYLONG~9.TXT" already fills its eight base units, so the '~' moves left
    // over the "G", giving "MYLON~10.TXT" at the same length.
    if (newDigits > digits) {
        const bool baseTooLong = end + 1 > 8;
        const bool notAtDot = end < len && u.Get(end) != '.';
        const bool noRoom = len + 1 > kShortNameUnits;
        if (baseTooLong || notAtDot || noRoom) {
            u.Set(tilde - 1, '~'); // the base gives up its last character
            first = tilde;
        } else {
            u.Move(end + 1, end, len - end + 1); // the extension and the NUL move right
            ++newLength;
        }
    }
    for (uint32_t i = 0; i < newDigits; ++i) u.Set(first + i, static_cast<uint8_t>(text[i]));
    if (outLength) *outLength = newLength;
    return api::OK;
}

// Reads the tail without changing the name: "MYLON~10.TXT" gives 10. Digits are taken up to unit
// 7, the end of the base, and a space ends them as a dot does.
api::status_t GetShortNameTail(uint8_t encoding, const void* name, uint32_t* number) {
    Units u{};
    uint64_t len = 0, tilde = 0;
    if (api::status_t st = FindShortNameTail(encoding, name, &u, &len, &tilde); st != api::OK) return st;
    uint32_t value = 0;
    uint64_t i = tilde + 1;
    for (; i < len && i <= 7; ++i) {
        const uint32_t c = u.Get(i);
        if (c == '.' || c == ' ') break;
        if (!IsDigit(c)) return api::ERR_INVALIDVALUE;
        value = value * 10 + (c - '0');
    }
    if (i == tilde + 1) return api::ERR_INVALIDVALUE;
    if (number) *number = value;
    return api::OK;
}

// --- symbolic links ----------------------------------------------------------------------------------

api::status_t MakeInterixLink(CFileSystem* volume, const char* target, uint64_t length, void** data,
                              uint64_t* size) {
    if (!volume || !target || length == 0 || !data || !size) return api::ERR_INVALIDARG;
    api::IMemoryManager* mm = volume->GetMemoryManager();
    api::IStringManager* sm = volume->GetStringManager();
    if (!mm || !sm) return api::ERR_INVALIDARG;
    // Eight bytes for the marker and room for length * 4 units of two bytes each.
    auto* buf = static_cast<uint8_t*>(mm->Alloc(length * 8 + 8, 0));
    if (!buf) return api::ERR_NOMEMORY;
    static const uint8_t kMarker[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1};
    std::memcpy(buf, kMarker, sizeof(kMarker));
    uint64_t units = 0;
    // The last byte of length is not converted, so length has to count the target's terminator.
    // For "abc" the caller passes 4, three units come out, and the size is 8 + 2 * 4 = 16.
    if (sm->Convert(api::ENC_UTF8, target, length - 1, api::ENC_UTF16, buf + 8, length * 4, &units) != api::OK) {
        mm->Free(buf);
        return api::ERR_INVALIDVALUE;
    }
    if (units + 1 <= length * 4) {
        buf[8 + 2 * units] = 0;
        buf[9 + 2 * units] = 0;
        *size = 8 + 2 * (units + 1);
    } else {
        *size = 8 + 2 * units;
    }
    *data = buf;
    // The caller now owns the buffer and gives it back to the volume's memory manager. On failure
    // neither data nor size is written.
    return api::OK;
}

// --- random values and GUIDs -----------------------------------------------------------------------------

uint32_t NextRandom32(uint32_t seed, api::ITime* time) {
    if (seed == 0) seed = ClockSeed(time);
    uint32_t r = Mix(seed);
    if (r == 0) {
        // One seed mixes to 0; the clock may hand it out again, so a fixed one follows.
        seed = ClockSeed(time);
        if (Mix(seed) == 0) seed = 0x11111111;
        r = Mix(seed);
    }
    return r;
}

// The first eight bytes come from the clock alone, the last eight from the addresses of time and
// out. Two calls with the same arguments therefore differ only if the clock has moved between
// them.
void MakeGuid(api::ITime* time, uint8_t out[16]) {
    if (!out) return;
    constexpr uint64_t K = 0x9E37FFFFFFFC0001ull;
    const uint64_t t = time ? time->GetTime() : 0;
    const uint64_t v = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(time)) << 30) |
                       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out));
    api::PutLe32(out, static_cast<uint32_t>((t * K) >> 23));
    api::PutLe32(out + 4, static_cast<uint32_t>((~t * K) >> 23));
    api::PutLe32(out + 8, static_cast<uint32_t>((v * K) >> 23));
    api::PutLe32(out + 12, static_cast<uint32_t>((~v * K) >> 23));
}

// The first three groups are stored little-endian, so the order table reverses their bytes: 00 01
// 02 up to 0f reads "03020100-0504-0706-0809-0a0b0c0d0e0f". The text takes 36 characters and a
// terminator; a smaller buffer gets nothing and the answer 0.
uint32_t GuidToText(const uint8_t guid[16], char* text, uint64_t size, bool upperCase) {
    if (!guid || !text || size < 37) return 0;
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    static const int8_t kOrder[20] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    char* o = text;
    for (int8_t i : kOrder) {
        if (i < 0) {
            *o++ = '-';
            continue;
        }
        *o++ = digits[guid[i] >> 4];
        *o++ = digits[guid[i] & 15];
    }
    *o = 0;
    return 36;
}

// --- numbers as text ---------------------------------------------------------------------------------------

char* U64ToHex(uint64_t value, char* buffer) {
    static char s_shared[17];
    char* out = buffer ? buffer : s_shared;
    char tmp[16];
    int n = 0;
    // Runs at least once, so 0 gives "0". The digits come out lowest first and are turned round
    // below.
    do {
        tmp[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return out;
}

namespace {

template <class C>
uint32_t ToDecimal(uint32_t value, C* buffer, uint32_t capacity) {
    // Zero writes nothing and answers 0, so a caller that wants "0" has to put it there itself. No
    // terminator is written for any value.
    if (!buffer || value == 0) return 0;
    char tmp[10];
    uint32_t n = 0;
    for (; value; value /= 10) tmp[n++] = static_cast<char>('0' + value % 10);
    // A short buffer keeps the leading digits: 1234 with a capacity of 2 gives "12".
    const uint32_t take = n < capacity ? n : capacity;
    for (uint32_t i = 0; i < take; ++i) buffer[i] = static_cast<C>(tmp[n - 1 - i]);
    return take;
}

template <class C>
uint64_t FromDecimal(const C* text, int64_t count, bool* error) {
    if (error) *error = false;
    if (!text || count < 1) return 0;
    uint64_t value = 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (!IsDigit(c)) {
            if (error) *error = true;
            continue;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

uint32_t U32ToDecimal(uint32_t value, char* buffer, uint32_t capacity) { return ToDecimal(value, buffer, capacity); }

uint32_t U32ToDecimalW(uint32_t value, uint16_t* buffer, uint32_t capacity) {
    return ToDecimal(value, buffer, capacity);
}

uint64_t ParseDecimal(const char* text, int64_t count, bool* error) {
    return FromDecimal(reinterpret_cast<const uint8_t*>(text), count, error);
}

uint64_t ParseDecimalW(const uint16_t* text, int64_t count, bool* error) { return FromDecimal(text, count, error); }

uint32_t SizeToGb(const uint64_t* bytes, uint32_t* hundredths) {
    const uint64_t count = bytes ? *bytes : 0;
    // Takes the part below one GB in KB and rounds it to hundredths. For 1610612736 bytes that is
    // 524288 KB, which gives 50, next to 1 whole GB.
    uint64_t h = ((((count >> 10) & 0xFFFFF) * 100) + 0x7FFFF) >> 20;
    // Just below a full GB the rounding reaches 100, which would not fit two decimals.
    if (h > 99) h = 99;
    if (hundredths) *hundredths = static_cast<uint32_t>(h);
    return static_cast<uint32_t>(count >> 30);
}

void Nop(void*, void*) {}

// Rotates the sum left by three bits before adding each little-endian word: the words 1 and 2 give
// 1, then 8 + 2 = 10. Up to three bytes left over at the end do not count.
uint32_t NtfsSecurityHash(const uint8_t* descriptor, uint32_t length) {
    uint32_t hash = 0;
    for (uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + api::GetLe32(descriptor + i);
    return hash;
}

namespace {

uint32_t SecuritySidBytes(const SecuritySid& s) { return 8 + 4u * s.count; }

constexpr uint32_t kSdHeader = 20, kAclHeader = 8, kAceHeader = 8;

// Bytes 2 to 6 are not written, so the target must already be zeroed; PutSelfRelativeDescriptor
// clears the whole buffer first.
uint32_t PutSid(uint8_t* p, const SecuritySid& s) {
    p[0] = 1;
    p[1] = s.count;
    p[7] = s.authority;   // 48-bit big-endian authority
    for (uint32_t i = 0; i < s.count; ++i) api::PutLe32(p + 8 + 4 * i, s.sub[i]);
    return SecuritySidBytes(s);
}

} // namespace

// Lays out the header, the ACL, the owner and the group in this order. With a null buffer it only
// answers the size, so a caller can ask first and then allocate; a real buffer must hold that many
// bytes, as its size is not checked.
uint32_t PutSelfRelativeDescriptor(uint8_t* buffer, const SecurityAce* aces, uint32_t count, uint32_t spare,
                                   const SecuritySid& ownerSid, const SecuritySid& groupSid) {
    uint32_t acl = kAclHeader + spare;
    for (uint32_t i = 0; i < count; ++i) acl += kAceHeader + SecuritySidBytes(*aces[i].sid);
    // One entry whose SID has one sub-authority gives, without spare bytes, an ACL of 8 + 8 + 12 =
    // 28, so the owner starts at 48. With 16 bytes each for owner and group, the group starts at
    // 64 and the size is 80.
    const uint32_t owner = kSdHeader + acl, group = owner + SecuritySidBytes(ownerSid);
    const uint32_t size = group + SecuritySidBytes(groupSid);
    if (!buffer) return size;
    std::memset(buffer, 0, size);
    buffer[0] = 1;
    // Self-relative, with a DACL present. The SACL offset at byte 12 stays zero, meaning there is
    // none.
    api::PutLe16(buffer + 2, 0x8004);
    api::PutLe32(buffer + 4, owner);
    api::PutLe32(buffer + 8, group);
    api::PutLe32(buffer + 16, kSdHeader);
    uint8_t* a = buffer + kSdHeader;
    a[0] = 2;
    // The ACL size includes the spare bytes, which stay zero behind the last entry. The field has
    // 16 bits, so entries and spare together must stay below 64 KB.
    api::PutLe16(a + 2, uint16_t(acl));
    api::PutLe16(a + 4, uint16_t(count));
    uint8_t* ace = a + kAclHeader;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t bytes = kAceHeader + SecuritySidBytes(*aces[i].sid);
        ace[0] = 0;   // access allowed
        ace[1] = aces[i].flags;
        api::PutLe16(ace + 2, uint16_t(bytes));
        api::PutLe32(ace + 4, aces[i].mask);
        PutSid(ace + kAceHeader, *aces[i].sid);
        ace += bytes;
    }
    PutSid(buffer + owner, ownerSid);
    PutSid(buffer + group, groupSid);
    return size;
}

} // namespace VORN
