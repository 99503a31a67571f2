// New names in a directory: a new file or directory record created under it,
// a hard link added to an existing file, and the directory object of a
// file's first parent.
#include <cstring>
#include "api/time.h"
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// A name's length goes into a single byte of the $FILE_NAME value, so 255 units is the most it can
// describe. The stack buffers for names are sized from this limit, which is why callers check the
// length before copying.
constexpr uint32_t kMaxName = 255;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kSparse = 0x200;
constexpr uint32_t kCompressed = 0x800;
constexpr uint32_t kEncrypted = 0x4000;
constexpr uint16_t kEncryptedHeader = 0x4000;
constexpr uint64_t kOptionNewFilesSparse = 0x20;
constexpr uint64_t kOptionNoInheritance = 0x40;
// Smaller values count as "no shared descriptor". That includes the 0 used when the directory's
// standard information is too short to hold an ID.
constexpr uint32_t kFirstSharedSecurityId = 256;
constexpr uint32_t kRootValue = 48; // 16 bytes of parameters, node header, end entry
const uint16_t kI30[4] = {'$', 'I', '3', '0'};

// A $FILE_NAME value: parent, duplicated information, POSIX name.
uint32_t BuildFileName(uint8_t* value, uint64_t parent, const uint8_t dup[NTFS_DUP_SIZE], const uint16_t* name,
                       uint32_t length) {
    // Only the fixed part is cleared, so the caller must provide NTFS_FN_NAME + 2 * length bytes.
    // A name of 5 units returns NTFS_FN_NAME + 10.
    std::memset(value, 0, NTFS_FN_NAME);
    NtfsPut64(value + NTFS_FN_PARENT, parent);
    std::memcpy(value + NTFS_FN_DUP, dup, NTFS_DUP_SIZE);
    value[NTFS_FN_NAME_LENGTH] = static_cast<uint8_t>(length);
    value[NTFS_FN_NAMESPACE] = NTFS_NS_POSIX;
    for (uint32_t i = 0; i < length; ++i) NtfsPut16(value + NTFS_FN_NAME + 2 * i, name[i]);
    return NTFS_FN_NAME + 2 * length;
}

// The reference an entry or a name uses for a loaded record.
uint64_t ReferenceOf(CFileRecord* record) {
    // The record number sits in the low 48 bits and the sequence number in the top 16: record 0x40
    // with sequence 3 gives 0x0003000000000040. The record must be loaded, since the sequence is
    // read from its buffer.
    const uint8_t* b = record->GetBase()->GetBuffer();
    return uint64_t{record->GetNumber()} | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
}

} // namespace

// Loads the index on first use and hands out the same object afterwards. The record keeps
// ownership, so the pointer is valid only until DropIndex. m_index is set after a successful load,
// so a failed one can be tried again.
api::status_t CFileRecord::OpenIndex(CNtfsIndex** out) {
    *out = nullptr;
    if (!m_index) {
        void* memory = m_memMgr->Alloc(sizeof(CNtfsIndex), 0);
        if (!memory) return API_ERR(GetLog(), api::ERR_NOMEMORY);
        auto* index = ::new (memory) CNtfsIndex(m_memMgr, m_volume, CollateFileName, NTFS_FN_NAME);
        if (api::status_t st = index->Load(this, kI30, 4)) {
            index->~CNtfsIndex();
            m_memMgr->Free(memory);
            return API_ERR(GetLog(), st);
        }
        m_index = index;
    }
    *out = m_index;
    return api::OK;
}

// The object was built with placement new in memory from m_memMgr, so it is destroyed by hand and
// then freed there. Nothing is flushed here.
void CFileRecord::DropIndex() {
    if (!m_index) return;
    m_index->~CNtfsIndex();
    m_memMgr->Free(m_index);
    m_index = nullptr;
}

// On success *child holds a reference the caller must release. On entry it must be null or a
// counted reference, because a record passed in is released once the early checks succeed.
api::status_t CFileRecord::CreateChild(const uint16_t* name, uint32_t length, uint32_t attributes, CDirNtfs* dir,
                                       CFileRecord** child) {
    api::ILog* log = GetLog();
    CNtfsIndex* index = dir ? dir->GetIndex() : nullptr;
    if (!index || !name || length == 0 || length > kMaxName) return API_ERR(log, api::ERR_INVALIDARG);
    // 1. The name must be new here.
    uint8_t raw[2 * kMaxName];
    for (uint32_t i = 0; i < length; ++i) NtfsPut16(raw + 2 * i, name[i]);
    const NtfsCollation context = index->Context(true);
    int32_t comparison = -1;
    uint8_t* found = nullptr;
    // Finding an entry is not enough for a match: the lookup can stop at a neighbouring one, so
    // the comparison must be 0 as well.
    if (api::status_t st = index->Lookup(raw, length, &context, &comparison, &found)) return st;
    if (found && comparison == 0) return api::ERR_ALREADYEXISTS;
    // 2. The directory's standard information.
    uint32_t dirInfoLength = 0;
    const uint8_t* dirInfo = StandardInfo(&dirInfoLength);
    if (!dirInfo) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t dirAttributes = NtfsGet32(dirInfo + NTFS_SI_ATTRIBUTES);
    const uint32_t dirSecurity = dirInfoLength >= 72 ? NtfsGet32(dirInfo + NTFS_SI_SECURITY_ID) : 0;

    // 3. A record, formatted in use.
    if (*child) {
        (*child)->Release();
        *child = nullptr;
    }
    uint32_t number = 0;
    if (api::status_t st = m_volume->AllocateRecord(&number, 0, nullptr)) return st;
    CFileRecord* r = m_volume->GetFileRecord(number);
    if (!r) {
        m_volume->FreeRecord(number);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    const bool directory = (attributes & NTFS_FILE_ATTR_INDEX) != 0;
    // For use only after Create has succeeded, because it gives the record back through its own
    // base. Before that point the number is returned to the volume directly.
    auto fail = [&](api::status_t st) {
        r->GetBase()->Free();
        r->Release();
        return API_ERR(log, st);
    };
    if (api::status_t st = r->Create(number, directory ? NTFS_REC_DIRECTORY : 0)) {
        m_volume->FreeRecord(number);
        r->Release();
        return API_ERR(log, st);
    }

    // 4. Standard information: now, the given attributes with archive, and
    // what the directory passes on.
    const bool ntfs3 = m_volume->GetNtfsVersion() >= 0x0300;
    api::ITime* clock = m_volume->GetTimeService();
    const uint64_t now = clock ? clock->GetTime() : 0;
    uint32_t fileAttributes = attributes | kArchive;
    const uint64_t options = m_volume->GetOptions();
    // A file made sparse, by request or by volume option, inherits nothing. In a compressed
    // directory (0x800), attributes 0x200 become 0x220, while attributes 0 become 0x820 if
    // inheritance is on.
    if (!directory && ((attributes & kSparse) || (options & kOptionNewFilesSparse))) {
        fileAttributes |= kSparse;
    } else if (!(options & kOptionNoInheritance)) {
        fileAttributes |= dirAttributes & (kCompressed | kEncrypted | kSparse);
    }
    uint8_t info[72] = {};
    for (int i = 0; i < 4; ++i) NtfsPut64(info + 8 * i, now);
    // The directory bit is left out of the standard information but kept in the duplicated
    // information of the name below.
    NtfsPut32(info + NTFS_SI_ATTRIBUTES, fileAttributes & ~NTFS_FILE_ATTR_INDEX);
    // The directory's shared descriptor serves the child as well; without
    // one the volume's default for the kind is stored once and shared.
    if (ntfs3 && m_volume->GetSecure())
        NtfsPut32(info + NTFS_SI_SECURITY_ID,
                  dirSecurity >= kFirstSharedSecurityId ? dirSecurity : m_volume->GetNewSecurityId(directory));
    if (api::status_t st = r->AddStandardInfo(info, ntfs3)) return fail(st);

    // 5. The name (the link count becomes 1).
    uint8_t dup[NTFS_DUP_SIZE] = {};
    for (int i = 0; i < 4; ++i) NtfsPut64(dup + 8 * i, now);
    NtfsPut32(dup + NTFS_DUP_ATTRIBUTES, fileAttributes);
    uint8_t value[NTFS_FN_NAME + 2 * kMaxName];
    BuildFileName(value, ReferenceOf(this), dup, name, length);
    if (api::status_t st = r->AddFileName(value, nullptr)) return fail(st);

    // 7. An empty index like the parent's, or empty data.
    if (directory) {
        // The node header and end entry stay zero here. Only the leading parameters are copied,
        // from just before the parent's node header, so the new index gets the parent's settings.
        uint8_t root[kRootValue] = {};
        const uint8_t* parentRoot = index->GetRootHeader();
        std::memcpy(root, parentRoot - NTFS_IR_HEADER, NTFS_IR_HEADER);
        CAttribute a(m_memMgr, m_volume);
        const uint16_t flags = (fileAttributes & kCompressed)  ? NTFS_ATTR_COMPRESSED
                               : (fileAttributes & kEncrypted) ? kEncryptedHeader
                                                               : 0;
        if (api::status_t st = a.InitIndexRoot(root, nullptr, kI30, 4, flags)) return fail(st);
        if (api::status_t st = a.InsertInto(r)) return fail(st);
    } else {
        // The header gets one flag even if several attributes are set, with sparse before
        // compressed before encrypted: 0xA00 gives a sparse stream.
        const uint16_t flags = (fileAttributes & kSparse)       ? NTFS_ATTR_SPARSE
                               : (fileAttributes & kCompressed) ? NTFS_ATTR_COMPRESSED
                               : (fileAttributes & kEncrypted)  ? kEncryptedHeader
                                                                : 0;
        if (api::status_t st = r->AddResident(0x80, nullptr, 0, nullptr, 0, flags, false)) return fail(st);
    }

    // 8. Written, named in the directory, the directory written.
    if (api::status_t st = r->Flush(this, 0)) return fail(st);
    if (api::status_t st = index->InsertFileName(ReferenceOf(r), value, true, nullptr)) return fail(st);
    api::status_t st = index->Flush();
    if (st == api::OK) st = Flush(nullptr, 0);
    if (st) {
        // The directory keeps nothing of a file that could not be made.
        (void)index->DeleteFileName(value);
        return fail(st);
    }
    *child = r;
    return api::OK;
}

// Adds the name in two places, the directory's index and this record. The record is only marked
// dirty, so it reaches the disk with a later flush.
api::status_t CFileRecord::AddLinkName(const uint16_t* name, uint32_t length, CDirNtfs* dir) {
    api::ILog* log = GetLog();
    CNtfsIndex* index = dir ? dir->GetIndex() : nullptr;
    if (!index || !name || length == 0 || length > kMaxName) return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t dup[NTFS_DUP_SIZE];
    if (api::status_t st = GetStandardInfo(nullptr, dup)) return st;
    uint8_t value[NTFS_FN_NAME + 2 * kMaxName];
    BuildFileName(value, dir->SelfReference(), dup, name, length);
    // The index goes first because it can refuse the name. If the record then can't take it, the
    // entry is removed again, so neither side keeps a name the other lacks.
    if (api::status_t st = index->InsertFileName(ReferenceOf(this), value, true, nullptr)) return st;
    if (api::status_t st = AddFileName(value, nullptr)) {
        (void)index->DeleteFileName(value);
        return st;
    }
    MarkDirty();
    return api::OK;
}

// Success with a null *out means there is no parent to open: the record has no name, the volume
// has no root object, or the record is its own parent.
api::status_t CFileRecord::OpenParentDir(CDirNtfs** out) {
    *out = nullptr;
    const uint8_t* first = GetParentName(0);
    auto* root = static_cast<CDirNtfs*>(m_volume->GetRoot());
    if (!first || !root) return api::OK;
    // The mask strips the sequence number from the reference, leaving the record number.
    const auto parent = static_cast<uint32_t>(NtfsGet64(first + NTFS_FN_PARENT) & 0xFFFFFFFFFFFFull);
    if (parent == GetNumber()) return api::OK;
    return root->OpenByRecord(parent, nullptr, true, out);
}

} // namespace VORN
