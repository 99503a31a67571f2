// Table cursors of the ReFS v3 object store: the start key, range and row
// filter of a walk. The table does the walking; the cursor decides row by
// row whether the walk takes the row, steps over it or ends.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/fsobject.h"
#include "fslib/refsobject.h"
#include "fslib/refssearch.h"

namespace VORN {

// Cursor flags.
inline constexpr uint32_t REFS_CURSOR_UP = 0x1;
inline constexpr uint32_t REFS_CURSOR_DOWN = 0x2;
inline constexpr uint32_t REFS_CURSOR_CONTINUE = 0x4;   // step past the current row
inline constexpr uint32_t REFS_CURSOR_INITIAL = 0x8;
inline constexpr uint32_t REFS_CURSOR_OPTION_A = 0x10;
inline constexpr uint32_t REFS_CURSOR_OPTION_B = 0x20;
inline constexpr uint32_t REFS_CURSOR_WHOLE_ROW = 0x40;

class CmsTableCursor : public UMemBased<CmsTableCursor> {
public:
    explicit CmsTableCursor(api::IMemoryManager* mm) : UMemBased(mm) {
        link.prev = link.next = &link;
        link.cursor = this;
    }
    // A cursor still on an open-cursor list leaves it.
    virtual ~CmsTableCursor() {
        link.prev->next = link.next;
        link.next->prev = link.prev;
        FreeRecord();
    }
    CmsTableCursor(const CmsTableCursor&) = delete;
    CmsTableCursor& operator=(const CmsTableCursor&) = delete;

    // 0 take the row, REFS_SKIP_ROW step over it, REFS_END_OF_WALK end the walk.
    virtual api::status_t Match(CmsTransactionCore* tr, const CmsRow& row) = 0;

    struct Link {
        Link* prev;
        Link* next;
        CmsTableCursor* cursor;   // null for a list head
    };

    uint32_t flags = REFS_CURSOR_INITIAL;
    uint8_t* keyBlock = nullptr;
    const uint8_t* schema = nullptr;
    void* table = nullptr;
    uint32_t state = 0;
    RefsKey start{};
    CmsRow row{};                     // key-pair cursors: low key and high key
    void* walkTable = nullptr;
    Link link;                        // on the transaction's open-cursor list
    uint8_t* rowCopy = rowInline;
    alignas(8) uint8_t rowInline[80]{};
    void* position = nullptr;         // the walk's node reference
    uint32_t positionRow = 0;
    uint32_t keyType = 0;
    uint8_t* keyToFree = nullptr;
    // The walk: the key view (the start row before the first read, then the
    // copy of the current row in rowCopy, recordBytes long, 0 before the
    // first read), the current row record in the table, and for in-memory
    // tables where the walk stepped last and the table's deletion count then.
    CmsRow view{};
    uint32_t recordBytes = 0;
    const uint8_t* current = nullptr;
    void* restart = nullptr;
    uint32_t deleteCount = 0;

    // Copies the current row record (its key alone, or the whole record under
    // REFS_CURSOR_WHOLE_ROW) into rowCopy: inline while it takes at most 80
    // bytes, else a buffer of its size rounded up to 32. ERR_NOMEMORY when
    // none can be had.
    api::status_t SaveCurrentRow();
    // The current row record whole (header flags included).
    api::status_t CopyCurrentRecord();
    // The row as the cursor's own record, the key view pointed at it.
    api::status_t SetStartRecord(const CmsRow& row);
    // Makes rowCopy hold at least `bytes` bytes, zeroed.
    api::status_t ReserveRecord(uint32_t bytes);
    // Frees a record buffer of its own.
    void FreeRecord();
};

// Takes every row.
class CmsMatchAllCursor final : public CmsTableCursor {
public:
    using CmsTableCursor::CmsTableCursor;
    api::status_t Match(CmsTransactionCore*, const CmsRow&) override { return api::OK; }
};

// Rows whose key past the 8-byte header equals the start key's; the first
// other row ends the walk.
class CmsMetaCursor final : public CmsTableCursor {
public:
    using CmsTableCursor::CmsTableCursor;
    api::status_t Match(CmsTransactionCore* tr, const CmsRow& row) override;
};

// Rows whose u32 at 4 of the key equals the start key's.
class CmsMatchLongCursor final : public CmsTableCursor {
public:
    using CmsTableCursor::CmsTableCursor;
    api::status_t Match(CmsTransactionCore* tr, const CmsRow& row) override;
};

// Entry keys by type and name (between a low and a high key).
class CmsMatchKeyPairCursor final : public CmsTableCursor {
public:
    CmsMatchKeyPairCursor(api::IMemoryManager* mm, void* table, const uint8_t* schema, RefsKey low, RefsKey high,
                          bool optionA, bool optionB);
    api::status_t Match(CmsTransactionCore* tr, const CmsRow& row) override;
};

// Rows of the container table from a container id (0: all of them).
class CmsContainerCursor final : public CmsTableCursor {
public:
    using CmsTableCursor::CmsTableCursor;
    // The zeroed 16-byte key with its u32 at 12 set to 1, and flag 0x10;
    // ERR_NOMEMORY when it cannot be had.
    api::status_t Init();
    ~CmsContainerCursor() override;
    api::status_t Match(CmsTransactionCore* tr, const CmsRow& row) override;
};

} // namespace VORN
