// Selection bits over a directory's names, and the marks list that selects
// objects for hashing.
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/filetree.h"

namespace ite {

// Applies one numbered operation to the names below a directory, and uses it to prepare a tree for
// a list of marks. Marks live on names while selection lives on the object, so one pass sets marks
// and a later one counts them, turns them into selection or excludes what stayed unmarked. Names
// already excluded are passed over and not descended into. A null directory means the root, and
// one without a list is a success with nothing done.
api::status_t UFileTree::MarkEntries(FileLink* dir, uint32_t operation, bool recursive) {
    if (operation > 6) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!dir) dir = m_rootLink;
    AttrRecord* dl = dir && dir->info ? dir->info->DirList() : nullptr;
    if (!dl) return api::OK;
    // Walked with an explicit stack of names so that deep trees cost no native stack.
    LinkName* stackBuf[64];
    LinkName** stack = stackBuf;
    uint64_t depth = 0, cap = 64;
    LinkName* n = reinterpret_cast<DirList*>(dl->Payload())->firstChild;
    api::status_t st = api::OK;
    for (;;) {
        if (!n) {
            if (!depth) break;
            // The popped name is a directory whose children are finished, so the walk resumes at
            // its next sibling.
            n = stack[--depth]->next;
            continue;
        }
        auto* link = reinterpret_cast<FileLink*>(n->link);
        FileInfo* fi = link ? link->info : nullptr;
        if (!fi || (n->flags & NAME_EXCLUDED)) {
            n = n->next;
            continue;
        }
        switch (operation) {
        case 0: n->flags &= ~NAME_MARKED; break;
        case 1: n->flags |= NAME_MARKED; break;
        case 2:
            if (n->flags & NAME_MARKED) ++m_markedCounter;
            break;
        case 3:
            // The bit goes on the object, so one marked name is enough to select it, whatever its
            // other names carry.
            if (n->flags & NAME_MARKED) fi->state |= FST_SELECTED;
            break;
        case 4:
            // The exclusion test above ran before this bit was set, so this pass still visits the
            // children; later passes stop at the name. That test also keeps a name from being
            // counted twice.
            if (!(n->flags & NAME_MARKED)) {
                n->flags |= NAME_EXCLUDED;
                ++m_excludeCounter;
                if (fi->nameCount) --fi->nameCount;
            }
            break;
        case 5: n->flags ^= NAME_MARKED; break;
        case 6:
            if (fi->nameCount) n->flags &= ~NAME_REMOVED;
            break;
        }
        AttrRecord* sub = recursive ? fi->DirList() : nullptr;
        LinkName* first = sub ? reinterpret_cast<DirList*>(sub->Payload())->firstChild : nullptr;
        // A directory reached again through a further name is not walked twice.
        if (first && reinterpret_cast<DirList*>(sub->Payload())->own == n) {
            // Doubles the stack, first from 64 to 128 names. Only a heap block is freed, as the
            // first stack is the local array.
            if (depth == cap) {
                auto* grown = static_cast<LinkName**>(m_mm->Alloc(cap * 2 * sizeof(LinkName*), 0));
                if (!grown) {
                    st = API_ERR(m_log, api::ERR_NOMEMORY);
                    break;
                }
                for (uint64_t i = 0; i < depth; ++i) grown[i] = stack[i];
                if (stack != stackBuf) m_mm->Free(stack);
                stack = grown;
                cap *= 2;
            }
            stack[depth++] = n;
            n = first;
            continue;
        }
        n = n->next;
    }
    if (stack != stackBuf) m_mm->Free(stack);
    return st;
}

api::status_t UFileTree::ApplyMarksList(uint32_t encoding, const void* text, uint64_t* workFlags) {
    // Dropped before the test for empty text, so an empty list also removes the entries of an
    // earlier one.
    m_marks.Free();
    if (IsEmptyName(encoding, text)) return api::OK;
    api::status_t st = m_marks.Parse(encoding, text, ~0ull, false);
    if (!m_marks.First()) return st;
    // Marks left from an earlier pass are cleared first, since MarkPath is then run only for the
    // listed entries.
    api::status_t failure = MarkEntries(m_rootLink, 0, true);
    for (const PathEntry* e = m_marks.First(); e && failure == api::OK; e = e->next)
        failure = MarkPath(e, false, Action::MarkHash);
    if (failure != api::OK) return API_ERR(m_log, failure);
    // Raised only after every entry was applied. The status returned below is still the one from
    // parsing.
    if (workFlags) *workFlags |= SCAN_HASH_MARKS;
    return st;
}

} // namespace ite
