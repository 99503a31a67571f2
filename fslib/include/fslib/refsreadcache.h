// The volume's read cache front: which cache device serves reads, whether a
// read-ahead is outstanding, and the small callbacks the volume places in
// its tables.
#pragma once
#include <cstdint>
#include "api/status.h"
#include "fslib/refsobject.h"

namespace VORN {

// What the read cache reads and changes of the volume.
struct CmsReadCacheVolume {
    int64_t cacheField = 0;          // REFS_CACHE_FIELD_UNSET until a cache attaches
    void* cacheDevice = nullptr;     // the current cache device, if any
    void* activeDevice = nullptr;    // the one reads use
    bool readOnly = false;
    bool metadataAccess = true;
    bool logKeepsRequest = false;    // the log keeps the request word without a device
    // The allocator side's read-ahead of a range.
    api::status_t (*readAhead)(void* context, const void* request) = nullptr;
    void* context = nullptr;
};
inline constexpr int64_t REFS_CACHE_FIELD_UNSET = -3;

class CmsReadCache final : public CmsReferenced {
public:
    using CmsReferenced::CmsReferenced;
    // Binds the volume; an unset cache field becomes 0.
    void Attach(CmsReadCacheVolume* volume);
    // State 4; a read-only volume drops its cache device; the current device
    // becomes the active one; without a device the request word is cleared
    // (unless the log keeps it); the pending flag is cleared.
    void Reset();
    // A read-ahead, when the volume has a cache device, metadata access is
    // on and nothing is outstanding (the request is then outstanding).
    api::status_t Prefetch(const void* request);
    // The read-ahead finished: the outstanding word clears once the pending
    // flag is set and no request is pending.
    void Settle();

    uint32_t state = 0;
    uint64_t outstanding = 0;
    bool requestPending = false;
    bool pendingFlag = false;

private:
    CmsReadCacheVolume* m_volume = nullptr;
};

// Callbacks the volume places in its tables.
uint32_t RefsAlwaysFail();
uint32_t RefsIsActive(bool holdsActiveEntry);
uint32_t RefsAlwaysZero();
void RefsNoOp2(void*, void*);

} // namespace VORN
