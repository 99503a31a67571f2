// File reading and the bundle layout shared by signing and checking.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::security {

constexpr const char kSignatureFolder[] = "Contents/_CodeSignature";
constexpr const char kManifestName[] = "CodeManifest";
constexpr const char kSignatureName[] = "CodeSignature";

// A regular file's bytes (links are not followed).
bool readWhole(const std::string& path, std::vector<uint8_t>& bytes);
bool readWholeFd(int fd, std::vector<uint8_t>& bytes);
// Every path below root (the signature folder left out), sorted.
void listFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out);

} // namespace platform::security
