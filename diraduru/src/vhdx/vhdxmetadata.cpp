// VHDX metadata table and item values.
#include "vhdx/vhdxmetadata.h"
#include <cstring>
#include "api/memory.h"
#include "api/trace.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

namespace {

// The flags a known item must have. They serve in both directions: IsValidEntry compares entries
// from disk with them, and WriteItem takes the flags of a new entry from them.
struct KnownItem {
    const GuidBytes* guid;
    bool isUser, isVirtualDisk, isRequired;
};
// WriteItem creates only the items listed here. Others may stand in an existing table as long as
// they are not marked as required.
const KnownItem kKnown[] = {
    {&GUID_FILE_PARAMETERS, false, false, true},      {&GUID_VIRTUAL_DISK_SIZE, false, true, true},
    {&GUID_PAGE83_DATA, false, true, true},           {&GUID_LOGICAL_SECTOR_SIZE, false, true, true},
    {&GUID_PHYSICAL_SECTOR_SIZE, false, true, true},  {&GUID_PARENT_LOCATOR, false, false, true},
};

// Entry i of the table; the table is 64 KiB, so 2047 entries at most.
constexpr uint32_t kMaxEntries = (METADATA_TABLE_SIZE - sizeof(MetadataTableHeader)) / sizeof(MetadataTableEntry);
// Gives the file offset, not one inside the region. With a 32-byte header and 32-byte entries,
// index 2 is at region + 96. The index is not checked here; ReadEntry and WriteEntry do that.
uint64_t EntryAt(uint64_t region, uint32_t index) {
    return region + sizeof(MetadataTableHeader) + uint64_t(sizeof(MetadataTableEntry)) * index;
}

} // namespace

// Each output may be null if the caller has no use for it. For an unknown identifier the outputs
// keep their former values.
bool LookupKnownMetadataItem(const uint8_t* guid, bool* isUser, bool* isVirtualDisk, bool* isRequired) {
    if (!guid) return false;
    for (const KnownItem& k : kKnown)
        if (GuidEqual(k.guid->b, guid)) {
            if (isUser) *isUser = k.isUser;
            if (isVirtualDisk) *isVirtualDisk = k.isVirtualDisk;
            if (isRequired) *isRequired = k.isRequired;
            return true;
        }
    return false;
}

// Checks one entry by itself; whether its value ends inside the region or overlaps another is left
// to the allocator in Load.
bool MetadataManager::IsValidEntry(const MetadataTableEntry& e) {
    if (e.length > METADATA_REGION_SIZE || e.offset < METADATA_TABLE_SIZE) return false;
    bool user = false, disk = false, required = false;
    // An unknown item can be passed over unless it is marked as required, because then the disk
    // can't be understood without it.
    if (!LookupKnownMetadataItem(e.guid, &user, &disk, &required)) return (e.flags & METADATA_IS_REQUIRED) == 0;
    // For known items the user and virtual disk flags must match the table above. The required
    // flag is not compared.
    return ((e.flags & METADATA_IS_USER) != 0) == user && ((e.flags & METADATA_IS_VIRTUAL_DISK) != 0) == disk;
}

// Must run before the other methods, as it sets the file and region. It also rebuilds m_alloc, the
// in-memory picture of which parts of the region are taken; the table itself is not cached.
api::status_t MetadataManager::Load(api::IFile* file, uint64_t regionOffset, bool create) {
    if (!file || regionOffset % MIB) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_region = regionOffset;
    m_alloc.ReleaseAll();
    api::status_t st = api::OK;
    // Creating writes just a header with an entry count of zero. The code below then reads it back
    // like that of an existing disk.
    if (create) {
        MetadataTableHeader h{};
        h.signature = SIGNATURE_METADATA;
        st = WriteHeader(&h);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // The allocator counts from the start of the region, like the offsets in the entries.
    // Reserving the table's range first keeps values from being placed over it.
    st = m_alloc.SetWindow(0, METADATA_REGION_SIZE);
    if (st == api::OK) st = m_alloc.Reserve(0, METADATA_TABLE_SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    MetadataTableHeader h;
    st = ReadHeader(&h);
    if (st != api::OK) return API_ERR(m_log, st);
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        MetadataTableEntry e;
        st = ReadEntry(i, &e);
        if (st != api::OK) return API_ERR(m_log, st);
        // Values outside the region or over each other are refused here.
        st = m_alloc.Reserve(e.offset, e.length);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

// The header is read from the file at each call. The limit on the count is checked here, so loops
// over entryCount have a bound even on a damaged disk.
api::status_t MetadataManager::ReadHeader(MetadataTableHeader* header) {
    if (!m_file || !header) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Read(&m_region, header, sizeof(*header));
    if (st != api::OK) return API_ERR(m_log, st);
    if (header->signature != SIGNATURE_METADATA || header->entryCount >= TABLE_ENTRY_LIMIT)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// Applies the same checks as ReadHeader before writing, so it doesn't store a header that could
// not be read back.
api::status_t MetadataManager::WriteHeader(const MetadataTableHeader* header) {
    if (!m_file || !header || header->signature != SIGNATURE_METADATA || header->entryCount >= TABLE_ENTRY_LIMIT)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Write(&m_region, header, sizeof(*header));
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t MetadataManager::GetEntryCount(uint32_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    MetadataTableHeader h;
    const api::status_t st = ReadHeader(&h);
    if (st != api::OK) return API_ERR(m_log, st);
    *count = h.entryCount;
    return api::OK;
}

// Reads the header again to check the index, so each entry costs two reads. An invalid entry is an
// error, and searches that come across it fail too.
api::status_t MetadataManager::ReadEntry(uint32_t index, MetadataTableEntry* entry) {
    if (!entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t count = 0;
    api::status_t st = GetEntryCount(&count);
    if (st != api::OK) return API_ERR(m_log, st);
    if (index >= count) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = EntryAt(m_region, index);
    st = m_file->Read(&at, entry, sizeof(*entry));
    if (st != api::OK) return API_ERR(m_log, st);
    if (!IsValidEntry(*entry)) return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// An index equal to the count is allowed and is how AddEntry appends. Such an entry stays out of
// sight until the count in the header is raised.
api::status_t MetadataManager::WriteEntry(uint32_t index, const MetadataTableEntry* entry) {
    if (!entry || !IsValidEntry(*entry)) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t count = 0;
    api::status_t st = GetEntryCount(&count);
    if (st != api::OK) return API_ERR(m_log, st);
    // Slots past the table would land on item values.
    if (index > count || index >= kMaxEntries) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = EntryAt(m_region, index);
    st = m_file->Write(&at, entry, sizeof(*entry));
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// The entry goes to the first free slot before the header counts it. If the second step fails, the
// slot lies past the count and is ignored.
api::status_t MetadataManager::AddEntry(const MetadataTableEntry* entry) {
    MetadataTableHeader h;
    api::status_t st = ReadHeader(&h);
    if (st == api::OK) st = WriteEntry(h.entryCount, entry);
    if (st != api::OK) return API_ERR(m_log, st);
    ++h.entryCount;
    st = WriteHeader(&h);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// A missing item is no error here: the call returns OK with *found false. If an identifier occurs
// twice, the first entry is the one reported.
api::status_t MetadataManager::FindItem(const uint8_t* guid, uint32_t* index, bool* found) {
    if (!guid || !index || !found) return API_ERR(m_log, api::ERR_INVALIDARG);
    *found = false;
    uint32_t count = 0;
    api::status_t st = GetEntryCount(&count);
    if (st != api::OK) return API_ERR(m_log, st);
    for (uint32_t i = 0; i < count; ++i) {
        MetadataTableEntry e;
        st = ReadEntry(i, &e);
        if (st != api::OK) return API_ERR(m_log, st);
        if (GuidEqual(e.guid, guid)) {
            *index = i;
            *found = true;
            return api::OK;
        }
    }
    return api::OK;
}

api::status_t MetadataManager::FindEntry(const uint8_t* guid, uint32_t* index, MetadataTableEntry* entry) {
    bool found = false;
    api::status_t st = FindItem(guid, index, &found);
    if (st != api::OK) return API_ERR(m_log, st);
    // Returned without API_ERR, since a missing item is an ordinary answer. GetItemLength,
    // ReadItem and WriteItem pass the status on or compare it, so this code must arrive unchanged.
    if (!found) return api::ERR_NOMATCH;
    st = ReadEntry(*index, entry);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t MetadataManager::GetItemLength(const uint8_t* guid, uint32_t* length) {
    if (!length) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t index = 0;
    MetadataTableEntry e;
    const api::status_t st = FindEntry(guid, &index, &e);
    if (st != api::OK) return st;
    *length = e.length;
    return api::OK;
}

// The value is read whole or not at all: a buffer that is too small is refused, and *length is not
// set then. GetItemLength tells the size needed.
api::status_t MetadataManager::ReadItem(const uint8_t* guid, uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    if (!buffer || capacity == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t index = 0;
    MetadataTableEntry e;
    api::status_t st = FindEntry(guid, &index, &e);
    if (st != api::OK) return st;
    if (capacity < e.length) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Offsets in entries count from the start of the region, so the region's place in the file is
    // added for each access.
    const uint64_t at = m_region + e.offset;
    st = m_file->Read(&at, buffer, e.length);
    if (st != api::OK) return API_ERR(m_log, st);
    if (length) *length = e.length;
    return api::OK;
}

// Reserves room in memory only; the file is not touched. The caller has to give the range back if
// a later step fails.
api::status_t MetadataManager::PlaceValue(uint32_t length, uint32_t* offset) {
    uint64_t at = 0;
    const api::status_t st = m_alloc.Allocate(length, &at, false);
    if (st != api::OK) return API_ERR(m_log, st);
    // The offset must fit the 32-bit field of an entry. The range was already taken at this point,
    // so it is released again before the error.
    if (at + length > 0xFFFFFFFFull) {
        (void)m_alloc.Free(at, length);
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    *offset = static_cast<uint32_t>(at);
    return api::OK;
}

// Has three ways: overwrite a value of equal length in place, move a value whose length changes,
// or add an item that is not yet there. An empty value is refused.
api::status_t MetadataManager::WriteItem(const uint8_t* guid, const uint8_t* data, uint32_t length) {
    if (!guid || !data || length == 0 || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t index = 0;
    MetadataTableEntry e{};
    api::status_t st = FindEntry(guid, &index, &e);
    if (st != api::OK && st != api::ERR_NOMATCH) return st;
    if (st == api::OK) {
        if (e.length == length) {
            const uint64_t at = m_region + e.offset;
            st = m_file->Write(&at, data, length);
            if (st != api::OK) return API_ERR(m_log, st);
            return api::OK;
        }
        st = m_alloc.Free(e.offset, e.length);
        if (st != api::OK) return API_ERR(m_log, st);
        uint32_t offset = 0;
        st = PlaceValue(length, &offset);
        if (st == api::OK) {
            const uint64_t at = m_region + offset;
            // A copy keeps identifier and flags and changes just place and length. e itself must
            // stay as read, because the code after a failure needs the old range.
            MetadataTableEntry moved = e;
            moved.offset = offset;
            moved.length = length;
            st = m_file->Write(&at, data, length);
            if (st == api::OK) st = WriteEntry(index, &moved);
            if (st == api::OK) return api::OK;
            (void)m_alloc.Free(offset, length);
        }
        // The table on disk still names the old value: hold its range again.
        (void)m_alloc.Reserve(e.offset, e.length);
        return API_ERR(m_log, st);
    }
    // A new entry needs its flags, and these are known only for listed items. Existing unknown
    // items can still be rewritten above.
    bool user = false, disk = false, required = false;
    if (!LookupKnownMetadataItem(guid, &user, &disk, &required)) return API_ERR(m_log, api::ERR_INVALIDARG);
    std::memcpy(e.guid, guid, 16);
    e.length = length;
    e.flags = (user ? METADATA_IS_USER : 0) | (disk ? METADATA_IS_VIRTUAL_DISK : 0) |
              (required ? METADATA_IS_REQUIRED : 0);
    e.reserved = 0;
    st = PlaceValue(length, &e.offset);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t at = m_region + e.offset;
    st = m_file->Write(&at, data, length);
    // The value is stored first, then the entry, then the count inside AddEntry. The table thus
    // doesn't name a new value before it has been written.
    if (st == api::OK) st = AddEntry(&e);
    // The item was not added, so its range becomes free for later values.
    if (st != api::OK) {
        (void)m_alloc.Free(e.offset, length);
        return API_ERR(m_log, st);
    }
    return api::OK;
}

// Deleting an item that isn't there succeeds with *found false, so callers can tell the two cases
// apart without an error.
api::status_t MetadataManager::DeleteItem(const uint8_t* guid, bool* found) {
    if (!found) return API_ERR(m_log, api::ERR_INVALIDARG);
    *found = false;
    uint32_t index = 0;
    MetadataTableEntry gone;
    api::status_t st = FindEntry(guid, &index, &gone);
    if (st == api::ERR_NOMATCH) return api::OK;
    if (st != api::OK) return st;
    MetadataTableHeader h;
    st = ReadHeader(&h);
    // Closes the gap by moving later entries down one slot, which keeps their order. With 5
    // entries and index 1, slots 2, 3 and 4 go to 1, 2 and 3. A failed ReadHeader above skips the
    // loop through st.
    for (uint32_t i = index + 1; st == api::OK && i < h.entryCount; ++i) {
        MetadataTableEntry e;
        st = ReadEntry(i, &e);
        if (st == api::OK) st = WriteEntry(i - 1, &e);
    }
    if (st != api::OK) return API_ERR(m_log, st);
    // The last slot still holds its old entry, but it now lies past the count and is ignored.
    --h.entryCount;
    st = WriteHeader(&h);
    // The range is released only after the header on disk has been updated. The bytes of the value
    // stay in the file until something else is placed there.
    if (st == api::OK) st = m_alloc.Free(gone.offset, gone.length);
    if (st != api::OK) return API_ERR(m_log, st);
    *found = true;
    return api::OK;
}

} // namespace diraduru::VHDX
