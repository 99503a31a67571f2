// Extended attributes of a file record: the $EA list with its
// $EA_INFORMATION summary, set, replaced, deleted, read and listed.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsspecial.h"

namespace VORN {

namespace {

constexpr uint32_t kEaInformation = 0xD0;
constexpr uint32_t kEa = 0xE0;

} // namespace

// A file lacking either attribute yields success with a null list and zero length. Otherwise the
// caller owns the buffer and frees it through m_memMgr, even when the length is 0. spare reserves
// zeroed room behind the list for one more entry.
api::status_t CFileRecord::LoadEas(uint8_t** list, uint32_t* length, uint32_t spare) {
    api::ILog* log = GetLog();
    *list = nullptr;
    *length = 0;
    uint64_t infoSize = 0, eaSize = 0;
    if (GetAttributeSizes(kEaInformation, nullptr, 0, &infoSize, nullptr, nullptr) != api::OK ||
        GetAttributeSizes(kEa, nullptr, 0, &eaSize, nullptr, nullptr) != api::OK)
        return api::OK;
    uint8_t info[8] = {};
    uint64_t at = 0, read = 0;
    if (api::status_t st = ReadAttribute(kEaInformation, nullptr, 0, nullptr, &at, info, sizeof(info), &read)) return st;
    if (read < sizeof(info)) return API_ERR(log, api::ERR_READ);
    // The summary's unpacked size decides how much is read. $EA may be larger than that but not
    // smaller, else the list would be cut short.
    const uint32_t unpacked = NtfsGet32(info + 4);
    if (unpacked > NTFS_EA_LIMIT || eaSize < unpacked) {
        if (log) log->Trace(27, "frecord", __LINE__);
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    // The extra byte keeps the request above zero even for an empty list: 20 bytes of entries with
    // 16 spare allocate 37.
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{unpacked} + spare + 1, api::MEM_ZERO));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    at = 0;
    api::status_t st = unpacked ? ReadAttribute(kEa, nullptr, 0, nullptr, &at, buffer, unpacked, &read) : api::OK;
    if (st == api::OK && unpacked && read < unpacked) st = API_ERR(log, api::ERR_INCONSISTENT);
    if (st != api::OK) {
        m_memMgr->Free(buffer);
        return st;
    }
    *list = buffer;
    *length = unpacked;
    return api::OK;
}

// Replaces the whole stored list. The count walks it before the update begins, so a malformed list
// is refused with nothing changed. A length of 0 removes both attributes.
api::status_t CFileRecord::WriteEas(const uint8_t* list, uint32_t length) {
    api::ILog* log = GetLog();
    uint32_t packed = 0, needed = 0;
    if (api::status_t st = NtfsEaCount(list, length, &packed, &needed)) return API_ERR(log, st);
    (void)m_volume->BeginUpdate();
    // From here errors travel in st rather than returning early, so that EndUpdate is reached on
    // each path.
    api::status_t st = api::OK;
    // The packed size has a 16-bit field and is capped instead of wrapping: 70000 would be stored
    // as 65535, not 4464.
    const auto eaSize = static_cast<uint16_t>(packed > 0xFFFF ? 0xFFFF : packed);
    if (length) {
        // Sizing comes before writing so that a shorter list leaves no old entries behind it.
        st = SetAttributeSize(kEa, nullptr, 0, nullptr, length, nullptr, nullptr);
        uint64_t at = 0, written = 0;
        if (st == api::OK) st = WriteAttribute(kEa, nullptr, 0, nullptr, &at, list, length, 0, &written, false);
        uint8_t info[8];
        NtfsPut16(info, eaSize);
        NtfsPut16(info + 2, static_cast<uint16_t>(needed));
        NtfsPut32(info + 4, length);
        at = 0;
        if (st == api::OK)
            st = WriteAttribute(kEaInformation, nullptr, 0, nullptr, &at, info, sizeof(info), 0, &written, false);
    } else {
        if (m_other) DropSlot(m_other);
        st = DeleteAttribute(kEa, nullptr, 0, nullptr);
        if (st == api::OK) st = DeleteAttribute(kEaInformation, nullptr, 0, nullptr);
    }
    if (st == api::OK) {
        NtfsStandardInfoUpdate u;
        // u keeps a pointer, so eaSize must outlive the SetStandardInfo call.
        u.eaSize = &eaSize;
        st = SetStandardInfo(u);
    }
    if (st == api::OK) st = Flush(nullptr, 0);
    (void)m_volume->EndUpdate();
    return st;
}

// Bit 1 of flags demands that the name is new, bit 2 that it exists, and bit 4 marks the entry as
// needed. An empty value with bit 2 deletes the entry; without bit 2 it is stored as an entry with
// no value.
api::status_t CFileRecord::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                                 uint32_t flags) {
    api::ILog* log = GetLog();
    if (log)
        log->Print(api::LOG_T, 6, "SetEa: r=%x, name \"%.*s\", len %zx", GetNumber(), static_cast<int>(nameLength),
                   name ? name : "", static_cast<size_t>(valueLength));
    if (nameLength > 255) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (!name || nameLength == 0 || valueLength > 0xFFFF || (valueLength && !value))
        return API_ERR(log, api::ERR_INVALIDARG);
    const auto n = static_cast<uint32_t>(nameLength), v = static_cast<uint32_t>(valueLength);
    uint8_t* list = nullptr;
    uint32_t length = 0;
    // Reserving the new entry's size up front lets it be appended in place later, without another
    // allocation.
    if (api::status_t st = LoadEas(&list, &length, NtfsEaEntrySize(n, v))) return st;
    // list is captured by reference, so a buffer allocated further down is freed as well.
    auto done = [&](api::status_t st) {
        if (list) m_memMgr->Free(list);
        return st;
    };
    NtfsEaEntry e{};
    const api::status_t found = NtfsEaFind(list, length, name, n, &e);
    if (found != api::OK && found != api::ERR_NOFILEEXISTS) return done(API_ERR(log, found));
    bool add = true;
    if (found == api::OK) {
        if (flags & 1) return done(API_ERR(log, api::ERR_ALREADYEXISTS));
        // Replacing means removing the old entry and appending the new one. With 48 bytes and an
        // entry of 12 at offset 16, the 20 bytes behind it move to 16, the length becomes 36 and
        // the last 12 bytes are cleared.
        std::memmove(list + e.offset, list + e.offset + e.size, length - e.offset - e.size);
        length -= e.size;
        std::memset(list + length, 0, e.size);
        if (v == 0 && (flags & 2)) add = false;
    } else if (flags & 2) {
        return done(API_ERR(log, api::ERR_NOFILEEXISTS));
    }
    if (add) {
        const uint32_t size = NtfsEaEntrySize(n, v);
        // The sum is taken in 64 bits so that it can't wrap past the limit check.
        if (uint64_t{length} + size > NTFS_EA_LIMIT) return done(API_ERR(log, api::ERR_INCONSISTENT));
        // The file had no attributes, so LoadEas returned no buffer and the spare room does not
        // exist.
        if (!list) {
            list = static_cast<uint8_t*>(m_memMgr->Alloc(size, api::MEM_ZERO));
            if (!list) return done(API_ERR(log, api::ERR_NOMEMORY));
        }
        uint8_t* p = list + length;
        std::memset(p, 0, size);
        NtfsPut32(p, size);
        p[4] = (flags & 4) ? NTFS_EA_NEED : 0;
        p[5] = static_cast<uint8_t>(n);
        NtfsPut16(p + 6, static_cast<uint16_t>(v));
        std::memcpy(p + 8, name, n);
        // The byte after the name stays 0 from the memset and ends it. With a 4-byte name and a
        // 10-byte value, the name fills bytes 8 to 11, the terminator is byte 12 and the value
        // starts at 13.
        if (v) std::memcpy(p + 8 + n + 1, value, v);
        length += size;
    }
    const api::status_t st = WriteEas(list, length);
    if (st == api::OK && log) log->Print(api::LOG_T, 6, "SetEa: Ok");
    return done(st);
}

// The value's length is reported whenever the name is found, so a null buffer asks for the size
// alone. A buffer that is too small gets ERR_MOREDATA and no partial copy.
api::status_t CFileRecord::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                 uint64_t* valueLength) {
    api::ILog* log = GetLog();
    if (valueLength) *valueLength = 0;
    if (log)
        log->Print(api::LOG_T, 6, "GetEa: r=%x, name \"%.*s\"", GetNumber(), static_cast<int>(nameLength),
                   name ? name : "");
    if (!name || nameLength > 255) return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t* list = nullptr;
    uint32_t length = 0;
    if (api::status_t st = LoadEas(&list, &length, 0)) return st;
    NtfsEaEntry e{};
    api::status_t st = NtfsEaFind(list, length, name, static_cast<uint32_t>(nameLength), &e);
    if (st == api::ERR_NOFILEEXISTS) {
        if (log) log->Print(api::LOG_T, 6, "GetEa: not found");
    } else if (st != api::OK) {
        st = API_ERR(log, st);
    } else {
        if (valueLength) *valueLength = e.valueLength;
        if (buffer && size < e.valueLength) {
            if (log)
                log->Print(api::LOG_T, 6, "GetEa: too little buffer for attribute: %zx > %zx",
                           static_cast<size_t>(e.valueLength), static_cast<size_t>(size));
            st = api::ERR_MOREDATA;
        } else if (buffer) {
            std::memcpy(buffer, e.value, e.valueLength);
            if (log) log->Print(api::LOG_T, 6, "GetEa -> Ok. len %zx", static_cast<size_t>(e.valueLength));
        }
    }
    if (list) m_memMgr->Free(list);
    return st;
}

// Writes the names one after another, each ended by a zero byte. *length is the full size needed,
// even when the buffer is null or too small.
api::status_t CFileRecord::ListEa(void* buffer, uint64_t size, uint64_t* length) {
    api::ILog* log = GetLog();
    *length = 0;
    uint8_t* list = nullptr;
    uint32_t listLength = 0;
    if (api::status_t st = LoadEas(&list, &listLength, 0)) return st;
    api::status_t st = api::OK;
    NtfsEaEntry e{};
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t at = 0;; at += e.size) {
        const api::status_t walk = NtfsEaAt(list, listLength, at, &e);
        if (walk == api::ERR_NOFILEEXISTS) break;
        if (walk != api::OK) {
            st = API_ERR(log, walk);
            break;
        }
        // *length also grows for names that don't fit, so no later, shorter name can slip into the
        // gap. For "A" and "BCD" with 4 bytes, "A" is copied, "BCD" is not, and the result is
        // ERR_MOREDATA with a length of 6.
        if (out && *length + e.nameLength + 1 <= size) {
            std::memcpy(out + *length, e.name, e.nameLength);
            out[*length + e.nameLength] = 0;
        } else if (out) {
            st = api::ERR_MOREDATA;
        }
        *length += e.nameLength + 1u;
    }
    if (list) m_memMgr->Free(list);
    return st;
}

} // namespace VORN
