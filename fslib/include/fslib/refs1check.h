// The ReFS v1 checker (maintenance slot 0x4000): the v3 checker's run over
// a v1 volume. It repairs nothing and never writes: the mount runs over an
// in-memory layer of the device.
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

// As CheckRefs3, for v1 volumes: 64 KiB clusters, total BlockCount / 4,
// free the clusters neither in use nor granted nor charged (never below 0,
// in full 64 bits), version 1.1.
api::status_t CheckRefs1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                         FsCheckResult* result);

} // namespace VORN
