// The search-context stack of a ReFS v3 transaction: what a key comparison
// reads (the key searched for, the table's schema record, the routine set of
// its key type and the search flags), and the core of every transaction
// context that holds the stack.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "fslib/refsnodeio.h"

namespace VORN {

struct CmsKeyRoutines;

// A key as the routines take it.
struct RefsKey {
    uint32_t length;
    const uint8_t* data;
};

// Search flags (made from the caller's flags by RefsSearchFlags).
inline constexpr uint32_t REFS_SEARCH_FLAG_8 = 0x8;
inline constexpr uint32_t REFS_SEARCH_NO_TIE_BREAK = 0x2;     // names equal in upcase form are equal
inline constexpr uint32_t REFS_SEARCH_ANY_TYPE_FIRST = 0x4;   // entry type 0xFFFF sorts before every row
inline constexpr uint32_t REFS_SEARCH_BARE_NAME = 0x80000;    // the search key is a name without entry header

// Caller bit 15 gives 8, bit 16 gives 2, bit 17 gives 4, bit 19 is kept.
uint32_t RefsSearchFlags(uint32_t callerFlags);

struct CmsSearchContext {
    RefsKey key;
    const uint8_t* schema;            // the table's schema record, or null
    const void* data;                 // the table or data searched
    const CmsKeyRoutines* routines;   // chosen from the schema (null: none)
    uint32_t flags;
};

// The part of a transaction context that key comparisons see. The core
// holds two search contexts; a full context holds more.
class CmsTransactionCore {
public:
    CmsTransactionCore(api::IMemoryManager* mm, CmsVolumeIo* volume) : m_memMgr(mm), m_volume(volume) {}
    virtual ~CmsTransactionCore() = default;
    CmsTransactionCore(const CmsTransactionCore&) = delete;
    CmsTransactionCore& operator=(const CmsTransactionCore&) = delete;

    // The innermost entry, or null for an empty stack.
    virtual CmsSearchContext* TopSearchContext();
    // A new innermost entry; null when the stack is full.
    virtual CmsSearchContext* PushSearchContext(RefsKey key, const uint8_t* schema, const void* data,
                                                uint32_t callerFlags);
    void PopSearchContext() {
        if (m_depth) --m_depth;
    }
    uint32_t SearchDepth() const { return m_depth; }

    api::IMemoryManager* MemoryManager() const { return m_memMgr; }
    CmsVolumeIo* Volume() const { return m_volume; }
    // The volume's flat upcase table (null: units stand for themselves).
    const uint16_t* Upcase() const { return m_volume ? m_volume->upcase : nullptr; }

    uint32_t state = 0x80;
    uint32_t pins = 0;

protected:
    // Entry i of the stack, null past the capacity.
    virtual CmsSearchContext* SearchEntry(uint32_t i) { return i < 2 ? &m_search[i] : nullptr; }

private:
    api::IMemoryManager* m_memMgr;
    CmsVolumeIo* m_volume;
    CmsSearchContext m_search[2]{};
    uint8_t m_depth = 0;
};

} // namespace VORN
