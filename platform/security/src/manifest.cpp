#include <cstring>
#include "platform/codesign.h"

namespace platform::security {

namespace {

constexpr const char kHeader[] = "brindlecast-code-signature 1";

bool safeRelative(const std::string& p) {
    if (p == "-") return true;
    if (p.empty() || p.front() == '/' || p.size() > 1024) return false;
    size_t k = 0;
    while (k <= p.size()) {
        size_t e = p.find('/', k);
        if (e == std::string::npos) e = p.size();
        std::string part = p.substr(k, e - k);
        if (part.empty() || part == "." || part == "..") return false;
        k = e + 1;
    }
    for (char c : p)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

bool plainField(const std::string& v) {
    if (v.empty() || v.size() > 255) return false;
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly 2 * count lower-case hex digits.
bool hexBytes(const std::string& text, uint8_t* out, size_t count) {
    if (text.size() != 2 * count) return false;
    for (size_t b = 0; b < count; ++b) {
        int hi = hexValue(text[2 * b]), lo = hexValue(text[2 * b + 1]);
        if (hi < 0 || lo < 0) return false;
        out[b] = uint8_t(hi << 4 | lo);
    }
    return true;
}

} // namespace

std::string encodeManifest(const Manifest& m) {
    static const char* hex = "0123456789abcdef";
    std::string out = std::string(kHeader) + "\n";
    out += "identifier " + m.identifier + "\n";
    out += m.teamIdentifier.empty() ? std::string("team\n") : "team " + m.teamIdentifier + "\n";
    out += "key ";
    for (uint8_t b : m.signerKey) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    out += "\nexecutable " + m.mainExecutable + "\n";
    for (const ManifestFile& f : m.files) {
        out += "file ";
        for (uint8_t b : f.digest) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        out += " " + f.path + "\n";
    }
    return out;
}

bool decodeManifest(const uint8_t* data, size_t size, Manifest& m) {
    m = Manifest{};
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.empty() || text.back() != '\n' || text.find('\0') != std::string::npos) return false;
    std::vector<std::string> lines;
    for (size_t k = 0; k < text.size();) {
        size_t e = text.find('\n', k);
        lines.push_back(text.substr(k, e - k));
        k = e + 1;
    }
    if (lines.size() < 5 || lines[0] != kHeader) return false;
    auto field = [&](size_t i, const char* key, std::string& v) {
        size_t n = strlen(key);
        if (lines[i].compare(0, n, key) != 0 || lines[i].size() <= n || lines[i][n] != ' ') return false;
        v = lines[i].substr(n + 1);
        return true;
    };
    if (!field(1, "identifier", m.identifier) || !plainField(m.identifier)) return false;
    if (lines[2] != "team" && (!field(2, "team", m.teamIdentifier) || !plainField(m.teamIdentifier))) return false;
    std::string key;
    if (!field(3, "key", key) || !hexBytes(key, m.signerKey.data(), m.signerKey.size())) return false;
    if (!field(4, "executable", m.mainExecutable) || !safeRelative(m.mainExecutable)) return false;
    bool executableListed = false;
    for (size_t i = 5; i < lines.size(); ++i) {
        std::string rest;
        if (!field(i, "file", rest) || rest.size() < 66 || rest[64] != ' ') return false;
        ManifestFile f;
        if (!hexBytes(rest.substr(0, 64), f.digest.data(), f.digest.size())) return false;
        f.path = rest.substr(65);
        if (!safeRelative(f.path)) return false;
        for (const ManifestFile& g : m.files)
            if (g.path == f.path) return false;
        if (f.path == m.mainExecutable) executableListed = true;
        m.files.push_back(std::move(f));
    }
    // A single executable lists exactly its own bytes.
    if (m.mainExecutable == "-" && m.files.size() != 1) return false;
    return executableListed;
}

bool splitTrailer(const uint8_t* data, size_t size, size_t& bodySize, size_t& manifestOffset,
                  size_t& manifestSize) {
    if (size < kTrailerTail + kSignatureSize) return false;
    if (memcmp(data + size - 8, kTrailerMagic, 8) != 0) return false;
    uint32_t len = uint32_t(data[size - 12]) | uint32_t(data[size - 11]) << 8 | uint32_t(data[size - 10]) << 16 |
                   uint32_t(data[size - 9]) << 24;
    size_t fixed = kTrailerTail + kSignatureSize;
    if (len == 0 || len > size - fixed) return false;
    manifestSize = len;
    manifestOffset = size - fixed - len;
    bodySize = manifestOffset;
    return true;
}

} // namespace platform::security
