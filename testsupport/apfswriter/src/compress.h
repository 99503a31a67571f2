// decmpfs payloads: the com.apple.decmpfs attribute and, for the fork types,
// the com.apple.ResourceFork bytes.
#pragma once
#include <string>
#include "apfswriter/description.h"

namespace apfswriter {

struct Compressed {
    std::string decmpfs;
    bool hasFork = false;
    std::string fork;
};

// Largest attribute value kept inside its record.
constexpr size_t kMaxEmbeddedXattr = 3804;

bool Compress(const Compression& c, const std::string& data, Compressed* out, std::string* error);

// LZVN streams closed by the end-of-stream opcode: literal runs only, and
// with matches.
std::string LzvnLiterals(const std::string& data);
std::string Lzvn(const std::string& data);

} // namespace apfswriter
