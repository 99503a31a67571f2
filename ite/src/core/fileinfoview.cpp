/*
 * Gathers a file's attribute records into one view, maps its run list and compares the extents of
 * two files. Load goes through the record chain once and keeps pointers into it, so the view is
 * good only while those records live. The last record, found by Load or SeekLast, is where Append
 * links the next one, and MapVcn keeps a cursor in the view that makes ascending lookups cheap.
 */
#include "ite/fileinfoview.h"
#include <cstring>

namespace ite {

void FileInfoView::Load(FileLink* l) {
    *this = FileInfoView{};
    link = l;
    info = l ? l->info : nullptr;
    if (!info) return;
    for (AttrRecord* r = info->attrs; r; r = r->next) {
        last = r;
        switch (r->tag) {
        case FATR_VALID_SIZE: validSize = r; break;
        case FATR_DATA_RES: dataRes = r; break;
        case FATR_DATA_EXT: dataExt = r; break;
        case FATR_STM_RES:
        // The first stream record wins, as with FATR_EA and FATR_BLOCKID; for the other tags
        // handled here a later record replaces an earlier one.
        case FATR_STM_EXT: if (!stream) stream = r; break;
        case FATR_EA: if (!ea) ea = r; break;
        case FATR_UGM: ugm = r; break;
        case FATR_SLINK: slink = r; break;
        case FATR_RPOINT: rpoint = r; break;
        case FATR_SECURITY: std::memcpy(&secDesc, r->Payload(), sizeof secDesc); break;
        case FATR_OBJECTID: objectId = r; break;
        case FATR_BLOCKID: if (!blockId) blockId = r; break;
        default: break;
        }
    }
}

void FileInfoView::Append(AttrRecord* r) {
    r->next = nullptr;
    if (last) last->next = r;
    else info->attrs = r;
    last = r;
}

void FileInfoView::SeekLast() {
    last = info ? info->attrs : nullptr;
    while (last && last->next) last = last->next;
}

uint64_t FileInfoView::GetCopySize() const {
    if (validSize) {
        uint64_t v;
        std::memcpy(&v, validSize->Payload(), 8);
        return v;
    }
    return info ? info->size : 0;
}

uint64_t FileInfoView::GetClusters(uint64_t clusterSize) const {
    if (!dataExt || !clusterSize) return 0;
    return (GetCopySize() + clusterSize - 1) / clusterSize;
}

// Returns the cluster behind v, or SPARSE_RUN for a hole or past the last run; left gets the
// clusters remaining in the run. With runs of 10 at 500 and 5 at 900, v = 12 passes the first run
// and gives 900 + (12 - 10) = 902, left 3.
uint32_t FileInfoView::MapVcn(uint32_t v, uint32_t* left) {
    // The cursor only moves forward, so a v before passed starts again at dataExt.
    if (!(runRecord && v >= passed)) {
        runRecord = dataExt;
        runIndex = 0;
        passed = 0;
    }
    while (runRecord) {
        const RunWord* rl = RunListOf(runRecord);
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        for (; runIndex < rl[0]; ++runIndex) {
            const RunEntry& r = runs[runIndex];
            if (v < passed + r.length) {
                if (left) *left = passed + r.length - v;
                return r.first == SPARSE_RUN ? SPARSE_RUN : r.first + (v - passed);
            }
            passed += r.length;
        }
        // The list goes on only in a continuation record right after it.
        AttrRecord* next = runRecord->next;
        if (!next || next->tag != FATR_EXT_NEXT) break;
        runRecord = next;
        runIndex = 0;
    }
    runRecord = nullptr;
    runIndex = 0;
    passed = 0;
    if (left) *left = SPARSE_RUN;
    return SPARSE_RUN;
}

// Two files without run lists count as equal; otherwise the records with run lists must match in
// order, tag, size and payload.
bool SameExtents(const FileLink* a, const FileLink* b) {
    auto nextRuns = [](AttrRecord* r) {
        while (r && !RunListOf(r)) r = r->next;
        return r;
    };
    AttrRecord* x = nextRuns(a && a->info ? a->info->attrs : nullptr);
    AttrRecord* y = nextRuns(b && b->info ? b->info->attrs : nullptr);
    while (x && y) {
        if (x->tag != y->tag || x->size != y->size || std::memcmp(x->Payload(), y->Payload(), x->size - 16) != 0)
            return false;
        x = nextRuns(x->next);
        y = nextRuns(y->next);
    }
    return !x && !y;
}

} // namespace ite
