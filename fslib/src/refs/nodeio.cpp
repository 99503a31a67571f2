// Node reads, verification, fresh headers and cluster writes through the
// volume's cluster I/O.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/bitfuncs.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsstatus.h"
#include "fslib/refsverifiednodes.h"

namespace VORN {

// Offset and length are in bytes. REFS_IO_NONE succeeds even without a device, as it is tested
// before the arguments.
api::status_t CmsVolumeIo::ClusterIo(const uint64_t* offset, uint64_t length, uint8_t* buffer, uint32_t mode) {
    if (mode == REFS_IO_NONE) return api::OK;
    if (mode > REFS_IO_WRITE || !device || !offset) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st;
    if (mode == REFS_IO_WRITE) {
        // A read-only volume writes nothing (its flush has nothing to say).
        if (readOnly) return api::OK;
        if (verified) {
            // Kept copies of the clusters are dropped before the write, so even a failed write
            // leaves none that may differ from the disk. The count includes partly covered
            // clusters: with 4096-byte clusters, offset 0x1800 and length 0x1000 give head 0x800
            // and two clusters from cluster 1. Huge lengths use UINT64_MAX because the sum could
            // wrap.
            const uint64_t mask = (uint64_t{1} << clusterShift) - 1;
            const uint64_t head = *offset & mask;
            verified->Forget(*offset >> clusterShift,
                             length > UINT64_MAX / 2 ? UINT64_MAX : (head + length + mask) >> clusterShift);
        }
        // A null buffer asks the device for zeroes over the range.
        st = device->WriteBytes(offset, buffer, length, buffer ? 0 : api::RW_FLAG_ZERO);
    } else {
        // Noted before the read, so a read that fails is marked as well.
        if (dumpBitmap) NoteDumpRead(*offset, length);
        st = device->ReadBytes(offset, buffer, length, 0);
    }
    return st ? API_ERR(log, st) : api::OK;
}

void CmsVolumeIo::NoteDumpRead(uint64_t offset, uint64_t length) {
    const uint64_t mask = (uint64_t{1} << clusterShift) - 1;
    const uint64_t first = offset >> clusterShift;
    // An end past 2^64 is outside every volume.
    const bool wraps = length > UINT64_MAX - offset || offset + length > UINT64_MAX - mask;
    const uint64_t end = wraps ? UINT64_MAX : (offset + length + mask) >> clusterShift;
    // A range that is only partly outside marks none of its clusters and adds one to the count.
    if (first >= dumpClusters || end > dumpClusters) {
        ++outsideReads;
        return;
    }
    SetBits(dumpBitmap, first, end - first);
}

void RefsFillNodeHeader(CmsVolumeIo* v, uint8_t* header, const uint64_t addresses[4], uint32_t signature,
                        const uint64_t identity[2]) {
    RefsWriteBlockHeader(header, signature, v->headerCounter, v->volumeSignature, v->sequence, addresses, identity);
}

// Returns the mismatch without logging it, which lets RefsLoadNode probe a block before keeping it
// and turn the result into its own error later.
api::status_t RefsCheckNodeHeader(CmsVolumeIo* v, const uint8_t* block, uint64_t size, const RefsNodeLocation& where) {
    RefsBlockHeader h;
    if (!RefsReadBlockHeader(block, size, &h) || h.signature != REFS_NODE_SIGNATURE ||
        h.version != REFS_HEADER_VERSION || h.volumeSignature != v->volumeSignature)
        return REFS_CHECKSUM_MISMATCH;
    // All four slots are compared, whatever the cluster count, so the unused ones must agree too.
    // This catches a block whose checksum is right but which belongs to another place.
    for (int i = 0; i < 4; ++i)
        if (h.addresses[i] != where.addresses[i]) return REFS_CHECKSUM_MISMATCH;
    if (h.identity[0] != where.identity[0] || h.identity[1] != where.identity[1]) return REFS_CHECKSUM_MISMATCH;
    return api::OK;
}

namespace {

// Without a reference, or with type REFS_CHECKSUM_NONE, the block passes unverified and only the
// header check in RefsLoadNode remains.
api::status_t VerifyBlock(CmsVolumeIo* v, const uint8_t* block, uint64_t bytes, const RefsPageReference* ref) {
    if (!ref || ref->type == REFS_CHECKSUM_NONE) return api::OK;
    const RefsChecksumMethods* m = RefsMetaChecksumMethods(ref->type);
    if (!m) return REFS_CHECKSUM_MISMATCH;
    // The values must cover the block exactly: never read past them.
    if (m->valueBytes(&v->checksum, bytes) != ref->length || m->chunkCount(&v->checksum, bytes) == 0)
        return REFS_CHECKSUM_MISMATCH;
    return m->verify(&v->checksum, block, bytes, const_cast<uint8_t*>(ref->values), 0, nullptr, nullptr, nullptr);
}

// The node's clusters, each run of physically adjacent ones in one request:
// a node is most often one run, and the device's cost is per request.
api::status_t NodeClustersIo(CmsVolumeIo* v, const RefsNodeLocation& where, uint8_t* block, uint32_t mode) {
    const uint32_t clusters = where.clusters < 4 ? where.clusters : 4;
    // Physical clusters 10, 11, 20 take two requests: a run of 2, then a run of 1. The buffer
    // position follows the index i, not the physical address. An error ends the loop, with earlier
    // runs already transferred.
    for (uint32_t i = 0; i < clusters;) {
        uint32_t run = 1;
        // A dump marks and counts each cluster's read on its own.
        while (i + run < clusters && where.physical[i + run] == where.physical[i] + run &&
               !(mode == REFS_IO_READ && v->dumpBitmap))
            ++run;
        const uint64_t at = where.physical[i] << v->clusterShift;
        if (api::status_t st =
                v->ClusterIo(&at, uint64_t{run} << v->clusterShift, block + (uint64_t{i} << v->clusterShift), mode))
            return st;
        i += run;
    }
    return api::OK;
}

} // namespace

// On success the caller owns the block, allocated from the volume's memMgr; on failure *block
// stays null. With read false nothing comes from the device: the block is zeroed and given a fresh
// header.
api::status_t RefsLoadNode(CmsVolumeIo* v, const RefsNodeLocation& where, const RefsPageReference* ref, bool read,
                           uint8_t** block) {
    *block = nullptr;
    if (where.clusters == 0 || where.clusters > 4) return API_ERR(v->log, api::ERR_INVALIDARG);
    const uint64_t bytes = uint64_t{where.clusters} << v->clusterShift;
    auto* b = static_cast<uint8_t*>(v->memMgr->Alloc(bytes, 0));
    if (!b) return API_ERR(v->log, api::ERR_NOMEMORY);
    if (!read) {
        std::memset(b, 0, bytes);
        RefsFillNodeHeader(v, b, where.addresses, REFS_NODE_SIGNATURE, where.identity);
        *block = b;
        return api::OK;
    }
    api::status_t st = api::OK;
    // A kept copy is looked up by place and reference together, so a load without a reference goes
    // to the device.
    if (ref && v->verified && v->verified->Find(where, *ref, b, bytes)) {
        // Read and verified before at this place against these values: a
        // dump still marks the clusters as the read would have.
        if (v->dumpBitmap)
            for (uint32_t i = 0; i < where.clusters; ++i)
                v->NoteDumpRead(where.physical[i] << v->clusterShift, uint64_t{1} << v->clusterShift);
    } else {
        st = NodeClustersIo(v, where, b, REFS_IO_READ);
        if (st == api::OK) st = VerifyBlock(v, b, bytes, ref);
        // Only a block that also passes the header check is kept; otherwise each later hit would
        // fail that check below.
        if (st == api::OK && ref && v->verified && RefsCheckNodeHeader(v, b, bytes, where) == api::OK)
            v->verified->Keep(where, *ref, b, bytes);
    }
    if (st == api::OK) st = RefsCheckNodeHeader(v, b, bytes, where);
    if (st != api::OK) {
        v->memMgr->Free(b);
        // Checksum and header mismatches both become ERR_INCONSISTENT here. Other errors pass
        // unchanged; those from ClusterIo went through API_ERR there.
        return st == REFS_CHECKSUM_MISMATCH ? API_ERR(v->log, api::ERR_INCONSISTENT) : st;
    }
    *block = b;
    return api::OK;
}

// Applies the same checksum test and error translation to a block already in memory, but leaves
// its header unchecked.
api::status_t RefsVerifyNodeBlock(CmsVolumeIo* v, const uint8_t* block, uint64_t bytes,
                                  const RefsPageReference* ref) {
    const api::status_t st = VerifyBlock(v, block, bytes, ref);
    return st == REFS_CHECKSUM_MISMATCH ? API_ERR(v->log, api::ERR_INCONSISTENT) : st;
}

// On a read-only volume this reports success although nothing is written, as ClusterIo returns OK
// early.
api::status_t RefsWriteNodeClusters(CmsVolumeIo* v, const RefsNodeLocation& where, const uint8_t* block) {
    return NodeClustersIo(v, where, const_cast<uint8_t*>(block), REFS_IO_WRITE);
}

// The block must be in its final state, header included, since the checksum covers all its bytes
// and a later change would no longer match the reference. The return value is the reference's size
// in out.
uint32_t RefsMakePageReference(CmsVolumeIo* v, const RefsNodeLocation& where, const uint8_t* block, uint8_t type,
                               uint8_t* out) {
    const uint64_t bytes = uint64_t{where.clusters} << v->clusterShift;
    std::memset(out, 0, REFS_PAGE_REFERENCE_INFO + REFS_CHECKSUM_INFO_HEADER);
    for (int i = 0; i < 4; ++i) api::PutLe64(out + 8 * i, where.addresses[i]);
    uint8_t* info = out + REFS_PAGE_REFERENCE_INFO;
    info[3] = REFS_CHECKSUM_INFO_HEADER;
    uint32_t length = 0;
    // A type without checksum methods still yields a reference with the addresses, but with a
    // value length of 0. Otherwise the length is read back from the info once the methods have
    // filled it.
    if (const RefsChecksumMethods* m = RefsMetaChecksumMethods(type)) {
        m->fillInfo(&v->checksum, info, bytes);
        m->computeInfo(&v->checksum, block, bytes, info, 0);
        length = api::GetLe32(info, 4);
    }
    return RefsPageReferenceSize(length);
}

} // namespace VORN
