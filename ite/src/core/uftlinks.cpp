// Look-ups between links of one object and of a compared tree, kept bytes
// after run lists, and the dump of selected names.
#include <cstring>
#include "ite/fileinfoview.h"
#include "ite/filetree.h"

namespace ite {

// Answers questions about a scanned tree from its own records. Small content can sit in an
// attribute record behind its run list: it starts after the count word and that many run entries,
// and is returned as a pointer into the record only if the scan kept small data, the file is
// neither compressed nor encrypted, and the record's size covers the wanted length. Partner links
// are found by walking neighbours in the index by id, where links of one object lie side by side.
const uint8_t* UFileTree::GetRunTailData(const FileInfo* info, const AttrRecord* r, uint64_t length) const {
    if (!info || !r || !length || !(m_scanFlags & SCAN_SMALL_DATA)) return nullptr;
    if (info->attributes & (FA_COMPRESSED | FA_ENCRYPTED)) return nullptr;
    const RunWord* rl = RunListOf(r);
    if (!rl) return nullptr;
    const auto* tail = reinterpret_cast<const uint8_t*>(rl + 1) + uint64_t(rl[0]) * sizeof(RunEntry);
    const auto* end = reinterpret_cast<const uint8_t*>(r) + r->size;
    if (tail > end || uint64_t(end - tail) < length) return nullptr;
    return tail;
}

// One id may have several links in the compared tree, so the walk goes on over neighbours with
// that id until one points back. With id 5 and comparedId 9 here, it returns a link of id 9 whose
// comparedId is 5, or null.
FileLink* UFileTree::FindPeerLink(UFileTree* compared, FileLink* link) {
    if (!compared || !link || !link->info || !link->comparedId) return nullptr;
    const uint64_t want = link->info->id;
    FileLink* l = compared->FindLinkById(link->comparedId);
    for (api::RbNode* n = l ? &l->byId : nullptr; n; n = api::RbNext(n)) {
        FileLink* c = LinkOfId(n);
        if (c->info->id != link->comparedId) break;
        if (c->comparedId == want) return c;
    }
    return nullptr;
}

FileLink* UFileTree::FindComparedLink(FileLink* link) {
    if (!link || !link->info) return nullptr;
    if (link->comparedId) return link;
    const uint64_t id = link->info->id;
    // Such a node holds its own address as parent, so it has no neighbours to walk.
    if (link->byId.parentColor == reinterpret_cast<uintptr_t>(&link->byId)) return nullptr; // in no index
    // The link may stand anywhere within the group of equal ids, so both directions are searched.
    for (api::RbNode* n = api::RbPrev(&link->byId); n && LinkOfId(n)->info->id == id; n = api::RbPrev(n))
        if (LinkOfId(n)->comparedId) return LinkOfId(n);
    for (api::RbNode* n = api::RbNext(&link->byId); n && LinkOfId(n)->info->id == id; n = api::RbNext(n))
        if (LinkOfId(n)->comparedId) return LinkOfId(n);
    return nullptr;
}

// Compares the mappings from cluster 0 and counts the shared start. If both begin at the same
// cluster with runs of 8 and 5, v becomes 5 and the loop stops; with 4096-byte clusters the result
// is 20480.
uint64_t UFileTree::CommonExtentBytes(FileInfoView& a, FileInfoView& b) {
    uint64_t v = 0;
    for (;;) {
        uint32_t la = 0, lb = 0;
        const uint32_t ca = a.MapVcn(static_cast<uint32_t>(v), &la);
        const uint32_t cb = b.MapVcn(static_cast<uint32_t>(v), &lb);
        if (la == SPARSE_RUN || lb == SPARSE_RUN || ca != cb) break;
        const uint64_t n = la < lb ? la : lb;
        v += n;
        if (la != lb || v >= SPARSE_RUN) break; // the runs part here
    }
    return v * m_clusterSize;
}

void UFileTree::PrintMarkedFiles(FileLink* dir) {
    if (!m_log) return;
    // Only the outermost call passes null; the recursion passes a directory and relies on the
    // current path already naming it.
    if (!dir) {
        m_log->Print(api::LOG_I, 4, "PrintMarkedFiles");
        dir = m_rootLink;
        SetCurPathRoot();
    }
    AttrRecord* dl = dir && dir->info ? dir->info->DirList() : nullptr;
    if (!dl) return;
    char path[1024];
    uint64_t got = 0;
    uint64_t n = 0;
    while (m_path[n]) ++n;
    if (!m_sm || m_sm->Convert(api::ENC_UTF16, m_path, n, api::ENC_UTF8, path, sizeof path, &got) != api::OK) got = 0;
    path[got] = 0;
    for (LinkName* c = reinterpret_cast<DirList*>(dl->Payload())->firstChild; c; c = c->next) {
        auto* l = reinterpret_cast<FileLink*>(c->link);
        if (!l || !l->info) continue;
        const FileInfo* fi = l->info;
        const char* tag = (fi->state & FST_SELECTED) ? "Marked" : (fi->state & FST_DEDUP_MARKED) ? "DedupMarked" : nullptr;
        if (tag)
            m_log->Print(api::LOG_I, 4, "%s %s id=0x%llx nfl=0x%x fl=0x%x size=0x%llx %s %.*s", tag,
                         fi->IsDir() ? "dir " : "file", static_cast<unsigned long long>(fi->id), c->flags, fi->state,
                         static_cast<unsigned long long>(fi->size), path,
                         (c->flags & NAME_UTF16) ? 0 : static_cast<int>(c->length), c->Chars());
    }
    // A second pass keeps a directory's own entries together in the log. Each successful
    // AppendCurPath is undone by PopCurPath, so the path is right again for the next sibling.
    for (LinkName* c = reinterpret_cast<DirList*>(dl->Payload())->firstChild; c; c = c->next) {
        auto* l = reinterpret_cast<FileLink*>(c->link);
        if (!l || !l->info || !l->info->IsDir() || !AppendCurPath(c)) continue;
        PrintMarkedFiles(l);
        PopCurPath();
    }
}

} // namespace ite
