// Name rules of the file-system tree: validation and the directory-record hash.
#pragma once
#include <cstdint>
#include <string>

namespace apfswriter {

// False when the text is not valid UTF-8.
bool ValidUtf8(const std::string& s);
// The 22-bit hash of a name: CRC-32C over the UTF-32 code points of its
// canonical decomposition (case folded first on case-insensitive volumes).
uint32_t NameHash(const std::string& utf8, bool caseSensitive);
// CRC-32C register update (reflected, no initial or final inversion).
uint32_t Crc32cUpdate(uint32_t reg, const void* data, size_t length);

} // namespace apfswriter

namespace apfswriter {
// The form two names are compared in: canonical decomposition, case folded
// on case-insensitive volumes.
std::string NameKey(const std::string& utf8, bool caseSensitive);
} // namespace apfswriter
