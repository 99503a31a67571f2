// Walking ext directory blocks: the scan for the entry matching the mask
// and for a free slot, insertion and removal of entries, and the hash-guided
// descent to the leaf of a name in an indexed directory.
#include <cstring>
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extenum.h"
#include "fslib/extdir.h"
#include "fslib/extinode.h"
#include "fslib/unixfs.h"

namespace VORN::ExtFS2 {

// --- checksums --------------------------------------------------------------------------------------

void ExtLeafChecksum(uint32_t seed, uint8_t* block, uint32_t blockSize) {
    // The sum stops short of the tail record and lands in the block's last four bytes, which lie
    // inside that tail. A caller must know the tail is there, since a leaf without one would have
    // directory data overwritten.
    const uint32_t crc = Crc32c(seed, block, blockSize - EXT_DE_TAIL_SIZE);
    ExtPut<uint32_t>(block, blockSize - 4, crc);
}

// Covers the pairs in use, not the free slots after them, then the first four bytes of the tail
// and four zeros standing for the checksum field. The tail sits behind the last possible pair:
// with base 32 and limit 507 it starts at 32 + 507 * 8 = 4088 and the sum goes to 4092. Counts
// that do not fit the block leave it unchanged.
void ExtIndexChecksum(uint32_t seed, uint8_t* block, uint32_t blockSize, uint32_t base) {
    const uint32_t limit = ExtGet<uint16_t>(block, base);
    const uint32_t count = ExtGet<uint16_t>(block, base + 2);
    const uint64_t tail = base + uint64_t(limit) * 8;
    if (count > limit || tail + EXT_DX_TAIL_SIZE > blockSize) return;
    static const uint8_t zeros[4] = {};
    uint32_t crc = Crc32c(seed, block, base + uint64_t(count) * 8);
    crc = Crc32c(crc, block + tail, 4);
    crc = Crc32c(crc, zeros, 4);
    ExtPut<uint32_t>(block, uint32_t(tail + 4), crc);
}

// --- the enumerator -------------------------------------------------------------------------------

CExtFsEntryNumerator::~CExtFsEntryNumerator() {
    // Both buffers are allocated on first use by LoadRoot and LoadNode, so a scan of a linear
    // directory has neither.
    if (m_root) m_memMgr->Free(m_root);
    if (m_node) m_memMgr->Free(m_node);
    m_root = m_node = nullptr;
}

CExtSuperBlock* CExtFsEntryNumerator::Sb() const { return static_cast<CExtSuperBlock*>(m_superBlock); }

CExtFsInode* CExtFsEntryNumerator::Dir() const { return static_cast<CExtFsInode*>(m_dirInode); }

// Rounded up, so a size of 4097 with 4096-byte blocks counts as 2 blocks.
uint64_t CExtFsEntryNumerator::DirBlocks() const { return (Dir()->GetSize() + m_blockSize - 1) / m_blockSize; }

uint32_t CExtFsEntryNumerator::DecodeRecLen(const uint8_t* record) const {
    const uint32_t length = ExtGet<uint16_t>(record, EXT_DE_REC_LEN);
    // A record filling a 64 KiB block has a length that does not fit 16 bits and is stored as
    // 0xFFFF. With smaller blocks that value stays 65535 and fails the callers' range checks.
    return length == 0xFFFF && m_blockSize >= 65536 ? 65536 : length;
}

void CExtFsEntryNumerator::EncodeRecLen(uint8_t* record, uint32_t length) const {
    // Record lengths are multiples of 4, so 65536 is the one valid length that ends up as 0xFFFF,
    // and DecodeRecLen turns it back.
    ExtPut<uint16_t>(record, EXT_DE_REC_LEN, uint16_t(length >= 0xFFFF ? 0xFFFF : length));
}

// With checksums on, records must end where the tail begins; a record running to the block's end
// would swallow it.
uint32_t CExtFsEntryNumerator::LeafCapacity() const { return m_blockSize - (m_csum ? EXT_DE_TAIL_SIZE : 0); }

bool CExtFsEntryNumerator::IsTail(const uint8_t* record, uint32_t offset) const {
    // The tail is shaped like a free record (inode 0, no name), so position and type mark tell it
    // apart. Code that merges or reuses free records has to ask here first, or it would overwrite
    // the checksum. The offset is compared before any byte of the record is read.
    return m_csum && offset == m_blockSize - EXT_DE_TAIL_SIZE && ExtGet<uint32_t>(record, EXT_DE_INODE) == 0 &&
           ExtGet<uint16_t>(record, EXT_DE_REC_LEN) == EXT_DE_TAIL_SIZE && record[EXT_DE_NAME_LEN] == 0 &&
           record[EXT_DE_FILE_TYPE] == EXT_DE_TAIL_TYPE;
}

bool CExtFsEntryNumerator::HasLeafTail(const uint8_t* block) const {
    return IsTail(block + m_blockSize - EXT_DE_TAIL_SIZE, m_blockSize - EXT_DE_TAIL_SIZE);
}

void CExtFsEntryNumerator::MakeEmptyLeaf(uint8_t* buffer) const {
    // The zeroed inode number makes the block one free record spanning the whole capacity. The
    // checksum in the tail stays zero until WriteLeaf fills it in.
    std::memset(buffer, 0, m_blockSize);
    EncodeRecLen(buffer, LeafCapacity());
    if (m_csum) {
        uint8_t* tail = buffer + m_blockSize - EXT_DE_TAIL_SIZE;
        ExtPut<uint16_t>(tail, EXT_DE_REC_LEN, uint16_t(EXT_DE_TAIL_SIZE));
        tail[EXT_DE_FILE_TYPE] = EXT_DE_TAIL_TYPE;
    }
}

api::status_t CExtFsEntryNumerator::LoadBlock(uint64_t index) {
    // A block already in the buffer is not read again, so changes made there but not yet written,
    // such as merged free records, survive a repeated load.
    if (index == m_loaded) return api::OK;
    // Forgotten before the read, so that a failed read cannot leave half-filled data passing for a
    // loaded block.
    m_loaded = ~0ull;
    m_currentBlock = index;
    if (index >= DirBlocks()) {
        // Past the end: an empty buffer where a new block can be built.
        std::memset(m_block, 0, m_blockSize);
    } else if (api::status_t st = ReadWriteDirBlock(m_block, index, false)) {
        return API_ERR(GetLog(), st);
    }
    m_loaded = index;
    return api::OK;
}

api::status_t CExtFsEntryNumerator::WriteLeaf(uint8_t* buffer, uint64_t index) {
    // A leaf without a tail is written as it is, because the checksum would otherwise fall on its
    // last record.
    if (m_csum && HasLeafTail(buffer)) ExtLeafChecksum(Dir()->ChecksumSeed(), buffer, m_blockSize);
    // Writing this block from another buffer makes the copy in m_block stale, so the next
    // LoadBlock must read it again.
    if (buffer != m_block && index == m_loaded) m_loaded = ~0ull;
    if (api::status_t st = ReadWriteDirBlock(buffer, index, true)) return API_ERR(GetLog(), st);
    return api::OK;
}

api::status_t CExtFsEntryNumerator::WriteIndex(uint8_t* buffer, uint64_t index, uint32_t base) {
    if (m_csum) ExtIndexChecksum(Dir()->ChecksumSeed(), buffer, m_blockSize, base);
    if (index == m_loaded) m_loaded = ~0ull;
    if (api::status_t st = ReadWriteDirBlock(buffer, index, true)) return API_ERR(GetLog(), st);
    return api::OK;
}

// --- starting ---------------------------------------------------------------------------------------

api::status_t CExtFsEntryNumerator::Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding,
                                          const void* mask, uint64_t maskLength, void*) {
    return StartWith(volume, dirInode, maskEncoding, mask, maskLength, 0);
}

api::status_t CExtFsEntryNumerator::StartWith(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding,
                                              const void* mask, uint64_t maskLength, uint32_t options) {
    // The mask pointer is required even for a scan of everything.
    if (!volume || !volume->GetSuperBlock() || !dirInode || !mask) return api::ERR_INVALIDARG;
    m_superBlock = volume->GetSuperBlock();
    api::ILog* log = GetLog();
    const void* useMask = mask;
    uint64_t useLength = maskLength;
    uint8_t useEncoding = maskEncoding;
    uint8_t* decoded = nullptr;
    char* text = nullptr;
    if ((options & EXT_ENUM_ENCODED_MASK) && maskLength > 2) {
        // Names of encrypted directories arrive as text: back to their bytes.
        const uint64_t room = 4 * maskLength + 1;
        // Both allocations are tried before either is checked; the error path below frees
        // whichever succeeded.
        text = static_cast<char*>(m_memMgr->Alloc(room, 0));
        decoded = static_cast<uint8_t*>(m_memMgr->Alloc(room, 0));
        uint64_t n = 0;
        api::status_t st = text && decoded ? api::OK : api::ERR_NOMEMORY;
        if (st == api::OK && (maskEncoding & api::ENC_MASK) != api::ENC_UTF8) {
            api::IStringManager* sm = volume->GetStringManager();
            st = sm ? sm->Convert(maskEncoding & api::ENC_MASK, mask, maskLength, api::ENC_UTF8, text, room, &n)
                    : api::ERR_NOSERVICE;
        } else if (st == api::OK) {
            std::memcpy(text, mask, maskLength);
            n = maskLength;
        }
        uint32_t bytes = 0;
        if (st == api::OK && ExtDecodeName(text, uint32_t(n), decoded, &bytes) != api::OK) bytes = 0;
        if (st) {
            if (text) m_memMgr->Free(text);
            if (decoded) m_memMgr->Free(decoded);
            return API_ERR(log, st);
        }
        useMask = decoded;
        useLength = bytes;
        useEncoding = api::ENC_UTF8;
    }
    api::status_t st = CUnixEnumerator::Start(volume, dirInode, useEncoding, useMask, useLength, nullptr);
    if (text) m_memMgr->Free(text);
    if (decoded) m_memMgr->Free(decoded);
    if (st) return API_ERR(log, st);
    m_options = options;
    m_slotBlock = 0;
    // An offset equal to the block size means that no slot has been found. NextEntry records a
    // slot only in that state, and AddEntry tests for it.
    m_slotOffset = m_blockSize;
    m_csum = Sb()->HasMetadataCsum() ? 1 : 0;
    // An index the volume does not know of may be stale: such a directory is read as linear.
    m_indexed = (Dir()->GetFlags() & EXT_INDEX_FL) && (Sb()->Compat() & EXT_COMPAT_DIR_INDEX) ? 1 : 0;
    m_lastResult = api::OK;
    m_position = 0;
    m_resume = 0;
    // Another enumerator may have changed the blocks since this one read them.
    m_loaded = ~0ull;
    m_currentBlock = 0;
    // A scan of everything ignores the index and walks the blocks in order, so it needs neither
    // root nor hash.
    if (m_indexed && !m_matchAll) {
        if ((st = LoadRoot()) != api::OK) return API_ERR(log, st);
        // The order matters: the hash depends on the version LoadRoot takes from the root, and
        // LookupLeaf needs both the hash and the root's pairs.
        HashMask();
        if ((st = LookupLeaf()) != api::OK) return API_ERR(log, st);
    }
    return api::OK;
}

// --- scanning ---------------------------------------------------------------------------------------

api::status_t CExtFsEntryNumerator::Next(ExtDirEntry* entry) {
    if (!m_block || !m_dirInode || !entry) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // ERR_ALREADYEXISTS means an entry was found and ERR_NOFILEEXISTS that the scan is over. OK
    // from NextEntry means this block is used up and the loop goes on with the following one.
    const bool hashed = m_indexed && !m_matchAll;
    for (;;) {
        const uint64_t block = m_position / m_blockSize;
        if (!hashed && block >= DirBlocks()) {
            // The end: the buffer stands for the first block past it.
            (void)LoadBlock(block);
            return api::ERR_NOFILEEXISTS;
        }
        if (api::status_t st = LoadBlock(block)) return API_ERR(GetLog(), st);
        const api::status_t st = NextEntry(entry);
        if (st == api::ERR_ALREADYEXISTS) return st;
        // In a hashed lookup the neighbouring block has no relation to the name, so the index
        // decides where to go. When NextLeaf moves, it has already set the position, which must
        // not be advanced again below.
        if (st == api::ERR_NOFILEEXISTS && hashed) {
            bool moved = false;
            if (api::status_t next = NextLeaf(&moved)) return API_ERR(GetLog(), next);
            if (moved) continue;
        }
        if (st != api::OK) return st;
        m_position = (block + 1) * m_blockSize;
        m_resume = m_position;
    }
}

// Walks the records of the loaded block from m_position, checking each before it is trusted to
// lead to the next. On the way it notes the first slot large enough for the mask and joins free
// records in the buffer. A match returns ERR_ALREADYEXISTS with the position behind it; a block
// without one returns OK in a linear scan and ERR_NOFILEEXISTS in a hashed one.
api::status_t CExtFsEntryNumerator::NextEntry(ExtDirEntry* entry) {
    api::ILog* log = GetLog();
    const uint32_t bs = m_blockSize;
    uint8_t* b = m_block;
    const uint64_t inodes = Sb()->GetTotalInodes();
    uint32_t off = uint32_t(m_position % bs);
    auto damaged = [&](uint32_t at) {
        const uint8_t* r = b + at;
        // The header is read for the message only if all eight bytes lie in the block, since the
        // offset itself may be what is wrong.
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "nentry: name_len=%x, rec_len=%llx; offset=%llx (%llx)",
                           unsigned(at + 8 <= bs ? r[EXT_DE_NAME_LEN] : 0),
                           (unsigned long long)(at + 8 <= bs ? DecodeRecLen(r) : 0),
                           (unsigned long long)(m_currentBlock * bs + at), (unsigned long long)m_currentBlock);
    };
    if (off && m_position != m_resume) {
        // A position set from outside: find the record boundary at or after it.
        uint32_t at = 0;
        // Records can be found only by following the lengths from the block's start. With lengths
        // 12, 12 and 4072, a position at offset 20 moves on to 24.
        while (at < off) {
            if (at + 8 > bs) return damaged(at);
            const uint32_t rl = DecodeRecLen(b + at);
            if (rl < 8 || rl % 4 || at + rl > bs) return damaged(at);
            at += rl;
        }
        off = at;
    }
    // Zero switches off the slot search, so after a scan of everything AddEntry has no slot to
    // use.
    const uint32_t need = m_matchAll ? 0 : ExtEntrySize(m_maskLength);
    while (off < bs) {
        uint8_t* r = b + off;
        if (off + 8 > bs) return damaged(off);
        const uint32_t rl = DecodeRecLen(r);
        // A zero length, as in a zeroed block, cannot be stepped over. It ends the whole scan, in
        // a linear directory too, and is not reported as damage.
        if (rl == 0) return api::ERR_NOFILEEXISTS;
        const uint32_t inode = ExtGet<uint32_t>(r, EXT_DE_INODE);
        const uint32_t nl = r[EXT_DE_NAME_LEN];
        if (rl % 4 || rl < 8 || rl < 8 + nl || off + rl > bs) return damaged(off);
        const bool tail = IsTail(r, off);
        // A record in use can give away the space behind its own name: one of 40 bytes whose entry
        // needs 16 can take a new entry of up to 24. A free record can be used whole. The first
        // fit is kept and later ones are ignored.
        if (need && m_slotOffset == bs && !tail &&
            (inode ? rl >= ExtEntrySize(nl) + need : rl >= need)) {
            m_slotBlock = m_currentBlock;
            m_slotOffset = off;
        }
        if (inode == 0) {
            // Two free records in a row become one.
            const uint32_t next = off + rl;
            if (!tail && next + 8 <= bs && ExtGet<uint32_t>(b + next, EXT_DE_INODE) == 0 && !IsTail(b + next, next)) {
                const uint32_t nrl = DecodeRecLen(b + next);
                if (nrl >= 8 && nrl % 4 == 0 && next + nrl <= bs) {
                    // The merge happens in the buffer alone and reaches the disk only if the block
                    // is written later. The offset stays put, so the longer record is tested again
                    // as a slot and against the record that now follows it.
                    EncodeRecLen(r, rl + nrl);
                    continue;
                }
            }
            off += rl;
            continue;
        }
        // Free records were handled above, so a missing name or an inode number beyond the
        // volume's count means damage here.
        if (inode > inodes || nl == 0) return damaged(off);
        if (m_matchAll || (nl == m_maskLength && std::memcmp(r + EXT_DE_NAME, m_mask, nl) == 0)) {
            entry->block = m_currentBlock;
            entry->offset = off;
            entry->inode = inode;
            entry->nameLength = uint8_t(nl);
            // Without the file type feature this byte is the high half of a 16-bit name length and
            // says nothing about the type.
            entry->type = (Sb()->Incompat() & EXT_INCOMPAT_FILETYPE) ? r[EXT_DE_FILE_TYPE] : EXT_FT_UNKNOWN;
            // The name points into m_block and holds only until another block is loaded or the
            // buffer is changed.
            entry->name = r + EXT_DE_NAME;
            m_lastResult = api::ERR_ALREADYEXISTS;
            m_lastOffset = off;
            m_lastInode = inode;
            m_lastType = entry->type;
            m_entryOffset = m_currentBlock * bs + off;
            m_position = m_entryOffset + rl;
            // Equal to the position, which tells the next call that it stands on a record boundary
            // and need not search for one.
            m_resume = m_position;
            return api::ERR_ALREADYEXISTS;
        }
        off += rl;
    }
    // Only the leaf of the hash holds a name of an indexed directory.
    return m_indexed && !m_matchAll ? api::ERR_NOFILEEXISTS : api::OK;
}

// --- adding and removing ----------------------------------------------------------------------------

api::status_t CExtFsEntryNumerator::AddToSlot(const uint8_t* name, uint32_t length, uint32_t id, uint8_t type) {
    api::ILog* log = GetLog();
    const uint32_t bs = m_blockSize;
    // The scan may have gone on to later blocks after noting the slot, so the slot's block may
    // have to be read again.
    if (api::status_t st = LoadBlock(m_slotBlock)) return API_ERR(log, st);
    uint8_t* r = m_block + m_slotOffset;
    const uint32_t need = ExtEntrySize(length);
    uint32_t rl = DecodeRecLen(r);
    const uint32_t inode = ExtGet<uint32_t>(r, EXT_DE_INODE);
    // The scan merged free records in a copy of the block that may be gone.
    while (inode == 0 && m_slotOffset + rl + 8 <= bs) {
        const uint8_t* n = r + rl;
        const uint32_t nrl = DecodeRecLen(n);
        // The same joining as in NextEntry, but only the length is added up; the record is
        // rewritten once the space is known to suffice.
        if (ExtGet<uint32_t>(n, EXT_DE_INODE) || IsTail(n, m_slotOffset + rl) || nrl < 8 || nrl % 4 ||
            m_slotOffset + rl + nrl > bs)
            break;
        rl += nrl;
    }
    const uint32_t used = inode ? ExtEntrySize(r[EXT_DE_NAME_LEN]) : 0;
    // No room is an answer, not a failure, and is therefore not logged: AddEntry responds by
    // splitting the leaf or adding a block.
    if (rl < 8 || m_slotOffset + rl > bs || rl < used + need) return api::ERR_FS_NOCLUSTERS;
    uint32_t at = m_slotOffset;
    // The old entry shrinks to what it needs and the new one takes all the rest. From a record of
    // 40 bytes with 16 used, a name needing 20 starts 16 bytes in and gets a length of 24, so the
    // chain still ends where it did.
    if (inode) {
        EncodeRecLen(r, used);
        at += used;
    }
    uint8_t* e = m_block + at;
    std::memset(e, 0, need);
    ExtPut<uint32_t>(e, EXT_DE_INODE, id);
    EncodeRecLen(e, rl - used);
    e[EXT_DE_NAME_LEN] = uint8_t(length);
    e[EXT_DE_FILE_TYPE] = (Sb()->Incompat() & EXT_INCOMPAT_FILETYPE) ? type : 0;
    std::memcpy(e + EXT_DE_NAME, name, length);
    const uint64_t block = m_slotBlock;
    // The slot is spent. Another addition without a new scan finds none and goes straight to
    // splitting or growing.
    m_slotOffset = bs;
    if (api::status_t st = WriteLeaf(m_block, block)) return API_ERR(log, st);
    // The new entry now counts as the last one found, so RemoveEntry can take it out again without
    // a scan.
    m_lastResult = api::ERR_ALREADYEXISTS;
    m_lastOffset = at;
    m_lastInode = id;
    m_lastType = type;
    m_entryOffset = block * bs + at;
    return api::OK;
}

// Expects a finished scan for this same name: the slot was sized for the mask and the leaf chosen
// by the mask's hash, and the name is not compared with either. A duplicate is not noticed on the
// slot or the linear path, so the caller must have seen the scan end without a match.
api::status_t CExtFsEntryNumerator::AddEntry(const uint8_t* name, uint64_t length, uint64_t id, uint16_t typeCode) {
    api::ILog* log = GetLog();
    if (!m_block || !m_dirInode || !name) return API_ERR(log, api::ERR_INVALIDARG);
    if (length == 0 || length > EXT_DE_MAX_NAME) return API_ERR(log, api::ERR_NAMETOOLONG);
    const uint8_t type = uint8_t(typeCode);
    const uint32_t n = uint32_t(length);
    if (m_slotOffset < m_blockSize) {
        const api::status_t st = AddToSlot(name, n, uint32_t(id), type);
        // Only a lack of room falls through to the ways below; a real error ends the call.
        if (st != api::ERR_FS_NOCLUSTERS) return st ? API_ERR(log, st) : api::OK;
    }
    if (m_indexed) {
        // The leaf of the hash is full: split until the name finds room.
        if (m_matchAll) return API_ERR(log, api::ERR_INVALIDARG);
        // One split may leave the name's half still too full, hence several rounds. A split
        // changes the pairs and may change the depth, so root and leaf are looked up afresh and
        // the new leaf is scanned for a slot.
        for (int round = 0; round < 8; ++round) {
            if (api::status_t st = SplitLeaf()) return API_ERR(log, st);
            if (api::status_t st = LoadRoot()) return API_ERR(log, st);
            if (api::status_t st = LookupLeaf()) return API_ERR(log, st);
            m_slotOffset = m_blockSize;
            ExtDirEntry entry{};
            const api::status_t st = Next(&entry);
            // The name was absent before the split, so finding it now means the directory
            // contradicts itself.
            if (st == api::ERR_ALREADYEXISTS) return API_ERR(log, api::ERR_INCONSISTENT);
            // A hashed scan that finds nothing ends with ERR_NOFILEEXISTS, so any other result is
            // an error.
            if (st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
            if (m_slotOffset < m_blockSize) {
                const api::status_t added = AddToSlot(name, n, uint32_t(id), type);
                if (added != api::ERR_FS_NOCLUSTERS) return added ? API_ERR(log, added) : api::OK;
            }
        }
        return API_ERR_FMT(log, api::ERR_FS_NOCLUSTERS, "This directory can't contain any more entries");
    }
    // A linear directory grows by a block holding the new entry alone.
    const uint64_t block = DirBlocks();
    // The empty leaf's single record already spans the capacity; filling in inode, name and type
    // turns it into the new entry without touching its length.
    MakeEmptyLeaf(m_block);
    m_currentBlock = block;
    ExtPut<uint32_t>(m_block, EXT_DE_INODE, uint32_t(id));
    m_block[EXT_DE_NAME_LEN] = uint8_t(n);
    m_block[EXT_DE_FILE_TYPE] = (Sb()->Incompat() & EXT_INCOMPAT_FILETYPE) ? type : 0;
    std::memcpy(m_block + EXT_DE_NAME, name, n);
    if (api::status_t st = WriteLeaf(m_block, block)) return API_ERR(log, st);
    // The block was built here and not read, so it is marked as loaded by hand. RemoveEntry
    // accepts the entry only while m_loaded and m_currentBlock agree.
    m_loaded = block;
    m_lastResult = api::ERR_ALREADYEXISTS;
    m_lastOffset = 0;
    m_lastInode = uint32_t(id);
    m_lastType = type;
    m_entryOffset = block * m_blockSize;
    // True just when the fifth block has been added, so conversion is tried at that one size and
    // not on later growth.
    if (block == 4 && (Sb()->Compat() & EXT_COMPAT_DIR_INDEX) && !(Dir()->GetFlags() & EXT_INLINE_DATA_FL)) {
        // The index is an aid: a conversion that wrote nothing leaves a sound linear directory.
        bool wrote = false;
        if (api::status_t st = ConvertToHTree(&wrote)) {
            (void)API_ERR(log, st);
            // Once blocks have been rewritten the directory may be half converted, so the error
            // must reach the caller even though the entry itself was added.
            if (wrote) return st;
        }
    }
    return api::OK;
}

api::status_t CExtFsEntryNumerator::RemoveEntry() {
    api::ILog* log = GetLog();
    // Works on the entry last found or added, which must still be in m_block; loading another
    // block in between makes the saved offset meaningless.
    if (m_lastResult != api::ERR_ALREADYEXISTS || m_loaded != m_currentBlock)
        return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t bs = m_blockSize;
    uint8_t* r = m_block + m_lastOffset;
    // Kept to put the entry back when the block cannot be written: the name
    // stays as it is on the disk.
    uint8_t before[8];
    // These eight bytes hold the inode number and the record length, the fields changed below.
    std::memcpy(before, r, sizeof(before));
    ExtPut<uint32_t>(r, EXT_DE_INODE, 0);
    const uint32_t rl = DecodeRecLen(r);
    const uint32_t next = m_lastOffset + rl;
    // A free record behind this one is joined to it, so lengths of 16 and 24 become one of 40. A
    // free record before it is left for the next scan to join. The tail looks free as well and
    // must be excluded.
    if (next + 8 <= bs && ExtGet<uint32_t>(m_block + next, EXT_DE_INODE) == 0 && !IsTail(m_block + next, next)) {
        const uint32_t nrl = DecodeRecLen(m_block + next);
        if (nrl >= 8 && nrl % 4 == 0 && next + nrl <= bs) EncodeRecLen(r, rl + nrl);
    }
    // Cleared so that a second call cannot remove the same entry twice; a failed write sets it
    // back.
    m_lastResult = api::OK;
    if (api::status_t st = WriteLeaf(m_block, m_currentBlock)) {
        std::memcpy(r, before, sizeof(before));
        m_lastResult = api::ERR_ALREADYEXISTS;
        // After a failed write the state on disk is uncertain, so the next load reads the block
        // again.
        m_loaded = ~0ull;
        return API_ERR(log, st);
    }
    return api::OK;
}

// --- the index root and its lookup ------------------------------------------------------------------

uint32_t CExtFsEntryNumerator::Count(const uint8_t* block, uint32_t base) { return ExtGet<uint16_t>(block, base + 2); }

uint32_t CExtFsEntryNumerator::Limit(const uint8_t* block, uint32_t base) { return ExtGet<uint16_t>(block, base); }

uint32_t CExtFsEntryNumerator::PairHash(const uint8_t* block, uint32_t base, uint32_t i) {
    // Pair 0 has no hash of its own: its first four bytes hold limit and count. It stands for the
    // lowest hashes, hence 0.
    return i ? ExtGet<uint32_t>(block, base + 8 * i) : 0;
}

uint32_t CExtFsEntryNumerator::PairBlock(const uint8_t* block, uint32_t base, uint32_t i) {
    return ExtGet<uint32_t>(block, base + 8 * i + 4) & EXT_DX_BLOCK_MASK;
}

// The caller makes sure that count is below limit and that the hash belongs behind pair "after",
// as neither is checked. With 5 pairs and after 1, pairs 2 to 4 (24 bytes) move up and the new one
// becomes pair 2. The new count does not update the checksum; WriteIndex does that.
void CExtFsEntryNumerator::InsertPair(uint8_t* block, uint32_t base, uint32_t after, uint32_t hash, uint32_t child) {
    const uint32_t count = Count(block, base);
    uint8_t* at = block + base + 8 * (after + 1);
    std::memmove(at + 8, at, 8 * size_t(count - after - 1));
    ExtPut<uint32_t>(at, 0, hash);
    ExtPut<uint32_t>(at, 4, child);
    ExtPut<uint16_t>(block, base + 2, uint16_t(count + 1));
}

uint32_t CExtFsEntryNumerator::RootLimit() const {
    // With checksums the last pair's place is given to the tail. For 4096-byte blocks and pairs
    // starting at byte 32 that makes (4096 - 32) / 8 = 508, or 507 with the tail.
    return (m_blockSize - EXT_DX_ROOT_ENTRIES) / 8 - (m_csum ? 1 : 0);
}

uint32_t CExtFsEntryNumerator::NodeLimit() const {
    return (m_blockSize - EXT_DX_NODE_ENTRIES) / 8 - (m_csum ? 1 : 0);
}

// Signed and unsigned hashing differ for name bytes from 0x80 up. The volume's flag picks the
// variant; using the wrong one would lead such names to the wrong leaf.
uint8_t CExtFsEntryNumerator::LookupVersion(uint8_t rootVersion) const {
    const auto* raw = static_cast<const uint8_t*>(Sb()->GetRawSuperBlock());
    const bool unsignedHash = ExtGet<uint32_t>(raw, EXT_SB_FLAGS) & EXT_FLAGS_UNSIGNED_HASH;
    return rootVersion <= EXT_HASH_TEA && unsignedHash ? uint8_t(rootVersion + EXT_HASH_UNSIGNED_DELTA) : rootVersion;
}

void CExtFsEntryNumerator::HashMask() {
    uint32_t seed[4];
    std::memcpy(seed, static_cast<const uint8_t*>(Sb()->GetRawSuperBlock()) + EXT_SB_HASH_SEED, sizeof(seed));
    ExtNameHash(m_mask, m_maskLength, LookupVersion(m_rootVersion), seed, &m_hash, &m_minor);
}

// Guards what the lookups rely on: a limit matching the block's layout, at least one pair,
// children inside the directory and hashes that do not decrease, which the binary search needs.
// Child 0 is refused because block 0 is the root itself. The order is compared from pair 2 on,
// since pair 0 has no hash; equal hashes are allowed.
bool CExtFsEntryNumerator::CheckIndex(const uint8_t* block, uint32_t base, uint32_t limit) const {
    const uint32_t count = Count(block, base);
    if (Limit(block, base) != limit || count == 0 || count > limit) return false;
    const uint64_t blocks = DirBlocks();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t child = PairBlock(block, base, i);
        if (child == 0 || child >= blocks) return false;
        if (i >= 2 && PairHash(block, base, i) < PairHash(block, base, i - 1)) return false;
    }
    return true;
}

api::status_t CExtFsEntryNumerator::LoadRoot() {
    api::ILog* log = GetLog();
    if (!m_root) {
        m_root = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
        if (!m_root) return API_ERR(log, api::ERR_NOMEMORY);
    }
    // Block 0 holds the root, so at least one more block must exist for a leaf.
    if (DirBlocks() < 2) return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Directory 0x%llx: index without leaves",
                                            (unsigned long long)Dir()->GetId());
    if (api::status_t st = ReadWriteDirBlock(m_root, 0, false)) return API_ERR(log, st);
    // Byte 4 is the hash version, byte 5 the length of this info record, which must be 8, and byte
    // 6 the number of node levels between root and leaves: 0 or 1 here.
    const uint8_t* info = m_root + EXT_DX_ROOT_INFO;
    m_rootVersion = info[4];
    m_levels = info[6];
    // The root names the signed form of its hash; the volume's flags choose the reading.
    if (info[5] != 8 || m_levels > 1 || m_rootVersion > EXT_HASH_TEA || DecodeRecLen(m_root) != 12 ||
        !CheckIndex(m_root, EXT_DX_ROOT_ENTRIES, RootLimit()))
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Directory 0x%llx: damaged index root",
                           (unsigned long long)Dir()->GetId());
    return api::OK;
}

api::status_t CExtFsEntryNumerator::LoadNode(uint64_t block) {
    api::ILog* log = GetLog();
    if (!m_node) {
        m_node = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
        if (!m_node) return API_ERR(log, api::ERR_NOMEMORY);
    }
    // Stays invalid until the node has passed its checks, so a damaged or unread node is not taken
    // for a loaded one.
    m_nodeBlock = ~0ull;
    if (api::status_t st = ReadWriteDirBlock(m_node, block, false)) return API_ERR(log, st);
    // An index node opens with a free record covering the whole block, so a linear scan steps over
    // it without seeing its pairs as entries.
    if (ExtGet<uint32_t>(m_node, EXT_DE_INODE) != 0 || DecodeRecLen(m_node) != m_blockSize ||
        !CheckIndex(m_node, EXT_DX_NODE_ENTRIES, NodeLimit()))
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Directory 0x%llx: damaged index node 0x%llx",
                           (unsigned long long)Dir()->GetId(), (unsigned long long)block);
    m_nodeBlock = block;
    return api::OK;
}

uint32_t CExtFsEntryNumerator::SelectPair(const uint8_t* block, uint32_t base, uint32_t hash) const {
    // The last entry whose hash is at most the hash; entry 0 covers everything below entry 1.
    uint32_t lo = 1, hi = Count(block, base);
    // Pairs before lo have hashes at most the one sought, pairs from hi on have larger ones. With
    // hashes 100, 200 and 300 in pairs 1 to 3, a search for 250 ends at lo = 3 and gives pair 2; a
    // search for 50 ends at lo = 1 and gives pair 0.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (PairHash(block, base, mid) > hash)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - 1;
}

api::status_t CExtFsEntryNumerator::LookupLeaf() {
    api::ILog* log = GetLog();
    // The chosen pairs are remembered in m_rootAt and m_nodeAt, because NextLeaf continues from
    // them.
    m_rootAt = SelectPair(m_root, EXT_DX_ROOT_ENTRIES, m_hash);
    uint64_t child = PairBlock(m_root, EXT_DX_ROOT_ENTRIES, m_rootAt);
    if (m_levels == 1) {
        if (api::status_t st = LoadNode(child)) return API_ERR(log, st);
        m_nodeAt = SelectPair(m_node, EXT_DX_NODE_ENTRIES, m_hash);
        child = PairBlock(m_node, EXT_DX_NODE_ENTRIES, m_nodeAt);
    }
    m_leaf = child;
    m_position = child * m_blockSize;
    m_resume = m_position;
    // Loaded here so that a bad leaf already fails the lookup; Next then finds the block in the
    // buffer.
    if (api::status_t st = LoadBlock(child)) return API_ERR(log, st);
    return api::OK;
}

api::status_t CExtFsEntryNumerator::NextLeaf(bool* moved) {
    *moved = false;
    // Names of one hash go on in the next leaf only when its first hash says so.
    uint64_t child = 0;
    if (m_levels == 1 && m_nodeAt + 1 < Count(m_node, EXT_DX_NODE_ENTRIES)) {
        // The lowest bit of a pair's hash marks a leaf that continues the hash of the one before,
        // so it is masked off. For a name hash of 0x1234, a next pair of 0x1235 is followed, while
        // 0x1240 ends the search.
        if ((PairHash(m_node, EXT_DX_NODE_ENTRIES, m_nodeAt + 1) & ~1u) != m_hash) return api::OK;
        ++m_nodeAt;
        child = PairBlock(m_node, EXT_DX_NODE_ENTRIES, m_nodeAt);
    } else if (m_rootAt + 1 < Count(m_root, EXT_DX_ROOT_ENTRIES)) {
        // The node is used up, or there is none. The next root pair carries the first hash of
        // whatever lies below it, so the same test works for a leaf and for a node.
        if ((PairHash(m_root, EXT_DX_ROOT_ENTRIES, m_rootAt + 1) & ~1u) != m_hash) return api::OK;
        child = PairBlock(m_root, EXT_DX_ROOT_ENTRIES, m_rootAt + 1);
        if (m_levels == 1) {
            if (api::status_t st = LoadNode(child)) return API_ERR(GetLog(), st);
            // The root's pair has vouched for the hash, so the new node is entered at its first
            // leaf.
            m_nodeAt = 0;
            child = PairBlock(m_node, EXT_DX_NODE_ENTRIES, 0);
        }
        // Advanced only after the next node has loaded, so a failed load leaves the place in the
        // root as it was.
        ++m_rootAt;
    } else {
        // The last leaf of the index has been searched; moved stays false and Next reports that
        // the name is absent.
        return api::OK;
    }
    m_leaf = child;
    m_position = child * m_blockSize;
    m_resume = m_position;
    *moved = true;
    return api::OK;
}

} // namespace VORN::ExtFS2
