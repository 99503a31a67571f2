// The container: superblock and checkpoints, container object map, space
// manager and reaper, optionally inside a GPT.
#include <algorithm>
#include "apfswriter/writer.h"
#include "btree.h"
#include "gpt.h"
#include "image.h"
#include "volume.h"

namespace apfswriter {
namespace {

// One 4096-byte bitmap block holds 32768 bits, so a chunk is what one bitmap block can describe:
// 128 MiB.
constexpr uint64_t kBlocksPerChunk = 32768;
// A chunk-info block has a 40-byte header and 32 bytes per chunk: (4096 - 40) / 32 gives 126.
constexpr uint32_t kChunksPerCib = 126, kCibsPerCab = 507;
constexpr uint32_t kDescBlocks = 64, kDataBlocks = 64;
// The reaper, the space manager and the two free queues, one block each.
constexpr uint32_t kEphemeralPerCheckpoint = 4;
constexpr uint32_t kIpBitmapBlocks = 16;
// These ids equal block numbers 1024 to 1027. Those blocks lie in the internal-pool bitmap area,
// which is written without object headers, so no physical object shares the ids.
constexpr uint64_t kOidSpaceman = 0x400, kOidReaper = 0x401, kOidFreeQueueIp = 0x402,
                   kOidFreeQueueMain = 0x403;
// Checkpoint k, counted from zero, carries xid kFirstXid + k throughout.
constexpr uint64_t kFirstXid = 1;

// Block numbers relative to the container. For 512 MiB: 131072 blocks in 4 chunks, descriptors at
// 1 to 64, checkpoint data at 65 to 128, the pool bitmap at 1024 to 1039 and the 15-block pool at
// 1040 to 1054.
struct Plan {
    uint64_t blockCount, chunkCount;
    uint64_t descBase = 1, dataBase, ipBitmapBase, ipBase, ipBlocks;
};

// The xid is that of the checkpoint that stopped using the block, not of the one that wrote it.
struct Freed {
    uint64_t xid, block;
};

// Blocks freed by a checkpoint stay allocated until no checkpoint needs them:
// the free queue lists them by the xid that freed them.
Block FreeQueue(uint64_t oid, uint64_t xid, const std::vector<Freed>& freed = {}) {
    // BuildTree needs key order, xid first and then block, which FreedBy provides. The default
    // empty list gives an empty root leaf.
    std::vector<TreeEntry> entries;
    for (const Freed& f : freed) {
        TreeEntry e;
        Append64(e.key, f.xid);
        Append64(e.key, f.block);  // one block: no value
        entries.push_back(std::move(e));
    }
    TreeResult t = BuildTree({kEphemeral, kTypeFreeQueue, 0x0C, 16, 8}, entries, xid, [oid] { return oid; });
    return t.nodes.front().block;
}

// Node budget of the main free queue: one node per 142 entries, one entry
// per 32, 16 or 8 blocks as containers grow past 1 GiB and 4 GiB, at most 512.
uint64_t MainFreeQueueNodeLimit(uint64_t blocks) {
    // 512 MiB is 131072 blocks, and 131072 / (32 * 142) rounds up to 29 nodes. At 262144 blocks
    // the divisor already drops to 16 * 142, giving 116. From 1048576 blocks on the cap of 512
    // decides, as the quotient there is 924 or more.
    uint64_t perEntry = blocks < 262144 ? 32 : blocks < 1048576 ? 16 : 8;
    return std::min<uint64_t>(512, (blocks + perEntry * 142 - 1) / (perEntry * 142));
}

// A reaper with nothing queued. Like the other ephemeral blocks it is returned unsealed;
// WriteCheckpoint seals it.
Block Reaper(uint64_t xid) {
    Block b(kBlockSize, 0);
    PutHeader(b, kOidReaper, xid, kEphemeral | kTypeReaper, 0);
    Put64(&b[32], 1);      // next reap id
    Put32(&b[64], 1);      // flags: valid
    Put32(&b[108], 0xF90); // state buffer size
    return b;
}

// Builds one image per object. Write fixes the layout, lets BuildVolume allocate and write the
// volumes, adds the volume superblocks and object maps, then freezes the allocation state into
// bitmaps, and last writes the checkpoints that point at all this. The members carry results
// between those stages, so the stages cannot be reordered.
class ContainerWriter {
public:
    ContainerWriter(const Description& d, std::string* error) : m_desc(d), m_error(error) {}

    // Stops at the first failure. The layout is filled along the way, so after a false return it
    // may be incomplete.
    bool Write(const std::string& path, Layout* layout) {
        if (!PlanLayout()) return false;
        uint64_t imageBytes = m_desc.containerBytes, offset = 0;
        if (m_desc.gpt.enabled) {
            offset = GptContainerOffset(m_desc.gpt);
            imageBytes = GptImageSize(offset, m_desc.containerBytes);
        }
        if (!m_image.Create(path, imageBytes, m_error)) return false;
        // Block numbers are relative to the container, so the code below is the same with and
        // without a partition table.
        m_image.SetContainerOffset(offset);
        if (m_desc.gpt.enabled && !WriteGpt(&m_image, m_desc.gpt, offset, m_desc.containerBytes, imageBytes)) {
            *m_error = "cannot write the partition table";
            return false;
        }
        Allocator alloc(m_plan.blockCount);
        // Block zero, the descriptor area and the data area: blocks 0 to 128.
        alloc.MarkUsed(0, m_plan.dataBase + kDataBlocks);
        alloc.Skip(m_plan.ipBitmapBase);
        // The plan has already fixed these addresses, so this run, 16 + 15 = 31 blocks for 512
        // MiB, has to start at ipBitmapBase. Later code uses the plan and ignores the returned
        // block.
        alloc.Take(m_plan.ipBase + m_plan.ipBlocks - m_plan.ipBitmapBase, &m_unused);
        // Points at a local of this call, so m_alloc is valid only while Write runs.
        m_alloc = &alloc;

        layout->containerOffset = offset;
        layout->blockCount = m_plan.blockCount;
        // Virtual ids start past every block number: physical objects are
        // named by their block, and no id may name two objects.
        m_firstVirtualOid = m_plan.blockCount;
        // The first ids go to the volume superblocks, in volume order. With 131072 blocks and 2
        // volumes they are 131072 and 131073, and BuildVolume draws from 131074 upwards.
        m_nextOid = m_firstVirtualOid + m_desc.volumes.size();
        // Checkpoint k maps each volume superblock it wrote: one copy for all
        // checkpoints, or, with rewritten superblocks, a copy per checkpoint
        // (older copies named "<name>-old") in a container object map of its own.
        // A torn newest checkpoint wrote nothing that the one before it must
        // account for: it shares that one's object map.
        const bool torn = m_desc.damageNewestCheckpoint && m_desc.checkpoints > 1;
        // With 3 checkpoints, rewritten superblocks and a torn newest one, there are 2 maps:
        // checkpoint 0 uses the first, checkpoints 1 and 2 the second.
        const uint32_t maps = m_desc.oldVolumeSuperblocks ? m_desc.checkpoints - (torn ? 1 : 0) : 1;
        std::vector<std::vector<TreeEntry>> omapEntries(maps);
        for (size_t i = 0; i < m_desc.volumes.size(); ++i) {
            VolumeContext ctx{&m_desc.volumes[i], static_cast<uint32_t>(i), m_firstVirtualOid + i, kFirstXid,
                              m_desc.timestamp, &m_image, &alloc, &m_nextOid};
            VolumeOutput out;
            if (!BuildVolume(ctx, &out, m_error)) return false;
            // The first copy goes where BuildVolume placed the superblock; later copies get blocks
            // of their own.
            uint64_t block = out.superblockBlock;
            for (uint32_t k = 0; k < maps; ++k) {
                const uint64_t xid = kFirstXid + k;
                Block copy = out.superblock;
                if (k + 1 < maps) {
                    // Cutting the name to 251 bytes leaves room for the 4-byte suffix and a
                    // closing zero in the 256-byte field.
                    std::string oldName = m_desc.volumes[i].name.substr(0, 251) + "-old";
                    std::memset(&copy[704], 0, 256);
                    std::memcpy(&copy[704], oldName.data(), oldName.size());
                }
                Put64(&copy[16], xid);
                Put64(&copy[312], xid);
                // Sealing comes after the name and both xid fields are final, since a later change
                // would no longer match the seal.
                SealObject(copy);
                if (k > 0) {
                    // Must come before Take, which overwrites block with the new address: the
                    // block freed here is the one that held the previous copy.
                    m_freed.push_back({xid, block});
                    if (!alloc.Take(1, &block)) return Fail("metadata does not fit in the container");
                }
                if (!m_image.WriteBlocks(block, copy.data(), kBlockSize)) return Fail("write failed");
                // The key is (oid, xid). Volumes are visited in rising oid order and a map holds
                // one xid, so its entries are already in the order BuildTree needs.
                TreeEntry t;
                Append64(t.key, ctx.oid);
                Append64(t.key, xid);
                Append32(t.value, 0);
                Append32(t.value, kBlockSize);
                Append64(t.value, block);
                omapEntries[k].push_back(std::move(t));
            }
            // By now block is the address of the last copy, the newest one.
            out.layout.superblockBlock = block;
            layout->volumes.push_back(out.layout);
        }

        std::vector<uint64_t> omapBlocks;
        for (uint32_t k = 0; k < maps; ++k) {
            const uint64_t xid = kFirstXid + k;
            // The id callback cannot report an error, so it sets this flag, which is checked
            // before a node is written.
            bool failed = false;
            TreeResult omapTree = BuildTree({kPhysical, kTypeOmap, 0x10, 16, 16}, omapEntries[k], xid, [&] {
                uint64_t b = 0;
                if (!alloc.Take(1, &b)) failed = true;
                return b;
            });
            uint64_t omapBlock = 0;
            if (failed || !alloc.Take(1, &omapBlock)) return Fail("metadata does not fit in the container");
            for (TreeNode& n : omapTree.nodes) {
                SealObject(n.block);
                // In a physical tree the node id is the block number, so it serves as the write
                // address.
                if (!m_image.WriteBlocks(n.oid, n.block.data(), kBlockSize)) return Fail("write failed");
            }
            Block ob(kBlockSize, 0);
            PutHeader(ob, omapBlock, xid, kPhysical | kTypeOmap, 0);
            Put32(&ob[32], 1);  // manually managed
            Put32(&ob[40], kPhysical | kTypeBtree);
            Put32(&ob[44], kPhysical | kTypeBtree);
            Put64(&ob[48], omapTree.rootOid);
            SealObject(ob);
            if (!m_image.WriteBlocks(omapBlock, ob.data(), kBlockSize)) return Fail("write failed");
            omapBlocks.push_back(omapBlock);
            // A superseded map and its tree nodes are freed by the next xid. With 3 maps, the one
            // of xid 1 is freed by xid 2 and that of xid 2 by xid 3; the last one stays in use.
            if (k + 1 < maps) {
                m_freed.push_back({xid + 1, omapBlock});
                for (const TreeNode& n : omapTree.nodes) m_freed.push_back({xid + 1, n.oid});
            }
        }

        // Has to follow the last Take, because it records the allocator's bits. The checkpoints
        // need no further blocks: their areas were marked used at the start.
        if (!WriteSpaceBitmaps()) return false;
        Block newest;
        Block previous;
        Block oldest;
        for (uint32_t k = 0; k < m_desc.checkpoints; ++k) {
            Block sb;
            // Checkpoints beyond the last map share it, which covers both the single-map case and
            // a torn newest checkpoint.
            if (!WriteCheckpoint(k, omapBlocks[std::min<size_t>(k, maps - 1)], &sb)) return false;
            previous = newest;
            newest = sb;
            if (k == 0) oldest = sb;
        }
        // The superblock of checkpoint k sits at descBase + 2k + 1, so with 3 checkpoints block 6
        // is overwritten; the checkpoint map before it stays intact. Block zero then gets the
        // superblock of the checkpoint before the torn one.
        if (m_desc.damageNewestCheckpoint && m_desc.checkpoints > 1) {
            // The newest superblock is torn: its first sector holds garbage.
            uint64_t at = m_plan.descBase + 2 * (m_desc.checkpoints - 1) + 1;
            Block torn = newest;
            for (size_t i = 0; i < 512; ++i) torn[i] = static_cast<uint8_t>(0xA5 ^ i);
            if (!m_image.WriteBlocks(at, torn.data(), kBlockSize)) return Fail("write failed");
            newest = previous;
        }
        // Block zero: the newest checkpoint's superblock, or a stale copy of
        // the oldest one (as when a crash came before block zero was updated).
        if (m_desc.staleBlockZero) newest = oldest;
        if (!m_image.WriteBlocks(0, newest.data(), kBlockSize)) return Fail("write failed");
        layout->usedBlocks = alloc.Used();
        return m_image.Finish(path, m_error);
    }

private:
    bool Fail(const std::string& msg) {
        *m_error = msg;
        return false;
    }

    bool PlanLayout() {
        if (m_desc.volumes.empty() || m_desc.volumes.size() > 100) return Fail("a container holds 1 to 100 volumes");
        // The data area sets the tighter bound: 64 / 4 = 16 checkpoints, against 64 / 2 = 32 in
        // the descriptor area.
        if (m_desc.checkpoints < 1 || m_desc.checkpoints * 2 > kDescBlocks ||
            m_desc.checkpoints * kEphemeralPerCheckpoint > kDataBlocks)
            return Fail("checkpoint count out of range");
        // Bytes past the last whole block are dropped, while a last partial chunk still counts as
        // a chunk.
        m_plan.blockCount = m_desc.containerBytes / kBlockSize;
        m_plan.chunkCount = (m_plan.blockCount + kBlocksPerChunk - 1) / kBlocksPerChunk;
        if (m_plan.blockCount < 4096) return Fail("container too small");
        // The limit is 126 * 32768 = 4128768 blocks, or 15.75 GiB.
        if (m_plan.chunkCount > kChunksPerCib) return Fail("container too large for one chunk-info block");
        m_plan.dataBase = m_plan.descBase + kDescBlocks;
        // Object ids below 1024 are reserved, so no object outside the
        // checkpoint areas may sit in a lower block.
        m_plan.ipBitmapBase = std::max<uint64_t>(m_plan.dataBase + kDataBlocks, 1024);
        m_plan.ipBase = m_plan.ipBitmapBase + kIpBitmapBlocks;
        // Three times what one set of bitmaps plus the chunk-info block can need, so
        // WriteSpaceBitmaps fills at most a third of the pool.
        m_plan.ipBlocks = 3 * (m_plan.chunkCount + 1);
        return true;
    }

    // Chunk bitmaps and the chunk-info block live in the internal pool.
    bool WriteSpaceBitmaps() {
        const auto& bits = m_alloc->Bits();
        m_cib.assign(kBlockSize, 0);
        uint64_t ipUsed = 0;
        uint64_t cibBlock = 0;
        std::vector<uint64_t> bitmapAddr(m_plan.chunkCount, 0);
        m_chunkFree.assign(m_plan.chunkCount, 0);
        // Counts the used blocks of each chunk and writes its bitmap. The last chunk may be short.
        for (uint64_t c = 0; c < m_plan.chunkCount; ++c) {
            uint64_t first = c * kBlocksPerChunk;
            uint64_t n = std::min(kBlocksPerChunk, m_plan.blockCount - first);
            uint64_t used = 0;
            for (uint64_t b = first; b < first + n; b += 8) {
                uint8_t byte = bits[b / 8];
                // Bits past the end of the container must not be counted: with 5 blocks left the
                // mask is 0x1F.
                if (first + n - b < 8) byte &= static_cast<uint8_t>((1u << (first + n - b)) - 1);
                used += static_cast<uint64_t>(__builtin_popcount(byte));
            }
            m_chunkFree[c] = n - used;
            // A wholly free chunk gets no bitmap block; its address stays 0 and its free count
            // equals its size.
            if (used == 0) continue;
            // Pool blocks are handed out in order. With 4 chunks of which two are in use, the
            // bitmaps take 1040 and 1041 and the chunk-info block 1042.
            bitmapAddr[c] = m_plan.ipBase + ipUsed++;
            Block bm(kBlockSize, 0);
            std::copy_n(bits.begin() + static_cast<long>(first / 8), (n + 7) / 8, bm.begin());
            if (!m_image.WriteBlocks(bitmapAddr[c], bm.data(), kBlockSize)) return Fail("write failed");
        }
        cibBlock = m_plan.ipBase + ipUsed++;
        m_cibBlock = cibBlock;
        m_ipUsed = ipUsed;
        PutHeader(m_cib, cibBlock, kFirstXid, kPhysical | kTypeChunkInfoBlock, 0);
        Put32(&m_cib[32], 0);
        Put32(&m_cib[36], static_cast<uint32_t>(m_plan.chunkCount));
        // One record per chunk: xid, first block, block count, free count, bitmap address. The
        // full 126 records end at byte 4072.
        for (uint64_t c = 0; c < m_plan.chunkCount; ++c) {
            uint8_t* ci = &m_cib[40 + 32 * c];
            Put64(ci, kFirstXid);
            Put64(ci + 8, c * kBlocksPerChunk);
            Put32(ci + 16, static_cast<uint32_t>(std::min(kBlocksPerChunk, m_plan.blockCount - c * kBlocksPerChunk)));
            Put32(ci + 20, static_cast<uint32_t>(m_chunkFree[c]));
            Put64(ci + 24, bitmapAddr[c]);
        }
        SealObject(m_cib);
        if (!m_image.WriteBlocks(cibBlock, m_cib.data(), kBlockSize)) return Fail("write failed");
        // Bitmap of the internal pool: its used blocks.
        Block ipbm(kBlockSize, 0);
        // The used pool blocks are a run from its start, so 3 of them give a first byte of 0x07.
        // The bitmap goes into the first of the 16 bitmap blocks.
        for (uint64_t i = 0; i < ipUsed; ++i) ipbm[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        if (!m_image.WriteBlocks(m_plan.ipBitmapBase, ipbm.data(), kBlockSize)) return Fail("write failed");
        return true;
    }

    // What the free queue of checkpoint xid lists: blocks freed by it or earlier. An older
    // checkpoint must not list what a later one freed.
    std::vector<Freed> FreedBy(uint64_t xid) const {
        std::vector<Freed> out;
        for (const Freed& f : m_freed)
            if (f.xid <= xid) out.push_back(f);
        // m_freed is filled volume by volume and then map by map, so its xids go up and down; the
        // queue's tree needs them sorted.
        std::sort(out.begin(), out.end(), [](const Freed& a, const Freed& b) {
            return a.xid != b.xid ? a.xid < b.xid : a.block < b.block;
        });
        return out;
    }

    // The chunk bitmaps are shared, so each checkpoint reports the same free count and differs in
    // its xid and main free queue. Freed blocks still count as used here.
    Block Spaceman(uint64_t xid) {
        Block b(kBlockSize, 0);
        PutHeader(b, kOidSpaceman, xid, kEphemeral | kTypeSpaceman, 0);
        Put32(&b[32], kBlockSize);
        Put32(&b[36], kBlocksPerChunk);
        Put32(&b[40], kChunksPerCib);
        Put32(&b[44], kCibsPerCab);
        Put64(&b[48], m_plan.blockCount);
        Put64(&b[56], m_plan.chunkCount);
        Put32(&b[64], 1);  // chunk-info blocks
        uint64_t freeBlocks = 0;
        for (uint64_t f : m_chunkFree) freeBlocks += f;
        Put64(&b[72], freeBlocks);
        // The variable parts sit at the end of the block and are found by offset: 384 matches the
        // address stored last, and 336, 344 and 352 below match the three pool-bitmap arrays.
        Put32(&b[80], 384);  // offset of the chunk-info address array
        Put32(&b[128], 392);
        Put32(&b[148], 16);  // internal-pool bitmap transaction multiplier
        Put64(&b[152], m_plan.ipBlocks);
        Put32(&b[160], 1);
        Put32(&b[164], kIpBitmapBlocks);
        Put64(&b[168], m_plan.ipBitmapBase);
        Put64(&b[176], m_plan.ipBase);
        Put64(&b[208], kOidFreeQueueIp);
        Put16(&b[224], 1);
        std::vector<Freed> freed = FreedBy(xid);
        // An entry stands for a single block, so the entry count is also the block count. The list
        // is sorted, which makes its first xid the oldest.
        Put64(&b[240], freed.size());
        Put64(&b[248], kOidFreeQueueMain);
        Put64(&b[256], freed.empty() ? 0 : freed.front().xid);
        Put16(&b[264], static_cast<uint16_t>(MainFreeQueueNodeLimit(m_plan.blockCount)));
        // Block 0 of the pool bitmap area is in use, and the other 15 form a chained free list.
        Put16(&b[320], 1);                    // free internal-pool bitmap blocks: 1 ..
        Put16(&b[322], kIpBitmapBlocks - 1);  // .. 15
        Put32(&b[324], 336);
        Put32(&b[328], 344);
        Put32(&b[332], 352);
        Put64(&b[336], kFirstXid);
        Put16(&b[344], 0);
        // Element i names the next free block: 1 leads to 2 and so on up to 15, which ends the
        // chain with 0xFFFF. Block 0 is in use and gets 0xFFFF too. The 16 elements end at 352 +
        // 32 = 384, where the chunk-info address begins.
        for (uint32_t i = 0; i < kIpBitmapBlocks; ++i)
            Put16(&b[352 + 2 * i], i == 0 || i + 1 == kIpBitmapBlocks ? 0xFFFF : static_cast<uint16_t>(i + 1));
        Put64(&b[384], m_cibBlock);
        return b;
    }

    // Checkpoint k: its map and superblock in the descriptor area, its
    // ephemeral objects in the data area.
    bool WriteCheckpoint(uint32_t k, uint64_t omapBlock, Block* superblock) {
        const uint64_t xid = kFirstXid + k;
        // Checkpoint 2 gets descriptor slots 4 and 5 and data slots 8 to 11, which are blocks 5
        // and 6 and blocks 73 to 76.
        const uint32_t descIndex = 2 * k, dataIndex = kEphemeralPerCheckpoint * k;
        const uint64_t data = m_plan.dataBase + dataIndex;
        // Type and subtype are repeated here for the map entries and must agree with what the
        // block's own header says.
        struct Eph {
            Block block;
            uint32_t type, subtype;
            uint64_t oid;
        } eph[] = {{Reaper(xid), kEphemeral | kTypeReaper, 0, kOidReaper},
                   {Spaceman(xid), kEphemeral | kTypeSpaceman, 0, kOidSpaceman},
                   {FreeQueue(kOidFreeQueueIp, xid), kEphemeral | kTypeBtree, kTypeFreeQueue, kOidFreeQueueIp},
                   {FreeQueue(kOidFreeQueueMain, xid, FreedBy(xid)), kEphemeral | kTypeBtree, kTypeFreeQueue,
                    kOidFreeQueueMain}};
        Block map(kBlockSize, 0);
        const uint64_t mapBlock = m_plan.descBase + descIndex;
        PutHeader(map, mapBlock, xid, kPhysical | kTypeCheckpointMap, 0);
        Put32(&map[32], 1);  // last map of the checkpoint
        Put32(&map[36], 4);
        // Each 40-byte map entry ties an ephemeral id to the block of this checkpoint's copy. The
        // ids are the same in every checkpoint, so the map is what tells the copies apart.
        for (uint32_t i = 0; i < 4; ++i) {
            SealObject(eph[i].block);
            if (!m_image.WriteBlocks(data + i, eph[i].block.data(), kBlockSize)) return Fail("write failed");
            uint8_t* m = &map[40 + 40 * i];
            Put32(m, eph[i].type);
            Put32(m + 4, eph[i].subtype);
            Put32(m + 8, kBlockSize);
            Put64(m + 24, eph[i].oid);
            Put64(m + 32, data + i);
        }
        SealObject(map);
        if (!m_image.WriteBlocks(mapBlock, map.data(), kBlockSize)) return Fail("write failed");

        // Filled in place, because Write keeps the sealed block for block zero.
        Block& b = *superblock;
        b.assign(kBlockSize, 0);
        PutHeader(b, 1, xid, kEphemeral | kTypeNxSuperblock, 0);
        std::memcpy(&b[32], "NXSB", 4);
        Put32(&b[36], kBlockSize);
        Put64(&b[40], m_plan.blockCount);
        Put64(&b[64], 2);  // version 2
        // The UUID is derived from the timestamp alone, so it is the same in each checkpoint and
        // repeats from run to run for the same description.
        for (int i = 0; i < 16; ++i)
            b[72 + i] = static_cast<uint8_t>((m_desc.timestamp >> (i % 8 * 8)) ^ (0xC3 + i * 13));
        // Sets the UUID version to 4, and the next line sets the standard variant bits.
        b[72 + 6] = static_cast<uint8_t>((b[72 + 6] & 0x0F) | 0x40);
        b[72 + 8] = static_cast<uint8_t>((b[72 + 8] & 0x3F) | 0x80);
        // Final by now, as the volumes were built before the first checkpoint.
        Put64(&b[88], m_nextOid);
        Put64(&b[96], xid + 1);
        Put32(&b[104], kDescBlocks);
        Put32(&b[108], kDataBlocks);
        Put64(&b[112], m_plan.descBase);
        Put64(&b[120], m_plan.dataBase);
        // Where the next checkpoint would go, wrapping at the end of the area: after checkpoint 15
        // the data index is (60 + 4) % 64 = 0.
        Put32(&b[128], (descIndex + 2) % kDescBlocks);
        Put32(&b[132], (dataIndex + kEphemeralPerCheckpoint) % kDataBlocks);
        Put32(&b[136], descIndex);
        Put32(&b[140], 2);
        Put32(&b[144], dataIndex);
        Put32(&b[148], kEphemeralPerCheckpoint);
        Put64(&b[152], kOidSpaceman);
        Put64(&b[160], omapBlock);
        Put64(&b[168], kOidReaper);
        // One volume slot per started 512 MiB, but at least as many as there are volumes and at
        // most 100. A 512 MiB container with 3 volumes gets 3.
        uint64_t maxFs = std::max<uint64_t>((m_desc.containerBytes + (512ull << 20) - 1) / (512ull << 20),
                                            m_desc.volumes.size());
        Put32(&b[180], static_cast<uint32_t>(std::min<uint64_t>(maxFs, 100)));
        // These are virtual ids, resolved through the object map at omapBlock.
        for (size_t i = 0; i < m_desc.volumes.size(); ++i) Put64(&b[184 + 8 * i], m_firstVirtualOid + i);
        Put64(&b[1312], (8ull << 32) | (4ull << 16) | 1);  // ephemeral info
        SealObject(b);
        if (!m_image.WriteBlocks(mapBlock + 1, b.data(), kBlockSize)) return Fail("write failed");
        return true;
    }

    // Held by reference, so the description must outlive the writer.
    const Description& m_desc;
    std::string* m_error;
    Plan m_plan;
    ImageFile m_image;
    Allocator* m_alloc = nullptr;
    uint64_t m_unused = 0;
    uint64_t m_firstVirtualOid = 0, m_nextOid = 0;
    Block m_cib;
    uint64_t m_cibBlock = 0, m_ipUsed = 0;
    std::vector<uint64_t> m_chunkFree;
    // Blocks replaced by a later checkpoint, in no particular order. They stay marked used in the
    // allocator.
    std::vector<Freed> m_freed;
};

} // namespace

// The layout may be null, in which case a local one takes the results; error must point to a
// string.
bool WriteImage(const Description& desc, const std::string& imagePath, Layout* layout, std::string* error) {
    Layout local;
    return ContainerWriter(desc, error).Write(imagePath, layout ? layout : &local);
}

} // namespace apfswriter
