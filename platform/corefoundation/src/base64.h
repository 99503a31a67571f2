// Base64 for the <data> element of property lists.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cfimpl {

std::string base64Encode(const uint8_t* bytes, size_t length);
// Whitespace is skipped; false for any other character outside the alphabet
// or for misplaced padding.
bool base64Decode(std::string_view text, std::string& out);

} // namespace cfimpl
