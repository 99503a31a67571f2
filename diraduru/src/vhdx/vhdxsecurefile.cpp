// VHDX journaled metadata file.
#include "vhdx/vhdxsecurefile.h"
#include <cstring>
#include "api/memory.h"
#include "api/trace.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

namespace {

// Turns writes and size changes into log entries and lets the log's replay carry them out on the
// image file. Write collects whole log sectors into one entry, SetSize logs an entry that carries
// sizes alone, and both finish through Flush, which replays and then flushes. File sizes in the
// entries are rounded up to whole MiB, so 1 byte becomes 1 MiB while exactly 1 MiB stays. The
// rounding adds almost a MiB before dividing, which is why callers reject values close to the
// 64-bit limit first.
uint64_t RoundUpMib(uint64_t v) { return (v + MIB - 1) / MIB * MIB; }

} // namespace

api::status_t VhdxSecureFile::ReadEx(const uint64_t*, void*, uint64_t, uint64_t*, uint32_t) {
    return API_ERR(m_log, api::ERR_NOTSUPPORTED);
}
api::status_t VhdxSecureFile::Prefetch(const uint64_t*, uint64_t, uint32_t) {
    return API_ERR(m_log, api::ERR_NOTSUPPORTED);
}
// Refused instead of being passed on to the image file, where the data would bypass the log.
api::status_t VhdxSecureFile::WriteEx(const uint64_t*, const void*, uint64_t, uint64_t*, uint32_t) {
    return API_ERR(m_log, api::ERR_NOTSUPPORTED);
}
api::status_t VhdxSecureFile::Zero(const uint64_t*, uint64_t) { return API_ERR(m_log, api::ERR_NOTSUPPORTED); }
api::status_t VhdxSecureFile::GetInfo(api::FileInformation*) { return API_ERR(m_log, api::ERR_NOTSUPPORTED); }

// Logs an entry without descriptors, which carries just the two file sizes.
api::status_t VhdxSecureFile::LogEmptyEntry(uint64_t flushed, uint64_t last) {
    VhdxLogEntryInfo info(m_mm, m_log);
    info.flushedFileOffset = flushed;
    info.lastFileOffset = last;
    const api::status_t st = m_txlog->WriteEntry(&info);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Replay puts the logged blocks into the image file, so the flush has to follow it to cover them.
// If the replay fails, the file is not flushed.
api::status_t VhdxSecureFile::Flush() {
    if (!m_file || !m_txlog) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = m_txlog->Replay();
    if (st == api::OK) st = m_file->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// For a 3 MiB file, a new size of 3.5 MiB logs 3 MiB as flushed and 4 MiB as last. An equal size
// logs nothing.
api::status_t VhdxSecureFile::SetSize(const uint64_t* newSize) {
    if (!m_file || !m_txlog || !newSize || *newSize > ~0ull - MIB) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = m_file->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    if (size == *newSize) return api::OK;
    // Replay never shrinks the file: a smaller size keeps the file as it is.
    st = *newSize > size ? LogEmptyEntry(size, RoundUpMib(*newSize))
                         : LogEmptyEntry(RoundUpMib(*newSize), RoundUpMib(*newSize));
    if (st == api::OK) st = Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t VhdxSecureFile::Write(const uint64_t* offset, const void* buffer, uint64_t length) {
    if (!m_file || !m_txlog || !offset || !buffer || *offset > ~0ull - length - MIB)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    uint64_t size = 0;
    api::status_t st = m_file->GetSize(&size);
    if (st != api::OK) return API_ERR(m_log, st);
    // A write whose entry cannot fit the log is refused before anything is logged.
    const uint64_t blocks = (*offset + length + LOG_SECTOR - 1) / LOG_SECTOR - *offset / LOG_SECTOR;
    if (LogEntryIterator::EntryLength(blocks, blocks) > m_txlog->LogLength())
        return API_ERR(m_log, api::ERR_INVALIDARG);
    VhdxLogEntryInfo info(m_mm, m_log);
    // For a 3 MiB file and 100 bytes written just past 5 MiB, both roundings give 6 MiB: the entry
    // records 3 MiB as flushed and 6 MiB as last. A write inside the file never lowers the last
    // size below the current one.
    const uint64_t start = RoundUpMib(*offset), end = RoundUpMib(*offset + length);
    info.flushedFileOffset = size < start ? size : start;
    info.lastFileOffset = size > end ? size : end;
    api::CMemBlock work(m_mm);
    if (!work.Alloc(LOG_SECTOR)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* block = work.Get();
    const auto* data = static_cast<const uint8_t*>(buffer);
    // Cuts the data at log sector borders. With 4096-byte sectors, 200 bytes at offset 4000 give a
    // piece of 96 bytes at 4000 within the first sector and one of 104 at the start of the second.
    for (uint64_t at = *offset, used = 0; used < length;) {
        const uint64_t blockAt = at / LOG_SECTOR * LOG_SECTOR, within = at - blockAt;
        const uint64_t n = length - used < LOG_SECTOR - within ? length - used : LOG_SECTOR - within;
        if (n < LOG_SECTOR) {
            // A block the write covers only in part keeps the file's other bytes.
            std::memset(block, 0, LOG_SECTOR);
            if (blockAt < size) {
                // The read stops at the end of the file; the rest of the block stays zero from the
                // memset.
                st = m_file->Read(&blockAt, block, size - blockAt < LOG_SECTOR ? size - blockAt : LOG_SECTOR);
                if (st != api::OK) return API_ERR(m_log, st);
            }
        }
        std::memcpy(block + within, data + used, n);
        VhdxLogDescriptor d{};
        d.kind = LOG_DESC_DATA;
        d.fileOffset = blockAt;
        d.data = block;
        if (!info.descriptors.Add(true, d)) return API_ERR(m_log, api::ERR_NOMEMORY);
        at += n;
        used += n;
    }
    // Each step runs only if the one before succeeded, so the replay is not started unless the
    // data entry was logged in full.
    st = LogEmptyEntry(size, size);
    if (st == api::OK) st = m_txlog->WriteEntry(&info);
    if (st == api::OK) st = Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace diraduru::VHDX
