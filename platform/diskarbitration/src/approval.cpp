// Mount approval. Registrations of this process are asked directly; other
// processes' dissents are read from the claims folder. A claim holds an
// exclusive open of the block device, which makes the kernel refuse mounts
// of it by anybody (EBUSY) while plain opens still work.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <mutex>
#include "da.h"

namespace {

struct Claim {
    std::string name; // the claim file's name: the disk whose device is held
    int fd = -1;
};

struct Registration {
    DASessionRef session;
    DADiskMountApprovalCallback callback;
    void* context;
    std::vector<Claim> claims;
};

std::mutex g_lock;
std::vector<Registration*>& registrations() {
    static auto* r = new std::vector<Registration*>;
    return *r;
}

// Runs the callback for bsd on its session's queue; the dissent status or 0.
DAReturn ask(DASessionRef session, DADiskMountApprovalCallback callback, void* context, const std::string& bsd) {
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, bsd.c_str());
    if (!disk) return 0;
    DAReturn status = 0;
    auto call = [&] {
        DADissenterRef d = callback(disk, context);
        if (d) status = DADissenterGetStatus(d) ? DADissenterGetStatus(d) : kDAReturnError;
        CFRelease(d);
    };
    if (session->queue && !platform::dispatch::onQueue(session->queue)) dispatch_sync(session->queue, call);
    else call();
    CFRelease(disk);
    return status;
}

void claim(Registration& r, const da::DiskInfo& d, DAReturn status) {
    std::string held = d.apfs ? d.storeBsd : d.bsd;
    for (const Claim& c : r.claims)
        if (c.name == held) return;
    std::string dir = da::runDirectory("claims");
    da::makeDirectories(dir);
    {
        std::ofstream f(dir + "/" + held, std::ios::trunc);
        f << getpid() << " " << unsigned(status) << "\n";
    }
    Claim c;
    c.name = held;
    c.fd = open(d.devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    r.claims.push_back(c);
}

// A claim file of a live process other than this one: its status, else 0.
DAReturn claimedElsewhere(const std::string& name) {
    if (name.empty()) return 0;
    std::ifstream f(da::runDirectory("claims") + "/" + name);
    long pid = 0;
    unsigned status = 0;
    if (!(f >> pid >> status) || pid <= 0 || pid == getpid()) return 0;
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) return 0; // a stale claim
    return DAReturn(status ? status : unsigned(kDAReturnBusy));
}

} // namespace

namespace da {

DAReturn approvalStatus(const DiskInfo& d) {
    std::vector<Registration> asks;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (Registration* r : registrations()) asks.push_back({r->session, r->callback, r->context, {}});
    }
    for (const Registration& r : asks)
        if (DAReturn s = ask(r.session, r.callback, r.context, d.bsd)) return s;
    for (const std::string& n : {d.bsd, d.wholeBsd, d.storeBsd})
        if (DAReturn s = claimedElsewhere(n)) return s;
    return 0;
}

} // namespace da

void DARegisterDiskMountApprovalCallback(DASessionRef session, CFDictionaryRef, DADiskMountApprovalCallback callback,
                                         void* context) {
    if (!session || !callback) return;
    auto* r = new Registration{session, callback, context, {}};
    CFRetain(session);
    for (const da::DiskInfo& d : da::allDiskInfos())
        if (DAReturn s = ask(session, callback, context, d.bsd)) claim(*r, d, s);
    std::lock_guard<std::mutex> guard(g_lock);
    registrations().push_back(r);
}

void DAUnregisterApprovalCallback(DASessionRef session, void* callback, void* context) {
    Registration* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto& all = registrations();
        for (auto it = all.begin(); it != all.end(); ++it) {
            if ((*it)->session == session && reinterpret_cast<void*>((*it)->callback) == callback &&
                (*it)->context == context) {
                found = *it;
                all.erase(it);
                break;
            }
        }
    }
    if (!found) return;
    for (const Claim& c : found->claims) {
        unlink((da::runDirectory("claims") + "/" + c.name).c_str());
        if (c.fd >= 0) close(c.fd);
    }
    CFRelease(found->session);
    delete found;
}
