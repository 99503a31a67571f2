// Attribute objects the volume and the indexes own outside the file records.
#include <new>
#include "fslib/ntfsattr.h"

namespace VORN {

CAttribute* NewNtfsAttribute(api::IMemoryManager* mm, CFileSystemNtfs* volume) {
    void* p = mm->Alloc(sizeof(CAttribute), api::MEM_ZERO);
    return p ? ::new (p) CAttribute(mm, volume) : nullptr;
}

void DeleteNtfsAttribute(api::IMemoryManager* mm, CAttribute*& attribute) {
    if (!attribute) return;
    attribute->~CAttribute();
    mm->Free(attribute);
    attribute = nullptr;
}

} // namespace VORN
