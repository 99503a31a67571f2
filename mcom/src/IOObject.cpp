/*
 * Draws objects from an I/O registry iterator and puts each in a holder that releases it, stopping
 * at the null object.
 */
#include "mcom/IOObject.h"

namespace mcom {

Optional<IOObject> nextObject(io_iterator_t iterator) {
    io_object_t o = IOIteratorNext(iterator);
    if (o == IO_OBJECT_NULL) return {};
    return IOObject(o);
}

std::vector<IOObject> collectIterator(io_iterator_t iterator) {
    std::vector<IOObject> out;
    while (io_object_t o = IOIteratorNext(iterator)) out.emplace_back(o);
    return out;
}

} // namespace mcom
