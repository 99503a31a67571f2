// Tree comparison: which files of a new scan differ from an older one.
#include "ite/uftcompare.h"
#include <cstring>
#include "api/trace.h"

namespace ite {

namespace {

constexpr uint32_t DIFF_ATTRIBUTES = 0x40004800;

bool IsRunRecord(const AttrRecord* r) {
    return r->tag == FATR_DATA_EXT || r->tag == FATR_EXT_NEXT || r->tag == FATR_STM_EXT;
}

// Only the records of the first object are walked: what the counterpart has
// beyond them does not count.
bool RunsMatch(const FileInfo* a, const FileInfo* b) {
    if (!a->attrs && !b->attrs) return true;
    const AttrRecord* y = b->attrs;
    for (const AttrRecord* x = a->attrs; x; x = x->next) {
        if (!IsRunRecord(x)) continue;
        while (y && y->tag != x->tag) y = y->next;
        if (!y) return false;
        if (x->size != y->size || std::memcmp(x->Payload(), y->Payload(), x->size - 16) != 0) return false;
        y = y->next;
    }
    return true;
}

bool Differs(UFileTree* other, const FileInfo* fi) {
    const uint64_t id = fi->id ? fi->id : (other->GetRootLink() && other->GetRootLink()->info
                                               ? other->GetRootLink()->info->id
                                               : 0);
    FileLink* peer = other->FindLinkById(id);
    const FileInfo* o = peer ? peer->info : nullptr;
    if (!o || o->nameCount == 0) return true;
    if (o->creationTime != fi->creationTime || o->writeTime != fi->writeTime || o->size != fi->size) return true;
    if ((o->attributes ^ fi->attributes) & DIFF_ATTRIBUTES) return true;
    if (!RunsMatch(fi, o)) return true;
    return (fi->state & FST_OPTION_I) != 0;
}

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
        if (st != api::OK || fi->IsDir() || fi->nameCount == 0) return;
        uint32_t position = 0;
        for (const AttrRecord* r = fi->attrs; r && st == api::OK; r = r->next) {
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
                position += run.length;
            }
        }
    });
    if (st != api::OK) return API_ERR(log, st);
    if (log) log->Print(api::LOG_T, 6, "~GenClusterMap n=%d", map->GetCount());
    return api::OK;
}

bool SectorsToClusters(const UFileTree* tree, uint64_t sector, uint64_t count, uint64_t* first, uint64_t* clusters) {
    const uint64_t spc = tree->GetSectorSize() ? tree->GetClusterSize() / tree->GetSectorSize() : 0;
    const uint64_t base = tree->GetCluster0Sector();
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
        const ClusterRun* run = map->FindByCluster(start, left);
        if (!run) return api::OK;
        uint64_t usable = run->length;
        if (run->first < start) {
            usable -= start - run->first;
        } else {
            left -= run->first - start;
            start = run->first;
        }
        (void)tree->BuildLinkPath(run->owner, true, "");
        const uint64_t n = usable < left ? usable : left;
        FileInfo* fi = run->owner->info;
        const uint64_t inFile = start - run->first + run->position;
        if (log)
            log->Print(api::LOG_D2, 10, "Modified foff=0x%llx len=0x%x fsize=0x%llx",
                       static_cast<unsigned long long>(cs * inFile), static_cast<uint32_t>(n * cs),
                       static_cast<unsigned long long>(fi->size));
        fi->state |= FST_MODIFIED;
        if (!(fi->attributes & FA_COMPRESSED)) {
            const uint64_t end = cs * (inFile + n);
            const uint64_t valid = ValidSize(fi);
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

} // namespace ite
