// Code signatures for Linux. A signature is a manifest (identifier, team
// identifier, the signer's Ed25519 public key, main executable, SHA-256 of
// every file) signed with that key. A signature that verifies is valid; it
// is anchored when its key is one of the trusted anchors.
// A single executable carries it as a trailer after its own bytes; a bundle
// keeps it in Contents/_CodeSignature/. Trusted public keys (PEM) lie in a
// root-owned anchor directory under the platform root.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::security {

using Digest = std::array<uint8_t, 32>;

struct ManifestFile {
    std::string path; // relative to the bundle; "-" is the executable's own bytes
    Digest digest{};
};

struct Manifest {
    std::string identifier;
    std::string teamIdentifier;
    std::array<uint8_t, 32> signerKey{}; // raw Ed25519 public key
    std::string mainExecutable;          // "-" for a single executable
    std::vector<ManifestFile> files;
};

constexpr size_t kSignatureSize = 64;
constexpr char kTrailerMagic[8] = {'B', 'C', 'S', 'I', 'G', 'N', '0', '1'};
constexpr size_t kTrailerTail = 12; // u32 manifest length + magic

std::string encodeManifest(const Manifest& manifest);
// Strict reading of peer-supplied bytes: false for anything malformed.
bool decodeManifest(const uint8_t* data, size_t size, Manifest& manifest);

// Splits a file's bytes into body, manifest and signature when they end with
// a trailer; false otherwise. Never reads outside size.
bool splitTrailer(const uint8_t* data, size_t size, size_t& bodySize, size_t& manifestOffset,
                  size_t& manifestSize);

// The anchor directory (<platform root>/etc/anchors).
std::string anchorDirectory();

// Signing, for the build and the tests. The key is a PEM Ed25519 private key
// file. 0 or an errno value.
int signExecutable(const std::string& path, const std::string& identifier, const std::string& team,
                   const std::string& privateKeyPem);
int signBundle(const std::string& bundle, const std::string& identifier, const std::string& team,
               const std::string& mainExecutable, const std::string& privateKeyPem);
// Makes a fresh key pair as PEM files; 0 or an errno value.
int generateKeyPair(const std::string& privateKeyPem, const std::string& publicKeyPem);

// True when signature verifies message with the raw Ed25519 public key.
bool verifySignature(const std::array<uint8_t, 32>& key, const uint8_t* message, size_t size,
                     const uint8_t* signature);
// True when key is one of the anchors' keys (root-owned files only).
bool isAnchor(const std::array<uint8_t, 32>& key);

Digest sha256(const uint8_t* data, size_t size);
bool sha256File(const std::string& path, Digest& digest);

} // namespace platform::security
