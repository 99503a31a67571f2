// What every holder of a table's root answers alike.
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"

namespace VORN {

// A root kept in a parent row carries that row's flags; a root without a
// row, none unless its composite says otherwise.
uint32_t CmsCompositeBase::Flags() const {
    const CmsEmbeddedComposite* row = RowComposite();
    return row ? row->flags : 0;
}

} // namespace VORN
