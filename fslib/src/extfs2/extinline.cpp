// Inline data of ext inodes: the first 60 bytes of a small file or
// directory live in i_block, the rest in the in-inode attribute
// "system.data". Directories are handed to their callers as one block
// image ("." and ".." first, the entries behind them) and stored back in
// the kernel's inline form (the parent's number, then entries whose chains
// end exactly at the end of i_block and at the end of the value). Data
// that no longer fits moves to blocks.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extenum.h"
#include "fslib/extinode.h"

namespace VORN::ExtFS2 {

namespace {

constexpr uint32_t kInlineBlock = EXT_I_BLOCK_SIZE; // bytes of the inline area in i_block
constexpr uint32_t kEntryHeader = 20;               // attribute entry of "system.data"
constexpr uint32_t kAttrFixed = 136;                // 128-byte record, magic and list end
constexpr uint32_t kDotDot = 24;                    // image bytes of "." and ".."
constexpr uint32_t kParent = 4;                     // inline bytes of the parent's number

uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }

// The caller provides room for the header and the name. Padding after the name is not written, so
// the target must be zeroed beforehand, and recLen keeps its low 16 bits.
void PutEntry(uint8_t* at, uint32_t inode, uint32_t recLen, const uint8_t* name, uint32_t nameLen, uint8_t type) {
    ExtPut<uint32_t>(at, EXT_DE_INODE, inode);
    ExtPut<uint16_t>(at, EXT_DE_REC_LEN, uint16_t(recLen));
    at[EXT_DE_NAME_LEN] = uint8_t(nameLen);
    at[EXT_DE_FILE_TYPE] = type;
    if (nameLen) std::memcpy(at + EXT_DE_NAME, name, nameLen);
}

} // namespace

// With a 256-byte record and 32 extra bytes, 256 - 32 - 136 leaves 88, less 20 for the entry is
// 68, so the capacity is 60 + 68 = 128. Other attributes in the inode are not deducted, so storing
// a value may still fail below this limit.
api::status_t CExtFsInode::InlineCapacity(uint32_t* capacity) const {
    *capacity = 0;
    // Without space behind the first 128 bytes there is no place for the attribute, so inline data
    // cannot exist at all.
    if (!ExtGet<uint32_t>(m_rawSb, EXT_SB_REV_LEVEL) || m_recordSize <= EXT_GOOD_OLD_INODE_SIZE)
        return api::ERR_FS_NOCLUSTERS;
    const uint32_t extra = ExtGet<uint16_t>(m_raw, EXT_I_EXTRA_ISIZE);
    // This check keeps the unsigned subtraction below from wrapping when the extra size is too
    // large for the record.
    if (uint64_t(extra) + kAttrFixed + 4 > m_recordSize) return api::ERR_FS_NOCLUSTERS;
    const uint32_t room = m_recordSize - extra - kAttrFixed;
    if (room < kEntryHeader) return api::ERR_FS_NOCLUSTERS;
    *capacity = kInlineBlock + room - kEntryHeader;
    return api::OK;
}

// One routine serves both directions and splits the range at byte 60. With offset 50 and length
// 30, ten bytes belong to i_block and twenty to the start of the value.
api::status_t CExtFsInode::InlineIo(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write) {
    api::ILog* log = GetLog();
    if (done) *done = 0;
    uint32_t capacity = 0;
    if (api::status_t st = InlineCapacity(&capacity)) return st;
    const uint64_t end = offset + length;
    // The first test catches a sum that wrapped around. A write that does not fit is refused here,
    // before i_block is touched.
    if (write && (end < offset || end > capacity)) return api::ERR_FS_NOCLUSTERS;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Bytes that nothing below fills in, such as those past the value, thereby read as zeros.
    if (!write) std::memset(bytes, 0, length);
    if (offset < kInlineBlock) {
        const uint64_t n = length < kInlineBlock - offset ? length : kInlineBlock - offset;
        if (write) {
            std::memcpy(m_raw + EXT_I_BLOCK + offset, bytes, n);
            m_dirty = 1;
        } else {
            std::memcpy(bytes, m_raw + EXT_I_BLOCK + offset, n);
        }
    }
    // A write comes here even if it ends inside i_block, because the attribute has to exist; a
    // read needs the value just when it goes past byte 60.
    if (write || end > kInlineBlock) {
        const uint32_t room = capacity - kInlineBlock;
        // The extra byte keeps the request above zero when the capacity is exactly 60 and room is
        // 0.
        auto* value = static_cast<uint8_t*>(m_memMgr->Alloc(room + 1, api::MEM_ZERO));
        if (!value) return API_ERR(log, api::ERR_NOMEMORY);
        uint64_t size = 0;
        bool found = false;
        api::status_t st = GetInlineValue(value, room, &size, &found);
        // A write creates a missing attribute, while a read past i_block cannot go on without it.
        if (st == api::OK && !found && !write) st = api::ERR_NOFILEEXISTS;
        if (st == api::OK && end > kInlineBlock) {
            const uint64_t from = offset > kInlineBlock ? offset : kInlineBlock;
            const uint64_t at = from - kInlineBlock;
            if (write) {
                const uint64_t part = end - from;
                // Clears the gap between the old end and the new data: a value of 5 bytes written
                // at file offset 80 has at = 20, so bytes 5 to 19 become zero.
                if (size < at) std::memset(value + size, 0, at - size);
                std::memcpy(value + at, bytes + (from - offset), part);
                // A write inside the value keeps its tail: 10 bytes written at 5 into a value of
                // 40 store 40 again.
                const uint64_t stored = size > at + part ? size : at + part;
                st = SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, value, stored, EXT_EA_INODE_ONLY);
            } else if (from < capacity) {
                // Past the value (and past the capacity) the bytes read as zeros.
                const uint64_t stop = end < capacity ? end : capacity;
                // A value that ends before the range gives 0 here, which avoids an unsigned
                // underflow and copies nothing.
                const uint64_t have = size > at ? size - at : 0;
                const uint64_t n = stop - from < have ? stop - from : have;
                std::memcpy(bytes + (from - offset), value + at, n);
            }
        } else if (st == api::OK && write && !found) {
            // Inline data always carry the attribute, empty when all of it fits in i_block.
            st = SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, value, 0, EXT_EA_INODE_ONLY);
        }
        m_memMgr->Free(value);
        // These two codes go back unlogged because they are answers as well as errors: the data do
        // not fit, or there is no attribute, which ReadInline accepts for a directory of exactly
        // 60 bytes.
        if (st) return st == api::ERR_FS_NOCLUSTERS || st == api::ERR_NOFILEEXISTS ? st : API_ERR(log, st);
    }
    // The whole length counts as done, including the part of a read that was filled with zeros.
    if (done) *done = length;
    return api::OK;
}

// A file is copied straight from the inline area and cut at its size. A directory is first built
// as a full block image, so that its reader sees ordinary entries, and the requested range is cut
// from that.
api::status_t CExtFsInode::ReadInline(uint64_t offset, uint64_t* done, void* buffer, uint64_t length) {
    api::ILog* log = GetLog();
    if (done) *done = 0;
    std::memset(buffer, 0, length);
    const uint64_t size = GetSize();
    if ((GetMode() & UNIX_MODE_TYPE) != UNIX_MODE_DIR) {
        if (offset >= size) return api::OK;
        const uint64_t n = length < size - offset ? length : size - offset;
        if (api::status_t st = InlineIo(offset, done, buffer, n, false)) return API_ERR(log, st);
        return api::OK;
    }
    // A directory reads as one block: "." and "..", the entries of i_block,
    // then those of the value, the last one reaching to the block end.
    const uint32_t bs = Sb()->GetBlockSize();
    if (offset >= bs) return api::OK;
    uint32_t capacity = 0;
    if (api::status_t st = InlineCapacity(&capacity)) return API_ERR(log, st);
    const uint64_t stored = size < capacity ? size : capacity;
    // The stored form has at least the 60 bytes of i_block, and the image must hold it behind the
    // two entries made up here.
    if (stored < kInlineBlock || uint64_t(kDotDot) + stored > bs) return API_ERR(log, api::ERR_INCONSISTENT);
    auto* image = static_cast<uint8_t*>(m_memMgr->Alloc(bs, api::MEM_ZERO));
    if (!image) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t got = 0;
    // Reading to offset 20 puts the parent's number at bytes 20 to 23 and the first real entry
    // exactly at 24, so nothing needs to be moved afterwards.
    api::status_t st = InlineIo(0, &got, image + kDotDot - kParent, stored, false);
    if (st == api::ERR_NOFILEEXISTS && stored == kInlineBlock) st = api::OK; // nothing past i_block
    if (st) {
        m_memMgr->Free(image);
        return API_ERR(log, st);
    }
    // The number must be taken before the next line clears the area it lies in.
    const uint32_t parent = ExtGet<uint32_t>(image, kDotDot - kParent);
    std::memset(image, 0, kDotDot);
    const uint8_t dot[2] = {'.', '.'};
    // Both entries share the two dots; the name length of 1 or 2 tells them apart.
    PutEntry(image, uint32_t(m_id), 12, dot, 1, EXT_FT_DIR);
    PutEntry(image + 12, parent, 12, dot, 2, EXT_FT_DIR);
    const uint64_t end = kDotDot - kParent + stored;
    // last starts at the ".." entry, so in a directory without a valid entry ".." is the one
    // stretched to the block end.
    uint32_t at = kDotDot, last = 12;
    // The chain in i_block ends at image offset 80 and the value begins right there, so one walk
    // passes through both pieces.
    while (at + EXT_DE_NAME <= end) {
        const uint32_t recLen = ExtGet<uint16_t>(image, at + EXT_DE_REC_LEN);
        // A record shorter than its header could stall the walk, and one past the end would leave
        // the stored data; both stop it.
        if (recLen < EXT_DE_NAME || at + recLen > end) break;
        last = at;
        at += recLen;
    }
    // The last record takes in the unused rest of the block: at offset 80 in a 4096-byte block its
    // length becomes 4016.
    ExtPut<uint16_t>(image, last + EXT_DE_REC_LEN, uint16_t(bs - last));
    const uint64_t n = length < bs - offset ? length : bs - offset;
    std::memcpy(buffer, image + offset, n);
    m_memMgr->Free(image);
    if (done) *done = n;
    return api::OK;
}

// The inline area set to exactly data: i_block, then the value.
api::status_t CExtFsInode::StoreInline(const uint8_t* data, uint64_t length, bool exact) {
    uint32_t capacity = 0;
    if (api::status_t st = InlineCapacity(&capacity)) return st;
    if (length > capacity) return api::ERR_FS_NOCLUSTERS;
    // Without exact the data are laid over the old contents and a longer value keeps its tail;
    // with exact the value is replaced as a whole.
    if (!exact) return InlineIo(0, nullptr, const_cast<uint8_t*>(data), length, true);
    uint64_t size = 0;
    bool found = false;
    auto* scratch = static_cast<uint8_t*>(m_memMgr->Alloc(capacity + 1, 0));
    if (!scratch) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    // An attribute outside the inode is refused before anything changes.
    const api::status_t st = GetInlineValue(scratch, capacity, &size, &found);
    m_memMgr->Free(scratch);
    if (st) return API_ERR(GetLog(), st);
    std::memset(m_raw + EXT_I_BLOCK, 0, kInlineBlock);
    std::memcpy(m_raw + EXT_I_BLOCK, data, length < kInlineBlock ? length : kInlineBlock);
    m_dirty = 1;
    const uint64_t rest = length > kInlineBlock ? length - kInlineBlock : 0;
    // With 60 bytes or less rest is 0 and the attribute is stored empty. The pointer still moves
    // 60 bytes on, so the caller's buffer must be at least that long.
    return SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, data + kInlineBlock, rest, EXT_EA_INODE_ONLY);
}

// A directory block image stored in the inline form: entries packed into
// i_block first (the last one there reaching to its end), the others into
// the value; ERR_FS_NOCLUSTERS when they do not fit.
api::status_t CExtFsInode::WriteInlineDir(const uint8_t* image, uint64_t length) {
    api::ILog* log = GetLog();
    const uint32_t bs = Sb()->GetBlockSize();
    if (length < kDotDot) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t end = length < bs ? length : bs;
    uint32_t capacity = 0;
    if (api::status_t st = InlineCapacity(&capacity)) return st;
    // Zeroed memory supplies the padding between names and the unused end of i_block.
    auto* form = static_cast<uint8_t*>(m_memMgr->Alloc(capacity + kInlineBlock, api::MEM_ZERO));
    if (!form) return API_ERR(log, api::ERR_NOMEMORY);
    // The parent's number comes from the second entry of the image, taken to be ".." at offset 12.
    ExtPut<uint32_t>(form, 0, ExtGet<uint32_t>(image, 12 + EXT_DE_INODE));
    const uint32_t dotdot = ExtGet<uint16_t>(image, 12 + EXT_DE_REC_LEN);
    // Entries begin where the ".." record ends. In an empty directory that record reaches to the
    // block end and the loop below does not run; a length out of range falls back to offset 24.
    uint64_t at = dotdot >= 12 && dotdot <= end - 12 ? 12 + dotdot : kDotDot;
    // Entries start at 4, behind the parent's number, so last = 0 can mean that none has been
    // written yet.
    uint32_t pos = kParent, last = 0;
    bool inValue = false;
    api::status_t st = api::OK;
    while (at + EXT_DE_NAME <= end) {
        const uint32_t recLen = ExtGet<uint16_t>(image, uint32_t(at) + EXT_DE_REC_LEN);
        if (recLen < EXT_DE_NAME || at + recLen > end) break;
        const uint8_t* e = image + at;
        const uint32_t nameLen = e[EXT_DE_NAME_LEN];
        // Moving on before the checks lets a skipped entry continue with the next one.
        at += recLen;
        // Unused records, empty names and names longer than their record are left out, so the
        // stored form is also compacted.
        if (!ExtGet<uint32_t>(e, EXT_DE_INODE) || !nameLen || EXT_DE_NAME + nameLen > recLen) continue;
        const uint32_t need = Round4(EXT_DE_NAME + nameLen);
        // At pos 48 an entry of 16 bytes would end at 64, so the entry before it is stretched to
        // 60 and this one opens the value. An entry never straddles the boundary. If even the
        // first one is too long, an unused record fills i_block.
        if (!inValue && pos + need > kInlineBlock) {
            // i_block is full: its chain ends at its end, the value starts.
            if (last)
                ExtPut<uint16_t>(form, last + EXT_DE_REC_LEN, uint16_t(kInlineBlock - last));
            else
                PutEntry(form + kParent, 0, kInlineBlock - kParent, nullptr, 0, 0);
            pos = kInlineBlock;
            inValue = true;
        }
        // Nothing in the inode has changed up to here, so the caller can still move the directory
        // to blocks.
        if (pos + need > capacity) {
            st = api::ERR_FS_NOCLUSTERS;
            break;
        }
        // The record length is the rounded size with no slack, which makes the chain in the value
        // end exactly at pos.
        PutEntry(form + pos, ExtGet<uint32_t>(e, EXT_DE_INODE), need, e + EXT_DE_NAME, nameLen, e[EXT_DE_FILE_TYPE]);
        last = pos;
        pos += need;
    }
    // All entries fitted into i_block: its chain is still closed at byte 60, and the value will be
    // empty.
    if (st == api::OK && !inValue) {
        if (last)
            ExtPut<uint16_t>(form, last + EXT_DE_REC_LEN, uint16_t(kInlineBlock - last));
        else
            PutEntry(form + kParent, 0, kInlineBlock - kParent, nullptr, 0, 0);
        pos = kInlineBlock;
    }
    if (st == api::OK) st = StoreInline(form, pos, true);
    m_memMgr->Free(form);
    if (st) return st == api::ERR_FS_NOCLUSTERS ? st : API_ERR(log, st);
    m_inlineResize = 1;
    // The size of an inline directory is its stored length, at least 60 and at most the capacity;
    // ReadInline relies on it.
    st = SetSize(pos);
    m_inlineResize = 0;
    if (st) return API_ERR(log, st);
    return api::OK;
}

api::status_t CExtFsInode::WriteInline(uint64_t offset, uint64_t* done, const void* buffer, uint64_t length) {
    api::ILog* log = GetLog();
    if (done) *done = 0;
    if ((GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR) {
        // A directory is converted as a whole, so a block image that does not start at 0 cannot be
        // stored inline.
        if (offset != 0) return api::ERR_FS_NOCLUSTERS;
        if (api::status_t st = WriteInlineDir(static_cast<const uint8_t*>(buffer), length)) return st;
        if (done) *done = length;
        return api::OK;
    }
    // Lack of room is returned unlogged, as InlineToBlocks can then take over.
    if (api::status_t st = InlineIo(offset, done, const_cast<void*>(buffer), length, true)) return st;
    m_dirty = 1;
    if (GetSize() < offset + length) {
        // The flag keeps SetSize out of SetInlineSize, which would write zeros from the old size
        // on, over the bytes just stored.
        m_inlineResize = 1;
        const api::status_t st = SetSize(offset + length);
        m_inlineResize = 0;
        if (st) return API_ERR(log, st);
    }
    return api::OK;
}

api::status_t CExtFsInode::SetInlineSize(uint64_t size) {
    api::ILog* log = GetLog();
    const uint64_t current = GetSize();
    if (size > current) {
        const uint64_t bs = Sb()->GetBlockSize();
        // Zeros are written up to the end of the first block at most: growing from 100 to 10000
        // with 4096-byte blocks writes 3996 of them, and SetSize just records the rest.
        const uint64_t target = size < bs ? size : bs;
        if (target <= current) return api::OK;
        auto* zeros = static_cast<uint8_t*>(m_memMgr->Alloc(target - current, api::MEM_ZERO));
        if (!zeros) return API_ERR(log, api::ERR_NOMEMORY);
        uint64_t done = 0;
        // SetSize has raised m_inlineResize around this call, so a size change made during the
        // write does not come back here.
        const api::status_t st = ReadWrite(current, &done, zeros, target - current, true, 0);
        m_memMgr->Free(zeros);
        if (st) return API_ERR(log, st);
        return api::OK;
    }
    // When the new size fits in i_block the value is no longer needed, but the attribute itself
    // has to stay, empty. Failing to drop the old one is logged, and the second call decides the
    // result.
    if (size <= kInlineBlock && current > kInlineBlock) {
        api::status_t st = SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, nullptr, 0, 2);
        if (st && st != api::ERR_NOFILEEXISTS) (void)API_ERR(log, st);
        st = SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, "", 0, 1 | EXT_EA_INODE_ONLY);
        if (st) return API_ERR(log, st);
    }
    return api::OK;
}

// The contents are copied to memory, the inode is switched to block mapping, the copy is written
// out and the attribute goes last. A failed write returns before the attribute is removed.
api::status_t CExtFsInode::InlineToBlocks() {
    api::ILog* log = GetLog();
    const bool dir = (GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR;
    uint32_t capacity = 0;
    if (api::status_t st = InlineCapacity(&capacity)) return API_ERR(log, st);
    // Past the capacity a file holds nothing but zeros: they stay a hole.
    const uint64_t n = dir ? Sb()->GetBlockSize() : (GetSize() < capacity ? GetSize() : capacity);
    // An empty file has n = 0, and the extra byte keeps the request above zero.
    auto* data = static_cast<uint8_t*>(m_memMgr->Alloc(n + 1, api::MEM_ZERO));
    if (!data) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t got = 0;
    // This read must come before the flags and i_block change, because i_block holds the first 60
    // bytes.
    api::status_t st = ReadInline(0, &got, data, n);
    if (st == api::OK) {
        // With the inline flag still set, HasInlineData and SetSize would go on treating the
        // contents as inline.
        ExtPut<uint32_t>(m_raw, EXT_I_FLAGS, GetFlags() & ~(EXT_INLINE_DATA_FL | EXT_EXTENTS_FL));
        // Left in place, the old bytes would be taken for block numbers. ResetExtentRoot also
        // depends on this, as it does not clear the area itself.
        std::memset(m_raw + EXT_I_BLOCK, 0, kInlineBlock);
        if (Sb()->Incompat() & EXT_INCOMPAT_EXTENTS) {
            AddFlags(EXT_EXTENTS_FL);
            ResetExtentRoot();
        }
        m_dirty = 1;
        uint64_t written = 0;
        if (n) st = ReadWrite(0, &written, data, n, true, 1);
    }
    m_memMgr->Free(data);
    if (st) return API_ERR(log, st);
    // A missing attribute is fine here, since a directory of exactly 60 bytes can be read without
    // one.
    st = SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, nullptr, 0, 2);
    if (st && st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
    return api::OK;
}

} // namespace VORN::ExtFS2
