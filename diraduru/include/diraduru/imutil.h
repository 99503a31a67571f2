// Self-contained text, number, path, GUID and geometry helpers of the image
// library. They neither allocate nor log. Text outputs carry no terminator
// unless stated; callers place it at the returned length.
#pragma once
#include <cstdint>

namespace diraduru {

// Strings and memory. Null pointers are tolerated as stated.
uint32_t ImStrLen(const char* s);                                  // 0 for null
bool ImStrEqual(const char* a, const char* b);                     // two nulls are equal
bool ImStrEqualN(const char* a, const char* b, uint32_t n);
bool ImStrEqualNoCase(const char* a, const char* b);
void ImStrCopy(char* dst, const char* src);                        // with terminator
void ImStrCat(char* dst, const char* src);                         // with terminator
void ImStrNCopy(char* dst, const char* src, uint32_t n);           // no terminator
const char* ImStrChr(const char* s, char c);
const char* ImStrRChr(const char* s, char c);
uint32_t ImWStrLen(const uint16_t* s);
const uint16_t* ImWStrChr(const uint16_t* s, uint16_t c);
void ImMemSet(void* dst, uint8_t value, uint64_t n);
void ImMemCopy(void* dst, const void* src, uint64_t n);
bool ImMemIsFilled(const void* buffer, uint8_t value, uint64_t n); // true for null
bool ImIsAscii(const char* s);                                     // true for null

// Digits of value in radix 8, 10 or 16 (another radix gives "0"), left-padded
// with zeros to minDigits. Answers the characters, or 0 (nothing written)
// when they do not fit.
uint32_t ImFormatNumber(uint64_t value, char* out, uint32_t outSize, uint32_t minDigits, uint32_t radix,
                        bool upper);
// Parses digits of the radix for a value of width bytes; answers the digits
// read, or 0 with the value 0 when the number breaks the width's limit.
// Leading zeros count as digits.
uint32_t ImParseNumber(const char* text, uint32_t maxChars, uint64_t* value, uint32_t radix, uint32_t width);

// UTF-8 to UTF-16 units (stored little- or big-endian); maxIn 0 reads to the
// terminator; a null output only counts. Stops before a sequence that is
// invalid or would pass a limit. Answers the units.
uint32_t ImUtf8ToUtf16(const char* in, uint32_t maxIn, uint16_t* out, uint32_t outUnits, bool littleEndian);
// The reverse: UTF-16 units (stored in the given order) to UTF-8 bytes.
uint32_t ImUtf16ToUtf8(const uint16_t* in, uint32_t maxIn, char* out, uint32_t outBytes, bool littleEndian);

// Paths: "/" and "\" both separate components.
void ImSplitPath(const char* path, const char** name, const char** extension);
// A path stored relative to the base file's folder as a full path. Size 0
// only measures.
uint32_t ImResolvePath(const char* relative, const char* base, char* out, uint32_t outSize, bool allowAbsolute,
                       char separator);
// The reverse: path relative to the base file's folder.
uint32_t ImMakeRelativePath(const char* path, const char* base, char* out, uint32_t outSize, bool keepAbsolute,
                            char separator);

// GUIDs in memory: u32, u16, u16 in host order, then 8 bytes.
uint32_t ImGuidToString(const uint8_t* guid, char* out);           // 36 lower-case characters
bool ImStringToGuid(const char* text, uint8_t* guid);
// Between the stored and the in-memory form; big-endian storage (flag clear)
// swaps the first three fields.
void ImGuidLoad(const uint8_t* stored, uint8_t* guid, bool littleEndian);
void ImGuidStore(const uint8_t* guid, uint8_t* stored, bool littleEndian);
void ImGenerateGuid(uint64_t seed, uint8_t* guid);

// The standard CHS rule: 63 sectors per track, heads by size.
void ImComputeChsGeometry(uint64_t sectors, uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack);
// Bytes as two-digit hex pairs separated by two spaces; answers the length.
uint32_t ImFormatHexBytes(const uint8_t* bytes, char* out, uint32_t count);

} // namespace diraduru
