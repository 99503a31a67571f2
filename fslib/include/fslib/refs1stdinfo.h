// The records of ReFS v1 objects: the 116-byte standard information (an
// attribute table's root data), the 24-byte id-row key of a file and the
// 72-byte directory link; ids are (directory id, file number).
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

inline constexpr uint32_t REFS1_STDINFO_BYTES = 116;
inline constexpr uint32_t REFS1_IDKEY_BYTES = 24;
inline constexpr uint32_t REFS1_DIRLINK_BYTES = 72;
inline constexpr uint64_t REFS1_ROOT_DIRECTORY_ID = 0x600;
// Attributes: a directory as created, and as every write-back leaves it.
inline constexpr uint32_t REFS1_ATTR_NEW_DIRECTORY = 0x10000000;
inline constexpr uint32_t REFS1_ATTR_DIRECTORY = 0x10;

// Objects of directory ids up to 0x6FF, the root's excepted.
bool RefsIsSystemObject1(uint64_t directoryId);

struct CmsStdInfo1 {
    uint64_t times[4];  // creation, last write, change, last access
    uint32_t attributes;
    uint32_t recordFlag; // 1 or 0
    uint64_t directoryId;
    uint64_t fileNumber;
    uint64_t inherited;  // the 64-bit value a new object takes from its parent
    uint64_t dataSize;
    uint64_t allocatedSize;
    uint32_t value;
    uint64_t nextFileNumber; // directories
    uint16_t initialised;
    uint16_t kept;
};

// ERR_INVALIDARG for a record shorter than 116 bytes, and for one never
// initialised (word 0) unless the object is a system object.
api::status_t RefsParseStdInfo1(const uint8_t* record, uint32_t length, CmsStdInfo1* out);

// Whether the stored attributes and id describe a directory (either form).
bool RefsStdInfoIsDirectory1(const CmsStdInfo1& info);

// The record as written back (`created` false: 0x10000000 cleared and 0x10
// set for file number 0) or at creation (attributes as given); the
// initialised word is always 1.
void RefsBuildStdInfo1(const CmsStdInfo1& info, bool created, uint8_t out[REFS1_STDINFO_BYTES]);

// The id-row key {0x20, 0x8000, 0, directory id, file number}.
void RefsBuildIdKey1(uint64_t directoryId, uint64_t fileNumber, uint8_t out[REFS1_IDKEY_BYTES]);
api::status_t RefsParseIdKey1(const uint8_t* key, uint32_t length, uint64_t* directoryId, uint64_t* fileNumber);

// A directory link: the child's directory id; ERR_INVALIDARG when shorter
// than 72 bytes or when its second word is not 0.
api::status_t RefsParseDirLink1(const uint8_t* value, uint32_t length, uint64_t* childDirectoryId);

} // namespace VORN
