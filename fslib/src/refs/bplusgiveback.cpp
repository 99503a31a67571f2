// The nodes of a table whose root lived in a row its parent deleted: no
// tree reaches them any more, so their places go back through the parent.
#include <new>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsstatus.h"

namespace VORN {

api::status_t CmsBPlusTable::CollectTreePlaces(CmsTrCtx* tr, const uint8_t* data, uint32_t bytes, uint32_t depth,
                                              std::vector<PlaceNote>* out) {
    CmsNodeView n;
    if (RefsParseNode(data, bytes, &n)) return REFS_DISK_CORRUPT;
    if (n.level == 0) return api::OK;
    // Levels fall by one on every step down; no tree is deeper than this.
    if (depth > 64) return REFS_DISK_CORRUPT;
    const uint32_t nodeBytes = m_composite->NodeBytes();
    for (uint32_t i = 0; i < n.count; ++i) {
        CmsNodeRow row;
        if (api::status_t st = RefsNodeRowAt(n, i, CompactRows(), &row)) return st;
        if (row.view.valueLength < 8) return REFS_DISK_CORRUPT;
        // A child changed in memory is cached under the place the row
        // names; its copy has a place of its own until it is written.
        if (CmsNode* cached = m_composite->Cached(api::GetLe64(row.view.value))) {
            const CmsNode* newest = NewestNode(cached);
            out->push_back({cached->where, nullptr});
            if (newest != cached && newest->where.addresses[0] != cached->where.addresses[0])
                out->push_back({newest->where, nullptr});
            if (!newest->data) return REFS_DISK_CORRUPT;
            if (api::status_t st = CollectTreePlaces(tr, newest->data, nodeBytes, depth + 1, out)) return st;
            continue;
        }
        uint64_t bound = 0;
        CmsNodeRef child{};
        if (api::status_t st = ReadChildOf(tr, n, i, &bound, &child, false)) return st;
        out->push_back({child.node->where, nullptr});
        const api::status_t st = CollectTreePlaces(tr, child.node->data, nodeBytes, depth + 1, out);
        tr->ReleaseNodeRef(&child);
        if (st) return st;
    }
    return api::OK;
}

void CmsBPlusTable::GiveBackTree(CmsTrCtx* tr) {
    auto* rowRoot = dynamic_cast<CmsRowRootComposite*>(static_cast<CmsCompositeBase*>(m_composite));
    CmsBPlusTable* parent = RowParent();
    if (!rowRoot || !parent || parent == this) return;
    // Only a row that is truly gone lets the nodes go: any other answer
    // keeps them (space at worst, never a live node given back).
    CmsNodeRef* ref = tr->AllocNodeRef();
    if (!ref) return;
    CmsRow row{};
    const api::status_t found = rowRoot->RowComposite()->ReadRoot(tr, false, ref, &row);
    tr->ReleaseNodeRef(ref);
    tr->FreeNodeRef(ref);
    if (found != REFS_NOT_FOUND) return;
    uint32_t bytes = 0;
    const uint8_t* root = rowRoot->TakeKeptRoot(&bytes);
    std::vector<PlaceNote> places;
    try {
        // A tree that cannot be walked whole keeps its places: a place
        // given back twice, or one still in use, would be far worse.
        if (root && CollectTreePlaces(tr, root, bytes, 1, &places)) places.clear();
        CmsCompositeBase* placer = m_composite->NodePlacer();
        for (PlaceNote& note : places) {
            note.from = placer;
            placer->AddRef();
        }
        for (std::vector<PlaceNote>* notes : {&m_moved, &m_rowPlaces, &m_held}) {
            places.insert(places.end(), notes->begin(), notes->end());
            notes->clear();   // their references go with them
        }
        parent->m_rowPlaces.insert(parent->m_rowPlaces.end(), places.begin(), places.end());
    } catch (const std::bad_alloc&) {
        // Not handed over: those places stay allocated, which only costs space.
        DropNotes(&places, 0);
    }
    (void)DiscardNodes(tr);
}

api::status_t CmsBPlusTable::TakeTreePlaces(CmsTrCtx* tr, CmsBPlusTable* holder) {
    if (holder == this) holder = nullptr;
    CmsNodeRef root{};
    uint8_t* data = nullptr;
    api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), false, &root.node, &data);
    if (!st) st = CheckNodeHeader(tr, root.node, data);
    std::vector<PlaceNote> places;
    try {
        if (!st) {
            // The root's place as the recorded reference names it (a root
            // read may hand out its copy), and the copy's own.
            const CmsNode* newest = NewestNode(root.node);
            const CmsNode* named = newest->older ? newest->older : root.node;
            places.push_back({named->where, nullptr});
            if (newest->where.addresses[0] != named->where.addresses[0]) places.push_back({newest->where, nullptr});
            st = newest->data ? CollectTreePlaces(tr, newest->data, BytesOf(newest), 1, &places) : REFS_DISK_CORRUPT;
        }
        if (!st && !holder) {
            places.insert(places.end(), m_rowPlaces.begin(), m_rowPlaces.end());
            m_moved.insert(m_moved.end(), places.begin(), places.end());
            m_rowPlaces.clear();
        }
        if (!st && holder) {
            // Every place the table still notes goes too, those the last
            // checkpoint holds included: the holder gives them all back a
            // checkpoint later than their own turn at worst, never early.
            for (const std::vector<PlaceNote>* notes : {&m_moved, &m_held, &m_rowPlaces})
                places.insert(places.end(), notes->begin(), notes->end());
            holder->m_moved.reserve(holder->m_moved.size() + places.size());
            CmsCompositeBase* placer = m_composite->NodePlacer();
            for (size_t i = 0; i < places.size(); ++i)
                if (!places[i].from) {
                    places[i].from = placer;
                    placer->AddRef();
                }
            holder->m_moved.insert(holder->m_moved.end(), places.begin(), places.end());
            // The notes moved with their references.
            for (std::vector<PlaceNote>* notes : {&m_moved, &m_held, &m_rowPlaces}) notes->clear();
        }
    } catch (const std::bad_alloc&) {
        st = api::ERR_NOMEMORY;
    }
    tr->ReleaseNodeRef(&root);
    if (st) return st;
    (void)DiscardNodes(tr);
    UnlistAll();
    return api::OK;
}

} // namespace VORN
