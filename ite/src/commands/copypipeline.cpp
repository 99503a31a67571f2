// The copy pipeline: extents queued into a buffer, read in one request each,
// handed to the writer thread (or written in place) while the next buffer
// is read.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "ite/copymove.h"

namespace ite {

// Runs before BeginCopy, which divides up the size set here. The buffer holds at least 2048
// sectors and never less than COPY_BUFFER_BYTES: with 4096-byte sectors the first limit is 8 MiB.
// An existing buffer is kept as it is, so a second call costs nothing and changes no size.
api::status_t CCopyMoveContext::AllocBuffer() {
    if (m_buffer) return api::OK;
    const uint64_t sectorSize = m_sourceSectorSize ? m_sourceSectorSize : 512;
    m_bufferBytes = static_cast<uint32_t>(std::max<uint64_t>(2048 * sectorSize, COPY_BUFFER_BYTES));
    m_stepBytes = m_bufferBytes;
    m_buffer = static_cast<uint8_t*>(m_mm->Alloc(m_bufferBytes, 0));
    if (!m_buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// Does nothing while a buffer is current, so extents already queued stay queued. The sector size
// must be set by now, as it is the divisor that turns the buffer's bytes into its capacity in
// sectors.
void CCopyMoveContext::BeginCopy() {
    if (m_cur) return;
    m_main.Prepare(m_buffer, m_bufferBytes / m_sourceSectorSize);
    m_cur = &m_main;
}

// Each extent goes to the address QueueRead gave it, so the order of reading does not affect where
// data lands. From the end the extents are read in reverse of their queue order, while WriteQueued
// keeps the queue order in both directions.
api::status_t CCopyMoveContext::ReadBuf(CopyBuffer* b) {
    for (uint32_t n = 0; n < b->count; ++n) {
        const CopyBuffer::Extent& e = b->extents[m_fromEnd ? b->count - 1 - n : n];
        if (m_log)
            m_log->Print(api::LOG_D2, 10, "ReadBuf off %llx sect %x end %llx", static_cast<unsigned long long>(e.first),
                         static_cast<uint32_t>(e.count), static_cast<unsigned long long>(e.first + e.count));
        const uint64_t off = e.first * m_sourceSectorSize;
        const api::status_t st = m_source->ReadBytes(&off, e.address, e.count * m_sourceSectorSize, 0);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Writes one extent in steps. While a resume record is kept a step never
// overwrites source sectors that are not yet copied: it is at most the shift,
// or a chunk that is first saved in the save area.
api::status_t CCopyMoveContext::WriteBuf(const CopyBuffer::Extent& e) {
    uint64_t step = e.count;
    // Without chunks the step is the shift in whole sectors: 1 MiB at 512 bytes gives 2048. A
    // shift below one sector would give 0 and the loop would never advance, hence the minimum of
    // 1.
    if (m_saving) step = m_chunkSectors ? m_chunkSectors : std::max<uint64_t>(1, m_shiftBytes / m_sourceSectorSize);
    for (uint64_t done = 0; done < e.count;) {
        const uint64_t n = std::min(step, e.count - done);
        // From the end the steps walk down. For first 100, count 10 and step 4 they start at 106,
        // 102 and 100, the last one being 2 sectors long.
        const uint64_t first = m_fromEnd ? e.first + e.count - done - n : e.first + done;
        const uint8_t* data = e.address + (first - e.first) * m_sourceSectorSize;
        const uint64_t bytes = n * m_sourceSectorSize;
        if (m_log)
            m_log->Print(api::LOG_D2, 10, "WriteBuf off %llx sect %x", static_cast<unsigned long long>(first),
                         static_cast<uint32_t>(n));
        api::status_t st = api::OK;
        if (m_saving && m_chunkSectors) {
            // The order matters: the chunk is saved, then the record names it, then the
            // destination is written. If the write is cut short, the saved chunk can still be put
            // back.
            st = m_saveArea->Write(m_sourceSectorSize, bytes, data);
            if (st != api::OK) return API_ERR(m_log, st);
            // From the end the record names the chunk's end: the resume puts
            // the chunk back just below it and goes on below the chunk.
            st = UpdateResumeRecord(static_cast<int64_t>(m_fromEnd ? first + n : first), static_cast<uint32_t>(n));
            if (st != api::OK) return st;
        }
        const uint64_t off = first * m_sourceSectorSize;
        st = m_dest->WriteBytes(&off, data, bytes, 0);
        if (st != api::OK) return API_ERR(m_log, st);
        if (m_saving) {
            // A count of 0 says that no saved chunk is pending. From the end, a chunk of 4 sectors
            // at 106 is recorded as 110 with 4 before its write and as 106 with 0 after it.
            st = UpdateResumeRecord(static_cast<int64_t>(m_fromEnd ? first : first + n), 0);
            if (st != api::OK) return st;
        }
        done += n;
    }
    return api::OK;
}

// Runs on the writer thread or on the caller's own. The buffer is emptied only when all its
// extents are written; after an error it still holds them.
api::status_t CCopyMoveContext::WriteQueued(CopyBuffer* b) {
    for (uint32_t n = 0; n < b->count; ++n) {
        const api::status_t st = WriteBuf(b->extents[n]);
        if (st != api::OK) return st;
    }
    b->Empty();
    return api::OK;
}

// Appends one extent to the current buffer, first passing that buffer on if the extent does not
// fit; a count of 0 only passes it on. BeginCopy must have set m_cur, and count may not exceed the
// capacity of an empty buffer, because nothing here splits an extent.
api::status_t CCopyMoveContext::QueueRead(uint64_t sector, uint64_t count) {
    CopyBuffer* b = m_cur;
    const bool flush = count == 0;
    if (flush || b->freeSectors < count || b->count >= b->limit) {
        api::status_t st = ReadBuf(b);
        if (st != api::OK) return st;
        // A writer that stopped left buffers unwritten: writing the next one
        // here would save a resume record past them.
        if (m_thread && m_threadState.load() == 0) {
            const uint32_t failed = m_writerError.load();
            return API_ERR(m_log, failed ? api::status_t(failed) : api::ERR_WRITE);
        }
        if (m_threadState.load() != 0 && m_thread) {
            // The writer signals m_ready when it has emptied its buffer, so after this wait the
            // other buffer can be filled. It also signals when it stops, which is why error and
            // state are looked at again.
            m_ready->Wait(api::WAIT_INFINITE);
            if (m_writerError.load()) return api::status_t(m_writerError.load());
            if (m_threadState.load() == 0) return API_ERR(m_log, api::ERR_WRITE);
            m_cur = b == &m_main ? &m_second : &m_main;
            // m_handed must be set before the event, since the writer reads it as soon as it
            // wakes. A flush returns here with the last buffer only handed over; DeleteThread
            // waits until it is written.
            m_handed = b;
            m_handOver->Set();
        } else if (m_fastMove) {
            // The previous buffer goes out only now that the next one is in.
            st = WriteQueued(&m_second);
            if (st != api::OK) return st;
            // Only the descriptors are swapped, and the extents keep pointing at their data. The
            // buffer just read waits in m_second, and the one just written becomes current and
            // empty.
            CopyBuffer tmp = m_second;
            m_second = *b;
            *b = tmp;
            if (flush) {
                st = WriteQueued(&m_second);
                if (st != api::OK) return st;
            }
        } else {
            st = WriteQueued(b);
            if (st != api::OK) return st;
        }
        b = m_cur;
    }
    if (flush) return api::OK;
    CopyBuffer::Extent& e = b->extents[b->count++];
    e.first = sector;
    e.count = count;
    // The sectors taken so far give the place: with a capacity of 2048 and 2000 free, the extent
    // starts 48 sectors into the data.
    e.address = b->data + (b->capacity - b->freeSectors) * m_sourceSectorSize;
    b->freeSectors -= count;
    // This call passes no buffer and its result is dropped; the data itself arrives when ReadBuf
    // runs.
    const uint64_t off = sector * m_sourceSectorSize;
    (void)m_source->ReadBytes(&off, nullptr, count * m_sourceSectorSize, 0x40000000);
    return api::OK;
}

// Each object is created only if the one before it was, so a non-null m_handOver proves that all
// four exist. Failure is no error: QueueRead writes in place when there is no thread.
api::status_t CCopyMoveContext::CreateThread() {
    if (!m_threads || m_thread) return api::OK;
    m_secondBuffer = static_cast<uint8_t*>(m_mm->Alloc(m_bufferBytes, 0));
    m_thread = m_secondBuffer ? m_threads->CreateThread() : nullptr;
    m_ready = m_thread ? m_threads->CreateEvent() : nullptr;
    m_handOver = m_ready ? m_threads->CreateEvent() : nullptr;
    if (!m_handOver) {
        // Single-threaded then.
        if (m_ready) m_ready->Release();
        if (m_thread) m_thread->Release();
        if (m_secondBuffer) m_mm->Free(m_secondBuffer);
        m_ready = nullptr;
        m_thread = nullptr;
        m_secondBuffer = nullptr;
        return api::OK;
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "CreateThread");
    m_second.Prepare(m_secondBuffer, m_bufferBytes / m_sourceSectorSize);
    m_writerError = 0;
    // Set before Start, because QueueRead takes a state of 0 with a thread present for a writer
    // that has stopped.
    m_threadState = 1;
    if (m_thread->Start(&CCopyMoveContext::WriteProc, this) != api::OK) {
        // With the state at 0, DeleteThread skips the handshake with a writer that never ran and
        // only frees.
        m_threadState = 0;
        DeleteThread();
    }
    return api::OK;
}

void* CCopyMoveContext::WriteProc(void* self) {
    auto* c = static_cast<CCopyMoveContext*>(self);
    if (c->m_log) c->m_log->Print(api::LOG_T, 6, "WriteProc");
    c->m_threadState = 2;
    for (;;) {
        // Tells the reader that the previous buffer is written and that a new one may be handed
        // over; the first pass reports that the thread is up.
        c->m_ready->Set();
        c->m_handOver->Wait(api::WAIT_INFINITE);
        CopyBuffer* b = c->m_handed;
        if (!b) break;
        const api::status_t st = c->WriteQueued(b);
        if (st != api::OK) {
            c->m_writerError = st;
            if (c->m_log) c->m_log->Print(api::LOG_E, 0, "WriteProc WriteBuffers");
            break;
        }
    }
    if (c->m_log) c->m_log->Print(api::LOG_T, 6, "~WriteProc");
    // The error is stored before the state is cleared, and the state is cleared before the last
    // signal, so a reader woken by it sees both.
    c->m_threadState = 0;
    c->m_ready->Set();
    return nullptr;
}

void CCopyMoveContext::DeleteThread() {
    if (!m_thread) return;
    if (m_log) m_log->Print(api::LOG_T, 6, "Wait DeleteThread");
    if (m_threadState.load() != 0) {
        // Waits until the last buffer handed over is written; the null handed over next makes
        // WriteProc leave its loop.
        m_ready->Wait(api::WAIT_INFINITE);
        if (m_log) m_log->Print(api::LOG_T, 6, "DeleteThread");
        m_handed = nullptr;
        m_handOver->Set();
        if (m_threadState.load() != 0) m_ready->Wait(api::WAIT_INFINITE);
    }
    m_thread->Release(); // joins
    m_ready->Release();
    m_handOver->Release();
    m_thread = nullptr;
    m_ready = m_handOver = nullptr;
    // Freed only after the join, since the writer reads from this buffer.
    m_mm->Free(m_secondBuffer);
    m_secondBuffer = nullptr;
    m_second = CopyBuffer{};
    // m_second is gone, so the next BeginCopy has to prepare m_main again.
    if (m_cur == &m_second) m_cur = nullptr;
    m_main.Empty();
}

} // namespace ite
