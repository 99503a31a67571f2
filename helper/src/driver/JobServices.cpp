/*
 * Builds the services one conversion needs and publishes them in a registry for the engine. Log
 * texts, status texts and fractions all end in the one ConversionCallback, each in its own
 * argument. The constructor works in stages: logging, memory, threads and strings first, then
 * compression and the registry, and last the file and device services, which are created from the
 * filled registry. Results are stored in their owners before their status is checked, so a failure
 * at any stage releases what was already made.
 */
#include "JobServices.h"
#include "arc/compress.h"
#include "core/fileio.h"
#include "steps.h"

namespace helper {

namespace {

// Longer than a log keeps (31 characters), so the log has no name.
constexpr const char kLogName[] = "com.velmora-labs.castbrindle.helper";
constexpr uint32_t kLogMask = 31;
constexpr uint32_t kCacheBlockSize = 65536;
constexpr uint64_t kCacheDataBlocks = 4096;

// Call it only after the step's object is in its owner: the throw would otherwise lose the
// pointer.
void check(uint32_t status) {
    if (status != api::OK) throw vornError(status);
}

} // namespace

// context is the ConversionCallback given to the stream in the constructor. Log text goes out as
// the third argument, with no fraction and no status.
void JobServices::onMessage(void* context, uint32_t, const char* text) {
    const mcom::Optional<double> none;
    (*static_cast<const ConversionCallback*>(context))(&none, nullptr, text);
}

// Errors take the same route as messages; code, file and line are dropped and only the text is
// passed on.
void JobServices::onError(void* context, uint32_t, const char*, uint32_t, const char* text) {
    const mcom::Optional<double> none;
    (*static_cast<const ConversionCallback*>(context))(&none, nullptr, text);
}

JobServices::JobServices(std::atomic<uint8_t>* cancel, const ConversionCallback& callback, const DriverHooks& hooks)
    : callback_(&callback),
      callbackStream_(const_cast<ConversionCallback*>(callback_), &JobServices::onMessage, &JobServices::onError),
      message_(cancel,
               [cb = callback_](const mcom::Optional<double>* fraction, const char* status) {
                   (*cb)(fraction, status, nullptr);
               }),
      log_(kLogName, kLogMask),
      console_(~0u),
      memory_(&log_, 0),
      threads_(&memory_, &log_),
      strings_(&memory_, &log_) {
    api::ICompressFactory* compression = nullptr;
    const uint32_t st = faulted(hooks, "compression", arc::CreateCompressFactory(&log_, &memory_, &compression));
    // Stored even if a fault was reported, so check can throw without leaking the factory.
    compression_.reset(compression);
    check(st);
    registry_.reset(api::CreateUInterface(&memory_));
    if (!registry_) throw vornError(api::ERR_NOMEMORY);
    (void)log_.AddStream(&console_);
    (void)log_.AddStream(&callbackStream_);
    (void)registry_->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&message_));
    (void)registry_->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&log_));
    (void)registry_->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&memory_));
    (void)registry_->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock_));
    (void)registry_->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&strings_));
    (void)registry_->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads_));
    (void)registry_->SetInterface(api::IID_COMPRESS_FACTORY, compression_.get());

    // The three creators below receive the registry, so the basic services are registered first.
    // File I/O joins the registry only after the device services are made.
    api::IFileIo* fileIo = nullptr;
    uint32_t status = faulted(hooks, "file I/O", core::CreateFileIo(registry_.get(), &fileIo));
    fileIo_.reset(fileIo);
    check(status);
    rwmgm::IRWBlockManager* devices = nullptr;
    status = faulted(hooks, "device manager", rwmgm::CreateRWBlockManager(registry_.get(), &devices));
    devices_.reset(devices);
    check(status);
    rwcontrol::CRwControl* control = nullptr;
    status = faulted(hooks, "device control",
                     rwcontrol::CreateRwControl(registry_.get(), &control, kCacheBlockSize, kCacheDataBlocks, 0));
    control_.reset(control);
    check(status);
    (void)registry_->SetInterface(api::IID_FILE_IO, fileIo_.get());
}

} // namespace helper
