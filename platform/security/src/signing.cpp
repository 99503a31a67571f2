#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include "platform/codesign.h"
#include "platform/macpaths.h"
#include "signing_io.h"

namespace platform::security {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

Pkey readKey(const std::string& path, bool isPrivate) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return nullptr;
    EVP_PKEY* k = isPrivate ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                            : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (k && EVP_PKEY_get_base_id(k) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(k);
        return nullptr;
    }
    return Pkey(k);
}

bool signBytes(const std::string& keyPath, const std::string& message, uint8_t* signature) {
    Pkey key = readKey(keyPath, true);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    size_t len = kSignatureSize;
    return EVP_DigestSign(ctx.get(), signature, &len, reinterpret_cast<const uint8_t*>(message.data()),
                          message.size()) == 1 &&
           len == kSignatureSize;
}

bool rawPublicKey(EVP_PKEY* key, std::array<uint8_t, 32>& raw) {
    size_t len = raw.size();
    return key && EVP_PKEY_get_raw_public_key(key, raw.data(), &len) == 1 && len == raw.size();
}

bool publicKeyOfPrivate(const std::string& keyPath, std::array<uint8_t, 32>& raw) {
    Pkey key = readKey(keyPath, true);
    return rawPublicKey(key.get(), raw);
}

bool writeAll(int fd, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

Digest sha256(const uint8_t* data, size_t size) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(data, size, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

bool sha256File(const std::string& path, Digest& digest) {
    std::vector<uint8_t> bytes;
    if (!readWhole(path, bytes)) return false;
    digest = sha256(bytes.data(), bytes.size());
    return true;
}

bool readWhole(const std::string& path, std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = readWholeFd(fd, bytes);
    close(fd);
    return ok;
}

bool readWholeFd(int fd, std::vector<uint8_t>& bytes) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string anchorDirectory() { return platform::paths::macRoot() + "/etc/anchors"; }

bool verifySignature(const std::array<uint8_t, 32>& raw, const uint8_t* message, size_t size,
                     const uint8_t* signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, kSignatureSize, message, size) == 1;
}

bool isAnchor(const std::array<uint8_t, 32>& raw) {
    std::string dir = anchorDirectory();
    struct stat st;
    // Keys that anybody but root could have placed are no anchors.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) return false;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (!found) {
        dirent* e = readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pem") != 0) continue;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) continue;
        std::array<uint8_t, 32> anchor{};
        Pkey key = readKey(path, false);
        found = rawPublicKey(key.get(), anchor) && anchor == raw;
    }
    closedir(d);
    return found;
}

int generateKeyPair(const std::string& privateKeyPem, const std::string& publicKeyPem) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                               EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return EIO;
    Pkey key(raw);
    int fd = open(privateKeyPem.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    FILE* f = fdopen(fd, "w");
    bool ok = f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) fclose(f);
    else close(fd);
    if (!ok) return EIO;
    f = fopen(publicKeyPem.c_str(), "we");
    if (!f) return errno;
    ok = PEM_write_PUBKEY(f, key.get()) == 1;
    fclose(f);
    return ok ? 0 : EIO;
}

int signExecutable(const std::string& path, const std::string& identifier, const std::string& team,
                   const std::string& privateKeyPem) {
    std::vector<uint8_t> bytes;
    if (!readWhole(path, bytes)) return errno ? errno : EIO;
    size_t body = bytes.size(), mo, ms;
    if (splitTrailer(bytes.data(), bytes.size(), body, mo, ms)) bytes.resize(body); // re-signing
    Manifest m{identifier, team, {}, "-", {{"-", sha256(bytes.data(), bytes.size())}}};
    if (!publicKeyOfPrivate(privateKeyPem, m.signerKey)) return EINVAL;
    std::string text = encodeManifest(m);
    uint8_t sig[kSignatureSize];
    if (!signBytes(privateKeyPem, text, sig)) return EINVAL;
    uint32_t len = uint32_t(text.size());
    uint8_t tail[kTrailerTail] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    memcpy(tail + 4, kTrailerMagic, 8);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    bool ok = ftruncate(fd, off_t(bytes.size())) == 0 && lseek(fd, off_t(bytes.size()), SEEK_SET) >= 0 &&
              writeAll(fd, text.data(), text.size()) && writeAll(fd, sig, sizeof sig) && writeAll(fd, tail, sizeof tail);
    close(fd);
    return ok ? 0 : EIO;
}

void listFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        if (r == kSignatureFolder) continue;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) listFiles(root, r, out);
        else out.push_back(r); // links and special files too: they must be in the manifest
    }
    closedir(d);
    std::sort(out.begin(), out.end());
}

int signBundle(const std::string& bundle, const std::string& identifier, const std::string& team,
               const std::string& mainExecutable, const std::string& privateKeyPem) {
    Manifest m{identifier, team, {}, mainExecutable, {}};
    if (!publicKeyOfPrivate(privateKeyPem, m.signerKey)) return EINVAL;
    std::vector<std::string> files;
    listFiles(bundle, "", files);
    for (const std::string& f : files) {
        ManifestFile mf{f, {}};
        if (!sha256File(bundle + "/" + f, mf.digest)) return EINVAL;
        m.files.push_back(mf);
    }
    std::string text = encodeManifest(m);
    uint8_t sig[kSignatureSize];
    if (!signBytes(privateKeyPem, text, sig)) return EINVAL;
    std::string folder = bundle + "/" + kSignatureFolder;
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    int fd = open((folder + "/" + kManifestName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    bool ok = writeAll(fd, text.data(), text.size());
    close(fd);
    fd = open((folder + "/" + kSignatureName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ok = writeAll(fd, sig, sizeof sig) && ok;
    close(fd);
    return ok ? 0 : EIO;
}

} // namespace platform::security
