// The in-memory NTFS file: its base MFT record and the search for attribute
// headers in it. Files whose attributes spread over subrecords through an
// attribute list are not handled here yet: their base record is searched.
#pragma once
#include <cstdint>
#include "fslib/ntfsrecord.h"

namespace VORN {

class CFileRecord {
public:
    CFileRecord(api::IMemoryManager* mm, CFileSystemNtfs* volume) : m_base(mm, volume) {}
    CFileRecord(const CFileRecord&) = delete;
    CFileRecord& operator=(const CFileRecord&) = delete;

    CMftRecord* GetBase() { return &m_base; }
    uint32_t GetNumber() const { return m_base.GetNumber(); }
    api::ILog* GetLog() const { return m_base.GetLog(); }

    // Loads a base record; a subrecord of another file is refused with ERR_INCONSISTENT.
    api::status_t Load(uint32_t number);
    // Forgets what was loaded, keeping the buffer.
    void Close();
    // The next header of that type and name (and lowest VCN and instance when given).
    uint8_t* FindAttribute(const uint8_t* previous, uint32_t type, const uint16_t* name, uint32_t nameLength,
                           const uint64_t* lowestVcn, const uint16_t* instance);
    // The header of the segment that maps vcn, or null.
    uint8_t* FindAttributeForVcn(uint32_t type, const uint16_t* name, uint32_t nameLength, uint32_t vcn,
                                 const uint16_t* instance);

private:
    CMftRecord m_base;
};

} // namespace VORN
