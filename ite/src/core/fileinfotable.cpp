// The paged FileInfo table.
#include <cstring>
#include "ite/fileinfotable.h"

namespace ite {

struct FileInfoTable::Page {
    FileInfoPageHeader header;
    FileInfo infos[FILEINFOS_PER_PAGE];
};

FileInfo* FileInfoTable::Add(uint64_t id) {
    static_assert(sizeof(Page) <= FILEINFO_PAGE_BYTES);
    if (!m_mm) return nullptr;
    // A full last page, or an empty table, needs another page. Only the pointer array is
    // reallocated, one entry larger; the pages stay where they are, so FileInfo pointers handed
    // out earlier remain valid until Free.
    if (m_count % FILEINFOS_PER_PAGE == 0) {
        const uint64_t pages = m_count / FILEINFOS_PER_PAGE;
        auto* arr = static_cast<Page**>(m_mm->Alloc((pages + 1) * sizeof(Page*), 0));
        if (!arr) return nullptr;
        auto* page = static_cast<Page*>(m_mm->Alloc(FILEINFO_PAGE_BYTES, 0));
        // Both allocations are made before any member changes, so a failure here leaves the table
        // as it was.
        if (!page) {
            m_mm->Free(arr);
            return nullptr;
        }
        page->header = {0, FILEINFO_PAGE_BYTES, static_cast<uint32_t>(pages), sizeof(FileInfo),
                        pages ? m_pages[pages - 1] : nullptr};
        if (pages) std::memcpy(arr, m_pages, pages * sizeof(Page*));
        m_mm->Free(m_pages);
        arr[pages] = page;
        m_pages = arr;
    }
    FileInfo* fi = &m_pages[m_count / FILEINFOS_PER_PAGE]->infos[m_count % FILEINFOS_PER_PAGE];
    ++m_count;
    std::memset(static_cast<void*>(fi), 0, sizeof *fi);
    fi->id = id;
    fi->nameCount = 1;
    return fi;
}

FileInfo* FileInfoTable::At(uint64_t index) const {
    if (index >= m_count) return nullptr;
    return &m_pages[index / FILEINFOS_PER_PAGE]->infos[index % FILEINFOS_PER_PAGE];
}

// Binary search over the pages by their first and last id, then inside the one page that can hold
// the id. It relies on ids having been passed to Add in ascending order.
FileInfo* FileInfoTable::Find(uint64_t id) const {
    if (!m_count) return nullptr;
    const uint64_t pages = (m_count + FILEINFOS_PER_PAGE - 1) / FILEINFOS_PER_PAGE;
    // Only the last page can be partly filled: with 100 records a page and m_count 250 there are 3
    // pages, and inPage(2) gives 250 - 200 = 50.
    auto inPage = [&](uint64_t p) { return p + 1 < pages ? uint64_t(FILEINFOS_PER_PAGE) : m_count - p * FILEINFOS_PER_PAGE; };
    uint64_t lo = 0, hi = pages;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const Page* p = m_pages[mid];
        if (id < p->infos[0].id) {
            hi = mid;
        } else if (id > p->infos[inPage(mid) - 1].id) {
            lo = mid + 1;
        } else {
            uint64_t a = 0, b = inPage(mid);
            while (a < b) {
                const uint64_t m = a + (b - a) / 2;
                if (p->infos[m].id == id) return const_cast<FileInfo*>(&p->infos[m]);
                if (p->infos[m].id < id) a = m + 1;
                else b = m;
            }
            return nullptr;
        }
    }
    return nullptr;
}

void FileInfoTable::Free() {
    if (!m_mm) return;
    // The page count comes from m_count, so the pages go first, then the array, and the count is
    // cleared last.
    const uint64_t pages = (m_count + FILEINFOS_PER_PAGE - 1) / FILEINFOS_PER_PAGE;
    for (uint64_t i = 0; i < pages; ++i) m_mm->Free(m_pages[i]);
    m_mm->Free(m_pages);
    m_pages = nullptr;
    m_count = 0;
}

} // namespace ite
