// The $ATTRIBUTE_LIST of a file in memory: the list's attribute object and
// the whole list value. One entry per attribute header (per segment of a
// non-resident attribute) names the record that holds it.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/ntfsattr.h"

namespace VORN {

// Attribute-list entry.
inline constexpr uint32_t NTFS_AL_TYPE = 0x00;        // u32
inline constexpr uint32_t NTFS_AL_LENGTH = 0x04;      // u16
inline constexpr uint32_t NTFS_AL_NAME_LENGTH = 0x06; // u8
inline constexpr uint32_t NTFS_AL_NAME_OFFSET = 0x07; // u8
inline constexpr uint32_t NTFS_AL_LOWEST_VCN = 0x08;  // u64
inline constexpr uint32_t NTFS_AL_RECORD = 0x10;      // u32 low part, u16 high part, u16 sequence
inline constexpr uint32_t NTFS_AL_INSTANCE = 0x18;    // u16
inline constexpr uint32_t NTFS_AL_MIN_ENTRY = 32;

class CAttrList {
public:
    CAttrList(api::IMemoryManager* mm, CFileSystemNtfs* volume) : m_attr(mm, volume), m_memMgr(mm) {}
    ~CAttrList() { Close(); }
    CAttrList(const CAttrList&) = delete;
    CAttrList& operator=(const CAttrList&) = delete;

    CAttribute* GetAttribute() { return &m_attr; }
    const uint8_t* GetValue() const { return m_value; }
    uint64_t GetLength() const { return m_length; }

    api::status_t Load(const uint8_t* header, CFileRecord* record);
    api::status_t ReadAll();
    void Close();
    // The entry after entry (the first for null); null at the end or at an
    // entry that does not lie wholly inside the list (logged).
    const uint8_t* Next(const uint8_t* entry);
    // The next entry after start of that type and exactly that name (and
    // lowest VCN and instance when given); the search stops at a greater type.
    const uint8_t* Find(const uint8_t* start, uint32_t type, const uint16_t* name, uint32_t nameLength,
                        const uint64_t* lowestVcn, const uint16_t* instance);
    // An empty resident list owned by record (no entries yet); false
    // without memory.
    bool InitEmpty(CFileRecord* record);
    // Adds the entry of header held by the record with that number and
    // sequence at its sorted place (type, upcased name, raw name, lowest
    // VCN); ERR_NOMEMORY or ERR_INVALIDARG for a header it cannot describe.
    api::status_t AddEntry(const uint8_t* header, uint32_t record, uint16_t sequence);
    // Removes an entry; false when it does not lie inside the list.
    bool DeleteEntry(const uint8_t* entry);
    bool IsDirty() const { return m_attr.IsDirty(); }
    // Writes the whole value and refreshes a resident list header in the
    // base record in place.
    api::status_t Save();
    // The entry naming header (type, name, lowest VCN, instance) in that record, or null.
    const uint8_t* FindEntryOf(const uint8_t* header, uint32_t record);
    // The save of a file flush: neighbouring subrecords are merged, the list
    // is dissolved when every header fits back into base, else its header
    // is placed there (resident when it fits, else non-resident, pushing the
    // largest headers out or moving its clusters into the MFT zone).
    api::status_t Flush(CMftRecord* base);
    // Every entry naming record from names record to (high part 0, sequence
    // kept); false when none does. dryRun changes nothing.
    bool RenumberRecord(uint32_t from, uint32_t to, bool dryRun);
    // True once Flush dissolved the list: its owner drops it.
    bool IsDissolved() const { return m_dissolved != 0; }

    // Checker: entry lengths and names; what cannot be walked is cut off.
    // unusable: a repaired list could not be written back.
    api::status_t CheckLayout(api::IMessage* sink, bool fix, bool* unusable, bool* changed);
    // Orders the entries and drops exact duplicates; true when it did.
    bool SortEntries(api::IMessage* sink);
    // Every entry against the header it names, the segment chains and their
    // clusters (marked through the volume's hook), then the statistics. An
    // attribute whose entries are wrong is rebuilt from its headers when
    // they are whole (RebuildEntries), else its entries go.
    api::status_t CheckEntries(api::IMessage* sink, bool fix, bool* changed);
    // The entry naming header (type, name, lowest VCN, its tag) in the
    // record of that reference (number and sequence), or null.
    const uint8_t* FindInstanceEntry(const uint8_t* header, uint64_t reference);
    void SetInstance(const uint8_t* entry, uint16_t tag);
    // Writes the value back and sets the list's length in its header (the
    // base record's header for a resident list); the base record is left dirty.
    api::status_t WriteBack();
    // Checker: the entries of attribute (type, name) made again from the
    // headers that the base record and the loaded subrecords hold, in place
    // of its old entries. Done only when those headers make the whole
    // attribute (one resident header, several for $FILE_NAME, or segments
    // from VCN 0 on without gap or overlap that cover its allocated size),
    // when that changes the entries and when the list can hold the result.
    api::status_t RebuildEntries(uint32_t type, const uint16_t* name, uint32_t units, bool* done);

private:
    // Takes length bytes at offset out of the value (bounds checked by the caller).
    void CutRange(uint64_t offset, uint64_t length);
    // The list's header in the base record has room for a value of length
    // bytes (resident: the record's free space; else the clusters it has).
    bool CanHold(uint64_t length);
    // The record holding the entry's header: the base record or a loaded subrecord.
    CMftRecord* RecordOfEntry(const uint8_t* entry);
    uint8_t* HeaderOfEntry(const uint8_t* entry, CMftRecord** record);
    // The whole value at offset 0; a short write is ERR_WRITE.
    api::status_t WriteValue();
    void PackSubrecords(CFileRecord* owner, CMftRecord* base);
    // Moves every header of from into into and fixes the entries; false
    // when nothing was done. cursor is an entry offset kept valid.
    bool MergePair(CFileRecord* owner, CMftRecord* into, CMftRecord* from, uint64_t* cursor);
    bool Dissolve(CFileRecord* owner, CMftRecord* base, api::status_t* status);
    api::status_t PlaceResident(CMftRecord* base);
    api::status_t PlaceNonResident(CFileRecord* owner, CMftRecord* base);
    // Moves the largest movable header out of base; none when there is none.
    api::status_t PushOutLargest(CFileRecord* owner, CMftRecord* base, bool* none);
    api::status_t MoveIntoMftZone();

    CAttribute m_attr;
    api::IMemoryManager* m_memMgr;
    uint8_t* m_value = nullptr;
    uint64_t m_length = 0;
    uint8_t m_dissolved = 0;
};

} // namespace VORN
