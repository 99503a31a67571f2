// FAT directory entries: the 32-byte short entry, the long-name entries that
// stand before it, the dot entries, and the rules that turn names and times
// of the object model into entries and back.
#pragma once
#include <cstdint>
#include "fslib/fat.h"

namespace VORN {

// Short entry fields.
inline constexpr uint32_t FAT_DIRENT_SIZE = 32;
inline constexpr uint32_t FAT_DE_NAME = 0;           // 11 bytes: 8 base, 3 extension, space padded
inline constexpr uint32_t FAT_DE_ATTR = 11;
inline constexpr uint32_t FAT_DE_CASE = 12;
inline constexpr uint32_t FAT_DE_CREATE_FINE = 13;   // 10-ms units, 0 to 199
inline constexpr uint32_t FAT_DE_CREATE_TIME = 14;
inline constexpr uint32_t FAT_DE_CREATE_DATE = 16;
inline constexpr uint32_t FAT_DE_ACCESS_DATE = 18;
inline constexpr uint32_t FAT_DE_HIGH_OR_EA = 20;    // FAT32 high cluster word, FAT12/16 EA handle
inline constexpr uint32_t FAT_DE_WRITE_TIME = 22;
inline constexpr uint32_t FAT_DE_WRITE_DATE = 24;
inline constexpr uint32_t FAT_DE_CLUSTER = 26;
inline constexpr uint32_t FAT_DE_SIZE = 28;

inline constexpr uint8_t FAT_ATTR_READONLY = 0x01;
inline constexpr uint8_t FAT_ATTR_HIDDEN = 0x02;
inline constexpr uint8_t FAT_ATTR_SYSTEM = 0x04;
inline constexpr uint8_t FAT_ATTR_LABEL = 0x08;
inline constexpr uint8_t FAT_ATTR_DIRECTORY = 0x10;
inline constexpr uint8_t FAT_ATTR_ARCHIVE = 0x20;
inline constexpr uint8_t FAT_ATTR_LONG_NAME = 0x0F;

inline constexpr uint8_t FAT_CASE_LOWER_BASE = 0x08;
inline constexpr uint8_t FAT_CASE_LOWER_EXT = 0x10;

inline constexpr uint8_t FAT_SLOT_END = 0x00;
inline constexpr uint8_t FAT_SLOT_DELETED = 0xE5;
inline constexpr uint8_t FAT_SLOT_E5_ALIAS = 0x05; // a name whose first character is 0xE5

// Long-name sets.
inline constexpr uint32_t FAT_LONG_UNITS = 13;       // per entry
inline constexpr uint32_t FAT_LONG_MAX_ENTRIES = 20;
inline constexpr uint32_t FAT_LONG_NAME_MAX = 255;   // written
inline constexpr uint32_t FAT_LONG_READ_MAX = 256;   // kept on reading
inline constexpr uint8_t FAT_LONG_LAST = 0x40;

// The EA file of FAT12/16 volumes.
inline constexpr char FAT_EA_FILE_NAME[] = "EA DATA  SF";

// Short name of an entry as text (base, dot, extension; at least 13 bytes of
// output), NUL-terminated; with applyCase the case flags lower the parts.
char* ShortNameToText(const uint8_t* entry, char* out, bool applyCase, uint32_t* length);
// Checksum of the 11 name bytes as stored, kept in every long entry of a set.
uint8_t LongNameChecksum(const uint8_t* name);
// The 11-byte stored form of a candidate text (first byte 0xE5 stored as 0x05).
void CandidateToName(const char* candidate, uint32_t length, uint8_t* name);
// Gives a candidate (at most 12 bytes and its NUL) a numeric tail that no
// short entry of the array uses.
api::status_t MakeUniqueShortName(CFileSystemFat* volume, const uint8_t* entries, uint32_t entryCount,
                                  char* candidate, uint32_t* length);
// Copies record fields into a short entry by FS_SET_* bits; true when any of
// the bits 0x41F was given (a null entry counts as applied).
bool ApplyInfoToEntry(CFileSystemFat* volume, uint8_t* entry, const FSObjectInfo* info, uint32_t flags);

// The short form chosen for a new long name.
struct FatNewName {
    uint8_t name[11];
    uint8_t caseFlags;
    uint8_t longName;    // 1: a long-name set is written
    uint32_t entries;    // long entries + 1
};
// Chooses the short name, case flags and entry count for a UTF-16LE name of
// 1 to 256 units in a directory holding the given entries.
api::status_t ChooseShortName(CFileSystemFat* volume, const uint8_t* entries, uint32_t entryCount,
                              const uint16_t* longName, uint32_t units, FatNewName* out);

// Stamps of a new item.
struct FatItemTimes {
    uint16_t createTime;
    uint16_t createDate;
    uint16_t writeTime;
    uint16_t writeDate;
    uint16_t accessDate;
    uint8_t createFine;
};
// From a time in 100-ns units since 1601 (the clock's now).
void MakeItemTimes(CFileSystemFat* volume, uint64_t now, FatItemTimes* times);
// The current time of the volume's clock (0 without one).
uint64_t FatNow(CFileSystemFat* volume);

// Writes an item at slots (its long entries, then the short entry). With
// oldShort (a move or rename) the short entry starts as a copy of it, else
// as a new entry of the kind and first cluster given. The access date and,
// for a new entry, every stamp come from times.
void WriteItemEntries(CFileSystemFat* volume, uint8_t* slots, const FatNewName& name, const uint16_t* longName,
                      uint32_t units, const uint8_t* oldShort, bool directory, uint32_t firstCluster,
                      const FatItemTimes& times);
// "." and ".." at the start of a zeroed cluster buffer of a new directory;
// parentCluster is 0 when the parent is the root.
void WriteDotEntries(CFileSystemFat* volume, uint8_t* cluster, uint32_t self, uint32_t parentCluster,
                     const FatItemTimes& times);
// Names compared with ASCII letters folded to upper case.
bool FatSameTextNoCase(const char* a, const char* b);
bool IsDotEntry(const uint8_t* entry);
bool IsDotDotEntry(const uint8_t* entry);

// Object id of an item whose first entry is at index in the directory whose
// first cluster is given (0 for the FAT12/16 root).
uint64_t MakeObjectId(CFileSystemFat* volume, uint32_t dirCluster, uint32_t index);

// An item as it stands in the entries: where its entries lie, its short
// entry and its long name (units 0 without a long-name set).
struct FatRawItem {
    uint32_t index;      // first entry of the item
    uint32_t entryCount; // long entries + 1
    const uint8_t* entry;
    uint32_t units;
    uint16_t longName[FAT_LONG_READ_MAX + 1];
};
// The walk of ReadItem without the record.
api::status_t ScanItem(const uint8_t* entries, uint32_t entryCount, uint32_t start, FatRawItem* item,
                       uint32_t* next);
// Reads the next item from start: deleted entries, label entries and broken
// long-name sets are passed over. ERR_NOFILEEXISTS at the end of the entries
// (an entry starting with 0 or the entry count). *next is the index after
// the item's short entry.
api::status_t ReadItem(CFileSystemFat* volume, const uint8_t* entries, uint32_t entryCount, uint32_t start,
                       uint32_t dirCluster, FatObjectInfo* record, uint32_t* next);
// Fills the record from a short entry and an optional long name.
void FillInfoFromEntry(CFileSystemFat* volume, const uint8_t* entry, uint32_t dirCluster, uint32_t index,
                       uint32_t entryCount, const uint16_t* longName, uint32_t units, FatObjectInfo* record);

} // namespace VORN
