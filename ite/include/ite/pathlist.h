// Path lists (the exclude list and the marks list): NUL-terminated paths,
// ending with an empty one, with "*" and "?" patterns and option letters
// after a carriage return and ":". Each path is normalised to UTF-16.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/strings.h"

namespace ite {

// Entry flags.
inline constexpr uint64_t PE_RECURSIVE = 0x1; // any depth below (bare names, option R)
inline constexpr uint64_t PE_ABSOLUTE = 0x2;
inline constexpr uint64_t PE_PATTERN = 0x4;   // last component holds "*" or "?", or a bare name
inline constexpr uint64_t PE_ROOT = 0x8;
inline constexpr uint64_t PE_OPT_B = 0x10;    // keep the object, drop its data from the bitmap
inline constexpr uint64_t PE_OPT_I = 0x20;
inline constexpr uint64_t PE_OPT_P = 0x40;    // recursion point
inline constexpr uint64_t PE_OPT_S = 0x80;    // skip the name
inline constexpr uint64_t PE_OPTIONS = PE_OPT_B | PE_OPT_I | PE_OPT_P | PE_OPT_S;

struct PathEntry {
    PathEntry* next;
    PathEntry* prev;
    uint64_t zero;
    uint64_t flags;
    uint16_t length;    // UTF-16 units
    uint16_t path[1];   // normalised, NUL-terminated
};

// Normalises units [0, size) (a terminator must lie within them) into out
// (room for size units). ERR_INVALIDVALUE for a bad path, ERR_INVALIDARG for
// a bad option text, ERR_NOFILEEXISTS for a path that names nothing.
// caseFlag: keep the case; otherwise upper-case through sm.
api::status_t NormalisePath(api::IStringManager* sm, const uint16_t* units, uint64_t size, bool caseFlag,
                            uint16_t* out, uint64_t* outLength, uint64_t* flags);
// Option letters (without the ":"): ERR_INVALIDARG for none, an unknown
// letter or a second one of B, I, P, S.
api::status_t ParseListOptions(const uint16_t* letters, uint64_t count, uint64_t* flags);

class PathList {
public:
    PathList() = default;
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;
    ~PathList() { Free(); }

    void Init(api::IMemoryManager* mm, api::IStringManager* sm, api::ILog* log) {
        m_mm = mm;
        m_sm = sm;
        m_log = log;
    }
    void Free();
    // Parses a list text of size bytes (~0: up to its empty path) in one
    // encoding. A bad path is traced ("incorrect path 0x%x") and skipped; the
    // last failure is returned.
    api::status_t Parse(uint32_t encoding, const void* text, uint64_t size, bool caseFlag);
    // Adds one UTF-16 path of length units (not terminated).
    api::status_t AddPath(const uint16_t* units, uint64_t length, bool caseFlag);
    // Every path with its terminator, then one more terminator, as UTF-16
    // into mm memory (freed by the caller); its size in bytes.
    api::status_t Text(uint16_t** out, uint64_t* bytes) const;

    PathEntry* First() const { return m_head; }
    uint32_t Count() const;

private:
    api::status_t Link(uint64_t flags, const uint16_t* path, uint64_t length);

    api::IMemoryManager* m_mm = nullptr;
    api::IStringManager* m_sm = nullptr;
    api::ILog* m_log = nullptr;
    PathEntry* m_head = nullptr;
    PathEntry* m_tail = nullptr;
};

} // namespace ite
