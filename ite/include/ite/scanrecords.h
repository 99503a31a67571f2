// The answers a volume gives the flat scan and the information collection,
// read with every length checked: the inode records of control code 512 and
// the stream list of control code 121.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace ite {

inline constexpr uint64_t INODE_ANSWER_HEADER = 12;
inline constexpr uint64_t INODE_RECORD_FIXED = 64;
inline constexpr uint64_t SCAN_ANSWER_MAX = 0x10000;

struct InodeAnswerHeader {
    uint64_t next;  // all ones at the end
    uint16_t word;
    uint16_t count;
};

struct InodeRecord {
    uint64_t id;      // volume index in the top byte
    uint64_t parent;
    uint32_t attributes;
    uint64_t size;
    uint64_t creationTime, writeTime, changeTime, accessTime;
    const uint8_t* name; // UTF-8, not terminated
    uint16_t nameLength; // bytes
};

using InodeRecordFn = api::status_t (*)(void* context, const InodeRecord& record);

// Reads the header and hands each record to fn (a failure of fn ends the
// walk with it). ERR_INVALIDARG for an answer shorter than its header or
// longer than 64 KiB, and for a record that does not fit the answer or its
// own length; a record length of 0 ends the buffer.
api::status_t ReadInodeAnswer(const uint8_t* answer, uint64_t size, InodeAnswerHeader* header, InodeRecordFn fn,
                              void* context);

struct StreamEntry {
    uint32_t type;
    uint16_t flags;
    uint16_t info;
    uint16_t instance;
    uint64_t validSize, size, allocatedSize;
    const uint8_t* name; // UTF-16LE
    uint32_t nameBytes;
};

using StreamEntryFn = api::status_t (*)(void* context, const StreamEntry& entry);

// Walks a stream list: entries of at least 48 bytes, an entry length of 0
// ends it. ERR_INVALIDARG for an entry or name that runs past the list.
api::status_t ReadStreamList(const uint8_t* list, uint64_t size, StreamEntryFn fn, void* context);

} // namespace ite
