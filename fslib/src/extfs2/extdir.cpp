// ext directory objects: creating every kind of object, removing names,
// renaming and moving, and the records of entries. Entries inside the
// blocks are found, added and removed through the directory's enumerator.
#include "fslib/extdir.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/extinode.h"
#include "fslib/unixfs.h"

namespace VORN::ExtFS2 {

namespace {

// The limit is checked before a link is added, and it keeps the count well inside its 16-bit
// field.
constexpr uint32_t kMaxLinks = 65000;
constexpr uint64_t kRootInode = 2;
// Byte offset of the deletion time in the raw inode.
constexpr uint32_t kInodeDtime = 0x14;
// A character's position is its 6-bit value, so the order is part of the format: 'A' is 0, '+' is
// 62 and ',' is 63. Encoding and decoding share this one table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

uint32_t Now(CUnixFileSystem* volume) {
    api::ITime* time = volume ? volume->GetTimeService() : nullptr;
    // Without a time service the stamps are 0.
    return time ? CExtFsInode::ToUnixSeconds(time->GetTime()) : 0;
}

bool IsDots(const uint8_t* name, uint32_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// Names the kernel could never reach by a path.
bool IsBadName(const uint8_t* name, uint32_t length) {
    // Names are counted, not terminated, so a zero byte could sit inside one; it is looked for as
    // well as the slash.
    return std::memchr(name, '/', length) || std::memchr(name, 0, length);
}

// Recognises the checksum record at a leaf's end, which poses as an unused entry with inode 0.
// SetDotDot tests for it before storing a checksum, so entries in a block without such a record
// are not overwritten.
bool IsLeafTail(const uint8_t* record) {
    return ExtGet<uint32_t>(record, EXT_DE_INODE) == 0 && ExtGet<uint16_t>(record, EXT_DE_REC_LEN) == EXT_DE_TAIL_SIZE &&
           record[EXT_DE_NAME_LEN] == 0 && record[EXT_DE_FILE_TYPE] == EXT_DE_TAIL_TYPE;
}

// Owns one object-information record of the memory manager.
class Record {
public:
    // The allocation may fail, so callers test Get() for null before using the record.
    explicit Record(api::IMemoryManager* mm)
        : m_mm(mm), m_info(static_cast<FSObjectInfo*>(mm->Alloc(sizeof(FSObjectInfo), api::MEM_ZERO))) {}
    ~Record() {
        if (m_info) m_mm->Free(m_info);
    }
    // A copy would free the same record a second time.
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    FSObjectInfo* Get() const { return m_info; }

private:
    api::IMemoryManager* m_mm;
    FSObjectInfo* m_info;
};

} // namespace

// --- names -------------------------------------------------------------------------------------------

uint8_t ExtTypeCode(uint16_t mode) {
    switch (mode & UNIX_MODE_TYPE) {
    case UNIX_MODE_FILE: return EXT_FT_REG;
    case UNIX_MODE_DIR: return EXT_FT_DIR;
    case 0x2000: return EXT_FT_CHR;
    case 0x6000: return EXT_FT_BLK;
    case 0x1000: return EXT_FT_FIFO;
    case 0xC000: return EXT_FT_SOCK;
    case UNIX_MODE_SYMLINK: return EXT_FT_SYMLINK;
    default: return EXT_FT_UNKNOWN;
    }
}

// Gives the character's 6-bit value or -1. The zero character is refused first, because strchr
// would find the table's terminator and give 64, which no longer fits in six bits.
int32_t ExtCharValue(char c) {
    if (c == 0) return -1;
    const char* at = std::strchr(kAlphabet, c);
    return at ? int32_t(at - kAlphabet) : -1;
}

// Packs bytes into 6-bit characters, lowest bits first. Bytes 01 02: the first gives 'B' (1) and
// leaves two zero bits; 2 << 2 = 8 gives 'I'; the last four bits give 'A', so the text is "BIA".
// No terminator is written, and 255 bytes need room for 340 characters.
void ExtEncodeName(const uint8_t* bytes, uint32_t length, char* text, uint32_t* textLength) {
    uint32_t bits = 0, value = 0, n = 0;
    for (uint32_t i = 0; i < length; ++i) {
        value |= uint32_t(bytes[i]) << bits;
        bits += 8;
        while (bits >= 6) {
            text[n++] = kAlphabet[value & 63];
            value >>= 6;
            bits -= 6;
        }
    }
    // Two or four bits can be left over; they go out as one more character padded with zero bits.
    if (bits) text[n++] = kAlphabet[value & 63];
    *textLength = n;
}

// Reverses ExtEncodeName. For "BIA", 1 | 8 << 6 = 513 gives byte 01 and leaves 2, and 'A'
// completes byte 02. Fewer than 8 bits left at the end are the encoder's padding and are dropped.
// A character outside the table fails with the length still 0.
api::status_t ExtDecodeName(const char* text, uint32_t length, uint8_t* bytes, uint32_t* byteLength) {
    uint32_t bits = 0, value = 0, n = 0;
    *byteLength = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const int32_t v = ExtCharValue(text[i]);
        if (v < 0) return api::ERR_INVALIDARG;
        value |= uint32_t(v) << bits;
        bits += 6;
        if (bits >= 8) {
            bytes[n++] = uint8_t(value);
            value >>= 8;
            bits -= 8;
        }
    }
    *byteLength = n;
    return api::OK;
}

// --- the object ----------------------------------------------------------------------------------------

CUnixDir* CExtFsDir::CreateDirObject() { return CFSObject::New<CExtFsDir>(m_memMgr, m_volume); }

api::status_t CExtFsDir::CreateEnumerator(CUnixEnumerator** out) {
    if (!out) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    auto* e = CEntryNumerator::New<CExtFsEntryNumerator>(m_memMgr);
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    *out = e;
    // The pointer was handed out before the start, so the caller owns the enumerator even when
    // starting it fails.
    return e->Start(m_volume, m_inode, api::ENC_UTF8, "*", 1, nullptr);
}

bool CExtFsDir::IsEncrypted() const { return m_inode && (m_inode->GetFlags() & EXT_ENCRYPT_FL); }

bool CExtFsDir::IsIndexed() const { return m_enumerator && Enumerator()->IsIndexed(); }

// Sets the directory's shared enumerator on a name. Next, AddEntry and RemoveEntry go on from
// there, so another StartOn between them loses the place. For an encrypted directory the name is
// expected in the encoded form that FetchEntry gives out.
api::status_t CExtFsDir::StartOn(uint8_t encoding, const void* name, uint64_t length) {
    if (!m_enumerator || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    return Enumerator()->StartWith(m_volume, m_inode, encoding, name, length,
                                   IsEncrypted() ? EXT_ENUM_ENCODED_MASK : 0);
}

// --- lookups and records ------------------------------------------------------------------------

api::status_t CExtFsDir::FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) {
    if (inode) *inode = nullptr;
    if (!enumerator || !info || !m_volume) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    auto* e = static_cast<CExtFsEntryNumerator*>(enumerator);
    ExtDirEntry entry{};
    // The enumerator answers "already exists" for an entry found and "no file exists" at the end;
    // neither is a failure here.
    api::status_t st = e->Next(&entry);
    if (st == api::ERR_NOFILEEXISTS) return st;
    if (st != api::ERR_ALREADYEXISTS) return API_ERR(GetLog(), st);
    uint8_t name[EXT_DE_MAX_NAME];
    const uint32_t length = entry.nameLength;
    std::memcpy(name, entry.name, length);
    CUnixSuperBlock* sb = m_volume->GetSuperBlock();
    const bool filetype = static_cast<CExtSuperBlock*>(sb)->Incompat() & EXT_INCOMPAT_FILETYPE;
    std::memset(info, 0, sizeof(*info));
    // The type in the entry can be used only if the volume stores types there; otherwise the inode
    // has to be read. On this short path the caller's inode pointer stays null.
    if ((e->Options() & EXT_ENUM_NO_INODES) && filetype) {
        info->id = entry.inode;
        info->attributes = entry.type == EXT_FT_SYMLINK ? FS_ATTR_REPARSE : entry.type == EXT_FT_DIR ? FS_ATTR_DIRECTORY : 0;
    } else {
        CUnixInode* child = nullptr;
        if ((st = sb->GetInode(entry.inode, false, &child)) != api::OK) return API_ERR(GetLog(), st);
        st = static_cast<CExtFsInode*>(child)->GetInfo(info, true);
        // The reference passes to the caller only if one was asked for and its information could
        // be read; in the other cases it is dropped here.
        if (st != api::OK || !inode)
            child->Release();
        else
            *inode = child;
        if (st) return API_ERR(GetLog(), st);
    }
    info->longNameEncoding = api::ENC_UTF8;
    uint8_t* out = info->LongNameBytes();
    // "." and ".." are stored in the clear even in an encrypted directory, so names of one or two
    // bytes are copied as they are. Longer ones are raw bytes and become text through
    // ExtEncodeName.
    if (IsEncrypted() && length > 2) {
        uint32_t n = 0;
        ExtEncodeName(name, length, reinterpret_cast<char*>(out), &n);
        info->longNameLength = uint16_t(n);
        info->attributes |= FS_ATTR_ENCRYPTED;
    } else {
        std::memcpy(out, name, length);
        info->longNameLength = uint16_t(length);
    }
    out[info->longNameLength] = 0;
    return api::OK;
}

// Leaves the shared enumerator on the entry it found, which Unlink relies on when it removes that
// entry next.
api::status_t CExtFsDir::FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                                   CUnixInode** inode) {
    if (inode) *inode = nullptr;
    if (!info || !name) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = StartOn(encoding, name, length)) return API_ERR(GetLog(), st);
    return FetchEntry(m_enumerator, info, inode);
}

api::status_t CExtFsDir::IsEmpty(CUnixInode* inode) {
    // A separate enumerator is used, as the directory's own one stands on the entry Unlink is
    // about to remove.
    auto* e = CEntryNumerator::New<CExtFsEntryNumerator>(m_memMgr);
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    api::status_t st = e->Start(m_volume, inode, api::ENC_UTF8, "*", 1, nullptr);
    while (st == api::OK) {
        ExtDirEntry entry{};
        st = e->Next(&entry);
        // The two dot entries let the loop go on; the first other name ends it with "not empty",
        // and reaching the end means empty.
        if (st == api::ERR_ALREADYEXISTS) st = IsDots(entry.name, entry.nameLength) ? api::OK : api::ERR_DIRNOTEMPTY;
        else if (st == api::ERR_NOFILEEXISTS) {
            st = api::OK;
            break;
        }
    }
    e->Destroy();
    return st;
}

// --- creation -----------------------------------------------------------------------------------------

void CExtFsDir::CountDirectory(uint64_t inode, int32_t delta) {
    auto* sb = static_cast<CExtSuperBlock*>(m_volume->GetSuperBlock());
    // Inode numbers start at 1: with 8192 per group, inode 8192 belongs to group 0 and 8193 to
    // group 1.
    const uint64_t group = (inode - 1) / sb->InodesPerGroup();
    uint8_t* d = sb->GetDescriptor(group);
    if (!d) return;
    const uint32_t used = sb->GetGroupCounter(d, EXT_COUNTER_USED_DIRS);
    // A count already at 0 is not lowered, as it would wrap.
    sb->SetGroupCounter(d, EXT_COUNTER_USED_DIRS, delta < 0 && used == 0 ? 0 : uint32_t(int64_t(used) + delta));
    sb->SetDescriptorChecksum(group);
    sb->SetDirty(true);
}

// Builds the first block of a new directory with "." and ".." and writes it. The parent in ".." is
// the directory this method is called on.
api::status_t CExtFsDir::MakeDirBlock(CExtFsInode* inode) {
    api::ILog* log = GetLog();
    auto* sb = inode->Sb();
    if (inode->GetFlags() & EXT_INLINE_DATA_FL) return API_ERR(log, api::ERR_NOTSUPPORTED);
    const uint32_t bs = sb->GetBlockSize();
    const bool csum = sb->HasMetadataCsum();
    const uint8_t type = (sb->Incompat() & EXT_INCOMPAT_FILETYPE) ? EXT_FT_DIR : 0;
    // Sets the count outright, over the single link CreateSpecial added before: one for the name
    // in the parent and one for the directory's own ".".
    ExtPut<uint16_t>(inode->Raw(), EXT_I_LINKS_COUNT, 2);
    inode->SetDirty(true);
    auto* b = static_cast<uint8_t*>(m_memMgr->Alloc(bs, api::MEM_ZERO));
    if (!b) return API_ERR(log, api::ERR_NOMEMORY);
    ExtPut<uint32_t>(b, EXT_DE_INODE, uint32_t(inode->GetId()));
    // Eight bytes of header and one of name round up to 12.
    ExtPut<uint16_t>(b, EXT_DE_REC_LEN, 12);
    b[EXT_DE_NAME_LEN] = 1;
    b[EXT_DE_FILE_TYPE] = type;
    b[EXT_DE_NAME] = '.';
    uint8_t* dd = b + 12;
    ExtPut<uint32_t>(dd, EXT_DE_INODE, uint32_t(GetId()));
    // ".." takes the rest of the block, since records have to cover it without a gap. With
    // 4096-byte blocks that is 4084, or 4072 when a 12-byte checksum record follows.
    const uint32_t ddLength = bs - 12 - (csum ? EXT_DE_TAIL_SIZE : 0);
    // The length field has 16 bits. A 64 KiB block gives 65524 without checksums, which still
    // fits.
    ExtPut<uint16_t>(dd, EXT_DE_REC_LEN, uint16_t(ddLength >= 0xFFFF ? 0xFFFF : ddLength));
    dd[EXT_DE_NAME_LEN] = 2;
    dd[EXT_DE_FILE_TYPE] = type;
    dd[EXT_DE_NAME] = dd[EXT_DE_NAME + 1] = '.';
    if (csum) {
        uint8_t* tail = b + bs - EXT_DE_TAIL_SIZE;
        ExtPut<uint16_t>(tail, EXT_DE_REC_LEN, uint16_t(EXT_DE_TAIL_SIZE));
        tail[EXT_DE_FILE_TYPE] = EXT_DE_TAIL_TYPE;
        // Made last, when all the bytes it covers are in place.
        ExtLeafChecksum(inode->ChecksumSeed(), b, bs);
    }
    uint64_t done = 0;
    api::status_t st = inode->ReadWrite(0, &done, b, bs, true, 0);
    m_memMgr->Free(b);
    if (st) return API_ERR(log, st);
    return api::OK;
}

// Creates a file, directory, device or symbolic link. A symbolic-link mode without data means a
// hard link instead, and *out then carries the existing object in. The inode is prepared first and
// the name added near the end, so a failure before that leaves no name behind.
api::status_t CExtFsDir::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                       uint32_t device, const char* data, CFSObject** out) {
    api::ILog* log = GetLog();
    const uint16_t kind = mode & UNIX_MODE_TYPE;
    const bool hardLink = kind == UNIX_MODE_SYMLINK && !data;
    CFSObject* existing = hardLink && out ? *out : nullptr;
    // For a hard link *out is input, so it is not cleared.
    if (out && !hardLink) *out = nullptr;
    if (!name || !m_volume || !m_inode) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_volume->IsReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    auto* sb = static_cast<CExtSuperBlock*>(m_volume->GetSuperBlock());
    if (!hardLink && sb->GetFreeInodes() == 0) return API_ERR(log, api::ERR_FS_NOCLUSTERS);
    if (hardLink && !existing) return API_ERR(log, api::ERR_INVALIDARG);
    // The search has to come up empty. It also leaves the enumerator set for this name, and
    // AddEntry goes on from there.
    api::status_t st = StartOn(encoding, name, length);
    if (st) return API_ERR(log, st);
    CExtFsEntryNumerator* e = Enumerator();
    ExtDirEntry entry{};
    st = e->Next(&entry);
    if (st == api::ERR_ALREADYEXISTS) return st;
    if (st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
    // The name as the volume stores it.
    uint8_t fsName[EXT_DE_MAX_NAME];
    const uint32_t fsLength = e->GetMaskLength();
    std::memcpy(fsName, e->GetMask(), fsLength);
    // Encrypted names are raw bytes in which a slash or zero can occur, so only plain ones are
    // checked.
    if (!IsEncrypted() && IsBadName(fsName, fsLength)) return API_ERR(log, api::ERR_INVALIDVALUE);

    uint64_t number = 0;
    CUnixInode* unixInode = nullptr;
    if (hardLink) {
        number = existing->GetId();
        // This reference keeps the existing inode in memory until the release at the end.
        if ((st = sb->GetInode(number, false, &unixInode)) != api::OK) return API_ERR(log, st);
        // A second name for a directory would make a loop of the tree.
        if ((unixInode->GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR) {
            unixInode->Release();
            return API_ERR(log, api::ERR_NOTSUPPORTED);
        }
    } else {
        if ((st = sb->AllocateInodeId(&number)) != api::OK) return API_ERR(log, st);
        if (log)
            log->Print(api::LOG_T, 6, "Create %s '%.*s', i=%zx", (mode & UNIX_MODE_DIR) ? "dir" : "file", int(fsLength),
                       reinterpret_cast<const char*>(fsName), size_t(number));
        if ((st = sb->GetInode(number, true, &unixInode)) != api::OK) {
            // With no inode object to delete, only the number is given back.
            sb->InodeManager()->MarkFree(number, 1);
            return API_ERR(log, st);
        }
    }
    auto* inode = static_cast<CExtFsInode*>(unixInode);
    uint8_t* raw = inode->Raw();
    if (!hardLink) {
        const uint32_t now = Now(m_volume);
        inode->SetUid(0);
        inode->SetGid(0);
        ExtPut<uint16_t>(raw, EXT_I_MODE, mode);
        ExtPut<uint32_t>(raw, EXT_I_ATIME, now);
        ExtPut<uint32_t>(raw, EXT_I_CTIME, now);
        ExtPut<uint32_t>(raw, EXT_I_MTIME, now);
        // Only larger inodes have room for the creation time. The extra size of 32 tells readers
        // that the fields up to byte 160 are in use, which covers it.
        if (inode->RecordSize() > EXT_GOOD_OLD_INODE_SIZE) {
            ExtPut<uint32_t>(raw, EXT_I_CRTIME, now);
            ExtPut<uint16_t>(raw, EXT_I_EXTRA_ISIZE, 32);
        }
        inode->SetDirty(true);
    }
    // Tells fail whether the parent's link and the group's directory count were already raised, so
    // it takes back only what was done.
    bool parentCounted = false;
    // Undoes what this call did to the inode and the parent.
    auto fail = [&](api::status_t status) {
        if (hardLink) {
            inode->DecLinkCount(1);
        } else {
            // A new inode is marked as deleted, with no links and a deletion time, before
            // DeleteInode frees it. For a hard link only the added link is taken back, as the
            // inode belongs to another name.
            ExtPut<uint16_t>(raw, EXT_I_LINKS_COUNT, 0);
            ExtPut<uint32_t>(raw, kInodeDtime, Now(m_volume));
            if (api::status_t st2 = sb->DeleteInode(inode)) (void)API_ERR(log, st2);
            if (parentCounted) {
                static_cast<CExtFsInode*>(m_inode)->DecLinkCount(1);
                m_inode->SetDirty(true);
                CountDirectory(number, -1);
            }
        }
        inode->SetDirty(true);
        inode->Release();
        return status;
    };
    if (inode->GetLinkCount() >= kMaxLinks) {
        if (log) log->Print(api::LOG_W, 0, "Can't create a hardlink for the file: too many links");
        (void)API_ERR(log, api::ERR_FS_TOOMANYLINKS);
        // This path does not go through fail, because the link has not been counted yet and fail
        // would take one away.
        inode->Release();
        return api::ERR_FS_TOOMANYLINKS;
    }
    // Counted before the entry exists, so the inode is not named on the volume with too few links.
    inode->IncLinkCount(1);
    uint8_t type = hardLink ? ExtTypeCode(inode->GetMode()) : ExtTypeCode(mode);
    if (!hardLink) {
        switch (kind) {
        case 0x2000:
        case 0x6000:
            // The number goes into the second word of the block area, where Linux keeps the wide
            // form of a device number.
            ExtPut<uint32_t>(raw, EXT_I_BLOCK + 4, device);
            break;
        case UNIX_MODE_DIR:
            // The new directory's ".." is a link to this one, so there has to be room for one
            // more.
            if (m_inode->GetLinkCount() >= kMaxLinks) {
                (void)API_ERR_FMT(log, api::ERR_FS_TOOMANYLINKS, "Directory 0x%llx has too many links",
                                  (unsigned long long)GetId());
                return fail(api::ERR_FS_TOOMANYLINKS);
            }
            // The block is written before the parent is counted up, so a failure here leaves the
            // parent's numbers alone.
            if ((st = MakeDirBlock(inode)) != api::OK) return fail(API_ERR(log, st));
            static_cast<CExtFsInode*>(m_inode)->IncLinkCount(1);
            m_inode->SetDirty(true);
            CountDirectory(number, 1);
            parentCounted = true;
            break;
        case UNIX_MODE_SYMLINK: {
            const uint64_t n = std::strlen(data);
            uint64_t done = 0;
            // The size is set before the text is written; an empty target needs no write.
            if ((st = inode->SetSize(n)) != api::OK) return fail(API_ERR(log, st));
            if (n && (st = inode->ReadWrite(0, &done, const_cast<char*>(data), n, true, 0)) != api::OK)
                return fail(API_ERR(log, st));
            break;
        }
        default:
            break;
        }
        // Only files, directories and symbolic links in blocks keep an extent tree.
        const bool blockData = kind == UNIX_MODE_FILE || kind == UNIX_MODE_DIR || kind == UNIX_MODE_SYMLINK;
        // Device numbers and inline contents sit where the root of an extent tree would be. With
        // the flag left on, they would be read as a tree.
        if (!blockData || (sb->IsExt4() && inode->HasInlineData()))
            ExtPut<uint32_t>(raw, EXT_I_FLAGS, inode->GetFlags() & ~EXT_EXTENTS_FL);
    }
    // Up to here nothing names the new inode, so fail can still undo the whole call.
    if ((st = e->AddEntry(fsName, fsLength, number, type)) != api::OK) return fail(API_ERR(log, st));
    inode->SetDirty(true);
    if (!hardLink) {
        // What is created in an encrypted directory inherits the flag.
        if (IsEncrypted()) inode->AddFlags(EXT_ENCRYPT_FL);
        if ((type == EXT_FT_REG || type == EXT_FT_DIR) && (inode->GetFlags() & EXT_EXTENTS_FL)) inode->ResetExtentRoot();
    }
    if (!hardLink && out) {
        // The name is on the volume by now, so a failed open returns its error but does not undo
        // the creation.
        if ((st = Open(encoding, name, length, out)) != api::OK) {
            inode->Release();
            return API_ERR(log, st);
        }
    }
    inode->Release();
    return api::OK;
}

// --- removal ------------------------------------------------------------------------------------------

api::status_t CExtFsDir::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* object) {
    api::ILog* log = GetLog();
    if (!m_volume || !m_inode) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_volume->IsReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    if (!name || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    Record record(m_memMgr);
    if (!record.Get()) return API_ERR(log, api::ERR_NOMEMORY);
    CUnixInode* unixTarget = nullptr;
    // The enumerator now stands on this entry, and RemoveEntry below acts on it. Nothing in
    // between may start it again.
    api::status_t st = FindEntry(encoding, name, length, record.Get(), &unixTarget);
    if (st == api::ERR_NOFILEEXISTS) return st;
    if (st) return API_ERR(log, st);
    auto* target = static_cast<CExtFsInode*>(unixTarget);
    // The dot entries cannot be removed and are reported as not found.
    if (IsDotName(record.Get()) || IsDotDotName(record.Get())) {
        target->Release();
        return api::ERR_NOFILEEXISTS;
    }
    if (target->GetFlags() & EXT_NODUMP_FL) {
        if (log)
            log->Print(api::LOG_W, 0, "Inode %zx has the 'do not delete' flag EXT2_NODUMP_FL", size_t(target->GetId()));
        target->Release();
        return api::ERR_DECODE;
    }
    if (log) log->Print(api::LOG_T, 6, "Unlink id=%zx", size_t(target->GetId()));
    // Open objects hold references of their own on the inode.
    const bool held = object != nullptr || target->References() > 1;
    auto* self = static_cast<CExtFsInode*>(m_inode);
    const bool directory = (target->GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR;
    // Checked before anything changes, so a directory with contents is left as it was.
    if (directory && (st = IsEmpty(target)) != api::OK) {
        target->Release();
        if (st == api::ERR_DIRNOTEMPTY) return API_ERR_FMT(log, st, "Directory isn't empty - can't delete it!");
        return API_ERR(log, st);
    }
    // The name goes first: an entry that cannot be removed leaves the inode
    // as it was, never one its last close would free under its name.
    if ((st = Enumerator()->RemoveEntry()) != api::OK) {
        target->Release();
        return API_ERR(log, st);
    }
    if (directory) {
        // The directory's name and its own "." go together, so the count drops to 0 at once. The
        // parent loses the link held by the removed "..".
        ExtPut<uint16_t>(target->Raw(), EXT_I_LINKS_COUNT, 0);
        self->DecLinkCount(1);
        self->SetDirty(true);
        CountDirectory(target->GetId(), -1);
    } else if (target->GetLinkCount()) {
        // A count already at 0 is left alone, as lowering it would wrap.
        target->DecLinkCount(1);
    }
    // Set before DeleteInode, so the inode already tells whether others hold it. A file with
    // another hard link keeps a count above 0 and is not deleted below.
    target->SetDeletePending(held);
    if (target->GetLinkCount() == 0) {
        ExtPut<uint32_t>(target->Raw(), kInodeDtime, Now(m_volume));
        if ((st = m_volume->GetSuperBlock()->DeleteInode(target)) != api::OK) {
            // The name is gone already, so the delete stands: the inode,
            // its links at 0 written back, is freed again when it leaves
            // memory, never lost.
            if (log) log->Print(api::LOG_W, 0, "Inode %zx: freeing it failed (%x), again at its release",
                                size_t(target->GetId()), unsigned(st));
            target->SetDeletePending(true);
        }
    }
    // The new link count has to be written back even when other names keep the inode in use.
    target->SetDirty(true);
    m_inode->SetDirty(true);
    target->Release();
    return api::OK;
}

// --- rename and move ---------------------------------------------------------------------------------

api::status_t CExtFsDir::ReadDotDot(uint64_t dir, uint32_t* parent) {
    // Reads the parent's number from a directory's first 24 bytes: "." fills bytes 0 to 11, the
    // ".." record starts at 12 and its two dots are bytes 20 and 21.
    CUnixInode* inode = nullptr;
    if (api::status_t st = m_volume->GetSuperBlock()->GetInode(dir, false, &inode)) return API_ERR(GetLog(), st);
    uint8_t head[24] = {};
    uint64_t done = 0;
    api::status_t st = (inode->GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR
                           ? inode->ReadWrite(0, &done, head, sizeof(head), false, 0)
                           : api::ERR_INCONSISTENT;
    inode->Release();
    // A length of 2 and a leading dot are required before the number at byte 12 is taken as the
    // parent.
    if (st == api::OK && (head[12 + EXT_DE_NAME_LEN] != 2 || head[12 + EXT_DE_NAME] != '.')) st = api::ERR_INCONSISTENT;
    if (st) return API_ERR(GetLog(), st);
    *parent = ExtGet<uint32_t>(head, 12);
    return api::OK;
}

// Climbs from the target directory to the root and refuses if it meets the moved one. Moving a
// into a/b/c climbs c, b, a and stops there; without this the branch would be cut off from the
// root as a loop.
api::status_t CExtFsDir::CheckNotBelow(uint64_t dir, uint64_t moved) {
    // The limit ends the climb on a damaged volume whose parents form a ring without the moved
    // directory in it.
    for (uint32_t depth = 0; depth < 65536; ++depth) {
        if (dir == moved) return API_ERR_FMT(GetLog(), api::ERR_INVALIDARG, "A directory can't move below itself");
        if (dir == kRootInode) return api::OK;
        uint32_t parent = 0;
        if (api::status_t st = ReadDotDot(dir, &parent)) return API_ERR(GetLog(), st);
        // A directory that is its own parent is a top, as the root is.
        if (parent == dir) return api::OK;
        dir = parent;
    }
    return API_ERR(GetLog(), api::ERR_INCONSISTENT);
}

// Rewrites the parent number in block 0 of a moved directory, with the checksum that fits the kind
// of block.
api::status_t CExtFsDir::SetDotDot(CExtFsInode* dir, uint32_t parent) {
    api::ILog* log = GetLog();
    auto* sb = dir->Sb();
    const uint32_t bs = sb->GetBlockSize();
    auto* b = static_cast<uint8_t*>(m_memMgr->Alloc(bs, 0));
    if (!b) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t done = 0;
    api::status_t st = dir->ReadWrite(0, &done, b, bs, false, 0);
    // Bytes 4 and 5 hold the length of the "." record. Unless it is 12, the ".." record does not
    // start at byte 12 and the write below would hit something else.
    if (st == api::OK && (b[12 + EXT_DE_NAME_LEN] != 2 || b[12 + EXT_DE_NAME] != '.' || ExtGet<uint16_t>(b, 4) != 12))
        st = API_ERR_FMT(log, api::ERR_INCONSISTENT, "Directory 0x%llx: no \"..\" in block 0",
                         (unsigned long long)dir->GetId());
    if (st == api::OK) {
        ExtPut<uint32_t>(b, 12, parent);
        if (sb->HasMetadataCsum()) {
            // In an indexed directory block 0 is the root of the index and has its checksum in
            // another place than a leaf. The byte tested is the length of the root's information
            // record, which is 8.
            if ((dir->GetFlags() & EXT_INDEX_FL) && (sb->Compat() & EXT_COMPAT_DIR_INDEX) && b[EXT_DX_ROOT_INFO + 5] == 8)
                ExtIndexChecksum(dir->ChecksumSeed(), b, bs, EXT_DX_ROOT_ENTRIES);
            else if (IsLeafTail(b + bs - EXT_DE_TAIL_SIZE))
                ExtLeafChecksum(dir->ChecksumSeed(), b, bs);
        }
        // The whole block is written, so the number and its checksum go out together.
        st = dir->ReadWrite(0, &done, b, bs, true, 0);
    }
    m_memMgr->Free(b);
    return st ? API_ERR(log, st) : api::OK;
}

// Checks the new name, removes the old entry, adds the new one and puts the old one back if that
// fails. A directory that changes parents also gets new link counts and a new "..". An existing
// target is not replaced.
api::status_t CExtFsDir::Rename(uint8_t encoding, const void* name, uint64_t length, CFSObject* object,
                                CDir* newParent, const void* newName, uint64_t newLength) {
    api::ILog* log = GetLog();
    if (!newParent || !name || !newName || !m_volume || !m_inode) return API_ERR(log, api::ERR_INVALIDARG);
    auto* dest = static_cast<CExtFsDir*>(newParent);
    if (dest->GetVolume() != m_volume || !dest->GetInode()) return API_ERR(log, api::ERR_INVALIDARG);
    // Lengths count characters of the encoding, while memcmp needs bytes.
    const uint32_t unit = FsNameUnitSize(encoding);
    if (dest == this && length == newLength && std::memcmp(name, newName, length * unit) == 0) return api::OK;
    if (m_volume->IsReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    if (IsEncrypted()) return API_ERR(log, api::ERR_NOTSUPPORTED);
    Record record(m_memMgr);
    if (!record.Get()) return API_ERR(log, api::ERR_NOMEMORY);
    // Only the existence matters here; with a null inode pointer FetchEntry drops its reference
    // itself.
    api::status_t st = dest->FindEntry(encoding, newName, newLength, record.Get(), nullptr);
    if (st == api::OK) return api::ERR_ALREADYEXISTS;
    if (st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
    // The new name as the volume stores it.
    if ((st = dest->StartOn(encoding, newName, newLength)) != api::OK) return API_ERR(log, st);
    uint8_t fsName[EXT_DE_MAX_NAME];
    const uint32_t fsLength = dest->Enumerator()->GetMaskLength();
    // Copied out because source and target may be the same directory, and then the enumerator
    // holding this name is started again for the old one.
    std::memcpy(fsName, dest->Enumerator()->GetMask(), fsLength);
    if (IsDots(fsName, fsLength) || (!dest->IsEncrypted() && IsBadName(fsName, fsLength)))
        return API_ERR(log, api::ERR_INVALIDVALUE);

    // The source is searched after the target, since with one shared enumerator the later search
    // sets the place and RemoveEntry needs it on the old name.
    if ((st = StartOn(encoding, name, length)) != api::OK) return API_ERR(log, st);
    CExtFsEntryNumerator* source = Enumerator();
    ExtDirEntry entry{};
    st = source->Next(&entry);
    if (st == api::ERR_NOFILEEXISTS) return st;
    if (st != api::ERR_ALREADYEXISTS) return API_ERR(log, st);
    if (IsDots(entry.name, entry.nameLength)) return API_ERR(log, api::ERR_INVALIDARG);
    // The number, type and name are kept apart because entry is filled again by later searches,
    // while the way back needs the old values.
    const uint32_t id = entry.inode;
    const uint8_t type = entry.type;
    uint8_t oldName[EXT_DE_MAX_NAME];
    const uint32_t oldLength = entry.nameLength;
    std::memcpy(oldName, entry.name, oldLength);
    CUnixInode* unixChild = nullptr;
    if ((st = m_volume->GetSuperBlock()->GetInode(id, false, &unixChild)) != api::OK) return API_ERR(log, st);
    auto* child = static_cast<CExtFsInode*>(unixChild);
    const bool isDir = (child->GetMode() & UNIX_MODE_TYPE) == UNIX_MODE_DIR;
    // Numbers are compared, not pointers, as two objects can stand for the same directory.
    const bool moves = dest->GetId() != GetId();
    if (isDir && moves && (st = CheckNotBelow(dest->GetId(), id)) != api::OK) {
        child->Release();
        return st;
    }
    // The moved directory's ".." will be one more link on the new parent, so the limit is tested
    // before any change.
    if (isDir && moves && dest->GetInode()->GetLinkCount() >= kMaxLinks) {
        child->Release();
        return API_ERR(log, api::ERR_FS_TOOMANYLINKS);
    }
    if ((st = source->RemoveEntry()) != api::OK) {
        child->Release();
        return API_ERR(log, st);
    }
    // The target is searched again: the enumerator may have served the source since, and the
    // removal may have changed the blocks.
    st = dest->StartOn(encoding, newName, newLength);
    if (st == api::OK) {
        // The name was absent before, so finding it now is reported as an inconsistency and not as
        // a plain "already exists".
        st = dest->Enumerator()->Next(&entry);
        st = st == api::ERR_NOFILEEXISTS ? dest->Enumerator()->AddEntry(fsName, fsLength, id, type)
                                         : st == api::ERR_ALREADYEXISTS ? api::ERR_INCONSISTENT : st;
    }
    if (st) {
        // The name goes back where it was.
        (void)API_ERR(log, st);
        // The saved name is in the stored form, so it is searched as UTF-8 whatever encoding the
        // caller used. The caller gets the first error even when the old name is restored.
        api::status_t back = StartOn(api::ENC_UTF8, oldName, oldLength);
        if (back == api::OK && (back = source->Next(&entry)) == api::ERR_NOFILEEXISTS)
            back = source->AddEntry(oldName, oldLength, id, type);
        if (back) (void)API_ERR_FMT(log, back, "Inode 0x%x lost its name '%.*s'", id, int(oldLength), oldName);
        child->Release();
        return st;
    }
    // Within one directory, or for a plain file, no parent count changes. The group's directory
    // count stays too, as the inode keeps its number.
    if (isDir && moves) {
        static_cast<CExtFsInode*>(m_inode)->DecLinkCount(1);
        static_cast<CExtFsInode*>(dest->GetInode())->IncLinkCount(1);
        m_inode->SetDirty(true);
        dest->GetInode()->SetDirty(true);
        if ((st = SetDotDot(child, uint32_t(dest->GetId()))) != api::OK) {
            child->Release();
            return API_ERR(log, st);
        }
    }
    child->Release();
    // The open object takes its new name and parent last, once the volume has them.
    if (object) {
        if ((st = object->SetLongName(encoding, newName, newLength)) != api::OK) return API_ERR(log, st);
        object->MoveTo(dest);
    }
    return api::OK;
}

} // namespace VORN::ExtFS2
