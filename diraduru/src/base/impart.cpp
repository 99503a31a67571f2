/*
 * Presents a chain of part files as one continuous file. Reads and writes find the starting part
 * by subtracting part sizes, then carry on through the following parts; writes first extend the
 * chain so that the range exists. Growing and shrinking rest on one rule: the parts before the
 * last are exactly m_maxPart long. The factory functions at the end open the first part, and
 * further parts get their names from a callback, either by probing for existing files or by
 * creating new ones. Close frees the parts and the object itself, so it must be the last call.
 */
#include "impart.h"
#include <algorithm>
#include "diraduru/imstatus.h"
#include "api/trace.h"
#include "diraduru/imutil.h"

namespace diraduru {

MultiPartFileImpl::MultiPartFileImpl(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* io)
    : CMemBased(mm), m_log(log), m_io(io) {
    // The log reference taken here is given back in the destructor; io is kept as a bare pointer
    // and must outlive the object.
    if (m_log) m_log->AddRef();
}

MultiPartFileImpl::~MultiPartFileImpl() {
    if (m_log) m_log->Release();
}

// Builds an unlinked part with its own copy of path and an open file; the caller links it. On
// failure whatever was acquired is released and *out stays null. Without readSize the size is left
// at 0, as AddPart wants for a part it creates.
api::status_t MultiPartFileImpl::NewPart(const char* path, uint32_t openValue, bool readSize, Part** out) {
    *out = nullptr;
    auto* part = static_cast<Part*>(m_memMgr->Alloc(sizeof(Part), 0));
    if (!part) return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for new part description.");
    *part = Part{nullptr, 0, nullptr, nullptr, nullptr};
    const uint32_t len = ImStrLen(path);
    part->path = static_cast<char*>(m_memMgr->Alloc(len + 1ull, 0));
    if (!part->path) {
        m_memMgr->Free(part);
        return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for path of new file part.");
    }
    ImStrCopy(part->path, path);
    api::status_t st = m_io->Open(path, "", openValue, &part->file);
    if (st != api::OK) {
        part->file = nullptr;
        FreePart(part, false, false, nullptr);
        return API_ERR_FMT(m_log, st, "Cannot open/create new part %s.", m_io->GetPathFromConnection(path));
    }
    if (readSize) {
        st = part->file->GetSize(&part->size);
        if (st != api::OK) {
            FreePart(part, true, false, nullptr);
            return API_ERR_FMT(m_log, st, "Cannot get size %s.", m_io->GetPathFromConnection(path));
        }
    }
    *out = part;
    return api::OK;
}

// Closes (and deletes) a part that is no longer linked and frees it; the
// first failure goes to *first.
void MultiPartFileImpl::FreePart(Part* part, bool close, bool remove, api::status_t* first) {
    // The file is closed before its path is deleted, and a close failure stops neither the
    // deletion nor the freeing of memory.
    if (close && part->file) {
        const api::status_t st = part->file->Close();
        if (st != api::OK) {
            (void)API_ERR(m_log, st);
            if (first && *first == api::OK) *first = st;
        }
    }
    if (remove && part->path) {
        const api::status_t st = m_io->Delete(part->path);
        if (st != api::OK) {
            (void)API_ERR(m_log, st);
            if (first && *first == api::OK) *first = st;
        }
    }
    m_memMgr->Free(part->path);
    m_memMgr->Free(part);
}

// Detaches the last part without freeing it, so callers save m_last beforehand and pass it to
// FreePart. The chain must not be empty.
void MultiPartFileImpl::UnlinkLast() {
    Part* p = m_last;
    m_last = p->prev;
    if (m_last) m_last->next = nullptr;
    else m_first = nullptr;
    --m_count;
}

api::status_t MultiPartFileImpl::OpenCreate(const char* path, uint32_t flags, uint32_t mode, uint32_t disposition) {
    if (m_log)
        m_log->Print(api::LOG_I, 4, "MultiPartFileImpl::OpenCreate. path: %s, flags: 0x%x, mode: 0x%x, cr_disp: 0x%x",
                     path ? m_io->GetPathFromConnection(path) : "", flags, mode, disposition);
    if (!path || m_first) return API_ERR(m_log, api::ERR_INVALIDARG);
    Part* part = nullptr;
    const api::status_t st = NewPart(path, flags | mode | disposition | IM_OPEN_IMAGE_PART, true, &part);
    if (st != api::OK) return st;
    m_first = m_last = part;
    m_count = 1;
    // Remembered because AddPart opens later parts with the same mode, and creates them with the
    // same flags.
    m_mode = mode;
    m_flags = flags;
    return api::OK;
}

api::status_t MultiPartFileImpl::AddPart(bool create) {
    if (!m_naming)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Cannot create new part because name enumerator was not defined.");
    if (!m_first)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Cannot create new part because first part was not opened.");
    // The first call, with a null buffer, gives the name length without the terminator; the second
    // fills the buffer. m_count is the zero-based index of the part to add: with two parts present
    // it is 2.
    const uint32_t len = m_naming(m_first->path, m_count, nullptr);
    char* name = static_cast<char*>(m_memMgr->Alloc(len + 1ull, 0));
    if (!name) return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for path of new file part.");
    name[len] = '\0';
    (void)m_naming(m_first->path, m_count, name);
    api::status_t st = api::OK;
    Part* part = nullptr;
    if (create) {
        st = NewPart(name, m_mode | m_flags | IM_OPEN_IMAGE_PART | IM_DISP_CREATE, false, &part);
    } else {
        int32_t exists = 0;
        st = m_io->Exists(name, &exists);
        if (st == api::OK && !exists) st = api::ERR_NOFILEEXISTS; // the end of the parts, not a failure
        else if (st != api::OK) (void)API_ERR(m_log, st);
        else st = NewPart(name, m_mode | IM_OPEN_IMAGE_PART | IM_DISP_EXISTING, true, &part);
    }
    m_memMgr->Free(name);
    if (st != api::OK) return st;
    // Linked only after the open succeeded, so a failed call leaves the chain unchanged.
    part->prev = m_last;
    m_last->next = part;
    m_last = part;
    ++m_count;
    return api::OK;
}

// Releases parts from last to first, carrying on after failures and keeping the first one. The
// status sits in a local because Delete(this) ends the object. This also works when no part was
// opened, which the factory functions rely on.
api::status_t MultiPartFileImpl::Close() {
    api::status_t first = api::OK;
    while (m_last) {
        Part* p = m_last;
        UnlinkLast();
        FreePart(p, true, m_deleteOnClose, &first);
    }
    Delete(this);
    return first;
}

api::status_t MultiPartFileImpl::GetSize(uint64_t* size) {
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t total = 0;
    for (Part* p = m_first; p; p = p->next) total += p->size;
    *size = total;
    return api::OK;
}

// Turns a file offset into a part and an offset inside it. With parts of 100, 100 and 50 bytes,
// offset 150 becomes offset 50 in the second part, and 250 gives null. Empty parts are passed
// over.
MultiPartFileImpl::Part* MultiPartFileImpl::PartAt(uint64_t offset, uint64_t* inPart) {
    for (Part* p = m_first; p; p = p->next) {
        if (offset < p->size) {
            *inPart = offset;
            return p;
        }
        offset -= p->size;
    }
    return nullptr;
}

// Extends the file to end bytes; an end already covered changes nothing. The last part grows up to
// max first, then new parts take the rest. With max 100, parts of 100 and 40, and end 270: current
// is 140, room 60 and rest 70, so the second part grows to 100 and one part of 70 is added.
api::status_t MultiPartFileImpl::PrepareParts(uint64_t end) {
    if (!m_first)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Cannot prepare parts because first part was not created/opened.");
    const uint64_t max = m_maxPart;
    if (max == 0) return API_ERR(m_log, ERR_IMAGE_INVALID);
    const uint64_t before = (m_count - 1ull) * max; // bytes in the parts before the last
    const uint64_t current = before + m_last->size;
    if (end <= current) return api::OK;
    Part* oldLast = m_last;
    const uint64_t oldSize = oldLast->size;
    const uint64_t room = max - oldSize;
    if (room >= end - current) {
        const uint64_t size = end - before;
        const api::status_t st = oldLast->file->SetSize(&size);
        if (st != api::OK) return API_ERR(m_log, st);
        oldLast->size = size;
        return api::OK;
    }
    api::status_t st = oldLast->file->SetSize(&max);
    if (st != api::OK) return API_ERR(m_log, st);
    oldLast->size = max;
    const uint64_t rest = end - current - room;
    // Rounds up without adding to rest, so it cannot overflow: with max 100, rest 70 gives 1 part
    // and rest 200 gives 2 full ones.
    const uint64_t k = rest / max + (rest % max ? 1 : 0);
    for (uint64_t i = 0; i < k && st == api::OK; ++i) {
        st = AddPart(true);
        if (st != api::OK) break;
        const uint64_t size = (i + 1 < k || rest % max == 0) ? max : rest % max;
        st = m_last->file->SetSize(&size);
        if (st == api::OK) m_last->size = size;
        else (void)API_ERR(m_log, st);
    }
    if (st != api::OK) {
        // Back to the old length: the parts made here go, the old last part shrinks back.
        while (m_last != oldLast) {
            Part* p = m_last;
            UnlinkLast();
            FreePart(p, true, true, nullptr);
        }
        // The recorded size changes only if the file really shrank, so the two stay in step.
        if (oldLast->file->SetSize(&oldSize) == api::OK) oldLast->size = oldSize;
        return st;
    }
    return api::OK;
}

// Growing is left to PrepareParts. Shrinking finds the part that holds the new end, deletes the
// parts after it and cuts it. With max 100 and parts of 100, 100 and 50, size 120 gives index 1
// and cut 20: the third part goes and the second drops to 20 bytes.
api::status_t MultiPartFileImpl::SetSize(const uint64_t* size) {
    if (!size || !m_first) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t now = 0;
    (void)GetSize(&now);
    if (*size > now) return PrepareParts(*size);
    if (*size == now) return api::OK;
    const uint64_t max = m_maxPart;
    if (max == 0) return API_ERR(m_log, ERR_IMAGE_INVALID);
    const uint64_t index = *size / max;
    uint64_t cut = *size % max;
    Part* keep = m_first;
    for (uint64_t i = 0; i < index && keep->next; ++i) keep = keep->next;
    // Size 200 in that layout lands on the third part with cut 0; stepping back keeps the second
    // part whole instead of leaving an empty third. The first part is never dropped, so size 0
    // leaves it empty.
    if (index > 0 && cut == 0 && keep != m_first && keep->size > 0) {
        // The end falls on the boundary before this part: it goes too.
        keep = keep->prev;
        cut = keep->size;
    }
    api::status_t first = api::OK;
    // These files are deleted whatever m_deleteOnClose says, since a later OpenAllParts would
    // otherwise find them and take them for parts.
    while (m_last != keep) {
        Part* p = m_last;
        UnlinkLast();
        FreePart(p, true, true, &first);
    }
    if (keep->size != cut) {
        const api::status_t st = keep->file->SetSize(&cut);
        if (st != api::OK) {
            (void)API_ERR(m_log, st);
            if (first == api::OK) first = st;
        } else {
            keep->size = cut;
        }
    }
    return first;
}

// Works piece by piece: 60 bytes at offset 70 over 100-byte parts become 30 from the end of the
// first and 30 from the start of the second. *done grows after each finished piece, so after an
// error it tells how much was read before it.
api::status_t MultiPartFileImpl::ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                                        uint32_t flags) {
    if (done) *done = 0;
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    if (*offset + length < *offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool prefetch = (flags & api::FILE_FLAG_PREFETCH) != 0;
    if (!buffer && !prefetch) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t inPart = 0, read = 0;
    Part* p = PartAt(*offset, &inPart);
    while (read < length) {
        if (!p) return API_ERR(m_log, ERR_IMAGE_INVALID);
        const uint64_t n = std::min(p->size - inPart, length - read);
        api::status_t st;
        if (prefetch) {
            st = p->file->Prefetch(&inPart, n, flags);
        } else {
            uint64_t got = 0;
            st = p->file->ReadEx(&inPart, static_cast<uint8_t*>(buffer) + read, n, &got, flags);
            // A short read counts as a failure, because advancing by n would leave a gap in the
            // buffer.
            if (st == api::OK && got != n) st = api::ERR_READ;
        }
        if (st != api::OK) return API_ERR(m_log, st);
        read += n;
        if (done) *done = read;
        p = p->next;
        inPart = 0;
    }
    return api::OK;
}

api::status_t MultiPartFileImpl::WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                                         uint32_t flags) {
    if (done) *done = 0;
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    if (*offset + length < *offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!buffer && !(flags & api::FILE_FLAG_ZERO)) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Sizing comes before any data, so the loop below finds parts for the whole range. A later
    // write error leaves the file at its new length.
    api::status_t st = PrepareParts(*offset + length);
    if (st != api::OK) return API_ERR(m_log, st);
    uint64_t inPart = 0, written = 0;
    Part* p = PartAt(*offset, &inPart);
    while (written < length) {
        if (!p) return API_ERR(m_log, ERR_IMAGE_INVALID);
        const uint64_t n = std::min(p->size - inPart, length - written);
        uint64_t put = 0;
        const uint8_t* src = buffer ? static_cast<const uint8_t*>(buffer) + written : nullptr;
        st = p->file->WriteEx(&inPart, src, n, &put, flags);
        if (st == api::OK && put != n) st = api::ERR_WRITE;
        if (st != api::OK) return API_ERR(m_log, st);
        written += n;
        if (done) *done = written;
        p = p->next;
        inPart = 0;
    }
    return api::OK;
}

api::status_t MultiPartFileImpl::Read(const uint64_t* offset, void* buffer, uint64_t length) {
    return ReadEx(offset, buffer, length, nullptr, 0);
}

api::status_t MultiPartFileImpl::Prefetch(const uint64_t* offset, uint64_t length, uint32_t flags) {
    return ReadEx(offset, nullptr, length, nullptr, flags | api::FILE_FLAG_PREFETCH);
}

api::status_t MultiPartFileImpl::Write(const uint64_t* offset, const void* buffer, uint64_t length) {
    return WriteEx(offset, buffer, length, nullptr, 0);
}

// Takes the WriteEx path without a buffer, so zeroing past the end extends the file just as a
// write does.
api::status_t MultiPartFileImpl::Zero(const uint64_t* offset, uint64_t length) {
    return WriteEx(offset, nullptr, length, nullptr, api::FILE_FLAG_ZERO);
}

api::status_t MultiPartFileImpl::Flush() {
    api::status_t first = api::OK;
    // Parts after a failed one are still flushed; the first failure is the one logged and
    // returned.
    for (Part* p = m_first; p; p = p->next) {
        const api::status_t st = p->file->Flush();
        if (st != api::OK && first == api::OK) first = API_ERR(m_log, st);
    }
    return first;
}

// Gives the newest of each time over the parts. The outputs are set only after every part has
// answered, so a failure leaves them alone.
api::status_t MultiPartFileImpl::GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) {
    uint64_t c = 0, m = 0, a = 0;
    for (Part* p = m_first; p; p = p->next) {
        uint64_t pc = 0, pm = 0, pa = 0;
        const api::status_t st = p->file->GetTimes(&pc, &pm, &pa);
        if (st != api::OK) return API_ERR(m_log, st);
        c = std::max(c, pc);
        m = std::max(m, pm);
        a = std::max(a, pa);
    }
    if (change) *change = c;
    if (modification) *modification = m;
    if (access) *access = a;
    return api::OK;
}

api::status_t MultiPartFileImpl::GetInfo(api::FileInformation*) { return api::ERR_NOTSUPPORTED; }

// Probes for part names until one does not exist, then reports the total, first part included. The
// callback is stored and serves later growth as well. Parts of 2000, 2000 and 500 bytes set
// m_maxPart to 2000 unless a limit was set before.
api::status_t MultiPartFileImpl::OpenAllParts(ImPartNameFn naming, uint32_t* count) {
    m_naming = naming;
    if (!naming || !m_first) return API_ERR(m_log, api::ERR_INVALIDARG);
    Part* had = m_last;
    api::status_t st;
    while ((st = AddPart(false)) == api::OK) {
    }
    if (st == api::ERR_NOFILEEXISTS) st = api::OK;
    // Every part but the last is max long: an empty first part of several
    // would make a maximum of 0.
    if (st == api::OK && m_count > 1 && m_maxPart == IM_NO_PART_LIMIT) {
        if (m_first->size == 0) st = API_ERR(m_log, ERR_IMAGE_INVALID);
        else m_maxPart = m_first->size;
    }
    if (st != api::OK) {
        // Only the parts opened by this call are undone; they existed beforehand, so they are
        // closed but not deleted.
        while (m_last != had) {
            Part* p = m_last;
            UnlinkLast();
            FreePart(p, true, false, nullptr);
        }
        return st;
    }
    if (count) *count = m_count;
    return api::OK;
}

// The first part stays however large n is. Failures are logged by FreePart but not returned.
void MultiPartFileImpl::DropLastParts(uint32_t n) {
    for (uint32_t i = 0; i < n && m_last && m_last != m_first; ++i) {
        Part* p = m_last;
        UnlinkLast();
        FreePart(p, true, m_deleteOnClose, nullptr);
    }
}

// The string belongs to the part, so it is valid only while that part stays in the chain; an index
// past the end gives null.
const char* MultiPartFileImpl::GetPartPath(uint32_t n) {
    Part* p = m_first;
    for (uint32_t i = 0; p && i < n; ++i) p = p->next;
    return p ? p->path : nullptr;
}

// An index past the end still answers OK with a default info, so OK alone does not show that the
// part exists. The mode is the one shared by the whole file.
api::status_t MultiPartFileImpl::GetPartInfo(uint32_t n, ImPartInfo* info) {
    if (!info) return api::OK;
    *info = ImPartInfo{};
    Part* p = m_first;
    for (uint32_t i = 0; p && i < n; ++i) p = p->next;
    if (!p) return api::OK;
    info->mode = m_mode;
    info->size = p->size;
    const api::status_t st = p->file->GetTimes(&info->changeTime, &info->modificationTime, &info->accessTime);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

void MultiPartFileImpl::Dump() {
    if (!m_log) return;
    uint32_t i = 0;
    for (Part* p = m_first; p; p = p->next, ++i)
        m_log->Print(api::LOG_I, 4, "Path %03x:                     %s", i,
                     p->path ? m_io->GetPathFromConnection(p->path) : "<not available>");
}

// On failure Close frees the half-built object, so no separate delete is needed, and *file stays
// null once the arguments have passed.
api::status_t OpenImageFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* io, const char* path,
                            uint32_t mode, IMultiPartFile** file) {
    if (!io || !file || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    *file = nullptr;
    MultiPartFileImpl* f = MultiPartFileImpl::New(mm, log, io);
    if (!f) return API_ERR(log, api::ERR_NOMEMORY);
    const api::status_t st = f->OpenCreate(path, 0, mode, IM_DISP_EXISTING);
    if (st != api::OK) {
        (void)f->Close();
        return st;
    }
    *file = f;
    return api::OK;
}

api::status_t CreateImageFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* io, const char* path,
                              uint32_t openFlags, IMultiPartFile** file) {
    if (!io || !file || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    *file = nullptr;
    MultiPartFileImpl* f = MultiPartFileImpl::New(mm, log, io);
    if (!f) return API_ERR(log, api::ERR_NOMEMORY);
    // OpenCreate stores openFlags, and AddPart applies them again to each further part it creates.
    const api::status_t st = f->OpenCreate(path, openFlags, IM_MODE_READ_WRITE, IM_DISP_CREATE);
    if (st != api::OK) {
        (void)f->Close();
        return st;
    }
    *file = f;
    return api::OK;
}

} // namespace diraduru
