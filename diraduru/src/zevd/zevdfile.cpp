// The extent data file: parts in order, a recently-used list that keeps at
// most five of them open, logical sizes, and the "Zpi:" record.
#include "zevd/zevdfile.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imutil.h"
#include "zevd/zevdrecord.h"

namespace diraduru {

namespace {

// Joins a chain of part files into one continuous run of bytes, where the logical sizes of earlier
// parts decide the offset at which a later one starts. Reads and writes pass through Find, which
// turns a global offset into a part and a local offset, then Trim, the part itself and Touch. A
// part sits in two lists, one in file order and one by recent use, which AddPart and Unlink keep
// in step. Parts after the first need the naming callback. WritePartInfo and ReadPartInfo carry
// sizes and times through the image file.
constexpr uint32_t kOpenParts = 5;
constexpr uint32_t kDispCreate = 1, kDispExisting = 4;
// 0x300 contains the 0x200 bit, so a file made by CreateExtentFile passes the write check in
// WriteEx.
constexpr uint32_t kModeCreate = 0x300, kModeWrite = 0x200;

} // namespace

ExtentFile::ExtentFile(api::IMemoryManager* mm, const ZevdFileServices& services)
    : ImBase(mm, services.log), m_io(services.io), m_profiler(services.profiler) {}

// Drops whatever parts are left and discards their statuses; a caller that needs to know about a
// failed close has to use Close().
ExtentFile::~ExtentFile() {
    while (m_last) (void)DropLastPart();
}

// Takes the part out of both lists; a missing neighbour means the list head or tail has to move
// instead. The caller still owns the part and adjusts m_count.
void ExtentFile::Unlink(CFilePart* p) {
    (p->prev ? p->prev->next : m_first) = p->next;
    (p->next ? p->next->prev : m_last) = p->prev;
    (p->newer ? p->newer->older : m_newest) = p->older;
    (p->older ? p->older->newer : m_oldest) = p->newer;
    p->next = p->prev = p->newer = p->older = nullptr;
}

// Moves a linked part to the recent end of the use list and leaves the file order alone. The part
// must already be in the list.
void ExtentFile::Touch(CFilePart* p) {
    if (m_newest == p) return;
    (p->newer ? p->newer->older : m_newest) = p->older;
    (p->older ? p->older->newer : m_oldest) = p->newer;
    p->newer = nullptr;
    p->older = m_newest;
    if (m_newest) m_newest->newer = p;
    m_newest = p;
    if (!m_oldest) m_oldest = p;
}

// Closes every open part but the five most recently used.
void ExtentFile::Trim() {
    uint32_t open = 0;
    // Walks from the most recent part to the oldest, so with seven open parts the two used longest
    // ago are closed. Closed parts stay linked and keep their place in the file order.
    for (CFilePart* p = m_newest; p; p = p->older) {
        if (!p->IsOpen()) continue;
        if (++open > kOpenParts) (void)p->Close();
    }
}

uint32_t ExtentFile::OpenPartCount() const {
    uint32_t n = 0;
    for (CFilePart* p = m_first; p; p = p->next) n += p->IsOpen() ? 1 : 0;
    return n;
}

// Asks the callback twice: with a null target it returns the length without the terminator, then
// it fills the buffer. The caller frees the result through m_mm; null means the allocation failed.
char* ExtentFile::PartName(const char* base, uint32_t index) {
    const uint32_t length = m_naming(base, index, nullptr);
    char* name = static_cast<char*>(m_mm->Alloc(length + 1ull, 0));
    if (!name) return nullptr;
    name[length] = '\0';
    (void)m_naming(base, index, name);
    return name;
}

// Opens or defers one part and links it at the end of the file order. Nothing is linked or counted
// until that succeeds, so on failure the part is simply destroyed and the lists are unchanged.
api::status_t ExtentFile::AddPart(const char* path, uint32_t mode, uint32_t disposition, bool openLater,
                                  uint32_t flags) {
    CFilePart* part = ImBase::Make<CFilePart>(m_mm, m_log, m_profiler);
    if (!part) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (m_count > kOpenParts) Trim();
    if ((disposition & kDispCreate) && m_count == 0) {
        // Numbered parts of an older image of the same name would be read as ours.
        const api::status_t st = DeletePartFilesFrom(path, 1);
        if (st != api::OK) {
            part->Destroy();
            return st;
        }
    }
    const api::status_t st = openLater ? part->Defer(m_io, path, mode, disposition, flags)
                                       : part->OpenCreate(m_io, path, mode, disposition, flags);
    if (st != api::OK) {
        part->Destroy();
        return st;
    }
    // Part 0 sets the mode, disposition and flags that AppendNewPart, OpenAllParts and
    // ReadPartInfo reuse for later parts.
    if (m_count == 0) {
        m_mode = mode;
        m_disposition = disposition;
        m_flags = flags;
    }
    part->prev = m_last;
    (m_last ? m_last->next : m_first) = part;
    m_last = part;
    // A new part enters at the least recent end and moves up only when a read or write calls
    // Touch.
    part->newer = m_oldest;
    (m_oldest ? m_oldest->older : m_newest) = part;
    m_oldest = part;
    ++m_count;
    return api::OK;
}

api::status_t ExtentFile::AppendNewPart() {
    if (!m_naming || !m_first) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Indexes count from 0, so m_count is the index of the part about to be added: with parts 0
    // and 1 present, the new one is named for index 2.
    char* name = PartName(m_first->Path(), m_count);
    if (!name) return API_ERR(m_log, api::ERR_NOMEMORY);
    const api::status_t st = AddPart(name, m_mode, kDispCreate, false, m_flags);
    m_mm->Free(name);
    return st;
}

api::status_t ExtentFile::DropLastPart() {
    CFilePart* p = m_last;
    if (!p) return api::OK;
    char* path = nullptr;
    if (m_deleteOnClose && p->Path()) {
        // The path is copied first because the part is destroyed before its file is deleted.
        path = static_cast<char*>(m_mm->Alloc(ImStrLen(p->Path()) + 1ull, 0));
        if (path) ImStrCopy(path, p->Path());
    }
    Unlink(p);
    api::status_t first = p->Close();
    p->Destroy();
    // After this, m_count equals the index the dropped part had, which is what the deletion below
    // relies on.
    --m_count;
    if (path) {
        // The name rule gives the dropped part's own name for its index, then
        // the numbered leftovers after it.
        const api::status_t st = DeletePartFilesFrom(path, m_count);
        if (first == api::OK) first = st;
        m_mm->Free(path);
    }
    return first;
}

// Deletes files named for index, index + 1 and so on, stopping at the first one that is absent or
// cannot be deleted, so files beyond a gap remain. That stop still returns OK. The index ~0u means
// there is nothing to delete.
api::status_t ExtentFile::DeletePartFilesFrom(const char* base, uint32_t index) {
    if (index == ~0u) return api::OK;
    if (!m_naming) {
        // Names cannot be built without the callback, so the starting index is remembered and
        // SetPartNameCallback carries out the deletion.
        m_pendingDelete = index;
        return api::OK;
    }
    // Cleared before deleting, so that setting the callback again does not repeat the request.
    m_pendingDelete = ~0u;
    if (!base || !m_io) return api::OK;
    for (uint32_t i = index; i <= zpi::MAX_PARTS; ++i) {
        char* name = PartName(base, i);
        if (!name) return API_ERR(m_log, api::ERR_NOMEMORY);
        int32_t exists = 0;
        const bool gone = m_io->Exists(name, &exists) == api::OK && exists && m_io->Delete(name) == api::OK;
        m_mm->Free(name);
        if (!gone) break;
    }
    return api::OK;
}

void ExtentFile::SetPartNameCallback(ImPartNameFn naming) {
    m_naming = naming;
    // Runs the deletion postponed while no callback was set, as happens when CreateExtentFile adds
    // part 0. Without a first part there is no base name, and the request stays pending.
    if (m_pendingDelete != ~0u && m_first) (void)DeletePartFilesFrom(m_first->Path(), m_pendingDelete);
}

// Drops parts from the last to the first, continues past errors and returns the first one. The
// object destroys itself here, so the pointer must not be used afterwards.
api::status_t ExtentFile::Close() {
    api::status_t first = api::OK;
    while (m_last) {
        const api::status_t st = DropLastPart();
        if (first == api::OK) first = st;
    }
    Destroy();
    return first;
}

api::status_t ExtentFile::GetSize(uint64_t* size) {
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t total = 0;
    for (CFilePart* p = m_first; p; p = p->next) {
        const api::status_t st = p->Sized();
        if (st != api::OK) return st;
        total += p->size;
    }
    *size = total;
    return api::OK;
}

// Replaces the global offset with one local to the part found. With parts of 100 and 50 bytes,
// offset 120 becomes 20 in part 1. Offset 150 is refused for a read but accepted for a write, as
// the append position; 151 is refused for both.
api::status_t ExtentFile::Find(uint64_t* offset, bool forWrite, CFilePart** part) {
    uint64_t o = *offset;
    for (CFilePart* p = m_first; p; p = p->next) {
        const api::status_t st = p->Sized();
        if (st != api::OK) return st;
        if (o < p->size || (forWrite && !p->next)) {
            if (o > p->size) break;
            *offset = o;
            *part = p;
            return api::OK;
        }
        o -= p->size;
    }
    return API_ERR(m_log, api::ERR_INVALIDARG);
}

// Shared path of Read and Prefetch. The done count stays 0 unless the whole length succeeds, and
// only a prefetch may come without a buffer.
api::status_t ExtentFile::ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                                 uint32_t flags) {
    if (done) *done = 0;
    if (!offset || !m_first || length > m_maxPart) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool prefetch = (flags & api::FILE_FLAG_PREFETCH) != 0;
    if (!buffer && !prefetch) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t o = *offset;
    CFilePart* p = nullptr;
    api::status_t st = Find(&o, false, &p);
    if (st != api::OK) return st;
    // Reads never span two parts.
    if (length > p->size - o) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Makes room before the access below needs a closed part to be open.
    if (!p->IsOpen() && m_count > kOpenParts) Trim();
    st = prefetch ? p->Prefetch(o, length, flags) : p->Read(o, buffer, length);
    if (st != api::OK) return st;
    Touch(p);
    if (done) *done = length;
    return api::OK;
}

api::status_t ExtentFile::Read(const uint64_t* offset, void* buffer, uint64_t length) {
    return ReadEx(offset, buffer, length, nullptr, 0);
}

api::status_t ExtentFile::Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) {
    return ReadEx(offset, nullptr, length, nullptr, flags | api::FILE_FLAG_PREFETCH);
}

api::status_t ExtentFile::WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                                  uint32_t) {
    if (done) *done = 0;
    if (!offset || !m_first || length > m_maxPart) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!(m_mode & kModeWrite)) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    uint64_t o = *offset;
    CFilePart* p = nullptr;
    api::status_t st = Find(&o, true, &p);
    if (st != api::OK) return st;
    // Keeps the subtraction m_maxPart - o below from wrapping around.
    if (o > m_maxPart) return API_ERR(m_log, api::ERR_INVALIDARG);
    // An earlier part cannot grow: every later offset would move.
    if (p->next && length > p->size - o) return API_ERR(m_log, api::ERR_INVALIDARG);
    // With a maximum of 1000 and a last part of 900 bytes, writing 200 at local offset 900 starts
    // a new part, since only 100 would fit. The global offset stays valid, because the new part
    // begins exactly where the old one ends. The same write at 850 is refused, as it would have to
    // be split.
    if (length > m_maxPart - o) {
        // Only an append at the very end may start the next part.
        if (o != p->size) return API_ERR(m_log, api::ERR_INVALIDARG);
        st = AppendNewPart();
        if (st != api::OK) return st;
        p = m_last;
        o = 0;
    }
    if (m_count > kOpenParts) Trim();
    if (buffer) {
        st = p->Write(o, buffer, length);
        if (st != api::OK) return st;
    } else if (o + length > p->size) {
        p->size = o + length;
    }
    Touch(p);
    if (done) *done = length;
    return api::OK;
}

api::status_t ExtentFile::Write(const uint64_t* offset, const void* buffer, uint64_t length) {
    return WriteEx(offset, buffer, length, nullptr, 0);
}

api::status_t ExtentFile::Zero(const uint64_t* offset, uint64_t length) {
    return WriteEx(offset, nullptr, length, nullptr, api::FILE_FLAG_ZERO);
}

// Goes on after a failure so that the remaining open parts are still flushed, and returns the
// first error. Closed parts are skipped.
api::status_t ExtentFile::Flush() {
    api::status_t first = api::OK;
    for (CFilePart* p = m_first; p; p = p->next) {
        if (!p->IsOpen()) continue;
        const api::status_t st = p->File()->Flush();
        if (st != api::OK && first == api::OK) first = API_ERR(m_log, st);
    }
    return first;
}

// Reports the latest times among all parts. No access time is kept, so the modification time
// stands in for it.
api::status_t ExtentFile::GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) {
    uint64_t c = 0, m = 0;
    for (CFilePart* p = m_first; p; p = p->next) {
        c = std::max(c, p->changeTime);
        m = std::max(m, p->modificationTime);
    }
    if (change) *change = c;
    if (modification) *modification = m;
    if (access) *access = m;
    return api::OK;
}

// On entry, count is the number of parts wanted beyond part 0, with 0 meaning as many as exist up
// to the limit; on return it is the number added. Finding fewer than wanted is not an error, so
// the caller has to compare. After a failure the added parts are dropped and count is 0.
api::status_t ExtentFile::OpenAllParts(ImPartNameFn naming, uint32_t* count) {
    if (!naming || !m_first) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_naming = naming;
    const uint32_t wanted = count ? *count : 0;
    if (count) *count = 0;
    if (wanted != 0 && m_count >= wanted + 1ull) return api::OK;
    // Part 0 is included in the limit: 3 wanted parts give 4, so a file holding only part 0 tries
    // indexes 1, 2 and 3. The 64-bit sum cannot wrap.
    const uint64_t limit = wanted ? wanted + 1ull : zpi::MAX_PARTS;
    const uint32_t before = m_count;
    api::status_t st = api::OK;
    while (m_count < limit) {
        char* name = PartName(m_first->Path(), m_count);
        if (!name) {
            st = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        int32_t exists = 0;
        st = m_io->Exists(name, &exists);
        // Parts found on disk are opened, never created again.
        if (st == api::OK && exists)
            st = AddPart(name, m_mode, (m_disposition & kDispCreate) ? kDispExisting : m_disposition, false, m_flags);
        m_mm->Free(name);
        if (st != api::OK || !exists) break;
    }
    if (st != api::OK) {
        while (m_count > before) (void)DropLastPart();
        return API_ERR(m_log, st);
    }
    if (count) *count = m_count - before;
    return api::OK;
}

void ExtentFile::DropLastParts(uint32_t n) {
    for (uint32_t i = 0; i < n && m_last; ++i) (void)DropLastPart();
}

const char* ExtentFile::GetPartPath(uint32_t n) {
    CFilePart* p = m_first;
    for (uint32_t i = 0; p && i < n; ++i) p = p->next;
    return p ? p->Path() : nullptr;
}

// An index past the last part still returns OK, with a cleared structure. The size is the one
// currently recorded; Sized() is not called here.
api::status_t ExtentFile::GetPartInfo(uint32_t n, ImPartInfo* info) {
    if (!info) return api::OK;
    *info = ImPartInfo{};
    CFilePart* p = m_first;
    for (uint32_t i = 0; p && i < n; ++i) p = p->next;
    if (!p) return api::OK;
    info->mode = m_mode;
    info->size = p->size;
    info->changeTime = p->changeTime;
    info->modificationTime = p->modificationTime;
    info->accessTime = p->modificationTime;
    return api::OK;
}

void ExtentFile::Dump() {
    if (!m_log) return;
    uint32_t i = 0;
    for (CFilePart* p = m_first; p; p = p->next, ++i)
        m_log->Print(api::LOG_I, 4, "Path %03x:                     %s", i,
                     p->Path() && m_io ? m_io->GetPathFromConnection(p->Path()) : "<not available>");
}

api::status_t ExtentFile::WritePartInfo(api::IChecksum* checksum, api::IFile* image, uint32_t extent,
                                        uint64_t* position) {
    if (!image || !position) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t n = m_count;
    // Rounds up to whole 4096-byte units: a sum of 4096 stays as it is, while 4097 becomes 8192.
    const uint64_t size = (zpi::ENTRIES + zpi::ENTRY * n + 4095) / 4096 * 4096;
    auto* r = static_cast<uint8_t*>(m_mm->Alloc(size, 0));
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Zeroes the padding and the fields not set below, among them zpi::FIRST, which ReadPartInfo
    // requires to be 0.
    std::memset(r, 0, size);
    ZevdRecordHead h{};
    h.tag = ZEVD_TAG_PART_INFO;
    h.recordSize = static_cast<uint32_t>(size);
    h.index = 1;
    // Counts the bytes after the head without the padding, unlike recordSize; ReadPartInfo sizes
    // its buffer from this value.
    h.dataLength = static_cast<uint32_t>(zpi::ENTRIES - ZEVD_HEAD_SIZE + zpi::ENTRY * n);
    std::memcpy(r, &h, sizeof(h));
    ZevdPut32(r, zpi::EXTENT, extent);
    ZevdPut32(r, zpi::COUNT, static_cast<uint32_t>(n));
    // The count is stored a second time so that the reader can reject a record whose two copies
    // differ.
    ZevdPut32(r, zpi::END, static_cast<uint32_t>(n));
    uint32_t at = zpi::ENTRIES;
    for (CFilePart* p = m_first; p; p = p->next, at += zpi::ENTRY) {
        ZevdPut64(r, at, p->size);
        ZevdPut64(r, at + 8, p->changeTime);
        ZevdPut64(r, at + 16, p->modificationTime);
    }
    // Has to follow the last change to the record, since the checksums are computed over its
    // contents.
    api::status_t st = ZevdComputeRecordChecksums(checksum, r, true);
    if (st == api::OK) st = image->Write(position, r, size);
    *position += size;
    m_mm->Free(r);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

// Rebuilds the part list from the record, starting from a file that holds only part 0. The naming
// callback must be set beforehand if the record lists more than one part.
api::status_t ExtentFile::ReadPartInfo(api::IChecksum* checksum, api::IFile* image, uint32_t extent,
                                       uint64_t offset) {
    if (!image || !m_first || m_count > 1) return API_ERR(m_log, api::ERR_INVALIDARG);
    ZevdRecordHead h{};
    api::status_t st = image->Read(&offset, &h, sizeof(h));
    if (st != api::OK) return API_ERR(m_log, st);
    uint64_t fileSize = 0;
    st = image->GetSize(&fileSize);
    if (st != api::OK) return API_ERR(m_log, st);
    // The record must lie in the image file before its data is allocated.
    if (!ZevdHeadAcceptable(h, ZEVD_TAG_PART_INFO, 1, zpi::ENTRIES) ||
        h.dataLength < zpi::ENTRIES - ZEVD_HEAD_SIZE || offset > fileSize ||
        ZEVD_HEAD_SIZE + static_cast<uint64_t>(h.dataLength) > fileSize - offset)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    const uint64_t bytes = ZEVD_HEAD_SIZE + static_cast<uint64_t>(h.dataLength);
    auto* r = static_cast<uint8_t*>(m_mm->Alloc(bytes, 0));
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memcpy(r, &h, sizeof(h));
    const uint64_t at = offset + ZEVD_HEAD_SIZE;
    st = image->Read(&at, r + ZEVD_HEAD_SIZE, h.dataLength);
    if (st != api::OK) {
        m_mm->Free(r);
        return API_ERR(m_log, st);
    }
    // The count is used only after the checks below: they limit it to zpi::MAX_PARTS and make sure
    // the data is long enough for that many entries, so entry() stays inside the buffer.
    const uint32_t n = ZevdGet32(r, zpi::COUNT);
    if (!ZevdVerifyRecordChecksums(checksum, r, bytes, true) || n != ZevdGet32(r, zpi::END) ||
        ZevdGet32(r, zpi::FIRST) != 0 || ZevdGet32(r, zpi::EXTENT) != extent || n < m_count ||
        n > zpi::MAX_PARTS || h.dataLength < zpi::ENTRIES - ZEVD_HEAD_SIZE + static_cast<uint64_t>(zpi::ENTRY) * n) {
        m_mm->Free(r);
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    auto entry = [&](CFilePart* p, uint32_t i) {
        const uint32_t e = zpi::ENTRIES + zpi::ENTRY * i;
        p->size = ZevdGet64(r, e);
        p->changeTime = ZevdGet64(r, e + 8);
        p->modificationTime = ZevdGet64(r, e + 16);
        p->sized = true;
    };
    // A nonzero size already determined for part 0 takes precedence over the recorded one.
    if (n > 0 && (!m_first->sized || m_first->size == 0)) entry(m_first, 0);
    const uint32_t before = m_count;
    for (uint32_t i = m_count; i < n && st == api::OK; ++i) {
        if (!m_naming) {
            st = API_ERR(m_log, api::ERR_INVALIDARG);
            break;
        }
        char* name = PartName(m_first->Path(), i);
        if (!name) {
            st = API_ERR(m_log, api::ERR_NOMEMORY);
            break;
        }
        // Later parts are deferred, not opened, and take their sizes from the record.
        st = AddPart(name, m_mode, m_disposition, true, m_flags);
        m_mm->Free(name);
        if (st == api::OK) entry(m_last, i);
    }
    m_mm->Free(r);
    if (st != api::OK) {
        while (m_count > before) (void)DropLastPart();
        return st;
    }
    return api::OK;
}

namespace {

// Sets the result to null first and hands over the object only once part 0 has been added, so a
// failure past the argument check leaves the caller nothing to release.
api::status_t NewExtentFile(const ZevdFileServices& services, const char* path, uint32_t flags, uint32_t mode,
                            uint32_t disposition, bool openLater, ExtentFile** file) {
    if (!file || !services.mm || !services.io || !path) return API_ERR(services.log, api::ERR_INVALIDARG);
    *file = nullptr;
    ExtentFile* f = ImBase::Make<ExtentFile>(services.mm, services);
    if (!f) return API_ERR(services.log, api::ERR_NOMEMORY);
    const api::status_t st = f->AddPart(path, mode, disposition, openLater, flags);
    if (st != api::OK) {
        f->Destroy();
        return st;
    }
    *file = f;
    return api::OK;
}

} // namespace

api::status_t CreateExtentFile(const ZevdFileServices& services, const char* path, uint32_t flags,
                               ExtentFile** file) {
    return NewExtentFile(services, path, flags, kModeCreate, kDispCreate, false, file);
}

api::status_t OpenExtentFile(const ZevdFileServices& services, const char* path, uint32_t flags, uint32_t mode,
                             ExtentFile** file) {
    // Part 0 opens on first use.
    return NewExtentFile(services, path, flags, mode, kDispExisting, true, file);
}

} // namespace diraduru
