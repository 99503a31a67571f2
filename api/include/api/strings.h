// Text in several encodings: the string manager (conversions, comparisons,
// wildcard matching, upper-casing) and the string objects it makes.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

// Encoding word: the low six bits select the encoding, 0x40 and 0x80 are case flags.
inline constexpr uint32_t ENC_UTF8 = 1;        // bytes
inline constexpr uint32_t ENC_UTF16 = 2;       // UTF-16LE units
inline constexpr uint32_t ENC_UTF16_ALT = 4;   // 16-bit units, measured and copied only
inline constexpr uint32_t ENC_LOCALE = 8;      // the process locale's multibyte encoding
inline constexpr uint32_t ENC_LOCALE_ALT = 16; // the same as ENC_LOCALE
inline constexpr uint32_t ENC_MASK = 0x3F;
inline constexpr uint32_t ENC_NOCASE = 0x40;   // ignore case; refused by Convert
inline constexpr uint32_t ENC_UPCASE = 0x80;   // ignore case; Convert upper-cases on the way

// Case flag argument: 1 is case-sensitive, any other value ignores case.
inline constexpr uint32_t CASE_SENSITIVE = 1;
inline constexpr uint32_t CASE_IGNORE = 0;

class IString;

class IBaseStringManager {
public:
    // Units before the terminator; 0 for null.
    virtual uint64_t GetLength(uint32_t encoding, const void* text) = 0;                    // 0
    // Upper case of a UTF-16 unit from the built-in table.
    virtual uint16_t UpCaseChar(uint16_t unit) = 0;                                         // 1
    // -1, 0 or 1, ignoring case.
    virtual int32_t CompareNoCase(uint32_t encoding, const void* a, const void* b) = 0;     // 2
    // Address of the first / last occurrence of a character in the text, or null.
    // The character is a number holding its units (UTF-8: the bytes of one
    // sequence, first byte lowest).
    virtual const void* FindChar(uint32_t encoding, const void* text, uint32_t ch) = 0;     // 3
    virtual const void* FindLastChar(uint32_t encoding, const void* text, uint32_t ch) = 0; // 4
    // Counts and capacity are in units of their own encoding. Without an output
    // the needed count is stored and ERR_BUFFERTOOSMALL answered.
    virtual status_t Convert(uint32_t srcEncoding, const void* src, uint64_t srcCount,
                             uint32_t dstEncoding, void* out, uint64_t capacity,
                             uint64_t* outCount) = 0;                                       // 5
protected:
    ~IBaseStringManager() = default;
};

class IStringManager : public IBaseStringManager {
public:
    virtual uint32_t Destroy() = 0;                                                         // 6
    virtual uint32_t AddRef() = 0;                                                          // 7
    virtual uint32_t Release() = 0;                                                         // 8
    virtual void Copy(uint32_t encoding, void* dst, const void* src) = 0;                   // 9
    // At most n units, stopping at the terminator; the rest of the n units are zeroed.
    virtual void CopyN(uint32_t encoding, void* dst, const void* src, uint64_t n) = 0;      // 10
    virtual void Append(uint32_t encoding, void* dst, const void* src) = 0;                 // 11
    // -1, 0 or 1; ignores case when the encoding carries 0x40 or 0x80.
    virtual int32_t Compare(uint32_t encoding, const void* a, const void* b) = 0;           // 12
    virtual int32_t CompareN(uint32_t encoding, const void* a, const void* b, uint64_t n) = 0;       // 13
    virtual int32_t CompareNNoCase(uint32_t encoding, const void* a, const void* b, uint64_t n) = 0; // 14
    // OK on a match, ERR_NOMATCH otherwise ("*" and "?" wildcards).
    virtual status_t MatchMask(uint32_t encoding, const void* name, const void* mask,
                               uint32_t caseFlag) = 0;                                      // 15
    virtual status_t MatchMaskN(uint32_t encoding, const void* name, uint64_t nameLength,
                                const void* mask, uint32_t caseFlag) = 0;                   // 16
    virtual status_t CreateString(uint32_t encoding, const void* text, uint64_t length,
                                  IString** out) = 0;                                       // 17
protected:
    ~IStringManager() = default;
};

// A string object: its text is always UTF-16LE. Indexes and counts are in
// UTF-16 units of this string. Comparisons answer 0, 1, 0xFFFFFFFF (less) or
// ERR_NOMATCH when this string is empty.
class IString {
public:
    virtual void Release() = 0;                                                             // 0
    virtual IString* Assign(IString* other) = 0;                                            // 1
    virtual IString* Concat(IString* other) = 0;                                            // 2
    virtual status_t AppendText(uint32_t encoding, const void* text) = 0;                   // 3
    virtual status_t AppendTextN(uint32_t encoding, const void* text, uint64_t count) = 0;  // 4
    virtual status_t AppendString(IString* other) = 0;                                      // 5
    virtual status_t ReplaceText(int64_t index, uint64_t removeCount, uint32_t encoding,
                                 const void* text) = 0;                                     // 6
    virtual status_t ReplaceTextN(int64_t index, uint64_t removeCount, uint32_t encoding,
                                  uint64_t skip, uint64_t insertCount, const void* text) = 0; // 7
    virtual status_t ReplaceString(int64_t index, uint64_t removeCount, IString* other) = 0; // 8
    virtual bool IsEqual(IString* other) = 0;                                               // 9
    virtual bool IsNotEqual(IString* other) = 0;                                            // 10
    virtual uint16_t GetChar(int64_t index) = 0;                                            // 11
    virtual bool IsEmpty() = 0;                                                             // 12
    virtual uint32_t GetEncoding() = 0;                                                     // 13
    virtual uint64_t GetLength() = 0;                                                       // 14
    virtual uint64_t GetSizeInBytes() = 0;                                                  // 15
    virtual uint64_t GetTextSize(uint32_t encoding) = 0;                                    // 16
    virtual const uint16_t* GetBuffer() = 0;                                                // 17
    virtual uint32_t CompareText(uint32_t encoding, const void* text, uint32_t caseFlag) = 0; // 18
    virtual uint32_t CompareTextN(uint32_t encoding, const void* text, uint64_t count,
                                  uint32_t caseFlag) = 0;                                   // 19
    virtual uint32_t Compare(IString* other, uint32_t caseFlag) = 0;                        // 20
    virtual status_t MatchMaskText(uint32_t encoding, const void* mask, uint32_t caseFlag) = 0; // 21
    virtual status_t MatchMaskTextN(uint32_t encoding, const void* mask, uint64_t count,
                                    uint32_t caseFlag) = 0;                                 // 22
    virtual status_t MatchMaskString(IString* mask, uint32_t caseFlag) = 0;                 // 23
    virtual status_t FindChar(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index) = 0; // 24
    virtual status_t FindCharReverse(uint32_t encoding, uint32_t ch, int64_t start,
                                     uint64_t* index) = 0;                                  // 25
    virtual status_t FindText(uint32_t encoding, const void* text, uint32_t caseFlag, int64_t start,
                              uint64_t* index) = 0;                                         // 26
    virtual status_t FindTextN(uint32_t encoding, const void* text, uint64_t count,
                               uint32_t caseFlag, int64_t start, uint64_t* index) = 0;      // 27
    virtual status_t FindString(IString* other, uint32_t caseFlag, int64_t start,
                                uint64_t* index) = 0;                                       // 28
    // Capacity and the stored count are in units of the target encoding.
    virtual status_t GetText(uint32_t encoding, void* buffer, uint64_t capacity,
                             uint64_t* count) = 0;                                          // 29
    virtual status_t GetTextRange(uint32_t encoding, void* buffer, uint64_t capacity,
                                  uint64_t* count, uint64_t start, uint64_t length) = 0;    // 30
protected:
    ~IString() = default;
};

} // namespace api
