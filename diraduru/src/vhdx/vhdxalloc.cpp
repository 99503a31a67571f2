// VHDX space allocators.
#include "vhdx/vhdxalloc.h"
#include "api/trace.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

namespace {

// Zero filling in FileAllocator::Allocate goes out in pieces of this size, all taken from one
// constant buffer, so no memory is allocated for it.
constexpr uint32_t kZeroChunk = 8192;
const uint8_t kZeros[kZeroChunk] = {};

} // namespace

AbstractAllocator::~AbstractAllocator() { ReleaseAll(); }

void AbstractAllocator::ReleaseAll() {
    while (m_first) {
        Range* next = m_first->next;
        m_mm->Free(m_first);
        m_first = next;
    }
    m_last = nullptr;
}

uint32_t AbstractAllocator::RangeCount() const {
    uint32_t n = 0;
    for (const Range* r = m_first; r; r = r->next) ++n;
    return n;
}

// The sum start + length must not wrap, because Reserve and Allocate compute the window end
// without checking again. Ranges already held are neither dropped nor rechecked.
api::status_t AbstractAllocator::SetWindow(uint64_t start, uint64_t length) {
    if (length == 0 || start > ~0ull - length) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_windowStart = start;
    m_windowLength = length;
    return api::OK;
}

// Links a new node between prev and next, where null stands for the list's end on that side.
// Callers choose the place, and with it keep the list in start order.
api::status_t AbstractAllocator::InsertBefore(Range* next, Range* prev, uint64_t start, uint64_t length) {
    auto* r = static_cast<Range*>(m_mm->Alloc(sizeof(Range), 0));
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    r->start = start;
    r->length = length;
    r->prev = prev;
    r->next = next;
    if (prev) prev->next = r;
    else m_first = r;
    if (next) next->prev = r;
    else m_last = r;
    return api::OK;
}

api::status_t AbstractAllocator::Reserve(uint64_t start, uint64_t length) {
    const uint64_t windowEnd = m_windowStart + m_windowLength;
    // Comparing length with windowEnd - start, rather than adding first, keeps a huge length from
    // wrapping past the test.
    if (start < m_windowStart || start > windowEnd || length > windowEnd - start)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // A zero length is accepted only for the very first range, where it acts as a marker: Allocate
    // then hands out space from that start onwards.
    if (!m_first) return InsertBefore(nullptr, nullptr, start, length);
    if (length == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t end = start + length;
    for (Range* r = m_first; r; r = r->next) {
        if (r->length == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
        // The list is sorted, so the first range starting at or after the end marks the insertion
        // point. With 100-199 held, reserving 50 bytes at 200 passes it, while 50 bytes at 160 is
        // refused by the next test.
        if (end <= r->start) return InsertBefore(r, r->prev, start, length);
        if (r->start + r->length > start) return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    return InsertBefore(nullptr, m_last, start, length);
}

api::status_t AbstractAllocator::Allocate(uint64_t length, uint64_t* offset, bool) {
    if (!offset || length == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_first) {
        if (m_windowLength < length) return API_ERR(m_log, api::ERR_INVALIDARG);
        *offset = m_windowStart;
        return InsertBefore(nullptr, nullptr, m_windowStart, length);
    }
    // The gap in front of the first range is never handed out.
    for (Range* r = m_first; r->next; r = r->next) {
        const uint64_t end = r->start + r->length;
        if (r->next->start >= end && r->next->start - end >= length) {
            *offset = end;
            return InsertBefore(r->next, r, end, length);
        }
    }
    const uint64_t end = m_last->start + m_last->length, windowEnd = m_windowStart + m_windowLength;
    // The end is compared first because windowEnd - end would wrap if the last range reached past
    // a window that was set later.
    if (end > windowEnd || windowEnd - end < length) return API_ERR(m_log, api::ERR_INVALIDARG);
    *offset = end;
    return InsertBefore(nullptr, m_last, end, length);
}

api::status_t AbstractAllocator::Free(uint64_t offset, uint64_t) {
    for (Range* r = m_first; r; r = r->next)
        if (r->start == offset) {
            if (r->prev) r->prev->next = r->next;
            else m_first = r->next;
            if (r->next) r->next->prev = r->prev;
            else m_last = r->prev;
            m_mm->Free(r);
            return api::OK;
        }
    return API_ERR(m_log, api::ERR_INVALIDARG);
}

api::status_t FileAllocator::Init(api::IFile* file, api::IFile* sizeFile) {
    if (!file) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_sizeFile = sizeFile ? sizeFile : file;
    return api::OK;
}

// Appends at the current end of the size file, while zeros go through the written file. At 5 MiB,
// a request for 2 MiB returns offset 5 MiB, grows the file to 7 MiB and, with zero set, takes 256
// writes.
api::status_t FileAllocator::Allocate(uint64_t length, uint64_t* offset, bool zero) {
    if (!m_file || !m_sizeFile || !offset || length % MIB) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = m_sizeFile->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    if (size % MIB) return API_ERR(m_log, ERR_IMAGE_INVALID); // not laid out in whole MiB
    if (size > ~0ull - length) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t newSize = size + length;
    st = m_sizeFile->SetSize(&newSize);
    // The growth is flushed before the offset is handed out, so a caller gets no offset whose size
    // change failed.
    if (st == api::OK) st = m_sizeFile->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    *offset = size;
    if (!zero) return api::OK;
    for (uint64_t at = size; at < newSize; at += kZeroChunk) {
        const uint64_t n = newSize - at < kZeroChunk ? newSize - at : kZeroChunk;
        st = m_file->Write(&at, kZeros, n);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Nothing is returned to the file; the call only checks that Init has run.
api::status_t FileAllocator::Free(uint64_t, uint64_t) {
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    return api::OK;
}

} // namespace diraduru::VHDX
