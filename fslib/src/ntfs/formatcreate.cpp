// The allocation layout of a new NTFS volume: every system record built in
// memory in the order that places the system files where they belong.
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsindex.h"
#include "fslib/spbitmap.h"

namespace VORN {

namespace {

// Records 0 to 15; the class's own kSystemRecords (35) would win inside its members.
constexpr uint32_t kFixedRecords = 16;
constexpr uint32_t kFirstExtendRecord = 24;
constexpr uint32_t kLastExtendRecord = 26;
constexpr uint32_t kLastTxfRecord = 34;
constexpr uint32_t kCompressLimit = 4096;

// Bytes of a bitmap of bits, whole 8-byte words; the largest for all 32-bit counts.
uint32_t BitmapBytes(uint32_t bits) {
    return bits >= 0xFFFFFFF9u ? 0x20000000u : static_cast<uint32_t>(((uint64_t{bits} + 7) / 8 + 7) & ~7ull);
}

} // namespace

api::status_t CNtfsFormat::CreateSystemFiles(uint32_t records, const uint16_t* label, uint32_t labelLength,
                                             const NtfsFormatOptions* options, const FsBadArea* badAreas) {
    const NtfsFormatGeometry& g = m_geometry;
    m_bootBytes = MakeBootFile(nullptr, nullptr, g.clusterShift, m_target.bootCode);
    // 1. The cluster bitmap with the bad ranges.
    if (m_clusterBitmap) m_clusterBitmap->Destroy();
    m_clusterBitmap = nullptr;
    if (api::status_t st = NtfsBuildFormatBitmap(m_memMgr, g, m_bootBytes, badAreas, m_log, &m_clusterBitmap))
        return st;

    // 2. The record bitmap with the system records.
    if (g.clusterSize > g.recordSize) {
        const uint32_t perCluster = g.clusterSize / g.recordSize;
        records = (records + perCluster - 1) / perCluster * perCluster;
    }
    CSpBitmap* mftBitmap = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!mftBitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = mftBitmap->Init(records, 4096, nullptr, nullptr)) {
        mftBitmap->Destroy();
        return API_ERR(m_log, st);
    }
    if (m_mftBitmap) m_mftBitmap->Destroy();
    m_mftBitmap = mftBitmap;
    m_mftBitmap->MarkUsed(0, kFixedRecords);
    m_mftBitmapBytes = BitmapBytes(records);

    auto fail = [this](api::status_t st) { return API_ERR(m_log, st); };
    api::status_t st;
    // 3-5. The root, $Boot from cluster 0, the $MFT behind it.
    const bool compressed = options && options->compress && g.clusterSize <= kCompressLimit;
    if ((st = CreateRoot(compressed, nullptr))) return fail(st);
    if ((st = CreateBoot(m_bootBytes, nullptr))) return fail(st);
    if ((st = CreateMft(records, m_mftBitmapBytes))) return fail(st);
    // 6. The mirror at the middle of the volume.
    if ((st = CreateMftMirr(4, nullptr))) return fail(st);
    // 7. The log behind it.
    AlignClusterHint(8);
    m_logBytes = NtfsDefaultLogSize(g.deviceSize - NTFS_BOOT_SIZE, options ? options->logSize : 0);
    if ((st = CreateLogFile(m_logBytes, nullptr))) return fail(st);
    // 8-10.
    if ((st = CreateVolume(label, labelLength, nullptr))) return fail(st);
    if ((st = CreateAttrDef(MakeAttrDef(nullptr, true), nullptr))) return fail(st);
    AlignClusterHint(8);
    if ((st = CreateBitmap(BitmapBytes(g.totalClusters), nullptr))) return fail(st);
    if ((st = CreateBadClus(badAreas, nullptr))) return fail(st);
    AlignClusterHint(8);
    if ((st = CreateSecure(nullptr))) return fail(st);
    AlignClusterHint(8);
    if ((st = CreateUpCase(nullptr))) return fail(st);
    if ((st = CreateExtend(nullptr))) return fail(st);
    // 11. The files of $Extend.
    m_mftBitmap->MarkUsed(kFirstExtendRecord, kLastExtendRecord - kFirstExtendRecord + 1);
    if ((st = CreateQuota(nullptr))) return fail(st);
    if ((st = CreateObjId(nullptr))) return fail(st);
    if ((st = CreateReparse(nullptr))) return fail(st);
    // 12. The transaction metadata of the newer systems.
    if (m_target.generation >= 6) {
        m_mftBitmap->MarkUsed(kLastExtendRecord + 1, kLastTxfRecord - kLastExtendRecord);
        if ((st = CreateRmMetadata()) || (st = CreateRepair()) || (st = CreateTxfLog()) || (st = CreateTxf()) ||
            (st = CreateTops()) || (st = CreateTxfLogBlf()) || (st = CreateTxfLogContainer(1)) ||
            (st = CreateTxfLogContainer(2)))
            return fail(st);
    }
    // 13. One index block for the root, at three quarters of the volume; its
    // bit stays clear until the root's entries need it.
    m_clusterHint = ((g.totalClusters / 4) * 3 + 7) & ~7u;
    CNtfsIndex root(m_memMgr, this, CollateFileName, NTFS_FN_NAME);
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    if ((st = root.Load(m_records[5], kI30, 4))) return fail(st);
    uint32_t vcn = 0;
    if ((st = root.AddAllocation(&vcn))) return fail(st);
    if ((st = root.SaveAttributes())) return fail(st);
    return api::OK;
}

} // namespace VORN
