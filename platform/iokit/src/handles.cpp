/*
 * Gives out integer handles for shared nodes and counts the references on each handle in one table
 * behind one mutex. A handle starts with one reference, and the release that brings the count to
 * zero removes its slot; after that the number is unknown and may be issued again.
 */
#include "handles.h"
#include <mutex>
#include <unordered_map>

namespace platform::iokit {

namespace {

struct Slot {
    std::shared_ptr<Node> node;
    uint32_t refs = 0;
};

struct Table {
    std::mutex lock;
    std::unordered_map<io_object_t, Slot> slots;
    io_object_t last = 0x1000;
};

Table& table() {
    static Table* t = new Table; // lives to the end: handles may be released at exit
    return *t;
}

} // namespace

io_object_t addHandle(std::shared_ptr<Node> node) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    do {
        // Numbers start at 0x1001 and wrap from UINT32_MAX to 0x1000, so 0 is never issued; the
        // loop skips numbers still in use.
        t.last = t.last == UINT32_MAX ? 0x1000 : t.last + 1;
    } while (t.slots.count(t.last));
    t.slots[t.last] = Slot{std::move(node), 1};
    return t.last;
}

std::shared_ptr<Node> findHandle(io_object_t handle) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.slots.find(handle);
    // The copied pointer keeps the node alive even if another thread releases the handle
    // meanwhile.
    return it == t.slots.end() ? nullptr : it->second.node;
}

size_t liveHandles() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.slots.size();
}

} // namespace platform::iokit

using namespace platform::iokit;

kern_return_t IOObjectRetain(io_object_t object) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.slots.find(object);
    if (it == t.slots.end()) return KERN_INVALID_ARGUMENT;
    ++it->second.refs;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object) {
    // Must stay declared ahead of guard: locals die in reverse order, so the node, perhaps with a
    // whole snapshot, is freed after the unlock.
    std::shared_ptr<Node> last; // destroyed outside the lock
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.slots.find(object);
    if (it == t.slots.end()) return KERN_INVALID_ARGUMENT;
    if (--it->second.refs == 0) {
        last = std::move(it->second.node);
        t.slots.erase(it);
    }
    return KERN_SUCCESS;
}
