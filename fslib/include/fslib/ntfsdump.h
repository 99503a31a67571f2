// The map of NTFS clusters worth copying into a volume dump: every
// non-resident attribute of the system files and of the files in $Extend,
// the non-data attributes of all other files and, when asked, all data.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {

class CFileSystemNtfs;
class CFileRecord;

// flags bit 0: the data of all files too.
inline constexpr uint32_t NTFS_DUMP_ALL_DATA = 0x1;

// *bitmap: one bit per cluster from mm (least significant bit first), owned
// by the caller; *problems counts unreadable records and attributes and runs
// that reach past the volume. ERR_NOMEMORY, or the volume's refusal
// (ERR_NOTRECOGNIZED and the like) when the device holds no usable NTFS.
api::status_t GetNtfsDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                uint32_t flags, uint8_t** bitmap, uint32_t* clusterCount, uint32_t* clusterShift,
                                uint32_t* problems);

// The steps of GetNtfsDumpBitmap on a volume object that is not mounted.
api::status_t NtfsDumpScan(CFileSystemNtfs* volume, api::IDeviceRWBlock* device, api::IMessage* sink, bool allData,
                           uint8_t** bitmap, uint32_t* clusterCount, uint32_t* clusterShift, uint32_t* problems);
// The entries of directory record dir (recursively for its subdirectories);
// ERR_USERBREAK after the 50th entry.
api::status_t NtfsDumpScanExtend(CFileSystemNtfs* volume, uint32_t dir, api::IMessage* sink, uint8_t* bitmap,
                                 CFileRecord* file, uint32_t* problems, uint32_t* entries);
// Marks the clusters of one base record's attributes.
api::status_t NtfsDumpAddRecord(CFileSystemNtfs* volume, uint32_t record, api::IMessage* sink, uint8_t* bitmap,
                                CFileRecord* file, bool includeAll, uint32_t* problems);

} // namespace VORN
