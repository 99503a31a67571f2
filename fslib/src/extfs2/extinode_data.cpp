// File data of ext inodes: reading and writing bytes through the block
// path, mapping file blocks to volume blocks through the block map
// (direct, single, double and triple indirect blocks) with allocation, and
// freeing blocks from an index on. File data bypass the block cache;
// directory, indirect and inode-table blocks go through it.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extextent.h"
#include "fslib/extinode.h"

namespace VORN::ExtFS2 {

namespace {

// i_block holds fifteen 32-bit pointers in block-mapped inodes: slots 0 to 11 point at data, slots
// 12, 13 and 14 at the roots of the single, double and triple indirect trees.
constexpr uint32_t kDirectBlocks = 12;
// Result value for "no block behind this range". On the volume an unmapped pointer is 0, so the
// mappers translate 0 into this value and callers compare against it alone.
constexpr uint64_t kHole = ~0ull;
// Largest bounce buffer of one call: longer transfers take several passes.
constexpr uint64_t kBounceBytes = 1u << 20;

} // namespace

// --- reading and writing ---------------------------------------------------------------------------

api::status_t CExtFsInode::ReadWrite(uint64_t offset, uint64_t* done, void* buffer, uint64_t length, bool write,
                                     uint32_t flags) {
    api::ILog* log = GetLog();
    // Cleared before the first check, so an early error return also reports zero bytes moved.
    if (done) *done = 0;
    if (!buffer) return API_ERR(log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    // Bit 0 skips all the inline branches below and goes straight to the block path.
    const bool raw = flags & 1;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const bool regular = (GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_FILE;
    if (!raw && (GetFlags() & EXT_INLINE_DATA_FL)) {
        if (!write) return ReadInline(offset, done, buffer, length);
        // Just one failure is recoverable here: ERR_FS_NOCLUSTERS means the data no longer fit in
        // the inode. Other errors end the call.
        api::status_t st = WriteInline(offset, done, buffer, length);
        if (st != api::ERR_FS_NOCLUSTERS) return st == api::OK ? st : API_ERR(log, st);
        // No room inline: the data moves to blocks and the write goes on there.
        if ((st = InlineToBlocks()) != api::OK) return API_ERR(log, st);
        // The inline attempt may have counted some bytes. The block path starts again with the
        // whole buffer at the original offset, so the count starts again too.
        if (done) *done = 0;
    } else if (!raw && write && regular && (Sb()->Incompat() & EXT_INCOMPAT_INLINE_DATA) && GetBlockCount() == 0) {
        // A new small file starts inline when its first write fits.
        uint8_t saved[EXT_I_BLOCK_SIZE];
        // The snapshot shows after a failed attempt whether WriteInline had already changed
        // i_block, in which case the extent root kept there must be rebuilt.
        std::memcpy(saved, m_raw + EXT_I_BLOCK, EXT_I_BLOCK_SIZE);
        api::status_t st = WriteInline(offset, done, buffer, length);
        if (st == api::OK) {
            // The bytes in front of the write still hold the old extent root but now belong to the
            // file, where they must read as zeros. A first write at offset 10 clears bytes 0 to 9;
            // one past the area clears all of it.
            std::memset(m_raw + EXT_I_BLOCK, 0, offset < EXT_I_BLOCK_SIZE ? offset : EXT_I_BLOCK_SIZE);
            // i_block now holds file bytes, so the extent flag has to go in the same step as the
            // inline flag comes; otherwise the mapper would parse data as an extent header.
            ExtPut<uint32_t>(m_raw, EXT_I_FLAGS, (GetFlags() & ~EXT_EXTENTS_FL) | EXT_INLINE_DATA_FL);
            m_dirty = 1;
            return api::OK;
        }
        if (done) *done = 0;
        if (std::memcmp(saved, m_raw + EXT_I_BLOCK, EXT_I_BLOCK_SIZE) != 0) {
            // Part of it went inline: back to an empty extent root, without "system.data".
            std::memset(m_raw + EXT_I_BLOCK, 0, EXT_I_BLOCK_SIZE);
            ResetExtentRoot();
            st = SetEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, nullptr, 0, 2);
            if (st && st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
        }
    } else if (HasInlineData() && !raw) {
        // Device numbers and short link targets live in i_block.
        if (offset >= EXT_I_BLOCK_SIZE) return api::OK;
        // Clipped to the end of i_block: with its 60 bytes, offset 50 and length 20 move 10 bytes.
        // The call still returns OK, so the caller has to look at done to see a short transfer.
        const uint64_t n = length < EXT_I_BLOCK_SIZE - offset ? length : EXT_I_BLOCK_SIZE - offset;
        if (write) {
            std::memcpy(m_raw + EXT_I_BLOCK + offset, bytes, n);
            m_dirty = 1;
        } else {
            std::memcpy(bytes, m_raw + EXT_I_BLOCK + offset, n);
        }
        if (done) *done = n;
        return api::OK;
    }
    const uint64_t bs = m_superBlock->GetBlockSize();
    const bool dir = (GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR;
    uint8_t* bounce = nullptr;
    uint64_t bounceBlocks = 1;
    // Directories are copied one block at a time from cached blocks and need no bounce buffer.
    if (!dir) {
        // With 4096-byte blocks, a length of 5000 rounds up to 8192 and gets one block more, 12288
        // bytes or 3 blocks. That is enough for a start at byte 4000 of a block, where the
        // transfer ends at 9000 and touches 3 blocks.
        const uint64_t rounded = (length + bs - 1) / bs * bs + bs; // one more for a start inside a block
        const uint64_t size = rounded < kBounceBytes ? rounded : kBounceBytes;
        bounceBlocks = size / bs;
        bounce = static_cast<uint8_t*>(m_memMgr->Alloc(bounceBlocks * bs, 0));
        if (!bounce) return API_ERR(log, api::ERR_NOMEMORY);
        std::memset(bounce, 0, bs);
    }
    api::status_t st = api::OK;
    uint64_t moved = 0;
    // Each pass maps one run and moves the bytes in it. Reads are not clipped to the file size
    // here, and a range without blocks comes back as zeros.
    while (moved < length) {
        const uint64_t remaining = length - moved;
        const uint64_t vcn = offset / bs;
        const uint64_t pos = offset % bs;
        // Counts the blocks touched, including a partial first and last one: pos 100 with 8192
        // bytes left in 4096-byte blocks needs 3, not 2.
        uint64_t want = dir ? 1 : (pos + remaining + bs - 1) / bs;
        if (want > bounceBlocks) want = bounceBlocks;
        uint64_t lcn = 0, run = 0;
        bool fresh = false;
        if ((st = MapBlocks(vcn, want, &lcn, &run, write, &fresh)) != api::OK) {
            st = API_ERR(log, st);
            break;
        }
        // An empty run must not go on: run * bs - pos would wrap around for a nonzero pos, and
        // with pos 0 the loop would make no progress. MapBlocks returns OK with an empty run for
        // inodes with inline data.
        if (run == 0) {
            st = API_ERR(log, api::ERR_INCONSISTENT);
            break;
        }
        if (run > want) run = want;
        // The first block gives only its bytes from pos on: a run of 2 blocks of 4096 with pos 100
        // allows at most 8092 bytes.
        const uint64_t n = remaining < run * bs - pos ? remaining : run * bs - pos;
        const uint64_t used = (pos + n + bs - 1) / bs; // blocks the pass touches
        if (write) {
            // The size grows pass by pass, after the mapping has succeeded. If mapping fails in a
            // later pass, the size covers the passes before it.
            if (GetSize() < offset + n)
                if ((st = SetSize(offset + n)) != api::OK) {
                    st = API_ERR(log, st);
                    break;
                }
            if (lcn == kHole) {
                // An uninitialised extent: nothing is stored for it.
            } else if (dir) {
                CUnixBlockPtr block;
                if ((st = block.Read(m_superBlock, lcn, fresh)) != api::OK) {
                    st = API_ERR(log, st);
                    break;
                }
                std::memcpy(block.Data() + pos, bytes + moved, n);
                (void)block.SetDirty(true);
            } else {
                const uint64_t end = pos + n;
                // Newly allocated blocks still hold whatever the volume had there, so the edges
                // are zeroed instead of read. With 4096-byte blocks, pos 100 and n 5000, that is
                // 100 bytes in front and 3092 behind, which fills 2 blocks.
                if (fresh) {
                    std::memset(bounce, 0, pos);
                    if (end % bs) std::memset(bounce + end, 0, bs - end % bs);
                } else {
                    // Whole blocks are written back, so a partly covered first block has to be
                    // read for its leading bytes. A write that starts and ends on block boundaries
                    // reads nothing.
                    if (pos && (st = m_superBlock->ReadBlocks(lcn, bounce, 1)) != api::OK) {
                        st = API_ERR(log, st);
                        break;
                    }
                    // The last block keeps its bytes after the end of the write
                    // (the first block read above covers a one-block pass).
                    if (end % bs && (pos == 0 || used >= 2) &&
                        (st = m_superBlock->ReadBlocks(lcn + used - 1, bounce + (used - 1) * bs, 1)) != api::OK) {
                        st = API_ERR(log, st);
                        break;
                    }
                }
                std::memcpy(bounce + pos, bytes + moved, n);
                if ((st = m_superBlock->WriteBlocks(lcn, bounce, used)) != api::OK) {
                    st = API_ERR(log, st);
                    break;
                }
            }
        } else if (lcn == kHole) {
            // Unallocated and preallocated ranges both arrive here as holes, so old volume
            // contents are not shown to the reader.
            std::memset(bytes + moved, 0, n);
        } else if (dir) {
            CUnixBlockPtr block;
            if ((st = block.Read(m_superBlock, lcn)) != api::OK) {
                st = API_ERR(log, st);
                break;
            }
            std::memcpy(bytes + moved, block.Data() + pos, n);
        } else {
            if ((st = m_superBlock->ReadBlocks(lcn, bounce, used)) != api::OK) {
                st = API_ERR(log, st);
                break;
            }
            std::memcpy(bytes + moved, bounce + pos, n);
        }
        if (log)
            log->Print(api::LOG_D1, 8,
                       "%s: Id = 0x%x, Vcn = 0x%x, Lcn = 0x%llx, Len = 0x%x, blk_off = 0x%x, n = 0x%llx, FirstByte = 0x%x, "
                       "EstimatedSize = 0x%llx %s",
                       write ? "write" : "read", unsigned(m_id), unsigned(vcn), (unsigned long long)lcn, unsigned(run),
                       unsigned(pos), (unsigned long long)n, unsigned(bytes[moved]), (unsigned long long)GetSize(),
                       fresh ? "(allocated)" : "");
        moved += n;
        offset += n;
    }
    // Errors inside the loop break out instead of returning, so the bounce buffer is freed on this
    // one path, and done reports the bytes of completed passes even when st is an error.
    if (bounce) m_memMgr->Free(bounce);
    if (done) *done = moved;
    return st;
}

// --- mapping ---------------------------------------------------------------------------------------

api::status_t CExtFsInode::MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                     bool allocate) {
    // For callers that need not know whether blocks were newly allocated.
    return MapBlocks(first, count, deviceBlock, runLength, allocate, nullptr);
}

// Asks the extent or indirect mapper for one piece after another and joins the pieces that
// continue each other. The result is a single run, either all hole or all consecutive volume
// blocks, which may be shorter than count; the caller asks again for the rest. On error the
// outputs stay at kHole and 0.
api::status_t CExtFsInode::MapBlocks(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                     bool allocate, bool* allocated) {
    api::ILog* log = GetLog();
    if (!deviceBlock || !runLength) return API_ERR(log, api::ERR_INVALIDARG);
    *deviceBlock = kHole;
    *runLength = 0;
    if (allocated) *allocated = false;
    // Success with an empty run: callers that loop on the result must check for it.
    if (HasInlineData() || count == 0) return api::OK;
    const bool extents = GetFlags() & EXT_EXTENTS_FL;
    uint64_t total = 0, start = kHole, prevBlock = 0, prevLength = 0;
    for (;;) {
        // The mappers do not report how many blocks they took. The drop in the volume's free count
        // tells it, so nothing else may allocate or free blocks between the two readings.
        const uint64_t before = m_superBlock->GetFreeBlocks();
        uint64_t block = kHole, length = 0;
        bool more = false;
        const api::status_t st = extents ? MapExtents(first + total, count - total, &block, &length, allocate, &more)
                                         : MapIndirect(first + total, count - total, &block, &length, allocate, &more);
        if (st) return API_ERR(log, st);
        const uint64_t after = m_superBlock->GetFreeBlocks();
        // If 4 data blocks and 1 new indirect block were taken, the free count falls by 5 and the
        // inode's block count rises by 5.
        if (allocate && after < before) {
            // Indirect and index blocks count as well as data blocks.
            SetBlockCount(GetBlockCount() + (before - after));
            // The next allocation is asked for right behind this run, which keeps a file written
            // in sequence contiguous and lets its last extent grow in place.
            if (block != kHole && length) m_allocGoal = block + length;
            if (allocated) *allocated = true;
        } else if (allocated) {
            *allocated = false;
        }
        if (total == 0) {
            start = block;
            total = length;
        } else if ((block == kHole && prevBlock == kHole) || (block != kHole && prevBlock != kHole && block == prevBlock + prevLength)) {
            total += length;
        } else {
            break;
        }
        if (!more || length == 0 || total >= count) break;
        prevBlock = block;
        prevLength = length;
    }
    *deviceBlock = start;
    *runLength = total;
    return api::OK;
}

// Finds the tree that covers the block, walks down to the lowest pointer array and measures a run
// inside that array. With allocate set, missing indirect blocks are created on the way and the
// zero pointers of the run are filled.
api::status_t CExtFsInode::MapIndirect(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                       bool allocate, bool* more) {
    api::ILog* log = GetLog();
    CExtSuperBlock* sb = Sb();
    // Pointers per block, 4 bytes each: 1024 for 4096-byte blocks.
    const uint64_t p = sb->GetBlockSize() / 4;
    const uint64_t total = sb->GetTotalBlocks();
    *more = false;
    auto* iblock = reinterpret_cast<uint32_t*>(m_raw + EXT_I_BLOCK);
    // Which tree the block lies in: depth 0 the direct pointers, 1 to 3 the
    // single, double and triple indirect trees.
    uint32_t depth = 0;
    uint64_t base = 0, span = 1;
    if (first < kDirectBlocks) {
        depth = 0;
    } else {
        base = kDirectBlocks;
        span = p;
        // base becomes the first file block of the chosen tree and span its size. With p = 1024,
        // block 5000 is past the single tree (12 to 1035), so depth 2 is chosen with base 1036 and
        // span 1048576.
        for (depth = 1; depth <= 3 && first - base >= span; ++depth) {
            base += span;
            span *= p;
        }
        // The block lies past the triple indirect tree, so the block map has no place for it.
        if (depth > 3) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    }
    uint32_t* array = iblock;
    uint64_t index = first;
    uint64_t arrayEnd = kDirectBlocks;
    // The handles of all levels stay open until the return, because slot and array point into
    // their buffers and a parent may still have to be marked dirty.
    CUnixBlockPtr handles[3];
    CUnixBlockPtr* arrayHandle = nullptr;
    if (depth) {
        uint32_t* slot = &iblock[kDirectBlocks + depth - 1];
        CUnixBlockPtr* slotHandle = nullptr; // null: the slot is in the inode
        for (uint32_t level = depth; level >= 1; --level) {
            CUnixBlockPtr& handle = handles[level - 1];
            if (*slot == 0) {
                // base and span already describe just the range under this slot. If the single
                // indirect block is missing, block 20 with p = 1024 gives a hole of 12 + 1024 - 20
                // = 1016 blocks, cut to count.
                if (!allocate) {
                    // The missing block's whole range is a hole.
                    const uint64_t hole = base + span - first;
                    *deviceBlock = kHole;
                    *runLength = hole < count ? hole : count;
                    *more = *runLength < count;
                    return api::OK;
                }
                uint64_t got = 0, fresh = 0;
                // Pointer blocks are requested with goal 0, while the data blocks further down use
                // m_allocGoal.
                if (api::status_t st = sb->AllocateBlocks(0, 1, &fresh, &got)) return API_ERR(log, st);
                *slot = uint32_t(fresh);
                // The new pointer lives either in the parent block or in the inode, and whichever
                // holds it must be marked dirty or the new block would not be reachable after a
                // reload.
                if (slotHandle)
                    (void)slotHandle->SetDirty(true);
                else
                    m_dirty = 1;
                if (api::status_t st = handle.Read(sb, fresh, true)) return API_ERR(log, st);
            } else {
                // Checked before the read, so a damaged pointer does not lead to a read outside
                // the volume.
                if (*slot >= total) return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Inode 0x%llx: indirect block 0x%x outside the volume", (unsigned long long)m_id, *slot);
                if (api::status_t st = handle.Read(sb, *slot)) return API_ERR(log, st);
            }
            auto* data = reinterpret_cast<uint32_t*>(handle.Data());
            // Narrows the range by one level. For block 5000 with p = 1024, level 2 takes entry 3
            // and moves base to 4108; level 1 then takes entry 892.
            span /= p; // blocks under each entry of this block
            const uint64_t entry = (first - base) / span;
            base += entry * span;
            if (level == 1) {
                array = data;
                index = entry;
                arrayEnd = p;
                arrayHandle = &handle;
                break;
            }
            slot = &data[entry];
            slotHandle = &handle;
        }
    }
    // A run stops at the end of its pointer array. On lookups, more then tells MapBlocks to
    // continue in the next array; when allocating it stays false, and the caller's next pass goes
    // on there.
    const uint64_t end = index + count < arrayEnd ? index + count : arrayEnd;
    uint64_t run = 1;
    // Pointers 700, 701, 702, 900 give a run of 3 from block 700.
    if (array[index]) {
        while (index + run < end && array[index + run] == uint64_t(array[index]) + run) ++run;
        // The first test keeps total - array[index] from wrapping in the second one.
        if (array[index] >= total || run > total - array[index])
            return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Inode 0x%llx: block 0x%x outside the volume",
                               (unsigned long long)m_id, array[index]);
        *deviceBlock = array[index];
    } else {
        while (index + run < end && array[index + run] == 0) ++run;
        if (!allocate) {
            *deviceBlock = kHole;
        } else {
            uint64_t firstNew = 0, got = 0;
            // The allocator may return fewer blocks than asked for. Only got pointers are filled,
            // and the shorter run is returned.
            if (api::status_t st = sb->AllocateBlocks(m_allocGoal, run, &firstNew, &got)) return API_ERR(log, st);
            for (uint64_t i = 0; i < got; ++i) array[index + i] = uint32_t(firstNew + i);
            if (arrayHandle)
                (void)arrayHandle->SetDirty(true);
            else
                m_dirty = 1;
            *deviceBlock = firstNew;
            run = got;
        }
    }
    *runLength = run;
    *more = !allocate && run < count && index + run == arrayEnd;
    return api::OK;
}

// Builds the in-memory extent root on first use; later calls return at once. The members are set
// only after the root loaded or got its header, so a failure leaves no half-built root behind.
api::status_t CExtFsInode::LoadExtentRoot() {
    if (m_extRoot) return api::OK;
    api::ILog* log = GetLog();
    CExtentNode* root = CExtentNode::Create(m_memMgr, this);
    if (!root) return API_ERR(log, api::ERR_NOMEMORY);
    root->InitRoot();
    // A zero first word means that i_block has no extent header yet, so an empty one is created
    // instead of parsing it.
    const api::status_t st =
        ExtGet<uint32_t>(m_raw, EXT_I_BLOCK) ? root->Load(m_raw + EXT_I_BLOCK) : root->CreateHeader();
    if (st) {
        CExtentNode::Free(root);
        return API_ERR(log, st);
    }
    m_extRoot = root;
    // A cursor equal to the root means that no leaf is remembered.
    m_extCursor = root;
    return api::OK;
}

// Turns a preallocated extent into a normal one by writing zeros over its whole length. The mark
// comes last: set before the zeros were written, it would expose old volume contents after a
// failed write.
api::status_t CExtFsInode::InitialiseExtent(CExtentNode* leaf) {
    api::ILog* log = GetLog();
    CExtSuperBlock* sb = Sb();
    const uint64_t bs = sb->GetBlockSize();
    const uint64_t chunk = kBounceBytes / bs;
    auto* zeros = static_cast<uint8_t*>(m_memMgr->Alloc(chunk * bs, api::MEM_ZERO));
    if (!zeros) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    // With 4096-byte blocks a chunk is 256 blocks, so an extent of 600 is written as 256, 256 and
    // 88. The first error ends the loop.
    for (uint64_t done = 0; done < leaf->Length() && !st; done += chunk) {
        const uint64_t n = leaf->Length() - done < chunk ? leaf->Length() - done : chunk;
        st = sb->WriteBlocks(leaf->VolumeBlock() + done, zeros, n);
    }
    m_memMgr->Free(zeros);
    if (st) return API_ERR(log, st);
    return leaf->MarkInitialised();
}

// Maps at most one extent or one hole per call. It finds the leaf at or near the block, through
// the cursor or from the root, and then handles four positions: before the leaf, inside it, in a
// gap after it on lookup, and the same gap with allocation.
api::status_t CExtFsInode::MapExtents(uint64_t first, uint64_t count, uint64_t* deviceBlock, uint64_t* runLength,
                                      bool allocate, bool* more) {
    api::ILog* log = GetLog();
    CExtSuperBlock* sb = Sb();
    *more = false;
    *deviceBlock = kHole;
    *runLength = 0;
    // A new extent made from count must fit into one entry.
    if (count > EXT_EXTENT_MAX_LENGTH) count = EXT_EXTENT_MAX_LENGTH;
    // ee_block is 32 bits wide.
    if (first > 0xFFFFFFFFull) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    // Keeps the range inside the 32-bit block numbers: from 0xFFFFFFFE at most 2 blocks are left.
    if (count > 0x100000000ull - first) count = 0x100000000ull - first;
    if (api::status_t st = LoadExtentRoot()) return API_ERR(log, st);
    CExtentNode* root = m_extRoot;
    CExtentNode* leaf = nullptr;
    // Sequential access usually stays in the leaf of the last call or moves to the next one, which
    // saves the walk from the root.
    if (m_extCursor && m_extCursor != root && m_extCursor->IsLeafExtent()) {
        CExtentNode* next = nullptr;
        const uint64_t s = m_extCursor->FirstBlock();
        if (first >= s && first < s + m_extCursor->Length())
            leaf = m_extCursor;
        else if (m_extCursor->FindNextExtent(first, &next) == api::OK)
            leaf = next;
    }
    // Until this call succeeds the cursor points at the root, so neither DropChild nor an error
    // return leaves it on a node that is gone.
    m_extCursor = root;
    if (!leaf) {
        if (api::status_t st = root->DropChild()) return API_ERR(log, st);
        // An empty tree is one hole on lookup. When allocating it gets its header and first extent
        // here, since there is no leaf for the walk below to find.
        if (root->Count() == 0) {
            if (!allocate) {
                *runLength = count;
                return api::OK;
            }
            if (api::status_t st = root->CreateHeader()) return API_ERR(log, st);
            uint64_t firstNew = 0, got = 0;
            if (api::status_t st = sb->AllocateBlocks(m_allocGoal, count, &firstNew, &got)) return API_ERR(log, st);
            if (got == 0) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
            if (api::status_t st = root->Insert(firstNew, first, uint32_t(got), &leaf)) return API_ERR(log, st);
            m_extCursor = leaf;
            *deviceBlock = firstNew;
            *runLength = got;
            return api::OK;
        }
        CExtentNode* node = root;
        // Each index node is loaded before its children are searched, until FindChild returns a
        // leaf extent.
        for (;;) {
            CExtentNode* child = nullptr;
            if (api::status_t st = node->FindChild(first, &child)) return API_ERR(log, st);
            if (child->IsLeafExtent()) {
                leaf = child;
                break;
            }
            if (api::status_t st = child->Load(nullptr)) return API_ERR(log, st);
            if (child->Count() == 0)
                return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Inode 0x%llx: empty extent node 0x%llx",
                                   (unsigned long long)m_id, (unsigned long long)child->VolumeBlock());
            node = child;
        }
    }
    const uint64_t s = leaf->FirstBlock();
    const uint64_t l = leaf->Length();
    const uint64_t v = leaf->VolumeBlock();
    // A value not above first means that no extent follows; the tests below depend on this.
    const uint64_t next = leaf->NextLogicalStart();
    CExtentNode* node = leaf->Parent();
    uint64_t block = kHole, run = 0;
    if (first < s) {
        // The hole before the first extent.
        run = s - first < count ? s - first : count;
        if (allocate) {
            uint64_t got = 0;
            if (api::status_t st = sb->AllocateBlocks(0, run, &block, &got)) return API_ERR(log, st);
            if (got == 0) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
            run = got;
            if (api::status_t st = node->Insert(block, first, uint32_t(got), &leaf)) return API_ERR(log, st);
        }
    } else if (first < s + l) {
        // Writing needs real contents, so the extent is zeroed and marked first. The second
        // IsInitialised test then treats it like any other extent.
        if (!leaf->IsInitialised()) {
            if (allocate) {
                if (api::status_t st = InitialiseExtent(leaf)) return API_ERR(log, st);
            } else {
                // Preallocated blocks read as zeros: a hole to the next extent or this one's end.
                block = kHole;
                // With an extent of 50 blocks at 100, the next one at 200 and first 120, the hole
                // is 80 blocks, as the gap behind the extent reads as zeros too. Without a next
                // extent it is 30.
                run = (next > first ? next : s + l) - first;
            }
        }
        if (leaf->IsInitialised()) {
            if (v >= sb->GetTotalBlocks() || l > sb->GetTotalBlocks() - v)
                return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Inode 0x%llx: extent 0x%llx+0x%llx outside the volume",
                                   (unsigned long long)m_id, (unsigned long long)v, (unsigned long long)l);
            // An extent of 50 blocks at file block 100 and volume block 9000 maps block 120 to
            // 9020 with a run of 30.
            block = v + (first - s);
            run = s + l - first;
            *more = l == EXT_EXTENT_MAX_LENGTH && run < count;
        }
    } else if (!allocate) {
        run = next > first ? next - first : count;
    } else {
        // New blocks must end before the next extent, or two extents would cover the same file
        // blocks.
        const uint64_t limit = next > first ? next - first : count;
        uint64_t want = limit < count ? limit : count;
        uint64_t got = 0;
        // An append right behind an initialised extent with room left tries to lengthen it. An
        // uninitialised one is not lengthened, because the new blocks would then count as
        // unwritten as well.
        if (first == s + l && l < EXT_EXTENT_MAX_LENGTH && leaf->IsInitialised()) {
            if (want > EXT_EXTENT_MAX_LENGTH - l) want = EXT_EXTENT_MAX_LENGTH - l;
            if (api::status_t st = sb->AllocateBlocks(m_allocGoal, want, &block, &got)) return API_ERR(log, st);
            if (got == 0) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
            // Lengthening works only if the allocator returned the block directly behind the
            // extent; otherwise the blocks get an extent of their own.
            if (block == v + l) {
                if (api::status_t st = leaf->SetLength(uint32_t(l + got))) return API_ERR(log, st);
            } else if (api::status_t st = node->Insert(block, first, uint32_t(got), &leaf)) {
                return API_ERR(log, st);
            }
        } else {
            if (api::status_t st = sb->AllocateBlocks(m_allocGoal, want, &block, &got)) return API_ERR(log, st);
            if (got == 0) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
            if (api::status_t st = node->Insert(block, first, uint32_t(got), &leaf)) return API_ERR(log, st);
        }
        run = got;
    }
    // leaf is now the extent that holds the mapped block, or the one next to the hole, and serves
    // as the starting point of the next call.
    m_extCursor = leaf;
    *deviceBlock = block;
    *runLength = run < count ? run : count;
    return api::OK;
}

// --- truncation ------------------------------------------------------------------------------------

api::status_t CExtFsInode::TruncateBlocks(uint64_t firstBlock) {
    if (HasInlineData()) return api::OK;
    api::ILog* log = GetLog();
    const uint64_t before = m_superBlock->GetFreeBlocks();
    const api::status_t st = (GetFlags() & EXT_EXTENTS_FL) ? TruncateExtents(firstBlock) : TruncateIndirect(firstBlock);
    const uint64_t after = m_superBlock->GetFreeBlocks();
    // Done before st is checked, because a truncation that failed halfway may have freed blocks
    // already, and the inode's count must follow. The count stops at 0 instead of wrapping.
    if (after != before) {
        const uint64_t freed = after > before ? after - before : 0;
        const uint64_t count = GetBlockCount();
        SetBlockCount(count > freed ? count - freed : 0);
        // The goal may point behind blocks that have just been freed, so the next allocation
        // starts without one.
        m_allocGoal = 0;
    }
    if (st) return API_ERR(log, st);
    return api::OK;
}

api::status_t CExtFsInode::TruncateExtents(uint64_t first) {
    api::ILog* log = GetLog();
    if (api::status_t st = LoadExtentRoot()) return API_ERR(log, st);
    // The cursor leaves its leaf before the loaded children are dropped.
    m_extCursor = m_extRoot;
    if (api::status_t st = m_extRoot->DropChild()) return API_ERR(log, st);
    if (api::status_t st = m_extRoot->Flush()) return API_ERR(log, st);
    // Extents cannot start past 32-bit block numbers, so there is nothing to free from here on.
    if (first > 0xFFFFFFFFull) return api::OK;
    if (api::status_t st = m_extRoot->Truncate(first)) return API_ERR(log, st);
    if (api::status_t st = m_extRoot->Flush()) return API_ERR(log, st);
    return api::OK;
}

api::status_t CExtFsInode::TruncateIndirect(uint64_t first) {
    api::ILog* log = GetLog();
    CExtSuperBlock* sb = Sb();
    const uint64_t p = sb->GetBlockSize() / 4;
    const uint64_t total = sb->GetTotalBlocks();
    // Directory blocks go through the block cache, so freed ones have to leave it; file data were
    // not put there.
    const bool dropData = (GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR;
    auto* iblock = reinterpret_cast<uint32_t*>(m_raw + EXT_I_BLOCK);
    uint64_t l = first;
    if (l < kDirectBlocks) {
        if (api::status_t st = FreeBlockList(&iblock[l], kDirectBlocks - l, dropData)) return API_ERR(log, st);
        m_dirty = 1;
        // The direct pointers are done. Starting from 12 makes the walker treat all three trees as
        // wholly behind the cut.
        l = kDirectBlocks;
    }
    // Frees the pointers of the tree under *slot that lie at or after block
    // l (the tree covers span blocks from base), and the tree's own blocks
    // that lie wholly there.
    struct Walker {
        CExtFsInode* inode;
        CExtSuperBlock* sb;
        uint64_t p, total, l;
        bool dropData;
        api::status_t Free(uint32_t* slot, uint64_t base, uint64_t span, uint32_t level, bool* dirtyParent) {
            // Nothing to do for an absent tree or one that ends at or before l.
            if (*slot == 0 || base + span <= l) return api::OK;
            if (*slot >= total) return API_ERR(inode->GetLog(), api::ERR_INCONSISTENT);
            {
                CUnixBlockPtr block;
                if (api::status_t st = block.Read(sb, *slot)) return API_ERR(inode->GetLog(), st);
                auto* data = reinterpret_cast<uint32_t*>(block.Data());
                const uint64_t child = span / p;
                // First entry affected. For the double tree with p = 1024, base 1036 and l = 5000
                // it is entry 3, which starts at 4108 and is only partly cut; the recursion below
                // finds the exact place.
                const uint64_t from = l > base ? (l - base) / child : 0;
                if (level == 1) {
                    if (api::status_t st = inode->FreeBlockList(data + from, p - from, dropData))
                        return API_ERR(inode->GetLog(), st);
                    (void)block.SetDirty(true);
                } else {
                    bool dirty = false;
                    for (uint64_t i = from; i < p; ++i)
                        if (api::status_t st = Free(&data[i], base + i * child, child, level - 1, &dirty))
                            return API_ERR(inode->GetLog(), st);
                    // Rewritten only if a child's pointer was cleared; a cut inside a child that
                    // stays changes that child alone.
                    if (dirty) (void)block.SetDirty(true);
                }
            }
            // The pointer block itself goes only if its whole range is behind the cut. One that
            // also maps blocks before l stays, with its later entries freed.
            if (base >= l) {
                // The handle is gone: the block can leave the cache with its run.
                if (api::status_t st = sb->FreeBlocks(*slot, 1, true)) return API_ERR(inode->GetLog(), st);
                *slot = 0;
                *dirtyParent = true;
            }
            return api::OK;
        }
    };
    Walker walker{this, sb, p, total, l, dropData};
    uint64_t base = kDirectBlocks, span = p;
    for (uint32_t depth = 1; depth <= 3; ++depth) {
        bool dirty = false;
        if (api::status_t st = walker.Free(&iblock[kDirectBlocks + depth - 1], base, span, depth, &dirty))
            return API_ERR(log, st);
        if (dirty) m_dirty = 1;
        // With p = 1024 the trees start at file blocks 12, 1036 and 1049612.
        base += span;
        span *= p;
    }
    // base is now the first block the map cannot reach. For such an l the walker skipped all three
    // trees, so nothing was freed before this error.
    if (l >= base) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    return api::OK;
}

} // namespace VORN::ExtFS2
