// The FileInfo records of a tree, one per object id, appended in the order
// the objects are first seen, in pages of 4680 with a page array for random
// access. Find binary-searches by id and is only valid for a table filled
// in ascending id order (as the index-file load fills it).
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "ite/records.h"

namespace ite {

inline constexpr uint32_t FILEINFO_PAGE_BYTES = 0x3FFE0;
inline constexpr uint32_t FILEINFOS_PER_PAGE = 4680;

struct FileInfoPageHeader {
    uint32_t zero;
    uint32_t pageBytes;  // FILEINFO_PAGE_BYTES
    uint32_t number;     // 0-based
    uint32_t recordSize; // sizeof(FileInfo)
    void* previous;      // the page before, or null
};

class FileInfoTable {
public:
    FileInfoTable() = default;
    FileInfoTable(const FileInfoTable&) = delete;
    FileInfoTable& operator=(const FileInfoTable&) = delete;
    ~FileInfoTable() { Free(); }

    void SetMemoryManager(api::IMemoryManager* mm) { m_mm = mm; }
    // A zeroed record with the id and name count 1; null without memory.
    FileInfo* Add(uint64_t id);
    FileInfo* Find(uint64_t id) const;
    FileInfo* At(uint64_t index) const;
    uint64_t Count() const { return m_count; }
    void Free();

private:
    struct Page;
    api::IMemoryManager* m_mm = nullptr;
    Page** m_pages = nullptr;
    uint64_t m_count = 0;
};

} // namespace ite
