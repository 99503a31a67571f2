// Names made in an NTFS directory: new files and directories, and hard
// links to existing files.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsspecial.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Counted in 16-bit UTF-16 units, not bytes.
constexpr uint32_t kMaxName = 255;
// MFT record 11 is $Extend, the directory of NTFS's own metadata files; CreateChildRecord refuses
// to make anything in it.
constexpr uint32_t kExtendRecord = 11;
// Compared with the count before the new link is added: 1023 still passes, 1024 is refused.
constexpr uint16_t kMaxLinks = 1023;
constexpr api::status_t kTooManyLinks = api::status_t(0xA0000138);
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kSystem = 0x4;
constexpr uint32_t kDevice = 0x40;
constexpr uint64_t kOptionNewFilesSparse = 0x20;
constexpr uint16_t kWriteBits = 0222;

} // namespace

// Makes the record and its name in this directory as one update. On success the caller holds a
// reference in child and must Release it. CreateSpecial calls this from inside its own
// NtfsInUpdate, so the two can nest.
api::status_t CDirNtfs::CreateChildRecord(const uint16_t* name, uint32_t length, uint32_t attributes,
                                          CFileRecord** child) {
    api::ILog* log = m_volume->GetLog();
    *child = nullptr;
    if (length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (length > kMaxName) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (m_record->GetNumber() == kExtendRecord) return API_ERR(log, api::ERR_WRITEPROTECTED);
    return NtfsInUpdate(m_volume, [&] { return m_record->CreateChild(name, length, attributes, this, child); });
}

// Shared by CreateDir and CreateFile. The name is converted to UTF-16, the child record is made,
// and then it is either opened as an object for the caller or, when out is null, just flushed.
api::status_t CDirNtfs::CreateNamed(uint8_t encoding, const void* name, uint64_t length, uint32_t attributes,
                                    CFSObject** out) {
    api::ILog* log = m_volume->GetLog();
    if (out) *out = nullptr;
    if (!name || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr text(m_memMgr);
    if (api::status_t st = text.Assign(encoding & 0x1F, name, static_cast<int64_t>(length), m_volume->GetStringManager()))
        return API_ERR(log, st);
    CFileRecord* child = nullptr;
    if (api::status_t st = CreateChildRecord(text.GetBuffer(), text.GetLength(), attributes, &child)) return st;
    api::status_t st = api::OK;
    if (out) {
        FSObjectInfo info{};
        info.longNameLength = text.GetLength();
        // GetLength counts UTF-16 units, hence the factor of two. CreateChildRecord has already
        // refused names over 255 units, so at most 510 bytes are copied; keep this after that
        // call.
        std::memcpy(info.longName, text.GetBuffer(), 2 * size_t{text.GetLength()});
        info.longNameEncoding = api::ENC_UTF16;
        // The record itself decides which kind of object is opened, not the attributes passed in.
        if (child->IsDirectory()) {
            CDirNtfs* dir = nullptr;
            st = Create(m_volume, this, child, &info, false, &dir);
            *out = dir;
        } else {
            st = OpenFileObject(m_volume, this, child, &info, out);
        }
    } else {
        st = NtfsInUpdate(m_volume, [&] { return child->Flush(m_record, 0); });
    }
    // Drops the reference taken by CreateChildRecord, whether or not the open or flush worked.
    child->Release();
    if (st == api::OK) m_changed = 1;
    return st;
}

// The index attribute is what makes the new record a directory. A null out is passed on as null,
// so no object is opened that nobody would own.
api::status_t CDirNtfs::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* object = nullptr;
    const api::status_t st = CreateNamed(encoding, name, length, NTFS_FILE_ATTR_INDEX, out ? &object : nullptr);
    if (out) *out = static_cast<CDir*>(object);
    return st;
}

api::status_t CDirNtfs::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* object = nullptr;
    const api::status_t st = CreateNamed(encoding, name, length, 0, out ? &object : nullptr);
    if (out) *out = static_cast<CFile*>(object);
    return st;
}

// Creates a node from a Unix mode: the top four bits pick the kind, and the write bits decide the
// read-only attribute. linkTarget matters only for symlinks and device only for block and
// character devices. Links, sockets and devices are told apart by their attributes and by the
// bytes in their data.
api::status_t CDirNtfs::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                      uint32_t device, const char* linkTarget, CFSObject** out) {
    api::ILog* log = m_volume->GetLog();
    if (out) *out = nullptr;
    if (!name || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr text(m_memMgr);
    if (api::status_t st = text.Assign(encoding & 0x1F, name, static_cast<int64_t>(length), m_volume->GetStringManager()))
        return API_ERR(log, st);
    // What the kind stores in the unnamed $DATA.
    uint32_t attributes = 0;
    // Stays true for links, sockets, fifos and devices; it keeps the sparse option off while their
    // record is made.
    bool special = true;
    void* linkData = nullptr;
    // Zero-filled, so the single byte written for a socket is 0.
    uint8_t fixed[NTFS_INTX_DEVICE_SIZE] = {};
    const void* data = nullptr;
    uint64_t dataLength = 0;
    // A mode of 0100644 is 0x81A4 and masks to 0x8000, which lands in default as a plain file;
    // 0120777 is 0xA1FF and masks to 0xA000, a symlink.
    switch (mode & 0xF000) {
    case 0xA000: {
        if (!linkTarget) return API_ERR(log, api::ERR_INVALIDARG);
        if (log) log->Print(api::LOG_I, 4, "Create symlink \"%s\"", linkTarget);
        attributes = kSystem;
        // The length includes the terminating zero. The buffer that comes back in linkData is
        // freed after the update below.
        if (api::status_t st = MakeInterixLink(m_volume, linkTarget, std::strlen(linkTarget) + 1, &linkData, &dataLength))
            return st;
        data = linkData;
        break;
    }
    case 0xC000:
        if (log) log->Print(api::LOG_I, 4, "Create socket");
        attributes = kSystem;
        data = fixed;
        dataLength = 1;
        break;
    // dataLength stays 0, so no data is written; that is how a fifo differs from a socket, which
    // has the same attribute but one byte of data.
    case 0x1000:
        if (log) log->Print(api::LOG_I, 4, "Create fifo");
        attributes = kSystem;
        break;
    case 0x6000:
    case 0x2000: {
        const bool block = (mode & 0xF000) == 0x6000;
        if (log) log->Print(api::LOG_I, 4, block ? "Create block dev=%x" : "Create char dev=%x", device);
        attributes = kDevice;
        if (log) log->Print(api::LOG_I, 4, "Create %x", attributes);
        NtfsPutInterixDevice(fixed, block, device);
        data = fixed;
        dataLength = NTFS_INTX_DEVICE_SIZE;
        break;
    }
    case 0x4000:
        attributes = NTFS_FILE_ATTR_INDEX;
        special = false;
        break;
    default:
        special = false;
        break;
    }
    // One write bit for anyone is enough to stay writable: 0644 & 0222 gives 0200, while 0444 &
    // 0222 gives 0 and sets read-only. This applies to directories too.
    if (!(mode & kWriteBits)) attributes |= kReadOnly;

    CFileRecord* child = nullptr;
    const api::status_t st = NtfsInUpdate(m_volume, [&]() -> api::status_t {
        const uint64_t options = m_volume->GetOptions();
        if (special) m_volume->SetVolumeOptions(options & ~kOptionNewFilesSparse);
        api::status_t made = CreateChildRecord(text.GetBuffer(), text.GetLength(), attributes, &child);
        // Restored before the result is looked at, so a failed creation cannot leave the volume
        // with the sparse option cleared.
        m_volume->SetVolumeOptions(options);
        if (made) return made;
        if (dataLength) {
            uint64_t offset = 0, written = 0;
            // 0x80 is the $DATA attribute type, and the null name selects the unnamed stream.
            made = child->WriteAttribute(0x80, nullptr, 0, nullptr, &offset, data, dataLength, 0, &written, false);
            if (made) return made;
        }
        if (api::status_t flushed = child->Flush(m_record, 0)) return flushed;
        if (!out) return api::OK;
        FSObjectInfo info{};
        info.longNameLength = text.GetLength();
        std::memcpy(info.longName, text.GetBuffer(), 2 * size_t{text.GetLength()});
        info.longNameEncoding = api::ENC_UTF16;
        if (child->IsDirectory()) {
            CDirNtfs* dir = nullptr;
            made = Create(m_volume, this, child, &info, false, &dir);
            *out = dir;
            return made;
        }
        return OpenFileObject(m_volume, this, child, &info, out);
    });
    // Still null when the record could not be made.
    if (child) child->Release();
    // The lambda reads this buffer through data, so it can only go once the update is over.
    if (linkData) m_memMgr->Free(linkData);
    // The index is flushed even after a failure, but the creation error is the one reported first.
    const api::status_t flushed = m_index->Flush();
    if (st) return st;
    if (flushed) return flushed;
    m_changed = 1;
    return api::OK;
}

// The name may be a path with '/' separators, which AddHardLink resolves from this directory. The
// whole descent and the link run inside one update. An unknown encoding is reported as an invalid
// argument.
api::status_t CDirNtfs::CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) {
    api::ILog* log = m_volume->GetLog();
    if (!existing || !name || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr text(m_memMgr);
    if (api::status_t st = text.Assign(encoding & 0x1F, name, static_cast<int64_t>(length), m_volume->GetStringManager()))
        return API_ERR(log, st == api::ERR_UNKNOWNENCODING ? api::ERR_INVALIDARG : st);
    return NtfsInUpdate(m_volume, [&] { return AddHardLink(existing, text.GetBuffer(), text.GetLength()); });
}

// Adds a name for target here, or hands the rest of a path to a sub-directory. For "a/b/c" the
// first slash is at index 1, so directory "a" is opened and called with "b/c", length 5 - 1 - 1 =
// 3.
api::status_t CDirNtfs::AddHardLink(CFSObject* target, const uint16_t* name, uint32_t length) {
    api::ILog* log = m_volume->GetLog();
    if (log) log->Print(api::LOG_T, 6, "Try to add hard link %p/%s to %p", static_cast<void*>(this),
                        m_volume->NameToText(name, length, nullptr), static_cast<void*>(target));
    // A path: the first component is a directory below this one.
    for (uint32_t i = 0; i < length; ++i) {
        if (name[i] != '/') continue;
        uint8_t* entry = nullptr;
        CFileRecord* record = nullptr;
        if (api::status_t st = LookupEntry(name, i, false, &entry, &record)) return st;
        CDirNtfs* sub = nullptr;
        api::status_t st = OpenByRecord(record->GetNumber(), nullptr, true, &sub);
        // Only the record number was needed, so the reference is dropped before the open's result
        // is checked.
        record->Release();
        if (st) return st;
        st = sub->AddHardLink(target, name + i + 1, length - i - 1);
        // Runs even when the link failed; the link's own error takes precedence.
        const api::status_t closed = sub->Flush(1);
        return st ? st : closed;
    }
    // Checked after the split, so the limit applies to the last component and a whole path may be
    // longer. A path ending in '/' arrives here with length 0 and is refused.
    if (length > kMaxName) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    CFileRecord* record = RecordOfObject(target);
    if (!record) return API_ERR(log, api::ERR_INVALIDARG);
    const bool directory = record->IsDirectory();
    if (directory && log)
        log->Print(api::LOG_W, 0, "WARNING: Hardlinks for directories does not supported by native NTFS");
    if (NtfsGet16(record->GetBase()->GetBuffer() + NTFS_REC_LINK_COUNT) > kMaxLinks) return API_ERR(log, kTooManyLinks);
    uint8_t* entry = nullptr;
    if (api::status_t st = LookupEntry(name, length, false, &entry, nullptr)) return st;
    if (entry) {
        if (!UsableKey(entry)) return API_ERR(log, api::ERR_INVALIDARG);
        // The low 32 bits of the file reference serve as the record number; the sequence number in
        // its top bits is not compared.
        const uint32_t number = NtfsGet32(entry + NTFS_IE_REFERENCE);
        if (log) log->Print(api::LOG_D1, 8, "Found entry r=%x, %s", number, m_volume->NameToText(name, length, nullptr));
        const bool entryIsDir = (NtfsGet32(entry + NTFS_IE_KEY + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & NTFS_FILE_ATTR_INDEX) != 0;
        if (entryIsDir != directory) {
            if (log) log->Print(api::LOG_W, 0, "Impossible case: directory links to file");
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        // Linking a file to a name it already has succeeds without writing anything; the same name
        // on another record is a conflict.
        return number == record->GetNumber() ? api::OK : api::ERR_ALREADYEXISTS;
    }
    if (api::status_t st = record->AddLinkName(name, length, this)) return st;
    // Stays null when the target has no parent directory object.
    CFileRecord* parent = nullptr;
    if (CDir* up = target->GetParentDir()) parent = static_cast<CDirNtfs*>(up)->GetRecord();
    api::status_t st = record->Flush(parent, 0);
    // Flushed whatever the record flush returned, but the earlier error is kept. This directory's
    // own record is written only if both succeeded.
    const api::status_t indexFlushed = m_index->Flush();
    if (st == api::OK) st = indexFlushed;
    if (st == api::OK) st = m_record->Flush(nullptr, 0);
    if (st == api::OK) m_changed = 1;
    return st;
}

} // namespace VORN
