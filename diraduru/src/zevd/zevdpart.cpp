// One part of an extent data file, and the names of parts and data files.
#include <cstring>
#include "api/trace.h"
#include "diraduru/imutil.h"
#include "zevd/zevdfile.h"

namespace diraduru {

namespace {

constexpr uint32_t kPartGroup = 0x2010000;
constexpr uint32_t kMaxCounters = 256;
constexpr uint32_t kPointRead = 1, kPointWrite = 2, kPointPrefetch = 4;
// Open bits every part carries, and those that follow its mode and flags.
constexpr uint32_t kPartOpen = 0x10000, kWriteOpen = 0x100000, kFlagOpen = 0x200000;

// The low byte of a counter id is the step, so an id ending in 04 gives "Prefetch". The names are
// string literals, so callers may keep the pointer.
const char* PointName(uint64_t id) {
    static const char* const names[] = {"Block", "ReadBytes", "WriteBytes", "SetSize", "Prefetch"};
    const uint64_t p = id & 0xFF;
    return p < 5 ? names[p] : "point ?";
}

// Index of the dot of the last extension, or the length when there is none.
uint32_t StemLength(const char* path) {
    const uint32_t n = ImStrLen(path);
    // Stops at the first separator from the end, so a dot in a directory name is not taken:
    // "/a.b/disk" has no extension and gives 9.
    for (uint32_t i = n; i > 0; --i) {
        const char c = path[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') return i - 1;
    }
    return n;
}

uint32_t Digits(uint32_t index) {
    uint32_t d = 2;
    // Indexes below 100 keep two digits; 100 gives 3. The bound on d also ends the loop for the
    // largest indexes, where the last multiplication wraps the limit.
    for (uint32_t limit = 100; index >= limit && d < 10; limit *= 10) ++d;
    return d;
}

} // namespace

// Returns the length without the terminator, or 0 for a null name; with a null out it only
// measures, and out must hold one byte more than the result. For "disk.zbe", index 12 gives
// "disk.z12" and index 100 gives "disk.100", as the z is dropped from 100 on.
uint32_t ZevdPartName(const char* first, uint32_t index, char* out) {
    if (!first) return 0;
    if (index == 0) {
        if (out) ImStrCopy(out, first);
        return ImStrLen(first);
    }
    const uint32_t stem = StemLength(first);
    char number[16];
    const uint32_t digits = ImFormatNumber(index, number, sizeof(number), Digits(index), 10, false);
    const uint32_t length = stem + 1 + (index <= 99 ? 1 : 0) + digits;
    if (out) {
        ImStrNCopy(out, first, stem);
        char* p = out + stem;
        *p++ = '.';
        if (index <= 99) *p++ = 'z';
        ImStrNCopy(p, number, digits);
        out[length] = '\0';
    }
    return length;
}

// For "disk.zevd" and extent 12 this gives "disk_e12.zbe", 12 characters. It measures with a null
// out like ZevdPartName, and 0 is the answer for a null path or an extent above 999.
uint32_t ZevdExtentFileName(const char* imagePath, uint32_t extent, char* out) {
    if (!imagePath || extent > 999) return 0;
    const uint32_t stem = StemLength(imagePath);
    char number[8];
    const uint32_t digits = ImFormatNumber(extent, number, sizeof(number), 2, 10, false);
    const uint32_t length = stem + 2 + digits + 4;
    if (out) {
        ImStrNCopy(out, imagePath, stem);
        char* p = out + stem;
        *p++ = '_';
        *p++ = 'e';
        ImStrNCopy(p, number, digits);
        ImStrNCopy(p + digits, ".zbe", 4);
        out[length] = '\0';
    }
    return length;
}

CFilePart::~CFilePart() {
    (void)Close();
    // The path outlives Close because a closed part reopens by it, so it is freed only here.
    m_mm->Free(m_path);
}

// Keeps a private copy of the path and the open arguments without touching the file; the first
// operation opens it through Reopen. A part takes a path only once.
api::status_t CFilePart::Defer(api::IFileIo* io, const char* path, uint32_t mode, uint32_t disposition,
                               uint32_t flags) {
    if (!io || !path || m_path) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_path = static_cast<char*>(m_mm->Alloc(ImStrLen(path) + 1ull, 0));
    if (!m_path) return API_ERR(m_log, api::ERR_NOMEMORY);
    ImStrCopy(m_path, path);
    m_io = io;
    m_mode = mode;
    m_disposition = disposition;
    m_flags = flags;
    return api::OK;
}

api::status_t CFilePart::OpenCreate(api::IFileIo* io, const char* path, uint32_t mode, uint32_t disposition,
                                    uint32_t flags) {
    // Exactly one of path and m_path must be set: a new part brings its path, a deferred or closed
    // one is opened by the path it kept.
    if (!io || m_file || (path && m_path) || (!path && !m_path)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const char* name = path ? path : m_path;
    // Mode 0x200 with disposition 4 and no flags gives 0x110204.
    const uint32_t value = mode | disposition | kPartOpen | ((mode & 0x200) ? kWriteOpen : 0) |
                           ((flags & 0x2000) ? kFlagOpen : 0);
    api::IFile* file = nullptr;
    api::status_t st = io->Open(name, "", value, &file);
    if (st != api::OK) {
        if (m_log) m_log->Print(api::LOG_T, 6, "OpenCreate mode&flags=0x%x %s\n", value, name);
        return API_ERR(m_log, st);
    }
    if (path) {
        uint64_t bytes = 0;
        // The size is read before Defer stores the path, so a failure in either leaves the part
        // without a path and a later call with one is still accepted.
        st = file->GetSize(&bytes);
        if (st == api::OK) st = Defer(io, path, mode, disposition, flags);
        if (st != api::OK) {
            (void)file->Close();
            return API_ERR(m_log, st);
        }
        size = bytes;
        sized = true;
    } else if (!sized) {
        // A deferred part whose size no record gave.
        st = file->GetSize(&size);
        if (st != api::OK) {
            (void)file->Close();
            return API_ERR(m_log, st);
        }
        sized = true;
    }
    // Set only after every step that can fail, so the error paths above close the local handle and
    // the part still counts as closed.
    m_file = file;
    (void)m_file->GetTimes(&changeTime, &modificationTime, nullptr);
    // A group that cannot be opened is no error; the part then works without counters.
    if (m_profiler && !m_grouped && m_profiler->OpenGroup(kPartGroup, 0, &m_group) == api::OK) m_grouped = true;
    return api::OK;
}

api::status_t CFilePart::Reopen() {
    if (m_file) return api::OK;
    // An existing part is never created again: its data would be lost.
    return OpenCreate(m_io, nullptr, m_mode, 4, m_flags);
}

// Opens the file only when no size is known yet; OpenCreate then fills it in.
api::status_t CFilePart::Sized() {
    if (sized) return api::OK;
    return Reopen();
}

// Reopens a closed part and runs one file operation as a profiling step.
template <class Op>
api::status_t CFilePart::Measured(uint32_t point, Op op) {
    // The reopen must come first: it sets m_file and may open the counter group that the next line
    // tests.
    api::status_t st = Reopen();
    if (st != api::OK) return st;
    if (m_grouped) (void)m_profiler->Begin(m_group | point, m_tag);
    st = op(m_file);
    if (m_grouped) (void)m_profiler->End(m_group | point, m_tag);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

api::status_t CFilePart::Read(uint64_t offset, void* buffer, uint64_t length) {
    return Measured(kPointRead, [&](api::IFile* f) { return f->Read(&offset, buffer, length); });
}

api::status_t CFilePart::Write(uint64_t offset, const void* buffer, uint64_t length) {
    const api::status_t st =
        Measured(kPointWrite, [&](api::IFile* f) { return f->Write(&offset, buffer, length); });
    // The size only grows. At size 100, writing 20 bytes at 90 makes it 110, while a write inside
    // the part or a failed one leaves it alone.
    if (st == api::OK && offset + length > size) size = offset + length;
    return st;
}

api::status_t CFilePart::Prefetch(uint64_t offset, uint64_t length, uint32_t flags) {
    return Measured(kPointPrefetch, [&](api::IFile* f) { return f->Prefetch(&offset, length, flags); });
}

api::status_t CFilePart::Close() {
    if (!m_file) return api::OK;
    (void)m_file->GetTimes(&changeTime, &modificationTime, nullptr);
    const api::status_t st = m_file->Close();
    // Cleared even when the close failed, so the destructor does not close the handle again and
    // the next operation opens a new one.
    m_file = nullptr;
    if (m_grouped) {
        (void)m_profiler->CloseGroup(m_group);
        // ERR_MOREDATA leads on to the next index; any other status ends the loop, after a valid
        // counter that came with it has been printed.
        for (uint32_t i = 0; i < kMaxCounters; ++i) {
            api::ProfilerCounter c{};
            uint8_t valid = 0;
            const api::status_t more = m_profiler->GetCounter(m_group, &c, 1, i, &valid);
            if ((more == api::OK || more == api::ERR_MOREDATA) && valid && m_log)
                m_log->Print(api::LOG_T, 6, "PROF:CFilePart 0x%llx t=%lld c=%lld %s",
                             static_cast<unsigned long long>(c.id), static_cast<long long>(c.time),
                             static_cast<long long>(c.count), PointName(c.id));
            if (more != api::ERR_MOREDATA) break;
        }
        // Lets the next open of this part start a new group.
        m_grouped = false;
    }
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

} // namespace diraduru
