// The job's string manager: the SDK's own, except the conversion into the
// case-insensitive form (code bit 0x80), which is NFC and upper case of the
// root locale, as the system's file names compare.
#pragma once
#include "api/strings.h"
#include "core/strings.h"

namespace helper {

class StrManager : public api::IStringManager {
public:
    StrManager(api::IMemoryManager* mm, api::ILog* log);
    virtual ~StrManager() = default;

    uint64_t GetLength(uint32_t encoding, const void* text) override;
    uint16_t UpCaseChar(uint16_t unit) override;
    int32_t CompareNoCase(uint32_t encoding, const void* a, const void* b) override;
    const void* FindChar(uint32_t encoding, const void* text, uint32_t ch) override;
    const void* FindLastChar(uint32_t encoding, const void* text, uint32_t ch) override;
    // Codes other than UTF-8 (1) and UTF-16 (2) in the low 5 bits of the
    // destination (and, with 0x80, of the source) give ERR_NOTSUPPORTED.
    api::status_t Convert(uint32_t srcEncoding, const void* src, uint64_t srcCount, uint32_t dstEncoding,
                          void* out, uint64_t capacity, uint64_t* outCount) override;
    // The SDK's reference handling never frees the adapter.
    uint32_t Destroy() override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    void Copy(uint32_t encoding, void* dst, const void* src) override;
    void CopyN(uint32_t encoding, void* dst, const void* src, uint64_t n) override;
    void Append(uint32_t encoding, void* dst, const void* src) override;
    int32_t Compare(uint32_t encoding, const void* a, const void* b) override;
    int32_t CompareN(uint32_t encoding, const void* a, const void* b, uint64_t n) override;
    int32_t CompareNNoCase(uint32_t encoding, const void* a, const void* b, uint64_t n) override;
    api::status_t MatchMask(uint32_t encoding, const void* name, const void* mask, uint32_t caseFlag) override;
    api::status_t MatchMaskN(uint32_t encoding, const void* name, uint64_t nameLength, const void* mask,
                             uint32_t caseFlag) override;
    api::status_t CreateString(uint32_t encoding, const void* text, uint64_t length, api::IString** out) override;

private:
    core::StringManager m_inner;
};

} // namespace helper
