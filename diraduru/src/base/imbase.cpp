// Allocation tables and file streams.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imbase.h"

namespace diraduru {

// Only the window buffer belongs to the table. The file passed to Init is neither closed nor
// released here, so it must stay usable for as long as entries are read or written.
ImBaseAllocTable::~ImBaseAllocTable() {
    if (m_window) m_mm->Free(m_window);
}

// The arguments are checked and the new window is allocated before any member changes, so a failed
// Init leaves an earlier table as it was.
api::status_t ImBaseAllocTable::Init(api::IFile* file, uint64_t baseOffset, uint32_t entrySize, uint64_t entryCount,
                                     uint32_t windowEntries) {
    if (!file || entrySize == 0 || windowEntries == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The table must be addressable: base + count x entry size may not wrap.
    if (entryCount > (~0ull - baseOffset) / entrySize) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The cast makes the product 64 bits wide; two 32-bit factors could otherwise wrap and give a
    // window that is too small.
    auto* window = static_cast<uint8_t*>(m_mm->Alloc(static_cast<uint64_t>(entrySize) * windowEntries, 0));
    if (!window) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_window) m_mm->Free(m_window);
    m_window = window;
    m_file = file;
    m_base = baseOffset;
    m_entrySize = entrySize;
    m_count = entryCount;
    m_windowSize = windowEntries;
    m_windowFirst = m_count; // empty
    m_windowHeld = 0;
    return api::OK;
}

// The cached entries were read from the old place, so the window has to be dropped along with the
// move.
void ImBaseAllocTable::SetBaseOffset(uint64_t offset) {
    m_base = offset;
    m_windowFirst = m_count;
    m_windowHeld = 0;
}

// The window begins at the requested index, so a forward scan reads the file once per m_windowSize
// entries. Near the end it is cut short: with 1000 entries, a window of 512 and index 900, held is
// 100.
api::status_t ImBaseAllocTable::LoadWindow(uint64_t index) {
    if (index >= m_count || !m_file || !m_window) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t held = std::min<uint64_t>(m_windowSize, m_count - index);
    const uint64_t offset = m_base + index * m_entrySize;
    const api::status_t st = m_file->Read(&offset, m_window, held * m_entrySize);
    if (st != api::OK) {
        // A failed read may have overwritten part of the buffer, so the old entries can no longer
        // be used.
        m_windowFirst = m_count;
        m_windowHeld = 0;
        return API_ERR(m_log, st);
    }
    m_windowFirst = index;
    m_windowHeld = held;
    return api::OK;
}

// Copies m_entrySize bytes out, loading the window first if the index is outside it. The caller's
// buffer must have room for a whole entry.
api::status_t ImBaseAllocTable::GetEntry(uint64_t index, void* entry) {
    if (!entry || index >= m_count) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!InWindow(index)) {
        const api::status_t st = LoadWindow(index);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // With m_windowFirst 100 and 4-byte entries, index 103 is found at byte 12 of the window.
    std::memcpy(entry, m_window + (index - m_windowFirst) * m_entrySize, m_entrySize);
    return api::OK;
}

// Writes straight through to the file and then updates the window if it covers the index. With the
// file written first, a failed write leaves the window unchanged.
api::status_t ImAllocTable::SetEntry(uint64_t index, const void* entry) {
    if (!entry || index >= m_count || !m_file || !m_window || m_entrySize == 0)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t offset = m_base + index * m_entrySize;
    const api::status_t st = m_file->Write(&offset, entry, m_entrySize);
    if (st != api::OK) return API_ERR(m_log, st);
    if (InWindow(index)) std::memcpy(m_window + (index - m_windowFirst) * m_entrySize, entry, m_entrySize);
    return api::OK;
}

api::status_t ImDWORDAllocTable::Init32(api::IFile* file, uint64_t baseOffset, uint32_t entryCount) {
    const api::status_t st = Init(file, baseOffset, 4, entryCount, WINDOW);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Frees the buffer without writing it out, so a writer has to call Flush before the stream goes
// away.
ImFileStream::~ImFileStream() {
    if (m_buffer) m_mm->Free(m_buffer);
}

api::status_t ImFileStream::Init(api::IFile* file, uint64_t start, uint64_t length, uint32_t bufferSize) {
    if (!file || bufferSize == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t span = std::max(length, start);
    // An unsigned sum smaller than one of its terms has wrapped.
    if (start + span < start) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* buffer = static_cast<uint8_t*>(m_mm->Alloc(bufferSize, 0));
    if (!buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_buffer) m_mm->Free(m_buffer);
    m_buffer = buffer;
    m_file = file;
    m_start = start;
    m_position = start;
    m_end = start + span; // the larger of the length and the start
    m_used = 0;
    m_chunk = static_cast<uint32_t>(std::min<uint64_t>(bufferSize, span));
    // Makes the first Read call Fill, while Write starts collecting into the empty buffer at once.
    m_loaded = false;
    return api::OK;
}

// Loads the next chunk and moves m_position past it. While reading, m_position is therefore ahead
// of the buffer, whereas Write keeps it at the file offset of the buffer's first byte. Use a
// stream in one direction until the next Init.
api::status_t ImFileStream::Fill() {
    if (!m_file || !m_buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The last chunk shrinks to what is left: a chunk of 4096 with 1000 bytes to go becomes 1000.
    // It does not grow again before the next Init.
    m_chunk = static_cast<uint32_t>(std::min<uint64_t>(m_chunk, m_end - m_position));
    // Reaching the end is an expected outcome and is returned without being logged.
    if (m_chunk == 0) return ERR_IMAGE_END;
    const api::status_t st = m_file->Read(&m_position, m_buffer, m_chunk);
    if (st != api::OK) return API_ERR(m_log, st);
    m_position += m_chunk;
    m_loaded = true;
    m_used = 0;
    return api::OK;
}

// Succeeds only if the full length could be copied. When the end comes earlier, the bytes copied
// so far stay in the destination, but their number is not reported.
api::status_t ImFileStream::Read(void* destination, uint64_t length) {
    if (!destination || !m_buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* out = static_cast<uint8_t*>(destination);
    while (length) {
        if (!m_loaded || m_used >= m_chunk) {
            const api::status_t st = Fill();
            if (st == ERR_IMAGE_END) return st;
            if (st != api::OK) return API_ERR(m_log, st);
        }
        const uint64_t n = std::min<uint64_t>(m_chunk - m_used, length);
        std::memcpy(out, m_buffer + m_used, n);
        m_used += static_cast<uint32_t>(n);
        out += n;
        length -= n;
    }
    return api::OK;
}

api::status_t ImFileStream::Write(const void* source, uint64_t length) {
    if (!source || !m_buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* in = static_cast<const uint8_t*>(source);
    while (length) {
        // A full buffer is written out only when more bytes arrive, so the last chunk stays in
        // memory until the caller flushes it.
        if (m_used >= m_chunk) {
            // Full: write it out and move on before taking more bytes.
            if (m_chunk) {
                const api::status_t st = Flush();
                if (st != api::OK) return API_ERR(m_log, st);
                m_position += m_chunk;
                m_used = 0;
                m_chunk = static_cast<uint32_t>(std::min<uint64_t>(m_chunk, m_end - m_position));
            }
            if (m_chunk == 0) return API_ERR(m_log, ERR_IMAGE_END);
        }
        const uint64_t n = std::min<uint64_t>(m_chunk - m_used, length);
        std::memcpy(m_buffer + m_used, in, n);
        m_used += static_cast<uint32_t>(n);
        in += n;
        length -= n;
    }
    return api::OK;
}

// Leaves m_position and m_used alone, so further writes add to the same chunk and the next Flush
// writes that chunk again from its start. Moving on to the next chunk is up to Write.
api::status_t ImFileStream::Flush() {
    if (!m_file || !m_buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_chunk == 0 || m_used == 0) return api::OK;
    api::status_t st = m_file->Write(&m_position, m_buffer, m_used);
    if (st != api::OK) return API_ERR(m_log, st);
    st = m_file->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace diraduru
