// The duplicated information (times, sizes, attributes) of a file's name
// brought up to date in its parent directory's index entry.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

void CNtfsIndex::MarkEntryDirty(const uint8_t* entry) {
    bool inBlock = false;
    for (uint32_t i = 0; i < m_path.count; ++i) {
        NtfsIndexNode* node = m_path.nodes[i];
        if (node && node->block && entry >= node->block && entry < node->block + m_blockSize) {
            node->dirty = 1;
            inBlock = true;
        }
    }
    if (!inBlock && m_root) m_root->MarkDirty();
    if (m_record) m_record->MarkDirty();
}

api::status_t CFileSystemNtfs::UpdateParentEntry(CFileRecord* parent, const uint8_t* fileName, uint32_t length) {
    if (!parent || !fileName || length < NTFS_FN_NAME || NTFS_FN_NAME + 2u * fileName[NTFS_FN_NAME_LENGTH] > length)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    CNtfsIndex* index = nullptr;
    if (api::status_t st = parent->OpenIndex(&index)) return st;
    // The entry of exactly this name (names equal but for case are others').
    NtfsCollation exact = index->Context(true);
    exact.caseSensitive = 1;
    int32_t comparison = -1;
    uint8_t* entry = nullptr;
    if (api::status_t st = index->Lookup(fileName + NTFS_FN_NAME, fileName[NTFS_FN_NAME_LENGTH], &exact, &comparison, &entry))
        return API_ERR(m_log, st);
    if (!entry || comparison != 0 || NtfsGet16(entry + NTFS_IE_KEY_LENGTH) < NTFS_FN_NAME)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t* dup = entry + NTFS_IE_KEY + NTFS_FN_DUP;
    if (std::memcmp(dup, fileName + NTFS_FN_DUP, NTFS_DUP_SIZE) == 0) return api::OK;
    std::memcpy(dup, fileName + NTFS_FN_DUP, NTFS_DUP_SIZE);
    // Written with the parent's record.
    index->MarkEntryDirty(entry);
    return api::OK;
}

} // namespace VORN
