// The reference-counted base of the object-store objects.
#include "fslib/refsobject.h"

namespace VORN {

void CmsReferenced::Destroy() {
    api::IMemoryManager* mm = GetMemoryManager();
    // The whole object starts where the most derived class does.
    void* whole = dynamic_cast<void*>(this);
    this->~CmsReferenced();
    if (mm) mm->Free(whole);
}

} // namespace VORN
