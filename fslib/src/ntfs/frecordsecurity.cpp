// Writing attribute data through the file record (with the upkeep a few
// attribute types need) and the file's security descriptor.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint16_t kNtfs3 = 0x0300;
constexpr uint32_t kStandardInfo3 = 72;
constexpr uint32_t kFirstUserRecord = 16;

} // namespace

bool CFileRecord::UsesSecure() const {
    const uint32_t n = GetNumber();
    return m_volume->GetNtfsVersion() >= kNtfs3 && n != 3 && n != 4 && n != 5 && n != 7;
}

api::status_t CFileRecord::WriteAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                          const uint16_t* instance, uint64_t* offset, const void* data, uint64_t length,
                                          uint16_t flags, uint64_t* written, bool keepOutOfJournal) {
    api::ILog* log = GetLog();
    *written = 0;
    CAttribute* a = nullptr;
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, instance, instance == nullptr, flags)) return st;
    if (length == 0) return api::OK;
    const uint8_t* h = a->GetHeader();
    const uint64_t size = a->IsResident() ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : NtfsGet64(h + NTFS_AH_DATA_SIZE);
    if (*offset + length > size)
        if (api::status_t st = a->ChooseResidency(*offset + length, instance != nullptr, false)) return st;
    if (m_volume->GetNtfsVersion() >= kNtfs3 && *offset == 0 && nameLength == 0) {
        // The id indexes are not open on this volume: the value goes in
        // without its index entry.
        if (type == 0x40 && length >= 16 && log) log->Print(api::LOG_W, 0, "$ObjId is not loaded");
        if (type == 0xC0 && length >= 4 && log) log->Print(api::LOG_W, 0, "$Reparse is not loaded");
        uint32_t siLength = 0;
        uint8_t* si = type == 0x50 ? StandardInfo(&siLength) : nullptr;
        if (si && siLength >= kStandardInfo3 && NtfsGet32(si + NTFS_SI_SECURITY_ID) != 0) {
            if (log) log->Print(api::LOG_W, 0, "Reset Security Id due to implicit writing security descriptor");
            NtfsPut32(si + NTFS_SI_SECURITY_ID, 0);
            m_base.SetDirty();
            MarkDirty();
        }
    }
    if (api::status_t st = a->Write(offset, data, length, written, keepOutOfJournal)) return st;
    *offset += *written;
    if (api::status_t st = a->Save(this)) return st;
    if (type != 0x80 || nameLength != 0) return api::OK;
    return StoreDataSizes(a, nullptr);
}

api::status_t CFileRecord::GetSecurityDescriptor(uint8_t** out, uint32_t* length) {
    *out = nullptr;
    *length = 0;
    CAttribute* a = nullptr;
    api::status_t st = OpenAttribute(&a, 0x50, nullptr, 0, nullptr, false);
    if (st == api::ERR_NOFILEEXISTS) return api::OK;
    if (st != api::OK) return st;
    const uint8_t* h = a->GetHeader();
    const uint64_t size = a->IsResident() ? NtfsGet32(h + NTFS_AH_VALUE_LENGTH) : NtfsGet64(h + NTFS_AH_DATA_SIZE);
    if (size > 0xFFFFFFFFu || size > uint64_t{m_volume->GetTotalClusters()} << m_volume->GetClusterShift())
        return API_ERR(GetLog(), api::ERR_INCONSISTENT);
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

api::status_t CFileRecord::SetSecurityDescriptor(const uint8_t* descriptor, uint32_t length) {
    api::ILog* log = GetLog();
    if (length == 0 && GetNumber() < kFirstUserRecord) return API_ERR(log, api::ERR_INVALIDARG);
    (void)m_volume->BeginUpdate();
    api::status_t st = api::OK;
    if (length == 0 && UsesSecure()) {
        uint32_t siLength = 0;
        uint8_t* si = StandardInfo(&siLength);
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
        if (st == api::OK && written != length) st = API_ERR(log, api::ERR_WRITE);
    }
    const api::status_t end = m_volume->EndUpdate();
    return st != api::OK ? st : end;
}

} // namespace VORN
