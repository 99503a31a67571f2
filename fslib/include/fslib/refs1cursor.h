// Cursors over ReFS v1 tables and their filters: match every row, match the
// chunks of one chunked key, match one key, or match by the second 32-bit
// word of a key. Match answers 0 to take a row, REFS_SKIP_ROW to pass over it
// and REFS_END_OF_WALK to end the scan.
#pragma once
#include <cstdint>
#include "fslib/refs1table.h"

namespace VORN {

// Cursor flags.
inline constexpr uint32_t REFS1_CURSOR_FORWARD = 0x1;
inline constexpr uint32_t REFS1_CURSOR_BACKWARD = 0x2;
inline constexpr uint32_t REFS1_CURSOR_CONTINUE = 0x4;   // start after the current row
inline constexpr uint32_t REFS1_CURSOR_UNPOSITIONED = 0x8;
inline constexpr uint32_t REFS1_CURSOR_IGNORE_CASE = 0x10;
inline constexpr uint32_t REFS1_CURSOR_WITH_VALUE = 0x40;
inline constexpr uint32_t REFS1_CURSOR_IN_PLACE = 0x80;
inline constexpr uint32_t REFS1_CURSOR_INLINE = 80;

class CmsTableCursor1 {
public:
    explicit CmsTableCursor1(api::IMemoryManager* mm) : memMgr(mm) {}
    virtual ~CmsTableCursor1();
    CmsTableCursor1(const CmsTableCursor1&) = delete;
    CmsTableCursor1& operator=(const CmsTableCursor1&) = delete;

    virtual api::status_t Match(CmsTrCtx1* ctx, CmsKey1 rowKey) = 0;
    // Match on a stored key: the 8-byte head of a chunked table's keys is
    // stripped first unless the cursor reads the heads itself.
    api::status_t MatchStored(CmsTrCtx1* ctx, CmsKey1 storedKey);

    // Binds the cursor to table (or unbinds it with none): closes its old
    // position, frees a heap buffer, takes key as the search and current key
    // and endRow's value as the current value; flags become 8.
    void Retarget(CmsTrCtx1* ctx, CmsTable1* table, CmsKey1 key, const CmsRow* endRow);
    // Copies the stored row (key only, or the whole row with flag 0x40) into
    // the cursor's buffer and points the current row at the copy.
    api::status_t LoadRow(CmsTrCtx1* ctx, const CmsRow& row);
    // Builds the start row the first ReadNext searches from.
    api::status_t BuildStartRow(const CmsRow& row);
    void FreeBuffer();
    bool HasBuffer() const { return m_buffer != nullptr; }
    uint8_t* Buffer() const { return m_buffer; }

    api::IMemoryManager* memMgr;
    uint32_t flags = REFS1_CURSOR_UNPOSITIONED;
    const CmsSchemaDesc1* schema = nullptr;
    CmsTable1* table = nullptr;
    CmsKey1 searchKey{};
    CmsRow current{};                 // the cursor's copy
    CmsRow inPlace{};                 // the row in the table, valid until the table changes
    CmsTable1* openOn = nullptr;      // the table that must close it
    CmsTableCursor1* nextOpen = nullptr;
    CmsTableCursor1* prevOpen = nullptr;
    CmsTrCtx1* linkedInto = nullptr;
    AvlNode* restart = nullptr;       // in-memory enumeration state
    uint32_t restartGeneration = 0;
    CmsNodeRef1 position{};
    uint32_t keyType = 0;

protected:
    bool m_rawKeys = false;

private:
    api::status_t Room(uint32_t bytes);
    alignas(8) uint8_t m_inline[REFS1_CURSOR_INLINE]{};
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
};

class CmsMatchAllCursor1 : public CmsTableCursor1 {
public:
    using CmsTableCursor1::CmsTableCursor1;
    api::status_t Match(CmsTrCtx1*, CmsKey1) override { return api::OK; }
};

// The chunks of one key of a chunked table: equal keys after their heads.
class CmsMetaCursor1 : public CmsTableCursor1 {
public:
    explicit CmsMetaCursor1(api::IMemoryManager* mm) : CmsTableCursor1(mm) { m_rawKeys = true; }
    api::status_t Match(CmsTrCtx1* ctx, CmsKey1 rowKey) override;
};

class CmsMatchKeyPairCursor1 : public CmsTableCursor1 {
public:
    // Binds table and its schema and takes the row's key as the search and
    // current key; key type 9, flags 8 (with 0x10 when ignoring case).
    CmsMatchKeyPairCursor1(CmsTable1* table, const CmsRow& row, api::IMemoryManager* mm, bool ignoreCase);
    api::status_t Match(CmsTrCtx1* ctx, CmsKey1 rowKey) override;
};

// Rows whose u32 at offset 4 equals the search key's: forward only the first
// other row ends the scan, otherwise such rows are passed over.
class CmsMatchLongCursor1 : public CmsTableCursor1 {
public:
    using CmsTableCursor1::CmsTableCursor1;
    api::status_t Match(CmsTrCtx1* ctx, CmsKey1 rowKey) override;
};

} // namespace VORN
