// The in-memory NTFS file: loading the base record, its attribute list and
// subrecords, and finding headers across them.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfswof.h"

namespace VORN {

// Presents one NTFS file whose attribute headers may be spread over a base record and several
// subrecords. Load reads the base record, then the attribute list if there is one, and checks the
// list before anything relies on it. Lookups go through FindAttribute: without a list they scan
// the base record, with one they pick an entry and ResolveEntry loads the subrecord it names,
// which stays cached until Close or ForgetSubrecord. Headers are returned as pointers into those
// record buffers, so they last no longer than the record and its layout do. OpenAttribute wraps a
// header in one of two reusable attribute objects.
api::status_t CFileRecord::Load(uint32_t number) {
    Close();
    if (api::status_t st = m_base.Load(number)) return st;
    if (NtfsGet64(m_base.GetBuffer() + NTFS_REC_BASE) != 0) {
        // A subrecord of another file: the object stays empty.
        if (api::ILog* log = GetLog()) log->Trace(9, "frecord", __LINE__);
        // Wipes the record's signature, so the buffer no longer passes for a valid file record.
        std::memset(m_base.GetBuffer(), 0, 4);
        return api::ERR_INCONSISTENT;
    }
    return LoadAttrList();
}

api::status_t CFileRecord::LoadAttrList() {
    if (m_list) return api::OK;
    const uint8_t* h = m_base.FindAttribute(nullptr, 0x20, nullptr, 0, nullptr);
    if (!h) return api::OK;
    void* p = m_memMgr->Alloc(sizeof(CAttrList), api::MEM_ZERO);
    if (!p) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    m_list = ::new (p) CAttrList(m_memMgr, m_volume);
    // m_list is already set while it loads. Lookups of type 0x20 still go to the base record, as
    // FindAttribute does not consult the list for that type.
    api::status_t st = m_list->Load(h, this);
    if (st == api::OK) st = CheckAttrList();
    // A list that failed to load or to pass the check is dropped at once; kept, it would steer
    // each later lookup through bad entries.
    if (st != api::OK) {
        m_list->~CAttrList();
        m_memMgr->Free(m_list);
        m_list = nullptr;
        return st;
    }
    return api::OK;
}

api::status_t CFileRecord::CheckAttrList() {
    // Entries must name records of this volume and no header twice (a
    // record's instance is unique), else moves would repoint or free
    // headers that other entries still name.
    api::ILog* log = GetLog();
    uint64_t count = 0;
    for (const uint8_t* e = m_list->Next(nullptr); e; e = m_list->Next(e)) ++count;
    if (count == 0) return api::OK;
    auto* keys = static_cast<uint64_t*>(m_memMgr->Alloc(count * sizeof(uint64_t), 0));
    if (!keys) return API_ERR(log, api::ERR_NOMEMORY);
    // Zero means the count is not known, and the upper bound is then not tested.
    const uint32_t records = m_volume->GetMftRecordsInUse();
    api::status_t st = api::OK;
    uint64_t n = 0;
    for (const uint8_t* e = m_list->Next(nullptr); e && st == api::OK; e = m_list->Next(e)) {
        const uint32_t number = NtfsGet32(e + NTFS_AL_RECORD);
        // The record number is 48 bits wide on disk. Numbers are handled here as 32 bits, so a
        // nonzero upper part is refused rather than cut off.
        if (NtfsGet16(e + NTFS_AL_RECORD + 4) != 0 || (records && number >= records)) st = API_ERR(log, api::ERR_INCONSISTENT);
        // Record and instance together identify a header: record 5, instance 3 becomes 0x50003.
        // The instance has 16 bits, so different pairs cannot share a key.
        keys[n++] = uint64_t{number} << 16 | NtfsGet16(e + NTFS_AL_INSTANCE);
    }
    if (st == api::OK) {
        // Sorting puts equal keys next to each other, so one pass over neighbours finds duplicates
        // anywhere in the list.
        std::sort(keys, keys + n);
        for (uint64_t i = 1; i < n && st == api::OK; ++i)
            if (keys[i] == keys[i - 1]) st = API_ERR(log, api::ERR_INCONSISTENT);
    }
    m_memMgr->Free(keys);
    return st;
}

void CFileRecord::DropSlot(CAttribute*& slot) {
    if (!slot) return;
    slot->~CAttribute();
    m_memMgr->Free(slot);
    slot = nullptr;
}

api::status_t CFileRecord::OpenAttribute(CAttribute** out, uint32_t type, const uint16_t* name, uint32_t nameLength,
                                         const uint16_t* instance, bool create, uint16_t flags, uint32_t reserve) {
    *out = nullptr;
    // Unnamed data has a slot of its own; all other attributes share m_other. Opening a second one
    // of those reinitializes the same object, so a pointer from an earlier call then describes the
    // new attribute.
    CAttribute*& slot = type == 0x80 && nameLength == 0 ? m_data : m_other;
    if (slot && slot->GetHeader() && slot->GetType() == type) {
        const uint8_t* h = slot->GetHeader();
        if (h[NTFS_AH_NAME_LENGTH] == nameLength &&
            (nameLength == 0 || std::memcmp(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET), name, 2 * nameLength) == 0)) {
            *out = slot;
            return api::OK;
        }
    }
    if (!slot) {
        void* p = m_memMgr->Alloc(sizeof(CAttribute), api::MEM_ZERO);
        if (!p) return API_ERR(GetLog(), api::ERR_NOMEMORY);
        slot = ::new (p) CAttribute(m_memMgr, m_volume);
    }
    // A fragmented attribute has one header per segment; asking for lowest VCN 0 selects its
    // first. Resident headers count as VCN 0.
    const uint64_t first = 0;
    const uint8_t* h = FindAttribute(nullptr, nullptr, type, name, nameLength, &first, instance);
    api::status_t st = api::OK;
    if (!h && create) {
        // An empty resident header, placed and found again inside one update.
        (void)m_volume->BeginUpdate();
        if (!slot->InitResident(type, nullptr, 0, reserve, name, nameLength, flags)) st = API_ERR(GetLog(), api::ERR_NOMEMORY);
        if (st == api::OK) st = slot->InsertInto(this);
        if (st == api::OK) {
            h = FindAttribute(nullptr, nullptr, type, name, nameLength, &first, nullptr);
            if (!h) {
                if (api::ILog* log = GetLog()) log->Trace(112, "frecord", __LINE__);
                st = api::ERR_INVALIDARG;
            }
        }
        // Called on failure as well, to balance BeginUpdate. The first error wins over the one
        // from closing the update.
        const api::status_t end = m_volume->EndUpdate();
        if (st == api::OK) st = end;
    }
    if (st == api::OK) st = h ? slot->Init(h, this, 0) : api::ERR_NOFILEEXISTS;
    // The slot goes even if it held another attribute before this call, so pointers from earlier
    // opens of this slot are dead after a failure.
    if (st != api::OK) {
        DropSlot(slot);
        return st;
    }
    *out = slot;
    return api::OK;
}

void CFileRecord::Close() {
    m_state &= ~NTFS_FR_NAMES_CHANGED;
    FreeWofState(m_memMgr, m_wof);
    m_wof = nullptr;
    m_dirtyLink.link.Unlink();
    // The attribute objects refer to headers inside the record buffers, so they are destroyed
    // before the subrecords are freed.
    DropSlot(m_data);
    DropSlot(m_other);
    if (m_list) {
        m_list->~CAttrList();
        m_memMgr->Free(m_list);
        m_list = nullptr;
    }
    for (uint32_t i = 0; i < m_subrecordCount; ++i) {
        m_subrecords[i]->~CMftRecord();
        m_memMgr->Free(m_subrecords[i]);
    }
    if (m_subrecords) m_memMgr->Free(m_subrecords);
    m_subrecords = nullptr;
    m_subrecordCount = m_subrecordCapacity = 0;
    m_base.ClearDirty();
}

api::status_t CFileRecord::ReserveSubrecordSlot() {
    if (m_subrecordCount < m_subrecordCapacity) return api::OK;
    // Capacity runs 4, 8, 16 and so on. Just the pointer array moves; the records keep their
    // addresses, so headers found earlier stay valid.
    const uint32_t capacity = m_subrecordCapacity ? 2 * m_subrecordCapacity : 4;
    auto** grown = static_cast<CMftRecord**>(m_memMgr->Alloc(sizeof(CMftRecord*) * capacity, 0));
    if (!grown) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    if (m_subrecordCount) std::memcpy(grown, m_subrecords, sizeof(CMftRecord*) * m_subrecordCount);
    if (m_subrecords) m_memMgr->Free(m_subrecords);
    m_subrecords = grown;
    m_subrecordCapacity = capacity;
    return api::OK;
}

// Looks at the cached subrecords without reading the volume. The base record is not among them, so
// its number gives null.
CMftRecord* CFileRecord::FindLoadedSubrecord(uint32_t number) const {
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (m_subrecords[i]->GetNumber() == number) return m_subrecords[i];
    return nullptr;
}

void CFileRecord::ForgetSubrecord(CMftRecord* record) {
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (m_subrecords[i] == record) {
            // Closes the gap and keeps the order: with five records and i = 1, three pointers move
            // down. Header pointers into the forgotten record die with it.
            std::memmove(m_subrecords + i, m_subrecords + i + 1, sizeof(CMftRecord*) * (m_subrecordCount - i - 1));
            --m_subrecordCount;
            record->~CMftRecord();
            m_memMgr->Free(record);
            return;
        }
}

api::status_t CFileRecord::GetSubrecord(uint32_t number, CMftRecord** out) {
    *out = nullptr;
    if (number == m_base.GetNumber()) {
        *out = &m_base;
        return api::OK;
    }
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (m_subrecords[i]->GetNumber() == number) {
            *out = m_subrecords[i];
            return api::OK;
        }
    api::ILog* log = GetLog();
    // The slot is reserved before the record is read, so storing the pointer at the end cannot
    // fail and leak the record.
    if (api::status_t st = ReserveSubrecordSlot()) return st;
    void* p = m_memMgr->Alloc(sizeof(CMftRecord), api::MEM_ZERO);
    if (!p) return API_ERR(log, api::ERR_NOMEMORY);
    auto* record = ::new (p) CMftRecord(m_memMgr, m_volume);
    api::status_t st = record->Load(number);
    // A subrecord must name this file as its base.
    if (st == api::OK && static_cast<uint32_t>(NtfsGet64(record->GetBuffer() + NTFS_REC_BASE)) != m_base.GetNumber())
        st = API_ERR(log, api::ERR_INCONSISTENT);
    // A record that fails to load or belongs to another file never enters the array, so a later
    // call for that number reads it again.
    if (st != api::OK) {
        record->~CMftRecord();
        m_memMgr->Free(record);
        return st;
    }
    m_subrecords[m_subrecordCount++] = record;
    *out = record;
    return api::OK;
}

uint8_t* CFileRecord::ResolveEntry(const uint8_t* entry) {
    const uint32_t number = NtfsGet32(entry + NTFS_AL_RECORD);
    const uint32_t type = NtfsGet32(entry + NTFS_AL_TYPE);
    const uint16_t instance = NtfsGet16(entry + NTFS_AL_INSTANCE);
    CMftRecord* record = nullptr;
    uint8_t* h = nullptr;
    if (GetSubrecord(number, &record) == api::OK) {
        // The name length is a single byte, so 255 units hold any name. Copying also gives the
        // search an aligned array, whatever offset the name has in the entry.
        uint16_t name[255];
        const uint32_t units = entry[NTFS_AL_NAME_LENGTH];
        std::memcpy(name, entry + entry[NTFS_AL_NAME_OFFSET], 2 * units);
        // The instance picks the exact header when a record holds several of the same type and
        // name.
        h = record->FindAttribute(nullptr, type, name, units, &instance);
    }
    if (!h)
        if (api::ILog* log = GetLog())
            log->Print(api::LOG_W, 0, "No attribute was found in subrecord r=%x of record r=%x, type %x, Id %x", number,
                       GetNumber(), type, instance);
    return h;
}

uint8_t* CFileRecord::FindAttribute(const uint8_t* previous, const uint8_t** cursor, uint32_t type, const uint16_t* name,
                                    uint32_t nameLength, const uint64_t* lowestVcn, const uint16_t* instance) {
    // The attribute list itself is looked up in the base record even when a list is loaded. This
    // branch continues from previous and leaves cursor alone; the list branch below does the
    // reverse.
    if (!m_list || type == 0x20) {
        for (uint8_t* h = m_base.FindAttribute(previous, type, name, nameLength, instance); h;
             h = m_base.FindAttribute(h, type, name, nameLength, instance)) {
            const uint64_t low = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_LOWEST_VCN) : 0;
            if (!lowestVcn || *lowestVcn == low) return h;
        }
        return nullptr;
    }
    const uint8_t* start = cursor ? *cursor : nullptr;
    const uint8_t* entry = m_list->Find(start, type, name, nameLength, lowestVcn, instance);
    // Stored before the entry is resolved, so a null result with a non-null cursor means an entry
    // whose header was not found, and the walk can go on. A null cursor marks the end, and passing
    // it back in starts over.
    if (cursor) *cursor = entry;
    return entry ? ResolveEntry(entry) : nullptr;
}

// Finds the owner by address: the header must lie within a loaded record's buffer. A header in a
// buffer of its own, not yet inserted, yields null.
CMftRecord* CFileRecord::Holder(const uint8_t* header) {
    const uint32_t size = m_volume->GetRecordSize();
    auto holds = [&](CMftRecord* r) {
        const uint8_t* b = r->GetBuffer();
        return b && header >= b && header < b + size;
    };
    if (holds(&m_base)) return &m_base;
    for (uint32_t i = 0; i < m_subrecordCount; ++i)
        if (holds(m_subrecords[i])) return m_subrecords[i];
    return nullptr;
}

api::status_t CFileRecord::RemoveAttributeHeader(uint8_t* header, const uint8_t* entry) {
    CMftRecord* record = Holder(header);
    if (!record || !record->RemoveAttribute(header, &m_base)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The list entry goes with its header, so that no entry is left naming a freed header. Without
    // a list there is no entry to delete.
    if (entry && m_list && !m_list->DeleteEntry(entry)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    return api::OK;
}

api::status_t CFileRecord::RemoveAttributes(uint32_t type, const uint16_t* name, uint32_t nameLength) {
    if (!m_list || type == 0x20) {
        // Each pass searches from the start, because removing a header leaves the old pointer
        // unfit to continue from.
        while (uint8_t* h = m_base.FindAttribute(nullptr, type, name, nameLength, nullptr))
            if (api::status_t st = RemoveAttributeHeader(h, nullptr)) return st;
        return api::OK;
    }
    // Both branches below delete the entry or return an error, so the search from the start comes
    // to an end.
    while (const uint8_t* entry = m_list->Find(nullptr, type, name, nameLength, nullptr, nullptr)) {
        uint8_t* h = ResolveEntry(entry);
        // An entry without its header goes all the same.
        if (h) {
            if (api::status_t st = RemoveAttributeHeader(h, entry)) return st;
        } else if (!m_list->DeleteEntry(entry)) {
            return API_ERR(GetLog(), api::ERR_INVALIDARG);
        }
    }
    return api::OK;
}

uint8_t* CFileRecord::FindAttributeForVcn(uint32_t type, const uint16_t* name, uint32_t nameLength, uint32_t vcn,
                                          const uint16_t* instance) {
    api::ILog* log = GetLog();
    if (!m_list || type == 0x20) {
        uint8_t* h = FindAttribute(nullptr, nullptr, type, name, nameLength, nullptr, instance);
        if (h && !h[NTFS_AH_NONRESIDENT] && vcn != 0 && log)
            log->Print(api::LOG_W, 0, "Request for nonzero Vcn %x of resident attribute %x in subrecord %x of record r=%x",
                       vcn, type, GetNumber(), GetNumber());
        // The base record holds the only segment; the caller judges its VCN range.
        return h;
    }
    // The instance selects just the starting entry. The walk below passes none, since later
    // segments carry their own instance numbers.
    const uint8_t* entry = m_list->Find(nullptr, type, name, nameLength, nullptr, instance);
    if (!entry) {
        if (log) log->Print(api::LOG_W, 0, "Can't find entry for attribute %x in primary record r=%x", type, GetNumber());
        return nullptr;
    }
    // The last entry of the attribute whose segment starts at or below vcn.
    for (const uint8_t* e = m_list->Find(entry, type, name, nameLength, nullptr, nullptr); e;
         e = m_list->Find(e, type, name, nameLength, nullptr, nullptr)) {
        // Relies on the entries being in ascending VCN order. With segments starting at 0, 100 and
        // 250, VCN 120 moves on to the one at 100 and stops at 250.
        if (NtfsGet64(e + NTFS_AL_LOWEST_VCN) > vcn) break;
        entry = e;
    }
    const uint32_t number = NtfsGet32(entry + NTFS_AL_RECORD);
    CMftRecord* record = nullptr;
    if (GetSubrecord(number, &record) != api::OK) {
        if (log) log->Print(api::LOG_W, 0, "Can't load subrecord %x of record r=%x", number, GetNumber());
        return nullptr;
    }
    const uint16_t entryInstance = NtfsGet16(entry + NTFS_AL_INSTANCE);
    uint8_t* h = record->FindAttribute(nullptr, type, name, nameLength, &entryInstance);
    if (!h) {
        if (log) log->Print(api::LOG_W, 0, "Can't find attribute %x in subrecord %x of record r=%x", type, number, GetNumber());
        return nullptr;
    }
    if (!h[NTFS_AH_NONRESIDENT]) {
        // A nonzero VCN in a resident attribute is logged, yet the header is still returned.
        if (vcn != 0 && log)
            log->Print(api::LOG_W, 0, "Request for nonzero Vcn %x of resident attribute %x in subrecord %x of record r=%x",
                       vcn, type, number, GetNumber());
        return h;
    }
    const uint64_t low = NtfsGet64(h + NTFS_AH_LOWEST_VCN), high = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
    // The entry gave just the start of the segment; the header settles whether it reaches vcn. For
    // a segment of 100 to 249, VCN 260 is refused. A highest VCN of all ones marks a segment
    // without clusters.
    if (vcn < low || high == ~uint64_t{0} || vcn > high) {
        if (log)
            log->Print(api::LOG_W, 0, "NonResident attribute %x does not contains Vcn %x in question [%x-%x]", type, vcn,
                       static_cast<uint32_t>(low), static_cast<uint32_t>(high));
        return nullptr;
    }
    return h;
}

} // namespace VORN
