// Reading, verifying, creating and writing ReFS v3 metadata nodes through the
// volume's cluster I/O.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"

namespace VORN {

// Cluster I/O modes.
inline constexpr uint32_t REFS_IO_READ = 0;
inline constexpr uint32_t REFS_IO_WRITE = 1;
inline constexpr uint32_t REFS_IO_NONE = 2;

class CmsSchemaTable;
class RefsVerifiedNodes;

// What the node paths use of a ReFS v3 volume: its services, geometry, the
// header fields it stamps on every node, and its cluster I/O.
class CmsVolumeIo {
public:
    virtual ~CmsVolumeIo() = default;

    // Whole clusters at a byte offset: read (mode 0) or write (mode 1; no
    // buffer writes zeros). Mode 2, and a write on a read-only volume, does
    // nothing; other modes answer ERR_INVALIDARG. With a dump bitmap every
    // read sets the bits of its clusters, or counts one outside read when it
    // reaches past dumpClusters. A failure is traced and returned.
    virtual api::status_t ClusterIo(const uint64_t* offset, uint64_t length, uint8_t* buffer, uint32_t mode);
    void NoteDumpRead(uint64_t offset, uint64_t length);

    api::IMemoryManager* memMgr = nullptr;
    api::ILog* log = nullptr;
    api::IDeviceRWBlock* device = nullptr;
    bool readOnly = false;
    bool metadataOff = false;          // metadata reads switched off
    bool failed = false;               // the volume is in its failed state
    bool schemaChecks = true;          // a table's root must carry its schema id
    uint32_t state = 0;                // volume state flags (REFS_VOLUME_PLAIN_ROOT_READS)
    uint8_t clusterShift = 12;         // 12 or 16
    uint32_t volumeSignature = 0;
    uint32_t headerCounter = 0;
    uint64_t sequence[2] = {};         // the checkpoint sequence numbers
    RefsChecksumVolume checksum{12, 14, 2};
    const uint16_t* upcase = nullptr;  // 65536 entries, one per UTF-16 unit
    uint32_t nodeBytes = 16384;        // metadata node size: 16 KiB, or 64 KiB on 64 KiB-cluster volumes
    const CmsSchemaTable* schemas = nullptr;   // the volume's schema list, once loaded
    // Tables made dirty for write (of them user tables, object id 0x500 and
    // up) and dirty tables touched for change, as the B+ tables count them.
    uint64_t dirtyTables = 0, dirtyUserTables = 0, touchedTables = 0;
    // The dump's map of metadata clusters (LSB first) over dumpClusters,
    // and the reads that fell outside them; no bitmap outside a dump.
    uint8_t* dumpBitmap = nullptr;
    uint64_t dumpClusters = 0;
    uint32_t outsideReads = 0;
    // Node blocks read and verified lately (none kept without); every
    // write through ClusterIo forgets those it lands on.
    RefsVerifiedNodes* verified = nullptr;
};

// Where a node lies and what its reference says of it.
struct RefsNodeLocation {
    uint64_t addresses[4];   // virtual, unused ones 0
    uint64_t physical[4];    // after translation (equal to the virtual ones for tables that use them directly)
    uint32_t clusters;       // 1 to 4
    uint64_t identity[2];    // the owning table chain's identity
};

// Fills a block header with the volume's counter, signature and sequence
// numbers, the four addresses and the identity (zeros when null).
void RefsFillNodeHeader(CmsVolumeIo* volume, uint8_t* header, const uint64_t addresses[4], uint32_t signature,
                        const uint64_t identity[2]);

// The header against the reference: "MSB+", version 2, the four addresses,
// the volume signature and the identity. REFS_CHECKSUM_MISMATCH when any differs.
api::status_t RefsCheckNodeHeader(CmsVolumeIo* volume, const uint8_t* block, uint64_t size,
                                  const RefsNodeLocation& where);

// A block of clusters << cluster shift bytes from the volume's memory
// manager. With `read` each cluster is read at its physical address, the
// block verified with the reference's meta method (none for a reference
// without a checksum) and its header checked; a checksum or header mismatch
// answers ERR_INCONSISTENT; a block the volume's verified nodes keep for
// the same place and checksum values is copied from there instead. Without,
// the block is zeroed and its header
// filled. ERR_INVALIDARG for no clusters, ERR_NOMEMORY, or the read's status;
// on failure nothing stays allocated. The caller frees *block.
api::status_t RefsLoadNode(CmsVolumeIo* volume, const RefsNodeLocation& where, const RefsPageReference* reference,
                           bool read, uint8_t** block);

// A block read by other means against its reference's checksum (a
// reference without one passes): ERR_INCONSISTENT when it does not match.
api::status_t RefsVerifyNodeBlock(CmsVolumeIo* volume, const uint8_t* block, uint64_t bytes,
                                  const RefsPageReference* reference);

// Writes cluster i of the block at (physical address i) << cluster shift,
// one cluster per write, stopping at the first failure.
api::status_t RefsWriteNodeClusters(CmsVolumeIo* volume, const RefsNodeLocation& where, const uint8_t* block);

// Fills a page reference (addresses and checksum information of the given
// meta type over the whole block) into out (at least 40 + 8 x chunks bytes)
// and answers its size, 40 + checksum bytes rounded up to 8.
uint32_t RefsMakePageReference(CmsVolumeIo* volume, const RefsNodeLocation& where, const uint8_t* block,
                               uint8_t type, uint8_t* out);

} // namespace VORN
