// Node buffers: acquisition through the node hash, references, pins and release.
#include <cstring>
#include "api/trace.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

void FreeNode(api::IMemoryManager* mm, CmsNode* node) {
    if (node->data) mm->Free(node->data);
    mm->Free(node);
}

} // namespace

CmsNodeCache::~CmsNodeCache() {
    m_hash.ForEach(
        [](HashEntry* e, void* arg) { FreeNode(static_cast<api::IMemoryManager*>(arg), reinterpret_cast<CmsNode*>(e)); },
        m_volume->memMgr);
}

CmsNode* CmsNodeCache::Find(uint64_t firstAddress) {
    auto* node = reinterpret_cast<CmsNode*>(m_hash.Find(&firstAddress));
    return node && !node->dead ? node : nullptr;
}

bool CmsNodeCache::HoldsClusters(uint64_t first, uint64_t count) {
    HashCursor cursor{};
    for (HashEntry* e = m_hash.EnumNext(&cursor); e; e = m_hash.EnumNext(&cursor)) {
        const auto* n = reinterpret_cast<const CmsNode*>(e);
        if (n->dead) continue;
        for (uint32_t i = 0; i < 4 && n->where.addresses[i]; ++i)
            if (n->where.physical[i] >= first && n->where.physical[i] - first < count) return true;
    }
    return false;
}

bool CmsNodeCache::LiesOnBuffer(const RefsNodeLocation& where) {
    // A node spans at most four clusters, so a buffer whose clusters form
    // one run and hold cluster a starts (its first address, the hash key)
    // at most three before it.
    for (uint32_t i = 0; i < 4 && i < where.clusters && where.addresses[i]; ++i) {
        const uint64_t a = where.addresses[i];
        for (uint64_t back = 0; back < 4 && back <= a; ++back) {
            const CmsNode* n = Find(a - back);
            if (!n) continue;
            for (uint32_t j = 0; j < 4 && j < n->where.clusters; ++j)
                if (n->where.addresses[j] == a) return true;
        }
    }
    // A fragmented buffer may start anywhere: each one in the hash is looked at.
    for (const CmsNode* n = m_fragmented; n; n = n->fragmentedNext) {
        uint64_t key = n->link.key;
        if (n->dead || m_hash.Find(&key) != &n->link) continue;
        for (uint32_t j = 0; j < 4 && j < n->where.clusters && n->where.addresses[j]; ++j)
            for (uint32_t i = 0; i < 4 && i < where.clusters && where.addresses[i]; ++i)
                if (n->where.addresses[j] == where.addresses[i]) return true;
    }
    return false;
}

CmsNode* CmsNodeCache::Create(const RefsNodeRequest& request, const RefsNodeLocation& where) {
    auto* node = static_cast<CmsNode*>(m_volume->memMgr->Alloc(sizeof(CmsNode), api::MEM_ZERO));
    if (!node) return nullptr;
    node->link.key = where.addresses[0];
    node->where = where;
    node->owner = request.owner;
    node->level = REFS_NODE_LEVEL_UNKNOWN;
    node->refs = 1;
    node->generation = request.generation;
    for (uint32_t i = 1; i < 4 && i < where.clusters; ++i)
        if (where.addresses[i] != where.addresses[0] + i) node->fragmented = true;
    if (node->fragmented) {
        node->fragmentedNext = m_fragmented;
        if (m_fragmented) m_fragmented->fragmentedPrev = node;
        m_fragmented = node;
    }
    // A dead buffer of the same node may still sit in the hash: it leaves now.
    if (HashEntry* old = m_hash.Find(&node->link.key)) {
        auto* stale = reinterpret_cast<CmsNode*>(old);
        m_hash.Remove(&node->link.key);
        stale->flags |= REFS_NODE_UNHASHED;
    }
    m_hash.Insert(&node->link);
    return node;
}

void CmsNodeCache::AddRef(CmsNode* node, uint32_t* pins, uint32_t mode) {
    ++node->refs;
    if (!(mode & 1) && !(node->flags & REFS_NODE_STATIC) && pins) ++*pins;
}

void CmsNodeCache::Release(CmsNode* node, uint32_t* pins, uint32_t mode) {
    if ((mode & REFS_RELEASE_PIN) && pins && *pins) --*pins;
    if ((mode & REFS_RELEASE_SCHEDULED) && (node->flags & REFS_NODE_WRITTEN)) node->flags &= ~REFS_NODE_WRITE_SCHEDULED;
    if (!(mode & REFS_RELEASE_REF) || node->refs == 0) return;
    if (--node->refs) return;
    if (node->flags & REFS_NODE_STATIC) return;
    const bool hashed = !(node->flags & REFS_NODE_UNHASHED) && !node->dead;
    if (hashed && (node->writePin || node->older || node->newer || node->movedAway > 1)) return; // stays cached
    node->dead = 1;
    if (node->data) m_volume->memMgr->Free(node->data);
    node->data = nullptr;
    node->flags &= ~(REFS_NODE_DATA | REFS_NODE_VERIFIED | 0x80u);
    if (hashed) {
        uint64_t key = node->link.key;
        if (m_hash.Find(&key) == &node->link) m_hash.Remove(&key);
    }
    if (node->fragmented) {
        if (node->fragmentedPrev) node->fragmentedPrev->fragmentedNext = node->fragmentedNext;
        else m_fragmented = node->fragmentedNext;
        if (node->fragmentedNext) node->fragmentedNext->fragmentedPrev = node->fragmentedPrev;
    }
    m_volume->memMgr->Free(node);
}

void CmsNodeCache::MarkStale(CmsNode* node) {
    ++node->changes[0];
    ++node->changes[1];
    if (node->flags & REFS_NODE_DATA_CHECKSUMS) node->flags |= REFS_NODE_CHANGED;
    const bool hashed = !(node->flags & REFS_NODE_UNHASHED);
    node->flags |= 0x2012000;
    node->writePin = 0;
    uint64_t key = node->link.key;
    if (hashed && m_hash.Find(&key) == &node->link) m_hash.Remove(&key);
}

void CmsNodeCache::UnlinkOlderCopy(CmsNode* node) {
    if (CmsNode* older = node->older) {
        older->newer = nullptr;
        node->older = nullptr;
        ++older->changes[1];
        ++node->changes[1];
    }
    node->flags &= ~REFS_NODE_COW_PENDING;
    MarkStale(node);
}

void CmsNodeCache::NoteChange(CmsNode* node, CmsNode* other, uint32_t mode) {
    if ((mode & 4) && other) {
        if (node->older == other) node->older = nullptr;
        if (node->newer == other) node->newer = nullptr;
        if (other->older == node) other->older = nullptr;
        if (other->newer == node) other->newer = nullptr;
    }
    for (CmsNode* n : {node, other}) {
        if (!n) continue;
        if (mode & 1) ++n->changes[0];
        ++n->changes[1];
    }
}

uint32_t CmsNodeCache::DiscardTable(uint64_t owner, uint32_t* pins) {
    // Taken buffers are chained through their hash links, free once they are
    // out of the hash; the pin keeps each alive while the others still point
    // at it.
    CmsNode* head = nullptr;
    CmsNode* tail = nullptr;
    uint32_t count = 0;
    auto take = [&](CmsNode* n) {
        if (!n || n->dead || (n->flags & REFS_NODE_STATIC)) return;
        AddRef(n, pins, 0);
        uint64_t key = n->link.key;
        if (!(n->flags & REFS_NODE_UNHASHED) && m_hash.Find(&key) == &n->link) m_hash.Remove(&key);
        n->flags |= REFS_NODE_UNHASHED;
        n->dead = 1;
        n->link.next = nullptr;
        if (tail) tail->link.next = &n->link;
        else head = n;
        tail = n;
        ++count;
    };
    // The walk takes only the buffer it stands on: the cursor already holds
    // the next one.
    HashCursor cursor{};
    for (HashEntry* e = m_hash.EnumNext(&cursor); e;) {
        HashEntry* next = m_hash.EnumNext(&cursor);
        auto* n = reinterpret_cast<CmsNode*>(e);
        if (owner && n->owner == owner) take(n);
        e = next;
    }
    // Copies out of the hash, or of another table, go with the buffers they
    // are linked to; the list grows behind this walk.
    for (CmsNode* n = head; n; n = reinterpret_cast<CmsNode*>(n->link.next)) {
        take(n->newer);
        take(n->older);
    }
    for (CmsNode* n = head; n; n = reinterpret_cast<CmsNode*>(n->link.next)) {
        // A copy holds a reference on the buffer it was made from; the pins
        // keep both alive until the end.
        if (CmsNode* older = n->older) {
            if (older->newer == n) older->newer = nullptr;
            n->older = nullptr;
            Release(older, nullptr, REFS_RELEASE_REF);
        }
        if (CmsNode* newer = n->newer) {
            n->newer = nullptr;
            if (newer->older == n) {
                newer->older = nullptr;
                Release(n, nullptr, REFS_RELEASE_REF);
            }
        }
        n->flags &= ~(REFS_NODE_WRITE_SCHEDULED | REFS_NODE_COW_PENDING | REFS_NODE_UPDATE_PIN);
        n->writePin = 0;
        n->movedAway = 0;
        ++n->changes[0];
        ++n->changes[1];
    }
    while (head) {
        CmsNode* next = reinterpret_cast<CmsNode*>(head->link.next);
        head->link.next = nullptr;
        Release(head, pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
        head = next;
    }
    return count;
}

CmsNode* CmsNodeCache::NewerCopyFor(CmsNode* node, uint64_t generation) {
    CmsNode* newer = node->newer;
    return newer && newer->generation <= generation ? newer : nullptr;
}

uint64_t CmsNodeCache::TranslateGeneration(uint64_t generation, uint64_t fromTable, uint64_t toTable) {
    return generation == 0 ? toTable : generation + (toTable - fromTable);
}

bool CmsNodeCache::MatchesReference(const CmsNode* node, const RefsNodeRequest& request, uint64_t requestTable,
                                    uint64_t nodeTable) {
    // 0 means never moved, which no generation names.
    return node->movedAway != 0 &&
           node->movedAway == TranslateGeneration(request.generation, requestTable, nodeTable);
}

bool CmsNodeCache::MatchesWriteGeneration(const CmsNode* node, const RefsNodeRequest& request, uint64_t requestTable,
                                          uint64_t nodeTable) {
    return node->writePin >= 2 && node->writePin == TranslateGeneration(request.generation, requestTable, nodeTable);
}

bool CmsNodeCache::MatchesWriteGenerationOf(const CmsNode* node, uint64_t generation, uint64_t nodeTable) {
    return node->writePin >= 2 && node->writePin == (generation == 0 ? nodeTable : generation);
}

api::status_t CmsNodeCache::ComputeDataChecksums(CmsNode* node, uint8_t checksumType) {
    if (node->flags & REFS_NODE_DATA_CHECKSUMS) return api::OK;
    const RefsChecksumMethods* methods = RefsDataChecksumMethods(checksumType);
    if (!methods || !node->data) return REFS_INVALID_PARAMETER;
    const uint64_t bytes = uint64_t{node->where.clusters} << m_volume->clusterShift;
    if (methods->valueBytes(&m_volume->checksum, bytes) > sizeof node->dataChecksums) return REFS_NOT_SUPPORTED;
    methods->computeArray(&m_volume->checksum, node->data, bytes, node->dataChecksums, 0);
    node->flags |= REFS_NODE_DATA_CHECKSUMS;
    return api::OK;
}

api::status_t CmsNodeCache::Acquire(const RefsNodeRequest& request, const RefsNodeLocation& where, uint32_t flags,
                                    const RefsPageReference* reference, uint32_t* pins, CmsNode** out) {
    *out = nullptr;
    // A new place must be free of buffers: one still lying on any of its
    // clusters means the allocator handed out clusters a node holds, and
    // two nodes sharing them would overwrite each other.
    if ((flags & REFS_ACQUIRE_NEW) && LiesOnBuffer(where)) return API_ERR(m_volume->log, REFS_DISK_CORRUPT);
    CmsNode* node = Find(where.addresses[0]);
    if (!node) {
        if (flags & REFS_ACQUIRE_CACHED) return REFS_STALE;
        if (flags & REFS_ACQUIRE_CACHED_MOVED) return REFS_MOVED;
        node = Create(request, where);
        if (!node) return API_ERR(m_volume->log, api::ERR_NOMEMORY);
        if (flags & REFS_ACQUIRE_NEW) node->flags |= 0x2000180;
        if (pins) ++*pins;
    } else {
        AddRef(node, pins, 0);
        if ((node->movedAway && node->movedAway == request.generation) || (node->flags & REFS_NODE_STALE)) {
            Release(node, pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
            return REFS_STALE;
        }
        // Follow newer copies made for generations up to the request's.
        while ((flags & REFS_ACQUIRE_NEWEST) && NewerCopyFor(node, request.generation)) {
            CmsNode* next = node->newer;
            AddRef(next, pins, 0);
            Release(node, pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
            node = next;
        }
    }
    // A node read for update that is not yet pinned in this generation is
    // to be copied before it changes, whether it was cached or is read now:
    // nodes on disk are never changed in place.
    if ((flags & REFS_ACQUIRE_FOR_UPDATE) && !(flags & REFS_ACQUIRE_NEW) && node->writePin != request.generation)
        node->flags |= REFS_NODE_COW_PENDING | REFS_NODE_UPDATE_PIN;
    api::status_t st = api::OK;
    if (request.level != 0xF9) node->level = request.level;
    if (node->where.identity[0] != request.identity[0] || node->where.identity[1] != request.identity[1])
        st = REFS_STALE;
    else if (!(flags & REFS_ACQUIRE_NEWEST) && NewerCopyFor(node, request.generation))
        st = REFS_COPY_NOT_NEWER; // the caller holds a superseded copy
    else if (node->flags & REFS_NODE_UNHASHED)
        st = REFS_COPY_NOT_NEWER;
    else if (!(flags & REFS_ACQUIRE_NO_DATA) && !(node->flags & REFS_NODE_VERIFIED)) {
        if (m_volume->metadataOff) {
            st = REFS_VOLUME_FAILED;
        } else if (!node->data) {
            const bool fresh = node->flags & REFS_NODE_NEW;
            st = RefsLoadNode(m_volume, node->where, fresh ? nullptr : reference, !fresh, &node->data);
            if (st == api::OK) node->flags |= REFS_NODE_DATA | REFS_NODE_VERIFIED;
        }
    }
    if (st != api::OK) {
        Release(node, pins, REFS_RELEASE_PIN | REFS_RELEASE_REF);
        return st;
    }
    *out = node;
    return api::OK;
}

} // namespace VORN
