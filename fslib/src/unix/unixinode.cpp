/*
 * Handles inode reference counting and the return of block lists to the superblock.
 */
#include "fslib/unixinode.h"
#include "api/trace.h"
#include "fslib/unixsuperblock.h"

namespace VORN {

api::ILog* CUnixInode::GetLog() const { return m_superBlock ? m_superBlock->GetLog() : nullptr; }

uint64_t CUnixInode::GetAllocatedBytes() {
    return GetBlockCount() * (m_superBlock ? m_superBlock->GetBlockSize() : 0);
}

// The inode leaves the cache before it is destroyed, so no lookup can find a dead one.
void CUnixInode::Release() {
    if (m_references > 0) --m_references;
    if (m_references > 0) return;
    if (m_superBlock) m_superBlock->RemoveInode(this);
    Destroy();
}

api::status_t CUnixInode::FreeBlockList(uint32_t* blocks, uint64_t count, bool drop) {
    if (!blocks || !m_superBlock) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    for (uint64_t i = 0; i < count;) {
        if (blocks[i] == 0) {
            ++i;
            continue;
        }
        // For 7, 8, 9, 0, 12 this frees three blocks from 7 and one from 12; widening to 64 bits
        // keeps the comparison from wrapping.
        uint64_t run = 1;
        while (i + run < count && blocks[i + run] == uint64_t{blocks[i]} + run) ++run;
        if (api::status_t st = m_superBlock->FreeBlocks(blocks[i], run, drop)) return API_ERR(GetLog(), st);
        i += run;
    }
    for (uint64_t i = 0; i < count; ++i) blocks[i] = 0;
    return api::OK;
}

} // namespace VORN
