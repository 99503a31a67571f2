/*
 * Wraps a cipher object so that each block of a file is transformed under its own initialisation
 * vector. CreateEncrypt obtains the cipher from the registered maker, and Setup gives it the key
 * and stores a vector template. Transform then mixes the block number into the template, runs the
 * cipher and undoes the mixing.
 */
#include "encrypt.h"
#include <atomic>
#include <cstring>
#include "api/trace.h"
#include "fiocommon.h"

namespace core {

namespace {
// Null until SetCipherMaker is called; CreateEncrypt reports not supported until then.
std::atomic<CipherMaker> g_cipherMaker{nullptr};
}

void SetCipherMaker(CipherMaker maker) { g_cipherMaker.store(maker); }

CEncrypt::CEncrypt(api::IMemoryManager* mm, api::ILog* log, ICipher* cipher)
    : CMemBased(mm), m_log(log), m_cipher(cipher) {}

CEncrypt::~CEncrypt() {
    if (m_vector) {
        fio::Wipe(m_vector, m_vectorLength);
        m_memMgr->Free(m_vector);
    }
    if (m_cipher) m_cipher->Release();
}

void CEncrypt::Release() { api::CMemBased<CEncrypt>::Delete(this); }

// Key and vector are fitted to the lengths the cipher asks for: longer input is cut, shorter input
// is filled with zero bytes. Meant to run once per object, since a second call would replace
// m_vector without freeing it.
api::status_t CEncrypt::Setup(const uint8_t* key, uint32_t keyLength, const uint8_t* vector,
                              uint32_t vectorLength) {
    const uint32_t k = m_cipher->GetKeyLength();
    if (k) {
        auto* buf = static_cast<uint8_t*>(m_memMgr->Alloc(k, api::MEM_ZERO));
        if (!buf) return API_ERR(m_log, api::ERR_NOMEMORY);
        std::memcpy(buf, key, keyLength < k ? keyLength : k);
        const api::status_t st = m_cipher->SetKey(buf);
        // Wiped before the result is looked at, so the key copy does not outlive a failed SetKey.
        fio::Wipe(buf, k);
        m_memMgr->Free(buf);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    const uint32_t v = m_cipher->GetVectorLength();
    if (v) {
        m_vector = static_cast<uint8_t*>(m_memMgr->Alloc(v, api::MEM_ZERO));
        if (!m_vector) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_vectorLength = v;
        if (vector) std::memcpy(m_vector, vector, vectorLength < v ? vectorLength : v);
    }
    return api::OK;
}

// XOR undoes itself, so a second call with the same block restores the template. Block 5 changes
// byte 0 by 5, byte 1 by 2 and byte 2 by 1.
void CEncrypt::Tweak(uint64_t block) {
    const uint32_t n = m_vectorLength < 8 ? m_vectorLength : 8;
    for (uint32_t i = 0; i < n; ++i) m_vector[i] ^= static_cast<uint8_t>(block >> i);
}

// Changes m_vector while it runs, so calls on one object must not overlap.
api::status_t CEncrypt::Transform(uint64_t block, uint8_t* data, uint32_t length) {
    const bool tweak = block != 0 && m_vector;
    if (tweak) Tweak(block);
    api::status_t st = m_cipher->SetVector(m_vector);
    if (st == api::OK) st = m_cipher->Transform(data, length);
    if (tweak) Tweak(block); // restores the template
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CreateEncrypt(api::ILog* log, api::IMemoryManager* mm, uint32_t type, const uint8_t* key,
                            uint32_t keyLength, const uint8_t* vector, uint32_t vectorLength, IEncrypt** out) {
    if (!mm || !out) return API_ERR(log, api::ERR_INVALIDARG);
    if (!key || !keyLength) return API_ERR(log, api::ERR_FILE_FAILED);
    if (type < CIPHER_VREK || type > CIPHER_AES256) return API_ERR(log, api::ERR_NOTSUPPORTED);
    const CipherMaker maker = g_cipherMaker.load();
    if (!maker) return API_ERR_FMT(log, api::ERR_NOTSUPPORTED, "No cipher for type %u.", type);
    ICipher* cipher = nullptr;
    api::status_t st = maker(type, &cipher);
    if (st != api::OK || !cipher) return API_ERR(log, st != api::OK ? st : api::ERR_NOTSUPPORTED);
    CEncrypt* layer = CEncrypt::New(mm, log, cipher);
    if (!layer) {
        // No layer owns the cipher yet; from here on, releasing the layer releases it too.
        cipher->Release();
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    st = layer->Setup(key, keyLength, vector, vectorLength);
    if (st != api::OK) {
        layer->Release();
        return st;
    }
    *out = layer;
    return api::OK;
}

} // namespace core
