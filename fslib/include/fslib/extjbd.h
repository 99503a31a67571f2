// The JBD2 journal's on-disk definitions (every field big-endian): magic,
// block types, superblock fields, features and descriptor tag flags. The
// mounted volume's journal and the ext library's journal creation share them.
#pragma once
#include <cstdint>

namespace VORN::ExtFS2 {

inline constexpr uint32_t EXT_JOURNAL_MAGIC = 0xC03B3998;
inline constexpr uint32_t EXT_JOURNAL_SB_SIZE = 1024;

// Block types of the block header.
inline constexpr uint32_t EXT_JBLOCK_DESCRIPTOR = 1;
inline constexpr uint32_t EXT_JBLOCK_COMMIT = 2;
inline constexpr uint32_t EXT_JBLOCK_SUPER_V1 = 3;
inline constexpr uint32_t EXT_JBLOCK_SUPER_V2 = 4;
inline constexpr uint32_t EXT_JBLOCK_REVOKE = 5;

// Journal superblock fields (byte offsets, big-endian).
inline constexpr uint32_t EXT_JSB_BLOCKTYPE = 0x04;
inline constexpr uint32_t EXT_JSB_BLOCKSIZE = 0x0C;
inline constexpr uint32_t EXT_JSB_MAXLEN = 0x10;
inline constexpr uint32_t EXT_JSB_FIRST = 0x14;
inline constexpr uint32_t EXT_JSB_SEQUENCE = 0x18;
inline constexpr uint32_t EXT_JSB_START = 0x1C;
inline constexpr uint32_t EXT_JSB_ERRNO = 0x20;
inline constexpr uint32_t EXT_JSB_FEATURE_COMPAT = 0x24;
inline constexpr uint32_t EXT_JSB_FEATURE_INCOMPAT = 0x28;
inline constexpr uint32_t EXT_JSB_FEATURE_RO_COMPAT = 0x2C;
inline constexpr uint32_t EXT_JSB_UUID = 0x30;
inline constexpr uint32_t EXT_JSB_NR_USERS = 0x40;
inline constexpr uint32_t EXT_JSB_CHECKSUM_TYPE = 0x50;
inline constexpr uint32_t EXT_JSB_CHECKSUM = 0xFC;

// Journal features.
inline constexpr uint32_t EXT_JCOMPAT_CHECKSUM = 0x1;
inline constexpr uint32_t EXT_JINCOMPAT_64BIT = 0x2;
inline constexpr uint32_t EXT_JINCOMPAT_CSUM_V2 = 0x8;
inline constexpr uint32_t EXT_JINCOMPAT_CSUM_V3 = 0x10;
inline constexpr uint8_t EXT_JCSUM_CRC32C = 4;

// Descriptor tag flags.
inline constexpr uint32_t EXT_JTAG_ESCAPED = 0x1; // the block's first word was the magic, stored as 0
inline constexpr uint32_t EXT_JTAG_SAME_UUID = 0x2;
inline constexpr uint32_t EXT_JTAG_LAST = 0x8;

} // namespace VORN::ExtFS2
