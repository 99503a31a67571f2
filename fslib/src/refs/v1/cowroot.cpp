// Copy-on-write root containers of v1 tables.
#include <algorithm>
#include <cstring>
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"
#include "fslib/refs1objtable.h"
#include "fslib/refsstatus.h"

namespace VORN {

// Keeps the reference to a table's root, a page number followed by a checksum descriptor, and
// loads the root and its child nodes through the page cache. The first ReadRoot hands the
// descriptor to the cache; a later read for update may move the root, and the reference then names
// the new page while m_previousRoot keeps the old one. Child nodes bring their own reference,
// which is checked before the page is fetched.
CmsCowRootContainer::CmsCowRootContainer(api::IMemoryManager* mm, CmsPageCache1* cache, const uint8_t* reference,
                                         uint32_t referenceBytes, uint64_t page, uint8_t checksumMethod,
                                         CmsObjectTable1* objects)
    : CmsContainer1(mm), m_cache(cache), m_objects(objects) {
    if (reference) {
        // The page, the descriptor head and the checksums it names; a
        // reference that does not hold them leaves the root unreadable.
        if (referenceBytes < 8 + REFS1_CHECKSUM_HEADER ||
            RefsCheckChecksumInfo1(reference + 8, referenceBytes - 8, REFS1_PAGE_BYTES) ||
            RefsChecksumInfoBytes1(reference + 8) > kReferenceBytes - 8)
            return;
        m_referenceBytes = 8 + RefsChecksumInfoBytes1(reference + 8);
        std::memcpy(m_reference, reference, m_referenceBytes);
        return;
    }
    const CmsChecksumMethod1* method = RefsChecksumMethod1(checksumMethod);
    // An unknown method number falls back to CRC-64 rather than leaving the root without a
    // descriptor.
    if (!method) method = RefsChecksumMethod1(REFS1_CHECKSUM_CRC64);
    api::PutLe64(m_reference, page);
    method->Describe(REFS1_PAGE_BYTES, m_reference + 8);
    // Eight bytes of descriptor head and room for one 8-byte entry, enough for a page that is a
    // single chunk. Describe fills in the head only, not the entry.
    m_referenceBytes = 8 + 16;
}

api::status_t CmsCowRootContainer::ReserveRootUpdate(CmsTrCtx1* ctx, CmsBPlusTable1*) {
    if ((flags & REFS1_CONTAINER_RESERVED) || !m_objects) return api::OK;
    if (api::status_t st = m_objects->ReserveUpdate(ctx)) return st;
    // Set only after success, so that a failed reservation is tried again and a made one is not
    // repeated.
    flags |= REFS1_CONTAINER_RESERVED;
    return api::OK;
}

api::status_t CmsCowRootContainer::ReadRoot(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t readFlags,
                                            CmsNode1** node, uint8_t** area, uint32_t* areaBytes) {
    api::status_t st;
    if (!m_referenceBytes) return REFS1_CHECKSUM_MISMATCH;
    if (!m_loaded) {
        st = m_cache->GetPage(ctx, table, RootPage(), readFlags, m_reference + 8, node);
    } else if (readFlags & REFS1_READ_UPDATE) {
        // The reservation comes before the page is touched, so a failure here leaves the root as
        // it was.
        if (table && (table->tableFlags & REFS1_TABLE_OBJECT_TABLE) &&
            (st = ReserveRootUpdate(ctx, table)) != api::OK)
            return st;
        uint64_t page = RootPage();
        CmsNode1* older = nullptr;
        // page goes in as the current root and comes back changed if the cache made a copy; older,
        // if set, is a node this method has to release.
        if ((st = m_cache->GetPageForWrite(ctx, table, &page, readFlags, node, &older)) != api::OK) return st;
        if (page != RootPage()) {
            // Copied on write: the reference names the new page from now on.
            m_previousRoot = RootPage();
            api::PutLe64(m_reference, page);
        }
        if (older) m_cache->ReleaseNode(ctx, older, false);
    } else {
        // No descriptor is passed after the first load: a move of the root rewrites only the page
        // number in the reference, so its checksums may not fit the page any more.
        st = m_cache->GetPage(ctx, table, RootPage(), readFlags, nullptr, node);
    }
    if (st) return st;
    m_loaded = true;
    (*node)->table = table;
    *area = (*node)->data + REFS1_PAGE_HEADER;
    *areaBytes = REFS1_PAGE_BYTES - REFS1_PAGE_HEADER;
    return api::OK;
}

api::status_t CmsCowRootContainer::LoadNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, const uint8_t* ref,
                                            uint32_t refBytes, uint32_t, uint32_t readFlags, CmsNode1** node) {
    // The size is tested first, because the check reads from ref + 8 onwards.
    if (refBytes < 8 + REFS1_CHECKSUM_HEADER || RefsCheckChecksumInfo1(ref + 8, refBytes - 8, REFS1_PAGE_BYTES))
        return REFS1_CHECKSUM_MISMATCH;
    const uint64_t page = api::GetLe64(ref);
    // A child reference back to the root would make a cycle.
    if (page == RootPage()) return REFS1_CHECKSUM_MISMATCH;
    if (api::status_t st = m_cache->GetPage(ctx, table, page, readFlags, ref + 8, node)) return st;
    // A child link into a page another open table holds: not this tree's.
    if ((*node)->table && (*node)->table != table) {
        m_cache->ReleaseNode(ctx, *node, false);
        *node = nullptr;
        return REFS_DISK_CORRUPT;
    }
    (*node)->table = table;
    return api::OK;
}

api::status_t CmsCowRootContainer::DropRootNode(CmsTrCtx1* ctx, CmsNode1** node) {
    if (!*node) return api::OK;
    // Marked before the release, since the node must not be touched through this pointer
    // afterwards.
    m_cache->MarkNodeDropped(ctx, *node);
    if (ctx) ctx->flags |= REFS1_CTX_NODE_DROPPED;
    m_cache->ReleaseNode(ctx, *node, false);
    *node = nullptr;
    return api::OK;
}

// Compares page numbers, not pointers, so a node of the page the root last moved away from still
// counts as a root.
bool CmsCowRootContainer::IsRootNode(const CmsNode1* node) const {
    return node && (node->page == RootPage() || node->page == m_previousRoot);
}

} // namespace VORN
