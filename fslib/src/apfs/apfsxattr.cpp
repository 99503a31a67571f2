// APFS extended attributes: listing and reading the attribute records of an
// inode, embedded or held in a stream of their own, and symbolic-link
// targets.
#include <cstring>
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

template <class F>
api::status_t CApfsInode::ForEachXattr(F&& visit) {
    auto* sb = static_cast<CApfsSuperBlock*>(m_superBlock);
    api::ILog* log = sb->GetLog();
    CApfsVolume* volume = sb->Volume(VolumeIndex());
    if (!volume || !volume->FsTree()) return API_ERR(log, api::ERR_INVALIDARG);
    CApfsBPlusTree* cursor = volume->FsTree();
    const ApfsSearchKey key{APFS_TYPE_XATTR << 60 | Oid(), 0, ApfsKeyKind::Header};
    bool empty = false;
    api::status_t st = cursor->StartMatches(key, &empty);
    if (st) return API_ERR(log, st);
    if (empty) return api::OK;
    for (;;) {
        ApfsEntry e{};
        st = cursor->NextMatch(&e);
        if (st == api::ERR_NOMATCH) return api::OK;
        if (st) return API_ERR(log, st);
        if (e.keyLength < XK_NAME || e.valueLength < XV_DATA) return API_ERR(log, api::ERR_INCONSISTENT);
        Xattr x{};
        x.nameLength = Le16(e.key + XK_NAME_LENGTH);
        if (x.nameLength == 0 || XK_NAME + x.nameLength > e.keyLength) return API_ERR(log, api::ERR_INCONSISTENT);
        --x.nameLength; // the stored zero
        x.name = e.key + XK_NAME;
        const uint16_t flags = Le16(e.value + XV_FLAGS);
        const uint16_t length = Le16(e.value + XV_LENGTH);
        x.stream = (flags & 0xEF) == XATTR_STREAM;
        if (x.stream) {
            if (e.valueLength < XV_DATA + 16) return API_ERR(log, api::ERR_INCONSISTENT);
            x.streamId = Le64(e.value + XV_DATA);
            x.length = Le64(e.value + XV_DATA + 8);
        } else {
            if (XV_DATA + uint64_t{length} > e.valueLength) return API_ERR(log, api::ERR_INCONSISTENT);
            x.length = length;
            x.data = e.value + XV_DATA;
        }
        if (!visit(x)) return api::OK;
    }
}

api::status_t CApfsInode::FindXattr(const char* name, uint64_t nameLength, Xattr* found) {
    bool hit = false;
    const api::status_t st = ForEachXattr([&](const Xattr& x) {
        if (x.nameLength != nameLength || std::memcmp(x.name, name, nameLength) != 0) return true;
        *found = x;
        hit = true;
        return false;
    });
    if (st) return st;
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
        } else if (api::status_t st = m_superBlock->ReadBytes(physical * bs + within, out + done, n)) {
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

bool CApfsInode::HasVisibleXattrs() {
    bool visible = false;
    (void)ForEachXattr([&](const Xattr& x) {
        visible = !IsHiddenXattr(x.name, x.nameLength);
        return !visible;
    });
    return visible;
}

api::status_t CApfsInode::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    uint64_t total = 0;
    bool full = false;
    auto* out = static_cast<uint8_t*>(buffer);
    const api::status_t st = ForEachXattr([&](const Xattr& x) {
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
    if (st) return API_ERR(GetLog(), st);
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
