// Connection strings: "key=value;key=value;" with the escapes "@s" for ";",
// "@e" for "=", "@b" for a backslash and "@@" for "@".
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/status.h"

namespace core {

// Length argument of ArgEscape and ArgUnescape meaning "up to the terminator".
inline constexpr uint64_t ARG_TO_TERMINATOR = ~0ull;

class IArgList {
public:
    virtual uint32_t AddRef() = 0;                       // slot 0
    virtual uint32_t Release() = 0;                      // slot 1
    virtual uint32_t GetCount() = 0;                     // slot 2
    // The value of the first pair whose key equals key exactly; null when
    // there is none or key is null.
    virtual const char* GetValue(const char* key) = 0;   // slot 3
    // Fills key and value (either may be null) of pair index and answers its
    // key; null past the end.
    virtual const char* GetPair(uint32_t index, const char** key, const char** value) = 0; // slot 4
protected:
    ~IArgList() = default;
};

// The parsed list. Its pairs and texts live in the memory manager it was made
// with; neither the manager nor the log is referenced.
class CArgList : public IArgList, public api::CMemBased<CArgList> {
public:
    struct Pair {
        char* key;
        char* value;
        Pair* next;
    };

    CArgList(api::IMemoryManager* mm, api::ILog* log, Pair* first);
    CArgList(const CArgList&) = delete;
    CArgList& operator=(const CArgList&) = delete;

    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetCount() override;
    const char* GetValue(const char* key) override;
    const char* GetPair(uint32_t index, const char** key, const char** value) override;

    virtual ~CArgList();                                 // slots 5, 6

    // Frees a chain of pairs and their texts.
    static void FreePairs(api::IMemoryManager* mm, Pair* first);

private:
    uint32_t m_refs = 1;
    Pair* m_first;
};

// Parses text (null or empty: no pairs) into a new list. ERR_INVALIDARG for a
// null manager or out-pointer and for malformed text, ERR_NOMEMORY; on failure
// nothing is left allocated and *out is untouched.
api::status_t CreateArgList(api::ILog* log, api::IMemoryManager* mm, const char* text, IArgList** out);

// Writes the escaped key, "=", the escaped value and ";" (no terminator) and
// answers the characters written; with a null buffer only measures. A null
// key or value counts as empty.
uint64_t AppendKeyValue(const char* key, const char* value, char* buffer);

// For ";", "=", "@" and backslash stores the escape letter and answers true;
// otherwise stores c itself and answers false.
bool ArgEscapeChar(char c, char* letter);
// The reverse: for s, e, @ and b stores the character and answers true.
bool ArgUnescapeChar(char letter, char* c);
// Escape or unescape length characters (ARG_TO_TERMINATOR: up to the NUL) into
// out, or only measure when out is null; answer the output length without a
// terminator. Unescaping drops an "@" that ends the text.
uint64_t ArgEscape(const char* text, uint64_t length, char* out);
uint64_t ArgUnescape(const char* text, uint64_t length, char* out);

} // namespace core
