// Creation flags of a target tree and the state bits that creation and the
// copy list leave for the data copy.
#pragma once
#include <cstdint>

namespace ite {

// Policy for objects already on the target (flags & 3).
inline constexpr uint64_t CF_POLICY_NEWER = 0, CF_POLICY_REPLACE = 1, CF_POLICY_LEAVE = 2;
inline constexpr uint64_t CF_CLEAR_READONLY = 0x10;
inline constexpr uint64_t CF_NO_SECURITY = 0x20;
inline constexpr uint64_t CF_WARN_NO_SECURITY = 0x40;    // with CF_NO_SECURITY between NTFS volumes: tell the user
inline constexpr uint64_t CF_TARGET_BITMAP = 0x1000;      // scan the target with its cluster bitmap
inline constexpr uint64_t CF_NO_COPY_LIST = 0x2000;
inline constexpr uint64_t CF_KEEP_EXISTING_FILES = 0x1000000; // replace existing files, never update them
inline constexpr uint64_t CF_IN_PLACE = 0x2000000;        // conversion in place
inline constexpr uint64_t CF_TARGET_MOUNTED = 0x4000000;  // contents through the target's files; failures passed over
inline constexpr uint64_t CF_SOURCE_MOUNTED = 0x8000000;  // data read through the source's files
inline constexpr uint64_t CF_NO_KEPT_DATA = 0x20000000;   // read small files from the source

// FileInfo state bits of creation and copy.
inline constexpr uint16_t FST_UNCOMPRESS = 0x1000;        // uncompress after the data copy
inline constexpr uint16_t FST_DATA_COMPLETE = 0x2000;     // no cluster copy
inline constexpr uint16_t FST_NOT_PAIRED = 0x4000;

// Attribute word bits used by creation.
inline constexpr uint32_t FA_SPECIAL = 0x80000000u;       // a special file (device, fifo, socket)
inline constexpr uint32_t FA_RESIDENT_DATA = 0x40000000u; // data held in the file record

// Control codes of an NTFS target. Every input starts with the object
// handle and 8 unused bytes.
inline constexpr uint64_t NTCTL_SET_COMPRESSION = 57;  // + u32 value (1: compress)
inline constexpr uint64_t NTCTL_SET_SPARSE = 61;
inline constexpr uint64_t NTCTL_SET_SECURITY = 65;     // + u32 security id, u32 length, the descriptor
inline constexpr uint64_t NTCTL_LIST_STREAMS = 121;    // out: the stream list
inline constexpr uint64_t NTCTL_READ_STREAM = 125;     // the write record without data; out: the bytes
inline constexpr uint64_t NTCTL_WRITE_STREAM = 127;    // + u64 offset, u32 type, u16 name bytes, u16 data offset, u32 0, name, data
inline constexpr uint64_t NTCTL_CREATE_STREAM = 129;   // + u32 type, u16 name bytes, u16 0, u16 flags, u16 0, name
inline constexpr uint64_t NTCTL_DELETE_STREAM = 131;   // + u32 type
inline constexpr uint64_t NTCTL_SET_STREAM_SIZE = 133; // + u64 size, u64 valid size, u32 type, u16 name bytes, 6 zero bytes, name
inline constexpr uint32_t STREAM_TYPE_REPARSE = 0xC0;
// Information word of a stream-list entry: the stream lies outside the file record.
inline constexpr uint16_t STREAM_INFO_NONRESIDENT = 0x1;

} // namespace ite
