// A set of 32-bit values (cluster or record numbers) held as a sorted list of
// disjoint inclusive ranges; touching ranges are merged. Values are collected
// fastest in ascending order: a range at or after the last one is placed
// without walking the list.
#pragma once
#include <cstdint>
#include "api/memory.h"

namespace VORN {

class CRangeList {
public:
    explicit CRangeList(api::IMemoryManager* mm = nullptr);
    ~CRangeList() { Clear(); }
    CRangeList(const CRangeList&) = delete;
    CRangeList& operator=(const CRangeList&) = delete;

    // Sets the memory manager of an empty list.
    void Init(api::IMemoryManager* mm) { m_memMgr = mm; }

    // Gives back every range.
    void Clear();
    bool Contains(uint32_t value) const;
    // [first, first + count - 1]; the caller keeps count at least 1 and
    // first + count at most 2^32. False when a range cannot be allocated (the
    // list is then unchanged).
    bool Add(uint32_t first, uint32_t count);
    // False when a split needs a range that cannot be allocated (unchanged).
    bool Remove(uint32_t first, uint32_t count);
    // Number of values held, modulo 2^32.
    uint32_t Count() const;
    bool AddAll(const CRangeList& other);
    bool RemoveAll(const CRangeList& other);
    uint64_t GetRangeCount() const { return m_rangeCount; }

    // Walk over the ranges (first value, length modulo 2^32) with the cursor.
    bool First(uint32_t* first, uint32_t* length);
    bool Next(uint32_t* first, uint32_t* length);
    // Walk over the values: FirstValue, then NextValue with the last value.
    bool FirstValue(uint32_t* value);
    bool NextValue(uint32_t* value);

private:
    struct Node {
        Node* next;
        Node* prev;
        uint32_t first;
        uint32_t last; // inclusive
    };

    Node* NewNode(uint32_t first, uint32_t last);
    // Unlinks and frees a node; the cursor, if on it, steps back.
    void FreeNode(Node* n);
    void InsertBefore(Node* at, Node* n);
    void AbsorbFollowing(Node* n);
    void AbsorbPreceding(Node* n);

    api::IMemoryManager* m_memMgr;
    Node m_head; // anchor of the circular list: next = first, prev = last
    uint64_t m_rangeCount = 0;
    Node* m_cursor;
};

} // namespace VORN
