// Values of chunked tables: stored as chunks under one key, each behind the
// head {total value length, offset of the chunk}.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1table.h"

namespace VORN {

namespace {

// Splits a table value that may be too long for one row into several rows, and deletes or replaces
// such a set. Inserting cuts the value from front to back and builds each row in a ChunkRow.
// Deleting has no list of the chunks: it takes the total from the first one and works out each
// later offset with the same ChunkBytes, so the sizes used by both must stay in step. Updating
// overwrites a single chunk of equal length, and otherwise deletes the value and inserts it again.
uint64_t R8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// The bytes of the chunk that stores `remaining` of the value's last bytes.
uint32_t ChunkBytes(uint32_t keyLength, uint32_t remaining, uint32_t maxRow) {
    const uint64_t k = R8(uint64_t{keyLength} + 8);
    // Both parts are counted at their padded size. With a 16-byte key, maxRow 1000 and 3000 bytes
    // remaining, k is 24 and the chunk gets 976 bytes.
    const uint64_t room = std::min<uint64_t>(k + R8(remaining), maxRow) - k;
    return static_cast<uint32_t>(std::min<uint64_t>(remaining, room));
}

// Head, key and value bytes of one chunk in a buffer of the manager.
class ChunkRow {
public:
    explicit ChunkRow(api::IMemoryManager* mm) : m_mm(mm) {}
    ~ChunkRow() {
        if (m_data) m_mm->Free(m_data);
    }
    // Each call reuses the one buffer, so the pointers in row from an earlier call do not outlast
    // the next.
    api::status_t Build(uint32_t total, uint32_t at, CmsKey1 key, const uint8_t* value, uint32_t length) {
        const uint64_t bytes = 8 + uint64_t{key.length} + length;
        if (bytes > m_capacity) {
            if (m_data) m_mm->Free(m_data);
            m_data = static_cast<uint8_t*>(m_mm->Alloc(bytes, 0));
            // After a failed allocation the capacity is zero and the pointer null, so a later call
            // allocates afresh and the destructor frees nothing.
            m_capacity = m_data ? bytes : 0;
            if (!m_data) return api::ERR_NOMEMORY;
        }
        api::PutLe32(m_data, total);
        api::PutLe32(m_data + 4, at);
        if (key.length) std::memcpy(m_data + 8, key.data, key.length);
        // No value: the caller asked for zeros (a zero-filled tail).
        if (length && value) std::memcpy(m_data + 8 + key.length, value, length);
        else if (length) std::memset(m_data + 8 + key.length, 0, length);
        row = {8 + key.length, m_data, length, m_data + 8 + key.length};
        return api::OK;
    }
    CmsRow row{};

private:
    api::IMemoryManager* m_mm;
    uint8_t* m_data = nullptr;
    uint64_t m_capacity = 0;
};

} // namespace

api::status_t CmsTable1::InsertChunked(CmsTrCtx1* ctx, const CmsRow& row, uint32_t splitPercent, uint32_t zeroTail,
                                       CmsNodeRef1* position, void* prebuilt) {
    const uint32_t maxRow = schema.maxRow, V = row.valueLength;
    // The head takes 8 bytes beside the key, and at least one byte must be left over for the
    // value.
    if (uint64_t{row.keyLength} + 8 >= maxRow) return REFS_NOT_SUPPORTED;
    const CmsKey1 key{row.keyLength, row.key};
    ChunkRow chunk(ctx->memMgr);
    // The zero-filled tail belongs to the chunks that hold the value's end.
    auto zeroOf = [&](uint32_t at, uint32_t length) {
        // With V = 100 and zeroTail = 30, a chunk of 80 bytes at 0 has 20 bytes after it and gets
        // 10 zeros; the last chunk of 20 gets 20.
        const uint32_t after = V - at - length;
        return zeroTail > after ? std::min(zeroTail - after, length) : 0u;
    };
    uint32_t stored = 0;
    // When the key is the start of the value itself, the limit for the first chunk leaves out the
    // key's bytes. With maxRow 1000 and a long value it holds 992 bytes, whatever the key length.
    if (row.key == row.value && row.keyLength <= V) {
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(std::min<uint64_t>(R8(uint64_t{V} + 8), maxRow) - 8, V));
        if (api::status_t st = chunk.Build(V, 0, key, row.value, length)) return st;
        if (api::status_t st = Insert(ctx, chunk.row, splitPercent, zeroOf(0, length), position, prebuilt)) return st;
        stored = length;
    }
    // At least one chunk, so that an empty value is stored too.
    bool first = stored == 0;
    while (stored < V || first) {
        first = false;
        // A 2000-byte value with a 16-byte key and maxRow 1000 is stored as 976, 976 and 48 bytes,
        // at offsets 0, 976 and 1952.
        const uint32_t length = ChunkBytes(row.keyLength, V - stored, maxRow);
        if (api::status_t st = chunk.Build(V, stored, key, row.value ? row.value + stored : nullptr, length))
            return st;
        if (api::status_t st = Insert(ctx, chunk.row, splitPercent, zeroOf(stored, length), position, prebuilt))
            return st;
        stored += length;
        // A chunk of no bytes would not advance stored, and the loop would never end.
        if (!length) break;
    }
    return api::OK;
}

api::status_t CmsTable1::DeleteChunked(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) {
    ChunkRow head(ctx->memMgr);
    if (api::status_t st = head.Build(0, 0, key, nullptr, 0)) return st;
    CmsRow found{};
    CmsNodeRef1 ref{};
    api::status_t st = FindAt(ctx, {head.row.keyLength, head.row.key}, 0, &found, &ref, nullptr);
    // The total is read before the node reference is released, as found may point into that node.
    const uint32_t total = !st && found.keyLength >= 8 ? api::GetLe32(found.key) : 0;
    const uint32_t firstLength = found.valueLength;
    ReleaseNodeRef(ctx, &ref, st != api::OK);
    if (st) return st;
    if ((st = Delete(ctx, {head.row.keyLength, head.row.key}, flags)) != api::OK) return st;
    // The stored length of the first chunk is used instead of ChunkBytes, because InsertChunked
    // sizes that chunk differently when key and value start at the same address.
    uint32_t remaining = total > firstLength ? total - firstLength : 0;
    while (remaining) {
        const uint32_t length = ChunkBytes(key.length, remaining, schema.maxRow);
        if ((st = head.Build(0, total - remaining, key, nullptr, 0)) != api::OK) return st;
        if ((st = Delete(ctx, {head.row.keyLength, head.row.key}, flags)) != api::OK) return st;
        if (!length) break;
        remaining -= length;
    }
    return api::OK;
}

api::status_t CmsTable1::UpdateChunked(CmsTrCtx1* ctx, const CmsRow& row) {
    ChunkRow head(ctx->memMgr);
    const CmsKey1 key{row.keyLength, row.key};
    if (api::status_t st = head.Build(0, 0, key, nullptr, 0)) return st;
    CmsRow found{};
    CmsNodeRef1 ref{};
    api::status_t st = FindAt(ctx, {head.row.keyLength, head.row.key}, 0, &found, &ref, nullptr);
    // A total equal to the length of the first chunk means that no other chunk follows.
    const bool oneChunk = !st && found.keyLength >= 8 && api::GetLe32(found.key) == found.valueLength;
    const bool sameLength = oneChunk && found.valueLength == row.valueLength;
    ReleaseNodeRef(ctx, &ref, st != api::OK);
    if (st) return st;
    if (sameLength) {
        if ((st = head.Build(row.valueLength, 0, key, row.value, row.valueLength)) != api::OK) return st;
        return Update(ctx, head.row);
    }
    // The caller's row may point into the stored one: keep a copy across the
    // delete.
    ChunkRow copy(ctx->memMgr);
    if ((st = copy.Build(0, 0, key, row.value, row.valueLength)) != api::OK) return st;
    if ((st = DeleteChunked(ctx, key, 0)) != api::OK) return st;
    // The copy's key begins with an unused 8-byte head, which is skipped because InsertChunked
    // adds its own.
    const CmsRow kept{row.keyLength, copy.row.key + 8, row.valueLength, copy.row.value};
    return InsertChunked(ctx, kept, 50, 0, nullptr, nullptr);
}

} // namespace VORN
