// The ext part of a volume dump: which blocks hold the metadata worth
// keeping. The superblock and its backups, descriptors, bitmaps and inode tables, every
// block of the reserved inodes 1 and 3-10, every directory wholly and, of
// files, only the blocks that map their data (indirect blocks, extent
// tree nodes) and their attribute blocks. Block numbers outside the volume
// are counted as errors and never marked.
#include <cstring>
#include "api/message.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extenum.h"
#include "fslib/extfs2.h"
#include "fslib/extinode.h"

namespace VORN {

using namespace ExtFS2;

namespace {

constexpr uint32_t kDirectBlocks = 12;
constexpr uint64_t kHole = ~0ull;
constexpr uint32_t kMaxExtentDepth = 5;
constexpr uint32_t kInodeFileAclHigh = 0x76;
// Directory levels followed at most: deeper trees are damage, not data.
constexpr uint32_t kMaxDirDepth = 4096;

struct DumpScan {
    api::IMemoryManager* mm;
    CExtSuperBlock* sb;
    uint8_t* bits;
    uint64_t count;      // bits in the map (s_blocks_count_lo)
    uint32_t bs;
    uint32_t* errors;
    uint8_t* visited;    // directories walked, one bit per inode number
    uint64_t inodes;
    uint8_t* buffer;     // one block per level of a tree walk
};

// Marks [first, first + length); what lies outside the volume is an error.
void Mark(DumpScan* s, uint64_t first, uint64_t length) {
    if (first >= s->count || length > s->count - first) {
        ++*s->errors;
        if (first >= s->count) return;
        length = s->count - first;
    }
    for (uint64_t b = first; b < first + length; ++b) s->bits[b >> 3] |= uint8_t(1u << (b & 7));
}

bool Inside(const DumpScan* s, uint64_t block) { return block != 0 && block < s->count; }

// The index blocks of a block-map tree: every non-zero entry is walked
// (holes do not end the walk); entries of depth-0 blocks are data and are
// only marked when data is wanted.
api::status_t MarkIndirectTree(DumpScan* s, uint32_t block, uint32_t depth, bool data) {
    if (block == 0) return api::OK;
    if (!Inside(s, block)) {
        ++*s->errors;
        return api::OK;
    }
    Mark(s, block, 1);
    uint8_t* buffer = s->buffer + uint64_t(depth) * s->bs;
    if (s->sb->ReadBlocks(block, buffer, 1) != api::OK) {
        ++*s->errors;
        return api::OK;
    }
    const uint32_t entries = s->bs / 4;
    for (uint32_t i = 0; i < entries; ++i) {
        // The level's buffer is read again below a deeper walk: copy the entry first.
        const uint32_t child = ExtGet<uint32_t>(buffer, i * 4);
        if (child == 0) continue;
        if (depth == 0) {
            if (data) Mark(s, child, 1);
            continue;
        }
        if (api::status_t st = MarkIndirectTree(s, child, depth - 1, data)) return st;
    }
    return api::OK;
}

// Every index and leaf node of an extent tree at any depth; the extents of
// the leaves (file data) are marked only when data is wanted.
api::status_t MarkExtentNode(DumpScan* s, const uint8_t* node, uint32_t capacityBytes, uint32_t level, bool data) {
    if (ExtGet<uint16_t>(node, 0) != EXT_EXTENT_MAGIC) {
        ++*s->errors;
        return api::OK;
    }
    const uint32_t entries = ExtGet<uint16_t>(node, 2);
    const uint32_t depth = ExtGet<uint16_t>(node, 6);
    if (depth > kMaxExtentDepth || level > kMaxExtentDepth || entries > (capacityBytes - 12) / 12) {
        ++*s->errors;
        return api::OK;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = node + 12 + i * 12;
        if (depth == 0) {
            if (!data) continue;
            uint32_t length = ExtGet<uint16_t>(e, 4);
            if (length > 32768) length -= 32768; // uninitialised extent
            const uint64_t start = uint64_t(ExtGet<uint16_t>(e, 6)) << 32 | ExtGet<uint32_t>(e, 8);
            Mark(s, start, length);
            continue;
        }
        const uint64_t child = uint64_t(ExtGet<uint16_t>(e, 8)) << 32 | ExtGet<uint32_t>(e, 4);
        if (!Inside(s, child)) {
            ++*s->errors;
            continue;
        }
        Mark(s, child, 1);
        uint8_t* buffer = s->buffer + uint64_t(level) * s->bs;
        if (s->sb->ReadBlocks(child, buffer, 1) != api::OK) {
            ++*s->errors;
            continue;
        }
        if (api::status_t st = MarkExtentNode(s, buffer, s->bs, level + 1, data)) return st;
    }
    return api::OK;
}

// The blocks that map an inode's data, and its attribute block.
api::status_t MarkMapping(DumpScan* s, CExtFsInode* inode) {
    const uint8_t* raw = inode->Raw();
    uint64_t acl = ExtGet<uint32_t>(raw, EXT_I_FILE_ACL_LO);
    if (s->sb->Is64Bit()) acl |= uint64_t(ExtGet<uint16_t>(raw, kInodeFileAclHigh)) << 32;
    if (acl) {
        if (Inside(s, acl))
            Mark(s, acl, 1);
        else
            ++*s->errors;
    }
    if (inode->HasInlineData()) return api::OK;
    if (inode->GetFlags() & EXT_EXTENTS_FL) return MarkExtentNode(s, raw + EXT_I_BLOCK, EXT_I_BLOCK_SIZE, 0, false);
    const uint8_t* map = raw + EXT_I_BLOCK;
    for (uint32_t depth = 0; depth < 3; ++depth)
        if (api::status_t st = MarkIndirectTree(s, ExtGet<uint32_t>(map, (kDirectBlocks + depth) * 4), depth, false))
            return st;
    return api::OK;
}

// All blocks of an inode: its data through the mapping, then the blocks
// that map it. A mapping that fails ends the inode with the error counted.
api::status_t MarkInodeBlocks(DumpScan* s, CExtFsInode* inode) {
    const uint64_t blocks = (inode->GetSize() + s->bs - 1) / s->bs;
    if (!inode->HasInlineData()) {
        for (uint64_t index = 0; index < blocks;) {
            uint64_t block = kHole, length = 0;
            if (inode->MapBlocks(index, blocks - index, &block, &length, false) != api::OK) {
                ++*s->errors;
                break;
            }
            if (length == 0) {
                ++*s->errors;
                break;
            }
            if (block != kHole) Mark(s, block, length);
            index += length;
        }
    }
    return MarkMapping(s, inode);
}

api::status_t GetDumpInode(DumpScan* s, uint64_t number, CExtFsInode** out) {
    CUnixInode* inode = nullptr;
    if (api::status_t st = s->sb->GetInode(number, false, &inode)) return st;
    if (!inode) return api::ERR_INCONSISTENT;
    *out = static_cast<CExtFsInode*>(inode);
    return api::OK;
}

// One directory: its blocks wholly, then each entry (files only their
// mapping, directories walked once each).
api::status_t MarkDirectoryTree(DumpScan* s, uint64_t number, uint32_t level) {
    if (number == 0 || number > s->inodes || level > kMaxDirDepth) {
        ++*s->errors;
        return api::OK;
    }
    if (s->visited[number >> 3] & (1u << (number & 7))) return api::OK;
    s->visited[number >> 3] |= uint8_t(1u << (number & 7));
    CExtFsInode* dir = nullptr;
    if (GetDumpInode(s, number, &dir) != api::OK) {
        ++*s->errors;
        return api::OK;
    }
    if ((dir->GetMode() & UNIX_MODE_TYPE) != UNIX_MODE_DIR) {
        dir->Release();
        ++*s->errors;
        return api::OK;
    }
    api::status_t st = MarkInodeBlocks(s, dir);
    const uint64_t size = dir->GetSize();
    auto* block = static_cast<uint8_t*>(s->mm->Alloc(s->bs, 0));
    if (!block) st = api::ERR_NOMEMORY;
    for (uint64_t offset = 0; st == api::OK && offset < size; offset += s->bs) {
        uint64_t done = 0;
        std::memset(block, 0, s->bs);
        if (dir->ReadWrite(offset, &done, block, s->bs, false, 0) != api::OK) {
            ++*s->errors;
            break;
        }
        for (uint32_t at = 0; at + EXT_DE_NAME <= s->bs;) {
            const uint32_t child = ExtGet<uint32_t>(block, at + EXT_DE_INODE);
            const uint32_t recLen = ExtGet<uint16_t>(block, at + EXT_DE_REC_LEN);
            const uint32_t nameLen = block[at + EXT_DE_NAME_LEN];
            if (recLen < EXT_DE_NAME || recLen > s->bs - at) break;
            const bool dot = nameLen == 1 && block[at + EXT_DE_NAME] == '.';
            const bool dotdot = nameLen == 2 && block[at + EXT_DE_NAME] == '.' && block[at + EXT_DE_NAME + 1] == '.';
            if (child && !dot && !dotdot && EXT_DE_NAME + nameLen <= recLen) {
                CExtFsInode* inode = nullptr;
                if (child > s->inodes || GetDumpInode(s, child, &inode) != api::OK) {
                    ++*s->errors;
                } else {
                    const uint16_t type = inode->GetMode() & UNIX_MODE_TYPE;
                    inode->Release();
                    if (type == UNIX_MODE_DIR) {
                        // The block buffer is reused below: the walk of this block goes on after it.
                        st = MarkDirectoryTree(s, child, level + 1);
                    } else if (type == UNIX_MODE_FILE) {
                        if (GetDumpInode(s, child, &inode) == api::OK) {
                            st = MarkMapping(s, inode);
                            inode->Release();
                        }
                    }
                    if (st) break;
                }
            }
            at += recLen;
        }
    }
    if (block) s->mm->Free(block);
    dir->Release();
    return st;
}

uint32_t BlockShift(uint32_t bs) {
    for (uint32_t shift = 0; shift <= 25; ++shift)
        if (bs == (1u << shift)) return shift;
    return 9;
}

api::status_t BuildExtDumpBitmap(CExtFsFileSystem* volume, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                                 api::IMessage* sink, uint8_t** bitmap, uint32_t* count, uint32_t* shift,
                                 uint32_t* errors) {
    api::IDeviceRWBlock* list[1] = {device};
    if (api::status_t st = volume->Init(list, 1, 0, nullptr)) return st;
    CExtSuperBlock* sb = volume->Sb();
    const auto* raw = static_cast<const uint8_t*>(sb->GetRawSuperBlock());
    const uint32_t bs = sb->GetBlockSize();
    *shift = BlockShift(bs);
    const uint32_t blocks = ExtGet<uint32_t>(raw, EXT_SB_BLOCKS_COUNT_LO);
    *count = blocks;
    const uint32_t compat = ExtGet<uint32_t>(raw, EXT_SB_FEATURE_COMPAT);
    const uint32_t ro = ExtGet<uint32_t>(raw, EXT_SB_FEATURE_RO_COMPAT);
    const uint32_t incompat = ExtGet<uint32_t>(raw, EXT_SB_FEATURE_INCOMPAT);
    if (sink)
        sink->Print(api::MSG_PRINT_RESULT,
                    "ExtFS param BS=%u Blocks=%u Isize=%u cmpt=0x%x ro=0x%x ic=0x%x flex=%u blkindesc=%u firstd=%u %s %s %s",
                    bs, blocks, unsigned(ExtGet<uint16_t>(raw, EXT_SB_INODE_SIZE)), compat, ro, incompat,
                    unsigned(raw[EXT_SB_LOG_GROUPS_PER_FLEX]), ExtGet<uint32_t>(raw, EXT_SB_BLOCKS_PER_GROUP),
                    ExtGet<uint32_t>(raw, EXT_SB_FIRST_DATA_BLOCK), (ro & EXT_RO_COMPAT_GDT_CSUM) ? "GDTCSUM_RO" : "",
                    (incompat & EXT_INCOMPAT_META_BG) ? "METABG_IN" : "", (incompat & EXT_INCOMPAT_FLEX_BG) ? "FLEX_IN" : "");

    DumpScan s{};
    s.mm = mm;
    s.sb = sb;
    s.count = blocks;
    s.bs = bs;
    s.errors = errors;
    s.inodes = sb->GetTotalInodes();
    s.bits = static_cast<uint8_t*>(mm->Alloc((uint64_t(blocks) + 7) / 8 + 1, api::MEM_ZERO));
    s.visited = static_cast<uint8_t*>(mm->Alloc(s.inodes / 8 + 1, api::MEM_ZERO));
    s.buffer = static_cast<uint8_t*>(mm->Alloc(uint64_t(bs) * (kMaxExtentDepth + 2), 0));
    api::status_t st = api::OK;
    if (!s.bits || !s.visited || !s.buffer) st = api::ERR_NOMEMORY;
    if (st == api::OK) {
        const uint32_t first = sb->FirstDataBlock();
        Mark(&s, 1024 >> *shift, (bs + 1023) / bs);
        uint64_t plain = sb->DescriptorBlocks();
        if (incompat & EXT_INCOMPAT_META_BG) {
            const uint32_t firstMeta = ExtGet<uint32_t>(raw, EXT_SB_FIRST_META_BG);
            if (firstMeta < plain) plain = firstMeta;
        }
        Mark(&s, first + 1 + ((bs == 1024 && first == 0) ? 1 : 0), plain);
        for (uint64_t i = plain; i < sb->DescriptorBlocks(); ++i) Mark(&s, sb->GetDescriptorBlock(first, i), 1);
        Mark(&s, (1024 >> *shift) + 1, sb->GroupCount());
        for (uint64_t g = 0; g < sb->GroupCount(); ++g) {
            // Backup superblocks and descriptor tables: readers that check
            // them refuse a restored volume without them.
            if (g && sb->GroupHasSuper(g)) {
                const uint64_t base = first + g * uint64_t(sb->BlocksPerGroup());
                Mark(&s, base, 1);
                for (uint64_t i = 0; i < plain; ++i) Mark(&s, sb->GetDescriptorBlock(base, i), 1);
            }
            Mark(&s, sb->GetBitmapLocation(g, EXT_BITMAP_BLOCKS), 1);
            Mark(&s, sb->GetBitmapLocation(g, EXT_BITMAP_INODES), 1);
            Mark(&s, sb->GetInodeTableLocation(g),
                 uint64_t(ExtGet<uint16_t>(raw, EXT_SB_INODE_SIZE)) * sb->InodesPerGroup() / bs);
        }
        for (uint64_t number = 1; number <= 10 && number <= s.inodes && st == api::OK; ++number) {
            if (number == 2) continue;
            CExtFsInode* inode = nullptr;
            if (GetDumpInode(&s, number, &inode) != api::OK) continue;
            st = MarkInodeBlocks(&s, inode);
            inode->Release();
        }
        if (st == api::OK) st = MarkDirectoryTree(&s, 2, 0);
    }
    if (s.visited) mm->Free(s.visited);
    if (s.buffer) mm->Free(s.buffer);
    if (st) {
        if (s.bits) mm->Free(s.bits);
        return st;
    }
    if (*bitmap) mm->Free(*bitmap);
    *bitmap = s.bits;
    volume->CloseAll();
    return api::OK;
}

} // namespace

api::status_t GetExtDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                               uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* errors) {
    if (!mm || !device || !bitmap || !count || !shift || !errors) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *errors = 0;
    CFileSystem* fs = CreateExtFsFileSystem(mm, nullptr, nullptr, nullptr);
    if (!fs) return api::ERR_NOMEMORY;
    const api::status_t st =
        BuildExtDumpBitmap(static_cast<CExtFsFileSystem*>(fs), mm, device, sink, bitmap, count, shift, errors);
    if (st && *bitmap) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    fs->Destroy();
    return st;
}

} // namespace VORN
