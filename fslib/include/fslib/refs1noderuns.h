// The device writes of a v1 table write-back: the batch of node pages is
// written in runs of pages that follow each other on the disk and in
// memory, so that neighbouring nodes cost one write.
#pragma once
#include <cstdint>
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {

struct CmsWriteBatchEntry1 {
    uint64_t page;
    uint32_t pageCount;
    const uint8_t* buffer; // pageCount x 16 KiB
    const void* owner;     // the owning table of the node's table
    bool keptOut;          // never written (a dropped table's node)
    bool excluded;         // of a table this commit leaves unwritten
};

// Writes the batch in runs: a run grows while the next entry's page and
// buffer follow the run directly and it has the same owner, kept-out mark
// and exclusion. Runs kept out or excluded, and everything while the
// metadata is closed, are not written. A failed run does not stop the
// others; the first failure is answered. *wrote tells whether any run was
// written.
api::status_t RefsWriteNodeRuns1(const CmsWriteBatchEntry1* batch, uint32_t count, api::IDeviceRWBlock* device,
                                 bool metadataOpen, bool* wrote);

} // namespace VORN
