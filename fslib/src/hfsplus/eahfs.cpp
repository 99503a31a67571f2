// HFS+ extended attributes: Finder information in the catalog record, small
// values inline in the attributes tree, larger ones in blocks of their own
// described by a fork record and extents records. The tree is created with
// the first attribute.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "cathfs_internal.h"

namespace VORN {

namespace {

constexpr char kFinderInfo[] = "com.apple.FinderInfo";          // 21 bytes with the NUL
constexpr char kFirstLink[] = "com.apple.system.hfs.firstlink"; // hidden from listings
// Values up to this size go into the tree record itself. With the 16 bytes in front, the largest
// inline record is 88 bytes, as long as a ForkRecord.
constexpr uint32_t kMaxInline = 72;

// The value starts at byte 16. The size of the structure is larger because of its one-byte array
// and padding, so the code below uses 16 and not sizeof.
struct InlineRecord {
    uint32_t recordType;
    uint32_t reserved[2];
    uint32_t attrSize;
    uint8_t attrData[1];
};

// Describes a value kept in blocks: its length in bytes and its first eight extents. Further
// extents go into ExtentsRecord entries under the same name.
struct ForkRecord {
    uint32_t recordType;
    uint32_t reserved;
    HfsForkData fork;
};

// Eight more extents of a value, stored under a key whose startBlock is the number of blocks
// covered by the records before it.
struct ExtentsRecord {
    uint32_t recordType;
    uint32_t reserved;
    HfsExtentDescriptor extents[8];
};

// The structures are written to and read from the tree as they stand, so their sizes must match
// the disk format without padding.
static_assert(sizeof(ForkRecord) == 88);
static_assert(sizeof(ExtentsRecord) == 72);

bool IsFinderInfo(const char* name, uint64_t length) {
    // The terminating NUL is part of the match: a longer name differs.
    return length + 1 >= sizeof(kFinderInfo) - 1 && std::strncmp(name, kFinderInfo, sizeof(kFinderInfo)) == 0;
}

// In the HFS+ catalog format the 32 bytes of Finder information start at byte 48 in folder and
// file records alike, so callers check for one of these two types first.
uint8_t* FinderInfoOf(HfsCatalogRecord* rec) {
    return reinterpret_cast<uint8_t*>(rec) + 48;
}

} // namespace

// Gives up the extents of one record, up to the first empty one; extents
// outside the volume are skipped. Returns the blocks covered.
static uint32_t FreeExtents(CHfsAllocator* alloc, uint32_t totalBlocks, const HfsExtentDescriptor* ext) {
    uint32_t covered = 0;
    for (int i = 0; i < 8 && ext[i].blockCount; i++) {
        // The subtraction avoids an overflow of start plus count. With 100 blocks in the volume,
        // start 90 and count 10 pass, while count 11 is skipped.
        if (ext[i].startBlock < totalBlocks && ext[i].blockCount <= totalBlocks - ext[i].startBlock)
            alloc->Release(ext[i].startBlock, ext[i].blockCount);
        // Skipped extents count too, because the sum is used as the startBlock of the next extents
        // record.
        covered += ext[i].blockCount;
    }
    return covered;
}

// Fills in the key for an attribute's first record from a UTF-8 name. Fields not set here keep
// their contents, so callers pass a zeroed key. A name that is empty, too long or not convertible
// is refused.
api::status_t CFileSystemHfs::MakeAttributeKey(uint32_t fileId, const char* name, uint64_t nameLength,
                                               HfsAttrKey* key) {
    uint64_t units = 0;
    if (!m_strMgr ||
        m_strMgr->Convert(api::ENC_UTF8, name, nameLength, api::ENC_UTF16, key->name, HFS_ATTR_NAME_MAX, &units) ||
        units == 0 || units > HFS_ATTR_NAME_MAX)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    key->nameLength = uint16_t(units);
    key->fileID = fileId;
    key->startBlock = 0;
    // The fixed fields take 12 bytes, not counting the length field itself, and each UTF-16 unit
    // takes 2: "user.a" with 6 units gives 24.
    key->keyLength = uint16_t(12 + 2 * key->nameLength);
    return api::OK;
}

// Makes the tree when the first attribute is stored. SetEa calls it inside its transaction, so
// that the new tree and the changed volume header go together with the attribute.
api::status_t CFileSystemHfs::CreateAttributesTree() {
    const uint32_t shift = m_geometry.blockShift;
    // Nodes are twice the block size, held between 4 KB and 32 KB: a shift of 9 gives 12, 12 gives
    // 13, 14 gives 15, and 16 also gives 15.
    const uint32_t nodeShift = shift < 12 ? 12 : shift <= 14 ? shift + 1 : 15;
    auto* tree = static_cast<CTreeHfs*>(m_memMgr->Alloc(sizeof(CTreeHfs), 0));
    if (!tree) return API_ERR(m_log, api::ERR_NOMEMORY);
    ::new (tree) CTreeHfs(m_memMgr, static_cast<IHfsTreeHost*>(this), HFS_ID_ATTRIBUTES);
    if (m_log) m_log->Print(api::LOG_T, 0, "Create attributes tree");
    if (api::status_t st = tree->Create(nodeShift, 0, 0)) {
        // The object was built by placement new in memory from the memory manager, so it is
        // destroyed by hand before that memory is freed.
        tree->~CTreeHfs();
        m_memMgr->Free(tree);
        return API_ERR(m_log, st);
    }
    // Set only after the tree was created, so a failure leaves the volume as one without
    // attributes.
    m_attributes = tree;
    m_vh.attributesFile.clumpSize = tree->clumpSize();
    m_headerDirty |= HFS_DIRTY_ATTRIBUTES_FILE | HFS_DIRTY_ALTERNATE;
    // A node of 8192 bytes gives (8192 - 20) / 2 - 284 = 3802. The mask rounds an odd result down
    // to an even one.
    m_maxInlineAttr = (((tree->nodeSize() - 20) / 2 - 284)) & ~1u;
    m_forks->SetAttributesTree(tree);
    return api::OK;
}

// Stores, replaces or, with a length of 0, removes an attribute. Finder information goes into the
// catalog record, values up to kMaxInline into one tree record, and larger ones into blocks. New
// blocks are written first, then the old value is deleted, then the new records are inserted, and
// last the flags in the catalog record are brought up to date.
api::status_t CFileSystemHfs::SetEa(CHfsFileRecord* record, const char* name, uint64_t nameLength, const void* value,
                                    uint64_t valueLength, uint32_t flags) {
    if (m_log)
        m_log->Print(api::LOG_T, 0, "SetEa: r=%x, name \"%.*s\", len %x, flags=%x\n", record->Id(), int(nameLength),
                     name, unsigned(valueLength), flags);
    if (!name || !nameLength || (valueLength && !value)) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    HfsCatalogRecord* rec = record->Record();
    if (IsFinderInfo(name, nameLength)) {
        // The Finder information is a fixed part of the catalog record, so it can be neither
        // removed nor newly created.
        if (valueLength == 0 || (flags & HFS_EA_CREATE)) return api::ERR_NOTSUPPORTED;
        if (rec->recordType != HFS_REC_FOLDER && rec->recordType != HFS_REC_FILE) return api::ERR_NOTSUPPORTED;
        // The field has a fixed size, so shorter values are refused as well as longer ones.
        if (valueLength != 32) return api::ERR_MOREDATA;
        BeginTransaction();
        std::memcpy(FinderInfoOf(rec), value, 32);
        record->MarkDirty();
        return EndTransaction();
    }
    if (!m_attributes) {
        // Making the tree takes blocks of its own, so the free space must exceed the reserve
        // before it is tried.
        if (FreeBlocks() <= m_attrReserve) return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
        if (flags & HFS_EA_REPLACE) return api::ERR_NOFILEEXISTS;
        if (valueLength == 0) return api::OK; // nothing to remove
    }
    const uint32_t fileId = record->Id();
    HfsAttrKey key{};
    if (api::status_t st = MakeAttributeKey(fileId, name, nameLength, &key)) return st;
    // This one name has a flag of its own in the catalog record, which is set and cleared along
    // with the attribute below.
    const bool security = nameLength == 25 && std::memcmp(name, "com.apple.system.Security", 25) == 0;

    BeginTransaction();
    // Drops all changes made since BeginTransaction; meant for failures that may have left the
    // tree half changed.
    auto abort = [&](api::status_t code) {
        AbortTransaction();
        return code;
    };
    // Closes the transaction normally and is also used for refusals that leave the stored value
    // untouched. The given error wins over the one from EndTransaction.
    auto end = [&](api::status_t code) {
        const api::status_t e = EndTransaction();
        return code ? code : e;
    };
    if (!m_attributes) {
        if (api::status_t st = CreateAttributesTree()) return abort(st);
    }
    alignas(8) uint8_t buf[272];
    uint32_t length = 0;
    // This search decides between insertion and replacement, and the create and replace flags are
    // checked against its result.
    api::status_t st = m_attributes->SearchRecord(&key, fileId, buf, sizeof(buf), &length, nullptr);
    if (st && st != api::ERR_NOFILEEXISTS) return abort(API_ERR(m_log, st));
    if (!st && (flags & HFS_EA_CREATE)) return end(api::ERR_ALREADYEXISTS);
    if (st && (flags & HFS_EA_REPLACE)) return end(api::ERR_NOFILEEXISTS);
    const bool replacing = !st;

    // A value in blocks is written before the old value goes: a volume
    // without room for it refuses with the old value kept.
    const uint32_t bs = m_vh.blockSize;
    // Rounds up to whole blocks: 5000 bytes at a block size of 4096 give 2. A result of 0 means
    // the value is stored inline or removed.
    const uint64_t blocks64 = valueLength > kMaxInline ? (valueLength + bs - 1) / bs : 0;
    // Checked while the count still has 64 bits; after this it fits into 32.
    if (blocks64 > m_vh.totalBlocks) return end(api::ERR_FS_NOCLUSTERS);
    const uint32_t blocks = uint32_t(blocks64);
    CRunList runs(m_memMgr, CRunList::NO_LIMIT);
    if (blocks) {
        if ((st = m_alloc->AllocateForFork(fileId, &runs, 0, 0, blocks, 0, nullptr))) {
            m_alloc->FreeRunsFrom(&runs, 0); // nothing taken stays marked
            return end(st);
        }
        // The value first, whole blocks with zeros after it.
        auto* padded = static_cast<uint8_t*>(m_memMgr->Alloc(size_t(blocks64 * bs), api::MEM_ZERO));
        // On this path and the next the old value has not been touched, so giving back the new
        // blocks is enough and the transaction can end normally.
        if (!padded) {
            m_alloc->FreeRunsFrom(&runs, 0);
            return end(API_ERR(m_log, api::ERR_NOMEMORY));
        }
        std::memcpy(padded, value, valueLength);
        uint32_t done = 0;
        // No fork record exists yet, so the run list alone tells where the blocks are. The last
        // argument selects writing; GetEa passes false.
        st = m_forks->ForkIo(&runs, nullptr, HFS_FORK_DATA, fileId, 0, padded, uint32_t(blocks64 * bs), &done, true);
        m_memMgr->Free(padded);
        if (st) {
            m_alloc->FreeRunsFrom(&runs, 0);
            return end(st);
        }
    }
    // For failures after the allocation: the new blocks are given back before the transaction is
    // aborted. For an inline value the run list is empty and nothing is released.
    auto dropNew = [&](api::status_t code) {
        m_alloc->FreeRunsFrom(&runs, 0);
        return abort(code);
    };
    if (replacing) {
        // The old value goes only once the tree is sure to take what comes
        // after: its deletion and each insertion want depth + 1 free nodes,
        // and a deletion can add a level (a longer first key for a full
        // index node). Refused here, the old value stays.
        const uint32_t records = blocks ? uint32_t((runs.GetCount() + 7) / 8) : 1; // eight extents a record
        const uint32_t inserts = valueLength ? records : 0;
        // A value in 9 runs needs 2 records. With a tree depth of 2 that asks for (2 + 1) * (2 +
        // 2) = 12 free nodes, one share for the deletion and one for each insertion.
        if ((st = m_attributes->EnsureFree((inserts + 1) * (m_attributes->treeDepth() + 2u))))
            return dropNew(API_ERR(m_log, st));
        // The deletion works on the path of a search: the one before the
        // allocation and the growth is not relied on.
        st = m_attributes->SearchRecord(&key, fileId, buf, sizeof(buf), &length, nullptr);
        if (st) return dropNew(API_ERR(m_log, st));
        // The old value goes with all its blocks: the fork record and every
        // extents record after it.
        const uint32_t type = *reinterpret_cast<uint32_t*>(buf);
        // Stays 0 for an inline value, which has no extents records, so the loop below is skipped.
        uint32_t covered = 0;
        if (type == HFS_ATTR_FORK && length >= sizeof(ForkRecord))
            covered = FreeExtents(m_alloc, m_vh.totalBlocks, reinterpret_cast<ForkRecord*>(buf)->fork.extents);
        else if (type == HFS_ATTR_EXTENTS && length >= sizeof(ExtentsRecord))
            covered = FreeExtents(m_alloc, m_vh.totalBlocks, reinterpret_cast<ExtentsRecord*>(buf)->extents);
        if ((st = m_attributes->DeleteRecord(&key, fileId, true))) return dropNew(API_ERR(m_log, st));
        // If the fork record covered 40 blocks, the next extents record has startBlock 40. When
        // there is none the search fails, which is the normal end for a value of up to eight
        // extents.
        while (covered) {
            HfsAttrKey more = key;
            more.startBlock = covered;
            ExtentsRecord ext;
            if (m_attributes->SearchRecord(&more, fileId, &ext, sizeof(ext), &length, nullptr) ||
                ext.recordType != HFS_ATTR_EXTENTS || length < sizeof(ext))
                break;
            const uint32_t n = FreeExtents(m_alloc, m_vh.totalBlocks, ext.extents);
            if ((st = m_attributes->DeleteRecord(&more, fileId, true))) return dropNew(API_ERR(m_log, st));
            if (n == 0) break;
            covered += n;
        }
    }

    uint16_t& recFlags = rec->file.flags; // at the same offset in both record kinds
    if (valueLength == 0) {
        // Is anything left for this object?
        HfsAttrKey first{};
        // With an empty name and startBlock 0 this key sorts before all attributes of the object,
        // so the record found is its first one, if it still has one.
        first.fileID = fileId;
        first.keyLength = 12;
        HfsTreePath path;
        HfsAttrKey got{};
        st = HfsFirstAtOrAfter(m_attributes, &first, fileId, &path, buf, sizeof(buf), &length, &got, sizeof(got));
        if (st && st != api::ERR_NOFILEEXISTS) return abort(API_ERR(m_log, st));
        // The search may land on a record of the next object, so the file ID must be compared.
        const bool left = !st && got.fileID == fileId;
        // The security flag goes with its attribute even when others remain, while the general
        // flag goes only with the last one.
        if (!left || security) {
            const uint16_t before = recFlags;
            if (!left) recFlags &= uint16_t(~HFS_CF_HAS_ATTRIBUTES);
            if (security) recFlags &= uint16_t(~HFS_CF_HAS_SECURITY);
            if (recFlags != before) record->MarkDirty();
        }
        return end(api::OK);
    }
    if (valueLength <= kMaxInline) {
        alignas(8) uint8_t data[16 + kMaxInline] = {};
        auto* in = reinterpret_cast<InlineRecord*>(data);
        in->recordType = HFS_ATTR_INLINE;
        in->attrSize = uint32_t(valueLength);
        std::memcpy(in->attrData, value, valueLength);
        // The record is as long as its value needs: 10 bytes of value give 26. No blocks were
        // allocated on this path, so a plain abort is enough.
        if ((st = m_attributes->InsertRecord(&key, fileId, data, 16 + uint32_t(valueLength))))
            return abort(API_ERR(m_log, st));
    } else {
        ForkRecord fr{};
        fr.recordType = HFS_ATTR_FORK;
        // The exact length in bytes is stored beside the rounded block count, so a reader stops
        // before the zeros that fill the last block.
        fr.fork.logicalSize = valueLength;
        fr.fork.totalBlocks = blocks;
        // Returns the number of blocks that the first eight extents cover. The loop below stores
        // the rest, eight extents at a time.
        uint32_t covered = CHfsAllocator::BuildExtentRecord(&runs, 0, fr.fork.extents);
        if ((st = m_attributes->InsertRecord(&key, fileId, &fr, sizeof(fr)))) return dropNew(API_ERR(m_log, st));
        while (covered < blocks) {
            ExtentsRecord er{};
            er.recordType = HFS_ATTR_EXTENTS;
            const uint32_t n = CHfsAllocator::BuildExtentRecord(&runs, covered, er.extents);
            HfsAttrKey more = key;
            more.startBlock = covered;
            // A record that covers no blocks would keep the loop from advancing, so it is treated
            // as an inconsistency.
            if (n == 0 || (st = m_attributes->InsertRecord(&more, fileId, &er, sizeof(er))))
                return dropNew(API_ERR(m_log, n ? st : api::ERR_INCONSISTENT));
            covered += n;
        }
    }
    const uint16_t want = uint16_t(HFS_CF_HAS_ATTRIBUTES | (security ? HFS_CF_HAS_SECURITY : 0));
    // The record is marked dirty only if a wanted flag was missing, which saves a catalog write
    // when an attribute is merely replaced.
    if ((recFlags & want) != want) {
        recFlags |= want;
        record->MarkDirty();
    }
    return end(api::OK);
}

// With a null buffer this only reports the length. The length is set before the size is checked,
// so a caller that gets ERR_MOREDATA knows how much room to provide.
api::status_t CFileSystemHfs::GetEa(CHfsFileRecord* record, const char* name, uint64_t nameLength, void* buffer,
                                    uint64_t size, uint64_t* valueLength) {
    if (valueLength) *valueLength = 0;
    if (!name || !nameLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    HfsCatalogRecord* rec = record->Record();
    if (IsFinderInfo(name, nameLength)) {
        if (rec->recordType != HFS_REC_FOLDER && rec->recordType != HFS_REC_FILE) return api::ERR_NOTSUPPORTED;
        if (valueLength) *valueLength = 32;
        if (!buffer) return api::OK;
        if (size < 32) {
            if (m_log) m_log->Print(api::LOG_D1, 0, "GetEa: too little buffer for attribute: %x > %x", 32u, unsigned(size));
            return api::ERR_MOREDATA;
        }
        std::memcpy(buffer, FinderInfoOf(rec), 32);
        return api::OK;
    }
    if (!m_attributes) return api::ERR_NOFILEEXISTS;
    HfsAttrKey key{};
    if (api::status_t st = MakeAttributeKey(record->Id(), name, nameLength, &key)) return st;
    alignas(8) uint8_t buf[272];
    uint32_t length = 0;
    api::status_t st = m_attributes->SearchRecord(&key, key.fileID, buf, sizeof(buf), &length, nullptr);
    if (st) return st;
    const uint32_t type = *reinterpret_cast<uint32_t*>(buf);
    if (type == HFS_ATTR_FORK && length >= sizeof(ForkRecord)) {
        // Copied out, so the fork data no longer depends on the scratch buffer.
        const HfsForkData fork = reinterpret_cast<ForkRecord*>(buf)->fork;
        if (valueLength) *valueLength = fork.logicalSize;
        if (!buffer) return api::OK;
        if (size < fork.logicalSize) {
            if (m_log)
                m_log->Print(api::LOG_T, 0, "GetEa: too little buffer for attribute: %llx > %x",
                             static_cast<unsigned long long>(fork.logicalSize), unsigned(size));
            return api::ERR_MOREDATA;
        }
        if (fork.logicalSize == 0 || fork.logicalSize > 0xFFFFFFFFu) return api::OK;
        // ForkIo is given only the file ID, which does not tell one attribute of the object from
        // another. The full key must therefore be in place before the read, for values that go on
        // in extents records.
        HfsAttrKey* forkKey = m_forks->AttributeKey();
        *forkKey = key;
        CRunList runs(m_memMgr, CRunList::NO_LIMIT);
        uint32_t done = 0;
        st = m_forks->ForkIo(&runs, &fork, HFS_FORK_ATTRIBUTE, key.fileID, 0, buffer, uint32_t(fork.logicalSize),
                             &done, false);
        // After a read the length is the number of bytes actually delivered, also when an error
        // cut it short.
        if (valueLength) *valueLength = done;
        return st;
    }
    // The 16 bytes before the value must be present before its size field is read.
    if (type == HFS_ATTR_INLINE && length >= 16) {
        const uint32_t attrSize = reinterpret_cast<InlineRecord*>(buf)->attrSize;
        if (valueLength) *valueLength = attrSize;
        if (!buffer) return api::OK;
        if (size < attrSize) {
            if (m_log) m_log->Print(api::LOG_T, 0, "GetEa: too little buffer for attribute: %x > %x", attrSize, unsigned(size));
            return api::ERR_MOREDATA;
        }
        // The scratch holds 272 bytes, so inline values of up to 256 bytes are served by the first
        // search.
        if (16u + attrSize <= length) {
            std::memcpy(buffer, buf + 16, attrSize);
            return api::OK;
        }
        // Longer than the scratch: read it again whole.
        if (m_vh.blockSize < attrSize + 16u) {
            if (m_log) m_log->Print(api::LOG_W, 0, "GetEa: inline data is too big %x", attrSize);
            return api::ERR_NOTRECOGNIZED;
        }
        // Uses the volume's block buffer and overwrites what it held. The check above made sure
        // that the record with its 16 leading bytes fits into one block.
        st = m_attributes->SearchRecord(&key, key.fileID, m_block, m_vh.blockSize, &length, nullptr);
        if (st) return st;
        // Even the full record is shorter than its size field claims, so copying would read past
        // its end.
        if (16u + attrSize > length) return API_ERR(m_log, api::ERR_INCONSISTENT);
        std::memcpy(buffer, m_block + 16, attrSize);
        return api::OK;
    }
    return API_ERR(m_log, api::ERR_INVALIDARG);
}

// Writes the names one after another, each with its NUL, beginning with the Finder information,
// which is listed for all objects. With one attribute "user.a" the result takes 21 + 7 = 28 bytes.
// A null buffer only adds up the size.
api::status_t CFileSystemHfs::ListEa(CHfsFileRecord* record, void* buffer, uint64_t size, uint64_t* needed) {
    auto* out = static_cast<char*>(buffer);
    uint64_t used = sizeof(kFinderInfo);
    // Updated as names are added. After ERR_MOREDATA from the loop it covers the names that fitted
    // and not the full list; the full size comes from a call with a null buffer.
    if (needed) *needed = used;
    if (buffer) {
        if (size < sizeof(kFinderInfo)) return api::ERR_MOREDATA;
        std::memcpy(out, kFinderInfo, sizeof(kFinderInfo));
    }
    if (!m_attributes) return api::OK;
    const uint32_t fileId = record->Id();
    HfsAttrKey first{};
    first.fileID = fileId;
    first.keyLength = 12;
    HfsTreePath path;
    alignas(8) uint8_t buf[96];
    uint32_t length = sizeof(buf);
    HfsAttrKey got{};
    api::status_t st =
        HfsFirstAtOrAfter(m_attributes, &first, fileId, &path, buf, sizeof(buf), &length, &got, sizeof(got));
    // Stepping to the next record is part of the loop header, so the continue statements below
    // advance as well.
    for (;; st = [&] {
             uint32_t keyLength = 0;
             return m_attributes->GetRecord(1, buf, sizeof(buf), &length, &got, sizeof(got), &keyLength, &path);
         }()) {
        if (st == api::ERR_NOFILEEXISTS) break;
        if (st) return st;
        // Records sort by file ID first, so the first foreign one ends the list.
        if (got.fileID != fileId) break;
        // One name per attribute: the extents records of a value share it.
        if (got.startBlock != 0 || got.nameLength == 0 || got.nameLength > HFS_ATTR_NAME_MAX) continue;
        // One UTF-16 unit becomes at most 3 bytes in UTF-8, since a surrogate pair takes 4 bytes
        // for two units. The extra byte is left out of the size given to Convert.
        char name[HFS_ATTR_NAME_MAX * 3 + 1];
        uint64_t bytes = 0;
        // Comparing the lengths first means the characters are compared only for names that can
        // match.
        if (got.nameLength == sizeof(kFirstLink) - 1) {
            bool same = true;
            for (uint32_t i = 0; i < got.nameLength && same; i++) same = got.name[i] == uint8_t(kFirstLink[i]);
            if (same) continue;
        }
        if (!m_strMgr || m_strMgr->Convert(api::ENC_UTF16, got.name, got.nameLength, api::ENC_UTF8, name,
                                           sizeof(name) - 1, &bytes)) {
            // A name that cannot be converted is left out, so the others can still be listed.
            if (m_log) m_log->Print(api::LOG_W, 0, "Failed to convert extended attribute name for r=%x", fileId);
            continue;
        }
        if (buffer) {
            if (used + bytes + 1 > size) return api::ERR_MOREDATA;
            std::memcpy(out + used, name, bytes);
            out[used + bytes] = 0;
        }
        used += bytes + 1;
        if (needed) *needed = used;
    }
    return api::OK;
}

// Looks up the object's first record and deletes it until none is left; no position has to survive
// a deletion. The count is one of records, not attributes: a fork record with two extents records
// adds 3. The flags in the catalog record are not changed here.
api::status_t CFileSystemHfs::DeleteAllEa(uint32_t id, uint32_t* count) {
    if (count) *count = 0;
    if (!m_attributes) return API_ERR(m_log, api::ERR_INCONSISTENT);
    BeginTransaction();
    for (;;) {
        HfsAttrKey first{};
        first.fileID = id;
        first.keyLength = 12;
        HfsTreePath path;
        alignas(8) uint8_t buf[96];
        uint32_t length = sizeof(buf);
        HfsAttrKey got{};
        api::status_t st = HfsFirstAtOrAfter(m_attributes, &first, id, &path, buf, sizeof(buf), &length, &got, sizeof(got));
        // Either the tree has no record at or after this key, or the next one belongs to another
        // object.
        if (st == api::ERR_NOFILEEXISTS || (!st && got.fileID != id)) break;
        if (st) {
            AbortTransaction();
            return API_ERR(m_log, st);
        }
        const uint32_t type = *reinterpret_cast<uint32_t*>(buf);
        // Extents records come up in later rounds as records of their own, so each round frees
        // just the blocks named in the record at hand.
        if (type == HFS_ATTR_FORK && length >= sizeof(ForkRecord))
            FreeExtents(m_alloc, m_vh.totalBlocks, reinterpret_cast<ForkRecord*>(buf)->fork.extents);
        else if (type == HFS_ATTR_EXTENTS && length >= sizeof(ExtentsRecord))
            FreeExtents(m_alloc, m_vh.totalBlocks, reinterpret_cast<ExtentsRecord*>(buf)->extents);
        if ((st = m_attributes->DeleteRecord(&got, id, false))) {
            // All deletions share one transaction, so a failure here also takes back those of
            // earlier rounds.
            AbortTransaction();
            return API_ERR(m_log, st);
        }
        if (count) (*count)++;
    }
    return EndTransaction();
}

} // namespace VORN
