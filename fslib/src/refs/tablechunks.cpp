// Values longer than one row: stored as chunks behind an 8-byte key header
// {u32 total length, u32 offset of the chunk}, found, rewritten, deleted
// and read back whole.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refstable.h"

namespace VORN {

namespace {

constexpr uint64_t Round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// Borrowed from the transaction for one operation.
struct Borrowed {
    CmsTrCtx* tr;
    CmsRowBuffer* buffer = tr->AllocRowBuffer();
    CmsNodeRef* ref = nullptr;
    ~Borrowed() {
        if (buffer) tr->FreeRowBuffer(buffer);
        if (ref) {
            tr->ReleaseNodeRef(ref);
            tr->FreeNodeRef(ref);
        }
    }
};

// The key behind a zero header in the borrowed buffer.
api::status_t Prefix(Borrowed& b, const CmsRow& key) {
    if (!b.buffer) return api::ERR_NOMEMORY;
    return b.buffer->SetPrefixedRow({key.keyLength, key.key, 0, nullptr});
}

} // namespace

api::status_t CmsTable::WholeValue(CmsRow* out) {
    if (out->keyLength < 8) return REFS_DISK_CORRUPT;
    if (api::GetLe32(out->key + 4) != 0 || api::GetLe32(out->key) != out->valueLength) return REFS_NOT_SUPPORTED;
    out->key += 8;
    out->keyLength -= 8;
    return api::OK;
}

api::status_t CmsTable::FindRow(CmsTrCtx* tr, const CmsRow& key, CmsRowBuffer* out, uint32_t searchFlags) {
    if (!HasKeyHeader()) return Find(tr, key, out, searchFlags, nullptr);
    Borrowed b{tr};
    if (api::status_t st = Prefix(b, key)) return st;
    return Find(tr, b.buffer->View(), out, searchFlags, nullptr);
}

api::status_t CmsTable::FindRowAt(CmsTrCtx* tr, const CmsRow& key, uint32_t searchFlags, CmsRow* out,
                                  CmsNodeRef* ref, CmsTablePosition* position) {
    if (!HasKeyHeader()) return FindAt(tr, key, searchFlags, out, ref, position);
    Borrowed b{tr};
    if (api::status_t st = Prefix(b, key)) return st;
    if (api::status_t st = FindAt(tr, b.buffer->View(), searchFlags, out, ref, position)) return st;
    return WholeValue(out);
}

api::status_t CmsTable::GetNextFromRow(CmsTrCtx* tr, const CmsRow& key, uint32_t stepFlags, CmsRow* out,
                                       CmsNodeRef* ref) {
    if (!HasKeyHeader()) return GetNextFrom(tr, key, stepFlags, out, ref, nullptr);
    Borrowed b{tr};
    if (api::status_t st = Prefix(b, key)) return st;
    if (api::status_t st = GetNextFrom(tr, b.buffer->View(), stepFlags, out, ref, nullptr)) return st;
    return WholeValue(out);
}

api::status_t CmsTable::InsertRow(CmsTrCtx* tr, const CmsRow& row, uint32_t insertFlags, uint32_t zeroTail,
                                  const uint8_t** record) {
    const uint64_t limit = RowLimit();
    if (uint64_t{row.keyLength} + 8 >= limit) return REFS_NOT_SUPPORTED;
    const uint32_t total = row.valueLength;
    const uint64_t keyRoom = Round8(uint64_t{row.keyLength} + 8);
    const bool keyAtStart = row.keyLength && row.key == row.value && row.valueLength >= row.keyLength;
    const uint32_t first = keyAtStart ? static_cast<uint32_t>(std::min(Round8(uint64_t{total} + 8), limit) - 8) : 0;
    const uint32_t firstLength = std::min(first, total);
    // A key whose padded header leaves no room would never finish a value.
    if (total > firstLength && keyRoom >= limit) return REFS_NOT_SUPPORTED;
    Borrowed b{tr};
    if (!b.buffer) return api::ERR_NOMEMORY;
    // The share of the zeroed tail that falls into the chunk at [at, at + n).
    const uint64_t zeroFrom = total - std::min(zeroTail, total);
    auto tail = [zeroFrom](uint64_t at, uint64_t n) {
        const uint64_t from = std::max(at, zeroFrom);
        return static_cast<uint32_t>(at + n > from ? at + n - from : 0);
    };
    api::status_t st = api::OK;
    uint32_t remaining = total;
    if (keyAtStart) {
        st = b.buffer->Reserve({row.keyLength, row.value, firstLength, row.value}, 0, 8);
        if (!st) {
            std::memcpy(b.buffer->Value(), row.value, firstLength);
            api::PutLe32(b.buffer->Key(), total);
            api::PutLe32(b.buffer->Key() + 4, 0);
            st = Insert(tr, b.buffer->View(), insertFlags, tail(0, firstLength), record, nullptr);
        }
        remaining -= firstLength;
    }
    // An empty value is still one row.
    bool emptyRow = !keyAtStart && total == 0;
    while (!st && (remaining || emptyRow)) {
        emptyRow = false;
        const uint64_t room = std::min(limit, keyRoom + Round8(remaining)) - keyRoom;
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(remaining, room));
        const uint32_t at = total - remaining;
        st = b.buffer->Allocate(row.keyLength + 8, chunk, 0, 0);
        if (st) break;
        api::PutLe32(b.buffer->Key(), total);
        api::PutLe32(b.buffer->Key() + 4, at);
        if (row.keyLength) std::memcpy(b.buffer->Key() + 8, row.key, row.keyLength);
        if (chunk) std::memcpy(b.buffer->Value(), row.value + at, chunk);
        st = Insert(tr, b.buffer->View(), insertFlags, tail(at, chunk), record, nullptr);
        remaining -= chunk;
    }
    return st;
}

api::status_t CmsTable::DeleteRow(CmsTrCtx* tr, const CmsRow& key, uint32_t deleteFlags) {
    Borrowed b{tr};
    if (api::status_t st = Prefix(b, key)) return st;
    b.ref = tr->AllocNodeRef();
    if (!b.ref) return api::ERR_NOMEMORY;
    // Each chunk is looked up at the offset where the previous one ended,
    // and its stored length taken.
    uint64_t removed = 0, total = 0;
    do {
        api::PutLe32(b.buffer->Key() + 4, static_cast<uint32_t>(removed));
        CmsRow found{};
        if (api::status_t st = FindAt(tr, b.buffer->View(), 0, &found, b.ref, nullptr)) return st;
        if (found.keyLength < 8 || api::GetLe32(found.key + 4) != removed) return REFS_DISK_CORRUPT;
        if (!removed) total = api::GetLe32(found.key);
        const uint32_t length = found.valueLength;
        tr->ReleaseNodeRef(b.ref);
        if (removed && !length) return REFS_DISK_CORRUPT;
        if (api::status_t st = Delete(tr, b.buffer->View(), deleteFlags)) return st;
        removed += length;
    } while (removed < total);
    return api::OK;
}

api::status_t CmsTable::UpdateRow(CmsTrCtx* tr, const CmsRow& row) {
    bool inPlace = false;
    {
        Borrowed b{tr};
        if (api::status_t st = Prefix(b, row)) return st;
        b.ref = tr->AllocNodeRef();
        if (!b.ref) return api::ERR_NOMEMORY;
        CmsRow found{};
        if (api::status_t st = FindAt(tr, b.buffer->View(), 0, &found, b.ref, nullptr)) return st;
        if (found.keyLength < 8) return REFS_DISK_CORRUPT;
        inPlace = api::GetLe32(found.key) == found.valueLength && row.valueLength == found.valueLength;
        if (inPlace) {
            if (api::status_t st = b.buffer->SetPrefixedRow(row)) return st;
            tr->ReleaseNodeRef(b.ref);
            return Update(tr, b.buffer->View());
        }
    }
    if (api::status_t st = DeleteRow(tr, {row.keyLength, row.key, 0, nullptr}, 0)) return st;
    return InsertRow(tr, row, REFS_INSERT_REWRITE, 0, nullptr);
}

api::status_t CmsTable::CopyRowKey(const uint8_t* record, uint32_t readFlags, CmsRowBuffer* out) {
    CmsRow r = RefsRowRecordRow(record);
    if (HasKeyHeader() && !(readFlags & REFS_READ_KEEP_HEADER)) {
        if (r.keyLength < 8) return REFS_DISK_CORRUPT;
        r.key += 8;
        r.keyLength -= 8;
    }
    return out->SetRow({r.keyLength, r.key, 0, nullptr});
}

api::status_t CmsTable::ReadFullRow(CmsTrCtx* tr, const uint8_t* record, uint32_t readFlags, CmsRowBuffer* out) {
    // A compact record's value is the record whole, its length the u16 at 10.
    CmsRow r = RefsRowRecordRow(record);
    if (!HasKeyHeader() || (readFlags & REFS_READ_KEEP_HEADER)) return out->SetRow(r);
    if (r.keyLength < 8) return REFS_DISK_CORRUPT;
    const uint32_t total = api::GetLe32(r.key), offset = api::GetLe32(r.key + 4);
    if (uint64_t{offset} + r.valueLength > total) return REFS_DISK_CORRUPT;
    // The other pieces, in key order after this one: counted first with
    // nothing copied (value null), then copied. The total is the record's
    // word alone, so the value is made room for only once pieces that fill
    // it are known to be there; a damaged total would ask for up to 4 GiB.
    const auto walk = [&](const CmsRow& key, uint8_t* value, uint64_t* copied) {
        auto* cursor = CmsTableCursor::New<CmsMetaCursor>(GetMemoryManager());
        if (!cursor) return api::status_t(api::ERR_NOMEMORY);
        cursor->table = this;
        cursor->schema = schema;
        cursor->keyType = RefsSchemaKeyType(schema);
        cursor->start = {key.keyLength, key.key};
        cursor->flags = REFS_CURSOR_INITIAL | REFS_CURSOR_UP;
        api::status_t st = cursor->SetStartRecord({key.keyLength, key.key, 0, nullptr});
        while (!st && *copied < total) {
            st = CursorNext(tr, cursor, false);
            if (st) break;
            cursor->flags |= REFS_CURSOR_CONTINUE;
            const CmsRow p = RefsRowRecordRow(cursor->current);
            if (cursor->Match(tr, p) != api::OK) break;
            if (p.keyLength < 8) {
                st = REFS_DISK_CORRUPT;
                break;
            }
            const uint32_t at = api::GetLe32(p.key + 4);
            if (at == offset) continue;
            // A chunk ending past the total is damage; one longer than what
            // is missing (chunks overlapping) ends the walk short.
            if (uint64_t{at} + p.valueLength > total) {
                st = REFS_DISK_CORRUPT;
                break;
            }
            if (p.valueLength > total - *copied) break;
            if (value && p.valueLength) std::memcpy(value + at, p.value, p.valueLength);
            *copied += p.valueLength;
        }
        if (st == REFS_END_OF_WALK) st = api::OK;
        CloseCursor(tr, cursor);
        cursor->~CmsMetaCursor();
        GetMemoryManager()->Free(cursor);
        return st;
    };
    if (r.valueLength < total) {
        CmsRowBuffer key(GetMemoryManager());
        if (api::status_t st = key.SetRow({r.keyLength, r.key, 0, nullptr})) return st;
        uint64_t found = r.valueLength;
        if (api::status_t st = walk(key.View(), nullptr, &found)) return st;
        if (found < total) return REFS_NOT_FOUND;
    }
    if (api::status_t st = out->Allocate(r.keyLength, total, 0, 0)) return st;
    std::memcpy(out->Key(), r.key, r.keyLength);
    // Bytes of a value no chunk covers must not show what the buffer held.
    std::memset(out->Value(), 0, total);
    if (r.valueLength) std::memcpy(out->Value() + offset, r.value, r.valueLength);
    uint64_t copied = r.valueLength;
    if (copied < total) {
        if (api::status_t st = walk(out->View(), out->Value(), &copied)) return st;
        if (copied < total) return REFS_NOT_FOUND;
    }
    out->View().key += 8;
    out->View().keyLength -= 8;
    return api::OK;
}

} // namespace VORN
