// Entries of the APFS test image writer and the digest the tests compare.
#pragma once
#include <openssl/evp.h>
#include <string>
#include <vector>
#include "apfswriter/tests/apfs_checkers.h"

namespace itetest {

using apfswriter::Entry;

// Takes the length from size(), so zero bytes inside the data are hashed like any others. The raw
// 32-byte digest is returned as text through apfstest::Hex.
inline std::string Sha256(const std::string& bytes) {
    unsigned char d[32];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
    return apfstest::Hex(d, n);
}

inline Entry File(const std::string& path, const std::string& text) {
    Entry e;
    e.path = path;
    e.data.kind = apfswriter::Content::Kind::Text;
    e.data.text = text;
    return e;
}

// Stores only size and seed, not the bytes themselves, so a description of a huge file stays
// small.
inline Entry Pattern(const std::string& path, uint64_t size, uint64_t seed, uint32_t fragments = 1) {
    Entry e;
    e.path = path;
    e.data.kind = apfswriter::Content::Kind::Pattern;
    e.data.size = size;
    e.data.seed = seed;
    e.fragments = fragments;
    return e;
}

// Leaves the content at its defaults; target matters for links, and other types can omit it.
inline Entry Typed(const std::string& path, Entry::Type type, const std::string& target = "") {
    Entry e;
    e.path = path;
    e.type = type;
    e.target = target;
    return e;
}

} // namespace itetest

namespace itetest {

// A container of 64 MiB with one volume "Data" holding entries.
inline bool MakeDataVolume(const std::vector<Entry>& entries, const std::string& path, apfstest::Image* img,
                           std::string* error) {
    apfswriter::Description d;
    // 64 << 20 is 67,108,864 bytes.
    d.containerBytes = 64ull << 20;
    apfswriter::Volume v;
    v.name = "Data";
    v.entries = entries;
    // push_back copies v, so its name and entries must be set before this line.
    d.volumes.push_back(v);
    return apfstest::Make(d, path, img, error);
}

} // namespace itetest
