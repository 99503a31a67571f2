// Name rules of the file-system tree: validation and the directory-record hash.
#pragma once
#include <cstdint>
#include <string>

namespace apfswriter {

// False when the text is not valid UTF-8.
bool ValidUtf8(const std::string& s);
// The 22-bit hash of a name: CRC-32C over the UTF-32 code points of each
// character, fully case folded first on case-insensitive volumes, then
// canonically decomposed (marks are not reordered).
uint32_t NameHash(const std::string& utf8, bool caseSensitive);
// CRC-32C register update (reflected, no initial or final inversion).
uint32_t Crc32cUpdate(uint32_t reg, const void* data, size_t length);
// The form two names are compared in: the code points the hash is taken of
// (on a case-insensitive volume U+FB01 "file" and "file" are one name).
std::string NameKey(const std::string& utf8, bool caseSensitive);

} // namespace apfswriter
