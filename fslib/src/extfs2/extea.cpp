// Extended attributes of ext inodes: the entry list in the inode's spare
// area behind i_extra_isize and the one attribute block named by
// i_file_acl, which several inodes may share through its reference count.
// Listing and reading walk the inode area first, then the block; setting
// replaces in place when the value fits, else moves the attribute by the
// placement rule (the inode when it has room, else the block).
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/extenum.h"
#include "fslib/extinode.h"

namespace VORN::ExtFS2 {

namespace {

constexpr uint32_t kHeaderSize = 32;      // attribute block header
constexpr uint32_t kEntryFixed = 16;      // entry without its name
constexpr uint32_t kInodeFileAclHigh = 0x76;
constexpr uint32_t kIndexNone = 64;

struct Prefix {
    uint8_t index;
    const char* text;
};
// The order in which a name's prefix is looked for when storing it.
constexpr Prefix kPrefixes[] = {
    {1, "user."},    {2, "system.posix_acl_access"}, {3, "system.posix_acl_default"}, {4, "trusted."},
    {6, "security."}, {8, "system.richacl"},          {7, "system."},                  {9, "encrypted."},
};

const char* EaPrefix(uint32_t index) {
    for (const Prefix& p : kPrefixes)
        if (p.index == index) return p.text;
    return "";
}

uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }
uint32_t EntrySize(uint32_t nameLength) { return Round4(kEntryFixed + nameLength); }

// Where attributes live: the entries from first, values counted from base,
// nothing beyond end.
struct Place {
    uint8_t* base = nullptr;
    uint8_t* first = nullptr;
    uint8_t* end = nullptr;
    bool inode = false;
};

// One entry as read, checked against its place.
struct Entry {
    uint8_t* at;
    uint32_t nameLength, index, valueOffset, valueSize;
    const char* name;
    uint8_t* value;
};

// The entry at p, or false at the end of the list or on an entry that does
// not fit its place (a damaged list ends there).
bool ReadEntry(const Place& place, uint8_t* p, Entry* e) {
    if (p + 4 > place.end || ExtGet<uint32_t>(p, 0) == 0) return false;
    if (p + kEntryFixed > place.end) return false;
    e->at = p;
    e->nameLength = p[0];
    e->index = p[1];
    e->valueOffset = ExtGet<uint16_t>(p, 2);
    e->valueSize = ExtGet<uint32_t>(p, 8);
    e->name = reinterpret_cast<const char*>(p + kEntryFixed);
    if (p + EntrySize(e->nameLength) > place.end) return false;
    // Values held in other inodes (ea_inode) are not followed.
    if (ExtGet<uint32_t>(p, 4) != 0) return false;
    const uint64_t span = uint64_t(place.end - place.base);
    if (e->valueOffset > span || e->valueSize > span - e->valueOffset) return false;
    e->value = place.base + e->valueOffset;
    return true;
}

uint8_t* Next(const Entry& e) { return e.at + EntrySize(e.nameLength); }

uint32_t EntryHash(const Entry& e) {
    return ExtAttrHash(reinterpret_cast<const uint8_t*>(e.name), e.nameLength, e.value, e.valueSize);
}

// Order of entries in a block: index, name length, name bytes.
int Compare(uint32_t index, uint32_t length, const char* name, const Entry& e) {
    if (index != e.index) return index < e.index ? -1 : 1;
    if (length != e.nameLength) return length < e.nameLength ? -1 : 1;
    return std::memcmp(name, e.name, length);
}

struct Split {
    uint32_t index;
    const char* stored;
    uint32_t length;
};

Split SplitName(const char* name, uint32_t length) {
    for (const Prefix& p : kPrefixes) {
        const uint32_t n = uint32_t(std::strlen(p.text));
        if (length >= n && std::memcmp(name, p.text, n) == 0) return {p.index, name + n, length - n};
    }
    return {kIndexNone, name, length};
}

// End of the entry list and the lowest value offset of a place.
void Measure(const Place& place, uint8_t** listEnd, uint32_t* lowest) {
    uint8_t* p = place.first;
    *lowest = uint32_t(place.end - place.base);
    Entry e{};
    while (ReadEntry(place, p, &e)) {
        if (e.valueSize && e.valueOffset < *lowest) *lowest = e.valueOffset;
        p = Next(e);
    }
    *listEnd = p;
}

// Takes the entry out of its place: the later entries move over it and
// the values below its value move up to stay packed.
void RemoveEntry(const Place& place, const Entry& victim) {
    uint8_t* listEnd = nullptr;
    uint32_t lowest = 0;
    Measure(place, &listEnd, &lowest);
    const uint32_t gone = Round4(victim.valueSize);
    if (victim.valueSize) {
        uint8_t* low = place.base + lowest;
        std::memmove(low + gone, low, victim.valueOffset - lowest);
        std::memset(low, 0, gone);
        Entry e{};
        for (uint8_t* p = place.first; ReadEntry(place, p, &e); p = Next(e))
            if (e.at != victim.at && e.valueSize && e.valueOffset < victim.valueOffset)
                ExtPut<uint16_t>(e.at, 2, uint16_t(e.valueOffset + gone));
    }
    const uint32_t size = EntrySize(victim.nameLength);
    uint8_t* after = victim.at + size;
    std::memmove(victim.at, after, listEnd - after);
    std::memset(listEnd - size, 0, size);
}

// Room for one more entry of nameLength with valueSize bytes (4 more for
// the list's end, and in the inode 4 more kept free unless tight: inline
// data may fill the inode to the list's end, as the kernel counts it).
bool Fits(const Place& place, uint32_t nameLength, uint32_t valueSize, bool tight = false) {
    uint8_t* listEnd = nullptr;
    uint32_t lowest = 0;
    Measure(place, &listEnd, &lowest);
    const int64_t gap = int64_t(place.base - listEnd) + lowest;
    return gap >= int64_t(EntrySize(nameLength)) + Round4(valueSize) + (place.inode && !tight ? 8 : 4);
}

// Writes a new entry into a place with room (checked by Fits): in the block
// at its sorted position, in the inode at the end of the list.
void InsertEntry(const Place& place, const Split& name, const void* value, uint32_t valueSize) {
    uint8_t* listEnd = nullptr;
    uint32_t lowest = 0;
    Measure(place, &listEnd, &lowest);
    uint8_t* at = listEnd;
    if (!place.inode) {
        Entry e{};
        for (uint8_t* p = place.first; ReadEntry(place, p, &e); p = Next(e))
            if (Compare(name.index, name.length, name.stored, e) < 0) {
                at = p;
                break;
            }
    }
    const uint32_t size = EntrySize(name.length);
    std::memmove(at + size, at, listEnd - at);
    std::memset(at, 0, size);
    const uint32_t offset = lowest - Round4(valueSize);
    at[0] = uint8_t(name.length);
    at[1] = uint8_t(name.index);
    ExtPut<uint16_t>(at, 2, uint16_t(valueSize ? offset : 0));
    ExtPut<uint32_t>(at, 8, valueSize);
    std::memcpy(at + kEntryFixed, name.stored, name.length);
    std::memset(place.base + offset, 0, Round4(valueSize));
    std::memcpy(place.base + offset, value, valueSize);
    if (!place.inode) {
        Entry e{};
        if (ReadEntry(place, at, &e)) ExtPut<uint32_t>(at, 12, EntryHash(e));
    }
}

} // namespace

// --- places --------------------------------------------------------------------------------------

bool CExtFsInode::InodeEaPlace(void* out) {
    auto* place = static_cast<Place*>(out);
    if (!ExtGet<uint32_t>(m_rawSb, EXT_SB_REV_LEVEL) || m_recordSize <= EXT_GOOD_OLD_INODE_SIZE) return false;
    const uint32_t extra = ExtGet<uint16_t>(m_raw, EXT_I_EXTRA_ISIZE);
    const uint32_t at = EXT_GOOD_OLD_INODE_SIZE + extra;
    if ((extra & 3) || at + 4 + 4 > m_recordSize) return false;
    place->first = place->base = m_raw + at + 4;
    place->end = m_raw + m_recordSize;
    place->inode = true;
    return true;
}

uint64_t CExtFsInode::EaBlockNumber() const {
    uint64_t block = ExtGet<uint32_t>(m_raw, EXT_I_FILE_ACL_LO);
    if (Sb()->Is64Bit()) block |= uint64_t(ExtGet<uint16_t>(m_raw, kInodeFileAclHigh)) << 32;
    return block;
}

void CExtFsInode::SetEaBlockNumber(uint64_t block) {
    ExtPut<uint32_t>(m_raw, EXT_I_FILE_ACL_LO, uint32_t(block));
    if (Sb()->Is64Bit()) ExtPut<uint16_t>(m_raw, kInodeFileAclHigh, uint16_t(block >> 32));
    m_dirty = 1;
}

// Reads the attribute block into handle; false (status 0) when the inode
// has none or the block is not an attribute block.
api::status_t CExtFsInode::ReadEaBlock(CUnixBlockPtr* handle, void* out, bool* present) {
    *present = false;
    const uint64_t number = EaBlockNumber();
    if (!number) return api::OK;
    CExtSuperBlock* sb = Sb();
    if (number < sb->FirstDataBlock() || number >= sb->GetTotalBlocks())
        return API_ERR_FMT(GetLog(), api::ERR_INCONSISTENT, "Inode 0x%llx: attribute block 0x%llx outside the volume",
                           (unsigned long long)m_id, (unsigned long long)number);
    if (api::status_t st = handle->Read(sb, number)) return API_ERR(GetLog(), st);
    uint8_t* data = handle->Data();
    if (ExtGet<uint32_t>(data, 0) != EXT_XATTR_MAGIC) return api::OK;
    auto* place = static_cast<Place*>(out);
    place->base = data;
    place->first = data + kHeaderSize;
    place->end = data + sb->GetBlockSize();
    place->inode = false;
    *present = true;
    return api::OK;
}

// Checksum and hash of a changed attribute block, then written back through the cache.
void CExtFsInode::SealEaBlock(CUnixBlockPtr* handle) {
    uint8_t* data = handle->Data();
    const uint32_t bs = Sb()->GetBlockSize();
    Place place{data, data + kHeaderSize, data + bs, false};
    uint32_t hash = 0;
    Entry e{};
    for (uint8_t* p = place.first; ReadEntry(place, p, &e); p = Next(e)) {
        const uint32_t h = ExtGet<uint32_t>(e.at, 12);
        if (!h) {
            hash = 0;
            break;
        }
        hash = (hash << 16) ^ (hash >> 16) ^ h;
    }
    ExtPut<uint32_t>(data, 12, hash);
    ExtPut<uint32_t>(data, 16, 0);
    if (Sb()->HasMetadataCsum()) {
        // The kernel refuses an attribute block whose checksum is stale.
        const uint64_t number = EaBlockNumber();
        uint32_t crc = Crc32c(Sb()->ChecksumSeed(), &number, 8);
        crc = Crc32c(crc, data, bs);
        ExtPut<uint32_t>(data, 16, crc);
    }
    (void)handle->SetDirty(true);
}

// A block of its own for this inode: shared blocks are copied first (the
// new block is taken before the shared one loses this reference), and an
// inode without one gets a fresh block.
api::status_t CExtFsInode::PrivateEaBlock(CUnixBlockPtr* handle, void* out) {
    api::ILog* log = GetLog();
    CExtSuperBlock* sb = Sb();
    const uint32_t bs = sb->GetBlockSize();
    bool present = false;
    if (api::status_t st = ReadEaBlock(handle, out, &present)) return API_ERR(log, st);
    if (present && ExtGet<uint32_t>(handle->Data(), 4) <= 1) return api::OK;
    if (present && ExtGet<uint32_t>(handle->Data(), 8) != 1) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    if (!present && EaBlockNumber())
        return API_ERR_FMT(log, api::ERR_INCONSISTENT, "Inode 0x%llx: block 0x%llx is no attribute block",
                           (unsigned long long)m_id, (unsigned long long)EaBlockNumber());
    uint64_t fresh = 0, got = 0;
    if (api::status_t st = sb->AllocateBlocks(m_allocGoal, 1, &fresh, &got)) return API_ERR(log, st);
    m_allocGoal = fresh + 1;
    CUnixBlockPtr block;
    if (api::status_t st = block.Read(sb, fresh, true)) {
        (void)sb->FreeBlocks(fresh, 1, false);
        return API_ERR(log, st);
    }
    uint8_t* data = block.Data();
    if (present) {
        uint8_t* shared = handle->Data();
        std::memcpy(data, shared, bs);
        ExtPut<uint32_t>(shared, 4, ExtGet<uint32_t>(shared, 4) - 1);
        (void)handle->SetDirty(true);
        // The shared block's checksum covers its count.
        SealEaBlock(handle);
    } else {
        std::memset(data, 0, bs);
        ExtPut<uint32_t>(data, 0, EXT_XATTR_MAGIC);
        ExtPut<uint32_t>(data, 8, 1);
        SetBlockCount(GetBlockCount() + 1);
    }
    ExtPut<uint32_t>(data, 4, 1);
    SetEaBlockNumber(fresh);
    (void)block.SetDirty(true);
    (void)block.Release();
    if (api::status_t st = handle->Read(sb, fresh)) return API_ERR(log, st);
    auto* place = static_cast<Place*>(out);
    place->base = handle->Data();
    place->first = place->base + kHeaderSize;
    place->end = place->base + bs;
    place->inode = false;
    return api::OK;
}

// --- the operations ------------------------------------------------------------------------------

api::status_t CExtFsInode::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    api::ILog* log = GetLog();
    uint64_t needed = 0;
    api::status_t result = api::OK;
    auto* out = static_cast<char*>(buffer);
    auto list = [&](const Place& place) {
        Entry e{};
        for (uint8_t* p = place.first; ReadEntry(place, p, &e); p = Next(e)) {
            const char* prefix = EaPrefix(e.index);
            const uint64_t pl = std::strlen(prefix);
            const uint64_t n = pl + e.nameLength + 1;
            if (result == api::OK && out && needed + n <= size) {
                std::memcpy(out + needed, prefix, pl);
                std::memcpy(out + needed + pl, e.name, e.nameLength);
                out[needed + n - 1] = 0;
            } else if (result == api::OK) {
                result = API_ERR_FMT(log, api::ERR_MOREDATA, "ListEa: input buffer size %zx is too little", size_t(size));
            }
            needed += n;
        }
    };
    Place place;
    if (InodeEaPlace(&place) && ExtGet<uint32_t>(place.first - 4, 0) == EXT_XATTR_MAGIC) list(place);
    CUnixBlockPtr handle;
    bool present = false;
    if (api::status_t st = ReadEaBlock(&handle, &place, &present)) {
        if (used) *used = needed;
        return API_ERR(log, st);
    }
    if (present) list(place);
    if (used) *used = needed;
    return result;
}

// The attribute of a full name: its place and entry (found false when absent).
api::status_t CExtFsInode::FindEa(const char* name, uint64_t length, CUnixBlockPtr* handle, void* placeOut,
                                  void* entryOut, bool* found) {
    *found = false;
    auto* place = static_cast<Place*>(placeOut);
    auto* entry = static_cast<Entry*>(entryOut);
    auto search = [&](const Place& where) {
        Entry e{};
        for (uint8_t* p = where.first; ReadEntry(where, p, &e); p = Next(e)) {
            const char* prefix = EaPrefix(e.index);
            const uint64_t pl = std::strlen(prefix);
            if (pl + e.nameLength == length && std::memcmp(name, prefix, pl) == 0 &&
                std::memcmp(name + pl, e.name, e.nameLength) == 0) {
                *place = where;
                *entry = e;
                return true;
            }
        }
        return false;
    };
    Place inode;
    if (InodeEaPlace(&inode) && ExtGet<uint32_t>(inode.first - 4, 0) == EXT_XATTR_MAGIC && search(inode)) {
        *found = true;
        return api::OK;
    }
    Place block;
    bool present = false;
    if (api::status_t st = ReadEaBlock(handle, &block, &present)) return API_ERR(GetLog(), st);
    if (present && search(block)) *found = true;
    return api::OK;
}

api::status_t CExtFsInode::GetInlineValue(void* buffer, uint64_t capacity, uint64_t* size, bool* found) {
    *size = 0;
    *found = false;
    CUnixBlockPtr handle;
    Place place;
    Entry e{};
    if (api::status_t st = FindEa(EXT_INLINE_EA_NAME, EXT_INLINE_EA_NAME_LENGTH, &handle, &place, &e, found))
        return API_ERR(GetLog(), st);
    if (!*found) return api::OK;
    // Inline data lives in the inode's own attribute area, nowhere else.
    if (!place.inode || e.valueSize > capacity)
        return API_ERR_FMT(GetLog(), api::ERR_INVALIDARG, "Inode 0x%llx: system.data outside the inode",
                           (unsigned long long)m_id);
    std::memcpy(buffer, e.value, e.valueSize);
    *size = e.valueSize;
    return api::OK;
}

api::status_t CExtFsInode::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                 uint64_t* outSize) {
    api::ILog* log = GetLog();
    if (outSize) *outSize = 0;
    if (!name || nameLength == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (!buffer) return api::OK;
    CUnixBlockPtr handle;
    Place place;
    Entry e{};
    bool found = false;
    if (api::status_t st = FindEa(name, nameLength, &handle, &place, &e, &found)) return API_ERR(log, st);
    if (!found) {
        if (log) log->Print(api::LOG_T, 6, "GetEa: not found '%.*s'", nameLength < 255 ? int(nameLength) : 0, name);
        return api::ERR_NOFILEEXISTS;
    }
    if (outSize) *outSize = e.valueSize;
    if (e.valueSize > size) {
        if (log)
            log->Print(api::LOG_W, 0, "GetEa: input buffer size %zx is too little, required %zx", size_t(size),
                       size_t(e.valueSize));
        return api::ERR_MOREDATA;
    }
    std::memcpy(buffer, e.value, e.valueSize);
    if (log) log->Print(api::LOG_T, 6, "Found Ea -> Ok. len %zx", size_t(e.valueSize));
    return api::OK;
}

api::status_t CExtFsInode::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                                 uint32_t flags) {
    api::ILog* log = GetLog();
    if (!name || nameLength == 0) return API_ERR(log, api::ERR_NAMETOOLONG);
    uint64_t dot = 0;
    for (uint64_t i = 0; i < nameLength; ++i)
        if (name[i] == '.') dot = i;
    if (nameLength - dot > 255 || (dot > 0 && dot == nameLength - 1)) return API_ERR(log, api::ERR_NAMETOOLONG);
    const Split split = SplitName(name, uint32_t(nameLength));
    // The stored name is one byte long at most 255.
    if (split.length == 0 || split.length > 255) return API_ERR(log, api::ERR_NAMETOOLONG);
    const uint32_t bs = Sb()->GetBlockSize();
    if (valueLength > bs) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    if (valueLength && !value) return API_ERR(log, api::ERR_INVALIDARG);
    if (log)
        log->Print(api::LOG_T, 6, "SetEa: i=%x, name='%.*s', len=%x, bytes=%x, flags=%x", unsigned(m_id),
                   int(nameLength), name, unsigned(nameLength), unsigned(valueLength), flags);
    if (flags > (EXT_EA_INODE_ONLY | 2) || (flags & 3) == 3) return API_ERR(log, api::ERR_INVALIDARG);
    // Inline data: kept in the inode, an empty value included.
    const bool inodeOnly = flags & EXT_EA_INODE_ONLY;
    flags &= 3;

    CUnixBlockPtr handle;
    Place place;
    Entry e{};
    bool found = false;
    if (api::status_t st = FindEa(name, nameLength, &handle, &place, &e, &found)) return API_ERR(log, st);
    if (!found && flags == 2) return api::ERR_NOFILEEXISTS;
    if (found && flags == 1) return api::ERR_ALREADYEXISTS;
    if (!found && valueLength == 0 && !inodeOnly) return api::OK;
    const auto size = uint32_t(valueLength);

    if (found) {
        if (!place.inode) {
            // Changes go to a block of this inode's own.
            if (api::status_t st = PrivateEaBlock(&handle, &place)) return API_ERR(log, st);
            bool again = false;
            Place refreshed;
            if (api::status_t st = FindEa(name, nameLength, &handle, &refreshed, &e, &again)) return API_ERR(log, st);
            if (!again || refreshed.inode) return API_ERR(log, api::ERR_INCONSISTENT);
            place = refreshed;
        }
        RemoveEntry(place, e);
        const bool keep = size || (inodeOnly && place.inode);
        if (keep && Fits(place, split.length, size, inodeOnly)) {
            InsertEntry(place, split, value, size);
        } else if (keep) {
            if (place.inode) {
                m_dirty = 1;
            } else {
                SealEaBlock(&handle);
            }
            return AddEa(&split, value, size, inodeOnly);
        }
        if (place.inode) {
            m_dirty = 1;
        } else {
            if (api::status_t st = DropEmptyEaBlock(&handle, &place)) return API_ERR(log, st);
        }
        return api::OK;
    }
    return AddEa(&split, value, size, inodeOnly);
}

// A new attribute: into the inode when it has room, else into the block.
api::status_t CExtFsInode::AddEa(const void* nameIn, const void* value, uint32_t size, bool inodeOnly) {
    const Split& split = *static_cast<const Split*>(nameIn);
    api::ILog* log = GetLog();
    Place place;
    if (InodeEaPlace(&place)) {
        const bool hasMagic = ExtGet<uint32_t>(place.first - 4, 0) == EXT_XATTR_MAGIC;
        if (!hasMagic) {
            // A fresh area: nothing of what lies there counts.
            std::memset(place.first - 4, 0, place.end - place.first + 4);
            ExtPut<uint32_t>(place.first - 4, 0, EXT_XATTR_MAGIC);
        }
        if (Fits(place, split.length, size, inodeOnly)) {
            InsertEntry(place, split, value, size);
            m_dirty = 1;
            return api::OK;
        }
        if (!hasMagic) std::memset(place.first - 4, 0, 4);
    }
    if (inodeOnly) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    CUnixBlockPtr handle;
    if (api::status_t st = PrivateEaBlock(&handle, &place)) return API_ERR(log, st);
    if (!Fits(place, split.length, size)) {
        SealEaBlock(&handle);
        return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    }
    InsertEntry(place, split, value, size);
    SealEaBlock(&handle);
    return api::OK;
}

// An attribute block left without entries is given back.
api::status_t CExtFsInode::DropEmptyEaBlock(CUnixBlockPtr* handle, const void* placeIn) {
    const Place& place = *static_cast<const Place*>(placeIn);
    Entry e{};
    if (ReadEntry(place, place.first, &e)) {
        SealEaBlock(handle);
        return api::OK;
    }
    const uint64_t number = EaBlockNumber();
    (void)handle->Release();
    SetEaBlockNumber(0);
    const uint64_t count = GetBlockCount();
    SetBlockCount(count ? count - 1 : 0);
    if (api::status_t st = Sb()->FreeBlocks(number, 1, true)) return API_ERR(GetLog(), st);
    return api::OK;
}

} // namespace VORN::ExtFS2
