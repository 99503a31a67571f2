/*
 * Turns a device type or a connection string into an opened block device, and can connect a
 * network share and drop it again when the manager goes. Open parses a string and picks the device
 * class by its devtype key, while Create is told the type and takes the text as it is. Both make
 * the object, initialise it and pass it through Finish, which hands it out or releases it.
 * Services for a request come from the registry given with that call. ConnectShare records what
 * Release is to undo, so the removal of the share depends on the manager being released.
 */
#include "rwmgm/rwmgm.h"
#include <cstring>
#include "api/file.h"
#include "api/log.h"
#include "api/strings.h"
#include "api/trace.h"
#include "core/arglist.h"
#include "core/textutil.h"
#include "rwmgm/filerwblock.h"
#include "rwmgm/imagerwblock.h"
#include "rwmgm/posixrwblock.h"

namespace rwmgm {

namespace {

constexpr uint8_t kClosureLazy = 0;
constexpr uint8_t kClosureForce = 1;

// Services a request takes from the registry it is given.
struct RequestServices {
    // Borrowed pointers: requests neither add a reference nor release one. Each may be null, so a
    // request checks those it needs.
    api::IMemoryManager* mm;
    api::IStringManager* sm;
    api::ILog* log;
};

RequestServices Services(api::IInterface* registry) {
    return {static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER)),
            static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER)),
            static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG))};
}

// Hands a device that failed to initialise back to its memory manager.
template <class D>
api::status_t Finish(D* device, api::status_t st, api::IDeviceRWBlock** out) {
    // On failure the device is gone after Release and *out is left as it was, so a caller must go
    // by the status.
    if (st != api::OK) {
        device->Release();
        return st;
    }
    *out = device;
    return api::OK;
}

// pathMode tells what text holds: Open passes a whole connection string with false, Create passes
// its own text with true.
api::status_t OpenFile(api::IInterface* registry, api::ILog* log, const char* text, uint32_t flags, bool pathMode,
                       api::IDeviceRWBlock** out) {
    FileRWBlock* dev = FileRWBlock::Create(registry);
    if (!dev) return API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannot create FileRWBlock object.");
    return Finish(dev, dev->Init(registry, text, flags, pathMode), out);
}

api::status_t OpenImage(api::IInterface* registry, api::ILog* log, const char* text, uint32_t flags,
                        api::IDeviceRWBlock** out) {
    ImageRWBlock* dev = ImageRWBlock::Create(registry);
    if (!dev) return API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannot create ImageRWBlock object.");
    return Finish(dev, dev->Init(registry, text, flags), out);
}

class RWBlockManagerImp final : public IRWBlockManager, public api::CMemBased<RWBlockManagerImp> {
public:
    // The log is stored without adding a reference, so it has to stay valid until Release has
    // printed its last line.
    RWBlockManagerImp(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* sm)
        : CMemBased(mm), m_log(log), m_strMgr(sm) {}
    RWBlockManagerImp(const RWBlockManagerImp&) = delete;
    RWBlockManagerImp& operator=(const RWBlockManagerImp&) = delete;

    api::status_t Create(uint32_t type, uint32_t flags, const char* text, api::IInterface* registry,
                         api::IDeviceRWBlock** out) override;
    api::status_t Open(uint32_t flags, const char* connection, api::IInterface* registry,
                       api::IDeviceRWBlock** out) override;
    api::status_t Wrap(uint32_t, const char*, api::IInterface*, api::IDeviceRWBlock*,
                       api::IDeviceRWBlock**) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t ConnectShare(const char* connection, api::IInterface* registry) override;
    void Release() override;

private:
    // Private, so that the object can't be put on the stack or deleted directly; it ends through
    // Release, and CMemBased needs the friendship to destroy it.
    ~RWBlockManagerImp() = default;
    friend class api::CMemBased<RWBlockManagerImp>;

    api::ILog* m_log;
    api::IStringManager* m_strMgr;
    // The share connection to remove at release.
    api::IFileIo* m_shareIo = nullptr;
    // Read only when m_removeShare is set, and both are set together, so this start value never
    // reaches RemoveNetConnection.
    uint32_t m_shareHandle = 0xFFFFFFFF;
    uint8_t m_closure = kClosureForce;
    // Set only when uncrelease is 'force' or 'lazy'; without it Release leaves the share
    // connected.
    bool m_removeShare = false;
};

api::status_t RWBlockManagerImp::Open(uint32_t flags, const char* connection, api::IInterface* registry,
                                      api::IDeviceRWBlock** out) {
    if (!connection || !registry || !out) return api::ERR_INVALIDARG;
    const RequestServices svc = Services(registry);
    if (!svc.mm || !svc.sm) return API_ERR(svc.log, api::ERR_INVALIDARG);

    core::IArgList* keys = nullptr;
    api::status_t st = core::CreateArgList(svc.log, svc.mm, connection, &keys);
    if (st != api::OK) return st;

    // From here on each branch only sets st, so that control reaches the one keys->Release() at
    // the end; an early return would leak the list.
    const char* devtype = keys->GetValue("devtype");
    // Captures devtype by reference and must be called only after the null test below has passed.
    auto is = [&](const char* word) { return svc.sm->Compare(api::ENC_UTF8, devtype, word) == 0; };
    if (!devtype) {
        st = API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Key 'devtype' not found in ConnectionString.");
    } else if (is("file")) {
        st = OpenFile(registry, svc.log, connection, flags, false, out);
    } else if (is("container")) {
        st = OpenImage(registry, svc.log, connection, flags, out);
    } else if (is("disk")) {
        if (flags & OPEN_CREATE) {
            st = API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Create operation not supported for 'bio' rwblock.");
        } else if (PosixRWBlock* dev = PosixRWBlock::Create(registry); !dev) {
            st = API_ERR_FMT(svc.log, api::ERR_NOMEMORY, "Cannot create PosixRWBlock object.");
        } else if (const char* num = keys->GetValue("disknum"); !num) {
            // The object already exists and this path does not go through Finish, so it is
            // released by hand.
            dev->Release();
            st = API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Key 'disknum' not found in ConnectionString.");
        } else {
            uint64_t number = 0;
            (void)core::StrToNumber(num, &number, 10, 8);
            st = Finish(dev, dev->OpenByNumber(static_cast<uint32_t>(number), flags), out);
        }
    } else if (is("device")) {
        if (flags & OPEN_CREATE) {
            st = API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Create operation not supported for 'device' rwblock.");
        } else if (PosixRWBlock* dev = PosixRWBlock::Create(registry); !dev) {
            st = API_ERR_FMT(svc.log, api::ERR_NOMEMORY, "Cannot create DeviceRWBlock object.");
        } else if (const char* path = keys->GetValue("path"); !path) {
            dev->Release();
            st = API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Key 'path' not found in ConnectionString.");
        } else {
            st = Finish(dev, dev->Open(path, flags), out);
        }
    } else {
        st = API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "An incorrect value 'devtype' key.");
    }
    // Comes after the branches because devtype, num and path were obtained from this list.
    keys->Release();
    return st;
}

// Unlike in Open there is no key list to free, so each case returns directly, and the string
// manager isn't required. The text is a path for a device and a decimal number for a disk.
api::status_t RWBlockManagerImp::Create(uint32_t type, uint32_t flags, const char* text, api::IInterface* registry,
                                        api::IDeviceRWBlock** out) {
    if (!text || !registry || !out) return api::ERR_INVALIDARG;
    const RequestServices svc = Services(registry);
    if (!svc.mm) return API_ERR(svc.log, api::ERR_INVALIDARG);

    switch (type) {
    case DEVTYPE_FILE:
        return OpenFile(registry, svc.log, text, flags, true, out);
    case DEVTYPE_CONTAINER:
        return OpenImage(registry, svc.log, text, flags, out);
    case DEVTYPE_DEVICE: {
        if (flags & OPEN_CREATE)
            return API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Create operation not supported for 'device' rwblock.");
        PosixRWBlock* dev = PosixRWBlock::Create(registry);
        if (!dev) return API_ERR_FMT(svc.log, api::ERR_NOMEMORY, "Cannot create PosixRWBlock object.");
        return Finish(dev, dev->Open(text, flags), out);
    }
    case DEVTYPE_DISK: {
        if (flags & OPEN_CREATE)
            return API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "Create operation not supported for 'bio' rwblock.");
        PosixRWBlock* dev = PosixRWBlock::Create(registry);
        if (!dev) return API_ERR_FMT(svc.log, api::ERR_NOMEMORY, "Cannot create PosixRWBlock object.");
        uint64_t number = 0;
        (void)core::StrToNumber(text, &number, 10, 8);
        return Finish(dev, dev->OpenByNumber(static_cast<uint32_t>(number), flags), out);
    }
    default:
        return API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "An incorrect DeviceType value.");
    }
}

api::status_t RWBlockManagerImp::ConnectShare(const char* connection, api::IInterface* registry) {
    if (!connection || !registry) return api::ERR_INVALIDARG;
    const RequestServices svc = Services(registry);
    // The log is required here, unlike in Open and Create, because Print is called on it below
    // without a test.
    if (!svc.sm || !svc.log) return API_ERR(svc.log, api::ERR_INVALIDARG);

    core::IArgList* keys = nullptr;
    api::status_t st = core::CreateArgList(svc.log, m_memMgr, connection, &keys);
    if (st != api::OK) return st;

    const char* share = keys->GetValue("uncshare");
    auto* io = static_cast<api::IFileIo*>(registry->GetInterface(api::IID_FILE_IO));
    // A string that names no share is no error: the call answers OK and connects nothing, so it
    // can also be made with the connection string of a plain local device.
    if (!share || !io) {
        keys->Release();
        return api::OK;
    }
    const char* user = keys->GetValue("uncusername");
    const char* password = keys->GetValue("uncpassword");
    // Both keys are tested before leaving, so that a string lacking both gets both messages.
    if (!user) (void)API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "UNC username not set");
    if (!password) (void)API_ERR_FMT(svc.log, api::ERR_INVALIDARG, "UNC password not set");
    if (!user || !password) {
        keys->Release();
        return api::ERR_INVALIDARG;
    }

    svc.log->Print(api::LOG_I, 4, "Try to authorization: share '%s', user '%s'", share, user);
    uint32_t handle = 0;
    st = io->AddNetConnection(share, user, password, &handle);

    // The removal is recorded whether or not the connection was made.
    if (const char* release = keys->GetValue("uncrelease")) {
        // Setting this alone removes nothing: for a word other than 'force' or 'lazy'
        // m_removeShare isn't touched. The comparison is case-sensitive, so 'Force' counts as such
        // a word.
        m_shareIo = io;
        if (!std::strcmp(release, "force")) {
            m_shareHandle = handle;
            m_closure = kClosureForce;
            m_removeShare = true;
        } else if (!std::strcmp(release, "lazy")) {
            m_shareHandle = handle;
            m_closure = kClosureLazy;
            m_removeShare = true;
        }
    }

    if (st == api::OK) {
        if (m_log)
            m_log->Print(api::LOG_I, 4, "The Shared folder connection was opened. Closure flag is '%s'",
                         m_closure == kClosureForce ? "force" : "lazy");
    } else {
        (void)API_ERR_FMT(svc.log, st, "Authorization error: share '%s', user '%s'", share, user);
    }
    // Kept until after the messages, which still print share and user from the list.
    keys->Release();
    return st;
}

// A failed removal is only logged and the manager is deleted all the same. The removal must come
// first, since it reads members that Delete(this) destroys.
void RWBlockManagerImp::Release() {
    if (m_removeShare && m_shareIo) {
        const api::status_t st = m_shareIo->RemoveNetConnection(m_shareHandle, m_closure == kClosureForce ? 1 : 0);
        if (m_log) {
            if (st != api::OK)
                m_log->Print(api::LOG_W, 0, "Remove shared folder connection. Unexpected error");
            else
                m_log->Print(api::LOG_I, 4, "The Shared folder connection was removed successfuly. Closure flag is '%s'",
                             m_closure == kClosureForce ? "force" : "lazy");
        }
    }
    Delete(this);
}

} // namespace

// The log may be missing, the memory and string managers may not. *out is written only on success,
// and the caller ends the manager's life with Release.
api::status_t CreateRWBlockManager(api::IInterface* registry, IRWBlockManager** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    const RequestServices svc = Services(registry);
    if (!svc.mm || !svc.sm) return api::ERR_INVALIDARG;
    RWBlockManagerImp* mgr = RWBlockManagerImp::New(svc.mm, svc.log, svc.sm);
    if (!mgr) return api::ERR_NOMEMORY;
    *out = mgr;
    return api::OK;
}

} // namespace rwmgm
