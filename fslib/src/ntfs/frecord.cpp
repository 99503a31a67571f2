// The in-memory NTFS file: loading the base record and finding headers.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsfile.h"

namespace VORN {

api::status_t CFileRecord::Load(uint32_t number) {
    Close();
    if (api::status_t st = m_base.Load(number)) return st;
    if (NtfsGet64(m_base.GetBuffer() + NTFS_REC_BASE) != 0) {
        // A subrecord of another file: the object stays empty.
        if (api::ILog* log = GetLog()) log->Trace(9, "frecord", __LINE__);
        std::memset(m_base.GetBuffer(), 0, 4);
        return api::ERR_INCONSISTENT;
    }
    return api::OK;
}

void CFileRecord::Close() { m_base.ClearDirty(); }

uint8_t* CFileRecord::FindAttribute(const uint8_t* previous, uint32_t type, const uint16_t* name, uint32_t nameLength,
                                    const uint64_t* lowestVcn, const uint16_t* instance) {
    for (uint8_t* h = m_base.FindAttribute(previous, type, name, nameLength, instance); h;
         h = m_base.FindAttribute(h, type, name, nameLength, instance)) {
        const uint64_t low = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_LOWEST_VCN) : 0;
        if (!lowestVcn || *lowestVcn == low) return h;
    }
    return nullptr;
}

uint8_t* CFileRecord::FindAttributeForVcn(uint32_t type, const uint16_t* name, uint32_t nameLength, uint32_t vcn,
                                          const uint16_t* instance) {
    api::ILog* log = GetLog();
    for (uint8_t* h = FindAttribute(nullptr, type, name, nameLength, nullptr, instance); h;
         h = FindAttribute(h, type, name, nameLength, nullptr, instance)) {
        if (!h[NTFS_AH_NONRESIDENT]) {
            if (vcn != 0 && log)
                log->Print(api::LOG_W, 0, "Request for nonzero Vcn %x of resident attribute %x in subrecord %x of record r=%x",
                           vcn, type, GetNumber(), GetNumber());
            return h;
        }
        // Without an attribute list the base record holds the only segment;
        // the caller judges its VCN range.
        return h;
    }
    return nullptr;
}

} // namespace VORN
