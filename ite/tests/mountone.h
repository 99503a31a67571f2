// One device mounted through the library's volume object, as a caller of
// the engine mounts it.
#pragma once
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "job.h"

namespace itetest {

inline api::status_t MountOne(testsupport::JobBase& job, VORN::CVolume& vol, api::IDeviceRWBlock* dev, uint64_t types,
                              uint64_t options = ite::MOUNT_OPTIONS) {
    vol.Init(&job.mm, job.reg);
    api::IDeviceRWBlock* devs[1] = {dev};
    uint64_t type = 0;
    return vol.Mount(devs, 1, types, &type, options, nullptr);
}

} // namespace itetest
