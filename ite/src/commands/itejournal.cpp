// UClearJournal: resets the journal of the volume on a device, replaying
// nothing; a volume that mounts cleanly is left untouched.
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/volume.h"
#include "ite/commands.h"
#include "ite/filetree.h"
#include "ite/views.h"

namespace {

// Mounts the volume to learn the state of its journal and acts on the mount's status. A clean
// mount on a device that is still writable is simply undone, ERR_FS_JOURNAL leads to a second
// mount over a view, and other failures are logged and returned.
constexpr uint64_t MOUNT_MASK = 0x1F2FE;
constexpr uint64_t CTL_RESET_LOG = 31;

api::status_t ResetLog(VORN::CVolume& volume, api::ILog* log) {
    const api::status_t st = volume.IoControl(CTL_RESET_LOG, nullptr, 0, nullptr, 0, nullptr);
    // A file system that does not support this control counts as success, so the caller cannot
    // tell it from a reset.
    if (st == api::OK || st == api::ERR_NOTSUPPORTED) return api::OK;
    return API_ERR(log, st);
}

} // namespace

api::status_t UClearJournal(api::IInterface* registry, api::IDeviceRWBlock* device) {
    if (!registry || !device) return api::ERR_INVALIDARG;
    // Checked before the log and the memory manager are obtained, so there is nothing to release
    // on this path.
    if (device->IsReadOnly()) return api::ERR_WRITEPROTECTED;
    api::ILog* log = ite::GetIteLog(registry);
    api::IMemoryManager* mm = nullptr;
    auto* parent = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    if (!parent || parent->CreateChild(0, &mm) != api::OK) {
        if (log) log->Release();
        return api::ERR_INVALIDARG;
    }
    if (log) log->Print(api::LOG_M, 2, "UClearJournal");
    api::status_t st;
    {
        VORN::CVolume volume{};
        volume.Init(mm, registry);
        api::IDeviceRWBlock* devices[1] = {device};
        uint64_t type = 0, flags = 0;
        st = volume.Mount(devices, 1, MOUNT_MASK, &type, 0, &flags);
        if (st == api::OK && device->IsReadOnly()) {
            st = ResetLog(volume, log);
        } else if (st == api::ERR_FS_JOURNAL) {
            // Mounted read-only over a view, the journal is reset without a replay.
            volume.Unmount();
            ite::CRoRWBlock view(device);
            api::IDeviceRWBlock* viewDevices[1] = {&view};
            st = volume.Mount(viewDevices, 1, MOUNT_MASK, &type, 0, &flags);
            if (st != api::OK) st = API_ERR(log, st);
            else st = ResetLog(volume, log);
        } else if (st != api::OK) {
            st = API_ERR(log, st);
        }
        volume.Unmount();
    }
    // The volume was initialised with this manager, so the block above ends its life first.
    mm->Destroy();
    if (log) log->Release();
    return st;
}
