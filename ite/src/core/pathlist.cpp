/*
 * Turns a block of zero-terminated path strings into a doubly linked list of normalised, distinct
 * entries, and can write the paths out again as one UTF-16 block. Parse cuts the text into paths,
 * AddPath copies a path into scratch memory, NormalisePath resolves it and reads its option
 * letters, and Link stores the result. Absolute paths are appended and bare names are put in
 * front, so a walk from the head meets the names first. Entries belong to the list and come from
 * its memory manager, which must be set before paths are added.
 */
#include "ite/pathlist.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"

namespace ite {

namespace {
constexpr uint16_t CR = 0x0D;
bool IsDot(const uint16_t* c, uint64_t n) { return n == 1 && c[0] == '.'; }
bool IsDotDot(const uint16_t* c, uint64_t n) { return n == 2 && c[0] == '.' && c[1] == '.'; }
} // namespace

// R may be repeated and combined with the others, but of B, I, P and S just one letter is
// accepted, in either case. So "rb" passes, while "bs" and even "bb" fail. The bits are gathered
// locally and merged into *flags at the end, which leaves the caller's flags untouched on an
// error.
api::status_t ParseListOptions(const uint16_t* letters, uint64_t count, uint64_t* flags) {
    if (!letters || count == 0) return api::ERR_INVALIDARG;
    uint64_t f = 0;
    bool oneOption = false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t bit;
        switch (letters[i]) {
        case 'R': case 'r': f |= PE_RECURSIVE | PE_PATTERN; continue;
        case 'B': case 'b': bit = PE_OPT_B; break;
        case 'I': case 'i': bit = PE_OPT_I; break;
        case 'P': case 'p': bit = PE_OPT_P; break;
        case 'S': case 's': bit = PE_OPT_S; break;
        default: return api::ERR_INVALIDARG;
        }
        if (oneOption) return api::ERR_INVALIDARG;
        oneOption = true;
        f |= bit;
    }
    *flags |= f;
    return api::OK;
}

// Builds the result component by component in out, which must be separate from in and hold size
// units: "/a" briefly grows to "/a/" before the last slash is cut. size counts the terminator.
// outLength and flags are written on success only, but out may hold partial text after a failure.
api::status_t NormalisePath(api::IStringManager* sm, const uint16_t* in, uint64_t size, bool caseFlag,
                            uint16_t* out, uint64_t* outLength, uint64_t* flags) {
    uint64_t end = 0;
    while (end < size && in[end]) ++end;
    if (end == size) return api::ERR_INVALIDVALUE; // no terminator
    uint64_t optionAt = end;
    // The first CR with something after it starts the options, as in "/dir", CR, ":rb". A CR that
    // is the very last unit stays part of the path.
    for (uint64_t i = 0; i < end; ++i)
        if (in[i] == CR && i + 1 < end) {
            optionAt = i;
            break;
        }
    const bool absolute = end > 0 && in[0] == '/';
    bool pattern = false;
    uint64_t n = 0;          // units in out
    uint64_t compStart = 0;  // start of the current component in out
    // Tells "/a/..", which ends up naming nothing, from a plain "/", which names the root. Both
    // leave just one unit in out.
    bool emptied = false;    // ".." took the path back to nothing
    if (absolute) {
        out[n++] = '/';
        compStart = n;
    }
    // Closes the component [compStart, n): "." goes, ".." takes the one before with it.
    auto closeComponent = [&]() -> api::status_t {
        const uint64_t len = n - compStart;
        if (IsDot(out + compStart, len)) {
            n = compStart;
        } else if (IsDotDot(out + compStart, len)) {
            const uint64_t top = absolute ? 1 : 0;
            if (compStart <= top) return api::ERR_INVALIDVALUE; // above the root
            // For "/a/b/.." compStart is 5, so prev starts at 4 and walks back to 3, just behind
            // the slash after "a". That leaves "/a/", ready for the next component.
            uint64_t prev = compStart - 1;                      // the slash before ".."
            while (prev > top && out[prev - 1] != '/') --prev;
            n = prev;
            emptied = n == top;
        } else if (n > compStart) {
            emptied = false;
            if (absolute) out[n++] = '/';
        }
        compStart = n;
        return api::OK;
    };
    for (uint64_t i = absolute ? 1 : 0; i < optionAt; ++i) {
        const uint16_t c = in[i];
        if (c == '/') {
            // A slash is refused in a relative name, after a wildcard and after an empty
            // component. Wildcards can therefore stand only in the last component, and "//" is an
            // error.
            if (!absolute || pattern || n == compStart) return api::ERR_INVALIDVALUE;
            const api::status_t st = closeComponent();
            if (st != api::OK) return st;
            continue;
        }
        if (c == '*' || c == '?') pattern = true;
        out[n++] = caseFlag || !sm ? c : sm->UpCaseChar(c);
    }
    // The last component has no slash behind it, so the loop has not closed it yet; without this a
    // final "." or ".." would stay in the text.
    if (n > compStart) {
        const api::status_t st = closeComponent();
        if (st != api::OK) return st;
    }
    if (absolute && n > 1 && out[n - 1] == '/') --n; // trailing slash
    if (n == (absolute ? 1u : 0u) && emptied) return api::ERR_NOFILEEXISTS;
    if (n == 0) return api::ERR_NOFILEEXISTS;
    uint64_t f;
    // A bare name has no place in the tree, so it is matched as a recursive pattern even without
    // wildcards or an R option.
    if (!absolute) f = PE_RECURSIVE | PE_PATTERN;
    else f = PE_ABSOLUTE | (pattern ? PE_PATTERN : 0) | (n == 1 ? PE_ROOT : 0);
    if (optionAt < end) {
        // The options need the colon and at least one letter: CR and ":" alone reach
        // ParseListOptions with a count of 0 and fail.
        if (in[optionAt + 1] != ':') return api::ERR_INVALIDARG;
        const api::status_t st = ParseListOptions(in + optionAt + 2, end - optionAt - 2, &f);
        if (st != api::OK) return st;
    }
    out[n] = 0;
    *outLength = n;
    *flags = f;
    return api::OK;
}

void PathList::Free() {
    while (m_head) {
        PathEntry* e = m_head;
        // The link is read before the entry that holds it is freed.
        m_head = e->next;
        m_mm->Free(e);
    }
    m_tail = nullptr;
}

uint32_t PathList::Count() const {
    uint32_t n = 0;
    for (PathEntry* e = m_head; e; e = e->next) ++n;
    return n;
}

// Stores a copy of the path unless the same text is already there. A duplicate counts as success,
// and the flags of the entry added first stay as they are. The comparison is by units, so case
// matters unless NormalisePath has folded it.
api::status_t PathList::Link(uint64_t flags, const uint16_t* path, uint64_t length) {
    for (PathEntry* e = m_head; e; e = e->next)
        if (e->length == length && std::memcmp(e->path, path, length * 2) == 0) return api::OK;
    auto* e = static_cast<PathEntry*>(m_mm->Alloc(sizeof(PathEntry) + length * 2, api::MEM_ZERO));
    if (!e) return API_ERR(m_log, api::ERR_NOMEMORY);
    e->flags = flags;
    // Fits because AddPath refuses anything above 0xFFFE units and normalising does not lengthen a
    // path.
    e->length = static_cast<uint16_t>(length);
    std::memcpy(e->path, path, length * 2);
    if (flags & PE_ABSOLUTE) {
        e->prev = m_tail;
        if (m_tail) m_tail->next = e;
        else m_head = e;
        m_tail = e;
    } else {
        e->next = m_head;
        if (m_head) m_head->prev = e;
        else m_tail = e;
        m_head = e;
    }
    return api::OK;
}

api::status_t PathList::AddPath(const uint16_t* units, uint64_t length, bool caseFlag) {
    if (!m_mm) return api::ERR_INVALIDARG;
    if (length > 0xFFFE) return api::ERR_INVALIDVALUE;
    // One block serves both halves: length + 1 units for the terminated input and as many for the
    // normalised output.
    auto* buf = static_cast<uint16_t*>(m_mm->Alloc((length + 1) * 2 * 2, 0));
    if (!buf) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint16_t* in = buf;
    uint16_t* out = buf + length + 1;
    std::memcpy(in, units, length * 2);
    in[length] = 0;
    uint64_t n = 0, flags = 0;
    api::status_t st = NormalisePath(m_sm, in, length + 1, caseFlag, out, &n, &flags);
    if (st == api::OK) st = Link(flags, out, n);
    else if (st == api::ERR_NOFILEEXISTS) st = api::OK; // names nothing: dropped
    m_mm->Free(buf);
    return st;
}

// A path that fails is logged and skipped, and the rest of the list is still added, so an error
// result does not mean an empty list. The last such error is returned. Running out of memory for
// the unit buffer ends the parse at once.
api::status_t PathList::Parse(uint32_t encoding, const void* text, uint64_t size, bool caseFlag) {
    if (!text || !m_mm) return api::OK;
    const uint32_t enc = encoding & api::ENC_MASK;
    const uint64_t unit = (enc == api::ENC_UTF16 || enc == api::ENC_UTF16_ALT) ? 2 : 1;
    const auto* base = static_cast<const uint8_t*>(text);
    api::status_t last = api::OK;
    uint64_t at = 0;
    for (;;) {
        // The path's length, bounded by the list's size.
        uint64_t len = 0;
        bool terminated = false;
        // A size of ~0 means the length is unknown, and then only the closing empty path stops the
        // scan. With a known size, a list of "/a" and one zero adds "/a" but returns
        // ERR_INVALIDVALUE, because the empty path is missing.
        while (size == ~0ull || at + (len + 1) * unit <= size) {
            uint16_t u;
            if (unit == 2) std::memcpy(&u, base + at + len * 2, 2);
            else u = base[at + len];
            if (!u) {
                terminated = true;
                break;
            }
            ++len;
        }
        if (len == 0 && terminated) break; // the empty path ends the list
        api::status_t st;
        uint64_t consumed = (len + 1) * unit;
        if (!terminated) {
            st = api::ERR_INVALIDVALUE;
        } else if (unit == 2) {
            auto* units = static_cast<uint16_t*>(m_mm->Alloc(len * 2 + 2, 0));
            if (!units) return API_ERR(m_log, api::ERR_NOMEMORY);
            // The text may start at an odd address, so the units are copied to an aligned buffer
            // before they are read as uint16_t.
            std::memcpy(units, base + at, len * 2);
            st = AddPath(units, len, caseFlag);
            m_mm->Free(units);
        } else {
            uint64_t need = 0;
            // The first call has no buffer and only asks for the length, so ERR_BUFFERTOOSMALL is
            // an expected answer here.
            st = m_sm ? m_sm->Convert(enc, base + at, len, api::ENC_UTF16, nullptr, 0, &need) : api::ERR_NOSERVICE;
            if (st == api::ERR_BUFFERTOOSMALL || st == api::OK) {
                auto* units = static_cast<uint16_t*>(m_mm->Alloc(need * 2 + 2, 0));
                if (!units) return API_ERR(m_log, api::ERR_NOMEMORY);
                uint64_t got = 0;
                st = m_sm->Convert(enc, base + at, len, api::ENC_UTF16, units, need + 1, &got);
                if (st == api::OK) st = AddPath(units, got, caseFlag);
                m_mm->Free(units);
            }
        }
        if (st != api::OK) {
            last = API_ERR_FMT(m_log, st, "incorrect path 0x%x", static_cast<unsigned>(at));
            // Without a terminator there is no known start for a next path.
            if (!terminated) break;
        }
        at += consumed;
    }
    if (m_log) {
        const uint64_t dumped = size == ~0ull ? at + unit : std::min<uint64_t>(size, at + unit);
        (void)m_log->DumpFmt(api::LOG_D1, 8, text, dumped, "Parsed list dump [%x]", static_cast<unsigned>(dumped));
    }
    return last;
}

// Writes the paths in list order, without their options. The caller takes over the block, which
// comes from the list's memory manager.
api::status_t PathList::Text(uint16_t** out, uint64_t* bytes) const {
    // Starts at 1 for the empty path that closes the list: "/a" and "/bc" need 1 + 3 + 4 = 8
    // units, or 16 bytes. The zeroed allocation supplies the terminators.
    uint64_t units = 1;
    for (PathEntry* e = m_head; e; e = e->next) units += e->length + 1u;
    auto* t = static_cast<uint16_t*>(m_mm->Alloc(units * 2, api::MEM_ZERO));
    if (!t) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t at = 0;
    for (PathEntry* e = m_head; e; e = e->next) {
        std::memcpy(t + at, e->path, e->length * 2u);
        at += e->length + 1u;
    }
    *out = t;
    *bytes = units * 2;
    return api::OK;
}

} // namespace ite
