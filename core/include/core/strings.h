// The string manager, its string objects and the UTF-8 printer for log lines.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/strings.h"

namespace core {

// The one place for text in several encodings. Every temporary buffer and every
// string object comes from its memory manager; the log is kept, not used.
class StringManager final : public api::IStringManager, public api::CMemBased<StringManager> {
public:
    StringManager(api::IMemoryManager* mm, api::ILog* log);
    StringManager(const StringManager&) = delete;
    StringManager& operator=(const StringManager&) = delete;

    uint64_t GetLength(uint32_t encoding, const void* text) override;
    uint16_t UpCaseChar(uint16_t unit) override;
    int32_t CompareNoCase(uint32_t encoding, const void* a, const void* b) override;
    const void* FindChar(uint32_t encoding, const void* text, uint32_t ch) override;
    const void* FindLastChar(uint32_t encoding, const void* text, uint32_t ch) override;
    api::status_t Convert(uint32_t srcEncoding, const void* src, uint64_t srcCount, uint32_t dstEncoding,
                          void* out, uint64_t capacity, uint64_t* outCount) override;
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
    api::status_t CreateString(uint32_t encoding, const void* text, uint64_t length,
                               api::IString** out) override;

    api::ILog* GetLog() const { return m_log; }

    // Upper case of a UTF-16 unit through the built-in table.
    static uint16_t UpCase16(uint16_t unit);
    // Upper case of a byte with the locale's toupper.
    static uint8_t UpCase8(uint8_t c);
    // Bytes of one unit of an encoding: 1 for 1, 8 and 16; 2 for 2 and 4; 0 otherwise.
    static uint32_t UnitSize(uint32_t encoding);
    // UTF-8 sequence length of a character given as a number (first byte
    // lowest); negative when it is not one well-formed sequence.
    static int Utf8SequenceLength(uint32_t ch);
    // OK when n units of a text are well-formed in their encoding (UTF-8 and
    // UTF-16 checked, the locale encodings always valid); else ERR_INVALIDARG.
    static api::status_t Validate(uint32_t encoding, const void* text, uint64_t n);

private:
    api::ILog* m_log;
    uint32_t m_refs = 1;
};

// Printable UTF-8 for log lines of a text in any encoding of the string
// manager. Holds its own copy when it needs one and frees it when destroyed.
class ToUtf8 {
public:
    // counted: length is the text's length in units (bytes or 16-bit units);
    // otherwise the text runs to its terminator (UTF-16: at most 1024 units).
    ToUtf8(api::IMemoryManager* mm, uint32_t encoding, const void* text, uint64_t length, bool counted);
    ~ToUtf8();
    ToUtf8(const ToUtf8&) = delete;
    ToUtf8& operator=(const ToUtf8&) = delete;

    // The text; null only for a null input text.
    const char* Get() const { return m_text; }

private:
    api::IMemoryManager* m_mm;
    const char* m_text = nullptr;
    char* m_owned = nullptr;
};

// A string object over a string manager; its text is UTF-16LE.
class tString final : public api::IString, public api::CMemBased<tString> {
public:
    tString(api::IMemoryManager* mm, api::IStringManager* sm);
    tString(const tString&) = delete;
    tString& operator=(const tString&) = delete;

    void Release() override;
    api::IString* Assign(api::IString* other) override;
    api::IString* Concat(api::IString* other) override;
    api::status_t AppendText(uint32_t encoding, const void* text) override;
    api::status_t AppendTextN(uint32_t encoding, const void* text, uint64_t count) override;
    api::status_t AppendString(api::IString* other) override;
    api::status_t ReplaceText(int64_t index, uint64_t removeCount, uint32_t encoding, const void* text) override;
    api::status_t ReplaceTextN(int64_t index, uint64_t removeCount, uint32_t encoding, uint64_t skip,
                               uint64_t insertCount, const void* text) override;
    api::status_t ReplaceString(int64_t index, uint64_t removeCount, api::IString* other) override;
    bool IsEqual(api::IString* other) override;
    bool IsNotEqual(api::IString* other) override;
    uint16_t GetChar(int64_t index) override;
    bool IsEmpty() override;
    uint32_t GetEncoding() override;
    uint64_t GetLength() override;
    uint64_t GetSizeInBytes() override;
    uint64_t GetTextSize(uint32_t encoding) override;
    const uint16_t* GetBuffer() override;
    uint32_t CompareText(uint32_t encoding, const void* text, uint32_t caseFlag) override;
    uint32_t CompareTextN(uint32_t encoding, const void* text, uint64_t count, uint32_t caseFlag) override;
    uint32_t Compare(api::IString* other, uint32_t caseFlag) override;
    api::status_t MatchMaskText(uint32_t encoding, const void* mask, uint32_t caseFlag) override;
    api::status_t MatchMaskTextN(uint32_t encoding, const void* mask, uint64_t count, uint32_t caseFlag) override;
    api::status_t MatchMaskString(api::IString* mask, uint32_t caseFlag) override;
    api::status_t FindChar(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index) override;
    api::status_t FindCharReverse(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index) override;
    api::status_t FindText(uint32_t encoding, const void* text, uint32_t caseFlag, int64_t start,
                           uint64_t* index) override;
    api::status_t FindTextN(uint32_t encoding, const void* text, uint64_t count, uint32_t caseFlag,
                            int64_t start, uint64_t* index) override;
    api::status_t FindString(api::IString* other, uint32_t caseFlag, int64_t start, uint64_t* index) override;
    api::status_t GetText(uint32_t encoding, void* buffer, uint64_t capacity, uint64_t* count) override;
    api::status_t GetTextRange(uint32_t encoding, void* buffer, uint64_t capacity, uint64_t* count,
                               uint64_t start, uint64_t length) override;

    // Replaces the whole text by count units of a text in an encoding; a null
    // or empty text leaves the string without text.
    api::status_t SetText(uint32_t encoding, const void* text, uint64_t count);
    // Replaces the whole text by another string's text.
    api::status_t SetString(api::IString* other);

private:
    friend class api::CMemBased<tString>;
    ~tString();

    bool HasServices() const { return m_sm && m_memMgr; }
    // count units of a text as UTF-16 in a new block (none for a null text or count 0).
    api::status_t ToUtf16(uint32_t encoding, const void* text, uint64_t count, api::CMemBlock& out, uint64_t* n);
    // Another string's whole text as UTF-16, upper-cased when asked.
    api::status_t FetchOther(api::IString* other, bool upcase, api::CMemBlock& out, uint64_t* n);
    // New text joined from up to three runs of units; replaces the buffer on success.
    api::status_t Join(const uint16_t* a, uint64_t an, const uint16_t* b, uint64_t bn, const uint16_t* c,
                       uint64_t cn);
    // Plain search for needle from start, stopping at a zero unit.
    static api::status_t Search(const uint16_t* hay, uint64_t hayLen, const uint16_t* needle, uint64_t needleLen,
                                uint64_t start, uint64_t* index);
    api::status_t FindUnit(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index, bool reverse);
    api::status_t FindNeedle(const uint16_t* needle, uint64_t needleLen, bool ignoreCase, int64_t start,
                             uint64_t* index);

    api::IStringManager* m_sm;
    uint16_t* m_buf = nullptr;
    uint64_t m_len = 0;
};

} // namespace core
