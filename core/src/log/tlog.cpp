/*
 * Turns print, dump and trace calls into log records and hands them to output streams. Logs form a
 * tree: a child has its own name, mask and indent, while streams, module masks and the first root
 * error are looked up in the root. A call is first checked against the log's own mask, then Emit
 * formats the text, stamps time and thread and passes the record to each stream of the root in
 * turn. A child holds a reference on its parent, so the chain up to the root stays alive as long
 * as the child does.
 */
#include "core/log.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace core {

namespace {

// Leaves one byte for the terminator in the 32-byte name field.
constexpr size_t kMaxName = 31;

// The source-root prefix, taken once per process from this file's own path.
const char* ProcessSourcePrefix() {
    static char prefix[1024];
    static std::once_flag once;
    std::call_once(once, [] { SourceRootPrefix(__FILE__, prefix, sizeof(prefix)); });
    return prefix;
}

char* DupText(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

void SetName(char (&dst)[32], const char* name) {
    dst[0] = '\0';
    if (!name) return;
    size_t n = strnlen(name, kMaxName + 1);
    // A name that is too long is dropped, not cut: 31 characters are kept whole, 32 leave the name
    // empty. The bound of 32 given to strnlen is enough to tell the two apart.
    if (n == 0 || n > kMaxName) return;
    std::memcpy(dst, name, n);
    dst[n] = '\0';
}

} // namespace

const char* LevelLetter(uint32_t level) {
    switch (level) {
    case api::LOG_E: return "E";
    case api::LOG_W: return "W";
    case api::LOG_M: return "M";
    case api::LOG_I: return "I";
    case api::LOG_T: return "T";
    case api::LOG_D1: return "1";
    case api::LOG_D2: return "2";
    case api::LOG_D3: return "3";
    default: return "D";
    }
}

const char* SourceTag(uint32_t source) {
    switch (source) {
    case api::LOG_SRC_OWN: return "ZQR:";
    case api::LOG_SRC_OS: return "OS:";
    case api::LOG_SRC_ESX: return "ESX:";
    default: return "Unknown:";
    }
}

// Cuts the path before its sixth backslash from the end, so the file name and five directories
// stay out of the prefix: "C:\a\b\c\d\e\f.cpp" gives "C:". With fewer backslashes, as in a path
// written with forward slashes, the prefix is empty and ShortenSourcePath returns paths unchanged.
void SourceRootPrefix(const char* path, char* out, uint64_t outSize) {
    if (!out || outSize == 0) return;
    out[0] = '\0';
    if (!path) return;
    // Find the sixth backslash from the end.
    int seen = 0;
    for (size_t i = std::strlen(path); i > 0; --i) {
        if (path[i - 1] == '\\' && ++seen == 6) {
            size_t n = i - 1;
            // A prefix longer than the buffer is cut to leave room for the terminator.
            if (n >= outSize) n = outSize - 1;
            std::memcpy(out, path, n);
            out[n] = '\0';
            return;
        }
    }
}

// Returns a pointer into path, not a copy, so the result lives as long as path does. With prefix
// "C:", "C:\a\f.cpp" becomes "a\f.cpp".
const char* ShortenSourcePath(const char* prefix, const char* path) {
    if (!path || !prefix || !*prefix) return path;
    size_t n = std::strlen(prefix);
    if (std::strncmp(path, prefix, n) != 0) return path;
    path += n;
    if (path[0] == '\\' && path[1] != '\0') ++path;
    return path;
}

// Without a star the comparison is exact. With one, "net*" matches "net1" and "network" but not
// "net", and whatever follows the star is ignored.
bool ModulePatternMatches(const char* pattern, const char* name) {
    if (!pattern || !name) return false;
    const char* star = std::strchr(pattern, '*');
    if (!star) return std::strcmp(pattern, name) == 0;
    size_t n = static_cast<size_t>(star - pattern);
    // The name must equal the pattern up to the '*' and have a character at its place.
    return std::strncmp(pattern, name, n) == 0 && strnlen(name, n + 1) > n;
}

// ---- construction ----

TLog::TLog(const char* name, uint32_t mask) : m_lock(NewRecursiveLock()), m_mask(mask ? mask : api::LOG_DEFAULT_MASK) {
    SetName(m_name, name);
    OpenSystemClock();
}

TLog::TLog(TLog* parent, const char* name, uint32_t mask, uint64_t indent)
    : m_lock(NewRecursiveLock()), m_mask(mask ? mask : api::LOG_DEFAULT_MASK), m_indent(indent), m_parent(parent) {
    SetName(m_name, name);
    // Released in the destructor; it keeps every ancestor valid for GetRoot.
    if (m_parent) m_parent->AddRef();
    OpenSystemClock();
}

// Frees the list nodes and the patterns they own, but not the streams, which belong to whoever
// added them. Releasing the parent may destroy it in turn if this child held the last reference.
TLog::~TLog() {
    for (StreamNode* s = m_streams; s;) {
        StreamNode* next = s->next;
        delete s;
        s = next;
    }
    for (MaskNode* m = m_masks; m;) {
        MaskNode* next = m->next;
        std::free(m->pattern);
        delete m;
        m = next;
    }
    std::free(m_errText);
    if (m_parent) m_parent->Release();
    DeleteRecursiveLock(m_lock);
}

TLog* TLog::GetRoot() {
    TLog* log = this;
    while (log->m_parent) log = log->m_parent;
    return log;
}

uint32_t TLog::AddRef() { return ++m_refs; }

uint32_t TLog::Release() {
    if (m_refs == 1) {
        delete this;
        return 0;
    }
    return --m_refs;
}

// ---- levels and indentation ----

bool TLog::Normalize(uint32_t& level) const {
    // The level is changed in the caller's variable, so the record is printed with the adjusted
    // level and not the one asked for.
    if (level == 0) level = api::LOG_I;
    // An error prints as a warning when errors are masked out.
    if ((level & api::LOG_E) && !(m_mask & api::LOG_E)) level = (level & ~3u) | api::LOG_W;
    return (m_mask & level) != 0;
}

// Applies a relative indent and stops at zero: with an indent of 4, a delta of -3 gives 1 and a
// delta of -6 gives 0.
uint64_t TLog::IndentFor(int32_t delta) const {
    if (delta >= 0) return m_indent + static_cast<uint64_t>(delta);
    // Widened before the sign change, because the smallest int32_t has no positive counterpart in
    // 32 bits.
    const int64_t magnitude = -static_cast<int64_t>(delta);
    const int32_t indent = static_cast<int32_t>(m_indent);
    return indent > magnitude ? m_indent - static_cast<uint64_t>(magnitude) : 0;
}

// Traces fall back to warnings when errors are masked out. The mask may lack warnings too, so
// callers still test the result against it.
uint32_t TLog::TraceLevel() const { return (m_mask & api::LOG_E) ? api::LOG_E : api::LOG_W; }

bool TLog::IsEnabled(uint32_t level) { return Normalize(level); }

uint32_t TLog::GetMask(bool root) { return root ? GetRoot()->m_mask : m_mask; }

uint64_t TLog::GetIndent() { return m_indent; }

// ---- records ----

void TLog::Emit(LogRecord& rec, const char* fmt, va_list args) {
    char* text = nullptr;
    const char* message = "";
    // Most messages fit on the stack and are formatted once; a longer one is
    // formatted again into a heap buffer of its exact size.
    char shortText[512];
    if (fmt) {
        va_list first;
        // The first pass uses up its argument list, so it works on a copy and leaves args intact
        // for a second pass.
        va_copy(first, args);
        int needed = std::vsnprintf(shortText, sizeof(shortText), fmt, first);
        va_end(first);
        if (needed < 0) {
            // The count excludes the terminator: 511 characters still fit the stack buffer, 512 go
            // to the heap.
            message = "vsnprintf encoding error";
        } else if (static_cast<size_t>(needed) < sizeof(shortText)) {
            message = shortText;
        } else {
            text = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
            if (!text) return; // no memory: the line is dropped
            if (std::vsnprintf(text, static_cast<size_t>(needed) + 1, fmt, args) != needed)
                message = "vsnprintf encoding or buffer size error";
            else
                message = text;
        }
    }
    // The message points into a local or heap buffer that is gone when Emit returns, so a stream
    // that needs the text later must copy it.
    rec.message = message;
    rec.threadId = static_cast<uint32_t>(GetCurrentThreadId());
    rec.name = m_name;
    rec.file = ShortenSourcePath(ProcessSourcePrefix(), rec.file);
    std::memset(&rec.time, 0, sizeof(rec.time));
    OpenSystemClock(); // kept held whatever logs came and went before
    (void)GetSystemTime(&rec.time);
    if (rec.level == 0) rec.level = api::LOG_T;
    rec.currentLine = nullptr;

    TLog* root = GetRoot();
    // Streams run one after another on the calling thread and share this one record, so changes a
    // stream makes to it are seen by the next.
    for (StreamNode* s = root->m_streams; s; s = s->next) s->stream->Log(&rec);
    std::free(text);
}

// Fields not set here are zero or null, which tells the streams there is no dump, file or root
// error text unless the caller adds them.
static LogRecord BlankRecord(uint32_t level, uint32_t kind, uint64_t indent) {
    LogRecord rec{};
    rec.level = level;
    rec.kind = kind;
    rec.indent = indent;
    rec.message = "";
    return rec;
}

uint32_t TLog::Print(uint32_t level, int32_t delta, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    PrintV(level, delta, fmt, args);
    va_end(args);
    return 0;
}

uint32_t TLog::PrintV(uint32_t level, int32_t delta, const char* fmt, va_list args) {
    // Checked before any formatting, so a masked-out message costs no more than this test.
    if (!Normalize(level)) return 0;
    LogRecord rec = BlankRecord(level, LOGREC_MESSAGE, IndentFor(delta));
    Emit(rec, fmt, args);
    return 0;
}

uint32_t TLog::Dump(uint32_t level, int32_t delta, const void* data, uint64_t size) {
    // The size appears in hexadecimal: 32 bytes give "Dump 0x20 bytes:".
    return DumpFmt(level, delta, data, size, "Dump %#llx bytes:", static_cast<unsigned long long>(size));
}

uint32_t TLog::DumpFmt(uint32_t level, int32_t delta, const void* data, uint64_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    DumpFmtV(level, delta, data, size, fmt, args);
    va_end(args);
    return 0;
}

uint32_t TLog::DumpFmtV(uint32_t level, int32_t delta, const void* data, uint64_t size, const char* fmt,
                        va_list args) {
    if (!Normalize(level)) return 0;
    LogRecord rec = BlankRecord(level, LOGREC_MESSAGE, IndentFor(delta));
    // Only the pointer is stored; the caller's data is read while Emit runs the streams and need
    // not outlive the call.
    rec.dumpData = data;
    rec.dumpSize = size;
    Emit(rec, fmt, args);
    return 0;
}

uint32_t TLog::Trace(uint32_t code, const char* file, uint64_t line) {
    // A null format gives an empty message, so the record carries just code, file and line.
    return TraceFmt(code, file, line, nullptr);
}

uint32_t TLog::TraceFmt(uint32_t code, const char* file, uint64_t line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceFmtV(code, file, line, fmt, args);
    va_end(args);
    return 0;
}

uint32_t TLog::TraceFmtV(uint32_t code, const char* file, uint64_t line, const char* fmt, va_list args) {
    const uint32_t level = TraceLevel();
    if (!(m_mask & level)) return 0;
    LogRecord rec = BlankRecord(level, LOGREC_ERROR, m_indent);
    rec.code = code;
    rec.file = file;
    rec.line = line;
    Emit(rec, fmt, args);
    return 0;
}

uint32_t TLog::TraceRoot(uint32_t code, uint32_t source, const char* text, const char* file, uint64_t line) {
    return TraceRootFmt(code, source, text, file, line, nullptr);
}

uint32_t TLog::TraceRootFmt(uint32_t code, uint32_t source, const char* text, const char* file, uint64_t line,
                            const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    TraceRootFmtV(code, source, text, file, line, fmt, args);
    va_end(args);
    return 0;
}

// Keeps the first error in the root, whichever log of the tree reports it, until ClearLastError.
// If code 5 is followed by code 7, GetLastError still answers 5, and the second is logged without
// its source and text.
uint32_t TLog::TraceRootFmtV(uint32_t code, uint32_t source, const char* text, const char* file, uint64_t line,
                             const char* fmt, va_list args) {
    // Only the first root error of a job is kept; later ones trace as plain errors.
    bool first = false;
    TLog* root = GetRoot();
    {
        // Test and store happen under one lock, so of two threads failing together just one
        // becomes the root error. The lock is dropped before Emit, and slow streams do not hold up
        // other reporters.
        RecursiveLockGuard guard(root->m_lock);
        if (!root->m_errRecorded) {
            root->m_errRecorded = true;
            root->m_errCode = code;
            root->m_errSource = source;
            std::free(root->m_errText);
            // Copied because the caller's text may be gone by the time it is queried. A null text
            // or a failed copy still leaves the code and source recorded.
            root->m_errText = DupText(text);
            first = true;
        }
    }
    // The mask is tested only after recording, so a root error can be queried even when its log
    // prints nothing.
    const uint32_t level = TraceLevel();
    if (!(m_mask & level)) return 0;
    LogRecord rec = BlankRecord(level, first ? LOGREC_ROOTERROR : LOGREC_ERROR, m_indent);
    rec.code = code;
    rec.file = file;
    rec.line = line;
    if (first) {
        rec.source = source;
        rec.rootText = text;
    }
    Emit(rec, fmt, args);
    return 0;
}

// ---- root error ----

api::status_t TLog::GetLastError(uint32_t* code, uint32_t* source) {
    TLog* root = GetRoot();
    RecursiveLockGuard guard(root->m_lock);
    if (!root->m_errRecorded) return api::ERR_NOMATCH;
    if (code) *code = root->m_errCode;
    if (source) *source = root->m_errSource;
    return api::OK;
}

// Meant to be called twice: a null buffer yields the size with ERR_BUFFERTOOSMALL, then a buffer
// of that size gets the text. The size counts the terminator, so "disk" needs 5. An error recorded
// without text gives ERR_NOMATCH here although GetLastError succeeds.
api::status_t TLog::GetLastErrorText(char* buf, uint64_t size, uint64_t* needed) {
    TLog* root = GetRoot();
    RecursiveLockGuard guard(root->m_lock);
    if (!root->m_errRecorded || !root->m_errText) return api::ERR_NOMATCH;
    const uint64_t need = std::strlen(root->m_errText) + 1;
    if (!buf) {
        if (!needed) return api::ERR_INVALIDARG;
        *needed = need;
        return api::ERR_BUFFERTOOSMALL;
    }
    if (size == 0) return api::ERR_INVALIDARG;
    if (needed) *needed = need;
    // Nothing is copied on this path; the text is handed over whole or not at all.
    if (size < need) return api::ERR_BUFFERTOOSMALL;
    std::memcpy(buf, root->m_errText, need);
    return api::OK;
}

void TLog::ClearLastError() {
    // A child never holds a root error itself: clearing through it clears the root's.
    TLog* root = GetRoot();
    RecursiveLockGuard guard(root->m_lock);
    root->m_errRecorded = false;
    root->m_errCode = 0;
    root->m_errSource = 0;
    std::free(root->m_errText);
    root->m_errText = nullptr;
}

// ---- children and module masks ----

uint32_t TLog::MaskForName(const char* name) {
    TLog* root = GetRoot();
    RecursiveLockGuard guard(root->m_lock);
    for (MaskNode* m = root->m_masks; m; m = m->next)
        if (ModulePatternMatches(m->pattern, name)) return m->mask;
    return 0;
}

api::status_t TLog::CreateModuleLog(const char* name, api::ILog** out) {
    // The child starts from the root's mask but from this log's indent.
    return CreateChild(name, GetRoot()->m_mask, m_indent, out);
}

api::status_t TLog::CreateChild(const char* name, uint32_t mask, uint64_t indent, api::ILog** out) {
    if (!out) return api::ERR_INVALIDARG;
    auto* child = new (std::nothrow) TLog(this, name, mask, indent);
    if (!child) return api::ERR_NOMEMORY;
    // Matches the stored name, so one that was too long and became empty finds no entry. A module
    // mask replaces the requested mask entirely; the two are not combined.
    if (uint32_t moduleMask = MaskForName(child->m_name)) child->m_mask = moduleMask;
    *out = child;
    return api::OK;
}

// Takes effect on the root, whose list is the one Emit walks. Order of adding is order of output,
// and a stream added twice gets each record twice.
api::status_t TLog::AddStream(TLogStream* stream) {
    auto* node = new (std::nothrow) StreamNode{nullptr, stream};
    if (!node) return api::ERR_NOMEMORY;
    StreamNode** tail = &m_streams;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return api::OK;
}

void TLog::RemoveStream(TLogStream* stream) {
    // Holding the address of the link rather than the node lets the first entry be unlinked like
    // any other. One entry goes per call.
    for (StreamNode** p = &m_streams; *p; p = &(*p)->next) {
        if ((*p)->stream == stream) {
            StreamNode* dead = *p;
            *p = dead->next;
            delete dead;
            return;
        }
    }
}

// Entries serve the children created through this tree when they are added to the root, where
// MaskForName looks.
api::status_t TLog::AddModuleMask(const char* pattern, uint32_t mask) {
    if (!pattern || !*pattern) return api::ERR_INVALIDARG;
    RecursiveLockGuard guard(m_lock);
    MaskNode** tail = &m_masks;
    // The new pattern is tested as if it were a name: after "net*", both "net*" and "net1" are
    // refused, since the earlier entry would win anyway. Adding "net1" first and "net*" second
    // works, so specific patterns go before general ones.
    for (; *tail; tail = &(*tail)->next)
        if (ModulePatternMatches((*tail)->pattern, pattern)) return api::ERR_ALREADYEXISTS;
    char* copy = DupText(pattern);
    if (!copy) return api::ERR_NOMEMORY;
    auto* node = new (std::nothrow) MaskNode{nullptr, copy, mask};
    if (!node) {
        std::free(copy);
        return api::ERR_NOMEMORY;
    }
    *tail = node;
    return api::OK;
}

api::status_t TLog::RemoveModuleMask(const char* name) {
    if (!name || !*name) return api::ERR_INVALIDARG;
    RecursiveLockGuard guard(m_lock);
    for (MaskNode** p = &m_masks; *p; p = &(*p)->next) {
        // The argument is matched as a name, so "network" removes an entry "net*" if that is the
        // first to match. Later matches stay.
        if (ModulePatternMatches((*p)->pattern, name)) {
            MaskNode* dead = *p;
            *p = dead->next;
            std::free(dead->pattern);
            delete dead;
            return api::OK;
        }
    }
    return api::ERR_INVALIDARG;
}

} // namespace core
