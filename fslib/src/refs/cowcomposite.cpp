// The composite of a table whose root is kept in a page reference.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Reads, creates and frees the nodes of a table whose root is found through a page reference held
// in memory. A reference is parsed into addresses, translated by the host if there is one, and the
// node is then fetched through the cache. Without a host the addresses serve as physical ones and
// nodes can be read but not fetched for update. Changing the root first reserves the later rewrite
// of its row in the object table; recording the new root there ends that reservation.
CmsCowRootComposite::CmsCowRootComposite(api::IMemoryManager* mm, CmsVolumeIo* volume, CmsNodeCache* cache,
                                         CmsNodeHost* host, const uint8_t* reference, uint32_t length,
                                         uint32_t clustersPerNode)
    : CmsCompositeBase(mm), m_volume(volume), m_cache(cache), m_host(host),
      m_length(length < sizeof(m_reference) ? length : sizeof(m_reference)),
      m_clusters(clustersPerNode < 1 ? 1 : clustersPerNode > 4 ? 4 : clustersPerNode) {
    if (reference) std::memcpy(m_reference, reference, m_length);
    // The identity is the reference's first four 64-bit words. With fewer than 32 bytes it stays
    // zero, and CreateRoot then refuses to work.
    for (int i = 0; i < 4; ++i) m_identity[i] = m_length >= 32 ? api::GetLe64(m_reference, 8 * i) : 0;
}

uint32_t CmsCowRootComposite::NodeBytes() const { return m_clusters << m_volume->clusterShift; }

// The reservation works on this composite's own flags, which ReturnRowReservation later reads to
// know what to give back.
api::status_t CmsCowRootComposite::ReserveRootUpdate(CmsTrCtx* tr) {
    if (!m_objects) return REFS_NOT_SUPPORTED;
    CmsRootReservation reservation(&flags, m_objects, this);
    return reservation.ReserveRoot(tr);
}

api::status_t CmsCowRootComposite::ReserveSecondaryUpdate(CmsTrCtx* tr) {
    if (!m_objects) return REFS_NOT_SUPPORTED;
    CmsRootReservation reservation(&flags, m_objects, this);
    return reservation.ReserveSecondary(tr);
}

bool CmsCowRootComposite::ReadOnly() const { return m_volume->readOnly; }

// Turns a page reference into the place of a node, for roots and children alike. The parsed
// reference is handed back as well, because the cache and the node reader take it along with the
// place.
api::status_t CmsCowRootComposite::Locate(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference,
                                          uint32_t length, RefsNodeLocation* where, RefsPageReference* parsed) {
    // A reference the reader cannot use is a damaged node to its caller.
    if (RefsParsePageReference(reference, length, parsed)) return api::ERR_INCONSISTENT;
    *where = {};
    for (int i = 0; i < 4; ++i) where->addresses[i] = parsed->addresses[i];
    where->clusters = m_clusters;
    where->identity[0] = request.identity[0];
    where->identity[1] = request.identity[1];
    // The first address is the one that has to exist; the other three may be zero.
    if (!where->addresses[0]) return REFS_DISK_CORRUPT;
    if (!m_host) {
        for (int i = 0; i < 4; ++i) where->physical[i] = where->addresses[i];
        return api::OK;
    }
    return m_host->Translate(tr, request.table, where);
}

// Reads the root through ReadChild, using the stored reference. For an update the row's rewrite is
// reserved before the read, so a failed reservation hands out no node to change. A composite
// without an object table skips that step instead of failing.
api::status_t CmsCowRootComposite::ReadRoot(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate,
                                            CmsNode** node, uint8_t** data) {
    if (forUpdate) {
        // A damaged table is never changed; the failover table turns to its other copy.
        if (request.table && (static_cast<const CmsTable*>(request.table)->flags & REFS_TABLE_DAMAGED)) {
            *node = nullptr;
            return REFS_NODE_UNREADABLE;
        }
        if (m_objects)
            if (api::status_t st = ReserveRootUpdate(tr)) return st;
    }
    api::status_t st = ReadChild(tr, request, m_reference, m_length, forUpdate, node, data);
    if (st) return st;
    m_rootRead = true;
    // Starts behind the node header, so the length is shortened by the same amount to stay inside
    // the node.
    if (forUpdate) RefsDefaultRootChecksum(*data + REFS_HEADER_SIZE, NodeBytes() - REFS_HEADER_SIZE);
    return api::OK;
}

// Differs from ReadRoot with forUpdate: it makes no reservation, takes its read flags from the
// volume's state and returns the node without a data pointer.
api::status_t CmsCowRootComposite::ReadRootForUpdate(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node) {
    *node = nullptr;
    RefsNodeLocation where;
    RefsPageReference parsed;
    if (api::status_t st = Locate(tr, request, m_reference, m_length, &where, &parsed)) return st;
    if (!m_host) return REFS_NOT_SUPPORTED;
    return RefsReadNode(tr, m_cache, m_host, request, 0, where, RefsRootUpdateReadFlags(m_volume->state), &parsed,
                        nullptr, node);
}

// Fetches the node a reference names, with the pin recorded in the transaction. An update needs
// the host, so it is refused without one; a plain read then goes straight to the cache.
api::status_t CmsCowRootComposite::ReadChild(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference,
                                             uint32_t length, bool forUpdate, CmsNode** node, uint8_t** data) {
    *node = nullptr;
    RefsNodeLocation where;
    RefsPageReference parsed;
    if (api::status_t st = Locate(tr, request, reference, length, &where, &parsed)) return st;
    if (forUpdate && !m_host) return REFS_NOT_SUPPORTED;
    const uint32_t flags = forUpdate ? REFS_ACQUIRE_FOR_UPDATE | REFS_READ_NODE_CHANGE : 0;
    if (!m_host) {
        api::status_t st = m_cache->Acquire(request, where, REFS_ACQUIRE_NEWEST, &parsed, &tr->pins, node);
        if (!st) *data = (*node)->data;
        return st;
    }
    return RefsReadNode(tr, m_cache, m_host, request, 0, where, flags, &parsed, data, node);
}

// Makes the root at the addresses in m_identity instead of asking for new ones, so a zero first
// address is refused. No page reference goes to the cache, as the node is new and not read from an
// existing one.
api::status_t CmsCowRootComposite::CreateRoot(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node,
                                              uint8_t** data) {
    *node = nullptr;
    RefsNodeLocation where{};
    for (int i = 0; i < 4; ++i) where.addresses[i] = m_identity[i];
    where.clusters = m_clusters;
    where.identity[0] = request.identity[0];
    where.identity[1] = request.identity[1];
    if (!where.addresses[0]) return REFS_INVALID_PARAMETER;
    if (m_host) {
        if (api::status_t st = m_host->Translate(tr, request.table, &where)) return st;
    } else {
        for (int i = 0; i < 4; ++i) where.physical[i] = where.addresses[i];
    }
    api::status_t st = m_cache->Acquire(request, where, REFS_ACQUIRE_NEW, nullptr, &tr->pins, node);
    if (st) return st;
    // A new node belongs to the generation that made it: no copy on its first update.
    (*node)->writePin = request.generation;
    *data = (*node)->data;
    return api::OK;
}

// Unlike CreateRoot, this leaves the addresses zero and passes no reference, so the request
// carries only a size and an identity. It needs the host for that.
api::status_t CmsCowRootComposite::NewNode(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node,
                                           uint8_t** data) {
    *node = nullptr;
    if (!m_host) return REFS_NOT_SUPPORTED;
    RefsNodeLocation where{};
    where.clusters = m_clusters;
    where.identity[0] = request.identity[0];
    where.identity[1] = request.identity[1];
    return RefsReadNode(tr, m_cache, m_host, request, 0, where, REFS_ACQUIRE_FOR_UPDATE, nullptr, data, node);
}

void CmsCowRootComposite::StampNode(CmsCompositeStamp* out) const {
    *out = {m_memMgr, RefCount(), 0, flags, m_volume};
}

// Replaces the stored reference after a root write, so later root reads start from the new place.
// A reference that does not fit is refused here, where the constructor cuts it short. The identity
// is refreshed along with it, since CreateRoot takes its addresses from there.
api::status_t CmsCowRootComposite::RootWritten(const uint8_t* reference, uint32_t length) {
    if (length > sizeof(m_reference) || length < REFS_PAGE_REFERENCE_INFO) return REFS_INVALID_PARAMETER;
    std::memcpy(m_reference, reference, length);
    m_length = length;
    for (int i = 0; i < 4; ++i) m_identity[i] = api::GetLe64(m_reference, 8 * i);
    return api::OK;
}

// Passes the new root reference on to the object table. On errors other than REFS_NOT_FOUND
// TableWritten is not called, so the reservation stays in place for another attempt.
api::status_t CmsCowRootComposite::RecordRoot(CmsTrCtx* tr, const uint64_t* identity, const uint8_t* reference,
                                              uint32_t length) {
    if (!m_objects || !m_objects->Table()) return REFS_NOT_SUPPORTED;
    const api::status_t st = m_objects->RecordRoot(tr, identity, reference, length);
    // The next change reserves the next rewrite; a table without its row
    // holds no reservation either.
    if (!st || st == REFS_NOT_FOUND) TableWritten();
    return st;
}

// Gives back each reservation whose flag is set, the root's and the secondary one separately.
// TableWritten comes last because the flags are still needed for the two tests.
void CmsCowRootComposite::ReturnRowReservation() {
    if (m_objects && (flags & REFS_COMPOSITE_ROW_RESERVED)) m_objects->ReturnUpdate(false);
    if (m_objects && (flags & REFS_COMPOSITE_SECONDARY_RESERVED)) m_objects->ReturnUpdate(true);
    TableWritten();
}

// Gives null when there is no object table or when m_ownerWrites is set.
CmsTable* CmsCowRootComposite::RecordingTable() const {
    return m_objects && !m_ownerWrites ? m_objects->Table() : nullptr;
}

// Drops the cached node at a place and then frees its clusters. A cluster count of 0 or above 4 is
// ignored, as the place and the run array hold four addresses.
void CmsCowRootComposite::FreePlace(CmsTrCtx* tr, void* table, const RefsNodeLocation& where) {
    if (!m_host || !where.clusters || where.clusters > 4) return;
    // The old buffer leaves the hash first: a node placed there again must
    // not meet it. Its newer copy, the live node, lets go of it.
    if (CmsNode* old = m_cache->Find(where.addresses[0])) {
        // This hold keeps the old node alive while the copy's hold is released and the node is
        // marked stale.
        m_cache->AddRef(old, nullptr, 1);
        if (CmsNode* copy = old->newer) {
            CmsNodeCache::NoteChange(copy, old, 4);
            m_cache->Release(old, nullptr, REFS_RELEASE_REF);   // the copy's hold
        }
        m_cache->MarkStale(old);
        m_cache->Release(old, nullptr, REFS_RELEASE_REF);
    }
    RefsNodeRun runs[4];
    uint32_t count = 0;
    // Adjacent addresses are joined into one run: 100, 101, 200, 201 become {100, 2} and {200, 2}.
    // Only neighbours in ascending order are joined, so four separate clusters fill the array
    // exactly.
    for (uint32_t i = 0; i < where.clusters; ++i) {
        const uint64_t a = where.addresses[i];
        if (count && runs[count - 1].start + runs[count - 1].count == a)
            ++runs[count - 1].count;
        else
            runs[count++] = {a, 1};
    }
    m_host->FreeRuns(tr, table, runs, count);
}

} // namespace VORN
