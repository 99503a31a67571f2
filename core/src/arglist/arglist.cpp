/*
 * Parses and writes argument text of the form "key=value;key=value;", in which ";", "=", "@" and
 * the backslash inside a key or value are written as "@" plus a letter. CreateArgList splits raw
 * text at the separators, unescapes each piece into its own block and hands the finished chain of
 * pairs to a CArgList, which answers lookups and frees the chain with its last reference.
 * AppendKeyValue goes the other way and escapes both parts. The escape functions take a null
 * output to count only, so a caller can measure, allocate and then fill.
 */
#include "core/arglist.h"
#include <cstring>
#include "api/trace.h"

namespace core {

namespace {

constexpr char kBackslash = '\\';

// Length of a text segment: up to the NUL, or length characters.
uint64_t SegmentLength(const char* text, uint64_t length) {
    if (!text) return 0;
    return length == ARG_TO_TERMINATOR ? std::strlen(text) : length;
}

// Allocates and fills the unescaped, terminated copy of a segment.
char* UnescapedCopy(api::IMemoryManager* mm, const char* text, uint64_t length) {
    // The first pass only counts, so the block has the exact size plus one for the NUL that
    // ArgUnescape does not write.
    const uint64_t n = ArgUnescape(text, length, nullptr);
    auto* copy = static_cast<char*>(mm->Alloc(n + 1, 0));
    if (!copy) return nullptr;
    ArgUnescape(text, length, copy);
    copy[n] = '\0';
    return copy;
}

} // namespace

// The result must be tested rather than the letter, because "@" is escaped yet keeps its own
// character as the letter.
bool ArgEscapeChar(char c, char* letter) {
    char out;
    bool escaped = true;
    switch (c) {
    case ';': out = 's'; break;
    case '=': out = 'e'; break;
    case '@': out = '@'; break;
    case kBackslash: out = 'b'; break;
    default: out = c; escaped = false; break;
    }
    if (letter) *letter = out;
    return escaped;
}

// An unknown letter stands for itself, so "@x" reads as "x"; ArgUnescape ignores the false answer
// and keeps that character.
bool ArgUnescapeChar(char letter, char* c) {
    char out;
    bool known = true;
    switch (letter) {
    case 's': out = ';'; break;
    case 'e': out = '='; break;
    case '@': out = '@'; break;
    case 'b': out = kBackslash; break;
    default: out = letter; known = false; break;
    }
    if (c) *c = out;
    return known;
}

// Answers the characters produced without a terminator, at most twice the input: "a=b;" becomes
// "a@eb@s", 6 characters.
uint64_t ArgEscape(const char* text, uint64_t length, char* out) {
    const uint64_t len = SegmentLength(text, length);
    uint64_t n = 0;
    for (uint64_t i = 0; i < len; ++i) {
        char letter;
        if (ArgEscapeChar(text[i], &letter)) {
            if (out) {
                out[n] = '@';
                out[n + 1] = letter;
            }
            n += 2;
        } else {
            if (out) out[n] = text[i];
            ++n;
        }
    }
    return n;
}

// The output is never longer than the input: "a@eb" gives "a=b", 3 characters.
uint64_t ArgUnescape(const char* text, uint64_t length, char* out) {
    const uint64_t len = SegmentLength(text, length);
    uint64_t n = 0;
    for (uint64_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '@') {
            if (i + 1 >= len) break; // a trailing "@" stands for nothing
            ArgUnescapeChar(text[++i], &c);
        }
        if (out) out[n] = c;
        ++n;
    }
    return n;
}

// Writes no NUL; key "k" with value "a;b" gives "k=a@sb;" and answers 7. A null buffer yields the
// same count.
uint64_t AppendKeyValue(const char* key, const char* value, char* buffer) {
    uint64_t n = ArgEscape(key, ARG_TO_TERMINATOR, buffer);
    if (buffer) buffer[n] = '=';
    ++n;
    n += ArgEscape(value, ARG_TO_TERMINATOR, buffer ? buffer + n : nullptr);
    if (buffer) buffer[n] = ';';
    return n + 1;
}

CArgList::CArgList(api::IMemoryManager* mm, api::ILog*, Pair* first)
    : CMemBased(mm), m_first(first) {}

CArgList::~CArgList() {
    FreePairs(m_memMgr, m_first);
    m_first = nullptr;
}

// Also handles half-built pairs, whose key or value is still null after a failed parse.
void CArgList::FreePairs(api::IMemoryManager* mm, Pair* first) {
    while (first) {
        Pair* next = first->next;
        if (first->key) mm->Free(first->key);
        if (first->value) mm->Free(first->value);
        mm->Free(first);
        first = next;
    }
}

uint32_t CArgList::AddRef() { return ++m_refs; }

// The last reference deletes the object, so nothing may touch it afterwards.
uint32_t CArgList::Release() {
    if (m_refs == 1) {
        Delete(this);
        return 0;
    }
    return --m_refs;
}

uint32_t CArgList::GetCount() {
    uint32_t n = 0;
    for (Pair* p = m_first; p; p = p->next) ++n;
    return n;
}

// With duplicate keys the first one in text order wins. The pointer belongs to the list and lasts
// only as long as it.
const char* CArgList::GetValue(const char* key) {
    if (!key) return nullptr;
    for (Pair* p = m_first; p; p = p->next) {
        if (std::strcmp(p->key, key) == 0) return p->value;
    }
    return nullptr;
}

// Walks from the head on each call; a null answer means the index is past the end, and the outputs
// are then untouched.
const char* CArgList::GetPair(uint32_t index, const char** key, const char** value) {
    Pair* p = m_first;
    for (uint32_t i = 0; p && i < index; ++i) p = p->next;
    if (!p) return nullptr;
    if (key) *key = p->key;
    if (value) *value = p->value;
    return p->key;
}

api::status_t CreateArgList(api::ILog* log, api::IMemoryManager* mm, const char* text, IArgList** out) {
    if (!mm || !out) return API_ERR_FMT(log, api::ERR_INVALIDARG, "CreateArgList invalid parameters.");

    CArgList::Pair* first = nullptr;
    CArgList::Pair** tail = &first;
    api::status_t st = api::OK;
    const char* pos = text ? text : "";
    while (*pos) {
        // The pair is zeroed and linked before its texts are made, so that the cleanup at the end
        // finds it whichever later step fails.
        auto* pair = static_cast<CArgList::Pair*>(mm->Alloc(sizeof(CArgList::Pair), 0));
        if (!pair) {
            st = API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannot allocate memory for key/value pair.");
            break;
        }
        *pair = {};
        *tail = pair;
        tail = &pair->next;

        // Key: up to "="; a ";" first, or no "=" at all, is malformed.
        const char* keyEnd = pos;
        while (*keyEnd && *keyEnd != '=' && *keyEnd != ';') ++keyEnd;
        if (*keyEnd != '=') {
            st = api::ERR_INVALIDARG;
            break;
        }
        // Splitting comes before unescaping: an escaped separator appears as "@e" or "@s" in the
        // raw text and cannot end a piece early.
        pair->key = UnescapedCopy(mm, pos, static_cast<uint64_t>(keyEnd - pos));
        if (!pair->key) {
            st = API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannot allocate memory for name of the key.");
            break;
        }

        // Value: up to ";" or the end; a "=" inside is malformed.
        const char* valStart = keyEnd + 1;
        const char* valEnd = valStart;
        while (*valEnd && *valEnd != ';' && *valEnd != '=') ++valEnd;
        if (*valEnd == '=') {
            st = api::ERR_INVALIDARG;
            break;
        }
        pair->value = UnescapedCopy(mm, valStart, static_cast<uint64_t>(valEnd - valStart));
        if (!pair->value) {
            st = API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannon allocate memory for value of the key.");
            break;
        }
        // The last ";" is optional: "a=1" and "a=1;" both end the loop with one pair.
        pos = *valEnd == ';' ? valEnd + 1 : valEnd;
    }

    if (st == api::OK) {
        // From here the list owns the pairs and frees them through this same manager.
        CArgList* list = CArgList::New(mm, log, first);
        if (list) {
            *out = list;
            return api::OK;
        }
        st = API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannot allocate memory for argument parser.");
    }
    // Reached only on failure, with the pairs still owned here; *out is left unchanged.
    CArgList::FreePairs(mm, first);
    return st;
}

} // namespace core
