// The rows that make up ReFS v3 files and directories: the 116-byte
// standard information (an attribute table's root data), directory links,
// name keys, id rows, name links, the "$I30" index root and the data
// attribute's size header, and the entry record a name row decodes into.
// Builders write exactly the stored bytes; readers check every length
// against the bytes given and answer a status for anything short.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"
#include "fslib/refsstatus.h"

namespace VORN {

inline constexpr uint32_t REFS_STDINFO_SIZE = 116;
// The root's directory of files unlinked while open, in UTF-16 units.
inline constexpr uint16_t REFS_ORPHAN_NAME[7] = {'$', 'O', 'r', 'p', 'h', 'a', 'n'};
inline constexpr uint32_t REFS_DIRLINK_SIZE = 72;
inline constexpr uint32_t REFS_NAMELINK_RECORD = 82;        // without the name
inline constexpr uint32_t REFS_NAMELINK_HEADER = 12;
inline constexpr uint32_t REFS_INDEX_ROOT_SIZE = 148;
inline constexpr uint32_t REFS_DATA_ATTRIBUTE_SIZE = 352;   // reserved for a new file's stream
inline constexpr uint32_t REFS_ID_KEY_SIZE = 24;
inline constexpr uint32_t REFS_ID_REDIRECT_SIZE = 24;
inline constexpr uint32_t REFS_MAX_NAME_UNITS = 255;
inline constexpr uint32_t REFS_MAX_NAME_KEY = 0xFFFE;

inline constexpr uint64_t REFS_ROOT_DIRECTORY_ID = 0x600;
// The volume's own "File System Metadata" directory and its files' numbers.
inline constexpr uint64_t REFS_METADATA_DIRECTORY_ID = 0x520;
inline constexpr uint64_t REFS_METADATA_DIRECT_IO_FILE = 0x100;
inline constexpr uint64_t REFS_METADATA_SECURITY_FILE = 0x200;
inline constexpr uint64_t REFS_METADATA_REPARSE_FILE = 0x400;
inline constexpr uint64_t REFS_LAST_SYSTEM_DIRECTORY_ID = 0x6FF;

// Row types (the first key word).
inline constexpr uint16_t REFS_ROW_SELF = 0x10;
inline constexpr uint16_t REFS_ROW_ID = 0x20;
inline constexpr uint16_t REFS_ROW_NAME = 0x30;
inline constexpr uint16_t REFS_ROW_NAME_LINK = 0x38;
inline constexpr uint16_t REFS_ROW_DATA = 0x80;
inline constexpr uint16_t REFS_ROW_INDEX_ROOT = 0x90;
// Entry kinds of a name row (the second key word).
inline constexpr uint16_t REFS_ENTRY_FILE = 1;
inline constexpr uint16_t REFS_ENTRY_DIRECTORY = 2;

// Attribute bits.
inline constexpr uint32_t REFS_ATTR_READONLY = 0x1;
inline constexpr uint32_t REFS_ATTR_HIDDEN = 0x2;
inline constexpr uint32_t REFS_ATTR_SYSTEM = 0x4;
inline constexpr uint32_t REFS_ATTR_LOADED_DROP = 0x10;     // never kept from a stored record
inline constexpr uint32_t REFS_ATTR_ARCHIVE = 0x20;
inline constexpr uint32_t REFS_ATTR_DEVICE = 0x40;
inline constexpr uint32_t REFS_ATTR_ON_REQUEST = 0x800;
inline constexpr uint32_t REFS_ATTR_INTEGRITY = 0x8000;
inline constexpr uint32_t REFS_ATTR_DIRECTORY = 0x10000000;
inline constexpr uint32_t REFS_ATTR_NEW_MASK = 0x2B147;     // what a creator may ask for

// A system object: directory id at most 0x6FF and not the root's.
bool RefsIsSystemObject(uint64_t directoryId);
// The attributes of a new object.
uint32_t RefsNewObjectAttributes(uint32_t requested, bool directory, bool onRequest);

// The standard information, field by field in stored order.
struct RefsStdInfo {
    int64_t creationTime, lastWriteTime, changeTime, accessTime;
    uint32_t attributes, flags;
    uint64_t securityId, dataSize, allocatedSize;
    uint64_t reserved64, reserved72;
    uint32_t value80, value84;
    uint64_t fileNumber;          // files: current number; directories: next file number
    uint64_t homeFileNumber;      // files outside their home; directories: a kept value
    uint64_t homeDirectoryId;
    uint16_t initialised, kept114;
};
void RefsPutStdInfo(const RefsStdInfo& info, uint8_t out[REFS_STDINFO_SIZE]);
// REFS_DISK_CORRUPT for fewer than 116 bytes (a shorter record is not
// taken as partly valid); longer root data keeps its tail to itself.
api::status_t RefsGetStdInfo(const uint8_t* data, uint32_t length, RefsStdInfo* out);
// The id a file's standard information names, seen from the directory
// holding its name row: (home number, home directory) when +104 is set,
// else (current number, this directory).
void RefsStdInfoFileId(const RefsStdInfo& info, uint64_t directoryId, uint64_t* fileNumber, uint64_t* dirId);

// The id a name row of the directory `directoryId` names: a file's from
// the standard information in its value, a directory's from its link.
// ERR_NOFILEEXISTS for a row that is no entry or a link whose first word is
// not 0; REFS_TOO_SHORT (a malformed name row, as the listing answers it)
// for a file value without a whole standard information or a link under 16
// bytes.
api::status_t RefsEntryId(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength,
                          uint64_t directoryId, uint64_t* fileNumber, uint64_t* dirId);

// The standard information inside a file's name-row value (an embedded
// table: u32 length in use, u16 offset of its root data at +4).
// REFS_TOO_SHORT when fewer than 116 bytes lie between the two or either
// lies outside the value.
api::status_t RefsValueStdInfo(const uint8_t* value, uint32_t length, const uint8_t** record, uint32_t* recordLength);

// A directory link: the value of a directory's name row.
struct RefsDirLink {
    uint64_t fileNumber;          // 0
    uint64_t directoryId;
    int64_t creationTime, lastWriteTime, changeTime, accessTime;
    uint64_t allocatedSize, dataSize;
    uint32_t attributes, value84;
};
void RefsPutDirLink(const RefsDirLink& link, uint8_t out[REFS_DIRLINK_SIZE]);
// REFS_TOO_SHORT under 72 bytes.
api::status_t RefsGetDirLink(const uint8_t* value, uint32_t length, RefsDirLink* out);

// Row keys. Sizes in bytes; `out` needs the size the matching *Size gives.
inline constexpr uint32_t REFS_SELF_KEY_SIZE = 4;
void RefsSelfKey(uint8_t out[REFS_SELF_KEY_SIZE]);
inline uint32_t RefsNameKeySize(uint32_t units) { return 4 + 2 * units; }
void RefsNameKey(uint16_t kind, const uint16_t* name, uint32_t units, uint8_t* out);
void RefsIdKey(uint64_t fileNumber, uint8_t out[REFS_ID_KEY_SIZE]);
inline constexpr uint32_t REFS_ATTR_KEY_SIZE = 6;   // name link and data attribute
void RefsNameLinkKey(uint8_t out[REFS_ATTR_KEY_SIZE]);
void RefsDataKey(uint8_t out[REFS_ATTR_KEY_SIZE]);
inline constexpr uint32_t REFS_INDEX_ROOT_KEY_SIZE = 12;
void RefsIndexRootKey(uint8_t out[REFS_INDEX_ROOT_KEY_SIZE]);

// A name key as it starts: {u16 type, u16 kind}, then the name.
struct RefsNameKeyView {
    uint16_t type, kind;
    const uint8_t* name;    // little-endian units inside the key (any alignment)
    uint32_t units;
};
// REFS_TOO_SHORT for a key under 4 or over 0xFFFE bytes or of odd length.
api::status_t RefsParseNameKey(const uint8_t* key, uint32_t length, RefsNameKeyView* out);

// Id rows: the name form {u64 0, u16 12, u16 name bytes, name} padded to 8,
// or the redirect form {u16 1, u16 0, u32 0, u64 file number, u64 dir id}.
inline uint32_t RefsIdNameValueSize(uint32_t units) { return (12 + 2 * units + 7) & ~7u; }
void RefsIdNameValue(const uint16_t* name, uint32_t units, uint8_t* out);
void RefsIdRedirectValue(uint64_t fileNumber, uint64_t directoryId, uint8_t out[REFS_ID_REDIRECT_SIZE]);
struct RefsIdRow {
    bool redirect;
    const uint8_t* name;          // name form: the stored units
    uint32_t units;
    uint64_t fileNumber, directoryId;   // redirect form
};
// REFS_DISK_CORRUPT for a value of neither form or a name past the value.
api::status_t RefsParseIdValue(const uint8_t* value, uint32_t length, RefsIdRow* out);

// A directory's name link: its parent, its times, sizes and name.
struct RefsNameLink {
    uint64_t parentId;
    int64_t creationTime, lastWriteTime, changeTime, accessTime;
    uint64_t allocatedSize, dataSize;
    uint32_t attributes, value84;
    uint16_t renamed;             // 88 when written by a rename, else 0
    const uint8_t* name;          // little-endian units
    uint32_t units;
};
inline uint32_t RefsNameLinkValueSize(uint32_t units) {
    return (REFS_NAMELINK_HEADER + REFS_NAMELINK_RECORD + 2 * units + 7) & ~7u;
}
// Attributes are stored with the directory bit set.
void RefsPutNameLink(const RefsNameLink& link, uint8_t* out);
// REFS_DISK_CORRUPT for a header or record that does not fit the value.
api::status_t RefsGetNameLink(const uint8_t* value, uint32_t length, RefsNameLink* out);

void RefsIndexRootValue(uint8_t out[REFS_INDEX_ROOT_SIZE]);

// The sizes a data attribute's header gives.
struct RefsDataSizes {
    bool nonResident;
    uint16_t flags;
    uint8_t byte6;
    uint64_t allocatedSize, dataSize, validDataSize;
};
// The header at the offset the u16 at +4 of the value gives.
// REFS_DISK_CORRUPT for a header past the value.
api::status_t RefsParseDataAttribute(const uint8_t* value, uint32_t length, RefsDataSizes* out);

// The record a name row decodes into: the 72 bytes of a directory link
// (built from the standard information for a file), then u16 0, the name's
// bytes, the key type and the entry kind, and the name. The buffer grows on
// demand (name + 110 bytes) and is reused from entry to entry.
class CRefsEntry {
public:
    explicit CRefsEntry(api::IMemoryManager* mm) : m_memMgr(mm) {}
    ~CRefsEntry();
    CRefsEntry(const CRefsEntry&) = delete;
    CRefsEntry& operator=(const CRefsEntry&) = delete;

    // Decodes a name row of the directory `directoryId` whose standard
    // information keeps `directoryValue96` at +96. REFS_TOO_SHORT for a key
    // outside 4..0xFFFE bytes, a link under 72 bytes or a file value with
    // less than 116 bytes of root data; REFS_DISK_CORRUPT for a key that is
    // no name row; ERR_NOMEMORY leaves the previous entry.
    api::status_t Parse(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength,
                        uint64_t directoryId, uint64_t directoryValue96);

    const RefsDirLink& Link() const { return m_link; }
    uint16_t Kind() const { return m_kind; }
    uint16_t NameBytes() const { return m_nameBytes; }
    // The record's stored bytes (72 + 8 + name).
    const uint8_t* Record() const { return m_buffer; }
    uint32_t RecordLength() const { return REFS_DIRLINK_SIZE + 8 + m_nameBytes; }
    const uint8_t* Name() const { return m_buffer ? m_buffer + REFS_DIRLINK_SIZE + 8 : nullptr; }
    uint32_t Capacity() const { return m_capacity; }

private:
    api::IMemoryManager* m_memMgr;
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    RefsDirLink m_link{};
    uint16_t m_kind = 0, m_nameBytes = 0;
};

} // namespace VORN
