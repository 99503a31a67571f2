// The record read-ahead: the check reads the records one small device read
// each, mostly in order (the record pass, then folder by folder); a window of
// raw bytes read in one piece serves them. Only record reads use it (the
// other reads would move it at random), every write drops it, and under a
// memory limit it is no larger than the limit. Without memory for it, with
// an own journal (which reads and writes the device past this path) or when
// the window cannot be read, the read goes to the device as before.
#include <cstring>
#include "fslib/ntfscheck.h"
#include "fslib/ntfsjournal.h"

namespace VORN {

bool CCheckNtfs::ReadAhead(uint64_t offset, uint64_t length, void* buffer) {
    const uint64_t window =
        m_memoryLimit && m_memoryLimit < kReadAheadBytes ? m_memoryLimit / 512 * 512 : kReadAheadBytes;
    if (GetOwnJournal()) {
        DropReadAhead(); // the own journal writes past this path
        return false;
    }
    if (!buffer || !length || length > window / 4) return false;
    if (m_readAheadBytes && offset >= m_readAheadAt && offset - m_readAheadAt + length <= m_readAheadBytes) {
        std::memcpy(buffer, m_readAhead + (offset - m_readAheadAt), length);
        return true;
    }
    // A window that could not be read is not tried again for the reads in it.
    if (offset >= m_readAheadFailedAt && offset < m_readAheadFailedEnd) return false;
    if (m_readAhead && m_readAheadCapacity < window) {
        m_memMgr->Free(m_readAhead);
        m_readAhead = nullptr;
        m_readAheadBytes = 0;
    }
    if (!m_readAhead) {
        if (!(m_readAhead = static_cast<uint8_t*>(m_memMgr->Alloc(window, 0)))) return false;
        m_readAheadCapacity = window;
    }
    uint64_t bytes = window;
    if (m_deviceSize) {
        if (offset >= m_deviceSize || m_deviceSize - offset < length) return false;
        if (bytes > m_deviceSize - offset) bytes = m_deviceSize - offset;
    }
    m_readAheadBytes = 0;
    const uint64_t at = offset;
    if (CFileSystemNtfs::ReadWrite(&at, bytes, m_readAhead, NTFS_IO_READ) != api::OK) {
        m_readAheadFailedAt = offset;
        m_readAheadFailedEnd = offset + bytes;
        return false;
    }
    m_readAheadAt = offset;
    m_readAheadBytes = bytes;
    std::memcpy(buffer, m_readAhead, length);
    return true;
}

api::status_t CCheckNtfs::ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) {
    if (mode != NTFS_IO_READ) return CFileSystemNtfs::ReadWriteRecord(number, buffer, mode, torn);
    const bool outer = m_recordWalk;
    m_recordWalk = true;
    const api::status_t st = CFileSystemNtfs::ReadWriteRecord(number, buffer, mode, torn);
    m_recordWalk = outer;
    return st;
}

} // namespace VORN
