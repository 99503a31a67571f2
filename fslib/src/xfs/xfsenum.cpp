// XFS directory enumerators: listing in on-disk order and looking names up
// through the hash index.
#include "api/byteorder.h"
#include "xfsenum.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "xfsbe.h"

namespace VORN::Xfs {

namespace {
// The magic of directory block 0 picks the form: a block magic means that entries and hash index
// share that one block, a data magic that the index has blocks of its own from XFS_DIR_LEAF_OFFSET
// on. The second name of each pair is version 5, with a 64-byte header instead of 16.
constexpr uint32_t kMagicBlock = 0x58443242, kMagicBlock3 = 0x58444233; // "XD2B", "XDB3"
constexpr uint32_t kMagicData = 0x58443244, kMagicData3 = 0x58444433;   // "XD2D", "XDD3"
constexpr uint16_t kMagicLeaf1 = 0xD2F1, kMagicLeafN = 0xD2FF, kMagicNode = 0xFEBE;
constexpr uint16_t kMagicLeaf1v5 = 0x3DF1, kMagicLeafNv5 = 0x3DFF, kMagicNodev5 = 0x3EBE;
// Bounds the walk in LookUp, so that index blocks pointing at each other in a circle end in
// ERR_INCONSISTENT and not in an endless loop.
constexpr uint32_t kMaxIndexSteps = 64; // node levels plus leaves followed by one look-up

uint32_t FileTypeAttributes(uint8_t type) {
    switch (type) {
    case 1: return 0;
    case 2: return FS_ATTR_DIRECTORY;
    case 7: return FS_ATTR_REPARSE;
    default: return FS_ATTR_UNIX_FAMILY;
    }
}

bool IsDataMagic(uint32_t m) { return m == kMagicBlock || m == kMagicBlock3 || m == kMagicData || m == kMagicData3; }
} // namespace

// A negative fileType means the entry has no type byte, and info->attributes then stays as it was.
// The length is at most 255, so with the closing zero the name needs up to 256 bytes in info; the
// log line below relies on that zero.
void CXfsEntryNumerator::Fill(FSObjectInfo* info, const uint8_t* name, uint8_t length, uint64_t ino, int fileType) {
    info->longNameLength = length;
    std::memcpy(info->LongNameBytes(), name, length);
    info->LongNameBytes()[length] = 0;
    info->longNameEncoding = api::ENC_UTF8;
    info->id = ino;
    if (fileType >= 0) info->attributes = FileTypeAttributes(uint8_t(fileType));
    if (api::ILog* log = GetLog()) log->Print(api::LOG_D1, 8, "Found: '%s', r=%llx", info->LongNameBytes(),
                                               (unsigned long long)ino);
}

// --- short form -------------------------------------------------------------------------------

api::status_t CSFEnumerator::Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding,
                                   const void* mask, uint64_t maskLength, void* context) {
    if (api::status_t st = CUnixEnumerator::Start(volume, dirInode, maskEncoding, mask, maskLength, context))
        return API_ERR(GetLog(), st);
    m_position = 0;
    m_fileType = Sb()->HasFileType() ? 1 : 0;
    const uint8_t* fork = Dir()->DataFork();
    // The directory size can be smaller than the fork; bytes after it are not entries.
    const uint32_t forkBytes = uint32_t(std::min<uint64_t>(Dir()->DataForkSize(), Dir()->GetSize()));
    if (forkBytes < 6) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
    const uint8_t count4 = fork[0], count8 = fork[1];
    if (count4 && count8) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
    m_count = count8 ? count8 : count4;
    // In the short form m_third is the width of an inode number. The parent number before the
    // first entry has the same width, which puts that entry at 2 + 8 = 10 or 2 + 4 = 6.
    m_third = count8 ? 8 : 4;
    const uint32_t first = count8 ? 10 : 6;
    if (first > forkBytes) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
    // Points into the inode's own buffer, so this class must not free it, while CBlockEnumerator
    // owns what it keeps in m_pointer. m_position and m_entriesEnd count from here, not from the
    // start of the fork.
    m_pointer = const_cast<uint8_t*>(fork) + first;
    m_entriesEnd = forkBytes - first;
    return api::OK;
}

// An entry is a length byte, two more bytes, the name, an optional type byte and the inode number:
// with a type byte and 4-byte numbers, a 5-character name takes 3 + 5 + 1 + 4 = 13 bytes. An entry
// that is empty or passes the end closes the listing without an error.
api::status_t CSFEnumerator::FindNext(FSObjectInfo* info) {
    while (m_count) {
        const uint64_t at = m_position;
        if (at + 3 > m_entriesEnd) return api::ERR_NOFILEEXISTS;
        const uint8_t* e = m_pointer + at;
        const uint8_t length = e[0];
        if (length == 0) return api::ERR_NOFILEEXISTS;
        const uint32_t size = 3 + length + m_fileType + m_third;
        if (at + size > m_entriesEnd) return api::ERR_NOFILEEXISTS; // the entry leaves the fork
        --m_count;
        m_position = at + size;
        const uint8_t* name = e + 3;
        if (!m_matchAll && (length != m_maskLength || std::memcmp(name, m_mask, length) != 0)) continue;
        const uint8_t* inoAt = name + length + m_fileType;
        const uint64_t ino = m_third == 8 ? api::GetBe64(inoAt) : api::GetBe32(inoAt);
        Fill(info, name, length, ino, m_fileType ? name[length] : -1);
        return XFS_ENTRY_FOUND;
    }
    return api::ERR_NOFILEEXISTS;
}

// --- block, leaf and node forms -----------------------------------------------------------------

CBlockEnumerator::~CBlockEnumerator() {
    if (m_pointer) m_memMgr->Free(m_pointer);
    m_pointer = nullptr;
}

// m_currentBlock counts directory blocks, not file-system blocks. A hole reads as zeros with the
// full length, so it is the magic test that turns it away.
api::status_t CBlockEnumerator::ReadWriteCurrentBlock(bool write) {
    if (write) return api::ERR_WRITEPROTECTED;
    uint64_t done = 0;
    if (!m_dirInode || !m_block) return api::ERR_INVALIDARG;
    if (api::status_t st = m_dirInode->ReadWrite(m_currentBlock * m_blockSize, &done, m_block, m_blockSize, false, 0))
        return st;
    // A block past the mapped data reads short: no directory block there.
    if (done != m_blockSize) return api::ERR_INCONSISTENT;
    return IsDataMagic(api::GetBe32(m_block)) ? api::OK : api::ERR_INCONSISTENT;
}

api::status_t CBlockEnumerator::Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding,
                                      const void* mask, uint64_t maskLength, void* context) {
    // Directory blocks may span several file-system blocks: the buffer is one directory block.
    const uint32_t dirBlock = static_cast<CXfsSuperBlock*>(volume->GetSuperBlock())->DirBlockSize();
    if (!m_block) {
        m_block = static_cast<uint8_t*>(m_memMgr->Alloc(dirBlock, api::MEM_ZERO));
        if (!m_block) return API_ERR(volume->GetLog(), api::ERR_NOMEMORY);
    }
    if (api::status_t st = CUnixEnumerator::Start(volume, dirInode, maskEncoding, mask, maskLength, context))
        return API_ERR(GetLog(), st);
    m_blockSize = dirBlock;
    m_done = false;
    m_currentBlock = 0;
    m_fileType = Sb()->HasFileType() ? 1 : 0;
    if (api::status_t st = ReadWriteCurrentBlock(false)) {
        if (st == api::ERR_INCONSISTENT)
            return API_ERR_FMT(GetLog(), api::ERR_INCONSISTENT, "Wrong magic number %x for directory with id %llx",
                               api::GetBe32(m_block), (unsigned long long)Dir()->GetId());
        return API_ERR(GetLog(), st);
    }
    const uint32_t magic = api::GetBe32(m_block);
    m_v5 = magic == kMagicBlock3 || magic == kMagicData3;
    m_blockForm = magic == kMagicBlock || magic == kMagicBlock3;
    m_position = HeaderSize();
    if (m_blockForm) {
        // The block ends with an 8-byte tail that starts with the entry count, and the hash
        // entries of 8 bytes each lie just before it. With 4096-byte blocks and 10 entries,
        // m_third = 4096 - 8 - 80 = 4008: the names end there and the hash array starts there.
        const uint32_t count = api::GetBe32(m_block + m_blockSize - 8);
        if (uint64_t{count} * 8 + 8 + HeaderSize() > m_blockSize) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
        m_count = count;
        m_third = m_blockSize - 8 - count * 8;
    } else {
        m_count = 0;
        m_third = m_blockSize;
        // A look-up needs a second buffer, because it loads data blocks into m_block while it
        // still walks a leaf in m_pointer; a listing does without.
        if (!m_matchAll && !m_pointer) {
            m_pointer = static_cast<uint8_t*>(m_memMgr->Alloc(m_blockSize, 0));
            if (!m_pointer) return API_ERR(GetLog(), api::ERR_NOMEMORY);
        }
    }
    return api::OK;
}

api::status_t CBlockEnumerator::LoadDataBlock(uint64_t block) {
    if (block == m_currentBlock) return api::OK;
    m_currentBlock = block;
    api::status_t st = ReadWriteCurrentBlock(false);
    // After a failed read m_block can't be relied on to hold the earlier block, so m_currentBlock
    // gets a number that no directory block has, and the next call reads again.
    if (st == api::ERR_INCONSISTENT) {
        m_currentBlock = ~0ull;
        return api::ERR_NOFILEEXISTS;
    }
    if (st) {
        m_currentBlock = ~0ull;
        return API_ERR(GetLog(), st);
    }
    return api::OK;
}

// An entry has 8 bytes of inode number, a length byte, the name, an optional type byte and a
// 2-byte tag, rounded up to 8: a 5-character name with a type byte gives (11 + 5 + 1 + 7) & ~7 =
// 24. When the rounded size passes end, ino, length and size have been written already, though the
// answer is false.
bool CBlockEnumerator::EntryAt(uint32_t offset, uint32_t end, const uint8_t** name, uint8_t* length, uint64_t* ino,
                               uint32_t* size, int* fileType) const {
    if (uint64_t{offset} + 11 > end) return false;
    const uint8_t* e = m_block + offset;
    *ino = api::GetBe64(e);
    *length = e[8];
    *size = (11 + *length + m_fileType + 7) & ~7u;
    if (uint64_t{offset} + *size > end) return false;
    *name = e + 9;
    *fileType = m_fileType ? e[9 + *length] : -1;
    return true;
}

// m_position is a byte position in the whole data space and carries the listing from call to call.
// Each pass skips something and tries again, returns an entry, or ends.
api::status_t CBlockEnumerator::NextListed(FSObjectInfo* info) {
    const uint32_t fsBlock = Sb()->GetBlockSize();
    for (;;) {
        if (m_done || m_position >= XFS_DIR_LEAF_OFFSET) return api::ERR_NOFILEEXISTS;
        const uint64_t index = m_position / m_blockSize;
        uint32_t offset = uint32_t(m_position % m_blockSize);
        if (index != m_currentBlock) {
            if (m_blockForm) return api::ERR_NOFILEEXISTS;
            // The mapping is asked before the block is read, because a hole would read as zeros,
            // fail the magic test and end the listing early. Directory block 3 of 8192 bytes
            // starts at 4096-byte block 6.
            const uint64_t firstFsBlock = index * (m_blockSize / fsBlock);
            uint64_t dev = 0, run = 0;
            // Asked for everything up to the hash index, so that a hole is skipped in one step.
            const uint64_t dataBlocks = XFS_DIR_LEAF_OFFSET / fsBlock;
            if (firstFsBlock >= dataBlocks) return api::ERR_NOFILEEXISTS;
            if (api::status_t st = Dir()->MapBlocks(firstFsBlock, dataBlocks - firstFsBlock, &dev, &run, false))
                return API_ERR(GetLog(), st);
            if (run == 0) return api::ERR_NOFILEEXISTS;
            if (dev == ~0ull) {
                // A freed data block: the listing goes on after the hole.
                uint64_t holeEnd = firstFsBlock + run;
                // Rounds up to a whole directory block: with 4096-byte blocks and 8192-byte
                // directory blocks, a hole ending at block 7 gives (28672 + 8191) / 8192 = 4.
                uint64_t next = (holeEnd * fsBlock + m_blockSize - 1) / m_blockSize;
                if (next <= index) next = index + 1;
                m_position = next * m_blockSize;
                continue;
            }
            if (api::status_t st = LoadDataBlock(index)) return st;
            if (offset < HeaderSize()) offset = HeaderSize();
            m_position = index * m_blockSize + offset;
        }
        const uint32_t end = m_blockForm ? m_third : m_blockSize;
        if (offset >= end) {
            if (m_blockForm) return api::ERR_NOFILEEXISTS;
            m_position = (index + 1) * m_blockSize;
            continue;
        }
        // Free space carries 0xFFFF where an entry has the top of its inode number, then its own
        // length. A length of zero would keep the loop in place.
        if (uint64_t{offset} + 4 <= end && api::GetBe16(m_block + offset) == 0xFFFF) {
            const uint16_t length = api::GetBe16(m_block + offset + 2);
            if (length == 0 || (length & 7) || uint64_t{offset} + length > end) {
                m_done = true; // a damaged free region ends the listing
                return api::ERR_NOFILEEXISTS;
            }
            m_position += length;
            continue;
        }
        const uint8_t* name = nullptr;
        uint8_t length = 0;
        uint64_t ino = 0;
        uint32_t size = 0;
        int fileType = -1;
        // m_done makes the end lasting: without it the next call would parse the same damaged
        // bytes.
        if (!EntryAt(offset, end, &name, &length, &ino, &size, &fileType) || length == 0 || ino == 0) {
            m_done = true;
            return api::ERR_NOFILEEXISTS;
        }
        m_position += size;
        if (!m_matchAll && (length != m_maskLength || std::memcmp(name, m_mask, length) != 0)) continue;
        Fill(info, name, length, ino, fileType);
        return XFS_ENTRY_FOUND;
    }
}

api::status_t CBlockEnumerator::ReadIndexBlock(uint64_t position) {
    uint64_t done = 0;
    if (api::status_t st = Dir()->ReadWrite(position, &done, m_pointer, m_blockSize, false, 0))
        return API_ERR(GetLog(), st);
    if (done != m_blockSize) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
    return api::OK;
}

// Goes from the name's hash to data positions and then compares names, as different names can
// share a hash. Damaged or missing entries are passed over here, where the listing stops at them.
api::status_t CBlockEnumerator::LookUp(FSObjectInfo* info) {
    if (m_done) return api::ERR_NOFILEEXISTS;
    m_done = true; // one answer per start
    // Swapped back to the numeric order that GetBe32 gives for the hashes in the index.
    const uint32_t target = __builtin_bswap32(m_maskHash);
    const uint8_t* entries;
    uint32_t count;
    if (m_blockForm) {
        entries = m_block + m_third;
        count = m_count;
    } else {
        const uint32_t fsBlock = Sb()->GetBlockSize();
        if (api::status_t st = ReadIndexBlock(XFS_DIR_LEAF_OFFSET)) return st;
        uint32_t steps = 0;
        for (;;) {
            if (++steps > kMaxIndexSteps) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
            // The magic follows two 4-byte links, the forward one first. Version 5 keeps the count
            // at byte 56 and not at 12, and the entries begin right after the header.
            const uint16_t magic = api::GetBe16(m_pointer + 8);
            const bool v5 = magic == kMagicNodev5 || magic == kMagicLeaf1v5 || magic == kMagicLeafNv5;
            const uint32_t header = v5 ? 64 : 16;
            count = api::GetBe16(m_pointer + (v5 ? 56 : 12));
            if (uint64_t{count} * 8 + header > m_blockSize) return API_ERR(GetLog(), api::ERR_INCONSISTENT);
            entries = m_pointer + header;
            if ((magic == kMagicNode || magic == kMagicNodev5) && api::GetBe16(m_pointer + (v5 ? 58 : 14)) != 0) {
                if (count == 0) return api::ERR_NOFILEEXISTS;
                // A node entry carries the highest hash below it, so the first one not less than
                // target is right: with 10, 20, 30 a target of 20 takes entry 1, the leftmost leaf
                // of a run. A target above them all takes the last entry.
                uint32_t i = 0;
                while (i + 1 < count && api::GetBe32(entries + i * 8) < target) ++i;
                const uint64_t position = uint64_t{api::GetBe32(entries + i * 8 + 4)} * fsBlock;
                if (position < XFS_DIR_LEAF_OFFSET) return API_ERR(GetLog(), api::ERR_INVALIDARG);
                if (api::status_t st = ReadIndexBlock(position)) return st;
                continue;
            }
            if (magic != kMagicLeaf1 && magic != kMagicLeafN && magic != kMagicLeaf1v5 && magic != kMagicLeafNv5)
                return API_ERR(GetLog(), api::ERR_INCONSISTENT);
            // Walk this leaf; a hash run that reaches its end goes on in the next leaf.
            bool runToEnd = false;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t hash = api::GetBe32(entries + i * 8);
                if (hash != target) continue;
                runToEnd = i + 1 == count;
                const uint32_t address = api::GetBe32(entries + i * 8 + 4);
                if (address == 0) continue; // stale entry
                // Addresses count 8-byte units: 32 is byte 256.
                const uint64_t position = uint64_t{address} * 8;
                if (position >= XFS_DIR_LEAF_OFFSET) continue;
                api::status_t st = LoadDataBlock(position / m_blockSize);
                if (st == api::ERR_NOFILEEXISTS) continue;
                if (st) return st;
                const uint8_t* name = nullptr;
                uint8_t length = 0;
                uint64_t ino = 0;
                uint32_t size = 0;
                int fileType = -1;
                if (!EntryAt(uint32_t(position % m_blockSize), m_blockSize, &name, &length, &ino, &size, &fileType))
                    continue;
                if (length == m_maskLength && std::memcmp(name, m_mask, length) == 0 && ino) {
                    Fill(info, name, length, ino, fileType);
                    return XFS_ENTRY_FOUND;
                }
            }
            // The leaves are linked in hash order, so unless the last entry has the target hash,
            // the name can't be further on.
            const uint32_t forward = api::GetBe32(m_pointer);
            if (!runToEnd || forward == 0 || uint64_t{forward} * fsBlock < XFS_DIR_LEAF_OFFSET) break;
            if (api::status_t st = ReadIndexBlock(uint64_t{forward} * fsBlock)) return st;
        }
        if (api::ILog* log = GetLog()) log->Print(api::LOG_D1, 8, "Not Found: '%s'", m_mask);
        return api::ERR_NOFILEEXISTS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (api::GetBe32(entries + i * 8) != target) continue;
        const uint32_t address = api::GetBe32(entries + i * 8 + 4);
        const uint64_t position = uint64_t{address} * 8;
        // Entries lie only in front of the hash array.
        if (address == 0 || position >= m_third) continue;
        const uint8_t* name = nullptr;
        uint8_t length = 0;
        uint64_t ino = 0;
        uint32_t size = 0;
        int fileType = -1;
        if (!EntryAt(uint32_t(position), m_third, &name, &length, &ino, &size, &fileType)) continue;
        if (length == m_maskLength && std::memcmp(name, m_mask, length) == 0 && ino) {
            Fill(info, name, length, ino, fileType);
            return XFS_ENTRY_FOUND;
        }
    }
    if (api::ILog* log = GetLog()) log->Print(api::LOG_D1, 8, "Not Found: '%s'", m_mask);
    return api::ERR_NOFILEEXISTS;
}

// A match-all mask lists the blocks in order; a name goes through the hash index and is answered
// once.
api::status_t CBlockEnumerator::FindNext(FSObjectInfo* info) {
    return m_matchAll ? NextListed(info) : LookUp(info);
}

} // namespace VORN::Xfs
