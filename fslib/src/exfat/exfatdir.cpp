// exFAT directory object: initialisation, entry access through the block
// cache, the load walk (slot bitmap, end slot, first-free hint, name index),
// lookups, slot reservation and growth, set composition and deletion,
// object creation, flush and destruction.
#include <cstring>
#include "api/trace.h"
#include "fslib/dostime.h"
#include "fslib/exfatdir.h"

namespace VORN {

namespace {

// Index entry tying a name key to the byte offset of its set in the directory. The tree node has
// to stay the first member, because NameFrom casts a node pointer straight to the whole struct.
struct NameNode {
    RbNode node;
    uint64_t key;
    uint64_t offset;
};
NameNode* NameFrom(RbNode* n) { return reinterpret_cast<NameNode*>(n); }

// Orders by key, then by offset, so sets whose names share a key sit next to each other and every
// (key, offset) pair has one place. For example (7, 96) comes before (7, 160), and both come
// before (8, 0).
bool Before(uint64_t k1, uint64_t o1, const NameNode* b) { return k1 < b->key || (k1 == b->key && o1 < b->offset); }

} // namespace

// The registration nodes start out marked as unlinked because InitDir can fail before it registers
// them, while the destructor still passes them to Unregister.
CDirExFat::CDirExFat(api::IMemoryManager* mm, CFileSystemExFat* volume) : CDir(mm), m_slots(mm) {
    m_state.volume = volume;
    m_state.runs.Init(mm, CRunList::NO_LIMIT);
    CRbTree::SetUnlinked(&m_state.reg64.node);
    CRbTree::SetUnlinked(&m_state.reg32.node);
    m_state.changed.object = this;
}

CDirExFat::~CDirExFat() {
    CFileSystemExFat* v = m_state.volume;
    api::ILog* log = v->GetLog();
    if (log) log->Print(api::LOG_D1, 8, "~CDirExFat: r=%x, hc=%x, mh=%x", Id32(), uint32_t(m_indexInserts),
                        uint32_t(m_indexHigh));
    v->Unregister(&m_state.reg32, true);
    v->DropCache(&m_cache);
    if (!m_state.isDeleted) v->Unregister(&m_state.reg64, false);
    CFileSystemExFat::RemoveChanged(&m_state.changed);
    FreeIndex();
    for (uint8_t kind : {FS_KIND_FILE, FS_KIND_DIR}) {
        // FirstOpenChild is asked again on each turn, so the loop ends only because
        // MoveTo(nullptr) takes the child away from this directory. A child that is still
        // referenced is logged and detached, not destroyed here.
        while (CFSObject* child = FirstOpenChild(kind)) {
            if (child->GetRefCount() && log)
                log->Print(api::LOG_W, 0, kind == FS_KIND_DIR ? "Nonclosed dir r=%x,%p rf=%d" : "Nonclosed file r=%x,%p rf=%d",
                           0u, static_cast<void*>(child), child->GetRefCount());
            child->MoveTo(nullptr);
        }
    }
}

// Sets up the root when parent is null, otherwise a subdirectory from its stream entry. The root
// has no entry of its own, so its size comes from walking its cluster chain. A subdirectory takes
// its length from the entry, and its runs are loaded on first use by GetEntry or Load.
api::status_t CDirExFat::InitDir(CDirExFat* parent, uint64_t id, const uint8_t* file, const uint8_t* stream) {
    CFileSystemExFat* v = m_state.volume;
    uint16_t* name = v->GetNameBuffer();
    uint32_t nameLength = 0;
    m_state.reg64.object = m_state.reg32.object = this;
    if (!parent) {
        m_isRoot = 1;
        uint32_t clusters = 0;
        if (api::status_t st = v->LoadChain(v->GetRootCluster(), ~0u, &m_state.runs, &clusters)) return st;
        // The root's size is whole clusters: 3 clusters with a shift of 15 give 98304 bytes.
        m_size = uint64_t(clusters) << v->GetClusterShift();
        m_state.reg64.key = 0;
        m_state.reg32.key = 1;
        name[0] = '.';
        nameLength = 1;
    } else {
        (void)file;
        std::memcpy(m_stream, stream, 32);
        m_size = ExGet64(stream + EXFAT_SE_LENGTH);
        m_state.reg64.key = id;
        m_state.reg32.key = v->NextId32();
        // The low half of the id is the set's offset in the parent, see ChildId. A name that
        // cannot be read comes back as length 0 and is refused as inconsistent.
        nameLength = parent->ReadName(id & 0xFFFFFFFF, name);
        if (!nameLength) return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    }
    if (m_size == 0 || m_size > EXFAT_MAX_DIR_BYTES) {
        (void)v->MarkDirty();
        return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    }
    // The directory counts as fully valid at first. Load lowers this for one that was just
    // created, and Grow can leave it behind m_size.
    m_valid = m_size;
    v->Register(&m_state.reg32, true);
    v->Register(&m_state.reg64, false);
    if (api::status_t st = Init(parent, 2, name, FS_KIND_DIR, nameLength, 0, nullptr, 0)) return st;
    if (!v->IsQuiet() && v->GetLog())
        v->GetLog()->Print(api::LOG_T, 6, "CDirExFat: r=%x, %s", Id32(), v->NameToText(name, nameLength, nullptr));
    return api::OK;
}

uint32_t CDirExFat::FirstCluster() const {
    return m_isRoot ? m_state.volume->GetRootCluster() : ExGet32(m_stream + EXFAT_SE_FIRST);
}

// Packs the directory's first cluster into the high half and the set's offset into the low half:
// cluster 5 and offset 96 give 0x0000000500000060. InitDir and Grow recover the offset from the
// low 32 bits, so this layout must not change alone.
uint64_t CDirExFat::ChildId(uint64_t offset) const { return (uint64_t(FirstCluster()) << 32) | (offset & 0xFFFFFFFF); }

// --- entry access --------------------------------------------------------------------------

api::status_t CDirExFat::GetEntry(uint64_t offset, bool dirty, uint8_t** entry) {
    *entry = nullptr;
    CFileSystemExFat* v = m_state.volume;
    if (offset + 32 > m_size) return API_ERR(v->GetLog(), api::ERR_INVALIDARG);
    if (!m_isRoot && !m_state.runs.GetCount()) {
        if (api::status_t st = v->LoadStreamRuns(m_stream, &m_state.runs)) return st;
    }
    const uint32_t blockSize = v->GetBlockSize();
    // The masks need a power-of-two block size. With 4096-byte blocks, offset 4128 lies in the
    // block starting at 4096, 32 bytes into it.
    const uint64_t blockStart = offset & ~uint64_t(blockSize - 1);
    const uint64_t at = v->MapOffset(m_state.runs, blockStart, nullptr);
    if (at == ~0ull) {
        (void)v->MarkDirty();
        return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    }
    uint32_t mode = dirty ? EXFAT_BLOCK_DIRTY : 0;
    // Past the valid size the device holds nothing meaningful, so the block is made new instead of
    // being read. This happens for plain reads too, which then also move m_valid and queue the
    // directory.
    const bool beyond = offset >= m_valid;
    if (beyond) {
        // Blocks skipped over are zeroed on the device so that they never read back stale.
        if (blockStart > m_valid) {
            if (api::status_t st = v->ReadWriteRuns(m_state.runs, m_valid, blockStart - m_valid, nullptr, true, nullptr))
                return st;
            m_valid = blockStart;
        }
        mode = EXFAT_BLOCK_NEW;
        if (v->GetLog())
            v->GetLog()->Print(api::LOG_T, 6, "GetEntry r=%x, off(%x) >= m_Valid(%x)", Id32(), uint32_t(offset),
                               uint32_t(m_valid));
    }
    ExFatBlock* b = nullptr;
    if (api::status_t st = v->GetBlock(&m_cache, offset >> v->GetBlockShift(), at, mode, &b)) return st;
    if (beyond) {
        if (m_valid < blockStart + blockSize) m_valid = blockStart + blockSize;
        v->AddChanged(&m_state.changed);
    }
    if (dirty) v->AddChanged(&m_state.changed);
    *entry = b->data + (offset & (blockSize - 1));
    return api::OK;
}

// Copies the name of the set at offset into buffer and terminates it, returning its length in
// units. The length is one byte, so the buffer needs room for 256 units. Zero stands for every
// failure, whether a read error, a wrong entry type or an empty name, so callers cannot tell these
// apart.
uint32_t CDirExFat::ReadName(uint64_t offset, uint16_t* buffer) {
    uint8_t* e = nullptr;
    if (GetEntry(offset, false, &e) || e[0] != EXFAT_ENTRY_FILE) return 0;
    // The name entries are read as NameLength needs them, whatever SecondaryCount
    // says: a set too short for its name is found, then refused as malformed.
    if (GetEntry(offset + 32, false, &e) || e[0] != EXFAT_ENTRY_STREAM) return 0;
    const uint32_t length = e[EXFAT_SE_NAME_LENGTH];
    if (!length) return 0;
    // Each name entry holds 15 units. A name of 20 takes 15 from the entry at offset + 64 and the
    // last 5 from offset + 96.
    for (uint32_t i = 0; i < length; i += EXFAT_NAME_UNITS) {
        if (GetEntry(offset + 64 + 32ull * (i / EXFAT_NAME_UNITS), false, &e) || e[0] != EXFAT_ENTRY_NAME) return 0;
        for (uint32_t k = 0; k < EXFAT_NAME_UNITS && i + k < length; ++k) buffer[i + k] = ExGet16(e + 2 + 2 * k);
    }
    buffer[length] = 0;
    return length;
}

// Checks that the set fits in the directory, has a stream entry second and has enough secondaries
// for its name length. The types of the name entries are left to ReadName.
bool CDirExFat::IsSetValid(uint64_t offset, const uint8_t* file) {
    const uint32_t count = file[EXFAT_FE_COUNT];
    if (count < 1 || offset + 32ull * (count + 1) > m_size) return false;
    uint8_t* s = nullptr;
    if (GetEntry(offset + 32, false, &s) || s[0] != EXFAT_ENTRY_STREAM) return false;
    const uint32_t length = s[EXFAT_SE_NAME_LENGTH];
    // A 20-unit name needs two name entries, so 64 + 64 = 128 bytes and a count of at least 3.
    // Extra secondaries are accepted.
    return 32ull * (count + 1) >= 64 + 32ull * ((length + 14) / 15);
}

// Looks at the secondaries only; the primary entry is up to the caller. An entry that cannot be
// read counts as not in use.
bool CDirExFat::IsSetInUse(uint64_t offset, uint32_t count) {
    // The entries themselves, not the slot map: a slot mark lost for want of
    // memory must not hide a file that is on the disk.
    for (uint32_t i = 1; i <= count; ++i) {
        uint8_t* s = nullptr;
        if (GetEntry(offset + 32ull * i, false, &s) || !(s[0] & EXFAT_IN_USE)) return false;
    }
    return true;
}

// Recomputes the checksum from the cached entries, so any change to the set must be made before
// this call. The flag on the first entry keeps the stored checksum itself out of the sum.
api::status_t CDirExFat::StoreChecksum(uint64_t offset) {
    uint8_t* e = nullptr;
    if (api::status_t st = GetEntry(offset, false, &e)) return st;
    const uint32_t count = e[EXFAT_FE_COUNT];
    uint16_t sum = ExFatChecksumEntry(0, e, true);
    for (uint32_t i = 1; i <= count; ++i) {
        uint8_t* s = nullptr;
        if (api::status_t st = GetEntry(offset + 32ull * i, false, &s)) return st;
        sum = ExFatChecksumEntry(sum, s, false);
    }
    // The primary is fetched again as dirty only after all secondaries were read, so a read error
    // leaves the old checksum in place.
    if (api::status_t st = GetEntry(offset, true, &e)) return st;
    ExPut16(e + EXFAT_FE_CHECKSUM, sum);
    return api::OK;
}

// Searches the cache tree by block number and releases the block unless it holds unwritten
// changes. A number that is not cached is ignored. The casts need the tree node to be the first
// member of ExFatBlock.
void CDirExFat::DropCleanBlock(uint64_t number) {
    for (RbNode* n = m_cache.tree.root; n;) {
        ExFatBlock* b = reinterpret_cast<ExFatBlock*>(n);
        if (b->number == number) {
            if (!b->dirty) m_state.volume->ReleaseBlock(&m_cache, b);
            return;
        }
        n = number < b->number ? n->left : n->right;
    }
}

// --- load ------------------------------------------------------------------------------------

api::status_t CDirExFat::Load() {
    if (m_loaded) return api::OK;
    CFileSystemExFat* v = m_state.volume;
    if (!m_isRoot && !m_state.runs.GetCount()) {
        if (api::status_t st = v->LoadStreamRuns(m_stream, &m_state.runs)) return st;
    }
    // The cluster chain must cover the recorded length, otherwise the walk would run into offsets
    // that map to no cluster.
    if ((uint64_t(m_state.runs.GetEndVcn()) << v->GetClusterShift()) < m_size) {
        (void)v->MarkDirty();
        return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    }
    // Clusters of 32768 bytes or less give 16, clusters of 65536 give 32 and clusters of 131072
    // give 64.
    const uint32_t fragBytes = v->GetClusterSize() > 33023 ? v->GetClusterSize() / 2048 : 16;
    if (api::status_t st = m_slots.Init(m_size / 32, fragBytes)) return API_ERR(v->GetLog(), st);
    // Every failure after this point has to go through Unload, which clears the flag again.
    m_loaded = 1;
    // New clusters hold no entries, so there is nothing to walk. In write-through mode CreateEntry
    // has had them zeroed and they count as valid. Otherwise m_valid is 0 and GetEntry produces
    // zero blocks as they are needed.
    if (m_justCreated) {
        m_valid = v->WriteThrough() ? m_size : 0;
        m_endSlot = m_firstFree = 0;
        return api::OK;
    }
    const uint64_t slots = m_size / 32;
    const uint64_t none = ~0ull;
    uint64_t hint = none, gapStart = 0, gapLength = 0, i = 0;
    uint16_t name[EXFAT_MAX_NAME + 1];
    uint64_t lastBlock = none;
    for (; i < slots; ++i) {
        const uint64_t offset = i * 32;
        // A clean block is dropped as soon as the walk leaves it.
        const uint64_t blockNo = offset >> v->GetBlockShift();
        if (lastBlock != none && blockNo != lastBlock) DropCleanBlock(lastBlock);
        lastBlock = blockNo;
        uint8_t* e = nullptr;
        if (api::status_t st = GetEntry(offset, false, &e)) return Unload(st);
        const uint8_t type = e[0];
        // A type of 0 ends the directory, and no slot after it is looked at.
        if (type == 0) break;
        if (type & EXFAT_IN_USE) {
            // A set takes at least three entries (file, stream and one name), so a hole of one or
            // two slots cannot hold one and is marked used to keep searches short. With slots 5
            // and 6 free between used ones, both are marked and a hint of 5 is withdrawn.
            if (gapLength && gapLength <= 2) {
                m_slots.MarkUsed(gapStart, gapLength);
                if (hint == gapStart) hint = none;
            }
            gapLength = 0;
            // Secondaries are marked on their own turns of the loop. A set at slot 4 with a count
            // of 3 marks slots 4 to 7 one by one, and only slot 4 leads to an index entry.
            m_slots.MarkUsed(i, 1);
            if (type == EXFAT_ENTRY_FILE) {
                const uint32_t count = e[EXFAT_FE_COUNT];
                if (count >= 1 && offset + 32ull * (count + 1) <= m_size) {
                    const uint32_t length = ReadName(offset, name);
                    // A name left out of the index would let a second set of it in.
                    if (length) {
                        if (api::status_t st = IndexInsert(ExFatNameKey(v, name, length), offset)) return Unload(st);
                    }
                }
            }
        } else {
            if (!gapLength) gapStart = i;
            ++gapLength;
            if (hint == none) hint = i;
        }
    }
    // If the walk stops at slot 12 and left no usable hole, both values become 12. Without an end
    // entry, i equals the number of slots and the next set needs a hole or growth.
    m_endSlot = i;
    m_firstFree = hint == none ? m_endSlot : hint;
    return api::OK;
}

api::status_t CDirExFat::Unload(api::status_t st) {
    // A walk cut short holds no end slot and only part of the index: the
    // next use walks again instead of handing out slots that are in use.
    FreeIndex();
    m_slots.Release();
    m_loaded = 0;
    return st;
}

// --- name index ------------------------------------------------------------------------------

api::status_t CDirExFat::IndexInsert(uint64_t key, uint64_t offset) {
    NameNode* node = static_cast<NameNode*>(m_memMgr->Alloc(sizeof(NameNode), api::MEM_ZERO));
    if (!node) return API_ERR(m_state.volume->GetLog(), api::ERR_NOMEMORY);
    node->key = key;
    node->offset = offset;
    RbNode** link = &m_index.root;
    RbNode* parent = nullptr;
    bool duplicate = false;
    while (*link) {
        parent = *link;
        // Checking only the nodes passed on the way down is enough: the neighbours of the new
        // position in key order are both on that path, and equal keys are neighbours.
        duplicate |= NameFrom(parent)->key == key;
        link = Before(key, offset, NameFrom(parent)) ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&node->node, parent, link);
    CRbTree::InsertFixup(&node->node, &m_index.root);
    if (duplicate) ++m_indexInserts;
    // The high mark is not reset by FreeIndex; the destructor prints it together with the count of
    // inserts that met an existing key.
    if (++m_indexNodes > m_indexHigh) m_indexHigh = m_indexNodes;
    return api::OK;
}

// Removes the node matching both key and offset. A missing pair is ignored, which CreateEntry
// relies on when it undoes a creation that failed before the insert.
void CDirExFat::IndexRemove(uint64_t key, uint64_t offset) {
    RbNode* n = m_index.root;
    while (n) {
        NameNode* x = NameFrom(n);
        if (x->key == key && x->offset == offset) {
            CRbTree::Erase(n, &m_index.root);
            m_memMgr->Free(x);
            --m_indexNodes;
            return;
        }
        n = Before(key, offset, x) ? n->left : n->right;
    }
}

// Erases the root until the tree is empty, so the root pointer ends up null and the index can be
// filled again.
void CDirExFat::FreeIndex() {
    while (m_index.root) {
        RbNode* n = m_index.root;
        CRbTree::Erase(n, &m_index.root);
        m_memMgr->Free(NameFrom(n));
    }
    m_indexNodes = 0;
}

// Finds the set with this name. Not finding one is not an error: the result is OK with *offset
// left at ~0, so callers must test both. The set at offset skip is passed over, which lets a
// rename ignore its own old set.
api::status_t CDirExFat::Lookup(const uint16_t* name, uint32_t length, bool exact, uint64_t skip, uint64_t* offset) {
    *offset = ~0ull;
    CFileSystemExFat* v = m_state.volume;
    if (length > EXFAT_MAX_NAME) return API_ERR(v->GetLog(), api::ERR_NAMETOOLONG);
    if (api::status_t st = Load()) return st;
    const uint64_t key = ExFatNameKey(v, name, length);
    // The first node of the key.
    RbNode* n = m_index.root;
    RbNode* found = nullptr;
    while (n) {
        // Going left on an equal key as well finds the lowest offset with that key, and Next then
        // visits the others in order.
        if (NameFrom(n)->key >= key) {
            if (NameFrom(n)->key == key) found = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    uint16_t stored[EXFAT_MAX_NAME + 1];
    for (; found && NameFrom(found)->key == key; found = CRbTree::Next(found)) {
        const uint64_t off = NameFrom(found)->offset;
        if (off == skip) continue;
        uint8_t* e = nullptr;
        if (api::status_t st = GetEntry(off, false, &e)) return st;
        if (e[0] != EXFAT_ENTRY_FILE || e[EXFAT_FE_COUNT] < 1) continue;
        if (!IsSetValid(off, e)) {
            (void)v->MarkDirty();
            return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
        }
        const uint32_t l = ReadName(off, stored);
        // A failed ReadName gives 0 and is passed over here like any name of another length,
        // before the units are compared.
        if (l != length) continue;
        const bool same = exact ? std::memcmp(stored, name, length * 2) == 0 : ExFatNamesEqual(v, stored, l, name, length);
        if (same) {
            *offset = off;
            return api::OK;
        }
    }
    return api::OK;
}

// --- slots -----------------------------------------------------------------------------------

api::status_t CDirExFat::ReserveSlots(uint32_t n, uint64_t* offset) {
    if (api::status_t st = Load()) return st;
    for (int round = 0; round < 3; ++round) {
        const uint64_t slots = m_size / 32;
        // With 128 slots and an end slot of 126, a set of 3 would need 129 and does not fit. With
        // a hint of 40 the search for a hole then starts at slot 40.
        if (m_endSlot + n <= slots) {
            *offset = m_endSlot * 32;
            return api::OK;
        }
        if (m_firstFree + n <= slots) {
            uint64_t first = 0;
            if (m_slots.FindFree(n, m_firstFree, nullptr, nullptr, BITMAP_FIND_WHOLE, &first) == n) {
                *offset = first * 32;
                return api::OK;
            }
        }
        if (api::status_t st = Grow(n)) return st;
    }
    return API_ERR(m_state.volume->GetLog(), api::ERR_FS_NOCLUSTERS);
}

// Adds clusters behind the current ones and records the new size, in the FAT for the root and in
// the parent's stream entry for others. n is only used to choose between one and two clusters.
api::status_t CDirExFat::Grow(uint32_t n) {
    CFileSystemExFat* v = m_state.volume;
    api::ILog* log = v->GetLog();
    const uint32_t cs = v->GetClusterSize();
    const uint32_t shift = v->GetClusterShift();
    uint64_t clusters = 32ull * n > cs ? 2 : 1;
    uint64_t newSize = m_size + (clusters << shift);
    // Small clusters are rounded up to 4096 bytes. With 512-byte clusters, a size of 4096 and n of
    // 19, 608 bytes ask for 2 clusters; 5120 rounds to 8192, so 8 clusters are added.
    if (cs < 4096) newSize = (newSize + 4095) & ~uint64_t(4095);
    clusters = (newSize - m_size) >> shift;
    if (newSize > EXFAT_MAX_DIR_BYTES) return api::ERR_FS_NOCLUSTERS;
    const uint32_t oldCount = uint32_t(m_size >> shift);
    const uint32_t newCount = uint32_t(newSize >> shift);
    uint32_t lastLcn = 0;
    (void)m_state.runs.Lookup(oldCount - 1, &lastLcn, nullptr, nullptr, nullptr);
    // Asks for space right after the last cluster, which keeps the directory in one run where
    // possible.
    if (api::status_t st = v->AllocateClusters(oldCount, lastLcn + 1, uint32_t(clusters), &m_state.runs, nullptr))
        return st;
    api::status_t st = api::OK;
    // Without write-through the new clusters are not zeroed here. m_valid stays behind m_size
    // instead, and GetEntry or Flush supplies the zeros.
    if (v->WriteThrough()) {
        st = v->ZeroRuns(m_state.runs, m_size);
    }
    if (st == api::OK) st = m_slots.Resize(newSize / 32);
    if (st == api::OK && m_isRoot) {
        st = v->WriteChain(oldCount, newCount, m_state.runs);
    } else if (st == api::OK) {
        CDirExFat* parent = static_cast<CDirExFat*>(GetParentDir());
        const uint64_t myOffset = m_state.reg64.key & 0xFFFFFFFF;
        uint8_t* s = nullptr;
        if (!parent) st = API_ERR(log, api::ERR_NOTBELOWROOT);
        if (st == api::OK) st = parent->GetEntry(myOffset + 32, true, &s);
        if (st == api::OK) {
            // A directory without a FAT chain must be a single run. Once growth splits it, the
            // chain is written from its first cluster, and only then is the flag cleared, so the
            // flag never promises a chain that was not written. While it remains one run, the FAT
            // is not touched.
            if ((s[EXFAT_SE_FLAGS] & EXFAT_SF_NOFATCHAIN) && m_state.runs.GetCount() > 1) {
                st = v->WriteChain(0, newCount, m_state.runs);
                if (st == api::OK) s[EXFAT_SE_FLAGS] = uint8_t(s[EXFAT_SE_FLAGS] & ~EXFAT_SF_NOFATCHAIN);
            } else if (!(s[EXFAT_SE_FLAGS] & EXFAT_SF_NOFATCHAIN)) {
                st = v->WriteChain(oldCount, newCount, m_state.runs);
            }
        }
        if (st == api::OK) {
            ExPut64(s + EXFAT_SE_LENGTH, newSize);
            ExPut64(s + EXFAT_SE_VALID, newSize);
            std::memcpy(m_stream, s, 32);
            st = parent->StoreChecksum(myOffset);
            if (st == api::OK && v->WriteThrough()) st = parent->WriteDirectory();
        }
    }
    if (st) {
        (void)v->FreeRuns(&m_state.runs, oldCount, false, &m_cache);
        (void)m_slots.Resize(m_size / 32);
        return st;
    }
    if (v->WriteThrough()) m_valid = newSize;
    // The size is raised last: until then GetEntry refuses offsets in the new clusters.
    m_size = newSize;
    return api::OK;
}

// --- composing and deleting sets ----------------------------------------------------------------

api::status_t CDirExFat::CreateEntry(const uint16_t* name, uint32_t length, uint16_t attributes, CDirExFat* source,
                                     uint64_t sourceOffset, uint64_t initialSize, CFSObject** out,
                                     uint64_t* offsetOut) {
    CFileSystemExFat* v = m_state.volume;
    api::ILog* log = v->GetLog();
    if (out) *out = nullptr;
    if (v->IsReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    if (!name) {
        // One slot for the volume label.
        uint64_t at = 0;
        if (api::status_t st = ReserveSlots(1, &at)) return st;
        m_slots.MarkUsed(at / 32, 1);
        if (at / 32 + 1 > m_endSlot) m_endSlot = at / 32 + 1;
        if (at / 32 == m_firstFree) m_firstFree = m_endSlot;
        if (offsetOut) *offsetOut = at;
        return api::OK;
    }
    uint64_t existing = ~0ull;
    if (api::status_t st = Lookup(name, length, false, source == this ? sourceOffset : ~0ull, &existing)) return st;
    if (existing != ~0ull) return api::ERR_ALREADYEXISTS;
    const uint32_t secondaries = ExFatSecondaryCount(length);
    const uint32_t n = secondaries + 1;
    uint64_t at = 0;
    if (api::status_t st = ReserveSlots(n, &at)) return st;

    // Room for the longest name: file and stream entries plus 17 name entries of 15 units make 19
    // entries for 255 units. Lookup has already refused longer names.
    uint8_t set[32 * 19] = {};
    uint8_t* fe = set;
    uint8_t* se = set + 32;
    uint32_t allocFirst = 0, allocCount = 0;
    if (source) {
        uint8_t* e = nullptr;
        if (api::status_t st = source->GetEntry(sourceOffset, false, &e)) return st;
        std::memcpy(fe, e, 32);
        if (api::status_t st = source->GetEntry(sourceOffset + 32, false, &e)) return st;
        std::memcpy(se, e, 32);
    } else {
        uint32_t stamp = 0;
        uint8_t tenMs = 0, offset = 0;
        ExFatLocalStamp(v, &stamp, &tenMs, &offset);
        fe[0] = EXFAT_ENTRY_FILE;
        ExPut16(fe + EXFAT_FE_ATTRIBUTES, attributes | 0x20);
        ExPut32(fe + EXFAT_FE_CREATE, stamp);
        ExPut32(fe + EXFAT_FE_MODIFY, stamp);
        // The access time has a two-second resolution: odd seconds round up.
        uint32_t access = stamp;
        if (tenMs) {
            // The low five bits count two-second steps. Adding 1 is fine while no carry can arise,
            // but 29 stands for 58 seconds and would become an invalid 30, so the later steps go
            // through the clock, two seconds ahead in 100 ns units.
            if ((stamp & 31) < 28)
                access = stamp + 1;
            else {
                const uint64_t later = v->Now() + 20000000ull;
                access = NtTimeToDosTime(later, v->GetBias(), nullptr);
            }
        }
        ExPut32(fe + EXFAT_FE_ACCESS, access);
        fe[EXFAT_FE_CREATE_10MS] = fe[EXFAT_FE_MODIFY_10MS] = tenMs;
        fe[EXFAT_FE_CREATE_UTC] = fe[EXFAT_FE_MODIFY_UTC] = fe[EXFAT_FE_ACCESS_UTC] = offset;
        se[0] = EXFAT_ENTRY_STREAM;
        const bool isDir = attributes & 0x10;
        if (isDir || initialSize) {
            // A directory gets 4096 bytes or one cluster, whichever is larger: 8 clusters of 512,
            // or 1 of 32768. A file of 5000 bytes with 4096-byte clusters gets 2.
            const uint64_t bytes = isDir ? (v->GetClusterSize() > 4096 ? v->GetClusterSize() : 4096) : initialSize;
            const uint32_t want = uint32_t((bytes + v->GetClusterSize() - 1) >> v->GetClusterShift());
            // A directory returned as an object can have its zeros produced later through m_valid.
            // With no object to do that, or in write-through mode, the clusters must be zeroed
            // now.
            const bool zeroNow = isDir && (!out || v->WriteThrough());
            if (api::status_t st = v->AllocateRun(0, want, &allocFirst, &allocCount, 1 | (zeroNow ? 2 : 0))) return st;
            se[EXFAT_SE_FLAGS] = EXFAT_SF_ALLOC | EXFAT_SF_NOFATCHAIN;
            ExPut32(se + EXFAT_SE_FIRST, allocFirst);
            const uint64_t length64 = isDir ? uint64_t(allocCount) << v->GetClusterShift() : initialSize;
            ExPut64(se + EXFAT_SE_LENGTH, length64);
            ExPut64(se + EXFAT_SE_VALID, length64);
        } else {
            se[EXFAT_SE_FLAGS] = EXFAT_SF_ALLOC;
        }
    }
    fe[EXFAT_FE_COUNT] = uint8_t(secondaries);
    se[EXFAT_SE_NAME_LENGTH] = uint8_t(length);
    ExPut16(se + EXFAT_SE_NAME_HASH, ExFatNameHash(v, name, length));
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t* ne = set + 64 + 32 * (i / EXFAT_NAME_UNITS);
        ne[0] = EXFAT_ENTRY_NAME;
        ExPut16(ne + 2 + 2 * (i % EXFAT_NAME_UNITS), name[i]);
    }
    // The checksum covers the count, the name hash and all name entries, so it is computed after
    // every other field is set.
    uint16_t sum = ExFatChecksumEntry(0, fe, true);
    for (uint32_t i = 1; i < n; ++i) sum = ExFatChecksumEntry(sum, set + 32 * i, false);
    ExPut16(fe + EXFAT_FE_CHECKSUM, sum);
    // Every block of the set is read in before one entry changes: a set is never left half written.
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = nullptr;
        if (api::status_t st = GetEntry(at + 32ull * i, false, &e)) {
            // Bitmap positions start at cluster 2, hence the subtraction. For a moved set
            // allocCount is 0 and nothing is freed.
            if (allocCount) v->GetBitmap()->MarkFree(allocFirst - 2, allocCount);
            return st;
        }
    }
    const uint64_t slot = at / 32;
    uint32_t written = 0;
    api::status_t st = api::OK;
    while (written < n) {
        uint8_t* e = nullptr;
        if ((st = GetEntry(at + 32ull * written, true, &e))) break;
        std::memcpy(e, set + 32 * written, 32);
        // Counts the entries really changed, so that the undo below clears only those.
        ++written;
    }
    if (st == api::OK) {
        m_slots.MarkUsed(slot, n);
        if (slot + n > m_endSlot) m_endSlot = slot + n;
        if (slot == m_firstFree) m_firstFree = slot + n;
        // A name missing from the index would let a second set of the same name in.
        st = IndexInsert(ExFatNameKey(v, name, length), at);
    }
    if (st == api::OK && v->WriteThrough()) st = WriteDirectory();
    if (st == api::OK && out) {
        bool created = false;
        st = MakeObject(at, out, &created);
        if (st == api::OK && created && (*out)->GetKind() == FS_KIND_DIR) {
            CDirExFat* d = static_cast<CDirExFat*>(*out);
            d->SetJustCreated();
            st = d->Load();
            if (st) {
                d->Destroy();
                *out = nullptr;
            }
        }
    }
    if (st) {
        // A creation that fails leaves nothing: the entries lose their in-use
        // bits, the slots and the name go, and clusters allocated for it are
        // freed (a moved set's clusters stay with its source).
        for (uint32_t i = 0; i < written; ++i) {
            uint8_t* e = nullptr;
            if (GetEntry(at + 32ull * i, true, &e) == api::OK) e[0] = uint8_t(e[0] & ~EXFAT_IN_USE);
        }
        IndexRemove(ExFatNameKey(v, name, length), at);
        m_slots.MarkFree(slot, n);
        if (slot < m_firstFree) m_firstFree = slot;
        if (allocCount) v->GetBitmap()->MarkFree(allocFirst - 2, allocCount);
        // A block that cannot be written now stays marked for the next flush.
        if (v->WriteThrough()) (void)WriteDirectory();
        return st;
    }
    if (offsetOut) *offsetOut = at;
    return api::OK;
}

// Clears the in-use bits of a set and drops its slots and its name. The clusters are not freed
// here. With restore, a failed write puts the set back; without it, the deletion stays in memory
// although the error is returned.
api::status_t CDirExFat::DeleteSet(uint64_t offset, bool restore) {
    CFileSystemExFat* v = m_state.volume;
    if (api::status_t st = Load()) return st;
    uint8_t* e = nullptr;
    if (api::status_t st = GetEntry(offset, false, &e)) return st;
    uint32_t count = 0;
    uint16_t name[EXFAT_MAX_NAME + 1];
    uint32_t length = 0;
    if (e[0] == EXFAT_ENTRY_FILE) {
        count = e[EXFAT_FE_COUNT];
        // A count reaching past the directory is cut to what fits. With a size of 4096, an offset
        // of 4032 and a count of 3, only 64 bytes remain, so count becomes 1.
        if (offset + 32ull * (count + 1) > m_size) count = uint32_t((m_size - offset) / 32 - 1);
        // The name must be read while the set is intact, because its key is needed to remove the
        // index node at the end.
        length = ReadName(offset, name);
    }
    // Every block of the set is read in before one entry changes, and a
    // deletion that fails leaves the set whole: a move that cannot delete its
    // source takes back its target instead of leaving two sets on one chain.
    for (uint32_t i = 0; i <= count; ++i) {
        if (api::status_t st = GetEntry(offset + 32ull * i, false, &e)) return st;
    }
    // The count is one byte, so the primary and up to 255 secondaries fit exactly.
    uint8_t types[256];
    uint32_t cleared = 0;
    api::status_t st = api::OK;
    for (; cleared <= count; ++cleared) {
        if ((st = GetEntry(offset + 32ull * cleared, true, &e))) break;
        types[cleared] = e[0];
        e[0] = uint8_t(e[0] & ~EXFAT_IN_USE);
    }
    api::status_t written = api::OK;
    if (st == api::OK && v->WriteThrough()) written = WriteDirectory();
    if (st || (written && restore)) {
        for (uint32_t i = 0; i < cleared; ++i) {
            if (GetEntry(offset + 32ull * i, true, &e) == api::OK) e[0] = types[i];
        }
        // The blocks stay marked for the next flush; until one reaches the
        // disk, the volume may not hold what is listed.
        if (written && WriteDirectory() != api::OK) (void)v->MarkDirty();
        return st ? st : written;
    }
    if (length) IndexRemove(ExFatNameKey(v, name, length), offset);
    // The end slot is not lowered: cleared file, stream and name types are still nonzero, so they
    // do not end the directory for Load.
    m_slots.MarkFree(offset / 32, count + 1);
    if (offset / 32 < m_firstFree) m_firstFree = offset / 32;
    // An undo keeps its deletion even unwritten: its blocks wait for the next flush.
    return written;
}

// Returns the object for the set at offset, reusing an open one with the same id and moving it
// under this directory. created is set only for a new object, so the caller can tell the two cases
// apart.
api::status_t CDirExFat::MakeObject(uint64_t offset, CFSObject** out, bool* created) {
    *out = nullptr;
    *created = false;
    CFileSystemExFat* v = m_state.volume;
    const uint64_t id = ChildId(offset);
    if (CFSObject* open = v->FindById(id, false)) {
        // A damaged tree can name this directory, or one above it, as a child
        // of its own: handing it out again and re-parenting it here would
        // close a loop, and releasing it would free the directory being read.
        for (const CDir* up = this; up; up = up->GetParentDir()) {
            if (up == open) {
                (void)v->MarkDirty();
                return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
            }
        }
        open->MoveTo(this);
        *out = open;
        return api::OK;
    }
    uint8_t* fe = nullptr;
    uint8_t* se = nullptr;
    if (api::status_t st = GetEntry(offset, false, &fe)) return st;
    if (!IsSetValid(offset, fe)) {
        (void)v->MarkDirty();
        return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    }
    uint8_t file[32], stream[32];
    // Both entries are copied out because creating the object reads the name through this
    // directory's cache again.
    std::memcpy(file, fe, 32);
    if (api::status_t st = GetEntry(offset + 32, false, &se)) return st;
    std::memcpy(stream, se, 32);
    if (ExGet16(file + EXFAT_FE_ATTRIBUTES) & 0x10) {
        CDirExFat* d = CDir::New<CDirExFat>(m_memMgr, v);
        if (!d) return API_ERR(v->GetLog(), api::ERR_NOMEMORY);
        if (api::status_t st = d->InitDir(this, id, file, stream)) {
            d->Destroy();
            return st;
        }
        *out = d;
    } else {
        CFileExFat* f = CFile::New<CFileExFat>(m_memMgr, v);
        if (!f) return API_ERR(v->GetLog(), api::ERR_NOMEMORY);
        if (api::status_t st = f->InitFile(this, id, file, stream)) {
            f->Destroy();
            return st;
        }
        *out = f;
    }
    *created = true;
    return api::OK;
}

// --- write-back ------------------------------------------------------------------------------

api::status_t CDirExFat::WriteDirectory() {
    CFileSystemExFat* v = m_state.volume;
    if (m_state.isDeleted) return api::OK;
    api::status_t first = v->FlushFatAndBitmap();
    if (v->GetLog()) v->GetLog()->Print(api::LOG_D1, 8, "Write directory r=%x", Id32());
    if (api::status_t st = v->WriteCache(&m_cache, true); st && !first) first = st;
    if (first == api::OK) CFileSystemExFat::RemoveChanged(&m_state.changed);
    return first;
}

// Nothing to do for a directory: Grow updates the length in the parent's stream entry itself.
api::status_t CDirExFat::StreamChanged() { return api::OK; }

// Writes out what is pending and, with release set, also destroys the object. The caller must not
// touch the directory after a successful release.
api::status_t CDirExFat::Flush(uint32_t release) {
    // A holder by id lets go: the directory goes only with its last
    // reference, the root never.
    if (release && GetIdRefCount() > 0) return ReleaseIdRef(m_isRoot != 0);
    CFileSystemExFat* v = m_state.volume;
    if (m_state.isDeleted) {
        if (release) {
            // Runs are loaded on first use, so a deleted directory may have none. Its clusters are
            // then found through the saved stream entry, which follows the 32-byte file entry.
            if (m_state.runs.GetCount())
                (void)v->FreeRuns(&m_state.runs, 0, true, &m_cache);
            else
                (void)v->FreeChain(m_state.deleted + 32);
            CFileSystemExFat::RemoveChanged(&m_state.changed);
            Destroy();
            return api::OK;
        }
        CFileSystemExFat::RemoveChanged(&m_state.changed);
        return api::OK;
    }
    api::status_t first = api::OK;
    if (!v->IsReadOnly() && m_valid < m_size && m_loaded) {
        // Blocks never produced are zeros on the device too.
        first = v->ZeroRuns(m_state.runs, m_valid);
        if (first == api::OK) {
            // The cached blocks beyond the old valid size are written below.
            m_valid = m_size;
        }
    }
    if (api::status_t st = v->WriteCache(&m_cache, false); st && !first) first = st;
    // After an error the directory stays on the changed list and is not destroyed, even on
    // release, so its unwritten blocks are kept for another attempt.
    if (first) return first;
    CFileSystemExFat::RemoveChanged(&m_state.changed);
    if (release) Destroy();
    return api::OK;
}

} // namespace VORN
