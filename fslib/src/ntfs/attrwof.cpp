// Reading files compressed by the Windows overlay filter: chunks of the
// "WofCompressedData" stream found through a window of its chunk-offset
// table, decoded with Xpress or LZX, one partly read chunk kept.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/lzx.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfswof.h"
#include "fslib/xpress.h"

namespace VORN {

namespace {

// Turns a byte range of the plain file into chunk numbers and fills it chunk by chunk. ReadWof
// loads the part of the offset table that covers the request and takes a chunk's place and stored
// length from two neighbouring entries. It then copies a chunk stored plain, reuses the one kept
// decoded, or decompresses it. The state made by InitWofState hangs on the file record, so later
// reads reuse its window, buffers and cached chunk until FreeWofState releases them.
constexpr uint16_t kStreamName[] = {'W', 'o', 'f', 'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', 'D', 'a', 't', 'a'};
// Indexed by the algorithm kind less one: kind 1 has 4096-byte chunks, kind 2 (LZX) 32768, kinds 3
// and 4 have 8192 and 16384.
constexpr uint32_t kChunkShift[] = {12, 15, 13, 14};
constexpr uint32_t kLzxAlgorithm = 1;

} // namespace

// Takes a null state, and buffers that no read has needed yet are null too. The state goes last
// because it holds the pointers.
void FreeWofState(api::IMemoryManager* mm, NtfsWofState* state) {
    if (!state) return;
    for (uint8_t* p : {state->workspace, state->compressed, state->chunk, state->window})
        if (p) mm->Free(p);
    mm->Free(state);
}

api::status_t CFileRecord::InitWofState(uint64_t size) {
    api::ILog* log = GetLog();
    // The upper bound also keeps the index into kChunkShift inside its four entries.
    const uint32_t kind = GetWofAlgorithm();
    if (kind == 0 || kind > 4) return API_ERR(log, api::ERR_NOTSUPPORTED);
    if (m_wof) return api::OK;
    auto* state = static_cast<NtfsWofState*>(m_memMgr->Alloc(sizeof(NtfsWofState), api::MEM_ZERO));
    if (!state) return API_ERR(log, api::ERR_NOMEMORY);
    // All ones stands for "none": a chunk number is a 64-bit offset shifted right by at least 12,
    // so it cannot reach this value.
    state->cachedChunk = state->windowFirst = ~uint64_t{0};
    state->algorithm = kind - 1;
    state->chunkShift = kChunkShift[state->algorithm];
    state->chunkSize = 1u << state->chunkShift;
    state->widthShift = size < (uint64_t{1} << 32) ? 2 : 3;
    // Chunk 0 has no table entry because it starts right behind the table, so the table has as
    // many entries as the last chunk's number. For 100000 bytes in 4096-byte chunks, lastChunk is
    // 99999 >> 12 = 24 and the table takes 24 * 4 = 96 bytes.
    state->lastChunk = size ? (size - 1) >> state->chunkShift : 0;
    state->tableBytes = state->lastChunk << state->widthShift;
    m_wof = state;
    return api::OK;
}

api::status_t CAttribute::ReadWof(CAttribute* stream, const uint64_t* offset, void* buffer, uint64_t count) {
    api::ILog* log = GetLog();
    if (!m_record || !offset || !buffer || count == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (!stream)
        if (api::status_t st = m_record->OpenAttribute(&stream, 0x80, kStreamName, 17, nullptr, false)) return st;
    if (stream->IsResident()) {
        if (log) log->Trace(108, "attrib", __LINE__);
        return api::ERR_INVALIDARG;
    }
    const uint64_t size = NtfsGet64(m_header + NTFS_AH_DATA_SIZE);
    if (api::status_t st = m_record->InitWofState(size)) return st;
    NtfsWofState* w = m_record->GetWofState();
    const uint64_t streamSize = NtfsGet64(stream->GetHeader() + NTFS_AH_DATA_SIZE);
    const uint64_t o = *offset;
    const uint64_t first = o >> w->chunkShift, last = (o + count - 1) >> w->chunkShift, n = last - first + 1;
    const uint64_t width = uint64_t{1} << w->widthShift;
    // One entry more than there are chunks, since a chunk ends where the next one starts.
    const uint64_t needed = (n + 1) << w->widthShift;
    auto readExactly = [&](uint64_t at, uint8_t* into, uint64_t bytes) -> api::status_t {
        uint64_t done = 0;
        if (api::status_t st = stream->Read(&at, into, bytes, &done)) return st;
        return done == bytes ? api::OK : API_ERR(log, api::ERR_READ);
    };
    if (w->windowCapacity < needed) {
        if (w->window) m_memMgr->Free(w->window);
        // Marked empty before the allocation, so a failure leaves no dangling pointer or stale
        // capacity in the shared state.
        w->window = nullptr;
        w->windowFirst = ~uint64_t{0};
        w->windowCapacity = 0;
        w->window = static_cast<uint8_t*>(m_memMgr->Alloc(needed, 0));
        if (!w->window) return API_ERR(log, api::ERR_NOMEMORY);
        w->windowCapacity = needed;
    }
    if (w->windowFirst != first || w->windowLast != last) {
        // The label is dropped before the contents change; a failed read then cannot leave a
        // half-filled window that a later call would take as valid.
        w->windowFirst = ~uint64_t{0};
        std::memset(w->window, 0, w->windowCapacity);
        // Only table entries are read: the stream past the table holds chunks.
        const uint64_t from = first ? (first - 1) << w->widthShift : 0;
        // Slot i must hold the start of chunk first + i. For chunks 5 and 6 with 4-byte entries
        // the read begins at byte 16, entry 4, which is the start of chunk 5. When first is 0,
        // slot 0 keeps the zero from the memset as the start of chunk 0.
        uint8_t* into = first ? w->window : w->window + width;
        const uint64_t room = first ? w->windowCapacity : w->windowCapacity - width;
        const uint64_t inTable = w->tableBytes > from ? w->tableBytes - from : 0;
        const uint64_t bytes = room < inTable ? room : inTable;
        if (bytes)
            if (api::status_t st = readExactly(from, into, bytes)) return st;
        w->windowFirst = first;
        w->windowLast = last;
    }
    auto slot = [&](uint64_t k) { return w->widthShift == 2 ? NtfsGet32(w->window + 4 * k) : NtfsGet64(w->window + 8 * k); };
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t left = count;
    for (uint64_t i = 0; i < n && left; ++i) {
        const uint64_t k = first + i;
        const uint64_t p = i == 0 ? o & (w->chunkSize - 1) : 0;
        const uint64_t at = slot(i) + w->tableBytes;
        uint64_t stored, plain;
        // The last chunk has no following entry, so it runs to the end of the stream. Its plain
        // length is the file's remainder: for 100000 bytes, (99999 & 4095) + 1 = 1696.
        if (k == w->lastChunk) {
            stored = streamSize > at ? streamSize - at : 0;
            plain = ((size - 1) & (w->chunkSize - 1)) + 1;
        } else {
            stored = static_cast<uint32_t>(slot(i + 1) - slot(i));
            plain = w->chunkSize;
        }
        // These bounds let the chunk-sized buffers hold the data and keep plain - p above zero.
        if (stored > w->chunkSize || plain > w->chunkSize || p >= plain) {
            if (log) log->Trace(58, "attrib", __LINE__);
            return api::ERR_INCONSISTENT;
        }
        const uint64_t len = p + left <= plain ? left : plain - p;
        // Equal lengths mean the chunk was stored uncompressed, so the wanted part is read
        // directly.
        if (stored == plain) {
            if (api::status_t st = readExactly(at + p, out, len)) return st;
        } else if (k == w->cachedChunk) {
            std::memcpy(out, w->chunk + p, len);
        } else {
            if (!w->workspace) {
                uint32_t compressSize = 0, workSize = 0;
                const bool lzx = w->algorithm == kLzxAlgorithm;
                const int32_t rc = lzx ? LzxGetWorkspaceSize(&compressSize, &workSize)
                                       : XpressGetWorkspaceSize(XPRESS_FORMAT_HUFFMAN, &compressSize, &workSize);
                if (rc != 0) return API_ERR(log, api::ERR_INVALIDARG);
                w->workspace = static_cast<uint8_t*>(m_memMgr->Alloc(workSize ? workSize : 1, 0));
                if (!w->workspace) return API_ERR(log, api::ERR_NOMEMORY);
                if (lzx && LzxInit(nullptr, w->workspace, w->chunkShift) != 0) {
                    m_memMgr->Free(w->workspace);
                    w->workspace = nullptr;
                    return API_ERR(log, api::ERR_INVALIDARG);
                }
            }
            if (!w->compressed && !(w->compressed = static_cast<uint8_t*>(m_memMgr->Alloc(w->chunkSize, 0))))
                return API_ERR(log, api::ERR_NOMEMORY);
            if (api::status_t st = readExactly(at, w->compressed, stored)) return st;
            // A chunk wanted in full is decoded straight into the caller's buffer and leaves the
            // cached one alone. A partial one needs w->chunk, because the decoder writes all plain
            // bytes while the caller may have room for only len.
            const bool whole = p == 0 && len == plain;
            uint8_t* target = out;
            if (!whole) {
                // The cache label is cleared before the buffer is overwritten and set again only
                // after a complete decode.
                w->cachedChunk = ~uint64_t{0};
                if (!w->chunk && !(w->chunk = static_cast<uint8_t*>(m_memMgr->Alloc(w->chunkSize, 0))))
                    return API_ERR(log, api::ERR_NOMEMORY);
                target = w->chunk;
            }
            uint32_t produced = 0;
            const int32_t rc =
                w->algorithm == kLzxAlgorithm
                    ? LzxDecompress(nullptr, target, static_cast<uint32_t>(plain), w->compressed,
                                    static_cast<uint32_t>(stored), &produced, w->workspace)
                    : XpressHuffmanDecompress(nullptr, target, static_cast<uint32_t>(plain), w->compressed,
                                              static_cast<uint32_t>(stored), &produced, w->workspace);
            if (rc != 0 || produced != plain) {
                if (log) log->Trace(58, "attrib", __LINE__);
                return api::ERR_INCONSISTENT;
            }
            if (!whole) {
                w->cachedChunk = k;
                std::memcpy(out, w->chunk + p, len);
            }
        }
        out += len;
        left -= len;
    }
    return api::OK;
}

} // namespace VORN
