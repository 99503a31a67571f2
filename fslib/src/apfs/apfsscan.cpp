// Control code 512: the flat inode scan. Batches of FsInodeRecord records in
// the order of each volume's file-system tree, one per inode, one per extra
// hard link, and one per volume when all volumes are shown. The call keeps no
// state: the header's cursor and link counter say where the next one resumes.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsinodeval.h"
#include "apfsle.h"
#include "fslib/apfs.h"

namespace VORN::apfs {

namespace {

constexpr uint64_t kHeader = 12;      // next cursor u64, link counter u16, record counter u16
constexpr uint64_t kRecord = 64;      // record bytes before the name
constexpr uint64_t kMinOutput = 77;
constexpr uint32_t ATTR_LINK = 0x400;
constexpr uint32_t ATTR_VOLUME = 0x400001D;
constexpr uint64_t kMaxName = 0xFFFF - kRecord; // the record length is a u16
constexpr uint64_t kOidBits = (1ull << 60) - 1;
constexpr uint64_t APFS_TYPE_SIBLING_LINK = 5;
// j_sibling_val_t: parent_id, u16 name length (zero included), name.
constexpr uint32_t SIB_PARENT = 0, SIB_NAME_LENGTH = 8, SIB_NAME = 10;

uint32_t ScanAttributes(uint16_t mode) {
    uint32_t a;
    switch (mode & UNIX_MODE_TYPE) {
    case UNIX_MODE_DIR: a = 0x10; break;
    case UNIX_MODE_FILE: a = 0; break;
    case UNIX_MODE_SYMLINK: a = 0x400; break;
    case 0xC000: a = 4; break; // socket
    default: a = 0x80000000; break;
    }
    if (!(mode & 0222)) a |= 0x1;
    return a;
}

// A stored name without its terminating zero.
uint64_t NameLength(const uint8_t* name, uint64_t stored) {
    if (stored && name[stored - 1] == 0) --stored;
    return stored < kMaxName ? stored : kMaxName;
}

class Batch {
public:
    Batch(uint8_t* out, uint64_t size) : m_out(out), m_size(size) {}

    bool Fits(uint64_t nameLength) const { return m_used + kRecord + nameLength <= m_size; }
    void Put(uint64_t id, uint64_t parent, uint32_t attributes, uint64_t size, const uint64_t* times,
             const uint8_t* name, uint64_t nameLength) {
        uint8_t* r = m_out + m_used;
        Store<uint16_t>(r, uint16_t(kRecord + nameLength));
        Store<uint16_t>(r + 2, uint16_t(nameLength));
        Store<uint64_t>(r + 4, id);
        Store<uint64_t>(r + 12, parent);
        Store<uint32_t>(r + 20, attributes);
        Store<uint64_t>(r + 24, size);
        for (int i = 0; i < 4; ++i) Store<uint64_t>(r + 32 + 8 * i, times ? times[i] : 0);
        if (nameLength) std::memcpy(r + kRecord, name, nameLength);
        m_used += kRecord + nameLength;
        ++m_records;
    }
    void Finish(uint64_t next, uint16_t links) {
        Store<uint64_t>(m_out, next);
        Store<uint16_t>(m_out + 8, links);
        Store<uint16_t>(m_out + 10, uint16_t(m_records < 0xFFFF ? m_records : 0xFFFF));
    }
    uint64_t Used() const { return m_used; }
    uint64_t Records() const { return m_records; }

private:
    template <class T>
    static void Store(uint8_t* p, T v) { api::PutLe<T>(p, 0, v); }

    uint8_t* m_out;
    uint64_t m_size;
    uint64_t m_used = kHeader;
    uint64_t m_records = 0;
};

} // namespace

// The link counter of a header is 0 when the scan resumes at the inode
// itself, else 1 + the sibling records of that inode already dealt with
// (delivered, or the inode's own entry). A batch ends before the record that
// does not fit and never takes back one it wrote, so no link is lost and a
// resumed inode is never delivered twice.
api::status_t CApfsFileSystem::OnEnumInodes() {
    // An input of size 0 still holds a cursor: it asks for a count.
    if (!m_ctlInput || (m_ctlInputSize && m_ctlInputSize < kHeader)) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t cursor = 0;
    std::memcpy(&cursor, m_ctlInput, 8);
    const uint32_t v = ApfsVolumeOf(cursor);
    CApfsSuperBlock* sb = m_apfs;
    if (!sb || v >= sb->VolumeCount() || !sb->Volume(v) || !sb->Volume(v)->FsTree())
        return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint32_t volumes = sb->VolumeCount();
    const bool allVolumes = (GetOptions() & APFS_MOUNT_ALL_VOLUMES) && volumes > 0;

    // Count only: the records of the trees still to come.
    if (m_ctlInputSize == 0) {
        uint64_t total = sb->Volume(v)->FsTree()->GetKeyCount();
        for (uint32_t i = v + 1; allVolumes && i < volumes; ++i)
            if (sb->Volume(i) && sb->Volume(i)->FsTree()) total += sb->Volume(i)->FsTree()->GetKeyCount();
        *m_ctlReturned = total;
        return api::OK;
    }
    if (!m_ctlOutput || m_ctlOutputSize < kMinOutput)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    uint16_t links = 0;
    std::memcpy(&links, static_cast<const uint8_t*>(m_ctlInput) + 8, 2);
    auto* out = static_cast<uint8_t*>(m_ctlOutput);
    std::memset(out, 0, kHeader);
    Batch batch(out, m_ctlOutputSize);
    uint64_t oid = cursor & APFS_OID_MASK;

    // The volumes directory is listed only when there are other volumes to hold,
    // as the directory listing does; a one-volume container has none.
    if (oid == 0 && allVolumes && (v > 0 || volumes > 1)) {
        uint64_t length = sizeof(APFS_VOLUMES_DIR_NAME) - 1;
        const char* name = APFS_VOLUMES_DIR_NAME;
        if (v > 0) name = sb->Volume(v)->Name(&length);
        if (!batch.Fits(length)) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        batch.Put(ApfsMakeId(v, APFS_VOLUMES_DIR_ID), v ? APFS_VOLUMES_DIR_ID : 0, ATTR_VOLUME, 0, nullptr,
                  reinterpret_cast<const uint8_t*>(name), length);
        links = 0;
    }
    if (oid < APFS_ROOT_OID) {
        oid |= APFS_ROOT_OID;
        links = 0;
    }

    // After the first volume, the root and what lies in it hang under the
    // volume's entry, links as well as inodes: that is the id the listings
    // give the volume's root.
    auto parentId = [v](uint64_t parent) {
        return v > 0 && (parent & APFS_OID_MASK) <= APFS_ROOT_OID ? ApfsMakeId(v, APFS_VOLUMES_DIR_ID)
                                                                  : ApfsMakeId(v, parent);
    };
    CApfsBPlusTree* tree = sb->Volume(v)->FsTree();
    const ApfsSearchKey key{APFS_TYPE_INODE << 60 | oid, 0, ApfsKeyKind::Header};
    tree->SetKey(key);
    tree->SetMatchMode(APFS_MATCH_NOTBELOW | APFS_MATCH_ANYTYPE);
    api::status_t st = tree->Seek(key, APFS_FIND_PRED | APFS_FIND_ANYTYPE, nullptr);
    if (st == api::ERR_NOMATCH && tree->Index() >= APFS_BEFORE_FIRST) st = tree->First();
    if (st) return API_ERR(m_log, st);

    // The inode whose links follow it in the tree.
    struct Current {
        bool valid = false;
        uint64_t oid = 0;
        uint64_t parent = 0;
        uint64_t size = 0;
        uint64_t times[4] = {};
        uint8_t name[256] = {};
        uint64_t nameLength = 0; // kMaxName + 1: too long to be compared
        uint64_t consumed = 0;   // its sibling records dealt with
        uint64_t passOver = 0;   // of those, the ones an earlier batch dealt with
    } cur;
    uint64_t next = ~0ull;
    uint16_t nextLinks = 0;
    bool full = false;
    for (;;) {
        ApfsEntry e{};
        st = tree->NextMatch(&e);
        if (st == api::ERR_NOMATCH) {
            next = allVolumes && v + 1 < volumes ? uint64_t(v + 1) << 56 : ~0ull;
            break;
        }
        if (st) return API_ERR(m_log, st);
        if (e.keyLength < 8) return API_ERR(m_log, api::ERR_INCONSISTENT);
        const uint64_t header = api::GetLe64(e.key);
        const uint64_t recordOid = header & kOidBits;
        const uint64_t type = header >> 60;
        if (type == APFS_TYPE_INODE) {
            ApfsInodeValue iv;
            if (!ApfsParseInode(e.value, e.valueLength, &iv)) return API_ERR(m_log, api::ERR_INCONSISTENT);
            const uint64_t nameLength = iv.name ? NameLength(iv.name, iv.nameSize) : 0;
            const bool resumed = links > 0 && recordOid == oid;
            if (!resumed) {
                if (!batch.Fits(nameLength)) {
                    next = ApfsMakeId(v, recordOid);
                    full = true;
                    break;
                }
                batch.Put(ApfsMakeId(v, recordOid), parentId(iv.parent), ScanAttributes(iv.mode), iv.hasStream ? iv.size : 0,
                          iv.times, iv.name, nameLength);
            }
            cur = Current{};
            cur.valid = true;
            cur.oid = recordOid;
            cur.parent = iv.parent;
            cur.size = iv.hasStream ? iv.size : 0;
            std::memcpy(cur.times, iv.times, sizeof(cur.times));
            cur.nameLength = nameLength <= sizeof(cur.name) ? nameLength : kMaxName + 1;
            if (nameLength <= sizeof(cur.name) && nameLength) std::memcpy(cur.name, iv.name, nameLength);
            cur.passOver = resumed ? links - 1u : 0;
            continue;
        }
        if (type != APFS_TYPE_SIBLING_LINK || !cur.valid || recordOid != cur.oid) continue;
        if (e.valueLength < SIB_NAME) return API_ERR(m_log, api::ERR_INCONSISTENT);
        const uint64_t stored = api::GetLe16(e.value + SIB_NAME_LENGTH);
        if (SIB_NAME + stored > e.valueLength) return API_ERR(m_log, api::ERR_INCONSISTENT);
        const uint8_t* name = e.value + SIB_NAME;
        const uint64_t nameLength = NameLength(name, stored);
        const uint64_t parent = api::GetLe64(e.value + SIB_PARENT);
        if (++cur.consumed <= cur.passOver) continue;
        // The inode's own entry is its record, not a link.
        if ((parent & APFS_OID_MASK) == (cur.parent & APFS_OID_MASK) && nameLength == cur.nameLength &&
            std::memcmp(name, cur.name, nameLength) == 0)
            continue;
        if (!batch.Fits(nameLength)) {
            if (cur.consumed > 0xFFFF) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
            next = ApfsMakeId(v, cur.oid);
            nextLinks = uint16_t(cur.consumed); // 1 + the sibling records before this one
            full = true;
            break;
        }
        batch.Put(ApfsMakeId(v, cur.oid), parentId(parent), ATTR_LINK, cur.size, cur.times, name, nameLength);
    }
    // A batch that cannot hold its first record would repeat its cursor for ever.
    if (full && batch.Records() == 0) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    batch.Finish(next, nextLinks);
    *m_ctlReturned = batch.Used();
    return api::OK;
}

} // namespace VORN::apfs
