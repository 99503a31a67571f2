// NTFS mapping pairs: the byte form of a non-resident attribute's run list.
// Each pair is a header byte (low nibble: length bytes, high nibble: LCN-delta
// bytes, 0 for a sparse run), the run length and the signed LCN delta from the
// previous allocated run of the same extent; a header byte with low nibble 0
// ends the list. Cluster numbers, VCNs and lengths are 32-bit in this library.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "fslib/runlist.h"

namespace VORN {

// Encodes VCNs firstVcn..lastVcn of runs into area (null: only counts). Stops
// cleanly when the area is full, always leaving room for the terminator: the
// counts tell how far it got. ERR_NOTSUPPORTED when the run list does not hold
// firstVcn, has a gap, or ends before lastVcn. The VCN count is 64 bits wide:
// VCNs 0 to the last one are 2^32.
api::status_t PackRuns(const CRunList* runs, uint32_t firstVcn, uint32_t lastVcn, uint8_t* area, uint64_t areaSize,
                       uint64_t* packedVcns, uint64_t* packedBytes);

// Decodes the pairs of one extent (firstVcn..lastVcn) and adds the runs that end
// after addFrom to runs (when given) without replacing runs it already holds.
// With totalClusters, an allocated run reaching past the volume sets
// *outOfVolume and is reported through sink. ERR_INCONSISTENT for a malformed
// list or one whose VCNs do not add up to the extent, ERR_NOMEMORY when the
// run list cannot grow. Runs decoded before a failure stay in the list.
api::status_t UnPackRuns(CRunList* runs, uint64_t addFrom, uint64_t firstVcn, uint64_t lastVcn, const uint8_t* pairs,
                         uint64_t areaLength, api::ILog* log, const uint32_t* totalClusters, bool* outOfVolume,
                         api::IMessage* sink);

// The last VCN the pairs in the area cover when they start at firstVcn
// (firstVcn - 1 for an empty list). ERR_INCONSISTENT for a malformed list or
// one that runs past the area.
api::status_t GetPackedRunsEnd(uint64_t firstVcn, const uint8_t* pairs, uint64_t areaLength, uint64_t* lastVcn,
                               api::ILog* log);

} // namespace VORN
