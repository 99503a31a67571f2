// What the ReFS object stores share: the reference-counted object base,
// row descriptors and growable row buffers, and the packing of 128-bit file
// ids into the library's 64-bit ids (major versions 1 and 3).
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/fsobject.h"

namespace VORN {

// Base of every object-store object. It comes from its owner's memory
// manager and goes back there when the last reference is released.
class CmsReferenced : public UMemBased<CmsReferenced> {
public:
    explicit CmsReferenced(api::IMemoryManager* mm) : UMemBased(mm) {}
    CmsReferenced(const CmsReferenced&) = delete;
    CmsReferenced& operator=(const CmsReferenced&) = delete;
    virtual ~CmsReferenced() = default;

    uint32_t RefCount() const { return m_refs; }
    void AddRef() { ++m_refs; }
    // Drops one reference; the last one destroys the object.
    void Release() {
        if (m_refs-- == 1) Destroy();
    }
    // Runs the whole destructor chain and frees the object through its manager.
    void Destroy();

private:
    uint32_t m_refs = 1;
};

// A row handed to a table operation. Key and value may overlap (a range row
// has its key inside its value).
struct CmsRow {
    uint32_t keyLength;
    const uint8_t* key;
    uint32_t valueLength;
    const uint8_t* value;

    // A 24-byte range record {start, length, value}: key = its first 16 bytes,
    // value = all 24. With a target the record is copied into the target's
    // value storage and the row takes the target's view.
    static void InitRange(CmsRow* row, const uint8_t* record, CmsRow* target);
    // A 16-byte pair record: key and value both the whole record.
    static void InitPair(CmsRow* row, const uint8_t* record, CmsRow* target);
};

// A copy of a row in storage that grows (never shrinks): 64 inline bytes,
// then blocks of exactly the size needed from the memory manager.
class CmsRowBuffer {
public:
    static constexpr uint32_t kInline = 64;

    explicit CmsRowBuffer(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CmsRowBuffer();
    CmsRowBuffer(const CmsRowBuffer&) = delete;
    CmsRowBuffer& operator=(const CmsRowBuffer&) = delete;

    // Makes room for the row with keyExtra bytes before the key and
    // valueExtra bytes after the value and points the view at them; copies
    // nothing. REFS_NOT_SUPPORTED for a key header asked for a key that lies
    // inside its value at a non-zero offset; ERR_NOMEMORY leaves the buffer as
    // it was.
    api::status_t Reserve(const CmsRow& row, uint32_t valueExtra, uint32_t keyExtra);
    api::status_t SetRow(const CmsRow& row);
    // The key behind an 8-byte zero header.
    api::status_t SetPrefixedRow(const CmsRow& row);
    // A key of n bytes followed by a value of m bytes; with c != 0 the key
    // view is c bytes at offset d of the storage instead.
    api::status_t Allocate(uint32_t n, uint32_t m, uint32_t c, uint32_t d);

    // The view; its pointers lead into the storage.
    CmsRow& View() { return m_view; }
    uint8_t* Storage() { return m_storage; }
    uint32_t Capacity() const { return m_capacity; }
    uint8_t* Key() { return const_cast<uint8_t*>(m_view.key); }
    uint8_t* Value() { return const_cast<uint8_t*>(m_view.value); }

private:
    api::status_t Grow(uint64_t needed);
    // Zeroes the last 8-byte word of a padded area of length bytes at p.
    static void ZeroTail(uint8_t* p, uint32_t length);

    api::IMemoryManager* m_memMgr;
    CmsRow m_view{};
    uint8_t* m_storage = m_inline;
    uint32_t m_capacity = kInline;
    alignas(8) uint8_t m_inline[kInline]{};
};

// File ids: the low part in the lowest nibbles, the other part above it and
// one nibble with the low part's length on top; 0 when they do not fit.
// Version 1 takes the first half as the low part, version 3 the second.
uint64_t RefsPackFileId1(uint64_t first, uint64_t second);
api::status_t RefsUnpackFileId1(uint64_t packed, uint64_t* first, uint64_t* second);
uint64_t RefsPackFileId(uint64_t first, uint64_t second);
api::status_t RefsUnpackFileId(uint64_t packed, uint64_t* first, uint64_t* second);

} // namespace VORN
