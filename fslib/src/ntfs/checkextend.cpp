// The checker's $Extend step: the directory itself, its members $ObjId,
// $Quota and $Reparse (record flags, attributes, names and their entries)
// and the view indexes each member must carry.
#include "checktrace.h"
#include <cstring>
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfssecure.h"
#include "fslib/rangelist.h"

namespace VORN {

namespace {

constexpr uint32_t kExtend = 11;
// Both bits must be set in the record flags of a member. They are added to the flags already
// there, so the in-use bit and the others survive.
constexpr uint16_t kMemberFlags = 0x4 | 0x8;
// The mask picks the bits that are judged and the next constant gives their wanted state: bit 0
// clear, bits 1, 2 and 29 set. Bits outside the mask are left to the file.
constexpr uint32_t kAttributeMask = 0x20000007;
constexpr uint32_t kAttributeWanted = 0x20000006;
// The 66 bytes that stand before the name, and one 2-byte unit of the name.
constexpr uint32_t kFileNameMin = 68;
// Where a $FILE_NAME value keeps its own copy of the file attributes, which must agree with the
// one in the standard information.
constexpr uint32_t kFnAttributes = NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES;

// Copies without an ending zero and returns the number of units. There is no bound, so the
// caller's array must fit the text: the longest name here, "$Reparse", takes 8.
uint32_t Widen(const char* text, uint16_t* out) {
    uint32_t n = 0;
    for (; text[n]; ++n) out[n] = static_cast<uint8_t>(text[n]);
    return n;
}

// The value of a resident $FILE_NAME header whose name lies inside it, or null.
uint8_t* FileNameValue(uint8_t* h) {
    if (h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // The sum is made in 64 bits so that a huge length cannot wrap round and pass.
    if (length < kFileNameMin || uint64_t{at} + length > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    uint8_t* v = h + at;
    // The length byte counts 2-byte units: a name of 6 units needs 66 + 12 = 78 bytes of value.
    if (NTFS_FN_NAME + 2u * v[NTFS_FN_NAME_LENGTH] > length) return nullptr;
    return v;
}

// The name of a $FILE_NAME value as text.
const char* ValueName(CFileSystemNtfs* volume, const uint8_t* v, char* buffer) {
    // The name's length is one byte, so 255 units hold the longest it can state.
    uint16_t units[255];
    const uint32_t n = v[NTFS_FN_NAME_LENGTH];
    for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(v + NTFS_FN_NAME + 2 * i);
    return volume->NameToText(units, n, buffer);
}

bool HasIndexRoot(CFileRecord* file, const char* name) {
    uint16_t units[8];
    const uint32_t n = Widen(name, units);
    return file->FindAttribute(nullptr, nullptr, 0x90, units, n, nullptr, nullptr) != nullptr;
}

// Gives 0 when the index has no allocation or the attribute is resident. A small index held wholly
// in its root therefore adds nothing to the byte count.
uint64_t AllocationBytes(CFileRecord* file, const char* name) {
    uint16_t units[8];
    const uint32_t n = Widen(name, units);
    const uint8_t* a = file->FindAttribute(nullptr, nullptr, 0xA0, units, n, nullptr, nullptr);
    return a && a[NTFS_AH_NONRESIDENT] ? NtfsGet64(a + NTFS_AH_ALLOCATED_SIZE) : 0;
}

} // namespace

// Brings one member to a sound state: finds or creates its file, then mends flags, attributes,
// names and the entry in $Extend, in that order. *member is both input and output: it ends as 0
// when the file is missing and was not made. Without fix the function returns OK at the first
// finding in the file itself, with *member still set.
api::status_t CCheckNtfs::CheckExtendFile(uint32_t* member, CFileRecord* extend, CNtfsIndex* extendIndex,
                                          bool* changed) {
    // The member is told by the address of its field and not by the number in it, so this also
    // works while the number is 0.
    const char* name = member == &m_objIdRecord    ? "$ObjId"
                       : member == &m_quotaRecord  ? "$Quota"
                       : member == &m_reparseRecord ? "$Reparse"
                                                    : nullptr;
    if (!name) return CHK(api::ERR_INVALIDARG);
    uint16_t units[16];
    const uint32_t length = Widen(name, units);
    char hex[17], text[256];
    api::status_t st = api::OK;
    CFileRecord* file = nullptr;
    if (*member) {
        // A record that does not load or lacks the name counts as missing.
        file = TakeRecord(*member, &st);
        const uint8_t* b = file ? file->GetBase()->GetBuffer() : nullptr;
        if (file && (!b || !(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) ||
                     file->FindFileName(units, length) != api::OK)) {
            file->Release();
            file = nullptr;
        }
        if (!file) *member = 0;
    }
    if (file) {
        uint8_t* b = file->GetBase()->GetBuffer();
        U64ToHex(*member, hex);
        const uint16_t flags = NtfsGet16(b + NTFS_REC_FLAGS);
        if ((flags & kMemberFlags) != kMemberFlags) {
            *changed = true;
            m_sink->Print(1, "Fixing flags for file 0x%s \"%s\".", hex, name);
            // The later tests would run on a record that was not mended, so a run without fix
            // stops here with the one message.
            if (!m_fix) {
                file->Release();
                return api::OK;
            }
            NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(flags | kMemberFlags));
            file->GetBase()->SetDirty();
            file->MarkDirty();
        }
        uint32_t siLength = 0;
        // A member without standard information is not repaired here; it ends the step with an
        // error.
        uint8_t* si = file->StandardInfo(&siLength);
        if (!si) {
            file->Release();
            return CHK(api::ERR_INVALIDARG);
        }
        const uint32_t attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
        if ((attributes & kAttributeMask) != kAttributeWanted) {
            *changed = true;
            m_sink->Print(1, "Correcting minor errors in file 0x%s \"%s\".", hex, name);
            if (!m_fix) {
                file->Release();
                return api::OK;
            }
            // Clears the four judged bits and sets the three wanted ones. Attributes of 0x21
            // become 0x20 and then 0x20000026.
            const uint32_t fixed = (attributes & 0xDFFFFFF8u) | kAttributeWanted;
            NtfsPut32(si + NTFS_SI_ATTRIBUTES, fixed);
            file->GetBase()->SetDirty();
            file->MarkDirty();
            const uint8_t* cursor = nullptr;
            // The file's $FILE_NAME values repeat the attributes, so they are brought into line
            // with the value just stored.
            for (uint8_t* h = file->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
                 h = file->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
                uint8_t* v = FileNameValue(h);
                if (!v || NtfsGet32(v + kFnAttributes) == fixed) continue;
                NtfsPut32(v + kFnAttributes, fixed);
                // A name can lie in a subrecord, so the record to mark is looked up from the
                // header.
                if (CMftRecord* holder = file->Holder(h)) holder->SetDirty();
                // The entry's copy follows; a name the index lacks is added below.
                if (NtfsGet64(v + NTFS_FN_PARENT) == (kExtend | uint64_t{NtfsGet16(extend->GetBase()->GetBuffer() +
                                                                                   NTFS_REC_SEQUENCE)}
                                                                     << 48))
                    (void)extendIndex->UpdateFileName(v, false, v + NTFS_FN_DUP, nullptr, nullptr);
            }
        }
    } else {
        // A load that failed for want of memory also looks like a missing file. Without this test
        // a second member would be created beside one that may be intact.
        if (ShortOfMemory()) return CHK(api::ERR_NOMEMORY);
        *changed = true;
        m_sink->Print(1, "Creating \"%s\".", name);
        if (!m_fix) return api::OK;
        PrepareBuilders();
        uint32_t number = 0;
        if ((st = AllocateRecord(&number, 0, nullptr))) return CHK(st);
        file = GetFileRecord(number);
        if (!file) return CHK(api::ERR_NOMEMORY);
        // The last case can only be $Reparse, because other pointers were refused at the top.
        st = member == &m_objIdRecord  ? CreateObjId(file)
             : member == &m_quotaRecord ? CreateQuota(file)
                                        : CreateReparse(file);
        // *member is still 0 here, so the number of a half-built record does not reach
        // SetExtendRecords.
        if (st) {
            file->Release();
            return CHK(st);
        }
        // Kept (and written by the step's flush) until the step is done.
        file->MarkDirty();
        *member = number;
        U64ToHex(number, hex);
    }

    // Names: only names in $Extend stay; the last one must be indexed there.
    const uint64_t extendReference =
        kExtend | uint64_t{NtfsGet16(extend->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    // Points into the record at the last name that belongs to $Extend. It is reset at the start of
    // a pass, because a removal can move what it pointed at.
    uint8_t* good = nullptr;
    // A removal shifts the headers behind it, so the walk starts over instead of going on with an
    // old header and cursor. With names A, B and C where B has another parent, the first pass
    // removes B and the second ends with good at C. Each restart costs one name, so the loop ends.
    for (bool again = true; again;) {
        again = false;
        good = nullptr;
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = file->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = file->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            uint8_t* v = FileNameValue(h);
            // A value that cannot be read as a name is neither removed nor taken as the good one.
            if (!v) continue;
            if (NtfsGet64(v + NTFS_FN_PARENT) == extendReference) {
                good = v;
                continue;
            }
            *changed = true;
            m_sink->Print(1, "Removing incorrect name \"%s\" in file 0x%s.", ValueName(this, v, text), hex);
            if (!m_fix) {
                file->Release();
                return api::OK;
            }
            if ((st = file->RemoveFileNameValue(v))) {
                file->Release();
                return CHK(st);
            }
            again = true;
            break;
        }
    }
    // With no name left there is nothing to index the file under, and this is an error and not a
    // repair.
    if (!good) {
        file->Release();
        return CHK(api::ERR_INVALIDARG);
    }
    // A file reference keeps the record number in the low 48 bits and the sequence number in the
    // top 16. Record 25 with sequence 3 gives 0x0003000000000019.
    const uint64_t reference = *member | uint64_t{NtfsGet16(file->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    uint8_t key[2 * 255];
    const uint32_t keyUnits = good[NTFS_FN_NAME_LENGTH];
    std::memcpy(key, good + NTFS_FN_NAME, 2ull * keyUnits);
    NtfsCollation context = extendIndex->Context(true);
    context.caseSensitive = 0;
    // Starts as no match, so the file counts as not indexed unless the lookup sets 0.
    int32_t comparison = -1;
    uint8_t* entry = nullptr;
    if ((st = extendIndex->Lookup(key, keyUnits, &context, &comparison, &entry))) {
        file->Release();
        return CHK(st);
    }
    // An entry naming another record, or an earlier life of this one (a
    // member made again in its freed record), is as good as none: it is replaced.
    const bool stale = comparison == 0 && entry && NtfsGet64(entry + NTFS_IE_REFERENCE) != reference;
    if (comparison != 0 || stale) {
        *changed = true;
        m_sink->Print(1, "Adding file 0x%s \"%s\" to $Extend.", hex, ValueName(this, good, text));
        if (m_fix) {
            // The removal works from the position the lookup left in context, so nothing may touch
            // the index between the two. If it fails the insert is skipped, which avoids two
            // entries for one name.
            if (stale) st = extendIndex->RemoveEntry(&context);
            if (st == api::OK) st = extendIndex->InsertFileName(reference, good, true, nullptr);
        }
    }
    file->Release();
    return CHK(st);
}

// Refills $R of $Reparse from the files in m_reparseSet. It acts only when the index has no entry
// at all, so an index with even one entry is left as it stands.
api::status_t CCheckNtfs::ReenterReparsePoints(uint32_t reparseRecord, bool* changed) {
    if (!m_reparseSet.Count()) return api::OK;
    CNtfsReparse reparse(m_memMgr, this);
    api::status_t st = reparse.Load(reparseRecord);
    if (st) return CHK(st);
    // Entries are not checked one by one: only an index that lost them all
    // (made again empty) is refilled.
    uint8_t* first = nullptr;
    // Starting from null asks for the first entry; a null that comes back means the index is
    // empty.
    if ((st = reparse.GetIndex()->NextEntry(&first))) return CHK(st);
    if (first) return api::OK;
    char hex[17], self[17];
    U64ToHex(reparseRecord, self);
    uint32_t r = 0;
    for (bool more = m_reparseSet.FirstValue(&r); more && st == api::OK; more = m_reparseSet.NextValue(&r)) {
        if ((st = AskStop())) break;
        CFileRecord* file = TakeRecord(r, &st);
        if (!file) break;
        // Only files that still carry the point now (lost ones may be gone).
        const uint8_t* b = file->GetBase()->GetBuffer();
        // The tag is the first 4 bytes of the reparse point, and the index needs no more of the
        // value than that.
        uint8_t tag[4];
        uint64_t at = 0, read = 0;
        // The record must be in use, be a base record (its base reference is 0) and give the full
        // 4 bytes. Anything else in the set is passed over without an error.
        if ((NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) && NtfsGet64(b + NTFS_REC_BASE) == 0 &&
            file->ReadAttribute(0xC0, nullptr, 0, nullptr, &at, tag, sizeof(tag), &read) == api::OK &&
            read == sizeof(tag)) {
            *changed = true;
            m_sink->Print(1, "Inserting entry 0x%s in index %s:$R ($Reparse).", U64ToHex(r, hex), self);
            const uint64_t reference = r | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
            if (m_fix) st = reparse.Insert(NtfsGet32(tag), reference, nullptr);
        }
        file->Release();
    }
    if (st == api::OK && m_fix) st = reparse.GetIndex()->Flush();
    return st ? CHK(st) : api::OK;
}

// Makes sure $Extend has its index, then takes the three members in turn: file, view indexes,
// entries, and for $Reparse the refill. Changes are made in memory even in parts of a run without
// fix, and the records are then taken off the dirty list instead of flushed.
api::status_t CCheckNtfs::CheckExtend(bool* changed) {
    *changed = false;
    // Volumes below version 3.0 have no $Extend directory, so there is nothing to test.
    if (m_ntfsVersion < 0x300) return api::OK;
    api::status_t st = api::OK;
    CFileRecord* extend = TakeRecord(kExtend, &st);
    if (!extend) return CHK(st);
    const uint16_t i30[4] = {'$', 'I', '3', '0'};
    // The directory flag and the $I30 root are both needed; the lack of either one leads to the
    // repair.
    if (!extend->IsDirectory() || !extend->FindAttribute(nullptr, nullptr, 0x90, i30, 4, nullptr, nullptr)) {
        *changed = true;
        m_sink->Print(1, "Creating index $I30 in file $Extend.");
        PrepareBuilders();
        uint8_t root[16] = {};
        NtfsPut32(root + NTFS_IR_TYPE, 0x30);
        NtfsPut32(root + NTFS_IR_COLLATION, NTFS_COLLATE_FILE_NAME);
        NtfsPut32(root + NTFS_IR_BLOCK_SIZE, m_indexBlockBytes);
        root[NTFS_IR_BLOCK_UNITS] = m_clustersPerIndexBlock;
        // A directory whose root went missing keeps no stale allocation.
        st = extend->DeleteAttribute(0xA0, i30, 4, nullptr);
        if (st == api::OK) st = extend->DeleteAttribute(0xB0, i30, 4, nullptr);
        if (st == api::OK && !extend->FindAttribute(nullptr, nullptr, 0x90, i30, 4, nullptr, nullptr))
            st = extend->AddIndexRoot(root, false, false);
        uint8_t* b = extend->GetBase()->GetBuffer();
        NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) | NTFS_REC_DIRECTORY));
        extend->GetBase()->SetDirty();
        extend->MarkDirty();
        ++m_result.directories;
        // The repaired record is flushed before the index is loaded from it.
        if (st == api::OK && m_fix) st = extend->Flush(nullptr, 0);
        if (st) {
            extend->Release();
            return CHK(st);
        }
    }
    CNtfsIndex index(m_memMgr, this, CollateFileName, NTFS_FN_NAME);
    // From here on a failure stays in st and runs on to the common end, so that the index is
    // destroyed and the record released on every path.
    st = index.Load(extend, i30, 4);
    if (st == api::OK) st = LoadExtend(extend);
    // Each member, then the view indexes it must carry.
    struct View {
        const char* name;
        uint32_t collation;
        const char* message;
        bool countBytes;
    };
    // record points at the volume's own field, since CheckExtendFile tells the member by that
    // address and stores a new number through it. viewCount bounds the walk, as two of the members
    // fill only one of the two views.
    struct Member {
        uint32_t* record;
        const char* label;
        View views[2];
        uint32_t viewCount;
    };
    // The order inside $Quota matters: $Q must stay second, because the loop below knows it by k
    // == 1.
    const Member members[3] = {
        {&m_objIdRecord, "$ObjId", {{"$O", NTFS_COLLATE_ULONGS, "Creating index $O in $ObjId file 0x%s.", true}}, 1},
        {&m_quotaRecord,
         "$Quota",
         {{"$O", 0x11, "Creating index $O in $Quota file 0x%s.", false},
          {"$Q", NTFS_COLLATE_ULONG, "Creating index $Q in $Quota file 0x%s.", true}},
         2},
        {&m_reparseRecord, "$Reparse", {{"$R", NTFS_COLLATE_ULONGS, "Creating index $R in $Reparse file 0x%s.", true}}, 1},
    };
    for (const Member& m : members) {
        if (st) break;
        bool memberChanged = false;
        if ((st = CheckExtendFile(m.record, extend, &index, &memberChanged))) break;
        *changed |= memberChanged;
        if (!*m.record) continue; // missing, and not made without fix
        // CheckExtendFile has released its own hold on the file, and it may have just created the
        // record, so it is taken anew by number.
        CFileRecord* file = TakeRecord(*m.record, &st);
        if (!file) break;
        char hex[17];
        U64ToHex(*m.record, hex);
        for (uint32_t k = 0; k < m.viewCount && st == api::OK; ++k) {
            const View& v = m.views[k];
            if (!HasIndexRoot(file, v.name)) {
                *changed = true;
                m_sink->Print(1, v.message, hex);
                PrepareBuilders();
                // The root is added in memory without fix as well, so that the view can be loaded
                // and checked further down.
                if ((st = AddViewRoot(file, v.name, v.collation))) break;
                file->MarkDirty();
                ++m_result.directories;
                if (v.countBytes) m_result.directoryBytes += AllocationBytes(file, v.name);
            }
            // The entries of $O of $ObjId and of $Q, unless the folder pass
            // checked them; those of the others are not checked. A $O that
            // lists nothing while files carry object ids was made again after
            // the folder pass (the member rebuilt) and is checked once more.
            const bool objId = m.record == &m_objIdRecord, quota = m.record == &m_quotaRecord && k == 1;
            // $O of $Quota is neither objId nor quota and is skipped here. $O of $ObjId goes on
            // when it was not checked before, or when it was but the set still holds files.
            if ((!objId && !quota) || (quota && m_quotaChecked) || (objId && m_objIdChecked && !m_objIdSet.Count()))
                continue;
            uint16_t units[8];
            const uint32_t n = Widen(v.name, units);
            // Object ids are compared as 16-byte keys made of 32-bit numbers; the owner ids of $Q
            // are a single one of 4 bytes.
            CNtfsIndex view(m_memMgr, this, objId ? CollateUlongs : CollateUlong, objId ? 16 : 4);
            if ((st = view.Load(file, units, n))) break;
            bool viewChanged = false;
            if (objId) {
                uint8_t* first = nullptr;
                // On the second look an index with an entry is left alone. A failing read also
                // lands in this continue, and the loop's own test of st then ends it.
                if (m_objIdChecked && ((st = view.NextEntry(&first)) || first)) continue;
                // The set stays whole for that second look.
                CRangeList pending(m_memMgr);
                if (!pending.AddAll(m_objIdSet)) st = CHK(api::ERR_NOMEMORY);
                if (st == api::OK) st = view.CheckObjIdEntries(m_fix, m_sink, &pending, m.label, &viewChanged);
                m_objIdChecked = 1;
            } else {
                st = view.CheckDefaultQuota(m_fix, m_sink, m.label, &viewChanged);
                m_quotaChecked = 1;
            }
            *changed |= viewChanged;
            if (st == api::OK && m_fix) st = view.Flush();
        }
        if (st == api::OK && m.record == &m_reparseRecord) {
            bool refilled = false;
            // Comes after the view loop, which has made $R if it was missing; the refill needs the
            // index to exist.
            st = ReenterReparsePoints(*m.record, &refilled);
            *changed |= refilled;
        }
        if (st == api::OK && m_fix) st = file->Flush(nullptr, 0);
        if (!m_fix) file->DropFromDirtyList();
        file->Release();
    }
    if (st == api::OK && m_fix) {
        // The index root lies in the $Extend record, so flushing the index can still change that
        // record. The record is therefore flushed second.
        st = index.Flush();
        if (st == api::OK) st = extend->Flush(nullptr, 0);
    }
    // Passes on the numbers as they now stand, with new members in and missing ones as 0, also
    // when the step failed.
    SetExtendRecords(m_objIdRecord, m_quotaRecord, m_reparseRecord);
    if (!m_fix) extend->DropFromDirtyList();
    // The index was loaded from extend, so it goes before the record is released.
    index.Destroy();
    extend->Release();
    return CHK(st);
}

} // namespace VORN
