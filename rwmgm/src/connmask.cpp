#include <cstring>
#include "core/arglist.h"
#include "rwmgm/rwmgm.h"

namespace rwmgm {

namespace {

constexpr const char* kSecretKeys[] = {"password", "uncpassword", "encrypt_key", "encrypt_iv"};
constexpr const char kMask[] = "***";
constexpr size_t kMaskLength = sizeof(kMask) - 1;

// True when the raw key text, unescaped, names a secret.
bool IsSecretKey(const char* key, size_t length) {
    char plain[16];
    if (core::ArgUnescape(key, length, nullptr) >= sizeof(plain)) return false;
    const uint64_t n = core::ArgUnescape(key, length, plain);
    plain[n] = '\0';
    for (const char* secret : kSecretKeys)
        if (!std::strcmp(plain, secret)) return true;
    return false;
}

} // namespace

CMaskedConnection::CMaskedConnection(api::IMemoryManager* mm, const char* connection) : m_mm(mm) {
    if (!connection) {
        m_text = "(null)";
        return;
    }
    // Never the text itself: when no copy can be made the log gets a stand-in.
    m_text = "<connection string>";
    const size_t length = std::strlen(connection);
    size_t pairs = 1;
    for (const char* p = connection; *p; ++p)
        if (*p == ';') ++pairs;
    if (!mm) return;
    m_owned = static_cast<char*>(mm->Alloc(length + pairs * kMaskLength + 1, 0));
    if (!m_owned) return;

    // Pairs are split at every ";" and keys end at the first "=": both are
    // escaped inside keys and values, so a raw one always separates. Even a
    // pair that would not parse has its value masked.
    size_t n = 0;
    const char* pos = connection;
    while (*pos) {
        const char* end = pos;
        while (*end && *end != ';') ++end;
        const char* eq = static_cast<const char*>(std::memchr(pos, '=', static_cast<size_t>(end - pos)));
        if (eq && IsSecretKey(pos, static_cast<size_t>(eq - pos))) {
            const size_t keyPart = static_cast<size_t>(eq - pos) + 1;
            std::memcpy(m_owned + n, pos, keyPart);
            n += keyPart;
            std::memcpy(m_owned + n, kMask, kMaskLength);
            n += kMaskLength;
        } else {
            std::memcpy(m_owned + n, pos, static_cast<size_t>(end - pos));
            n += static_cast<size_t>(end - pos);
        }
        if (*end == ';') m_owned[n++] = ';';
        pos = *end ? end + 1 : end;
    }
    m_owned[n] = '\0';
    m_text = m_owned;
}

CMaskedConnection::~CMaskedConnection() {
    if (m_owned) m_mm->Free(m_owned);
}

} // namespace rwmgm
