/*
 * Counts references and answers type, equality, hash and description queries for every object by
 * casting the opaque pointer to Object, with null accepted throughout.
 */
#include "object.h"

// Small integers made into distinct addresses for comparison only; there is no Object behind them,
// so they must not reach CFRetain or CFRelease.
const CFAllocatorRef kCFAllocatorSystemDefault = reinterpret_cast<CFAllocatorRef>(uintptr_t(1));
const CFAllocatorRef kCFAllocatorMalloc = reinterpret_cast<CFAllocatorRef>(uintptr_t(2));
const CFAllocatorRef kCFAllocatorNull = reinterpret_cast<CFAllocatorRef>(uintptr_t(3));

CFTypeRef CFRetain(CFTypeRef object) {
    // Relaxed order is enough, since the caller already holds a reference that keeps the object
    // alive.
    if (object) cfimpl::obj(object)->refs.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object) {
    if (!object) return;
    const cfimpl::Object* o = cfimpl::obj(object);
    if (o->immortal) return;
    // The thread that takes the count from 1 to 0 deletes. Acquire-release order makes the other
    // threads' earlier writes visible before the destructor runs.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef object) {
    return object ? cfimpl::obj(object)->refs.load(std::memory_order_relaxed) : 0;
}

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? cfimpl::obj(object)->type : 0; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == b) return true;
    if (!a || !b) return false;
    const cfimpl::Object* x = cfimpl::obj(a);
    const cfimpl::Object* y = cfimpl::obj(b);
    // Types are compared first because the equals() overrides cast without checking.
    return x->type == y->type && x->equals(*y);
}

CFHashCode CFHash(CFTypeRef object) { return object ? cfimpl::obj(object)->hash() : 0; }

CFStringRef CFCopyDescription(CFTypeRef object) {
    if (!object) return cfimpl::makeString("(null)");
    return cfimpl::makeString(cfimpl::obj(object)->describe());
}
