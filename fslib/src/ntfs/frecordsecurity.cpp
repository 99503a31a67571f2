// Writing attribute data through the file record (with the upkeep a few
// attribute types need) and the file's security descriptor.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfssecure.h"

namespace VORN {

namespace {

// The major version is in the high byte: 0x0301 passes a test against this value, 0x0102 does not.
constexpr uint16_t kNtfs3 = 0x0300;
constexpr uint32_t kStandardInfo3 = 72;
// The part that both sizes of the value share. The security id lies beyond it, so code here checks
// for 72 bytes before touching the id.
constexpr uint32_t kStandardInfo1 = 48;

} // namespace

// Tells whether the descriptor may be kept as an id into the volume's shared store. Records 3, 4,
// 5 and 7 ($Volume, $AttrDef, the root and $Boot) keep a descriptor attribute of their own, as do
// all files before NTFS 3.0.
bool CFileRecord::UsesSecure() const {
    const uint32_t n = GetNumber();
    return m_volume->GetNtfsVersion() >= kNtfs3 && n != 3 && n != 4 && n != 5 && n != 7;
}

// Opens the attribute, fits its residency to the new end, updates the volume indexes, then writes
// and saves. On return *offset has advanced by *written. Without an instance the attribute is
// created if it is absent; with one it must exist.
api::status_t CFileRecord::WriteAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                          const uint16_t* instance, uint64_t* offset, const void* data, uint64_t length,
                                          uint16_t flags, uint64_t* written, bool keepOutOfJournal) {
    api::ILog* log = GetLog();
    *written = 0;
    CAttribute* a = nullptr;
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, instance, instance == nullptr, flags)) return st;
    // The attribute has been opened or created by now, so a write of length zero still leaves an
    // empty attribute behind.
    if (length == 0) return api::OK;
    const uint8_t* h = a->GetHeader();
    const uint64_t size = a->IsResident() ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : NtfsGet64(h + NTFS_AH_DATA_SIZE);
    // Residency is settled for the final size before any data goes in: 200 bytes at offset 600 of
    // a 700-byte value ask for 800.
    if (*offset + length > size)
        if (api::status_t st = a->ChooseResidency(*offset + length, instance != nullptr, false)) return st;
    // The object id and the reparse tag are the first bytes of an unnamed value, so a write that
    // starts further in cannot change them.
    if (m_volume->GetNtfsVersion() >= kNtfs3 && *offset == 0 && nameLength == 0) {
        // Object ids and reparse tags are listed in their volume indexes; one
        // that another file holds already drops this file's attribute.
        // Without the index the value goes in unlisted.
        const uint64_t reference = uint64_t{GetNumber()} | uint64_t{NtfsGet16(m_base.GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
        // Stays true when the index is not loaded, so that the value is still written.
        bool present = true;
        if (type == 0x40 && length >= 16) {
            if (CNtfsObjId* objId = m_volume->GetObjIdIndex()) {
                if (api::status_t st = objId->Insert(static_cast<const uint8_t*>(data), reference, &present)) return st;
                if (!present && log) log->Print(api::LOG_T, 6, "Remove duplicated Object_Id for record %x", GetNumber());
            } else if (log) {
                log->Print(api::LOG_W, 0, "$ObjId is not loaded");
            }
        }
        if (type == 0xC0 && length >= 4) {
            if (CNtfsReparse* reparse = m_volume->GetReparseIndex()) {
                if (api::status_t st = reparse->Insert(NtfsGet32(static_cast<const uint8_t*>(data)), reference, &present))
                    return st;
                if (!present && log) log->Print(api::LOG_T, 6, "Remove duplicated Reparse for record %x", GetNumber());
            } else if (log) {
                log->Print(api::LOG_W, 0, "$Reparse is not loaded");
            }
        }
        // The caller is told that everything was written although the attribute is gone, so a
        // comparison of written with length does not take the dropped duplicate for a failure.
        if (!present) {
            if (api::status_t st = DeleteAttribute(type, nullptr, 0, nullptr)) return st;
            *written = length;
            *offset += length;
            return api::OK;
        }
        uint32_t siLength = 0;
        uint8_t* si = type == 0x50 ? StandardInfo(&siLength) : nullptr;
        // GetSecurityDescriptor prefers a nonzero id to the attribute. If the id stayed, the
        // descriptor written here would not be the one read back.
        if (si && siLength >= kStandardInfo3 && NtfsGet32(si + NTFS_SI_SECURITY_ID) != 0) {
            if (log) log->Print(api::LOG_W, 0, "Reset Security Id due to implicit writing security descriptor");
            NtfsPut32(si + NTFS_SI_SECURITY_ID, 0);
            m_base.SetDirty();
            MarkDirty();
        }
    }
    // A failed write may still have moved the sizes and clusters: the record
    // and the sizes its names repeat follow them either way.
    const api::status_t st = a->Write(offset, data, length, written, keepOutOfJournal);
    *offset += *written;
    const api::status_t saved = a->Save(this);
    // Names repeat the size of the unnamed data stream alone, so named streams and other types
    // skip this step.
    const api::status_t stored = type == 0x80 && nameLength == 0 ? StoreDataSizes(a, nullptr) : api::OK;
    // All three steps have run by now; the earliest failure is the one reported.
    return st != api::OK ? st : saved != api::OK ? saved : stored;
}

// Takes the shared descriptor if the file has a nonzero id, else the file's own attribute. A file
// with neither gives OK with a null pointer and length zero, so callers must test the pointer. A
// buffer allocated here comes from m_memMgr and passes to the caller.
api::status_t CFileRecord::GetSecurityDescriptor(uint8_t** out, uint32_t* length) {
    *out = nullptr;
    *length = 0;
    if (CNtfsSecure* secure = UsesSecure() ? m_volume->GetSecure() : nullptr) {
        uint32_t siLength = 0;
        const uint8_t* si = StandardInfo(&siLength);
        if (si && siLength >= kStandardInfo3 && NtfsGet32(si + NTFS_SI_SECURITY_ID) != 0)
            return secure->GetDescriptor(NtfsGet32(si + NTFS_SI_SECURITY_ID), out, length);
    }
    CAttribute* a = nullptr;
    api::status_t st = OpenAttribute(&a, 0x50, nullptr, 0, nullptr, false);
    if (st == api::ERR_NOFILEEXISTS) return api::OK;
    if (st != api::OK) return st;
    const uint8_t* h = a->GetHeader();
    const uint64_t size = a->IsResident() ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : NtfsGet64(h + NTFS_AH_DATA_SIZE);
    // The size comes from disk and decides an allocation, so it may not exceed the volume itself:
    // 1000 clusters with a shift of 12 allow 4096000 bytes.
    if (size > 0xFFFFFFFFu || size > uint64_t{m_volume->GetTotalClusters()} << m_volume->GetClusterShift())
        return API_ERR(GetLog(), api::ERR_INCONSISTENT);
    // An empty attribute still gets one byte, so its non-null pointer differs from the null that
    // means no descriptor.
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(size ? size : 1, 0));
    if (!buffer) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    const uint64_t zero = 0;
    uint64_t done = 0;
    if ((st = a->Read(&zero, buffer, size, &done)) != api::OK) {
        m_memMgr->Free(buffer);
        return st;
    }
    *out = buffer;
    *length = static_cast<uint32_t>(done);
    return api::OK;
}

// Stores the descriptor as a shared id where the file and volume allow it, else as an attribute of
// the file. A length of zero removes the descriptor, which is refused for protected records.
api::status_t CFileRecord::SetSecurityDescriptor(const uint8_t* descriptor, uint32_t length) {
    api::ILog* log = GetLog();
    if (length == 0 && m_volume->IsProtectedRecord(GetNumber())) return API_ERR(log, api::ERR_INVALIDARG);
    // Null for a removal as well as for a store that is not loaded; both go on to the attribute
    // path below.
    CNtfsSecure* secure = length && UsesSecure() ? m_volume->GetSecure() : nullptr;
    if (secure) {
        (void)m_volume->BeginUpdate();
        const api::status_t st = StoreSecurityId(secure, descriptor, length);
        // The update is closed after a failure too, to pair with BeginUpdate. The failure of the
        // work itself outranks one from closing.
        const api::status_t end = m_volume->EndUpdate();
        return st != api::OK ? st : end;
    }
    (void)m_volume->BeginUpdate();
    api::status_t st = api::OK;
    if (length == 0 && UsesSecure()) {
        uint32_t siLength = 0;
        uint8_t* si = StandardInfo(&siLength);
        // With the id left in place, a removed descriptor would still be found through it. When a
        // new one is written instead, WriteAttribute does this reset.
        if (si && siLength >= kStandardInfo3 && NtfsGet32(si + NTFS_SI_SECURITY_ID) != 0) {
            NtfsPut32(si + NTFS_SI_SECURITY_ID, 0);
            m_base.SetDirty();
            MarkDirty();
        }
    }
    // The old value goes first: a shorter descriptor leaves no stale tail.
    st = DeleteAttribute(0x50, nullptr, 0, nullptr);
    if (st == api::OK && length) {
        uint64_t offset = 0, written = 0;
        st = WriteAttribute(0x50, nullptr, 0, nullptr, &offset, descriptor, length, 0, &written, false);
        // A short write would leave a truncated descriptor, so it counts as a failure even if the
        // status was OK.
        if (st == api::OK && written != length) st = API_ERR(log, api::ERR_WRITE);
    }
    const api::status_t end = m_volume->EndUpdate();
    return st != api::OK ? st : end;
}

// Puts the descriptor in the shared store and its id in the standard information. Insertion comes
// first, so if it fails the file still has its old descriptor. The caller holds the volume update
// open around this.
api::status_t CFileRecord::StoreSecurityId(CNtfsSecure* secure, const uint8_t* descriptor, uint32_t length) {
    api::ILog* log = GetLog();
    uint32_t siLength = 0;
    uint8_t* si = StandardInfo(&siLength);
    if (!si) return API_ERR(log, api::ERR_INCONSISTENT);
    uint32_t id = 0;
    if (api::status_t st = secure->Insert(descriptor, length, &id, nullptr)) return st;
    // A descriptor of the file's own would contradict the id: readers differ
    // in which of the two they take.
    if (api::status_t st = DeleteAttribute(0x50, nullptr, 0, nullptr)) return st;
    // Deleting an attribute can shift the others in the record, so the earlier pointer must not be
    // used again.
    si = StandardInfo(&siLength);
    if (!si) return API_ERR(log, api::ERR_INCONSISTENT);
    if (siLength < kStandardInfo3) {
        // An NTFS 1.x value has no room for the id: it grows to the 3.x size.
        uint8_t value[kStandardInfo3] = {};
        // Copies at most the 48 shared bytes; the rest of the 72 stays zero apart from the id set
        // next. The copy is complete before the old attribute, which si points into, is deleted.
        std::memcpy(value, si, siLength < kStandardInfo1 ? siLength : kStandardInfo1);
        NtfsPut32(value + NTFS_SI_SECURITY_ID, id);
        if (api::status_t st = DeleteAttribute(0x10, nullptr, 0, nullptr)) return st;
        if (api::status_t st = AddStandardInfo(value, true)) return st;
        m_base.SetDirty();
        MarkDirty();
        return api::OK;
    }
    // An unchanged id leaves the record unmarked, which spares a needless write.
    if (NtfsGet32(si + NTFS_SI_SECURITY_ID) != id) {
        NtfsPut32(si + NTFS_SI_SECURITY_ID, id);
        m_base.SetDirty();
        MarkDirty();
    }
    return api::OK;
}

// Adds the built-in descriptor for this kind as a resident, unnamed attribute of the file. A kind
// without a default is an invalid argument.
api::status_t CFileRecord::AddSecurity(uint32_t kind) {
    uint32_t length = 0;
    const uint8_t* descriptor = GetDefaultSecurity(kind, &length);
    if (!descriptor) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    return AddResident(0x50, descriptor, length, nullptr, 0, 0, false);
}

// Takes the file's object id or reparse tag out of its volume index. It has to run while the
// attribute still exists, because the index key is read from it. Named attributes and other types
// are left alone.
void CFileRecord::DropIdIndexEntry(const uint8_t* header, bool keepAttributes) {
    api::ILog* log = GetLog();
    const uint32_t type = NtfsGet32(header);
    if (header[NTFS_AH_NAME_LENGTH] != 0) return;
    const uint64_t reference = uint64_t{GetNumber()} | uint64_t{NtfsGet16(m_base.GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
    if (type == 0xC0) {
        CNtfsReparse* reparse = m_volume->GetReparseIndex();
        if (!reparse) {
            if (log) log->Print(api::LOG_W, 0, "$Reparse is not loaded. Orphan link");
            return;
        }
        uint8_t tag[4] = {};
        uint64_t offset = 0, read = 0;
        // The tag is read through the attribute layer, so a nonresident value works as well. An
        // object id, in contrast, is taken straight from a resident header below.
        if (ReadAttribute(0xC0, nullptr, 0, nullptr, &offset, tag, 4, &read) != api::OK || read != 4) return;
        (void)reparse->Remove(NtfsGet32(tag), reference);
        // The caller can ask for the index entry alone to go, with the file's attribute bits kept.
        if (keepAttributes) return;
        uint32_t siLength = 0;
        // 0x400 is the reparse point bit. Left set without a reparse attribute, it would promise a
        // tag that the file no longer has.
        if (uint8_t* si = StandardInfo(&siLength); si && (NtfsGet32(si + NTFS_SI_ATTRIBUTES) & 0x400)) {
            NtfsPut32(si + NTFS_SI_ATTRIBUTES, NtfsGet32(si + NTFS_SI_ATTRIBUTES) & ~0x400u);
            m_base.SetDirty();
            MarkDirty();
        }
        return;
    }
    if (type != 0x40 || header[NTFS_AH_NONRESIDENT]) return;
    const uint32_t valueOffset = NtfsGet16(header + NTFS_AH_VALUE_OFFSET), valueLength = NtfsGet32(header + NTFS_AH_VALUE_LENGTH);
    // Just the first 16 bytes are the key, so those must lie inside the header; a longer value is
    // accepted.
    if (valueLength < 16 || uint64_t{valueOffset} + 16 > NtfsGet32(header + NTFS_AH_LENGTH)) return;
    CNtfsObjId* objId = m_volume->GetObjIdIndex();
    if (!objId) {
        if (log) log->Print(api::LOG_W, 0, "$ObjId is not loaded. Orphan id");
        return;
    }
    uint8_t id[16];
    std::memcpy(id, header + valueOffset, 16);
    (void)objId->Remove(id, reference);
}

} // namespace VORN
