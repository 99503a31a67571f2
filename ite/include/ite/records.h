// The records of a file tree. LinkName and attribute records live in the
// pools and keep a fixed byte layout (the index file stores the pools as
// they are); FileInfo and FileLink are the tree's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/rbtree.h"

namespace ite {

// Tags.
inline constexpr uint16_t FATR_NAME = 0x7245;
inline constexpr uint16_t FATR_DATA_RES = 0x7246;
inline constexpr uint16_t FATR_DATA_EXT = 0x7247;
inline constexpr uint16_t FATR_EXT_NEXT = 0x7248;
inline constexpr uint16_t FATR_EA = 0x724A;
inline constexpr uint16_t FATR_STM_RES = 0x724B;
inline constexpr uint16_t FATR_STM_EXT = 0x724C;
inline constexpr uint16_t FATR_SLINK = 0x724D;
inline constexpr uint16_t FATR_UGM = 0x724E;
inline constexpr uint16_t FATR_DIRLIST = 0x724F;
inline constexpr uint16_t FATR_RPOINT = 0x7250;
inline constexpr uint16_t FATR_VALID_SIZE = 0x7251;
inline constexpr uint16_t FATR_SECDESC = 0x7252;
inline constexpr uint16_t FATR_SECURITY = 0x7253;
inline constexpr uint16_t FATR_VOLINFO = 0x7254;
inline constexpr uint16_t FATR_OBJECTID = 0x7255;
inline constexpr uint16_t FATR_BLOCKID = 0x7256;
inline constexpr uint16_t FATR_TIMES = 0x7257;

// Size of a record of tag t with n extra payload bytes.
uint32_t AttrBaseSize(uint16_t tag);
inline uint64_t AttrRecordSize(uint16_t tag, uint64_t extra) { return (extra + AttrBaseSize(tag) + 7) & ~uint64_t(7); }
// Size of a LinkName with n bytes of characters.
inline uint64_t LinkNameSize(uint64_t charBytes) { return (charBytes + 49) & ~uint64_t(7); }

struct AttrRecord {
    uint16_t tag;
    uint16_t reserved;
    uint32_t size;
    AttrRecord* next;
    // payload from byte 16
    uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this) + 16; }
    const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this) + 16; }
};
static_assert(sizeof(AttrRecord) == 16);

// A run of a run list: {first cluster, length}; SPARSE_RUN as first: sparse.
// Packed: a stream record's run list follows its UTF-16 name, so it may lie
// on any even offset.
struct __attribute__((packed)) RunEntry {
    uint32_t first;
    uint32_t length;
};
static_assert(sizeof(RunEntry) == 8);
// A u32 of a run list, read where it lies.
typedef uint32_t RunWord __attribute__((aligned(1)));
inline constexpr uint32_t SPARSE_RUN = 0xFFFFFFFFu;

// The run list of a FATR_DATA_EXT / FATR_EXT_NEXT / FATR_STM_EXT record, or
// null for other tags. count is read from the record; the runs follow it.
const RunWord* RunListOf(const AttrRecord* r);

// Name flags.
inline constexpr uint16_t NAME_UTF16 = 0x1;
inline constexpr uint16_t NAME_DIR = 0x2;
inline constexpr uint16_t NAME_EXCLUDED = 0x4;
inline constexpr uint16_t NAME_REMOVED = 0x8;
inline constexpr uint16_t NAME_INVALID_CHARS = 0x10;
inline constexpr uint16_t NAME_MARKED = 0x100;
inline constexpr uint16_t NAME_PATTERN = 0x200;
inline constexpr uint16_t NAME_SKIPPED = 0x400;

struct LinkName {
    uint16_t tag; // FATR_NAME
    uint16_t reserved;
    uint32_t size;
    LinkName* next;   // next child of the same directory
    uint64_t parent;  // parent id, 0, then the parent directory's LinkName
    uint64_t link;    // object id, then the FileLink
    uint32_t serial;
    uint16_t length;  // characters without the terminator
    uint16_t flags;
    // characters and a terminator of one unit from byte 40
    uint8_t* Chars() { return reinterpret_cast<uint8_t*>(this) + 40; }
    const uint8_t* Chars() const { return reinterpret_cast<const uint8_t*>(this) + 40; }
    uint32_t Unit() const { return (flags & NAME_UTF16) ? 2 : 1; }
};
static_assert(sizeof(LinkName) == 40 && offsetof(LinkName, serial) == 32 && offsetof(LinkName, flags) == 38);

// State bits of a FileInfo.
inline constexpr uint16_t FST_SPARSE = 0x1;
inline constexpr uint16_t FST_COMPRESSED = 0x2;
inline constexpr uint16_t FST_ENCRYPTED = 0x4;
inline constexpr uint16_t FST_DEDUPED = 0x8;
inline constexpr uint16_t FST_NODATA = 0x10;   // option B
inline constexpr uint16_t FST_OPTION_I = 0x20;
inline constexpr uint16_t FST_RECURSE = 0x80;  // option P
inline constexpr uint16_t FST_SELECTED = 0x100;
inline constexpr uint16_t FST_DEDUP_MARKED = 0x200;
inline constexpr uint16_t FST_PRINTS_TAKEN = 0x400; // fingerprints copied from a previous tree
inline constexpr uint16_t FST_SYNTHETIC = 0x800;
inline constexpr uint16_t FST_HASH_MARKED = 0x8000;

// Attribute word bits (as the file system reports them).
inline constexpr uint32_t FA_READONLY = 0x1;
inline constexpr uint32_t FA_DIRECTORY = 0x10;
inline constexpr uint32_t FA_LINK = 0x400;
inline constexpr uint32_t FA_COMPRESSED = 0x800;
inline constexpr uint32_t FA_ENCRYPTED = 0x4000;

struct FileInfo {
    uint64_t id;
    uint64_t size;       // a directory: its FATR_DIRLIST record
    AttrRecord* attrs;
    uint64_t creationTime, writeTime, changeTime;
    uint32_t attributes;
    uint16_t nameCount;
    uint16_t state;
    bool IsDir() const { return attributes & FA_DIRECTORY; }
    AttrRecord* DirList() const { return IsDir() ? reinterpret_cast<AttrRecord*>(size) : nullptr; }
};

struct FileLink {
    api::RbNode byName;
    uint64_t parentId;
    LinkName* name;
    FileLink* nextSameName;
    FileInfo* info;
    api::RbNode byId;
    uint64_t comparedId;
};

// FATR_DIRLIST payload.
struct DirList {
    LinkName* firstChild;
    LinkName* lastChild;
    LinkName* reachedThrough;
    LinkName* own;
};

} // namespace ite
