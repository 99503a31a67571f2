// The ReFS v1 hook of the dump front end: the blocks a read-only mount and a
// walk of the directory tree read.
#include <cstring>
#include "api/trace.h"
#include "fslib/bitfuncs.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1dump.h"
#include "fslib/refs1volume.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kBlockShift = 14;
constexpr uint64_t kMostBlocks = 0xFFFFFFFF;
// A directory tree deeper than this is not dumped: no metadata may be left
// out of the bitmap unnoticed.
constexpr int kMostDepth = 512;

// Lists a directory and walks each subdirectory in turn. Only the end of the
// listing ends it well; a subdirectory that cannot be opened or walked
// fails the whole walk.
api::status_t WalkTree(CDir* dir, FSObjectInfo* info, int depth) {
    if (depth > kMostDepth) return api::ERR_NOTSUPPORTED;
    CEntryNumerator* e = nullptr;
    if (api::status_t st = dir->OpenEnumerator(&e, 0)) return st;
    api::status_t st = api::OK;
    for (;;) {
        std::memset(info, 0, sizeof(*info));
        st = dir->FindNext(e, info);
        if (st == api::ERR_NOFILEEXISTS) {
            st = api::OK;
            break;
        }
        if (st) break;
        if (!(info->attributes & FS_ATTR_DIRECTORY)) continue;
        CDir* sub = nullptr;
        st = dir->OpenDir(api::ENC_UTF16, info->longName, info->longNameLength, &sub);
        // Listed but not found: the listing and the look-up disagree.
        if (st == api::ERR_NOFILEEXISTS) st = REFS_DISK_CORRUPT;
        if (st) break;
        st = WalkTree(sub, info, depth + 1);
        static_cast<void>(sub->Flush(1));
        if (st) break;
    }
    e->Destroy();
    return st;
}

} // namespace

api::status_t CRefs1DumpRecorder::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (offset) {
        const uint64_t first = *offset >> kBlockShift;
        const uint64_t end = (*offset + length + (1u << kBlockShift) - 1) >> kBlockShift;
        if (first < m_blocks && end <= m_blocks && end >= first)
            SetBits(m_bitmap, first, end - first);
        else
            ++m_outside;
    }
    return CRWBlockA::ReadBytes(offset, buffer, length, flags);
}

api::status_t GetRefs1DumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                 uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* outOfRange) {
    if (!mm || !device || !bitmap || !count || !shift || !outOfRange) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *count = 0;
    *outOfRange = 0;
    CmsBootGeometry1 boot{};
    if (api::status_t st = RefsCheckBoot1(device, nullptr, &boot)) return st;
    if (boot.blockCount > kMostBlocks) {
        if (sink) sink->Print(1, "Volume is too big to dump it");
        return api::ERR_USERBREAK;
    }
    auto* bits = static_cast<uint8_t*>(mm->Alloc((boot.blockCount + 7) / 8 ? (boot.blockCount + 7) / 8 : 1,
                                                 api::MEM_ZERO));
    if (!bits) return api::ERR_NOMEMORY;
    CRefs1DumpRecorder recorder(device, bits, boot.blockCount);
    CFileSystem* fs = CreateRefs1FileSystem(mm, nullptr, nullptr, nullptr);
    if (!fs) {
        mm->Free(bits);
        return api::ERR_NOMEMORY;
    }
    api::IDeviceRWBlock* devices[] = {&recorder};
    api::status_t st = fs->Init(devices, 1, 0, nullptr);
    auto* info = static_cast<FSObjectInfo*>(mm->Alloc(sizeof(FSObjectInfo), 0));
    if (!st && !info) st = api::ERR_NOMEMORY;
    // A new volume's directories are made by its first read-write mount:
    // until then there is no tree.
    auto* v1 = static_cast<CFileSystemRefs1*>(fs);
    if (!st && fs->GetRoot()) st = WalkTree(fs->GetRoot(), info, 0);
    if (!st && v1->MetadataDirectory()) st = WalkTree(v1->MetadataDirectory(), info, 0);
    if (info) mm->Free(info);
    fs->Destroy();
    if (st) {
        mm->Free(bits);
        return st;
    }
    *bitmap = bits;
    *count = uint32_t(boot.blockCount);
    *shift = kBlockShift;
    *outOfRange = recorder.OutsideReads();
    return api::OK;
}

} // namespace VORN
