// exFAT directory entry sets: a file entry (0x85), its stream extension
// (0xC0) and name entries (0xC1); the set checksum, the on-disk NameHash, the
// in-memory 64-bit name key, up-casing, times and special files.
#pragma once
#include <cstdint>
#include "fslib/exfat.h"

namespace VORN {

inline constexpr uint8_t EXFAT_ENTRY_BITMAP = 0x81;
inline constexpr uint8_t EXFAT_ENTRY_UPCASE = 0x82;
inline constexpr uint8_t EXFAT_ENTRY_LABEL = 0x83;
inline constexpr uint8_t EXFAT_ENTRY_FILE = 0x85;
inline constexpr uint8_t EXFAT_ENTRY_STREAM = 0xC0;
inline constexpr uint8_t EXFAT_ENTRY_NAME = 0xC1;
inline constexpr uint8_t EXFAT_IN_USE = 0x80;

// File entry fields.
inline constexpr uint32_t EXFAT_FE_COUNT = 1;
inline constexpr uint32_t EXFAT_FE_CHECKSUM = 2;
inline constexpr uint32_t EXFAT_FE_ATTRIBUTES = 4;
inline constexpr uint32_t EXFAT_FE_CREATE = 8;
inline constexpr uint32_t EXFAT_FE_MODIFY = 12;
inline constexpr uint32_t EXFAT_FE_ACCESS = 16;
inline constexpr uint32_t EXFAT_FE_CREATE_10MS = 20;
inline constexpr uint32_t EXFAT_FE_MODIFY_10MS = 21;
inline constexpr uint32_t EXFAT_FE_CREATE_UTC = 22;
inline constexpr uint32_t EXFAT_FE_MODIFY_UTC = 23;
inline constexpr uint32_t EXFAT_FE_ACCESS_UTC = 24;
// Stream entry fields.
inline constexpr uint32_t EXFAT_SE_FLAGS = 1;
inline constexpr uint32_t EXFAT_SE_NAME_LENGTH = 3;
inline constexpr uint32_t EXFAT_SE_NAME_HASH = 4;
inline constexpr uint32_t EXFAT_SE_VALID = 8;
inline constexpr uint32_t EXFAT_SE_FIRST = 20;
inline constexpr uint32_t EXFAT_SE_LENGTH = 24;
inline constexpr uint8_t EXFAT_SF_ALLOC = 0x1;
inline constexpr uint8_t EXFAT_SF_NOFATCHAIN = 0x2;

inline constexpr uint32_t EXFAT_NAME_UNITS = 15;
inline constexpr uint32_t EXFAT_MAX_NAME = 255;

// The exFAT-object attribute bit and the special-file bit of the record.
inline constexpr uint32_t EXFAT_ATTR_OBJECT = 0x4000000;
inline constexpr uint32_t EXFAT_ATTR_SPECIAL = 0x8000000;

inline uint32_t ExFatSecondaryCount(uint32_t nameLength) { return 1 + (nameLength + 14) / 15; }

uint16_t ExFatNameHash(const CFileSystemExFat* volume, const uint16_t* name, uint32_t count);
uint64_t ExFatNameKey(const CFileSystemExFat* volume, const uint16_t* name, uint32_t count);
bool ExFatNamesEqual(const CFileSystemExFat* volume, const uint16_t* a, uint32_t la, const uint16_t* b, uint32_t lb);
// Adds one 32-byte entry to a running set checksum; the file entry skips bytes 2-3.
uint16_t ExFatChecksumEntry(uint16_t sum, const uint8_t* entry, bool primary);
// Timestamp, 10-ms count and UTC-offset byte of now in local time.
void ExFatLocalStamp(CFileSystemExFat* volume, uint32_t* stamp, uint8_t* tenMs, uint8_t* offset);
// Fills the record from a set's file and stream entries (no name).
void ExFatFillInfo(CFileSystemExFat* volume, const uint8_t* file, const uint8_t* stream, FSObjectInfo* info);
// Applies the presence flags of a set-information request to a copy of a
// file entry; true when it changed.
bool ExFatApplyInfo(uint8_t* file, const FSObjectInfo* info, uint32_t present);

} // namespace VORN
