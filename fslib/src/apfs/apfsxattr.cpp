// APFS extended attributes: listing and reading the attribute records of an
// inode, embedded or held in a stream of their own, and symbolic-link
// targets.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfs.h"

namespace VORN::apfs {

namespace {

// j_xattr_key_t: header, u16 name length (zero included), name.
// j_xattr_val_t: u16 flags, u16 data length, data; stream data is a
// j_xattr_dstream_t (stream id, then the stream's size).
constexpr uint32_t XK_NAME_LENGTH = 8, XK_NAME = 10, XV_FLAGS = 0, XV_LENGTH = 2, XV_DATA = 4;
constexpr uint16_t XATTR_STREAM = 0x01;

} // namespace

bool IsHiddenXattr(const uint8_t* name, uint64_t length) {
    auto is = [&](const char* text, uint64_t n) { return length == n && std::memcmp(name, text, n) == 0; };
    return is(APFS_XATTR_SYMLINK, sizeof(APFS_XATTR_SYMLINK) - 1) ||
           is(APFS_XATTR_RESOURCE_FORK, sizeof(APFS_XATTR_RESOURCE_FORK) - 1);
}

// List records: stream id, data length, flags, name length with its zero, name, embedded data.
constexpr uint64_t XE_STREAM = 0, XE_LENGTH = 8, XE_FLAGS = 16, XE_NAME_LENGTH = 18, XE_NAME = 20;

template <class F>
void CApfsInode::ForEachXattr(F&& visit) const {
    const uint8_t* list = m_xattrs;
    for (uint64_t at = 0; at < m_xattrBytes;) {
        const uint8_t* r = list + at;
        Xattr x{};
        x.streamId = api::GetLe64(r + XE_STREAM);
        x.length = api::GetLe64(r + XE_LENGTH);
        x.stream = (api::GetLe16(r + XE_FLAGS) & 0xEF) == XATTR_STREAM;
        const uint16_t nameLength = api::GetLe16(r + XE_NAME_LENGTH);
        x.name = r + XE_NAME;
        x.nameLength = nameLength - 1u; // the stored zero
        x.data = x.stream ? nullptr : r + XE_NAME + nameLength;
        at += XE_NAME + nameLength + (x.stream ? 0 : x.length);
        if (!visit(x)) return;
    }
}

api::status_t CApfsInode::AddXattr(const ApfsEntry& e) {
    api::ILog* log = GetLog();
    if (e.keyLength < XK_NAME || e.valueLength < XV_DATA) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint16_t nameLength = api::GetLe16(e.key + XK_NAME_LENGTH);
    if (nameLength == 0 || XK_NAME + uint64_t{nameLength} > e.keyLength) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint16_t flags = api::GetLe16(e.value + XV_FLAGS);
    const bool stream = (flags & 0xEF) == XATTR_STREAM;
    uint64_t streamId = 0, length = api::GetLe16(e.value + XV_LENGTH);
    if (stream) {
        if (e.valueLength < XV_DATA + 16) return API_ERR(log, api::ERR_INCONSISTENT);
        streamId = api::GetLe64(e.value + XV_DATA);
        length = api::GetLe64(e.value + XV_DATA + 8);
    } else if (XV_DATA + length > e.valueLength) {
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    const uint64_t need = XE_NAME + nameLength + (stream ? 0 : length);
    if (m_xattrBytes + need > m_xattrCapacity) {
        // Grows by doubling: an inode has few attributes, each at most a few KiB embedded.
        uint64_t capacity = m_xattrCapacity ? m_xattrCapacity * 2 : 512;
        if (capacity < m_xattrBytes + need) capacity = m_xattrBytes + need;
        auto* grown = static_cast<uint8_t*>(m_memMgr->Alloc(capacity, 0));
        if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
        if (m_xattrBytes) std::memcpy(grown, m_xattrs, m_xattrBytes);
        if (m_xattrs) m_memMgr->Free(m_xattrs);
        m_xattrs = grown;
        m_xattrCapacity = capacity;
    }
    uint8_t* r = m_xattrs + m_xattrBytes;
    std::memcpy(r + XE_STREAM, &streamId, 8);
    std::memcpy(r + XE_LENGTH, &length, 8);
    std::memcpy(r + XE_FLAGS, &flags, 2);
    std::memcpy(r + XE_NAME_LENGTH, &nameLength, 2);
    std::memcpy(r + XE_NAME, e.key + XK_NAME, nameLength);
    if (!stream && length) std::memcpy(r + XE_NAME + nameLength, e.value + XV_DATA, length);
    m_xattrBytes += need;
    return api::OK;
}

api::status_t CApfsInode::FindXattr(const char* name, uint64_t nameLength, Xattr* found) {
    bool hit = false;
    ForEachXattr([&](const Xattr& x) {
        if (x.nameLength != nameLength || std::memcmp(x.name, name, nameLength) != 0) return true;
        *found = x;
        hit = true;
        return false;
    });
    return hit ? api::OK : api::ERR_NOFILEEXISTS;
}

api::status_t CApfsInode::ReadXattr(const Xattr& x, uint64_t o, void* buffer, uint64_t count) {
    api::ILog* log = GetLog();
    if (o > x.length || count > x.length - o) return API_ERR(log, api::ERR_MOREDATA);
    auto* out = static_cast<uint8_t*>(buffer);
    if (!x.stream) {
        std::memcpy(out, x.data + o, count);
        return api::OK;
    }
    const uint64_t bs = m_superBlock->GetBlockSize();
    for (uint64_t done = 0; done < count;) {
        const uint64_t at = o + done;
        uint64_t physical = 0, run = 0;
        if (api::status_t st = LoadBlocks(x.streamId, at / bs, 0, &physical, &run)) return API_ERR(log, st);
        if (run == 0) return API_ERR(log, api::ERR_INCONSISTENT); // the stream ends before its size
        const uint64_t within = at % bs;
        const uint64_t n = count - done < run * bs - within ? count - done : run * bs - within;
        if (physical == ~0ull) {
            std::memset(out + done, 0, n);
        } else if (physical > (~0ull - within) / bs) {
            return API_ERR(log, api::ERR_INCONSISTENT);
        } else if (api::status_t st = static_cast<CApfsSuperBlock*>(m_superBlock)->ReadDataBytes(physical * bs + within, out + done, n)) {
            return API_ERR(log, st);
        }
        done += n;
    }
    return api::OK;
}

api::status_t CApfsInode::EnterForkMode() {
    Xattr fork{};
    if (api::status_t st = FindXattr(APFS_XATTR_RESOURCE_FORK, sizeof(APFS_XATTR_RESOURCE_FORK) - 1, &fork))
        return API_ERR(GetLog(), st);
    m_size = fork.length;
    m_forkMode = true;
    return api::OK;
}

bool CApfsInode::HasVisibleXattrs() const {
    bool visible = false;
    ForEachXattr([&](const Xattr& x) {
        visible = !IsHiddenXattr(x.name, x.nameLength);
        return !visible;
    });
    return visible;
}

api::status_t CApfsInode::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    uint64_t total = 0;
    bool full = false;
    auto* out = static_cast<uint8_t*>(buffer);
    ForEachXattr([&](const Xattr& x) {
        if (IsHiddenXattr(x.name, x.nameLength)) return true;
        if (out) {
            if (total + x.nameLength + 1 > size) {
                full = true;
                return false;
            }
            std::memcpy(out + total, x.name, x.nameLength);
            out[total + x.nameLength] = 0;
        }
        total += x.nameLength + 1;
        return true;
    });
    if (used) *used = total;
    if (full) return API_ERR_FMT(GetLog(), api::ERR_MOREDATA, "ListEa: input buffer size %llx is too little",
                                 static_cast<unsigned long long>(size));
    return api::OK;
}

api::status_t CApfsInode::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                uint64_t* outSize) {
    if (!name || nameLength == 0) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    Xattr x{};
    if (api::status_t st = FindXattr(name, nameLength, &x)) return st;
    if (outSize) *outSize = x.length;
    if (size == 0) return api::OK;
    if (size < x.length || !buffer) return api::ERR_MOREDATA;
    if (api::status_t st = ReadXattr(x, 0, buffer, x.length)) return API_ERR(GetLog(), st);
    return api::OK;
}

} // namespace VORN::apfs
