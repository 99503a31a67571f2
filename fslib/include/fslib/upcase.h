// Upcase tables of file systems that compare UTF-16 names without regard to
// case (NTFS, exFAT, ReFS version 1), kept in a compressed three-level form:
//   values 0-255      level 1: for the high byte of a unit, the index of a level-2 block
//   level-2 blocks    16 values: for the middle nibble, the index of a level-3 block
//   level-3 blocks    16 values: for the low nibble, a delta added to the unit
// Units up to 0x60 stay, 0x61-0x7A lose 0x20, and only units above 0x7A go
// through the table.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

// Flavours of the built-in tables (the three NTFS $UpCase generations).
inline constexpr uint32_t UPCASE_UNKNOWN = 0;
inline constexpr uint32_t UPCASE_XP = 1;    // "Windows XP"
inline constexpr uint32_t UPCASE_VISTA = 2; // "Windows Vista"
inline constexpr uint32_t UPCASE_WIN7 = 3;  // "Windows7"

inline constexpr uint32_t kUpcaseTableXpSize = 1152;
inline constexpr uint32_t kUpcaseTableVistaSize = 1408;
inline constexpr uint32_t kUpcaseTableWin7Size = 1488;
extern const uint16_t kUpcaseTableXp[kUpcaseTableXpSize];
extern const uint16_t kUpcaseTableVista[kUpcaseTableVistaSize];
extern const uint16_t kUpcaseTableWin7[kUpcaseTableWin7Size];

// Entries of a flat table.
inline constexpr uint32_t kUpcaseFlatSize = 65536;

// Folds one unit through a compressed table (null: only a-z change).
inline uint16_t UpcaseUnit(uint16_t c, const uint16_t* table) {
    if (c <= 0x60) return c;
    if (c <= 0x7A) return static_cast<uint16_t>(c - 0x20);
    if (!table) return c;
    return static_cast<uint16_t>(table[table[table[c >> 8] + ((c >> 4) & 15)] + (c & 15)] + c);
}

// Folds count units in place.
void UpcaseName(uint16_t* name, uint32_t count, const uint16_t* table);

// Unit by unit (folded when a table is given) the first difference a - b;
// when all compared units are equal, lengthA - lengthB. 0 means equal.
int32_t CompareNamesUpcase(const uint16_t* a, uint32_t lengthA, const uint16_t* b, uint32_t lengthB,
                           const uint16_t* table);

// h = (h + 16u + (u >> 4)) * 11 over the folded units.
uint32_t HashNameUpcase(const uint16_t* name, uint32_t count, const uint16_t* table);

// A unit folded through built-in table 1, 2 or 3; any other type leaves it.
uint16_t UpcaseCharByType(uint32_t type, uint16_t c);

// Fills a flat table of kUpcaseFlatSize entries through built-in table 2.
void BuildUpcaseTable(uint16_t* flat);
// Through built-in table 1 for type 1, 2 for type 2, 3 for any other; nothing for a null table.
void BuildUpcaseTableByType(uint32_t type, uint16_t* flat);

// Compresses a flat table given as pages of 2^(pageShift - 1) values each
// (pageShift 12: 32 pages of 4096 bytes; 17: one page). On success *table is a
// new canonical compressed table from mm (the caller frees it), *size its
// length in values and *type the matching built-in flavour or 0. On failure the
// outputs are null and 0 and false is answered.
bool CompressUpcaseTable(api::IMemoryManager* mm, const uint16_t* const* pages, uint32_t pageShift,
                         uint16_t** table, uint32_t* size, uint32_t* type);

} // namespace VORN
