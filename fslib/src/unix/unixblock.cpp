#include "fslib/unixblock.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/unixsuperblock.h"

namespace VORN {

api::ILog* CUnixBlock::GetLog() const { return m_superBlock ? m_superBlock->GetLog() : nullptr; }

bool CUnixBlock::IsSingleBlock() const { return m_superBlock && m_length == m_superBlock->GetBlockSize(); }

api::status_t CUnixBlock::Load(CUnixSuperBlock* sb, uint64_t n, bool isNew, uint64_t length) {
    if (!sb || sb->GetBlockSize() == 0) return api::ERR_INVALIDARG;
    m_superBlock = sb;
    m_blockNumber = n;
    if (length == 0) length = sb->GetBlockSize();
    // Never shorter than one block: a write-back always writes whole blocks.
    const uint64_t bufferSize = length < sb->GetBlockSize() ? sb->GetBlockSize() : length;
    // Zeroed unless the read fills all of it; a buffer the read fills may be
    // one an eviction left behind.
    const bool filled = !isNew && length == bufferSize;
    m_data = filled ? sb->TakeBuffer(bufferSize) : nullptr;
    if (!m_data) m_data = static_cast<uint8_t*>(m_memMgr->Alloc(bufferSize, filled ? 0 : api::MEM_ZERO));
    if (!m_data) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    m_length = bufferSize;
    if (!isNew) {
        uint64_t offset = 0;
        if (n > ~0ull / sb->GetBlockSize()) return API_ERR(GetLog(), api::ERR_INVALIDARG);
        offset = n * sb->GetBlockSize();
        if (api::status_t st = sb->ReadBytes(offset, m_data, length)) return API_ERR(GetLog(), st);
    }
    m_dirty = isNew ? 1 : 0;
    m_references = 1;
    return api::OK;
}

api::status_t CUnixBlock::WriteBack() {
    if (!m_dirty) return api::OK;
    // A detached block was read from a device the superblock no longer uses.
    if (!m_superBlock || !m_data || m_detached) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const uint32_t bs = m_superBlock->GetBlockSize();
    if (api::status_t st = m_superBlock->WriteBlocks(m_blockNumber, m_data, (m_length + bs - 1) / bs))
        return API_ERR(GetLog(), st);
    m_dirty = 0;
    return api::OK;
}

api::status_t CUnixBlock::Release() {
    if (m_references == 0) return api::ERR_INVALIDARG;
    if (--m_references > 0) return api::OK;
    if (m_detached) {
        Destroy();
        return api::OK;
    }
    if (api::status_t st = m_superBlock->PutBlock(this)) return API_ERR(GetLog(), st);
    return api::OK;
}

CUnixBlock::~CUnixBlock() {
    // Dirty data are written one last time (a failure is traced by WriteBack).
    if (m_dirty && m_superBlock) (void)WriteBack();
    if (m_superBlock && m_onLru) m_superBlock->LruUnlink(this);
    if (m_data) m_memMgr->Free(m_data);
    m_data = nullptr;
}

// --- handle ------------------------------------------------------------------------------------

api::status_t CUnixBlockPtr::Read(CUnixSuperBlock* sb, uint64_t n, bool isNew, uint64_t length) {
    if (!sb) return api::ERR_INVALIDARG;
    if (api::status_t st = Release()) return API_ERR(sb->GetLog(), st);
    CUnixBlock* block = nullptr;
    if (api::status_t st = sb->GetBlock(n, &block, isNew, length)) return st;
    m_block = block;
    return api::OK;
}

api::status_t CUnixBlockPtr::Release() {
    CUnixBlock* block = m_block;
    m_block = nullptr;
    return block ? block->Release() : api::OK;
}

api::status_t CUnixBlockPtr::SetDirty(bool dirty) {
    if (!m_block) return api::ERR_NOMEMORY;
    m_block->SetDirty(dirty);
    return api::OK;
}

api::status_t CUnixBlockPtr::Flush() {
    if (!m_block) return api::ERR_NOMEMORY;
    return m_block->WriteBack();
}

} // namespace VORN
