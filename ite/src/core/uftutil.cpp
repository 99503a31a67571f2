// Helpers of the file tree without a tree: capabilities, times, names.
#include <cstdlib>
#include "ite/filetree.h"
#include "ite/records.h"

namespace ite {

// The table is indexed by the tag's distance from FATR_DATA_RES, so its order must follow the tag
// values up to FATR_TIMES. Tags outside that range get 16.
uint32_t AttrBaseSize(uint16_t tag) {
    static const uint8_t base[] = {21, 28, 28, 16, 23, 30, 34, 21, 32, 48, 21, 24, 25, 24, 32, 36, 52, 48};
    if (tag >= FATR_DATA_RES && tag <= FATR_TIMES) return base[tag - FATR_DATA_RES];
    return 16;
}

const RunWord* RunListOf(const AttrRecord* r) {
    if (!r) return nullptr;
    if (r->tag == FATR_DATA_EXT || r->tag == FATR_EXT_NEXT)
        return reinterpret_cast<const RunWord*>(r->Payload());
    if (r->tag == FATR_STM_EXT) {
        // The runs follow a name of variable length, whose unit count sits at offset 14. With 5
        // units they begin at 16 + 10 = 26, which need not be aligned for a RunWord.
        uint16_t nameUnits;
        __builtin_memcpy(&nameUnits, r->Payload() + 14, 2);
        return reinterpret_cast<const RunWord*>(r->Payload() + 16 + uint64_t(nameUnits) * 2);
    }
    return nullptr;
}

uint64_t GetFsCapabilities(uint64_t type) {
    switch (type) {
    case FS_NTFS: return 0x575;
    case FS_HFSPLUS: return 0x89E;
    case FS_EXT:
    case FS_XFS: return 0x9F;
    case FS_APFS: return 0x89F;
    default: return 0;
    }
}

// Times count 100 ns units. FAT keeps write times in two-second steps, so with FAT on either side
// a gap under 2 s counts as equal; between two other differing types the limit is 1 s, and within
// one type the match is exact. A gap of 15000000 (1.5 s) is equal between NTFS and FAT32 but not
// between NTFS and EXT. The tolerance makes this unfit as a sort order.
int CompareFileTimes(uint64_t t1, uint64_t t2, uint64_t type1, uint64_t type2) {
    if (t1 == t2) return 0;
    const uint64_t diff = t1 > t2 ? t1 - t2 : t2 - t1;
    auto isFat = [](uint64_t t) { return t == FS_FAT16 || t == FS_FAT32 || t == FS_FAT12; };
    if (isFat(type1) || isFat(type2)) {
        if (diff < 20000000) return 0;
    } else if (type1 != type2 && diff < 10000000) {
        return 0;
    }
    return t2 < t1 ? 1 : -1;
}

void FormatFileTime(uint64_t time, api::ILog* log, uint32_t out[5]) {
    constexpr uint64_t k1980 = 119600064000000000ull; // 1980-01-01 in 100-ns units since 1601
    // Times before 1980 are shown as 1980-01-01 00:00 instead of wrapping around.
    const uint64_t secs = time >= k1980 ? (time - k1980) / 10000000 : 0;
    uint64_t days = secs / 86400;
    const uint32_t sod = static_cast<uint32_t>(secs % 86400);
    uint32_t year = 1980;
    auto leap = [](uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    while (days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
    static const uint8_t mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t month = 0;
    // Day 60 of 1980 leaves 29 after January and 0 after the leap February, which gives 1 March.
    for (; month < 11; ++month) {
        const uint32_t m = mdays[month] + (month == 1 && leap(year) ? 1 : 0);
        if (days < m) break;
        days -= m;
    }
    const uint32_t parts[5] = {static_cast<uint32_t>(days) + 1, month + 1, year, sod / 3600, sod % 3600 / 60};
    if (out)
        for (int i = 0; i < 5; ++i) out[i] = parts[i];
    if (log) log->Print(api::LOG_D1, 8, "%.2d.%.2d.%.4d %.2d:%.2d", parts[0], parts[1], parts[2], parts[3], parts[4]);
}

bool IsEmptyName(uint32_t encoding, const void* name) {
    if (!name) return true;
    switch (encoding & api::ENC_MASK) {
    case 0: return true;
    case api::ENC_UTF8:
    case api::ENC_LOCALE:
    case api::ENC_LOCALE_ALT: return *static_cast<const uint8_t*>(name) == 0;
    case api::ENC_UTF16:
    case api::ENC_UTF16_ALT: {
        uint16_t u;
        __builtin_memcpy(&u, name, 2);
        return u == 0;
    }
    // An unknown encoding counts as not empty, so the name goes on to the code that has to
    // interpret it.
    default: return false;
    }
}

// Wraps modulo 2^32 and is sensitive to case: "A" gives 5381 * 33 ^ 65 = 177636, "a" gives 177604.
uint32_t LinkNameHash(const uint16_t* name, uint64_t length) {
    uint32_t h = 5381;
    for (uint64_t i = 0; i < length; ++i) h = (h * 33) ^ name[i];
    return h;
}

// Returns the length up to the last whole sector holding a nonzero byte, or 0 if there is none.
// For 1300 bytes the scan starts at 1024 and gives 512 if the second sector is blank; the 276
// bytes of the partial sector are neither read nor counted.
uint64_t TrimZeroSectors(const uint8_t* buffer, uint64_t length) {
    uint64_t end = length / 512 * 512;
    while (end) {
        const uint8_t* sector = buffer + end - 512;
        uint64_t i = 0;
        while (i < 512 && !sector[i]) ++i;
        if (i < 512) break;
        end -= 512;
    }
    return end;
}

} // namespace ite
