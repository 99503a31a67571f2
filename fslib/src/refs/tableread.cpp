// The cursor read every table shares.
#include "api/byteorder.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstable.h"

namespace VORN {

// Advances a table cursor to the next row that suits the caller and hands that row out. A cursor
// without a start record gets one first, then CursorNext runs until a row passes both the
// key-header check and the cursor's Match. Where the schema sets the key-header flag, stored keys
// carry 8 extra bytes in front, which are added to the start row and stripped from results unless
// the caller keeps them. Any status from CursorNext or Match other than a skip closes the cursor
// and goes back to the caller.
bool CmsTable::HasKeyHeader() const { return schema && (RefsSchemaFlags(schema) & REFS_SCHEMA_KEY_HEADER); }

uint32_t CmsTable::RowLimit() const { return schema ? RefsSchemaWord(schema, 40) : 0xFFFFFFFF; }

api::status_t CmsTable::ReadNext(CmsTrCtx* tr, CmsTableCursor* cursor, uint32_t readFlags, CmsRowBuffer* out,
                                 bool keyOnly) {
    constexpr uint32_t kDirection = REFS_READ_FORWARD | REFS_READ_BACKWARD;
    if (!(readFlags & kDirection)) return REFS_INVALID_PARAMETER;
    const bool strip = HasKeyHeader() && !(readFlags & REFS_READ_KEEP_HEADER);
    if (!cursor->recordBytes) {
        CmsRow start = cursor->view.key ? cursor->view : CmsRow{cursor->start.length, cursor->start.data, 0, nullptr};
        // Without the start-value flag only the key takes part in positioning.
        if (!(readFlags & REFS_READ_START_VALUE)) start.valueLength = 0, start.value = nullptr;
        CmsRowBuffer* prefixed = nullptr;
        api::status_t st = api::OK;
        if (strip) {
            prefixed = tr->AllocRowBuffer();
            if (!prefixed) return api::ERR_NOMEMORY;
            st = prefixed->SetPrefixedRow(start);
            start = prefixed->View();
        }
        if (!st) st = cursor->SetStartRecord(start);
        if (prefixed) tr->FreeRowBuffer(prefixed);
        if (st) return st;
    }
    CmsRow row{};
    for (;;) {
        // Rebuilt on each turn, because the skip branches below add the continue bit to readFlags
        // and an earlier call may have left another direction in the cursor.
        cursor->flags = (cursor->flags & ~(kDirection | REFS_CURSOR_CONTINUE)) |
                        (readFlags & (kDirection | REFS_READ_CONTINUE));
        api::status_t st = CursorNext(tr, cursor, keyOnly);
        if (st == REFS_SKIP_ROW) continue;
        if (st) {
            CloseCursor(tr, cursor);
            return st;
        }
        row = RefsRowRecordRow(cursor->current);
        if (strip) {
            // Must come before the read at key + 4, which needs the whole header to be present.
            if (row.keyLength < 8) {
                CloseCursor(tr, cursor);
                return REFS_DISK_CORRUPT;
            }
            // Later chunks of a value are read with its first one.
            if (api::GetLe32(row.key + 4) != 0) {
                readFlags |= REFS_READ_CONTINUE;
                CloseCursor(tr, cursor);
                continue;
            }
            // A 24-byte stored key is matched and returned as its last 16 bytes.
            row.key += 8;
            row.keyLength -= 8;
        }
        st = cursor->Match(tr, row);
        if (st == REFS_SKIP_ROW) {
            readFlags |= REFS_READ_CONTINUE;
            CloseCursor(tr, cursor);
            continue;
        }
        if (st) {
            CloseCursor(tr, cursor);
            return st;
        }
        break;
    }
    if ((flags & REFS_TABLE_IN_MEMORY) || (readFlags & REFS_READ_VIEW)) {
        // A view holds one chunk: a value in several is copied whole.
        if (strip && !keyOnly && api::GetLe32(row.key - 8) != row.valueLength)
            return ReadFullRow(tr, cursor->current, readFlags, out);
        // The view points into the cursor's current record, so it is good only as long as that
        // record stays.
        out->View() = row;
        return api::OK;
    }
    if (readFlags & REFS_READ_POSITION_ONLY) return api::OK;
    if (keyOnly) return CopyRowKey(cursor->current, readFlags, out);
    return ReadFullRow(tr, cursor->current, readFlags, out);
}

} // namespace VORN
