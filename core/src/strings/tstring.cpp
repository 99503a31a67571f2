/*
 * A string object that stores zero-terminated UTF-16 in m_buf with its unit count in m_len, and
 * takes or hands out other encodings through the string manager. For a change, ToUtf16 or
 * FetchOther first brings the input into a temporary block, then Join builds a complete new buffer
 * and swaps it in, so a failure on the way leaves the old text in place. Comparing and mask
 * matching convert the argument the same way and leave the decision to the manager, while searches
 * compare units here. m_buf may be null when m_len is 0.
 */
#include <cstring>
#include "core/strings.h"

namespace core {

namespace {

const uint16_t kZero = 0;
constexpr uint64_t kMaxUnits = (~0ull) / 8;
// Answer of a case-insensitive search whose upper-cased copy changed length.
constexpr api::status_t kUpcaseLengthChanged = api::ERR_UNMAPPED;

} // namespace

// The reference taken here is given back in the destructor, so the manager stays alive while the
// string uses it.
tString::tString(api::IMemoryManager* mm, api::IStringManager* sm) : api::CMemBased<tString>(mm), m_sm(sm) {
    if (m_sm) m_sm->AddRef();
}

tString::~tString() {
    if (m_buf) m_memMgr->Free(m_buf);
    if (m_sm) m_sm->Release();
}

// Deletes the object outright: no reference count is kept here, so one call ends it for every
// holder.
void tString::Release() { api::CMemBased<tString>::Delete(this); }

// --- building blocks -----------------------------------------------------------

api::status_t tString::ToUtf16(uint32_t encoding, const void* text, uint64_t count, api::CMemBlock& out,
                               uint64_t* n) {
    *n = 0;
    out.SetManager(m_memMgr);
    // Empty input succeeds without allocating, so callers must cope with an out that holds no
    // block.
    if (!text || count == 0) return api::OK;
    if (count > kMaxUnits) return api::ERR_INVALIDARG;
    if (!out.Alloc((count + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
    // The encoding goes in with its case bits, so ENC_UPCASE yields upper-cased text and
    // ENC_NOCASE is refused by Convert.
    return m_sm->Convert(encoding, text, count, api::ENC_UTF16, out.Get(), count + 1, n);
}

api::status_t tString::FetchOther(api::IString* other, bool upcase, api::CMemBlock& out, uint64_t* n) {
    *n = 0;
    out.SetManager(m_memMgr);
    if (!other) return api::ERR_INVALIDARG;
    // The size is in bytes with the terminator, while GetText takes a capacity in units: three
    // units report 8 bytes, which becomes a capacity of 4. Upper-casing maps unit to unit, so the
    // size holds for that too.
    const uint64_t size = other->GetTextSize(api::ENC_UTF16);
    if (size == 0) return api::OK;
    if (!out.Alloc(size)) return api::ERR_NOMEMORY;
    const uint32_t target = upcase ? (api::ENC_UTF16 | api::ENC_UPCASE) : api::ENC_UTF16;
    return other->GetText(target, out.Get(), size / sizeof(uint16_t), n);
}

// Makes a + b + c the new text. The old buffer is freed only after all three parts are copied,
// because a and c may point into it, as they do when appending and replacing. If the allocation
// fails, text and length stay as they were.
api::status_t tString::Join(const uint16_t* a, uint64_t an, const uint16_t* b, uint64_t bn, const uint16_t* c,
                            uint64_t cn) {
    const uint64_t total = an + bn + cn;
    if (total > kMaxUnits) return api::ERR_INVALIDARG;
    auto* buf = static_cast<uint16_t*>(m_memMgr->Alloc((total + 1) * sizeof(uint16_t), 0));
    if (!buf) return api::ERR_NOMEMORY;
    uint16_t* p = buf;
    // A part of zero length may come with a null pointer, which must not reach memcpy.
    if (an) std::memcpy(p, a, an * sizeof(uint16_t));
    p += an;
    if (bn) std::memcpy(p, b, bn * sizeof(uint16_t));
    p += bn;
    if (cn) std::memcpy(p, c, cn * sizeof(uint16_t));
    buf[total] = 0;
    if (m_buf) m_memMgr->Free(m_buf);
    m_buf = buf;
    m_len = total;
    return api::OK;
}

api::status_t tString::SetText(uint32_t encoding, const void* text, uint64_t count) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    // Setting empty text drops the buffer, so m_buf goes back to null.
    if (!text || count == 0) {
        if (m_buf) m_memMgr->Free(m_buf);
        m_buf = nullptr;
        m_len = 0;
        return api::OK;
    }
    api::CMemBlock conv;
    uint64_t n = 0;
    if (api::status_t st = ToUtf16(encoding, text, count, conv, &n)) return st;
    return Join(conv.Get<uint16_t>(), n, nullptr, 0, nullptr, 0);
}

api::status_t tString::SetString(api::IString* other) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    api::CMemBlock t;
    uint64_t n = 0;
    // A null other fails here and leaves the text alone, while an empty one clears it.
    if (api::status_t st = FetchOther(other, false, t, &n)) return st;
    if (n == 0) {
        if (m_buf) m_memMgr->Free(m_buf);
        m_buf = nullptr;
        m_len = 0;
        return api::OK;
    }
    return Join(t.Get<uint16_t>(), n, nullptr, 0, nullptr, 0);
}

// --- changing the text -----------------------------------------------------------

api::IString* tString::Assign(api::IString* other) {
    // The status is dropped, so after a failure the returned object still has its former text.
    if (other != this) (void)SetString(other);
    return this;
}

api::IString* tString::Concat(api::IString* other) {
    (void)AppendString(other);
    return this;
}

api::status_t tString::AppendText(uint32_t encoding, const void* text) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    // A null text measures 0 and appends nothing.
    return AppendTextN(encoding, text, m_sm->GetLength(encoding, text));
}

api::status_t tString::AppendTextN(uint32_t encoding, const void* text, uint64_t count) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    api::CMemBlock conv;
    uint64_t n = 0;
    if (api::status_t st = ToUtf16(encoding, text, count, conv, &n)) return st;
    // Runs for empty input too, which rebuilds the same text in a new buffer.
    return Join(m_buf, m_len, conv.Get<uint16_t>(), n, nullptr, 0);
}

api::status_t tString::AppendString(api::IString* other) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    api::CMemBlock t;
    uint64_t n = 0;
    if (api::status_t st = FetchOther(other, false, t, &n)) return st;
    // other may be this very string, since its text was copied out before Join replaces the
    // buffer.
    return Join(m_buf, m_len, t.Get<uint16_t>(), n, nullptr, 0);
}

api::status_t tString::ReplaceText(int64_t index, uint64_t removeCount, uint32_t encoding, const void* text) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    return ReplaceTextN(index, removeCount, encoding, 0, m_sm->GetLength(encoding, text), text);
}

// Replaces removeCount units at index with insertCount units of the converted text, starting at
// its unit skip. On "hello", index 1 and removeCount 3 with skip 2 and insertCount 2 of "abcde"
// keep "h", insert "cd" and keep "o", giving "hcdo".
api::status_t tString::ReplaceTextN(int64_t index, uint64_t removeCount, uint32_t encoding, uint64_t skip,
                                    uint64_t insertCount, const void* text) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    const uint64_t at = static_cast<uint64_t>(index);
    // Both values are held to m_len first, so their sum cannot wrap. An index equal to m_len is
    // allowed and appends.
    if (index < 0 || at > m_len || removeCount > m_len || at + removeCount > m_len) return api::ERR_INVALIDARG;
    api::CMemBlock conv;
    uint64_t n = 0;
    if (api::status_t st = ToUtf16(encoding, text, m_sm->GetLength(encoding, text), conv, &n)) return st;
    // n < skip is tested first, because n - skip would wrap otherwise.
    if (n < skip || n - skip < insertCount) return api::ERR_INVALIDARG;
    return Join(m_buf, at, conv.Get<uint16_t>() + (n ? skip : 0), insertCount, m_buf + at + removeCount,
                m_len - at - removeCount);
}

api::status_t tString::ReplaceString(int64_t index, uint64_t removeCount, api::IString* other) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    const uint64_t at = static_cast<uint64_t>(index);
    if (index < 0 || at > m_len || removeCount > m_len || at + removeCount > m_len) return api::ERR_INVALIDARG;
    api::CMemBlock t;
    uint64_t n = 0;
    if (api::status_t st = FetchOther(other, false, t, &n)) return st;
    return Join(m_buf, at, t.Get<uint16_t>(), n, m_buf + at + removeCount, m_len - at - removeCount);
}

// --- reading ---------------------------------------------------------------------------

bool tString::IsEqual(api::IString* other) { return Compare(other, api::CASE_SENSITIVE) == 0; }

// A status returned by Compare, such as the one for a null other, is nonzero too and so counts as
// different.
bool tString::IsNotEqual(api::IString* other) { return Compare(other, api::CASE_SENSITIVE) != 0; }

uint16_t tString::GetChar(int64_t index) {
    // An index equal to m_len is allowed and reads the terminator.
    if (!m_buf || index < 0 || static_cast<uint64_t>(index) > m_len) return kZero;
    return m_buf[index];
}

bool tString::IsEmpty() { return m_len == 0; }

uint32_t tString::GetEncoding() { return api::ENC_UTF16; }

uint64_t tString::GetLength() { return m_len; }

// Counts the terminator for non-empty text, so three units give 8 bytes, but empty text gives 0
// and not 2.
uint64_t tString::GetSizeInBytes() { return m_len ? m_len * 2 + 2 : 0; }

// This is the live buffer: the next change frees it, so the pointer must not be kept across one.
const uint16_t* tString::GetBuffer() { return m_buf; }

// Asks Convert for the length with a null buffer, where ERR_BUFFERTOOSMALL is the expected answer;
// another status gives 0. That length lacks the terminator, which is added before scaling to
// bytes: three ASCII letters give 4 for UTF-8 and 8 for UTF-16.
uint64_t tString::GetTextSize(uint32_t encoding) {
    if (m_len == 0 || !m_sm) return 0;
    uint64_t need = 0;
    if (m_sm->Convert(api::ENC_UTF16, m_buf, m_len, encoding, nullptr, 0, &need) != api::ERR_BUFFERTOOSMALL)
        return 0;
    switch (encoding & api::ENC_MASK) {
    case api::ENC_UTF8:
    case api::ENC_LOCALE:
    case api::ENC_LOCALE_ALT: return need + 1;
    case api::ENC_UTF16:
    case api::ENC_UTF16_ALT: return (need + 1) * 2;
    default: return 0;
    }
}

api::status_t tString::GetText(uint32_t encoding, void* buffer, uint64_t capacity, uint64_t* count) {
    return GetTextRange(encoding, buffer, capacity, count, 0, m_len);
}

api::status_t tString::GetTextRange(uint32_t encoding, void* buffer, uint64_t capacity, uint64_t* count,
                                    uint64_t start, uint64_t length) {
    if (!buffer || capacity == 0) return api::ERR_INVALIDARG;
    if (!HasServices()) return api::ERR_NOSERVICE;
    const uint32_t unit = StringManager::UnitSize(encoding) ? StringManager::UnitSize(encoding) : 1;
    // Clears at most 4 bytes and never more than the buffer holds: for UTF-16 a capacity of 1
    // clears 2 bytes, and 2 or more clears 4. This comes before the range check, so a refused
    // range still leaves an empty text behind.
    const uint64_t clear = capacity < 4 / unit ? capacity * unit : 4;
    std::memset(buffer, 0, clear);
    // start is checked first, so that m_len - start cannot wrap.
    if (start > m_len || length > m_len - start) return api::ERR_INVALIDARG;
    return m_sm->Convert(api::ENC_UTF16, m_buf ? m_buf + start : nullptr, length, encoding, buffer, capacity, count);
}

// --- comparing and matching ---------------------------------------------------------

uint32_t tString::CompareText(uint32_t encoding, const void* text, uint32_t caseFlag) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    return CompareTextN(encoding, text, m_sm->GetLength(encoding, text), caseFlag);
}

// Compares the first count units of each side, so "hello" against "help" with count 3 gives 0. The
// order shares the return value with the status codes, and -1 comes back as 0xFFFFFFFF.
uint32_t tString::CompareTextN(uint32_t encoding, const void* text, uint64_t count, uint32_t caseFlag) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0) return api::ERR_NOMATCH;
    api::CMemBlock conv;
    uint64_t n = 0;
    if (api::status_t st = ToUtf16(encoding, text, count, conv, &n)) return st;
    const uint64_t mine = count < m_len ? count : m_len;
    api::CMemBlock copy(m_memMgr);
    // Compare runs to a terminator, so the leading part has to be copied and terminated first.
    if (!copy.Alloc((mine + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
    std::memcpy(copy.Get(), m_buf, mine * sizeof(uint16_t));
    copy.Get<uint16_t>()[mine] = 0;
    // Empty text is passed as null, which ranks below this string.
    const void* other = conv ? conv.Get() : nullptr;
    const int32_t r = caseFlag == api::CASE_SENSITIVE ? m_sm->Compare(api::ENC_UTF16, copy.Get(), other)
                                                      : m_sm->CompareNoCase(api::ENC_UTF16, copy.Get(), other);
    return static_cast<uint32_t>(r);
}

uint32_t tString::Compare(api::IString* other, uint32_t caseFlag) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0) return api::ERR_NOMATCH;
    api::CMemBlock t;
    uint64_t n = 0;
    if (api::status_t st = FetchOther(other, false, t, &n)) return st;
    // An empty other has no block, so a lone zero unit takes its place and it is compared as empty
    // text, not as null.
    const void* o = t ? t.Get() : static_cast<const void*>(&kZero);
    const int32_t r = caseFlag == api::CASE_SENSITIVE ? m_sm->Compare(api::ENC_UTF16, m_buf, o)
                                                      : m_sm->CompareNoCase(api::ENC_UTF16, m_buf, o);
    return static_cast<uint32_t>(r);
}

api::status_t tString::MatchMaskText(uint32_t encoding, const void* mask, uint32_t caseFlag) {
    return MatchMaskTextN(encoding, mask, m_len, caseFlag);
}

// count limits the units of this string, not those of the mask, which is used up to its
// terminator: with count 2, "hello" matches "h?".
api::status_t tString::MatchMaskTextN(uint32_t encoding, const void* mask, uint64_t count, uint32_t caseFlag) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0) return api::ERR_NOMATCH;
    if (!mask) return api::ERR_INVALIDARG;
    api::CMemBlock conv;
    uint64_t n = 0;
    if (api::status_t st = ToUtf16(encoding, mask, m_sm->GetLength(encoding, mask), conv, &n)) return st;
    // An empty mask becomes a lone zero unit, which MatchMaskN answers with ERR_NOMATCH; a null
    // would give ERR_INVALIDARG.
    const void* m = conv ? conv.Get() : static_cast<const void*>(&kZero);
    return m_sm->MatchMaskN(api::ENC_UTF16, m_buf, count < m_len ? count : m_len, m, caseFlag);
}

api::status_t tString::MatchMaskString(api::IString* mask, uint32_t caseFlag) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0) return api::ERR_NOMATCH;
    api::CMemBlock t;
    uint64_t n = 0;
    if (api::status_t st = FetchOther(mask, false, t, &n)) return st;
    const void* m = t ? t.Get() : static_cast<const void*>(&kZero);
    return m_sm->MatchMaskN(api::ENC_UTF16, m_buf, m_len, m, caseFlag);
}

// --- searching ---------------------------------------------------------------------------

api::status_t tString::FindUnit(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index, bool reverse) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0 || start >= static_cast<int64_t>(m_len)) return api::ERR_NOMATCH;
    // A negative start is an error here, whereas FindTextN and FindString answer it with
    // ERR_NOMATCH.
    if (start < 0) return api::ERR_INVALIDARG;
    // One unit of the given encoding, held in the low bits of ch.
    uint8_t raw[2] = {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8)};
    uint16_t unit16 = static_cast<uint16_t>(ch);
    const void* src = StringManager::UnitSize(encoding) == 2 ? static_cast<const void*>(&unit16) : raw;
    uint16_t conv[2] = {0, 0};
    uint64_t n = 0;
    // Only one unit is converted, so a UTF-8 character of several bytes cannot be looked for this
    // way.
    if (api::status_t st = m_sm->Convert(encoding, src, 1, api::ENC_UTF16, conv, 2, &n)) return st;
    const uint16_t u = conv[0];
    uint64_t pos = static_cast<uint64_t>(start);
    // Both walks stop on the last candidate without testing it, so the comparison at the end
    // decides. index is written on a miss too: looking for z in "abc" from 0 stores 2 and returns
    // ERR_NOMATCH.
    if (reverse) {
        while (pos > 0 && m_buf[pos] != u) --pos;
    } else {
        while (pos + 1 < m_len && m_buf[pos] != u) ++pos;
    }
    if (index) *index = pos;
    return m_buf[pos] == u ? api::OK : api::ERR_NOMATCH;
}

api::status_t tString::FindChar(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index) {
    return FindUnit(encoding, ch, start, index, false);
}

api::status_t tString::FindCharReverse(uint32_t encoding, uint32_t ch, int64_t start, uint64_t* index) {
    return FindUnit(encoding, ch, start, index, true);
}

// Tries each position from start until the needle fits or hay reaches a zero unit. index is
// written only on a match.
api::status_t tString::Search(const uint16_t* hay, uint64_t hayLen, const uint16_t* needle, uint64_t needleLen,
                              uint64_t start, uint64_t* index) {
    if (!hay || !needle || needleLen == 0) return api::ERR_INVALIDARG;
    for (uint64_t pos = start; pos < hayLen && hay[pos]; ++pos) {
        // With fewer units left than the needle has, no later position can match, and hay[pos + i]
        // would run past the end.
        if (hayLen - pos < needleLen) break;
        uint64_t i = 0;
        while (i < needleLen && hay[pos + i] == needle[i]) ++i;
        if (i == needleLen) {
            if (index) *index = pos;
            return api::OK;
        }
    }
    return api::ERR_NOMATCH;
}

// Expects a needle that is already upper-cased when ignoreCase is set, and a start that the caller
// has checked to lie within the text.
api::status_t tString::FindNeedle(const uint16_t* needle, uint64_t needleLen, bool ignoreCase, int64_t start,
                                  uint64_t* index) {
    const uint16_t* hay = m_buf;
    api::CMemBlock upper(m_memMgr);
    if (ignoreCase) {
        uint64_t n = 0;
        if (!upper.Alloc((m_len + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
        if (api::status_t st = m_sm->Convert(api::ENC_UTF16, m_buf, m_len, api::ENC_UTF16 | api::ENC_UPCASE,
                                             upper.Get(), m_len + 1, &n))
            return st;
        // A position in the copy is reported as a position in m_buf, so the two must have the same
        // length.
        if (n != m_len) return kUpcaseLengthChanged;
        hay = upper.Get<uint16_t>();
    }
    if (needleLen == 0) return api::ERR_INVALIDARG;
    return Search(hay, m_len, needle, needleLen, static_cast<uint64_t>(start), index);
}

api::status_t tString::FindText(uint32_t encoding, const void* text, uint32_t caseFlag, int64_t start,
                                uint64_t* index) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    return FindTextN(encoding, text, m_sm->GetLength(encoding, text), caseFlag, start, index);
}

api::status_t tString::FindTextN(uint32_t encoding, const void* text, uint64_t count, uint32_t caseFlag,
                                 int64_t start, uint64_t* index) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0 || start < 0 || start >= static_cast<int64_t>(m_len)) return api::ERR_NOMATCH;
    const uint64_t textLen = m_sm->GetLength(encoding, text);
    // Keeps the conversion from reading past the terminator of text.
    if (count > textLen) count = textLen;
    const bool ignoreCase = caseFlag != api::CASE_SENSITIVE;
    api::CMemBlock needle(m_memMgr);
    uint64_t n = 0;
    // Null or empty text skips the conversion and leaves n at 0, which FindNeedle turns into
    // ERR_INVALIDARG.
    if (text && count) {
        if (!needle.Alloc((count + 1) * sizeof(uint16_t))) return api::ERR_NOMEMORY;
        const uint32_t target = ignoreCase ? (api::ENC_UTF16 | api::ENC_UPCASE) : api::ENC_UTF16;
        if (api::status_t st = m_sm->Convert(encoding, text, count, target, needle.Get(), count + 1, &n)) return st;
    }
    return FindNeedle(needle.Get<uint16_t>(), n, ignoreCase, start, index);
}

api::status_t tString::FindString(api::IString* other, uint32_t caseFlag, int64_t start, uint64_t* index) {
    if (!HasServices()) return api::ERR_NOSERVICE;
    if (m_len == 0 || start < 0 || start >= static_cast<int64_t>(m_len)) return api::ERR_NOMATCH;
    const bool ignoreCase = caseFlag != api::CASE_SENSITIVE;
    api::CMemBlock needle;
    uint64_t n = 0;
    // Fetched upper-cased when case is ignored, to agree with the copy FindNeedle makes of this
    // string.
    if (api::status_t st = FetchOther(other, ignoreCase, needle, &n)) return st;
    return FindNeedle(needle.Get<uint16_t>(), n, ignoreCase, start, index);
}

} // namespace core
