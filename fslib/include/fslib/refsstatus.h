// Status codes of the ReFS object store. Inside the store routines answer
// NTSTATUS values, as the on-disk structures' owners define them; the
// library's own codes (api/status.h: ERR_INVALIDARG, ERR_NOTRECOGNIZED,
// ERR_NOMEMORY, ERR_INCONSISTENT) pass through them unchanged. A checksum or
// header mismatch becomes ERR_INCONSISTENT where a node read hands it out.
#pragma once
#include "api/status.h"

namespace VORN {

inline constexpr api::status_t REFS_KEY_EXISTS = api::status_t(0x40000000);         // the key exists already
inline constexpr api::status_t REFS_UNSUCCESSFUL = api::status_t(0xC0000001);       // no such routine for the type
inline constexpr api::status_t REFS_INVALID_PARAMETER = api::status_t(0xC000000D);  // bad argument
inline constexpr api::status_t REFS_DISK_CORRUPT = api::status_t(0xC0000032);       // a structure out of bounds
inline constexpr api::status_t REFS_NOT_FOUND = api::status_t(0xC0000034);          // no such row or object
inline constexpr api::status_t REFS_CHECKSUM_ERROR_DATA = api::status_t(0xC000003F); // a data checksum failed
inline constexpr api::status_t REFS_NAME_COLLISION = api::status_t(0xC0000035);     // the id is known already
inline constexpr api::status_t REFS_STALE = api::status_t(0xC0000056);              // a cached node is stale
inline constexpr api::status_t REFS_MOVED = api::status_t(0xC0000073);              // a cached node was moved
inline constexpr api::status_t REFS_OVERLAP = api::status_t(0xC000007E);            // rows in the range exist
inline constexpr api::status_t REFS_DISK_FULL = api::status_t(0xC000007F);
inline constexpr api::status_t REFS_DEVICE_DATA_ERROR = api::status_t(0xC000009C);
inline constexpr api::status_t REFS_NOT_SUPPORTED = api::status_t(0xC00000BB);      // not supported here
inline constexpr api::status_t REFS_NOT_EMPTY = api::status_t(0xC0000101);          // the table holds rows
inline constexpr api::status_t REFS_TOO_SHORT = api::status_t(0xC0000102);          // a root or structure too short
inline constexpr api::status_t REFS_LEVEL_TOO_HIGH = api::status_t(0xC00000F3);     // wanted level above the root
inline constexpr api::status_t REFS_NO_FIT = api::status_t(0xC0000023);              // two nodes do not fit one
inline constexpr api::status_t REFS_NO_ROOT_GROWTH = api::status_t(0xC00000E5);      // the root may not grow now
inline constexpr api::status_t REFS_NO_SIBLING = api::status_t(0xC000017A);          // no neighbour that way
inline constexpr api::status_t REFS_ROW_TOO_LARGE = api::status_t(0xC0000904);       // a row no node can take
inline constexpr api::status_t REFS_LOG_FULL = api::status_t(0xC0000188);
inline constexpr api::status_t REFS_NODE_UNREADABLE = api::status_t(0xC00001A8);    // no copy of a node readable
inline constexpr api::status_t REFS_VOLUME_FAILED = api::status_t(0xC000026E);
inline constexpr api::status_t REFS_SKIP_ROW = api::status_t(0xC0000272);           // equals AVL_MATCH_SKIP
inline constexpr api::status_t REFS_END_OF_WALK = api::status_t(0xC0000273);
inline constexpr api::status_t REFS_CHECKSUM_MISMATCH = api::status_t(0xC0000470);  // checksum or header mismatch
inline constexpr api::status_t REFS_COPY_NOT_NEWER = api::status_t(0xC0000804);     // a newer copy is not newer
inline constexpr api::status_t REFS_NO_GOOD_COPY = api::status_t(0xC0000808);       // no undamaged copy left
inline constexpr api::status_t REFS_UNKNOWN_REVISION = api::status_t(0xC000014F);  // a checkpoint needs a newer reader
inline constexpr api::status_t REFS_SAVEPOINT_DEAD = api::status_t(0xC0190002);     // savepoint not live

} // namespace VORN
