// Deduplication across two scans of a volume: block records taken over from
// an earlier tree for files that did not change, and the objects that did
// change marked in both trees.
#include <cstring>
#include "api/trace.h"
#include "ite/dedup.h"
#include "ite/fileinfoview.h"
#include "dedupio.h"

namespace ite {

namespace {
// General bit for a change. CompareTree sets it along with one bit that tells the kind, and MarkUp
// sets it alone on directories.
constexpr uint16_t FST_CHANGED = 0x0040;

// A null fi is allowed and gives null.
AttrRecord* FirstOf(FileInfo* fi, uint16_t tag) {
    for (AttrRecord* r = fi ? fi->attrs : nullptr; r; r = r->next)
        if (r->tag == tag) return r;
    return nullptr;
}

// The FATR_BLOCKID records of a chain from the first one on, while they follow each other.
bool SameBlockIds(AttrRecord* a, AttrRecord* b) {
    // Records are compared pairwise, each with a 4-byte count followed by 32-byte entries. The
    // same entries split differently, such as 5 in one record against 3 and 2 in two, count as
    // different.
    for (; a && b && a->tag == FATR_BLOCKID && b->tag == FATR_BLOCKID; a = a->next, b = b->next) {
        const uint32_t n = BlockIdCount(a);
        if (n != BlockIdCount(b) || std::memcmp(a->Payload() + 4, b->Payload() + 4, 32ull * n) != 0) return false;
    }
    // Both runs must end together; block ids left over on one side make a difference.
    return !(a && a->tag == FATR_BLOCKID) && !(b && b->tag == FATR_BLOCKID);
}

// The payload starts with a 4-byte length. The lengths are compared first, so memcmp stays within
// both payloads.
bool SameResident(AttrRecord* a, AttrRecord* b) {
    uint32_t la, lb;
    std::memcpy(&la, a->Payload(), 4);
    std::memcpy(&lb, b->Payload(), 4);
    return la == lb && std::memcmp(a->Payload() + 4, b->Payload() + 4, la) == 0;
}
} // namespace

// Pairs the objects of two trees through comparedId, which holds the id of the peer in the other
// tree. Old pairs are cleared, the two roots are paired by hand and LinkSubdirs goes on from
// there. Both trees are changed, and the pairs stay until someone clears them.
api::status_t DedupPass::LinkTrees(UFileTree* t, UFileTree* other) {
    t->ClearComparedIds();
    other->ClearComparedIds();
    if (!t->m_rootLink || !other->m_rootLink) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    (void)t->MarkEntries(nullptr, 1, true);
    t->m_rootLink->comparedId = other->m_rootInfo.id;
    other->m_rootLink->comparedId = t->m_rootInfo.id;
    return t->LinkSubdirs(other, t->m_rootLink, other->m_rootLink, true, false);
}

// Takes block records from other for the files of t whose peer was deduplicated and did not
// change, and drops their clusters from the bitmap. With noCompare the pairing alone is enough,
// and neither times nor sizes are checked.
api::status_t DedupPass::CopyBlockIds(UFileTree* t, UFileTree* other, bool noCompare) {
    api::ILog* log = t->m_log;
    if (log) log->Print(api::LOG_I, 4, "CopyBlockIds");
    uint64_t dT = 0;
    // For two FAT16 or two FAT32 volumes whose time biases differ, the peer's times are shifted
    // before they are compared. With a bias of 60 here and 0 there, dT is 60, and a peer time of
    // 1000 matches 940.
    if (t->m_timeBias[0] != other->m_timeBias[1] &&
        ((t->m_fsType == FS_FAT16 && other->m_fsType == FS_FAT16) ||
         (t->m_fsType == FS_FAT32 && other->m_fsType == FS_FAT32))) {
        dT = t->m_timeBias[0] - other->m_timeBias[1];
        if (log) log->Print(api::LOG_I, 4, "calc dT 0x%llx", static_cast<unsigned long long>(dT));
    }
    uint64_t stat[12];
    // Only the status matters; the figures are not used.
    api::status_t st = other->GetStat(stat);
    if (st != api::OK) return API_ERR(log, st);
    if (other->m_fsType == FS_LSWAP) return api::OK;
    // A failure is not returned at once: the callback below then does nothing, and the pairs are
    // still cleared at the end.
    st = LinkTrees(t, other);
    uint32_t taken = 0;
    t->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        // The callback cannot stop the iteration, so after an error it returns at once for the
        // remaining files.
        if (st != api::OK || fi->IsDir()) return;
        FileLink* mine = t->FindComparedLink(link);
        if (!mine) return;
        FileLink* peer = other->FindLinkById(mine->comparedId);
        // A pair that leads to no object in the other tree is an error and ends the copying,
        // unlike a file without a pair, which is just skipped.
        if (!peer || !peer->info) {
            st = API_ERR_FMT(log, api::ERR_INVALIDARG, "ERROR invalid FTree link id=0x%llx cid=0x%llx",
                             static_cast<unsigned long long>(fi->id), static_cast<unsigned long long>(mine->comparedId));
            return;
        }
        FileInfo* o = peer->info;
        // This bit is carried over before the tests below, so changed files get it too.
        if (fi->nameCount && o->nameCount && (o->state & FST_RECURSE)) fi->state |= FST_RECURSE;
        if (fi->state & (FST_CHANGED | FST_DEDUPED)) return;
        // Only data that lives in the store can leave the bitmap (an all-zero file has no records).
        if (!(o->state & FST_DEDUPED)) return;
        AttrRecord* ids = o->nameCount ? FirstOf(o, FATR_BLOCKID) : nullptr;
        if (!noCompare) {
            // Both times, the size and the encryption bit must agree. Extents are compared only
            // for compressed files; others may have moved on the volume and still count as the
            // same.
            const bool same = fi->creationTime == o->creationTime - dT && fi->writeTime == o->writeTime - dT &&
                              fi->size == o->size && (fi->attributes & FA_ENCRYPTED) == (o->attributes & FA_ENCRYPTED) &&
                              !(fi->state & FST_HASH_MARKED) &&
                              (!(fi->state & FST_COMPRESSED) || SameExtents(link, peer));
            if (!same) {
                if (log) {
                    log->Print(api::LOG_D3, 12, "Diff file location id=0x%llx", static_cast<unsigned long long>(fi->id));
                    (void)t->BuildLinkPath(link, true, "");
                }
                return;
            }
        }
        fi->state |= FST_DEDUPED;
        t->ClearFileClusters(link);
        // Records the file already has are kept, so none are added twice. The copies belong to t,
        // and the other tree is only read here.
        if (!FirstOf(fi, FATR_BLOCKID)) {
            for (AttrRecord* r = ids; r && r->tag == FATR_BLOCKID && st == api::OK; r = r->next) {
                AttrRecord* copy = t->AddAttr(FATR_BLOCKID, r->size - AttrRecordSize(FATR_BLOCKID, 0));
                if (!copy) {
                    st = API_ERR(log, api::ERR_NOMEMORY);
                    break;
                }
                std::memcpy(copy->Payload(), r->Payload(), r->size - 16);
                t->AppendAttr(fi, copy);
            }
        }
        ++taken;
    });
    // The mode changes only if the whole pass succeeded.
    if (st == api::OK) t->m_bitmapMode = 2;
    if (log) log->Print(api::LOG_I, 4, "CopyBlockIds taken %lu", static_cast<unsigned long>(taken));
    t->ClearComparedIds();
    other->ClearComparedIds();
    return st;
}

// Flags the objects of t that have no peer in other or differ from it. The trees must have been
// paired by LinkTrees beforehand; without pairs, each object visited counts as new or gone. other
// is only read.
void DedupPass::CompareTree(UFileTree* t, UFileTree* other, bool a, bool b, bool onlyNamed) {
    if (t->m_log) t->m_log->Print(api::LOG_I, 4, "CompareTree");
    t->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (onlyNamed && !fi->nameCount) return;
        FileLink* mine = t->FindComparedLink(link);
        if (!mine) {
            // a and b choose the kind bit: neither gives 0x0400, b alone 0x2000, a alone 0x1000
            // and both 0x8000. This lets one routine mark either direction of a comparison.
            fi->state |= FST_CHANGED | (a ? (b ? 0x8000 : 0x1000) : (b ? 0x2000 : 0x0400));
            return;
        }
        // With a set, only missing peers matter, and directories are not compared by content in
        // any mode.
        if (a || fi->IsDir()) return;
        FileInfo* o = other->GetFileInfo(mine->comparedId);
        if (!o) return;
        // Nameless objects, links and two empty files count as unchanged. If the sizes differ
        // beyond that, the content tests are skipped and the file is changed.
        bool unchanged = !fi->nameCount || !o->nameCount || (fi->attributes & (FA_DIRECTORY | FA_LINK)) ||
                         (fi->size == 0 && o->size == 0);
        if (!unchanged && fi->size == o->size) {
            AttrRecord *ra = FirstOf(fi, FATR_DATA_RES), *rb = FirstOf(o, FATR_DATA_RES);
            AttrRecord *ia = FirstOf(fi, FATR_BLOCKID), *ib = FirstOf(o, FATR_BLOCKID);
            AttrRecord *ea = FirstOf(fi, FATR_DATA_EXT), *eb = FirstOf(o, FATR_DATA_EXT);
            const uint8_t *ta = ea ? t->GetRunTailData(fi, ea, fi->size) : nullptr,
                          *tb = eb ? other->GetRunTailData(o, eb, o->size) : nullptr;
            // The strongest evidence present on both sides decides: resident data, then block ids,
            // then tail data, and only then the times. A file stored in different ways in the two
            // trees therefore falls through to its times, unless a later kind of data exists on
            // both sides.
            if (ra && rb) unchanged = SameResident(ra, rb);
            else if (ia && ib) unchanged = SameBlockIds(ia, ib);
            else if (ta && tb) unchanged = std::memcmp(ta, tb, fi->size) == 0;
            else unchanged = fi->creationTime == o->creationTime && fi->writeTime == o->writeTime;
        }
        // For a changed file, b picks 0x4000 over 0x0800.
        if (!unchanged) fi->state |= FST_CHANGED | (b ? 0x4000 : 0x0800);
    });
}

namespace {
// Every name below dir, depth first, entering a directory through its own name only.
template <class F> void WalkNames(FileLink* dir, F&& fn) {
    AttrRecord* dl = dir && dir->info ? dir->info->DirList() : nullptr;
    for (LinkName* n = dl ? reinterpret_cast<DirList*>(dl->Payload())->firstChild : nullptr; n; n = n->next) {
        auto* l = reinterpret_cast<FileLink*>(n->link);
        if (!l) continue;
        fn(n, l);
        AttrRecord* sub = l->info ? l->info->DirList() : nullptr;
        if (sub && reinterpret_cast<DirList*>(sub->Payload())->own == n) WalkNames(l, fn);
    }
}
// A directory and every directory above it get the modified bit, up to one that has it.
void MarkUp(UFileTree* t, FileLink* dir) {
    for (uint32_t depth = 0; dir && dir->info && depth < 0x10000; ++depth) {
        // Stopping here relies on the directories above being marked as well. For directories
        // flagged by CompareTree, the walk over changed objects provides that, as it calls this
        // for their own parents.
        if (dir->info->state & FST_CHANGED) return;
        dir->info->state |= FST_CHANGED;
        if (dir == t->GetRootLink()) return;
        dir = t->FindLinkById(dir->parentId);
    }
}
} // namespace

// Marks in old what differs from now, together with the directories above each change, and reports
// whether nothing changed. With link false the caller must have paired the trees already.
api::status_t DedupPass::MarkModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged, bool link) {
    api::ILog* log = old->m_log;
    if (log) log->Print(api::LOG_I, 4, "MarkModifiedObjects");
    if (link) {
        const api::status_t st = LinkTrees(old, now);
        if (st != api::OK) return API_ERR(log, st);
    }
    // Marks of an earlier comparison are cleared first, as they would stop MarkUp too early and
    // make the result say changed.
    old->ForEachInfo([](FileInfo* fi, FileLink*) { fi->state &= ~FST_CHANGED; });
    old->m_rootInfo.state &= ~FST_CHANGED;
    // With these arguments, an object gone from now gets 0x0440 and a modified one 0x0840.
    CompareTree(old, now, false, false, true);
    if (!now->m_rootLink) return API_ERR(log, api::ERR_INVALIDARG);
    // New names: their directory's peer in the old tree and the directories above it.
    WalkNames(now->m_rootLink, [&](LinkName* n, FileLink* l) {
        if ((n->flags & (NAME_EXCLUDED | NAME_REMOVED)) || now->FindComparedLink(l)) return;
        FileLink* pl = now->FindLinkById(l->parentId);
        // A new object has no place in old, so the change is shown at the peer of its directory.
        // Without such a peer nothing is marked there.
        FileLink* pc = pl ? now->FindComparedLink(pl) : nullptr;
        MarkUp(old, pc ? old->FindLinkById(pc->comparedId) : nullptr);
        // Set even if no directory in old could be marked, so that a new name still counts as a
        // change in the result.
        now->m_rootInfo.state |= FST_CHANGED;
    });
    // Changed objects: every directory above them.
    WalkNames(old->m_rootLink, [&](LinkName* n, FileLink* l) {
        if ((n->flags & NAME_REMOVED) || !l->info || !(l->info->state & FST_CHANGED)) return;
        MarkUp(old, old->FindLinkById(l->parentId));
    });
    bool any = (now->m_rootInfo.state & FST_CHANGED) != 0;
    old->ForEachInfo([&](FileInfo* fi, FileLink*) { any = any || (fi->state & FST_CHANGED); });
    // unchanged is optional; 1 means that no mark was found in either place.
    if (unchanged) *unchanged = any ? 0 : 1;
    if (log) log->Print(api::LOG_T, 6, "_state 0x%x", any ? 0u : 1u);
    return api::OK;
}

// Selects the deduplicated files of t whose data other does not hold in the same form. The pairs
// made by LinkTrees are left in both trees.
api::status_t DedupPass::MarkDiffDedupData(UFileTree* t, UFileTree* other) {
    api::ILog* log = t->m_log;
    if (log) log->Print(api::LOG_I, 4, "MarkDiffDedupData");
    uint64_t stat[12];
    api::status_t st = other->GetStat(stat);
    if (st != api::OK) return API_ERR(log, st);
    if (t->m_fsType != other->m_fsType || t->m_sectorSize != other->m_sectorSize ||
        t->m_cluster0Sector != other->m_cluster0Sector || t->m_clusterSize != other->m_clusterSize ||
        t->m_clusterCount != other->m_clusterCount) {
        // Differing volume geometry is only logged, and the comparison goes on.
        if (log) log->Print(api::LOG_E, 0, "Warning incompatible volumes");
    }
    if (other->m_fsType == FS_LSWAP) return api::OK;
    st = LinkTrees(t, other);
    if (st != api::OK) return st;
    t->ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (!(fi->state & FST_DEDUPED) || !fi->nameCount || fi->IsDir()) return;
        FileLink* mine = t->FindComparedLink(link);
        FileLink* peer = mine ? other->FindLinkById(mine->comparedId) : nullptr;
        const FileInfo* o = peer ? peer->info : nullptr;
        // One difference is enough to select the file, and so is a peer that is missing, nameless
        // or not deduplicated. Unlike in CopyBlockIds, times are compared without a bias and
        // extents are checked for each file.
        if (!o || !(o->state & FST_DEDUPED) || !o->nameCount || o->creationTime != fi->creationTime ||
            o->writeTime != fi->writeTime || o->size != fi->size || o->nameCount != fi->nameCount ||
            (fi->state & FST_HASH_MARKED) || ((o->attributes ^ fi->attributes) & 0x40004800) || !SameExtents(link, peer))
            fi->state |= FST_SELECTED;
    });
    return api::OK;
}

// Carries the change bits already set in now over to old, and gives changed objects that old lacks
// a placeholder there. now must have been marked beforehand, since unmarked objects are ignored.
api::status_t DedupPass::MergeModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged) {
    api::ILog* log = old->m_log;
    if (!now->m_rootLink) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = LinkTrees(now, old);
    if (st != api::OK) return API_ERR(log, st);
    // FST_CHANGED and the six kind bits that CompareTree sets: 0xFC00 covers 0x0400 to 0x8000, and
    // 0x0040 is the general bit.
    constexpr uint16_t MASK = 0xFC40;
    WalkNames(now->m_rootLink, [&](LinkName* n, FileLink* l) {
        FileInfo* fi = l->info;
        // The walk goes on after an error, so this test turns the remaining calls into no-ops.
        if (st != api::OK || !fi || !(fi->state & FST_CHANGED)) return;
        if (FileLink* mine = now->FindComparedLink(l)) {
            if (FileInfo* o = old->GetFileInfo(mine->comparedId)) o->state |= fi->state & MASK;
            return;
        }
        FileLink* pl = now->FindLinkById(l->parentId);
        FileLink* pc = pl ? now->FindComparedLink(pl) : nullptr;
        FileLink* dir = pc ? old->FindLinkById(pc->comparedId) : nullptr;
        // With no matching directory in old there is nowhere to put a placeholder, and the object
        // is left out.
        if (!dir || !dir->info || !dir->info->IsDir()) return;
        if (!dir->info->DirList()) {
            // AddObject gets a directory to add to, so one without a list first receives an empty
            // one, owned by the directory's own name.
            AttrRecord* dl = old->AddAttr(FATR_DIRLIST, 0);
            if (!dl) {
                st = API_ERR(log, api::ERR_NOMEMORY);
                return;
            }
            reinterpret_cast<DirList*>(dl->Payload())->own = dir->name;
            // For a directory, the size field holds the address of its list record. That is why
            // the placeholder takes size 0 from a directory: the value in now points into the
            // other tree.
            dir->info->size = reinterpret_cast<uint64_t>(dl);
        }
        // A placeholder for the new object, with an id no scan gives.
        UFileTree::ObjectInfo oi{(fi->id ^ fi->writeTime) | 0xF000000000000000ull,
                                 fi->IsDir() ? 0 : fi->size,
                                 fi->creationTime,
                                 fi->writeTime,
                                 fi->changeTime,
                                 fi->attributes};
        FileLink* added = nullptr;
        st = old->AddObject(oi, (n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8, n->Chars(), n->length, dir, 0,
                            &added);
        if (st != api::OK || !added || !added->info) return;
        // The removed flag keeps the placeholder out of the walk below, and nameCount 0 keeps it
        // out of passes that look at named files only.
        added->name->flags |= NAME_REMOVED;
        added->info->state |= fi->state & MASK;
        added->info->nameCount = 0;
        // Paired in both directions, as LinkTrees does for the roots. Parents are walked first, so
        // children of a new directory can then find its placeholder as the place to go.
        added->comparedId = fi->id;
        l->comparedId = added->info->id;
    });
    if (st != api::OK) return st;
    // This runs after all bits have been merged, so that directories above changes taken from now
    // are marked too.
    WalkNames(old->m_rootLink, [&](LinkName* n, FileLink* l) {
        if ((n->flags & NAME_REMOVED) || !l->info || !(l->info->state & FST_CHANGED)) return;
        MarkUp(old, old->FindLinkById(l->parentId));
    });
    if (unchanged) {
        bool any = (now->m_rootInfo.state & FST_CHANGED) != 0;
        old->ForEachInfo([&](FileInfo* fi, FileLink*) { any = any || (fi->state & FST_CHANGED); });
        *unchanged = any ? 0 : 1;
    }
    return api::OK;
}

api::status_t MarkDiffDedupData(UFileTree* tree, UFileTree* other) {
    if (!tree || !other) return api::ERR_INVALIDARG;
    return DedupPass::MarkDiffDedupData(tree, other);
}

api::status_t MergeModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged) {
    if (!old || !now) return api::ERR_INVALIDARG;
    return DedupPass::MergeModifiedObjects(old, now, unchanged);
}

// Checks the pointers for the pass of the same name, which uses both trees without a test; the
// other entry points here do the same.
api::status_t CopyBlockIds(UFileTree* tree, UFileTree* other, bool noCompare) {
    if (!tree || !other) return api::ERR_INVALIDARG;
    return DedupPass::CopyBlockIds(tree, other, noCompare);
}

// Reports success even if differences were found; they show only in the state bits of tree.
api::status_t CompareTree(UFileTree* tree, UFileTree* other, bool a, bool b, bool onlyNamed) {
    if (!tree || !other) return api::ERR_INVALIDARG;
    DedupPass::CompareTree(tree, other, a, b, onlyNamed);
    return api::OK;
}

api::status_t MarkModifiedObjects(UFileTree* old, UFileTree* now, uint8_t* unchanged, bool link) {
    if (!old || !now) return api::ERR_INVALIDARG;
    return DedupPass::MarkModifiedObjects(old, now, unchanged, link);
}

} // namespace ite

namespace ite {

namespace {
// The record of list (r, i) for the block at pos (512-byte units), or an
// all-zero one when its next record starts later; the list moves past
// records before pos.
api::DedupBlockRecord RecordAt(AttrRecord*& r, uint32_t& i, uint64_t pos) {
    for (;;) {
        // Steps over used-up records, including empty ones. The list ends at the first record with
        // another tag.
        while (r && r->tag == FATR_BLOCKID && i >= BlockIdCount(r)) {
            r = r->next;
            i = 0;
        }
        if (!r || r->tag != FATR_BLOCKID) return api::DedupBlockRecord{};
        const api::DedupBlockRecord rec = BlockIdAt(r, i);
        if (api::DedupOffset(rec) < pos) {
            ++i;
            continue;
        }
        // A record that starts later is not passed over, so it is found when pos reaches it. The
        // list only moves forward, and going back takes a restart by the caller.
        return api::DedupOffset(rec) == pos ? rec : api::DedupBlockRecord{};
    }
}
} // namespace

// Finds the first run of blocks in a byte range whose records are the same in both lists. It
// returns 1 with the run in bytes, or 0 with the outputs untouched. The cursor keeps its place
// between calls, so ascending ranges do not search the lists from the start.
int FindUnchangedBlocks(UnchangedCursor* c, uint64_t offset, uint64_t length, uint64_t* start, uint64_t* runLength) {
    if (!c || !c->now || !c->before || !c->blockUnits || !length) return 0;
    // Both ends are rounded down to block starts. With 8 units to a block, offset 5000 and length
    // 10000, first is 8 and last is 24, so blocks 8, 16 and 24 are compared. Length 0 was refused
    // above, because the -1 would go wrong.
    const uint64_t first = offset / 512 / c->blockUnits * c->blockUnits;
    const uint64_t last = (offset + length - 1) / 512 / c->blockUnits * c->blockUnits;
    // RecordAt cannot go back, so a range that starts before the cursor begins again at the head
    // of both lists.
    if (!c->positioned || c->pos > first) {
        c->recNow = c->now;
        c->recBefore = c->before;
        c->idxNow = c->idxBefore = 0;
        c->positioned = true;
    }
    uint64_t runStart = 0, blocks = 0;
    for (uint64_t p = first; p <= last; p += c->blockUnits) {
        const api::DedupBlockRecord a = RecordAt(c->recNow, c->idxNow, p);
        const api::DedupBlockRecord b = RecordAt(c->recBefore, c->idxBefore, p);
        // Two gaps give two all-zero records and count as equal, so data absent on both sides is
        // unchanged.
        const bool equal = std::memcmp(&a, &b, sizeof a) == 0;
        c->pos = p;
        if (equal) {
            if (!blocks) runStart = p;
            ++blocks;
        } else if (blocks) {
            break;
        }
    }
    if (!blocks) return 0;
    // The lists may already stand further on than runStart. For the blocks in between both then
    // give all-zero records, which compare equal, and these blocks were just found equal, so a
    // later call inside the run needs no restart.
    c->pos = runStart;
    uint64_t s = runStart * 512, n = blocks * c->blockUnits * 512;
    // Only the front is cut to the request. If blocks 8 and 16 of the example match, 4096 and 8192
    // become start 5000 and length 7288. The end stays on a block boundary and may lie past the
    // requested range.
    if (s < offset) {
        n -= offset - s;
        s = offset;
    }
    *start = s;
    *runLength = n;
    return 1;
}

} // namespace ite
