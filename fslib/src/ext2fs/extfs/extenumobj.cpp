// The directory enumerator of the legacy ext volume: a byte position in the
// directory, one directory block held, entries checked as they are stepped.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"
#include "extinodeinfo.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {
// Option bit that lets Fill answer from the directory entry itself, without looking up the inode
// behind it.
constexpr uint64_t kOptionTypesOnly = 0x8;
// Capacity handed to the name conversion in Fill. The terminator goes behind the converted units,
// so longName must hold one unit more than this.
constexpr uint32_t kMaxName = 255;
} // namespace

// Start can stop halfway and its caller then destroys the object, so each resource is checked
// before it is given back.
CExtEntryNumerator::~CExtEntryNumerator() {
    if (m_block) m_memMgr->Free(m_block);
    if (m_mask) m_memMgr->Free(m_mask);
    if (m_dirEntry) (void)m_vol->icache->release(m_dirInode);
}

api::status_t CExtEntryNumerator::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    m_position = *position;
    // Makes Next return the entry at this position instead of stepping past it. The position
    // itself is not checked here: LoadBlock tests it against the directory size and Next checks
    // the entry found there.
    m_restart = true;
    return api::OK;
}

void CExtEntryNumerator::Reset() {
    m_position = 0;
    m_restart = true;
    // Dropping the held block forces a fresh read, so a new pass sees the directory as it is now.
    // SetPosition keeps the block.
    m_heldBlock = -1;
}

api::status_t CExtEntryNumerator::Start(CExtDir* dir, uint64_t options) {
    m_fs = dir->Fs();
    m_vol = m_fs->Volume();
    m_block = static_cast<uint8_t*>(m_memMgr->Alloc(m_vol->block_size, 0));
    if (!m_block) return api::ERR_NOMEMORY;
    static const char kMask[] = "*";
    // Four bytes for the one mask character and a zero behind them, which the conversion, limited
    // to 4, cannot overwrite.
    m_mask = static_cast<char*>(m_memMgr->Alloc(4 * 1 + 1, api::MEM_ZERO));
    if (!m_mask) return api::ERR_NOMEMORY;
    uint64_t got = 0;
    if (m_fs->GetStringManager()->Convert(1, kMask, 1, 1, m_mask, 4, &got)) return api::ERR_NOMEMORY;
    m_maskLength = got;
    m_dirInode = uint32_t(dir->GetId());
    // The reference is kept until the destructor releases it, because LoadBlock takes size and
    // block mapping from this inode on later calls.
    m_dirEntry = m_vol->icache->handler(m_dirInode);
    if (!m_dirEntry) return api::ERR_NOMEMORY;
    m_options = options;
    m_heldBlock = -1;
    m_restart = true;
    m_position = 0;
    return api::OK;
}

api::status_t CExtEntryNumerator::LoadBlock() {
    const uint32_t bs = m_vol->block_size;
    const uint64_t logical = m_position / bs;
    // Stepping inside one block costs no second read: with 4096-byte blocks, positions 4096 to
    // 8191 all give logical block 1. The value -1 stands for no block held.
    if (int64_t(logical) == m_heldBlock) return api::OK;
    // This status is how a listing ends. The second test keeps the block number within the 32 bits
    // it is cast to below.
    if (m_position >= InodeDataSize(m_dirEntry->inode) || logical > 0xFFFFFFFFull) return api::ERR_NOFILEEXISTS;
    uint32_t physical = 0;
    if (e2fs_code rc = e2fs_bmap32(m_vol, m_dirInode, m_dirEntry->inode, nullptr, 0, uint32_t(logical), nullptr,
                                   &physical))
        return ExtErrorToStatus(rc);
    if (!physical) return api::ERR_NOFILEEXISTS;
    // A failed read may leave the buffer half overwritten, so the old block number must be gone
    // before the read starts.
    m_heldBlock = -1;
    if (e2fs_code rc = e2fs_read_dir_block(m_vol, physical, m_block)) return ExtErrorToStatus(rc);
    m_heldBlock = int64_t(logical);
    return api::OK;
}

// Between calls m_position stays on the entry last returned, and the next call first steps over
// it. With entries of 12 bytes at 0 and 12, the first call returns the one at 0, the second adds
// 12 and returns the next.
api::status_t CExtEntryNumerator::Next(FSObjectInfo* info) {
    const uint32_t bs = m_vol->block_size;
    // Checks the entry at off: its length is a multiple of 4, at least 8,
    // inside the block and room for the name.
    auto entryLength = [&](uint32_t off, uint32_t* length) -> api::status_t {
        // The 8 fixed bytes must lie inside the block before any field is read.
        if (off + 8 > bs) return api::ERR_INCONSISTENT;
        const auto* e = reinterpret_cast<const e2fs_dir_entry*>(m_block + off);
        uint32_t len = 0;
        if (e2fs_rec_len_decode(bs, e->rec_len, &len)) return api::ERR_INCONSISTENT;
        // A name of 5 bytes needs 13, so the shortest length accepted is 16. The minimum of 8 also
        // guarantees that the walk moves forward.
        if ((len & 3) || len < 8 || uint64_t(off) + len > bs || len < uint32_t(e->name_len) + 8)
            return api::ERR_INCONSISTENT;
        *length = len;
        return api::OK;
    };
    for (;;) {
        if (api::status_t st = LoadBlock()) return st;
        const uint64_t base = m_position - m_position % bs;
        uint32_t cur = uint32_t(m_position % bs);
        if (m_restart) {
            m_restart = false;
        } else {
            uint32_t len = 0;
            if (api::status_t st = entryLength(cur, &len)) return API_ERR(m_fs->GetLog(), st);
            cur += len;
        }
        while (cur < bs) {
            uint32_t len = 0;
            if (api::status_t st = entryLength(cur, &len)) return API_ERR(m_fs->GetLog(), st);
            const auto* e = reinterpret_cast<const e2fs_dir_entry*>(m_block + cur);
            const bool all = m_maskLength == 1 && m_mask[0] == '*';
            // Inode 0 marks an unused entry: it is skipped, but its length still counts for the
            // step. Without the star, names must match byte for byte.
            if (e->inode && (all || (e->name_len == m_maskLength && !std::memcmp(e->name, m_mask, m_maskLength)))) {
                // Set before Fill, so that after a failing Fill the next call goes on behind this
                // entry.
                m_position = base + cur;
                return Fill(e, info);
            }
            cur += len;
        }
        // On to the start of the next block.
        m_position = base + bs;
        // The first entry of the new block has not been returned yet and must not be stepped over.
        m_restart = true;
    }
}

api::status_t CExtEntryNumerator::Fill(const e2fs_dir_entry* e, FSObjectInfo* info) {
    // The type byte is valid only with the filetype feature; without it the full inode information
    // is fetched even if types alone were asked for.
    if ((m_options & kOptionTypesOnly) && (sb_incompat(m_vol) & EXT_INCOMPAT_FILETYPE)) {
        std::memset(info, 0, sizeof *info);
        info->id = e->inode;
        // Type 2 is a directory and 7 a symbolic link; other types leave the attributes at 0.
        if (e->file_type == 2) info->attributes = FS_ATTR_DIRECTORY;
        else if (e->file_type == 7) info->attributes = FS_ATTR_REPARSE;
    } else if (api::status_t st = m_fs->FillObjectInfo(e->inode, info, 0, nullptr, 0)) {
        if (m_fs->GetLog()) m_fs->GetLog()->Print(api::LOG_W, 0, "assert CExtDir::FindNext GetObjectInfo err=%x", unsigned(st));
        return st;
    }
    uint64_t units = 0;
    if (e->name_len) {
        api::status_t st = m_fs->GetStringManager()->Convert(1, e->name, e->name_len, 2, info->longName, kMaxName, &units);
        if (st) return API_ERR(m_fs->GetLog(), st);
    }
    info->longName[units] = 0;
    info->longNameEncoding = 2;
    info->longNameLength = uint16_t(units);
    return api::OK;
}

api::status_t CExtDir::OpenEnumerator(CEntryNumerator** out, uint64_t options) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    auto* en = UMemBased<CEntryNumerator>::New<CExtEntryNumerator>(m_memMgr);
    if (!en) return API_ERR(m_fs->GetLog(), api::ERR_NOMEMORY);
    if (en->Start(this, options)) {
        // Destroy gives back whatever Start had obtained, and the caller's pointer stays null.
        en->Destroy();
        return API_ERR(m_fs->GetLog(), api::ERR_NOMEMORY);
    }
    *out = en;
    return api::OK;
}

api::status_t CExtDir::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    if (!enumerator || !info) return api::ERR_INVALIDARG;
    // The cast is unchecked: the enumerator must come from OpenEnumerator.
    return static_cast<CExtEntryNumerator*>(enumerator)->Next(info);
}

} // namespace VORN::ExtFS
