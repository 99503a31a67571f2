// Tree comparison: which files of a new scan differ from an older one.
#include "ite/uftcompare.h"
#include <algorithm>
#include <cstring>
#include <vector>
#include "fslib/fsobject.h"
#include "api/trace.h"

namespace ite {

namespace {

// Compares two loaded file trees, maps changed sectors back to the files that own them, and
// reports the marked entries to a callback. Results are left in the trees themselves: state bits
// on the file infos, comparedId on the links, marks on the names and a marked counter.
// GenClusterMap has to fill the cluster map before MarkModifiedSectors can look anything up in it.
// The FST_MODIFIED bit set there is what the lowest filter bit of EnumFiles tests later.
// CmpFileTree decides by itself what differs, while CmpTree pairs the trees and leaves the verdict
// to a comparator.
constexpr uint32_t DIFF_ATTRIBUTES = 0x40004800;

bool IsRunRecord(const AttrRecord* r) {
    return r->tag == FATR_DATA_EXT || r->tag == FATR_EXT_NEXT || r->tag == FATR_STM_EXT;
}

// Only the records of the first object are walked: what the counterpart has
// beyond them does not count.
bool RunsMatch(const FileInfo* a, const FileInfo* b) {
    if (!a->attrs && !b->attrs) return true;
    // y moves forward through both loops, so run records must come in the same order on both
    // sides. If a holds DATA_EXT, EXT_NEXT and b holds DATA_EXT, STM_EXT, the search for EXT_NEXT
    // steps over STM_EXT, reaches the end and the files differ.
    const AttrRecord* y = b->attrs;
    for (const AttrRecord* x = a->attrs; x; x = x->next) {
        if (!IsRunRecord(x)) continue;
        while (y && y->tag != x->tag) y = y->next;
        if (!y) return false;
        // Sizes are compared first, so memcmp stays within both records; the payload is taken as
        // the record size less 16 bytes.
        if (x->size != y->size || std::memcmp(x->Payload(), y->Payload(), x->size - 16) != 0) return false;
        // Stepping on keeps one counterpart record from matching two records of a.
        y = y->next;
    }
    return true;
}

bool Differs(UFileTree* other, const FileInfo* fi) {
    // Id 0 is taken as the root, whose real id comes from the other tree's root link.
    const uint64_t id = fi->id ? fi->id : (other->GetRootLink() && other->GetRootLink()->info
                                               ? other->GetRootLink()->info->id
                                               : 0);
    FileLink* peer = other->FindLinkById(id);
    const FileInfo* o = peer ? peer->info : nullptr;
    // No counterpart, or one without names, counts as a new file.
    if (!o || o->nameCount == 0) return true;
    if (o->creationTime != fi->creationTime || o->writeTime != fi->writeTime || o->size != fi->size) return true;
    // The XOR leaves the bits that changed and the mask drops those that don't matter: a change of
    // 0x20 alone gives 0 here, a change of 0x800 makes the file differ.
    if ((o->attributes ^ fi->attributes) & DIFF_ATTRIBUTES) return true;
    if (!RunsMatch(fi, o)) return true;
    // Reached with everything equal; this state bit still forces the file into the selection.
    return (fi->state & FST_OPTION_I) != 0;
}

// Returns the first valid-size record, or the full size if there is none. The value is not clamped
// to the file size.
uint64_t ValidSize(const FileInfo* fi) {
    for (const AttrRecord* r = fi->attrs; r; r = r->next) {
        if (r->tag == FATR_VALID_SIZE) {
            uint64_t v;
            std::memcpy(&v, r->Payload(), 8);
            return v;
        }
    }
    return fi->size;
}

} // namespace

api::status_t CmpFileTree(UFileTree* tree, UFileTree* other) {
    api::ILog* log = tree->GetLog();
    if (log) log->Print(api::LOG_T, 6, "UFileTree::CmpFileTree");
    if (tree->GetMessage()) tree->GetMessage()->Print(1, "Cmp volumes...");
    if (!other) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t marked = 0;
    tree->ForEachInfo([&](FileInfo* fi, FileLink*) {
        // Runs before the skip below, so directories and nameless infos lose their upper state
        // bits too: 0x8142 becomes 0x0042.
        fi->state &= 0x00FF;
        if (fi->IsDir() || fi->nameCount == 0 || !fi->attrs) return;
        if (Differs(other, fi)) {
            fi->state |= FST_SELECTED;
            ++marked;
        }
    });
    tree->SetMarkedCounter(marked);
    if (log) log->Print(api::LOG_T, 6, "TotalMarked %d", marked);
    tree->PrintMarkedFiles(nullptr);
    return api::OK;
}

api::status_t GenClusterMap(UFileTree* tree, CClusterMap* map) {
    api::ILog* log = tree->GetLog();
    if (log) log->Print(api::LOG_T, 6, "GenClusterMap");
    api::status_t st = api::OK;
    tree->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        // The callback can't stop the iteration, so after an error the remaining infos fall
        // through here and st keeps the first failure.
        if (st != api::OK || fi->IsDir() || fi->nameCount == 0) return;
        uint32_t position = 0;
        for (const AttrRecord* r = fi->attrs; r && st == api::OK; r = r->next) {
            // Continuation records after a stream record belong to that stream. Going on would add
            // the stream's clusters at positions of the main data.
            if (r->tag == FATR_STM_EXT) break;
            if (r->tag == FATR_DATA_EXT) position = 0;
            else if (r->tag != FATR_EXT_NEXT) continue;
            const RunWord* rl = RunListOf(r);
            const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
            for (uint32_t i = 0; i < rl[0]; ++i) {
                const RunEntry run = runs[i];
                if (run.first != SPARSE_RUN) {
                    bool added = false;
                    st = map->Add(run.first, run.length, link, position, &added);
                    if (st != api::OK) return;
                }
                // Holes get no map entry but still advance the position. Runs of 4 clusters, 2
                // sparse and 3 more are added at positions 0 and 6.
                position += run.length;
            }
        }
    });
    if (st != api::OK) return API_ERR(log, st);
    if (log) log->Print(api::LOG_T, 6, "~GenClusterMap n=%d", map->GetCount());
    return api::OK;
}

// Counts every cluster the sector range touches, even partly. With 8 sectors per cluster and
// cluster 0 at sector 100, sector 110 with count 8 starts 2 sectors into cluster 1, and (2 + 8 +
// 7) / 8 gives 2 clusters.
bool SectorsToClusters(const UFileTree* tree, uint64_t sector, uint64_t count, uint64_t* first, uint64_t* clusters) {
    const uint64_t spc = tree->GetSectorSize() ? tree->GetClusterSize() / tree->GetSectorSize() : 0;
    const uint64_t base = tree->GetCluster0Sector();
    // Also keeps the divisions below from a zero divisor. MarkModifiedSectors takes false as
    // nothing to mark and returns OK.
    if (!spc || sector < base) return false;
    *first = (sector - base) / spc;
    *clusters = ((sector - base) % spc + count + spc - 1) / spc;
    return true;
}

api::status_t MarkModifiedSectors(UFileTree* tree, const CClusterMap* map, uint64_t sector, uint64_t count) {
    uint64_t start = 0, left = 0;
    if (!SectorsToClusters(tree, sector, count, &start, &left) || left == 0) return api::OK;
    api::ILog* log = tree->GetLog();
    const uint64_t cs = tree->GetClusterSize();
    while (left) {
        // The loop relies on getting a run that overlaps the remaining range; otherwise the
        // subtraction from left below would wrap.
        const ClusterRun* run = map->FindByCluster(start, left);
        if (!run) return api::OK;
        uint64_t usable = run->length;
        // A run may begin before the range or after a gap in it. With start 100 and left 20, a run
        // at 90 of length 15 has 5 usable clusters, leaving start 105 and left 15. A next run at
        // 110 skips the gap: left becomes 10.
        if (run->first < start) {
            usable -= start - run->first;
        } else {
            left -= run->first - start;
            start = run->first;
        }
        (void)tree->BuildLinkPath(run->owner, true, "");
        const uint64_t n = usable < left ? usable : left;
        FileInfo* fi = run->owner->info;
        // Cluster index within the file: distance into the run plus the run's own position.
        const uint64_t inFile = start - run->first + run->position;
        if (log)
            log->Print(api::LOG_D2, 10, "Modified foff=0x%llx len=0x%x fsize=0x%llx",
                       static_cast<unsigned long long>(cs * inFile), static_cast<uint32_t>(n * cs),
                       static_cast<unsigned long long>(fi->size));
        fi->state |= FST_MODIFIED;
        if (!(fi->attributes & FA_COMPRESSED)) {
            const uint64_t end = cs * (inFile + n);
            const uint64_t valid = ValidSize(fi);
            // Affects the log alone. With 4096-byte clusters a valid size of 5000 rounds to 8192,
            // so a run ending at 12288 is reported. cs can't be zero here, because
            // SectorsToClusters would have refused the range.
            const uint64_t rounded = (valid + cs - 1) / cs * cs;
            if (rounded < end && log)
                log->Print(api::LOG_D3, 12, "Not valid size 0x%llx/0x%llx bend 0x%llx",
                           static_cast<unsigned long long>(valid), static_cast<unsigned long long>(rounded),
                           static_cast<unsigned long long>(end));
        }
        start += n;
        left -= n;
    }
    return api::OK;
}

namespace {

// Among other's names of the object id, the one linked back to ownId.
FileLink* LinkedPartner(UFileTree* other, uint64_t id, uint64_t ownId) {
    // Names of one object are neighbours in the id order, and the walk goes forward only, so it
    // depends on starting at the first of them. The first other id ends it.
    FileLink* l = other->FindLinkById(id);
    for (api::RbNode* n = l ? &l->byId : nullptr; n; n = api::RbNext(n)) {
        FileLink* c = UFileTree::LinkOfId(n);
        if (!c->info || c->info->id != id) break;
        if (c->comparedId == ownId) return c;
    }
    return nullptr;
}

} // namespace

api::status_t CmpTree(UFileTree* tree, UFileTree* other, TreeComparator compare, void* context) {
    api::ILog* log = tree->GetLog();
    if (log) log->Print(api::LOG_T, 6, "CmpTree");
    if (!other || !compare) return API_ERR(log, api::ERR_INVALIDARG);
    // Zero means no partner, so links from an earlier comparison must go from both trees before
    // LinkSubdirs runs.
    tree->ForEachLink([](FileLink* l) { l->comparedId = 0; });
    other->ForEachLink([](FileLink* l) { l->comparedId = 0; });
    api::status_t st = tree->MarkEntries(nullptr, 1, true);
    if (st == api::OK) st = tree->LinkSubdirs(other, tree->GetRootLink(), other->GetRootLink(), true, false);
    if (st != api::OK) return API_ERR(log, st);
    if (log) log->Print(api::LOG_T, 6, "CmpTree begin");
    // Reset so that the second marking pass yields the total for the progress display.
    tree->SetMarkedCounter(0);
    st = tree->MarkEntries(nullptr, 2, true);
    if (st != api::OK) return API_ERR(log, st);
    api::IMessage* msg = tree->GetMessage();
    if (msg) {
        const uint64_t total = tree->GetMarkedCounter();
        (void)msg->SetTotal(0, &total, "Cmp file trees...");
    }
    // Walks this tree alone: objects found only in other are not passed to compare. A null partner
    // tells the comparator that no linked counterpart was found.
    tree->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        FileLink* partner = link->comparedId ? LinkedPartner(other, link->comparedId, fi->id) : nullptr;
        if (compare(context, link, partner)) {
            (void)tree->BuildLinkPath(link, true, "");
            if (partner) (void)other->BuildLinkPath(partner, true, "");
        }
        if (msg) {
            const uint64_t one = 1;
            msg->AddPos(&one);
        }
    });
    return api::OK;
}

namespace {

// State of one enumeration. info is a single buffer refilled for each reported entry, so a
// callback must copy what it wants to keep; scratch starts at 0 and lasts for the whole walk.
struct EnumWalk {
    UFileTree* tree;
    void* context;
    EnumCallback callback;
    uint32_t filter;
    VORN::FSObjectInfo info;
    uint32_t scratch = 0;
};

// The bits combine as AND: 5 passes modified non-directories, while 12 passes nothing, since no
// entry is both directory and not.
bool PassesFilter(uint32_t filter, const LinkName* name, const FileInfo* fi) {
    if ((filter & 1) && !(fi->state & FST_MODIFIED)) return false;
    if ((filter & 2) && !(fi->state & FST_RECURSE)) return false;
    const bool dir = fi->IsDir();
    if ((filter & 4) && dir) return false;
    if ((filter & 8) && !dir) return false;
    (void)name;
    return true;
}

// Translates internal state bits to callback flags: state 0x0480 gives 0x0104, plus 1 if the name
// has NAME_PATTERN.
uint32_t EnumFlags(const LinkName* name, const FileInfo* fi) {
    static const uint16_t kStateBits[][2] = {{0x0040, 0x0002}, {0x0080, 0x0004}, {0x0400, 0x0100},
                                            {0x0800, 0x0200}, {0x1000, 0x0400}, {0x2000, 0x1000},
                                            {0x4000, 0x2000}, {0x8000, 0x4000}};
    uint32_t flags = (name->flags & NAME_PATTERN) ? 1 : 0;
    for (const auto& b : kStateBits)
        if (fi->state & b[0]) flags |= b[1];
    return flags;
}

api::status_t Report(EnumWalk& w, FileLink* dirLink, LinkName* name, FileLink* link) {
    const FileInfo* fi = link->info;
    if (w.filter && !PassesFilter(w.filter, name, fi)) return api::OK;
    VORN::FSObjectInfo& info = w.info;
    std::memset(&info, 0, sizeof info);
    info.id = fi->id;
    info.creationTime = fi->creationTime;
    info.writeTime = fi->writeTime;
    info.changeTime = fi->changeTime;
    info.attributes = fi->attributes;
    info.linkCount = fi->nameCount;
    if (!fi->IsDir()) info.dataSize = fi->size;
    const uint32_t unit = name->Unit();
    // Longer names are cut to 256 units, and the cut length is the one reported. Two-byte units
    // make that at most 512 bytes to copy.
    const uint16_t length = std::min<uint16_t>(name->length, 256);
    info.longNameLength = length;
    info.longNameEncoding = unit == 2 ? 2 : 1;
    std::memcpy(info.longName, name->Chars(), uint64_t(length) * unit);
    const uint64_t parent = dirLink && dirLink->info ? dirLink->info->id : 0;
    const int32_t r = w.callback(w.context, w.tree->GetCurPath(), &info, parent, EnumFlags(name, fi), &w.scratch);
    // A nonzero callback result ends the walk and becomes the status of EnumFiles.
    if (r) return API_ERR(w.tree->GetLog(), static_cast<api::status_t>(r));
    return api::OK;
}

// Depth first, in each directory's child order, without native recursion.
api::status_t WalkMarked(EnumWalk& w, FileLink* root) {
    struct Frame {
        FileLink* dir;
        LinkName* next;
    };
    std::vector<Frame> stack;
    AttrRecord* dl = root && root->info ? root->info->DirList() : nullptr;
    FileLink* dir = root;
    LinkName* n = dl ? reinterpret_cast<DirList*>(dl->Payload())->firstChild : nullptr;
    for (;;) {
        if (!n) {
            if (stack.empty()) return api::OK;
            // One pop for each directory entered, matching the AppendCurPath made before its frame
            // was pushed.
            w.tree->PopCurPath();
            dir = stack.back().dir;
            n = stack.back().next;
            stack.pop_back();
            continue;
        }
        LinkName* name = n;
        n = n->next;
        auto* link = reinterpret_cast<FileLink*>(name->link);
        if (!link || !link->info) continue;
        // The mark governs reporting alone; an unmarked directory is still entered, as marked
        // names may lie below it.
        if (name->flags & NAME_MARKED) {
            const api::status_t st = Report(w, dir, name, link);
            if (st != api::OK) return st;
        }
        AttrRecord* sub = link->info->DirList();
        // A directory is entered only through the name its list calls its own, so a second name
        // for it doesn't repeat the subtree.
        if (!sub || reinterpret_cast<DirList*>(sub->Payload())->own != name) continue;
        // If the path can't take the name, the subtree is skipped before a frame is pushed, which
        // keeps pushes and pops paired.
        if (!w.tree->AppendCurPath(name)) continue;
        stack.push_back({dir, n});
        dir = link;
        n = reinterpret_cast<DirList*>(sub->Payload())->firstChild;
    }
}

} // namespace

api::status_t EnumFiles(UFileTree* tree, void* context, EnumCallback callback, uint32_t encoding,
                        const void* pathList, uint32_t filter) {
    api::ILog* log = tree->GetLog();
    if (!callback) return API_ERR(log, api::ERR_INVALIDARG);
    tree->SetCurPathRoot();
    api::IInterface* reg = tree->GetProvider();
    PathList list;
    list.Init(tree->GetMemoryManager(),
              reg ? static_cast<api::IStringManager*>(reg->GetInterface(api::IID_STRING_MANAGER)) : nullptr, log);
    api::status_t st = pathList ? list.Parse(encoding, pathList, ~0ull, false) : api::OK;
    if (st != api::OK) return API_ERR(log, st);
    // A null or empty path list falls to the else branch, which marks through MarkEntries instead
    // of matching paths.
    if (list.First()) {
        // Old marks must go first, because the matches below only add to them.
        tree->ForEachLink([](FileLink* l) {
            if (l->name) l->name->flags &= ~NAME_MARKED;
        });
        tree->SetMarkedCounter(0);
        for (const PathEntry* e = list.First(); e && st == api::OK; e = e->next)
            st = tree->MatchPath(e, false, UFileTree::Action::SelectWithParents);
        if (st != api::OK) return API_ERR(log, st);
    } else {
        st = tree->MarkEntries(nullptr, 1, true);
        if (st != api::OK) return API_ERR(log, st);
    }
    EnumWalk w{tree, context, callback, filter, {}, 0};
    st = WalkMarked(w, tree->GetRootLink());
    // Puts the path back to the root even when the callback stopped the walk deep in the tree.
    tree->SetCurPathRoot();
    return st;
}

} // namespace ite
