// Disk events: a kernel uevent socket (block devices added, removed or
// changed, loop devices attached) and the mount table's POLLPRI wake a
// monitor thread, which compares the disks and their volume paths with the
// last view and reports the differences to every registration. A name can be
// reused between two looks (a loop device detached and attached again), so
// each disk is also told apart by its medium's sequence number: a new number
// under an old name is the old disk gone and a new one come.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include "da.h"

namespace {

enum Kind { Appeared = da::EventAppeared, Disappeared = da::EventDisappeared, Changed = da::EventChanged };

struct Watcher {
    Kind kind;
    DASessionRef session; // retained
    CFDictionaryRef match; // retained, may be null
    void* callback;
    void* context;
};

struct Seen {
    uint64_t medium = 0; // the kernel's diskseq of the block device's disk
    std::string path;    // volume path, "" when not mounted
};
using View = std::map<std::string, Seen>; // BSD name -> what was seen

// The diskseq of the disk holding the device (its parent for a partition);
// 0 when the kernel does not number media.
uint64_t mediumOf(const std::string& devicePath) {
    std::string name = devicePath.substr(devicePath.rfind('/') + 1);
    std::string at = "/sys/class/block/" + name + "/";
    if (access((at + "partition").c_str(), F_OK) == 0) at += "../";
    std::ifstream in(at + "diskseq");
    uint64_t seq = 0;
    return in >> seq ? seq : 0;
}

struct Monitor {
    std::mutex lock;
    std::vector<Watcher> watchers;
    View last;
    bool started = false;
};

Monitor& monitor() {
    static auto* m = new Monitor; // the thread uses it until exit
    return *m;
}

View currentView() {
    View v;
    for (const da::DiskInfo& d : da::allDiskInfos()) {
        std::vector<std::string> points = da::mountPointsOf(d);
        v[d.bsd] = {mediumOf(d.devicePath), points.empty() ? std::string() : points[0]};
    }
    return v;
}

bool matches(DADiskRef disk, CFDictionaryRef match) {
    if (!match || CFDictionaryGetCount(match) == 0) return true;
    CFDictionaryRef desc = DADiskCopyDescription(disk);
    if (!desc) return false;
    CFIndex n = CFDictionaryGetCount(match);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(match, keys.data(), values.data());
    bool ok = true;
    for (CFIndex k = 0; k < n && ok; ++k) ok = CFEqual(values[size_t(k)], CFDictionaryGetValue(desc, keys[size_t(k)]));
    CFRelease(desc);
    return ok;
}

// Reports one event to a watcher on its session's queue.
void deliver(const Watcher& w, const std::string& bsd) {
    DADiskRef disk = DADiskCreateFromBSDName(nullptr, w.session, bsd.c_str());
    if (!disk) {
        // A disk that is gone: a bare disk object with its name.
        auto* d = new __DADisk;
        d->bsd = bsd;
        d->session = static_cast<DASessionRef>(const_cast<void*>(CFRetain(w.session)));
        disk = d;
    } else if (w.kind != Disappeared && !matches(disk, w.match)) {
        CFRelease(disk);
        return;
    }
    // A session taken off its queue gets no more callbacks, also none that
    // were already on their way: its owner may be gone.
    dispatch_queue_t q = w.session->queue;
    if (!q) {
        CFRelease(disk);
        return;
    }
    Watcher copy = w;
    CFRetain(copy.session);
    dispatch_async(q, [copy, disk] {
        if (copy.session->queue) switch (copy.kind) {
        case Appeared: reinterpret_cast<DADiskAppearedCallback>(copy.callback)(disk, copy.context); break;
        case Disappeared: reinterpret_cast<DADiskDisappearedCallback>(copy.callback)(disk, copy.context); break;
        case Changed: {
            const void* keys[] = {kDADiskDescriptionVolumePathKey};
            CFArrayRef changed = CFArrayCreate(nullptr, keys, 1, &kCFTypeArrayCallBacks);
            reinterpret_cast<DADiskDescriptionChangedCallback>(copy.callback)(disk, changed, copy.context);
            CFRelease(changed);
            break;
        }
        }
        CFRelease(disk);
        CFRelease(copy.session);
    });
}

void rescan() {
    if (da::fixtureActive()) return;
    Monitor& m = monitor();
    View now = currentView();
    std::vector<std::string> gone, come, changed;
    std::lock_guard<std::mutex> guard(m.lock);
    for (auto& [bsd, seen] : m.last) {
        auto at = now.find(bsd);
        if (at == now.end() || at->second.medium != seen.medium) gone.push_back(bsd);
    }
    for (auto& [bsd, seen] : now) {
        auto old = m.last.find(bsd);
        if (old == m.last.end() || old->second.medium != seen.medium) come.push_back(bsd);
        else if (old->second.path != seen.path) changed.push_back(bsd);
    }
    // Every disappearance first, so a reused name reads gone, then come.
    for (Kind kind : {Disappeared, Appeared, Changed})
        for (const Watcher& w : m.watchers)
            if (w.kind == kind)
                for (const std::string& bsd : kind == Disappeared ? gone : kind == Appeared ? come : changed)
                    deliver(w, bsd);
    m.last = std::move(now);
}

void run() {
    int uevents = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (uevents >= 0) {
        sockaddr_nl addr = {};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's events
        if (bind(uevents, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(uevents);
            uevents = -1;
        }
    }
    int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    char buf[8192];
    for (;;) {
        pollfd fds[2] = {{uevents, POLLIN, 0}, {mounts, POLLPRI, 0}};
        // Without the socket (no permission) the view is compared every second.
        int rc = poll(fds, 2, uevents < 0 ? 1000 : -1);
        if (rc < 0) continue;
        if (fds[0].revents & POLLIN)
            while (recv(uevents, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        if (fds[1].revents & (POLLPRI | POLLERR)) {
            // Reading the table again re-arms the notification.
            lseek(mounts, 0, SEEK_SET);
            while (read(mounts, buf, sizeof buf) > 0) {
            }
        }
        rescan();
    }
}

void add(Kind kind, DASessionRef session, CFDictionaryRef match, void* callback, void* context) {
    if (!session || !callback) return;
    Watcher w{kind, session, match, callback, context};
    CFRetain(session);
    CFRetain(match);
    Monitor& m = monitor();
    std::lock_guard<std::mutex> guard(m.lock);
    m.watchers.push_back(w);
    if (da::fixtureActive()) {
        if (kind == Appeared)
            for (const std::string& bsd : da::fixtureDisks()) deliver(w, bsd);
        return;
    }
    if (!m.started) {
        m.last = currentView();
        m.started = true;
        std::thread(run).detach();
    }
    if (kind == Appeared)
        for (auto& entry : m.last) deliver(w, entry.first);
}

} // namespace

void da::report(EventKind kind, const std::string& bsd) {
    Monitor& m = monitor();
    std::lock_guard<std::mutex> guard(m.lock);
    for (const Watcher& w : m.watchers)
        if (w.kind == Kind(kind)) deliver(w, bsd);
}

void DARegisterDiskAppearedCallback(DASessionRef session, CFDictionaryRef match, DADiskAppearedCallback callback,
                                    void* context) {
    add(Appeared, session, match, reinterpret_cast<void*>(callback), context);
}

void DARegisterDiskDisappearedCallback(DASessionRef session, CFDictionaryRef match,
                                       DADiskDisappearedCallback callback, void* context) {
    add(Disappeared, session, match, reinterpret_cast<void*>(callback), context);
}

void DARegisterDiskDescriptionChangedCallback(DASessionRef session, CFDictionaryRef match, CFArrayRef,
                                              DADiskDescriptionChangedCallback callback, void* context) {
    add(Changed, session, match, reinterpret_cast<void*>(callback), context);
}

void DAUnregisterCallback(DASessionRef session, void* callback, void* context) {
    Monitor& m = monitor();
    std::lock_guard<std::mutex> guard(m.lock);
    for (auto it = m.watchers.begin(); it != m.watchers.end();) {
        if (it->session == session && it->callback == callback && it->context == context) {
            CFRelease(it->session);
            CFRelease(it->match);
            it = m.watchers.erase(it);
        } else {
            ++it;
        }
    }
}
