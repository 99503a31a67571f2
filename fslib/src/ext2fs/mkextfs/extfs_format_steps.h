// The formatter's steps on a new volume handle: erasing old signatures,
// identifiers, bad ranges to a bad-block list and its application, inode
// tables, root, lost+found and the bad-block inode.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "api/time.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_volume.h"
#include "fslib/maintenance.h"

namespace VORN::E2fs {

api::status_t ExtfsEraseSectors(e2fs_volume* v, uint32_t first, uint32_t count);
void ExtfsGenerateId(api::ITime* time, uint8_t* out);
// Refuses ranges past the device's end or overlapping one another.
api::status_t ExtfsBadRangesToList(const FsBadArea* ranges, uint64_t deviceSize, e2fs_block_list** out,
                                   uint32_t sectorSize, uint32_t blockSize);
api::status_t ExtfsApplyBadBlocks(e2fs_volume* v, e2fs_block_list* list);
api::status_t ExtfsWriteInodeTables(e2fs_volume* v, bool lazy, api::IMessage* sink);
api::status_t ExtfsCreateRoot(e2fs_volume* v);
api::status_t ExtfsCreateLostFound(e2fs_volume* v);
api::status_t ExtfsCreateBadBlockInode(e2fs_volume* v, e2fs_block_list* list);

} // namespace VORN::E2fs
