// The FAT checker: CheckFat, entered by the check front end for the type
// bits of FAT12, FAT16 and FAT32, checks a volume without changing it. It
// takes the boot sector (or its FAT32 backup, or a layout guessed from where
// the FATs start), compares the FAT copies, walks the whole directory tree
// checking entries, names and chains, checks the OS/2 EA file, scans the FAT
// for bad and reserved marks and compares the clusters the chains reach with
// the volume's allocation bitmap. Findings go to the message sink and the
// log; nothing is repaired.
#pragma once
#include "fslib/maintenance.h"

namespace VORN {

// ERR_INVALIDARG without a memory manager, device or options; ERR_NOTRECOGNIZED
// when neither a boot sector nor the FATs are found; ERR_INCONSISTENT when a
// pass stops at damage. result (may be null) is filled in every case.
api::status_t CheckFat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                       api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                       FsCheckResult* result);

} // namespace VORN
