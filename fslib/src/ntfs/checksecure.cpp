// The checker's pass over $Secure: the descriptor test, the record with its
// $SDS stream and index roots, the scan of the stream chunk by chunk, the
// index entries of every kept descriptor, orphan index entries, and the
// mirror chunks of $SDS.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfssecure.h"
#include "fslib/rangelist.h"
#include "secureentry.h"

namespace VORN {

namespace {

// Attribute names as UTF-16 units without a terminator, so lookups pass the length 4 along.
constexpr uint16_t kSdsName[4] = {'$', 'S', 'D', 'S'};
constexpr uint16_t kSiiName[4] = {'$', 'S', 'I', 'I'};
constexpr uint16_t kSdhName[4] = {'$', 'S', 'D', 'H'};
// Limits on an entry's stored length, header included. They decide whether the walk can step over
// the entry; the descriptor inside has its own, stricter test.
constexpr uint32_t kMinEntry = 36;
constexpr uint32_t kMaxEntry = 0x20000;
constexpr uint32_t kControlDacl = 0x0004;
constexpr uint32_t kControlSacl = 0x0010;
constexpr uint32_t kControlSelfRelative = 0x8000;

// Entries start on 16-byte boundaries: a length of 0x71 takes up 0x80, and 0x80 stays as it is.
uint64_t Round16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }

// The stream bytes a walk looks at: no more than the volume can hold, so
// that a hostile size cannot make it read for ever.
uint64_t ScanSize(CFileSystemNtfs* volume, uint64_t size) {
    // The cluster count is widened before the shift, so large volumes do not overflow 32 bits.
    const uint64_t volumeBytes = uint64_t{volume->GetTotalClusters()} << volume->GetClusterShift();
    return size < volumeBytes ? size : volumeBytes;
}

// A SID at offset inside [0, limit): revision 1, at most 15 sub-authorities.
bool SidFits(const uint8_t* d, uint64_t offset, uint64_t limit) {
    // The eight fixed bytes must be inside before the sub-authority count can be read. A SID with
    // two sub-authorities then needs 8 + 4 * 2 = 16 bytes.
    if (offset + 8 > limit) return false;
    const uint8_t* sid = d + offset;
    return sid[0] == 1 && sid[1] <= 15 && offset + 8 + 4ull * sid[1] <= limit;
}

// Tests the eight-byte ACL header, then walks as many ACEs as it counts. The offset is relative to
// the descriptor, while the walk's position is relative to the ACL.
bool AclFits(const uint8_t* d, uint64_t length, uint64_t offset) {
    if (offset % 4 || offset + 8 > length) return false;
    const uint8_t* acl = d + offset;
    const uint32_t size = NtfsGet16(acl + 2), count = NtfsGet16(acl + 4);
    if (acl[0] > 4 || size % 4 || size < 8 || offset + size > length) return false;
    uint32_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
        // The four-byte ACE header has to lie inside the ACL before its type and size are read.
        if (at + 4 > size) return false;
        const uint8_t* ace = acl + at;
        const uint32_t aceSize = NtfsGet16(ace + 2);
        // Types 0 and 1, access allowed and access denied, hold a header, a 4-byte mask and a SID
        // at offset 8. The least size is therefore 8 + 12 = 20, with one sub-authority.
        if (ace[0] <= 1) {
            if (aceSize < 20 || aceSize % 4 || at + aceSize > size) return false;
            if (!SidFits(ace, 8, aceSize)) return false;
        }
        // Other kinds are only stepped over; a zero size would never move.
        if (aceSize == 0) return false;
        at += aceSize;
    }
    return true;
}

} // namespace

// Accepts a self-relative descriptor of revision 1 whose parts lie inside length. The owner is
// required and the group may be absent. An ACL is looked at only if its control bit is set and its
// offset is not zero, so a present but null DACL passes.
bool CheckSecurityDescriptor(const uint8_t* d, uint64_t length) {
    if (!d || length < 40 || d[0] != 1) return false;
    const uint32_t control = NtfsGet16(d + 2);
    if (!(control & kControlSelfRelative)) return false;
    const uint32_t owner = NtfsGet32(d + 4), group = NtfsGet32(d + 8), sacl = NtfsGet32(d + 12),
                   dacl = NtfsGet32(d + 16);
    // The sum is made in 64 bits, so an offset near 0xFFFFFFFF cannot wrap around and look small.
    // Twelve bytes are the room for a SID with one sub-authority.
    if (owner == 0 || owner % 4 || uint64_t{owner} + 12 > length || !SidFits(d, owner, length)) return false;
    if (group && (group % 4 || uint64_t{group} + 12 > length || !SidFits(d, group, length))) return false;
    if ((control & kControlDacl) && dacl && !AclFits(d, length, dacl)) return false;
    if ((control & kControlSacl) && sacl && !AclFits(d, length, sacl)) return false;
    return true;
}

// The (hash, id) keys of the kept descriptors, hash in the low half; taken
// marks those an $SDH entry has matched.
struct SdsKeys {
    // Must be set before the first Add; the destructor frees both arrays through it.
    api::IMemoryManager* mm = nullptr;
    uint64_t* keys = nullptr;
    // Runs parallel to keys and is made by Sort, so the order of keys must not change afterwards.
    uint8_t* taken = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    bool sorted = false;
    ~SdsKeys() {
        if (keys) mm->Free(keys);
        if (taken) mm->Free(taken);
    }
    bool Add(uint64_t key) {
        // Grows from 256 by doubling. The new array is obtained before the old one is freed, so a
        // failed allocation leaves the keys gathered so far intact.
        if (count == capacity) {
            const uint32_t more = capacity ? capacity * 2 : 256;
            auto* k = static_cast<uint64_t*>(mm->Alloc(8ull * more, 0));
            if (!k) return false;
            if (keys) {
                std::memcpy(k, keys, 8ull * count);
                mm->Free(keys);
            }
            keys = k;
            capacity = more;
        }
        keys[count++] = key;
        return true;
    }
    // To be called once, after the last Add and before the first Take. An empty set still asks for
    // one byte, so a null result can be read as lack of memory.
    bool Sort() {
        std::sort(keys, keys + count);
        taken = static_cast<uint8_t*>(mm->Alloc(count ? count : 1, api::MEM_ZERO));
        sorted = true;
        return taken != nullptr;
    }
    // Marks the first untaken copy of key; false when there is none.
    bool Take(uint64_t key) {
        // Equal keys lie next to each other after the sort. If a key is stored twice, two calls
        // succeed and a third returns false.
        uint64_t* at = std::lower_bound(keys, keys + count, key);
        for (; at != keys + count && *at == key; ++at)
            if (!taken[at - keys]) {
                taken[at - keys] = 1;
                return true;
            }
        return false;
    }
};

// Runs the steps in the order they depend on each other: the structure must exist before the
// indexes load, and the scan must fill ids and keys before index entries can be called orphans. A
// *stop from a step ends a check without fix early, with *changed already set.
api::status_t CNtfsSecure::Check(api::IMessage* sink, bool fix, CRangeList* ids, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    bool stop = false;
    if (api::status_t st = CheckStructure(sink, fix, changed, &stop)) return st;
    if (stop) return api::OK;

    // Each following step is tried only while st is OK, so the first failure is the one reported.
    api::status_t st = m_sii.Load(m_record, kSiiName, 4);
    if (st == api::OK && !SecureRootIs(&m_sii, NTFS_COLLATE_ULONG)) st = api::ERR_INCONSISTENT;
    if (st == api::OK) st = m_sdh.Load(m_record, kSdhName, 4);
    if (st == api::OK && !SecureRootIs(&m_sdh, NTFS_COLLATE_SECURITY_HASH)) st = api::ERR_INCONSISTENT;
    // Looked up after CheckStructure, which may have added the attribute.
    const uint8_t* h = m_record->FindAttribute(nullptr, nullptr, 0x80, kSdsName, 4, nullptr, nullptr);
    if (st == api::OK && !h) st = api::ERR_INCONSISTENT;
    DeleteNtfsAttribute(m_memMgr, m_sds);
    if (st == api::OK && !(m_sds = NewNtfsAttribute(m_memMgr, m_volume))) st = api::ERR_NOMEMORY;
    if (st == api::OK) st = m_sds->Init(h, m_record, 0);
    if (st) return API_ERR(log, st);

    SdsKeys keys;
    keys.mm = m_memMgr;
    bool scanChanged = false;
    st = ScanStream(sink, fix, ids, &keys, &scanChanged);
    *changed |= scanChanged;
    if (st == api::OK && !keys.Sort()) st = API_ERR(log, api::ERR_NOMEMORY);
    if (st == api::OK) {
        // The $SII pass uses ids and the $SDH pass uses the sorted keys. Without fix, an orphan in
        // the first index skips the second.
        st = DeleteOrphans(sink, fix, false, ids, &keys, changed, &stop);
        if (st == api::OK && !stop) st = DeleteOrphans(sink, fix, true, ids, &keys, changed, &stop);
    }
    if (fix && *changed) {
        const api::status_t flushed = Flush();
        return flushed ? API_ERR(log, flushed) : api::OK;
    }
    return st;
}

// Makes sure that record 9 holds a non-resident $SDS and well-formed roots for both indexes. With
// fix, missing parts are added empty and filled later by the scan; without it, the first missing
// or wrong part sets *stop, as the later steps could not work on it.
api::status_t CNtfsSecure::CheckStructure(api::IMessage* sink, bool fix, bool* changed, bool* stop) {
    api::ILog* log = m_volume->GetLog();
    api::status_t st = api::OK;
    if (!m_record) m_record = m_volume->TakeRecord(9, &st);
    const uint8_t* b = m_record ? m_record->GetBase()->GetBuffer() : nullptr;
    // The record must be in use and be a base record, which has a zero base reference. It is not
    // rebuilt here: a bad one ends in an error.
    if (!b || !(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) || NtfsGet64(b + NTFS_REC_BASE) != 0) {
        if (api::status_t refused = m_volume->OnBadRecord(NTFS_HOOK_FINDING, 9, 0, 0, 0, 0))
            return API_ERR(log, refused);
        *changed = true;
        sink->Print(1, "File $Secure is still incorrect.");
        return API_ERR(log, api::ERR_INVALIDARG);
    }

    const uint8_t* sds = m_record->FindAttribute(nullptr, nullptr, 0x80, kSdsName, 4, nullptr, nullptr);
    if (!sds || !sds[NTFS_AH_NONRESIDENT]) {
        *changed = true;
        if (!fix) {
            sink->Print(1, "$Secure::$SDS is missing or invalid.");
            *stop = true;
            return api::OK;
        }
        // A resident $SDS is deleted first, so that the new one does not become a second attribute
        // of the same name.
        if (sds) {
            sink->Print(1, "Remove invalid $Secure::$SDS.");
            if ((st = m_record->DeleteAttribute(0x80, kSdsName, 4, nullptr))) return API_ERR(log, st);
        }
        sink->Print(1, "Add $Secure::$SDS.");
        if ((st = m_record->AddNonResident(0x80, kSdsName, 4, false, NTFS_SDS_CHUNK, nullptr))) return API_ERR(log, st);
    }

    // Both roots: resident, a value of 32 bytes or more, type 0 and the rule.
    const uint32_t block = m_volume->GetIndexBlockSize(), cluster = m_volume->GetClusterSize();
    for (uint32_t which = 0; which < 2; ++which) {
        const uint16_t* name = which ? kSdhName : kSiiName;
        const char* text = which ? "$SDH" : "$SII";
        const uint32_t rule = which ? NTFS_COLLATE_SECURITY_HASH : NTFS_COLLATE_ULONG;
        const uint8_t* r = m_record->FindAttribute(nullptr, nullptr, 0x90, name, 4, nullptr, nullptr);
        bool wellFormed = false, right = false;
        if (r && !r[NTFS_AH_NONRESIDENT]) {
            // The bounds are tested before the type and the collation rule are read through the
            // value offset.
            const uint32_t at = NtfsGet16(r + NTFS_AH_VALUE_OFFSET);
            wellFormed = NtfsGet32(r + NTFS_AH_VALUE_LENGTH) >= 32 && uint64_t{at} + 32 <= NtfsGet32(r + NTFS_AH_LENGTH);
            right = wellFormed && NtfsGet32(r + at + NTFS_IR_TYPE) == 0 && NtfsGet32(r + at + NTFS_IR_COLLATION) == rule;
        }
        if (right) continue;
        *changed = true;
        // Three cases follow: a readable root with the wrong type or rule is removed and added
        // again, an absent one is added, and a malformed or non-resident one stays as it is.
        if (wellFormed) {
            if (!fix) {
                sink->Print(1, "$Secure::%s is invalid.", text);
                *stop = true;
                return api::OK;
            }
            sink->Print(1, "Remove invalid $Secure::%s.", text);
            // The blocks of the old tree go with it; its entries come back
            // from the stream's scan.
            if ((st = m_record->DeleteAttribute(0xA0, name, 4, nullptr))) return API_ERR(log, st);
            if ((st = m_record->DeleteAttribute(0xB0, name, 4, nullptr))) return API_ERR(log, st);
            if ((st = m_record->DeleteAttribute(0x90, name, 4, nullptr))) return API_ERR(log, st);
        } else if (!fix) {
            sink->Print(1, "$Secure::%s is missing.", text);
            *stop = true;
            return api::OK;
        } else if (r) {
            continue; // malformed: the index load refuses it
        }
        sink->Print(1, "Add $Secure::%s.", text);
        // The zeroed type field is the type 0 that the test above asks for.
        uint8_t root[16] = {};
        NtfsPut32(root + NTFS_IR_COLLATION, rule);
        NtfsPut32(root + NTFS_IR_BLOCK_SIZE, block);
        // A block smaller than a cluster is counted in 512-byte units, otherwise in clusters: 4096
        // bytes give 8 on 64 KB clusters and 1 on 4 KB clusters.
        root[NTFS_IR_BLOCK_UNITS] =
            static_cast<uint8_t>(block < cluster ? block / 512 : block >> m_volume->GetClusterShift());
        if ((st = m_record->AddNamedIndexRoot(root, name, 4))) return API_ERR(log, st);
    }
    if (fix && *changed && (st = m_record->Flush(nullptr, 0))) return API_ERR(log, st);
    return api::OK;
}

// Walks the primary chunks, which alternate with their mirrors: primary at 0, mirror at 0x40000,
// next primary at 0x80000. Kept descriptors go into ids and keys and have their index entries
// checked at once. Repairs are made in the chunk buffer and written to the primary only;
// CheckMirror brings the mirrors in line later.
api::status_t CNtfsSecure::ScanStream(api::IMessage* sink, bool fix, CRangeList* ids, SdsKeys* keys, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    char hex[17];
    const uint64_t size = SecureStreamSize(m_sds);
    if (size > 0xFFFFFFFF) sink->Print(1, "$Secure::$SDS has too big size (0x%s).", U64ToHex(size, hex));
    const uint64_t scanned = ScanSize(m_volume, size);
    if (size < NTFS_SDS_CHUNK) {
        // No whole first chunk: nothing to scan, room made for one.
        m_writeOffset = 0;
        if (fix && m_sds->SetAllocatedSize(NTFS_SDS_CHUNK, 0, false) != api::OK)
            sink->Print(1, "Can't fix security data stream $SDS.");
        return api::OK;
    }
    // The same as size less one chunk, rounded up to 16: a size of 0x40105 gives 0x114, masked to
    // 0x110. It is the end of the primary entries, as the last mirror ends one chunk after them.
    m_writeOffset = (size - 0x3FFF1) & ~uint64_t{0xF};
    if (scanned <= NTFS_SDS_CHUNK) return api::OK;
    auto* chunk = static_cast<uint8_t*>(m_memMgr->Alloc(NTFS_SDS_CHUNK, 0));
    if (!chunk) return API_ERR(log, api::ERR_NOMEMORY);

    api::status_t st = api::OK;
    // Counts from the current chunk to the end of the last primary. A stream of 0xC0300 bytes
    // starts with 0x80300: the first chunk is 0x40000 long, and after it and its mirror 0x300
    // bytes remain at offset 0x80000.
    uint64_t left = scanned - NTFS_SDS_CHUNK, offset = 0, previousStop = 0;
    bool cut = false;
    uint64_t cutAt = 0;
    for (;;) {
        // v keeps the count as it was at the start of this chunk, because the end tests below need
        // it after left has moved on.
        const uint64_t length = std::min<uint64_t>(NTFS_SDS_CHUNK, left), v = left;
        uint64_t done = 0;
        st = m_sds->Read(&offset, chunk, length, &done);
        if (st == api::OK && done != length) st = api::ERR_READ;
        if (st) {
            *changed = true;
            sink->Print(1, "Can't read security data stream at offset 0x%s.", U64ToHex(offset, hex));
            break;
        }
        // complete means that an entry ended exactly at the stream's end; invalid means that an
        // entry's length could not be used to step on. With neither set, the walk met zeros or the
        // chunk's end.
        bool modified = false, complete = false, invalid = false;
        uint64_t pos = 0, lastStart = 0, lastEnd = 0;
        bool haveLast = false, lastKept = false;
        uint32_t lastId = 0;
        while (!complete) {
            if (pos + NTFS_SDS_HEADER > length) break; // the chunk end
            uint8_t* e = chunk + pos;
            const uint32_t hash = NtfsGet32(e + NTFS_SDS_HASH), id = NtfsGet32(e + NTFS_SDS_ID),
                           entryLength = NtfsGet32(e + NTFS_SDS_LENGTH);
            // Hash, id and length all zero mark the end of the entries in this chunk.
            if (!hash && !id && !entryLength) break;
            // The entry must end inside the chunk. The stream's last entry may lack its padding:
            // for a length of 0x71 the room may be exactly 0x71, or 0x80 and more, but not 0x78.
            const uint64_t room = v - pos;
            if (room < kMinEntry || entryLength < kMinEntry || entryLength > kMaxEntry || pos + entryLength > length ||
                (room != entryLength && room < Round16(entryLength))) {
                invalid = true;
                break;
            }
            bool kept = false;
            // An id of 0 is an entry cleared before; it is stepped over by its length and not
            // kept.
            if (id != 0) {
                // The first good copy of an id wins, since ids already holds it when a later copy
                // is met.
                const bool bad = !CheckSecurityDescriptor(e + NTFS_SDS_HEADER, entryLength - NTFS_SDS_HEADER);
                if (bad || ids->Contains(id)) {
                    *changed = modified = true;
                    // The length field at offset 16 is left standing. The walk needs it to step
                    // over the cleared entry, and with it the entry does not look like the end
                    // mark above.
                    std::memset(e, 0, 16);
                    std::memset(e + NTFS_SDS_HEADER, 0, entryLength - NTFS_SDS_HEADER);
                    sink->Print(1, bad ? "Clearing invalid security descriptor 0x%x."
                                       : "Clearing duplicate security descriptor for 0x%x.",
                                id);
                } else {
                    if (!ids->Add(id, 1)) {
                        st = API_ERR(log, api::ERR_NOMEMORY);
                        break;
                    }
                    // Hash and offset are put right before the key is stored and the indexes are
                    // compared, so that both work with the repaired header.
                    const uint32_t computed = NtfsSecurityHash(e + NTFS_SDS_HEADER, entryLength - NTFS_SDS_HEADER);
                    if (computed != hash) {
                        NtfsPut32(e + NTFS_SDS_HASH, computed);
                        sink->Print(1, "Repairing hash value of a security descriptor header Id=0x%x.", id);
                        *changed = modified = true;
                    }
                    if (NtfsGet64(e + NTFS_SDS_OFFSET) != offset + pos) {
                        NtfsPut64(e + NTFS_SDS_OFFSET, offset + pos);
                        sink->Print(1, "Repairing offset value of a security descriptor header Id=0x%x.", id);
                        *changed = modified = true;
                    }
                    // Id 0x100 with hash 0xABCD becomes 0x1000000ABCD.
                    if (!keys->Add(uint64_t{id} << 32 | NtfsGet32(e + NTFS_SDS_HASH))) {
                        st = API_ERR(log, api::ERR_NOMEMORY);
                        break;
                    }
                    kept = true;
                    bool entriesChanged = false;
                    st = CheckIndexEntries(sink, fix, e, &entriesChanged);
                    *changed |= entriesChanged;
                    if (st) break;
                }
            }
            // Remembered for the end handling, which may have to cut after this entry or take it
            // back.
            haveLast = true;
            lastKept = kept;
            lastId = id;
            lastStart = pos;
            lastEnd = pos + entryLength;
            // The last entry matches the room with or without its padding; any other is followed
            // by the next 16-byte boundary.
            if (room == entryLength || room == Round16(entryLength)) complete = true;
            else pos += Round16(entryLength);
        }
        if (st) break;
        bool last = false;
        uint64_t writeLength = length;
        if (!complete) {
            const uint64_t stop = std::min<uint64_t>(pos, length);
            // A full chunk whose entries ended in a regular way: the rest up to the chunk's end
            // must be zero, and is cleared only if it is not.
            if (!invalid && v >= 2 * NTFS_SDS_CHUNK) {
                bool zero = true;
                for (uint64_t i = stop; i < length && zero; ++i) zero = chunk[i] == 0;
                if (!zero) {
                    std::memset(chunk + stop, 0, length - stop);
                    sink->Print(1, "Clearing till end of the security descriptors block at 0x%s.", U64ToHex(offset, hex));
                    *changed = modified = true;
                }
            } else if (v > NTFS_SDS_CHUNK) {
                *changed = modified = true;
                uint64_t from = stop, end = haveLast ? lastEnd : 0;
                if (haveLast && stop + NTFS_SDS_HEADER >= length) {
                    // Too close to the chunk end to be sure of the entry before.
                    if (lastKept) {
                        // The entry is taken back as if never seen. Its key is the newest one, so
                        // lowering the count removes it, and its index entries turn into orphans
                        // for DeleteOrphans.
                        ids->Remove(lastId, 1);
                        --keys->count;
                    }
                    from = lastStart;
                    end = lastStart;
                }
                std::memset(chunk + from, 0, length - from);
                sink->Print(1, "Clearing at 0x%s till end of the security descriptors block.",
                            U64ToHex(end ? offset + end : offset, hex));
            } else {
                *changed = true;
                // This is the last chunk and its entries do not reach the stream's end, so the
                // stream is cut after the last entry. If the chunk has none, the cut goes back to
                // where the previous primary chunk stopped, and nothing of this chunk is written.
                sink->Print(1, "Truncating the security descriptors block.");
                cut = true;
                cutAt = haveLast ? offset + lastEnd : previousStop;
                writeLength = cutAt > offset ? cutAt - offset : 0;
                last = true;
            }
        }
        if (fix && modified && writeLength) {
            uint64_t written = 0;
            st = m_sds->Write(&offset, chunk, writeLength, &written, false);
            if (st == api::OK && written != writeLength) st = api::ERR_WRITE;
            if (st) {
                sink->Print(1, "Can't fix security data stream $SDS.");
                break;
            }
        }
        previousStop = offset + std::min<uint64_t>(pos, length);
        left -= length;
        // What is left must be more than the mirror of this chunk for another primary chunk to
        // follow.
        if (last || left <= NTFS_SDS_CHUNK) break;
        left -= NTFS_SDS_CHUNK;
        offset += 2 * NTFS_SDS_CHUNK;
    }
    m_memMgr->Free(chunk);
    if (st) return API_ERR(log, st);
    if (cut && fix) {
        // One chunk is added so that the size again lies a mirror's distance past the primary's
        // end: a cut at 0x1234 gives a size of 0x41234 and a write offset of 0x1240.
        if (m_sds->SetSizeEx(cutAt + NTFS_SDS_CHUNK, nullptr, nullptr, false, false) != api::OK)
            sink->Print(1, "Can't fix security data stream $SDS.");
        m_writeOffset = Round16(cutAt);
    }
    if (fix && *changed)
        if ((st = Flush())) return API_ERR(log, st);
    return api::OK;
}

// Both indexes carry a copy of the entry's $SDS header as their data, so an entry is right when
// its key is found and that copy equals header. Without fix, the first difference found is
// reported and ends the test.
api::status_t CNtfsSecure::CheckIndexEntries(api::IMessage* sink, bool fix, const uint8_t* header, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    uint8_t entry[NTFS_SDH_ENTRY];
    int32_t c = 0;
    uint8_t* e = nullptr;
    api::status_t st = m_sii.Lookup(header + NTFS_SDS_ID, 4, nullptr, &c, &e);
    if (st) return API_ERR(log, st);
    const uint8_t* data = c == 0 && e ? SecureEntryData(e, NTFS_SDS_HEADER) : nullptr;
    if (!(c == 0 && e && data && std::memcmp(data, header, NTFS_SDS_HEADER) == 0)) {
        *changed = true;
        const bool present = c == 0 && e;
        sink->Print(1, present ? "Fixing $Secure::$SII index entry." : "Inserting $Secure::$SII index entry.");
        if (!fix) return api::OK;
        // RemoveEntry gets no key here and works from the Lookup just made, so no other call on
        // the index may come between them.
        if (present && (st = m_sii.RemoveEntry(nullptr))) return API_ERR(log, st);
        NtfsMakeSiiEntry(header, entry);
        if ((st = m_sii.Insert(entry, nullptr, true))) return API_ERR(log, st);
        if ((st = m_sii.Flush())) return API_ERR(log, st);
    }

    const NtfsCollation both = m_sdh.Context(false);
    uint8_t key[8];
    // The $SDH key is the hash followed by the id, so descriptors with equal hashes still have
    // different keys.
    std::memcpy(key, header + NTFS_SDS_HASH, 4);
    std::memcpy(key + 4, header + NTFS_SDS_ID, 4);
    if ((st = m_sdh.Lookup(key, 8, &both, &c, &e))) return API_ERR(log, st);
    if (c == 0 && e) {
        data = SecureEntryData(e, NTFS_SDS_HEADER);
        if (data && std::memcmp(data, header, NTFS_SDS_HEADER) == 0) return api::OK;
        *changed = true;
        sink->Print(1, "Removing $SDH index entry id=0x%x.", NtfsGet32(e + NTFS_IE_KEY + 4));
        if (!fix) return api::OK;
        // Falls through to the insertion below, which serves both a removed and a missing entry.
        if ((st = m_sdh.RemoveEntry(&both))) return API_ERR(log, st);
    }
    *changed = true;
    sink->Print(1, "Inserting $SDH index entry id=0x%x.", NtfsGet32(header + NTFS_SDS_ID));
    if (!fix) return api::OK;
    NtfsMakeSdhEntry(header, entry);
    if ((st = m_sdh.Insert(entry, &both, true))) return API_ERR(log, st);
    if ((st = m_sdh.Flush())) return API_ERR(log, st);
    return api::OK;
}

// Walks one index and deletes the entries without a kept descriptor. The $SII pass also works out
// m_nextId, the id after the highest one kept.
api::status_t CNtfsSecure::DeleteOrphans(api::IMessage* sink, bool fix, bool hashIndex, CRangeList* ids,
                                         SdsKeys* keys, bool* changed, bool* stop) {
    api::ILog* log = m_volume->GetLog();
    CNtfsIndex& index = hashIndex ? m_sdh : m_sii;
    const uint32_t keyLength = hashIndex ? 8 : 4;
    if (!hashIndex) m_nextId = NTFS_FIRST_SECURITY_ID;
    // The orphans are gathered first and deleted after the walk, so that no
    // deletion moves the walk's position.
    SdsKeys orphans;
    orphans.mm = m_memMgr;
    uint8_t* e = nullptr;
    api::status_t st = api::OK;
    for (;;) {
        if ((st = index.NextEntry(&e))) return API_ERR(log, st);
        if (!e) break;
        if (NtfsGet16(e + NTFS_IE_KEY_LENGTH) < keyLength) continue;
        const uint32_t first = NtfsGet32(e + NTFS_IE_KEY);
        const uint32_t id = hashIndex ? NtfsGet32(e + NTFS_IE_KEY + 4) : first;
        if (!hashIndex && ids->Contains(id)) {
            // With 0x100 and 0x105 kept, the next id is 0x106. The highest 32-bit id is left out
            // because adding one would wrap to 0.
            if (id != 0xFFFFFFFF && id + 1 > m_nextId) m_nextId = id + 1;
            continue;
        }
        // Take uses up a key, so a second $SDH entry with the same hash and id counts as an
        // orphan.
        if (hashIndex && keys->Take(uint64_t{id} << 32 | first)) continue;
        *changed = true;
        if (hashIndex) sink->Print(1, "Deleting orphan $Secure::$SDH entry Id=0x%x.", id);
        else sink->Print(1, "Deleting orphan $Secure::$SII entry 0x%x.", id);
        if (!fix) {
            *stop = true;
            return api::OK;
        }
        // For $SII, first is the id itself, so the low half holds the start of the key in both
        // indexes.
        if (!orphans.Add(uint64_t{id} << 32 | first)) return API_ERR(log, api::ERR_NOMEMORY);
    }
    const NtfsCollation both = index.Context(false);
    for (uint32_t i = 0; i < orphans.count; ++i) {
        uint8_t key[8];
        // The low half goes first: the hash and then the id for $SDH. For $SII the low half is the
        // id, and only these 4 bytes are passed on.
        NtfsPut32(key, static_cast<uint32_t>(orphans.keys[i]));
        NtfsPut32(key + 4, static_cast<uint32_t>(orphans.keys[i] >> 32));
        st = index.Delete(key, keyLength, hashIndex ? &both : nullptr);
        // An entry that is no longer there is as good as deleted.
        if (st && st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
    }
    if (fix && index.IsDirty()) {
        // The index goes first, because its root lives in the record that is flushed after it.
        if ((st = index.Flush())) return API_ERR(log, st);
        if ((st = m_record->Flush(nullptr, 0))) return API_ERR(log, st);
    }
    return api::OK;
}

// Compares each primary chunk with its mirror and, with fix, copies the primary over a mirror that
// differs. It needs the stream that Check opened and does nothing without it, and it should follow
// the scan, whose repairs reach the primary only.
api::status_t CNtfsSecure::CheckMirror(api::IMessage* sink, bool fix, uint64_t memoryLimit, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    if (!m_sds || !m_record) return api::OK;
    const uint64_t size = ScanSize(m_volume, SecureStreamSize(m_sds));
    // No limit, or one of at least 0x80000 bytes, allows whole chunks; otherwise two 4096-byte
    // halves of an 8 KB buffer are used.
    const bool large = memoryLimit == 0 || memoryLimit >= 2 * NTFS_SDS_CHUNK;
    const uint64_t piece = large ? 2 * NTFS_SDS_CHUNK : 4096;
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(large ? piece : 2 * piece, 0));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* mirror = large ? buffer + NTFS_SDS_CHUNK : buffer + piece;
    const char* first = nullptr;
    api::status_t st = api::OK;
    // Only the first kind is kept, as a single message is printed at the end however many pieces
    // differ.
    auto mismatch = [&](const char* kind) {
        *changed = true;
        if (!first) first = kind;
    };
    // Primary bytes [at, at + n) against the mirror 0x40000 further on; both
    // lie inside the stream, and so does every write.
    auto compare = [&](uint64_t at, uint64_t n, bool* stopped) -> api::status_t {
        uint64_t done = 0;
        const uint64_t mirrorAt = at + NTFS_SDS_CHUNK;
        api::status_t rs = m_sds->Read(&at, buffer, n, &done);
        if (rs == api::OK && done == n) rs = m_sds->Read(&mirrorAt, mirror, n, &done);
        // A failed read returns an error, while a short one only ends the comparison through
        // *stopped.
        if (rs || done != n) {
            sink->Print(1, "Can't read $SDS.");
            *stopped = true;
            return rs ? api::ERR_READ : api::OK;
        }
        if (std::memcmp(buffer, mirror, n) == 0) return api::OK;
        mismatch("content");
        if (!fix) return api::OK;
        rs = m_sds->Write(&mirrorAt, buffer, n, &done, false);
        if (rs || done != n) {
            sink->Print(1, "Can't write $SDS.");
            *stopped = true;
            return rs ? api::ERR_WRITE : api::OK;
        }
        return api::OK;
    };
    bool stopped = false;
    for (uint64_t pair = 0; pair < size && !stopped && st == api::OK; pair += 2 * NTFS_SDS_CHUNK) {
        const uint64_t rest = size - pair;
        if (rest <= NTFS_SDS_CHUNK) {
            // A primary chunk without room for its mirror: the stream is
            // left as it is rather than grown.
            mismatch("size");
            break;
        }
        // The last mirror may be short: with 0x40300 bytes left, 0x300 are compared.
        const uint64_t n = std::min<uint64_t>(NTFS_SDS_CHUNK, rest - NTFS_SDS_CHUNK);
        for (uint64_t at = 0; at < n && !stopped && st == api::OK; at += large ? n : piece)
            st = compare(pair + at, std::min<uint64_t>(large ? n : piece, n - at), &stopped);
    }
    m_memMgr->Free(buffer);
    if (st) return API_ERR(log, st);
    if (*changed) {
        // first is set here, because *changed becomes true only through mismatch.
        sink->Print(1, std::strcmp(first, "size") == 0 ? "Fixing mirror copy of the $Secure::$SDS (size mismatch)."
                                                        : "Fixing mirror copy of the $Secure::$SDS (content mismatch).");
        if (fix && (st = m_record->Flush(nullptr, 0))) return API_ERR(log, st);
    }
    return api::OK;
}

} // namespace VORN
