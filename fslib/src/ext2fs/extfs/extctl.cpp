// The control-code dispatcher of the legacy ext volume and the answers that
// need only the handle: type, sizes, conversions, the dirty mark, the volume
// information record, the volume bitmap, bad blocks, and the retrieval
// pointers and sizes of an open object.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_reserved_inodes.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"
#include "extinodeinfo.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {

using Handler = api::status_t (CExtFileSystem::*)();

// One row of the dispatch table. IoControl checks both minimum sizes, in bytes, before it runs the
// handler, which may then copy that much without a test of its own. A minimum of 0 turns the check
// off, and the handler gets that buffer unchecked.
struct ControlCode {
    uint16_t code;
    Handler handler;
    uint16_t inputMin;
    uint16_t outputMin;
    bool object; // the input starts with the handle of an open object
};

// The minimums must cover what the handler reads or writes unconditionally, or it would run past
// the caller's buffer. OnGetBadBlocks, for one, has 12: a count of 4 bytes and one pair of 8. The
// codes are distinct, so the order of the rows is free.
constexpr ControlCode kCodes[] = {
    {1, &CExtFileSystem::OnGetFsType, 0, 8, false},
    {10, &CExtFileSystem::OnGetVolumeBitmap, 4, 8, false},
    {12, &CExtFileSystem::OnGetBytesPerVolume, 0, 8, false},
    {13, &CExtFileSystem::OnClusterToOffset, 4, 8, false},
    {14, &CExtFileSystem::OnOffsetToCluster, 8, 4, false},
    {16, &CExtFileSystem::OnGetDirty, 0, 4, false},
    {17, &CExtFileSystem::OnSetDirty, 0, 0, false},
    {18, &CExtFileSystem::OnClearDirty, 0, 0, false},
    {21, &CExtFileSystem::OnGetVolumeInfo, 0, sizeof(FsVolumeInformation), false},
    {29, &CExtFileSystem::OnQueryExtfsExtend, 0, 8, false},
    {30, &CExtFileSystem::OnExtfsExtend, 24, 0, false},
    {33, &CExtFileSystem::OnQueryExtfsShrink, 0, 8, false},
    {34, &CExtFileSystem::OnExtfsShrink, 0, 0, false},
    {40, &CExtFileSystem::OnGetBadBlocks, 0, 12, false},
    {51, &CExtFileSystem::OnGetRetrievalPointers, 32, 16, true},
    {89, &CExtFileSystem::OnGetSizes, 16, 32, true},
};

uint8_t* Out(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }

} // namespace

api::status_t CExtFileSystem::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                        uint64_t outputSize, uint64_t* returned) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "CExtFileSystem::IoControl: %u, [0x%p, 0x%x], [0x%p, 0x%x]", unsigned(code), input,
                     unsigned(inputSize), output, unsigned(outputSize));
    uint64_t local = 0;
    // Handlers store the reply size without a null test, so a missing pointer is replaced by a
    // local. The zero set next is what the caller sees after a failed check.
    if (!returned) returned = &local;
    *returned = 0;
    const ControlCode* entry = nullptr;
    for (const ControlCode& c : kCodes)
        if (c.code == code) entry = &c;
    if (!entry) {
        if (m_log) m_log->Print(api::LOG_T, 6, "CExtFileSystem::IoControl: I/O code %u is not implemented", unsigned(code));
        return api::ERR_NOTSUPPORTED;
    }
    if (!m_vol) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (entry->inputMin && (!input || inputSize < entry->inputMin)) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Input buffer is too small");
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (entry->outputMin) {
        if (!output) {
            if (m_log) m_log->Print(api::LOG_T, 6, "No output buffer");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        if (outputSize < entry->outputMin) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Output buffer is too small to return any data");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
    }
    CFSObject* object = nullptr;
    if (entry->object) {
        uint64_t handle = 0;
        if (inputSize >= 16) std::memcpy(&handle, input, 8);
        object = reinterpret_cast<CFSObject*>(static_cast<uintptr_t>(handle));
        // The handle is an address from the caller: only an object open on
        // this volume is ever followed.
        if (!object || !IsOpenObject(object)) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Invalid object handle %p", static_cast<void*>(object));
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        if (object->GetKind() != FS_KIND_DIR && object->GetKind() != FS_KIND_FILE)
            return API_ERR(m_log, api::ERR_WRONGKIND);
    }
    // The handlers take no arguments and find the request in m_ctl. It holds one request, so a
    // second call on the same volume must not start before the handler returns. It is cleared
    // afterwards so that no pointer into the caller's buffers stays behind.
    m_ctl = {input, inputSize, output, outputSize, returned, object};
    const api::status_t st = (this->*entry->handler)();
    m_ctl = {};
    return st;
}

api::status_t CExtFileSystem::OnGetFsType() {
    const uint64_t type = FS_TYPE_EXT;
    std::memcpy(m_ctl.output, &type, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CExtFileSystem::OnGetBytesPerVolume() {
    const uint64_t bytes = uint64_t(sb_blocks_count(m_vol)) * m_vol->block_size;
    std::memcpy(m_ctl.output, &bytes, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CExtFileSystem::OnClusterToOffset() {
    uint32_t block = 0;
    std::memcpy(&block, m_ctl.input, 4);
    const uint64_t offset = uint64_t(block) * m_vol->block_size;
    if (offset >= m_device->GetSize()) return API_ERR(m_log, api::ERR_INVALIDARG);
    std::memcpy(m_ctl.output, &offset, 8);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CExtFileSystem::OnOffsetToCluster() {
    uint64_t offset = 0;
    std::memcpy(&offset, m_ctl.input, 8);
    if (offset >= m_device->GetSize()) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The division rounds down to the block that holds the byte: offset 5000 with 4096-byte blocks
    // is in block 1.
    const uint32_t block = uint32_t(offset / m_vol->block_size);
    std::memcpy(m_ctl.output, &block, 4);
    *m_ctl.returned = 4;
    return api::OK;
}

api::status_t CExtFileSystem::OnGetDirty() {
    // Bit 0 of the superblock state means clean, so the answer is its inverse: 1 for dirty, 0 for
    // clean.
    const uint32_t dirty = (sb_get<uint16_t>(m_vol, EXT_SB_STATE) & 1) ? 0 : 1;
    std::memcpy(m_ctl.output, &dirty, 4);
    *m_ctl.returned = 4;
    return api::OK;
}

// Shared by OnSetDirty and OnClearDirty. It changes bit 0 of the state and keeps the others, so 3
// becomes 2 when marked dirty and 3 again when marked clean. The flush runs within the call, and
// its failure becomes the caller's status.
api::status_t CExtFileSystem::MarkClean(bool clean) {
    if (ReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint16_t s = sb_get<uint16_t>(m_vol, EXT_SB_STATE);
    sb_put<uint16_t>(m_vol, EXT_SB_STATE, clean ? uint16_t(s | 1) : uint16_t(s & ~1u));
    m_vol->flags |= E2FS_VOL_SUPER_DIRTY | E2FS_VOL_PRIMARY_ONLY;
    return ExtErrorToStatus(e2fs_flush(m_vol, false));
}

api::status_t CExtFileSystem::OnSetDirty() { return MarkClean(false); }
api::status_t CExtFileSystem::OnClearDirty() { return MarkClean(true); }

api::status_t CExtFileSystem::OnGetVolumeInfo() {
    FsVolumeInformation info{};
    std::memcpy(info.fsName, GetFsName(), 4);
    std::memcpy(info.label, m_vol->super + EXT_SB_VOLUME_NAME, EXT_SB_LABEL_SIZE);
    std::memcpy(&info.volumeId, m_vol->super + EXT_SB_UUID, 8);
    const uint64_t perBlock = m_vol->block_size / 4;
    // This is the reach of a triple-indirect block with 4-byte block numbers; the direct, single
    // and double levels are not added. For 1024-byte blocks it is 256 * 256 * 256 * 1024 =
    // 17179869184 bytes.
    info.maxFileSize = perBlock * perBlock * perBlock * m_vol->block_size;
    info.maxNameLength = 255;
    info.flags = FS_VOLINFO_CASE_SENSITIVE | FS_VOLINFO_CASE_PRESERVED | (ReadOnly() ? FS_VOLINFO_READONLY : 0);
    std::memcpy(m_ctl.output, &info, sizeof info);
    *m_ctl.returned = sizeof info;
    return api::OK;
}

api::status_t CExtFileSystem::OnGetVolumeBitmap() {
    uint32_t start = 0;
    std::memcpy(&start, m_ctl.input, 4);
    const uint32_t blocks = sb_blocks_count(m_vol);
    if (start > blocks) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Room for the header alone is refused here, and smaller buffers by the table, so room below
    // is at least 1.
    if (m_ctl.outputSize == 8) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    const uint64_t mapBytes = (uint64_t(blocks) + 7) / 8;
    auto* map = static_cast<uint8_t*>(m_memMgr->Alloc(mapBytes, api::MEM_ZERO));
    if (!map) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (!e2fs_export_block_bitmap(m_vol, map, nullptr, nullptr)) {
        m_memMgr->Free(map);
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    const uint32_t firstData = sb_first_data_block(m_vol);
    // The reply starts on a byte boundary at or before the asked block and carries that rounded
    // number: a start of 13 gives 8.
    const uint32_t first = start & ~7u;
    const uint64_t bits = blocks - first;
    const uint64_t wanted = (bits + 7) / 8;
    const uint64_t room = m_ctl.outputSize - 8;
    const uint64_t bytes = wanted < room ? wanted : room;
    uint8_t* out = Out(m_ctl.output);
    std::memcpy(out, &first, 4);
    // The count covers the whole rest of the volume, even if the bitmap is cut short. For 1000
    // blocks from 0 and a 72-byte buffer, wanted is 125 and room 64, so 64 bytes go out with a
    // count of 1000 and ERR_MOREDATA.
    const uint32_t count = uint32_t(bits);
    std::memcpy(out + 4, &count, 4);
    // The library's bit 0 stands for the first data block; blocks before it
    // (the boot block of 1 KiB volumes) are in use.
    for (uint64_t i = 0; i < bytes; ++i) {
        uint8_t b = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            const uint64_t block = first + i * 8 + k;
            bool used;
            if (block >= blocks) used = false;
            else if (block < firstData) used = true;
            else used = e2fs_raw_test_bit(map, block - firstData);
            if (used) b |= uint8_t(1u << k);
        }
        out[8 + i] = b;
    }
    m_memMgr->Free(map);
    *m_ctl.returned = 8 + bytes;
    return bytes == wanted ? api::OK : api::ERR_MOREDATA;
}

api::status_t CExtFileSystem::OnGetBadBlocks() {
    e2fs_block_list* list = nullptr;
    if (e2fs_code rc = e2fs_read_bb_list(m_vol, &list)) {
        e2fs_block_list_free(list);
        return API_ERR(m_log, ExtErrorToStatus(rc));
    }
    const uint32_t total = e2fs_block_list_count(list);
    uint8_t* out = Out(m_ctl.output);
    std::memcpy(out, &total, 4);
    // The pairs start at byte 4, and the table ensures room for one. A 28-byte buffer gives (28 -
    // 12) / 8 + 1 = 3 pairs, which end at byte 28.
    const uint64_t fits = (m_ctl.outputSize - 12) / 8 + 1;
    const uint64_t stored = total < fits ? total : fits;
    for (uint64_t i = 0; i < stored; ++i) {
        const uint32_t pair[2] = {list->numbers[i], 1};
        std::memcpy(out + 4 + 8 * i, pair, 8);
    }
    e2fs_block_list_free(list);
    *m_ctl.returned = stored ? 4 + 8 * stored : 12;
    return stored == total ? api::OK : api::ERR_MOREDATA;
}

// Walks the block map from a starting block and writes a count, that start and then one pair per
// run. Each pair holds the block after the run and the run's first block on disk, so a run's
// length is the difference to the previous end. From block 0, three blocks at 500 and a hole of
// two give {3, 500} and {5, 0xFFFFFFFF}.
api::status_t CExtFileSystem::OnGetRetrievalPointers() {
    const uint8_t* in = In(m_ctl.input);
    uint16_t f16 = 0;
    uint32_t f32 = 0, firstVcn = 0;
    std::memcpy(&f16, in + 16, 2);
    std::memcpy(&f32, in + 20, 4);
    std::memcpy(&firstVcn, in + 28, 4);
    if (f16 || f32) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t ino = uint32_t(m_ctl.object->GetId());
    e2fs_icache_entry* entry = m_vol->icache->handler(ino);
    if (!entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    // From here on the reference must be given back, which is why the loop leaves by break and not
    // by return.
    const uint64_t bs = m_vol->block_size;
    const uint64_t sizeBlocks = (InodeDataSize(entry->inode) + bs - 1) / bs;
    uint8_t* out = Out(m_ctl.output);
    uint32_t count = 0;
    std::memcpy(out, &count, 4);
    std::memcpy(out + 4, &firstVcn, 4);
    *m_ctl.returned = 16;
    // The 16 bytes counted so far include the first pair, so a 32-byte buffer holds 3 pairs and
    // the returned size grows from the second one on.
    const uint64_t maxRuns = (m_ctl.outputSize - 16) / 8 + 1;
    api::status_t st = api::OK;
    uint64_t vcn = firstVcn;
    while (vcn < sizeBlocks) {
        // The test comes before the next mapping, so a full buffer gives ERR_MOREDATA just when
        // blocks remain. The last end written is the start for the next call.
        if (count == maxRuns) {
            st = api::ERR_MOREDATA;
            break;
        }
        uint64_t phys = 0, run = 0;
        const e2fs_code rc =
            e2fs_map_blocks(m_vol, ino, entry->inode, nullptr, 0, vcn, sizeBlocks - vcn, 0, &phys, &run, nullptr);
        if (rc) {
            st = API_ERR(m_log, ExtErrorToStatus(rc));
            break;
        }
        // A run of 0 would leave vcn where it is and loop without end.
        if (!run) {
            st = API_ERR(m_log, api::ERR_INCONSISTENT);
            break;
        }
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "IOCTL Extents vcn=%d lcn=%d len=%d", int(vcn), int(phys), int(run));
        vcn += run;
        const uint32_t pair[2] = {uint32_t(vcn), phys ? uint32_t(phys) : 0xFFFFFFFFu};
        std::memcpy(out + 8 + 8 * count, pair, 8);
        ++count;
        // The count is stored again after each pair, so the runs found before an error or a full
        // buffer stay usable.
        std::memcpy(out, &count, 4);
        if (count > 1) *m_ctl.returned += 8;
    }
    (void)m_vol->icache->release(ino);
    return st;
}

api::status_t CExtFileSystem::OnGetSizes() {
    const uint32_t ino = uint32_t(m_ctl.object->GetId());
    // The inode number is already read, so clearing the reply does no harm if the caller uses one
    // buffer both ways. The last 16 bytes stay 0.
    std::memset(m_ctl.output, 0, 32);
    e2fs_icache_entry* entry = m_vol->icache->handler(ino);
    if (!entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint64_t sizes[2] = {InodeAllocatedBytes(m_vol, entry->inode), InodeDataSize(entry->inode)};
    (void)m_vol->icache->release(ino);
    std::memcpy(m_ctl.output, sizes, 16);
    *m_ctl.returned = 32;
    return api::OK;
}

} // namespace VORN::ExtFS
