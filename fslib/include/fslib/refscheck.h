// The ReFS v3 checker (maintenance slot 0x1000): mounts the volume, reports
// its version and figures and opens every directory and file once. It
// repairs nothing and never writes: the mount runs over an in-memory layer
// of the device.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/message.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/maintenance.h"

namespace VORN {

// ERR_INVALIDARG without memory manager, device, string manager, time
// service or sink; a device that is not a v3 volume answers the mount's
// ERR_NOTRECOGNIZED. The record (status FS_CHECK_STARTED until the check
// succeeds, then FS_CHECK_CLEAN) is filled as far as the check went, also
// after a failure: clusters, free clusters, cluster bytes, the file count
// at offset 40 and in `files`, directories, the allocated bytes of files
// and directories in `fileBytes`, the version at FS_RESULT_MAJOR/MINOR.
api::status_t CheckRefs3(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

} // namespace VORN
