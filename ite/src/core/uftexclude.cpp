// Exclude and mark lists applied to a file tree: resolving entries to names
// and applying the entry's action to what they select.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/filetree.h"

namespace ite {

namespace {
// Selects names in the loaded tree by the paths and masks of an entry list and applies an action
// to them. ApplyExcludeList takes the entries in order and picks an action from each one's option
// flags. MarkPath then resolves the entry's directory through ResolvePath and hands the last
// component to a child walk or a single lookup, both of which end in Apply. Apply records the
// outcome in the name's flags, the object's state bits or the object's nameCount. The two
// estimates read nameCount, so the list has to be applied before them for its exclusions to count.
constexpr uint64_t NAME_UNITS = 256;

// UTF-8 text of UTF-16 units for the log.
const char* Utf8(api::IStringManager* sm, const uint16_t* units, uint64_t n, char* buf, uint64_t size) {
    uint64_t got = 0;
    // Without a string manager, or when the conversion fails, the text is empty, so the result can
    // go straight to a %s.
    if (!sm || sm->Convert(api::ENC_UTF16, units, n, api::ENC_UTF8, buf, size, &got) != api::OK) got = 0;
    buf[got] = 0;
    return buf;
}
} // namespace

api::status_t UFileTree::SetExcludeList(uint32_t encoding, const void* text) {
    return m_excludes.Parse(encoding, text, ~0ull, false);
}

// A null buffer with outSize set asks for the full size in bytes. With a buffer too small for the
// list the status is still OK, and outSize gives the bytes copied.
api::status_t UFileTree::GetExcludeList(void* buffer, uint64_t size, uint64_t* outSize, uint32_t* outEncoding) {
    if (!buffer && !outSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint16_t* text = nullptr;
    uint64_t bytes = 0;
    const api::status_t st = m_excludes.Text(&text, &bytes);
    if (st != api::OK) return st;
    // For the units a,0,b,c,d,0 (12 bytes) and size 11, cut starts at 10 and steps back to 4, just
    // past the first terminator, so only the path a is copied.
    if (buffer && size < bytes) {
        // Only whole paths: back to the last terminator that fits.
        uint64_t cut = size & ~uint64_t(1);
        while (cut >= 2 && text[cut / 2 - 1] != 0) cut -= 2;
        bytes = cut;
    }
    if (buffer) std::memcpy(buffer, text, bytes);
    if (outSize) *outSize = bytes;
    if (outEncoding) *outEncoding = api::ENC_UTF16;
    m_mm->Free(text);
    return api::OK;
}

bool UFileTree::MatchName(const LinkName* name, const uint16_t* pattern, bool caseFlag) {
    uint16_t units[NAME_UNITS + 2];
    const uint64_t n = NameKey(name, units, !caseFlag);
    units[n] = 0;
    return m_sm && m_sm->MatchMask(api::ENC_UTF16, units, pattern, caseFlag ? api::CASE_SENSITIVE : api::CASE_IGNORE) ==
                       api::OK;
}

void UFileTree::Apply(FileLink* link, Action action) {
    LinkName* name = link->name;
    FileInfo* fi = link->info;
    // An excluded name takes no further action, so it is counted once and lowers nameCount once
    // even if several entries select it.
    if (!name || (name->flags & NAME_EXCLUDED)) return;
    char text[4 * NAME_UNITS + 1];
    auto nameText = [&]() {
        uint16_t units[NAME_UNITS + 1];
        return Utf8(m_sm, units, NameKey(name, units, false), text, sizeof text);
    };
    const char* kind = (name->flags & NAME_DIR) ? "dir" : "file";
    switch (action) {
    case Action::Exclude:
        name->flags |= NAME_EXCLUDED;
        ++m_excludeCounter;
        // nameCount is per object: a file with two names drops to 1 when one is excluded and still
        // counts as data; at 0 EstimateExcludes takes it instead.
        if (fi && fi->nameCount) --fi->nameCount;
        break;
    case Action::ExcludeBmp:
        if (m_log) m_log->Print(api::LOG_D1, 8, "s_MarkExcludeBmp: %s %s", kind, nameText());
        // State bits sit on the object, so marking one hard link marks it for its other names too;
        // the NAME_ flags touch this name alone.
        if (fi) fi->state |= FST_NODATA;
        break;
    case Action::MarkI:
        if (fi) fi->state |= FST_OPTION_I;
        break;
    case Action::MarkHash:
        if (fi) fi->state |= FST_HASH_MARKED;
        break;
    case Action::RecursePoint:
        if (!fi || fi->IsDir()) break;
        if (m_log) m_log->Print(api::LOG_D1, 8, "s_MarkRecurcePoint: %s %s", kind, nameText());
        fi->state |= FST_RECURSE;
        break;
    case Action::Skip:
        if (m_log) m_log->Print(api::LOG_D1, 8, "s_MarkSkip: %s %s", kind, nameText());
        name->flags |= NAME_SKIPPED;
        break;
    case Action::SelectWithParents:
        SelectWithParents(link);
        break;
    }
}

void UFileTree::SelectWithParents(FileLink* link) {
    // A marked name ends the climb, which keeps the counter at one per name and stops a loop of
    // parent ids.
    while (link && link->name && !(link->name->flags & NAME_MARKED)) {
        link->name->flags |= NAME_MARKED;
        ++m_markedCounter;
        if (link == m_rootLink || !link->parentId) break;
        link = FindLinkById(link->parentId);
    }
}

void UFileTree::MarkChildren(FileLink* dir, const uint16_t* pattern, bool caseFlag, bool recursive, Action action) {
    WalkChildren(dir, pattern, caseFlag, recursive, action, true);
}

// Both selection walks, without native recursion (trees may be very deep).
// A directory is entered only through the name that owns its child list, so
// a directory hard link or a cycle is never walked twice. whole: a matched
// directory takes its whole subtree (MarkChildren); otherwise only matching
// names get the action (MatchChildren).
void UFileTree::WalkChildren(FileLink* dir, const uint16_t* pattern, bool caseFlag, bool recursive, Action action,
                             bool whole) {
    struct Frame {
        // The sibling to resume at, saved with its level's filter because the level below may run
        // under a different one.
        LinkName* next;
        const uint16_t* pattern;
        bool recursive;
    };
    Frame local[32];
    Frame* stack = local;
    uint64_t depth = 0, capacity = 32;
    AttrRecord* dl = dir && dir->info ? dir->info->DirList() : nullptr;
    LinkName* n = dl ? reinterpret_cast<DirList*>(dl->Payload())->firstChild : nullptr;
    for (;;) {
        if (!n) {
            if (!depth) break;
            const Frame f = stack[--depth];
            n = f.next;
            pattern = f.pattern;
            recursive = f.recursive;
            continue;
        }
        LinkName* name = n;
        n = n->next;
        auto* child = reinterpret_cast<FileLink*>(name->link);
        if (!child || !child->info) continue; // placeholder of id 0
        const bool matched = !pattern || MatchName(name, pattern, caseFlag);
        if (matched) {
            // Only names met by a pattern get this flag, not those taken because a directory above
            // them matched.
            if (pattern) name->flags |= NAME_PATTERN;
            Apply(child, action);
        }
        AttrRecord* sub = child->info->DirList();
        if (!sub || reinterpret_cast<DirList*>(sub->Payload())->own != name) continue;
        const uint16_t* nextPattern = pattern;
        bool nextRecursive = recursive;
        // Below a matched directory the filter is dropped and the walk becomes recursive, even for
        // a non-recursive entry: the mask tmp* takes tmp1/a/b down to b, while src is not entered
        // unless the entry is recursive.
        if (whole && matched) {
            nextPattern = nullptr;
            nextRecursive = true;
        } else if (!recursive) {
            continue;
        }
        if (depth == capacity) {
            auto* grown = static_cast<Frame*>(m_mm->Alloc(capacity * 2 * sizeof(Frame), 0));
            if (!grown) break; // the walk stops short rather than failing without memory
            std::memcpy(grown, stack, depth * sizeof(Frame));
            if (stack != local) m_mm->Free(stack);
            stack = grown;
            capacity *= 2;
        }
        stack[depth++] = {n, pattern, recursive};
        pattern = nextPattern;
        recursive = nextRecursive;
        n = reinterpret_cast<DirList*>(sub->Payload())->firstChild;
    }
    if (stack != local) m_mm->Free(stack);
}

api::status_t UFileTree::ResolvePath(const PathEntry* e, bool caseFlag, FileLink** dir, const uint16_t** last,
                                     uint64_t* lastLength) {
    FileLink* at = m_rootLink;
    if (!at) return api::ERR_NOFILEEXISTS;
    const uint16_t* p = e->path;
    uint64_t n = e->length;
    m_path[0] = '/';
    m_path[1] = 0;
    if (e->flags & PE_ABSOLUTE) {
        ++p;
        --n;
    }
    for (;;) {
        uint64_t c = 0;
        while (c < n && p[c] != '/') ++c;
        if (c == n || !(e->flags & PE_ABSOLUTE)) {
            *dir = at;
            *last = p;
            *lastLength = n;
            return api::OK;
        }
        uint16_t comp[NAME_UNITS + 1];
        const uint64_t k = std::min<uint64_t>(c, NAME_UNITS);
        std::memcpy(comp, p, k * 2);
        comp[k] = 0;
        at = FindChild(at, api::ENC_UTF16, comp, caseFlag, true, false);
        if (!at) return api::ERR_NOFILEEXISTS;
        p += c + 1;
        n -= c + 1;
    }
}

void UFileTree::MatchChildren(FileLink* dir, const uint16_t* pattern, bool caseFlag, bool recursive, Action action) {
    WalkChildren(dir, pattern, caseFlag, recursive, action, false);
}

// The single-name case: one lookup, then the action on the link and, for a directory, on its whole
// subtree. A name excluded earlier ends it at once, so its subtree is not walked again.
void UFileTree::MarkNamed(FileLink* dir, const uint16_t* name, bool caseFlag, Action action) {
    FileLink* l = FindChild(dir, api::ENC_UTF16, name, caseFlag, true, true);
    if (!l || (l->name->flags & NAME_EXCLUDED)) return;
    Apply(l, action);
    if (l->info && l->info->IsDir()) MarkChildren(l, nullptr, caseFlag, true, action);
}

// Differs from MarkPath in the pattern case: a matched directory gets the action but does not pull
// in its contents. A plain name still takes its subtree through MarkNamed. An entry whose
// directory is not found is skipped with OK.
api::status_t UFileTree::MatchPath(const PathEntry* e, bool caseFlag, Action action) {
    if (m_log) {
        char text[1024];
        m_log->Print(api::LOG_T, 6, "MatchPath %s", Utf8(m_sm, e->path, e->length, text, sizeof text));
    }
    FileLink* dir = nullptr;
    const uint16_t* last = nullptr;
    uint64_t lastLength = 0;
    if (ResolvePath(e, caseFlag, &dir, &last, &lastLength) != api::OK) return api::OK;
    uint16_t comp[NAME_UNITS + 1];
    const uint64_t k = std::min<uint64_t>(lastLength, NAME_UNITS);
    std::memcpy(comp, last, k * 2);
    comp[k] = 0;
    if (e->flags & PE_ROOT) MatchChildren(dir, nullptr, caseFlag, true, action);
    else if (e->flags & PE_PATTERN) MatchChildren(dir, comp, caseFlag, e->flags & PE_RECURSIVE, action);
    else MarkNamed(dir, comp, caseFlag, action);
    return api::OK;
}

api::status_t UFileTree::MarkPath(const PathEntry* e, bool caseFlag, Action action) {
    if (m_log) {
        char text[1024];
        m_log->Print(api::LOG_T, 6, "MarkPath %s f=0x%lx", Utf8(m_sm, e->path, e->length, text, sizeof text),
                     static_cast<unsigned long>(e->flags));
    }
    FileLink* dir = nullptr;
    const uint16_t* last = nullptr;
    uint64_t lastLength = 0;
    if (ResolvePath(e, caseFlag, &dir, &last, &lastLength) != api::OK) return api::OK; // names nothing here
    uint16_t comp[NAME_UNITS + 1];
    const uint64_t k = std::min<uint64_t>(lastLength, NAME_UNITS);
    std::memcpy(comp, last, k * 2);
    comp[k] = 0;
    if (e->flags & PE_ROOT) {
        MarkChildren(dir, nullptr, caseFlag, true, action);
    } else if (e->flags & PE_PATTERN) {
        MarkChildren(dir, comp, caseFlag, e->flags & PE_RECURSIVE, action);
    } else {
        MarkNamed(dir, comp, caseFlag, action);
    }
    return api::OK;
}

// The order of entries matters: once a name is excluded, later entries leave its flags alone. If
// an entry has several option flags, the first one tested here wins; with none of them it
// excludes.
api::status_t UFileTree::ApplyExcludeList(bool caseFlag, uint64_t workFlags) {
    for (PathEntry* e = m_excludes.First(); e; e = e->next) {
        api::status_t st;
        if (e->flags & PE_OPT_B) {
            st = MarkPath(e, caseFlag, Action::ExcludeBmp);
        } else if (e->flags & PE_OPT_I) {
            st = MarkPath(e, caseFlag, Action::MarkI);
            // Apply takes one action at a time, so the second mark needs a second walk over the
            // same selection.
            if (st == api::OK && (workFlags & 0x20000)) st = MarkPath(e, caseFlag, Action::MarkHash);
        } else if (e->flags & PE_OPT_P) {
            st = MarkPath(e, caseFlag, Action::RecursePoint);
        } else if (e->flags & PE_OPT_S) {
            st = MarkPath(e, caseFlag, Action::Skip);
        } else {
            st = MarkPath(e, caseFlag, Action::Exclude);
        }
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

namespace {
// Clusters of an object's runs with clusters and of its sparse runs.
void CountRunClusters(const FileInfo* fi, uint64_t* allocated, uint64_t* sparse) {
    // Adds to the caller's totals without clearing them, so they grow from object to object. rl[0]
    // holds the number of entries, which follow directly after it.
    for (const AttrRecord* r = fi->attrs; r; r = r->next) {
        const RunWord* rl = RunListOf(r);
        if (!rl) continue;
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0]; ++i) *(runs[i].first == SPARSE_RUN ? sparse : allocated) += runs[i].length;
    }
}
} // namespace

// Counts files whose nameCount is 0; one with a name left adds nothing. The result comes from the
// run lists, and from the file sizes only if no allocated cluster was found there. With 100
// allocated clusters of 8 sectors it is 800; sparse runs are just logged.
api::status_t UFileTree::EstimateExcludes(uint64_t* sectors) {
    if (!sectors) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_state == TREE_EMPTY) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_log) m_log->Print(api::LOG_T, 6, "EstimateExcludes");
    uint64_t allocated = 0, sparse = 0, bySize = 0;
    ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (fi->nameCount != 0 || fi->IsDir()) return;
        // Rounds up: 10000 bytes in 4096-byte clusters make 3. The test of m_clusterSize guards
        // the division.
        if (!(fi->attributes & 0x40000000u) && m_clusterSize) bySize += (fi->size + m_clusterSize - 1) / m_clusterSize;
        CountRunClusters(fi, &allocated, &sparse);
    });
    if (m_log)
        m_log->Print(api::LOG_T, 6, "Excludes clst=0x%llx sparse=0x%llx clst1=0x%llx",
                     static_cast<unsigned long long>(allocated), static_cast<unsigned long long>(sparse),
                     static_cast<unsigned long long>(bySize));
    *sectors = m_sectorsPerCluster * (allocated ? allocated : bySize);
    return api::OK;
}

// Covers the files that still have a name. Only the count made from file sizes is returned; the
// run totals serve the log.
api::status_t UFileTree::EstimateData(uint64_t targetType, uint64_t targetClusterSize, uint64_t* clusters) {
    if (!clusters || !targetClusterSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_state == TREE_EMPTY) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_log) m_log->Print(api::LOG_T, 6, "EstimateData");
    uint64_t allocated = 0, sparse = 0, bySize = 0;
    ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (fi->nameCount == 0 || fi->IsDir()) return;
        const uint64_t need = (fi->size + targetClusterSize - 1) / targetClusterSize;
        // On a target of another type each name is charged a full copy: 10000 bytes with two names
        // in 4096-byte clusters take 6 clusters there, but 3 on the same type.
        bySize += targetType == m_fsType ? need : need * fi->nameCount;
        CountRunClusters(fi, &allocated, &sparse);
    });
    if (m_log)
        m_log->Print(api::LOG_T, 6, "DataClusters clst=0x%lx sparse=0x%lx clst1=0x%lx",
                     static_cast<unsigned long>(allocated), static_cast<unsigned long>(sparse),
                     static_cast<unsigned long>(bySize));
    *clusters = bySize;
    return api::OK;
}

} // namespace ite
