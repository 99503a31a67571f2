/*
 * Prepares a directory scan by name mask and moves directory blocks to and from the inode. Start
 * takes the superblock and string manager from the volume, turns the mask into UTF-8 and hands it
 * to SetMask, which keeps a private copy. ReadWriteCurrentBlock transfers the block numbered
 * m_currentBlock through the shared m_block buffer, so Start must have succeeded before it is
 * used.
 */
#include "fslib/unixenum.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/unixfs.h"
#include "fslib/unixinode.h"
#include "fslib/unixsuperblock.h"

namespace VORN {

CUnixEnumerator::~CUnixEnumerator() {
    if (m_mask) m_memMgr->Free(m_mask);
    if (m_block) m_memMgr->Free(m_block);
    m_mask = m_block = nullptr;
}

api::ILog* CUnixEnumerator::GetLog() const { return m_superBlock ? m_superBlock->GetLog() : nullptr; }

api::status_t CUnixEnumerator::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    m_position = *position;
    return api::OK;
}

// The buffer grows only when the new mask and its terminator do not fit; a 5-byte mask, for
// example, needs a capacity of 6. The larger buffer is obtained before the old one is freed, so
// running out of memory leaves the previous mask intact.
api::status_t CUnixEnumerator::SetMask(const uint8_t* mask, uint64_t length) {
    if (!mask || length == 0 || length > UNIX_MAX_MASK) return API_ERR(GetLog(), api::ERR_NAMETOOLONG);
    if (m_maskCapacity < length + 1) {
        auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(length + 1, 0));
        if (!buffer) return API_ERR(GetLog(), api::ERR_NOMEMORY);
        if (m_mask) m_memMgr->Free(m_mask);
        m_mask = buffer;
        m_maskCapacity = length + 1;
    }
    std::memcpy(m_mask, mask, length);
    m_mask[length] = 0;
    m_maskLength = static_cast<uint8_t>(length);
    // Only a mask of the single byte '*' counts as match-all; "**" does not, and Start computes a
    // hash for it.
    m_matchAll = length == 1 && mask[0] == '*' ? 1 : 0;
    return api::OK;
}

api::status_t CUnixEnumerator::Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding,
                                     const void* mask, uint64_t maskLength, void* context) {
    if (!volume || !volume->GetSuperBlock() || !mask) return api::ERR_INVALIDARG;
    m_superBlock = volume->GetSuperBlock();
    m_strMgr = m_superBlock->GetStringManager() ? m_superBlock->GetStringManager() : volume->GetStringManager();
    const uint8_t* utf8 = static_cast<const uint8_t*>(mask);
    uint8_t converted[UNIX_MAX_MASK + 1];
    if ((maskEncoding & api::ENC_MASK) != api::ENC_UTF8 && maskLength) {
        if (!m_strMgr) return API_ERR(GetLog(), api::ERR_NOSERVICE);
        uint64_t n = 0;
        if (api::status_t st = m_strMgr->Convert(maskEncoding & api::ENC_MASK, mask, maskLength, api::ENC_UTF8,
                                                 converted, sizeof(converted), &n)) {
            // A mask that does not fit the buffer is too long, not undecodable.
            return API_ERR(GetLog(), st == api::ERR_BUFFERTOOSMALL ? api::ERR_NAMETOOLONG : st);
        }
        utf8 = converted;
        maskLength = n;
    }
    // The limits apply to the UTF-8 length, after conversion; an empty mask gets the same error.
    if (maskLength == 0 || maskLength > volume->GetMaxNameLength() || maskLength > UNIX_MAX_MASK)
        return API_ERR(GetLog(), api::ERR_NAMETOOLONG);
    m_entryOffset = 0;
    // SetMask copies the bytes, which matters because converted lives only in this stack frame.
    if (api::status_t st = SetMask(utf8, maskLength)) return st;
    m_context = context;
    m_counter = 0;
    m_blockSize = m_superBlock->GetBlockSize();
    m_dirInode = dirInode;
    if (!m_block) {
        m_block = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize ? m_blockSize : 1, api::MEM_ZERO));
        if (!m_block) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    }
    if (!m_matchAll) m_maskHash = HashName(m_mask, m_maskLength);
    return api::OK;
}

// The byte position is blockIndex times the block size, so block 3 of 1024 bytes starts at 3072.
// m_modified is set before the transfer and stays set even if the write fails.
api::status_t CUnixEnumerator::ReadWriteDirBlock(void* buffer, uint64_t blockIndex, bool write) {
    if (!m_dirInode || !buffer || !m_blockSize) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (write) m_modified = 1;
    uint64_t done = 0;
    if (api::status_t st = m_dirInode->ReadWrite(blockIndex * m_blockSize, &done, buffer, m_blockSize, write, 0))
        return API_ERR(GetLog(), st);
    return api::OK;
}

api::status_t CUnixEnumerator::ReadWriteCurrentBlock(bool write) {
    return ReadWriteDirBlock(m_block, m_currentBlock, write);
}

} // namespace VORN
