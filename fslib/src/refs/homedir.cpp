// The home directory of a file renamed away from it: its id rows stay
// there, so deleting or moving the file again needs the home's table. A
// closed home is opened for the work by its id and closed after.
#include "api/trace.h"
#include "fslib/refsfileobj.h"

namespace VORN {

api::status_t RefsOpenHome(CRefsObjectVolume* volume, uint64_t directoryId, CDirRefs** made) {
    *made = nullptr;
    if (const CRefsNode* home = volume->FindNode(0, directoryId)) {
        if (home->DirectoryTable()) return api::OK;
        // Held by an object that never loaded it: nothing to open it with.
        if (home->owner) return API_ERR(volume->Log(), api::ERR_INCONSISTENT);
    }
    CDirRefs* dir = nullptr;
    const api::status_t st = RefsRunOperation(
        volume, false,
        [&](CmsTrCtx* tr) -> api::status_t {
            CRefsNode* node = volume->GetNode(0, directoryId);
            if (!node) return api::ERR_NOMEMORY;
            api::status_t s = api::OK;
            if (!node->owner) {
                dir = CFSObject::New<CDirRefs>(volume->MemoryManager(), volume);
                s = dir ? dir->Init(tr, node, nullptr, nullptr, 0, true, false) : api::ERR_NOMEMORY;
            }
            volume->PutNode(node);
            return s;
        },
        [&](CmsTrCtx*) {
            // A rolled-back open leaves no object behind.
            if (dir) dir->Destroy();
            dir = nullptr;
        });
    // A file whose home is gone has lost the rows that reach it.
    if (st) return API_ERR(volume->Log(), st == REFS_NOT_FOUND ? api::ERR_INCONSISTENT : st);
    *made = dir;
    return api::OK;
}

void RefsCloseMade(CFSObject* made) {
    if (made && made->Flush(1)) made->Destroy();
}

void RefsCloseHome(CDirRefs* made) { RefsCloseMade(made); }

} // namespace VORN
