// The SDK services of one conversion, made in their order and torn down in
// the reverse one; the engine reaches them through the registry.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include "api/compress.h"
#include "api/file.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "core/timemgr.h"
#include "helper/Driver.h"
#include "helper/Message.h"
#include "helper/StrManager.h"
#include "rwcontrol/rwcontrol.h"

namespace helper {

// The declaration order of the members is part of the design: later ones use earlier ones, and
// destruction runs backwards. Moving a field can leave a service with a pointer to something
// already gone.
class JobServices {
public:
    // Throws std::system_error (VORN) when a service cannot be made.
    JobServices(std::atomic<uint8_t>* cancel, const ConversionCallback& callback, const DriverHooks& hooks);
    // The registry and the log are given addresses of members, which would still point into the
    // old object after a copy.
    JobServices(const JobServices&) = delete;
    JobServices& operator=(const JobServices&) = delete;

    // The pointers from these accessors are borrowed: they end with this object and must not be
    // released by the caller.
    api::IInterface* registry() const noexcept { return registry_.get(); }
    api::IMemoryManager* memory() noexcept { return &memory_; }
    api::ILog* log() noexcept { return &log_; }
    rwmgm::IRWBlockManager* devices() const noexcept { return devices_.get(); }
    rwmgm::IRWBlockManager* control() const noexcept { return control_.get(); }

private:
    // unique_ptr calls this only for a non-null pointer, so a service that was never made is
    // skipped.
    struct Releaser {
        template <class T> void operator()(T* object) const { object->Release(); }
    };
    // The registry ends through Destroy, not Release, hence its own deleter.
    struct Destroyer {
        void operator()(api::UInterface* registry) const { registry->Destroy(); }
    };

    static void onMessage(void* context, uint32_t level, const char* text);
    static void onError(void* context, uint32_t code, const char* file, uint32_t line, const char* text);

    // Not owned: the callback has to outlive this object. Stands first because the stream and the
    // message object copy this pointer.
    const ConversionCallback* callback_;
    core::TLogStreamCallback callbackStream_;
    Message message_;
    core::TLog log_;
    core::TLogStreamCon console_;
    core::TimeManager clock_;
    core::TMemMgr memory_;
    core::SysThread threads_;
    StrManager strings_;
    // Declared before the registry that lists it, so the registry is destroyed while the factory
    // still exists.
    std::unique_ptr<api::ICompressFactory, Releaser> compression_;
    std::unique_ptr<api::UInterface, Destroyer> registry_;
    // This and the two below were created from the registry and are released before it.
    std::unique_ptr<api::IFileIo, Releaser> fileIo_;
    std::unique_ptr<rwmgm::IRWBlockManager, Releaser> devices_;
    std::unique_ptr<rwcontrol::CRwControl, Releaser> control_;
};

} // namespace helper
