// A memory page store for the ReFS v1 B+ tables of the tests, the fuzz
// target and the benchmark, standing in for the volume's containers, page
// cache and allocators: a root page (page 0 unless told otherwise), a cache
// of node buffers over a byte vector "disk" of 16 KiB pages, and a trivial
// allocator of page numbers. Flush writes every cached node back the way the
// table write-back does: page header, and each child's CRC-64 into its
// parent's reference, bottom-up; Evict then drops the cache so that the next
// reads come from the disk and are verified.
#pragma once
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"
#include "fslib/refs1trctx.h"
#include "fslib/refsstatus.h"

namespace refs1store {

using namespace VORN;

class PageStore;

// Node buffers by page: the cache of the page store and of the page-cache
// double, with the lookups both answer the same way.
struct CachedPages {
    struct Entry {
        CmsNode1 node{};
        std::vector<uint8_t> bytes;
        bool dropped = false;
        bool changed = false; // changed since the last write-back
    };
    // A pinned node of table at page, or null.
    CmsNode1* Pinned(CmsBPlusTable1* table, uint64_t page) {
        auto it = cache.find(page);
        if (it == cache.end() || it->second->dropped || it->second->node.table != table) return nullptr;
        ++it->second->node.pins;
        return &it->second->node;
    }
    void ForEach(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) {
        for (auto& [page, e] : cache)
            if (!e->dropped && e->node.table == table && !fn(data, &e->node)) return;
    }
    std::unordered_map<uint64_t, std::unique_ptr<Entry>> cache;
};

class PageAllocator final : public CmsAllocator1 {
public:
    PageAllocator(api::IMemoryManager* mm, PageStore* s) : CmsAllocator1(mm), store(s) {}
    api::status_t AllocatePage(CmsTrCtx1*, CmsBPlusTable1*, uint64_t* page) override;
    void FreePage(CmsTrCtx1*, CmsBPlusTable1*, uint64_t page) override;
    PageStore* store;
};

class PageStore final : public CmsContainer1, public CachedPages {
public:
    static constexpr uint32_t kPage = REFS1_PAGE_BYTES;

    explicit PageStore(api::IMemoryManager* mm) : CmsContainer1(mm), disk(kPage, 0) {}

    // The page a reference names, from the cache or the disk.
    api::status_t Fetch(uint64_t page, const uint8_t* descriptor, bool cachedOnly, CmsNode1** out) {
        auto it = cache.find(page);
        if (it != cache.end()) {
            if (it->second->dropped) return REFS_CHECKSUM_MISMATCH;
            ++it->second->node.pins;
            *out = &it->second->node;
            return api::OK;
        }
        if (cachedOnly) return REFS_MOVED;
        if (page >= disk.size() / kPage) return REFS_CHECKSUM_MISMATCH;
        auto e = std::make_unique<Entry>();
        e->bytes.assign(disk.begin() + page * kPage, disk.begin() + (page + 1) * kPage);
        if (RefsCheckPageHeader1(e->bytes.data(), page)) return REFS_CHECKSUM_MISMATCH;
        if (verify && descriptor) {
            const CmsChecksumMethod1* m = RefsChecksumMethod1(descriptor[2]);
            if (!m || m->Verify(e->bytes.data(), kPage, 0, descriptor, nullptr, nullptr)) return REFS_CHECKSUM_MISMATCH;
        }
        ++reads;
        e->node = {page, e->bytes.data(), nullptr, REFS1_LEVEL_UNKNOWN, false, false, 1, 0};
        *out = &e->node;
        cache[page] = std::move(e);
        return api::OK;
    }

    api::status_t ReadRoot(CmsTrCtx1*, CmsBPlusTable1*, uint32_t readFlags, CmsNode1** node, uint8_t** area,
                           uint32_t* areaBytes) override {
        ++rootReads;
        if (staleRootReads) {
            --staleRootReads;
            return REFS_STALE;
        }
        if (api::status_t st = Fetch(rootPage, rootDescribed ? rootDescriptor : nullptr,
                                     readFlags & REFS1_READ_CACHED_ONLY, node))
            return st;
        *area = (*node)->data + REFS1_PAGE_HEADER;
        *areaBytes = kPage - REFS1_PAGE_HEADER;
        return api::OK;
    }

    api::status_t LoadNode(CmsTrCtx1*, CmsBPlusTable1* table, const uint8_t* ref, uint32_t refBytes, uint32_t,
                           uint32_t readFlags, CmsNode1** node) override {
        if (refBytes < 8 + REFS1_CHECKSUM_HEADER || RefsCheckChecksumInfo1(ref + 8, refBytes - 8, kPage))
            return REFS_CHECKSUM_MISMATCH;
        const uint64_t page = api::GetLe64(ref);
        if (page == rootPage) return REFS_CHECKSUM_MISMATCH;
        if (api::status_t st = Fetch(page, ref + 8, readFlags & REFS1_READ_CACHED_ONLY, node)) return st;
        (*node)->table = table;
        return api::OK;
    }

    api::status_t NewNode(CmsTrCtx1*, CmsBPlusTable1* table, CmsNode1** node) override {
        uint64_t page;
        if (!freePages.empty()) {
            page = freePages.back();
            freePages.pop_back();
        } else {
            if (nextPage >= pageLimit) return REFS_DISK_FULL;
            page = nextPage++;
        }
        auto e = std::make_unique<Entry>();
        e->bytes.assign(kPage, 0);
        RefsWritePageHeader1(e->bytes.data(), page, sequence, identity);
        e->node = {page, e->bytes.data(), table, REFS1_LEVEL_UNKNOWN, false, true, 1, 0};
        *node = &e->node;
        cache[page] = std::move(e);
        ++allocated;
        return api::OK;
    }

    CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) override { return Pinned(table, page); }

    void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) override {
        ForEach(table, fn, data);
    }

    void ReleaseNode(CmsTrCtx1*, CmsNode1* node, bool) override {
        auto it = cache.find(node->page);
        if (it == cache.end() || &it->second->node != node) return;
        if (node->pins) --node->pins;
        if (!node->pins && it->second->dropped) {
            freePages.push_back(node->page);
            cache.erase(it);
        }
    }

    void MarkNodeDropped(CmsTrCtx1*, CmsNode1* node) override {
        auto it = cache.find(node->page);
        if (it != cache.end() && &it->second->node == node) it->second->dropped = true;
    }

    // Writes every cached node to the disk with fresh checksums in the
    // references that lead to it.
    void Flush() {
        auto root = cache.find(rootPage);
        if (root == cache.end()) return;
        uint8_t* area = root->second->bytes.data() + REFS1_PAGE_HEADER;
        const uint32_t bytes = kPage - REFS1_PAGE_HEADER;
        for (uint64_t r = 0, n = 0; r + REFS1_ROOT_RECORD + REFS1_INDEX_HEADER <= bytes; ++n) {
            const uint64_t index = r + api::GetLe32(area + r);
            if (index + REFS1_INDEX_HEADER > bytes) break;
            const uint32_t end = api::GetLe32(area + index + 24);
            if (api::GetLe32(area + r) && end <= bytes - index && !RefsCheckNode1(area + index, uint32_t(bytes - index)))
                WriteChildren(area + index);
            if (api::GetLe16(area + r + 8) & REFS1_ROOT_LAST) break;
            const uint64_t next = index + ((uint64_t{end} + 7) & ~uint64_t{7});
            if (next <= r) break;
            r = next;
        }
        WritePage(*root->second, rootDescriptor);
        rootDescribed = true;
    }

    // Drops every node nobody holds.
    void Evict() {
        for (auto it = cache.begin(); it != cache.end();) {
            if (!it->second->node.pins) it = cache.erase(it);
            else ++it;
        }
    }

    uint64_t PageCount() const { return disk.size() / kPage; }

    std::vector<uint8_t> disk;
    uint64_t rootPage = 0;
    uint8_t rootDescriptor[REFS1_PAGE_DESCRIPTOR_BYTES]{};
    bool rootDescribed = false;
    bool verify = true;
    uint64_t nextPage = 1, pageLimit = ~uint64_t{0};
    std::vector<uint64_t> freePages;
    uint64_t sequence = 1;
    uint8_t identity[16]{};
    uint64_t reads = 0, allocated = 0;
    // Root reads made, and how many more answer that the root went stale.
    uint32_t rootReads = 0, staleRootReads = 0;

private:
    void WritePage(Entry& e, uint8_t* descriptor) {
        RefsWritePageHeader1(e.bytes.data(), e.node.page, sequence, identity);
        if (descriptor) {
            const CmsChecksumMethod1* m = RefsChecksumMethod1(REFS1_CHECKSUM_CRC64);
            m->Describe(kPage, descriptor);
            m->Compute(e.bytes.data(), kPage, 0, descriptor);
        }
        const uint64_t at = e.node.page * kPage;
        if (disk.size() < at + kPage) disk.resize(at + kPage, 0);
        std::memcpy(disk.data() + at, e.bytes.data(), kPage);
        e.node.dirty = false;
    }

    void WriteChildren(uint8_t* header) {
        const CmsIndexHeader1 h{header};
        if (!h.Inner()) return;
        for (uint32_t i = 0; i < h.Count(); ++i) {
            CmsRow row;
            uint8_t* r = h.Row(i);
            if (!RefsParseRow1(r, api::GetLe32(r), &row) || RefsCheckChildRef1(row)) continue;
            auto it = cache.find(api::GetLe64(row.value));
            if (it == cache.end() || it->second->dropped) continue;
            Entry& child = *it->second;
            const uint32_t body = api::GetLe32(child.bytes.data() + REFS1_PAGE_HEADER);
            if (body <= kPage - REFS1_PAGE_HEADER - REFS1_INDEX_HEADER)
                WriteChildren(child.bytes.data() + REFS1_PAGE_HEADER + body);
            uint8_t* descriptor = const_cast<uint8_t*>(row.value) + 8;
            RefsWritePageHeader1(child.bytes.data(), child.node.page, sequence, identity);
            if (const CmsChecksumMethod1* m = RefsChecksumMethod1(descriptor[2]))
                m->Compute(child.bytes.data(), kPage, 0, descriptor);
            WritePage(child, nullptr);
        }
    }
};

inline api::status_t PageAllocator::AllocatePage(CmsTrCtx1*, CmsBPlusTable1*, uint64_t* page) {
    if (store->nextPage >= store->pageLimit) return REFS_DISK_FULL;
    *page = store->nextPage++;
    return api::OK;
}

inline void PageAllocator::FreePage(CmsTrCtx1*, CmsBPlusTable1*, uint64_t page) { store->freePages.push_back(page); }

// The volume's page cache for copy-on-write root containers, in memory: a
// node not changed since the last WriteBack is copied to a new page when it
// is read for change; a page never written reads as a new, empty root page.
class CowPageCache final : public CmsPageCache1, public CachedPages {
public:
    api::status_t GetPage(CmsTrCtx1*, CmsBPlusTable1* table, uint64_t page, uint32_t, const uint8_t*,
                          CmsNode1** node) override {
        Entry& e = At(page, table);
        ++e.node.pins;
        *node = &e.node;
        return api::OK;
    }
    api::status_t GetPageForWrite(CmsTrCtx1*, CmsBPlusTable1* table, uint64_t* page, uint32_t, CmsNode1** node,
                                  CmsNode1** older) override {
        Entry& e = At(*page, table);
        *older = nullptr;
        if (!e.changed) {
            Entry& copy = Fresh(table);
            copy.bytes = e.bytes;
            RefsWritePageHeader1(copy.bytes.data(), copy.node.page, 1, identity);
            ++e.node.pins;
            *older = &e.node;
            *page = copy.node.page;
            ++copies;
            ++copy.node.pins;
            *node = &copy.node;
            return api::OK;
        }
        ++e.node.pins;
        *node = &e.node;
        return api::OK;
    }
    api::status_t NewNode(CmsTrCtx1*, CmsBPlusTable1* table, CmsNode1** node) override {
        Entry& e = Fresh(table);
        ++e.node.pins;
        *node = &e.node;
        return api::OK;
    }
    CmsNode1* CachedNode(CmsBPlusTable1* table, uint64_t page) override { return Pinned(table, page); }
    void ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) override {
        ForEach(table, fn, data);
    }
    void ReleaseNode(CmsTrCtx1*, CmsNode1* node, bool) override {
        if (node->pins) --node->pins;
    }
    void MarkNodeDropped(CmsTrCtx1*, CmsNode1* node) override { cache.at(node->page)->dropped = true; }
    // What a write-back leaves: every node unchanged.
    void WriteBack() {
        for (auto& [page, e] : cache) e->changed = false;
    }

    uint64_t next = 100;
    uint32_t copies = 0;
    uint8_t identity[16]{};

private:
    Entry& At(uint64_t page, CmsBPlusTable1* table) {
        auto it = cache.find(page);
        if (it != cache.end()) return *it->second;
        auto e = std::make_unique<Entry>();
        e->bytes.assign(REFS1_PAGE_BYTES, 0);
        RefsWritePageHeader1(e->bytes.data(), page, 1, identity);
        e->node = {page, e->bytes.data(), table, REFS1_LEVEL_UNKNOWN, false, false, 0, 0};
        Entry& r = *e;
        cache[page] = std::move(e);
        return r;
    }
    Entry& Fresh(CmsBPlusTable1* table) {
        Entry& e = At(next++, table);
        e.changed = true;
        e.node.dirty = true;
        return e;
    }
};

// Page numbers counted up from `next`, never handed out twice; the pages
// given back are recorded. For the volume page cache's tests.
class CountingAllocator final : public CmsAllocator1 {
public:
    using CmsAllocator1::CmsAllocator1;
    api::status_t AllocatePage(CmsTrCtx1*, CmsBPlusTable1*, uint64_t* page) override {
        if (full) return REFS_DISK_FULL;
        // What an allocator keeping its rows in the table would change.
        if (beforeAllocate) beforeAllocate();
        *page = next++;
        return api::OK;
    }
    void FreePage(CmsTrCtx1*, CmsBPlusTable1*, uint64_t page) override { freed.push_back(page); }
    uint64_t next = 50;
    bool full = false;
    std::vector<uint64_t> freed;
    std::function<void()> beforeAllocate;
};

// A volume whose tables take their pages from the store.
class StoreVolume : public CmsVolume1 {
public:
    StoreVolume(api::IMemoryManager* mm, const uint16_t* upcase, PageStore* s) : CmsVolume1(mm, upcase), store(s) {}
    api::status_t CreateTableAllocator(CmsTrCtx1*, CmsTable1*, bool, CmsAllocator1** out) override {
        *out = UMemBased<CmsReferenced>::New<PageAllocator>(memMgr, store);
        return *out ? api::OK : api::ERR_NOMEMORY;
    }
    PageStore* store;
};

inline PageStore* NewStore(api::IMemoryManager* mm) { return UMemBased<CmsReferenced>::New<PageStore>(mm); }

inline CmsBPlusTable1* NewTable(api::IMemoryManager* mm, const CmsSchemaDesc1& schema, PageStore* store,
                                CmsBPlusTable1* owner = nullptr) {
    return UMemBased<CmsReferenced>::New<CmsBPlusTable1>(mm, schema, store, owner, uint64_t{0}, false);
}

} // namespace refs1store
