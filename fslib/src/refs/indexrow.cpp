// The first row of a node's key index as a row view.
#include "fslib/refsnode.h"
#include "fslib/refsobject.h"

namespace VORN {

uint32_t RefsGetIndexRow(const uint8_t* b, uint64_t size, CmsNodeView* header, RefsIndexEntry* entry, CmsRow* row) {
    if (RefsParseNode(b, size, header) != api::OK || header->count == 0) return 0;
    if (RefsIndexEntryAt(b, size, 0, entry) != api::OK) return 0;
    *row = {entry->keyLength, b + entry->keyAt, entry->valueLength, b + entry->valueAt};
    return entry->keyLength ? 8 : 4;
}

} // namespace VORN
