// The in-memory NTFS file: its base MFT record, its attribute list and the
// subrecords the list names, and the search for attribute headers across
// them.
#pragma once
#include <cstdint>
#include "fslib/ntfsrecord.h"

namespace VORN {

class CAttrList;
class CAttribute;

class CFileRecord {
public:
    CFileRecord(api::IMemoryManager* mm, CFileSystemNtfs* volume) : m_base(mm, volume), m_memMgr(mm), m_volume(volume) {}
    ~CFileRecord() { Close(); }
    CFileRecord(const CFileRecord&) = delete;
    CFileRecord& operator=(const CFileRecord&) = delete;

    CMftRecord* GetBase() { return &m_base; }
    uint32_t GetNumber() const { return m_base.GetNumber(); }
    api::ILog* GetLog() const { return m_base.GetLog(); }
    CAttrList* GetAttrList() const { return m_list; }

    // Loads a base record and its attribute list; a subrecord of another file
    // is refused with ERR_INCONSISTENT.
    api::status_t Load(uint32_t number);
    api::status_t LoadAttrList();
    // The base record or a subrecord of this file, loaded on a miss. A record
    // that belongs to another file is refused with ERR_INCONSISTENT.
    api::status_t GetSubrecord(uint32_t number, CMftRecord** out);
    // Forgets the attribute list and the subrecords; the base buffer stays.
    void Close();
    // The next header of that type and name (and lowest VCN and instance when
    // given). With an attribute list, cursor (may be null: from the start)
    // holds the list position between calls.
    uint8_t* FindAttribute(const uint8_t* previous, const uint8_t** cursor, uint32_t type, const uint16_t* name,
                           uint32_t nameLength, const uint64_t* lowestVcn, const uint16_t* instance);
    // The cached attribute object of (type, name): one slot for the unnamed
    // $DATA, one for everything else. ERR_NOFILEEXISTS when the file has no
    // such attribute and create is not set.
    api::status_t OpenAttribute(CAttribute** out, uint32_t type, const uint16_t* name, uint32_t nameLength,
                                const uint16_t* instance, bool create);
    // Removes a header from the record that holds it (an indexed resident
    // header lowers the base record's link count) and its list entry.
    api::status_t RemoveAttributeHeader(uint8_t* header, const uint8_t* entry);
    // Removes every header of the attribute, from the base record only for
    // the list itself or without a list.
    api::status_t RemoveAttributes(uint32_t type, const uint16_t* name, uint32_t nameLength);
    // The header of the segment that maps vcn, or null.
    uint8_t* FindAttributeForVcn(uint32_t type, const uint16_t* name, uint32_t nameLength, uint32_t vcn,
                                 const uint16_t* instance);

private:
    // The header an attribute-list entry names, or null (logged).
    uint8_t* ResolveEntry(const uint8_t* entry);

    CMftRecord m_base;
    api::IMemoryManager* m_memMgr;
    CFileSystemNtfs* m_volume;
    void DropSlot(CAttribute*& slot);
    // The loaded record whose buffer holds header, or null.
    CMftRecord* Holder(const uint8_t* header);

    CAttrList* m_list = nullptr;
    CAttribute* m_data = nullptr;  // unnamed $DATA
    CAttribute* m_other = nullptr; // any other attribute
    CMftRecord** m_subrecords = nullptr;
    uint32_t m_subrecordCount = 0;
    uint32_t m_subrecordCapacity = 0;
};

} // namespace VORN
