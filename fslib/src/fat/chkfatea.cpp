// The FAT checker's look at "EA DATA. SF", where OS/2 keeps the extended
// attributes of FAT12/16 items: its header and handle table, each EA set
// and its elements, and the entries that carry an EA handle.
#include <cstring>
#include "api/trace.h"
#include "chkfat_internal.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// The group table fills the header to its end: 32 + 240 * 2 = 512.
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kGroups = 240;
constexpr uint32_t kGroupTable = 32;
constexpr uint32_t kHandlesPerGroup = 128;
// 240 groups of 128 handles each.
constexpr uint32_t kMaxHandles = 30720;
// The list begins at offset 26 with its own 4-byte length, so the first element is at 30.
constexpr uint32_t kSetHeader = 30;
constexpr uint32_t kListOffset = 26;
constexpr uint32_t kMaxSetBytes = 0xFFFE;
// The owner's name takes the 18 bytes from offset 8 up to the list.
constexpr uint32_t kSetNameBytes = kListOffset - 8;
constexpr uint16_t kFreeHandle = 0xFFFF;

// Rounds up: 513 bytes in units of 512 give 2, and 0 gives 0. The divisor must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The reads of one check of the EA file and what they need.
struct EaFile {
    FatCheck* check;
    CFatFile* file = nullptr;
    uint32_t size = 0;
    uint8_t* table = nullptr;
    uint32_t* heads = nullptr; // first owner of each handle
    uint8_t* cluster = nullptr;
    uint8_t* set = nullptr;

    explicit EaFile(FatCheck* owner) : check(owner) {}
    // Runs on each return of CheckEaFile once the object exists, so the early returns there need
    // no cleanup of their own. Buffers not yet allocated are null and skipped.
    ~EaFile() {
        api::IMemoryManager* mm = check->mm;
        for (void* p : {static_cast<void*>(table), static_cast<void*>(heads), static_cast<void*>(cluster),
                        static_cast<void*>(set)})
            if (p) mm->Free(p);
        if (file) (void)file->Flush(1);
    }
    // True when length bytes at offset were read whole.
    bool Read(uint64_t offset, void* into, uint64_t length) {
        uint64_t done = 0;
        return file->Read(&offset, &done, into, length) == api::OK && done == length;
    }
};

// The elements of a set's list: a flag, a name length, a value length, the
// name, its zero byte and the value.
void WalkElements(FatCheck* check, const uint8_t* set, uint32_t listLength) {
    // The list length counts its own 4 bytes, hence the end is measured from 26. A length of 15
    // ends at 41, and one element with a 3-byte name and a 3-byte value fills it: 30 + 4 + 3 + 1 +
    // 3 = 41.
    const uint64_t end = uint64_t(kListOffset) + listLength;
    uint64_t at = kSetHeader;
    while (at < end) {
        // An element's 4-byte head must fit before it is read. Leftover bytes too few for one end
        // the walk and show up in the size test below.
        if (at + 4 > end) break;
        const uint32_t nameLength = set[at + 1], valueLength = FatGet16(set + at + 2);
        // A finding here ends the walk without the size test, since the next element can't be
        // located.
        if (nameLength == 0 || valueLength == 0) {
            check->ReportFinding(at, 0, "Incorrect EA element");
            return;
        }
        at += 4 + nameLength + 1 + valueLength;
    }
    // An element reaching past the end stops the loop with at beyond it, and a list length below 4
    // never enters the loop; both are reported here.
    if (at != end)
        check->ReportFinding(at, end, "Size of EA element incorrect size=0x%x and real=0x%zx", listLength,
                             size_t(at - kListOffset));
}

} // namespace

// The slots of heads are indexes into owners, not pointers. The mask keeps the lookup inside its
// 0x10000 slots.
FatEaOwner* FatCheck::FindEaOwner(const uint32_t* heads, uint32_t handle) {
    const uint32_t found = heads[handle & 0xFFFF];
    return found == kNone ? nullptr : &owners[found];
}

// Has to follow the tree walk, because CheckDirEntry collects the owners matched here. A broken
// file header or table ends the check with ERR_INCONSISTENT, while faults in single sets are
// counted as findings and the result is still OK.
api::status_t FatCheck::CheckEaFile() {
    if (fatType == FS_TYPE_FAT32 || !eaFound) return api::OK;
    if (log) log->Print(api::LOG_I, 4, "CheckEaFile");
    Print("Check EA file");
    CFatDir* root = volume->GetRootDir();
    if (!root || eaIndex >= root->EntryCount()) return API_ERR(log, api::ERR_INVALIDARG);
    const uint8_t* entry = root->EntryAt(eaIndex);
    // A null reason stands for the EA file carrying an EA handle itself, which is logged at trace
    // level instead of as a warning.
    auto refuse = [this](const char* why) {
        if (log) log->Print(why ? api::LOG_W : api::LOG_T, why ? 0 : 6, "%s", why ? why : "EA handle != 0");
        ReportCheckError(FAT_CHECK_EA_FILE, 0, 0);
        return API_ERR(log, api::ERR_INCONSISTENT);
    };
    if (FatGet16(entry + FAT_DE_HIGH_OR_EA) != 0) return refuse(nullptr);

    EaFile ea(this);
    FatObjectInfo record;
    FillInfoFromEntry(volume, entry, root->FirstCluster(), eaIndex, 1, nullptr, 0, &record);
    ea.file = CFile::New<CFatFile>(mm, volume);
    if (!ea.file) return API_ERR(log, api::ERR_NOMEMORY);
    // Running out of memory is passed on as it is; any other failure is blamed on the EA file and
    // counted.
    if (api::status_t st = ea.file->InitFromInfo(root, &record)) {
        if (st == api::ERR_NOMEMORY) return st;
        return refuse("ERROR EA file read");
    }
    ea.size = FatGet32(entry + FAT_DE_SIZE);
    const uint32_t clusterCount = uint32_t(CeilDiv(ea.size, bytesPerCluster));

    uint8_t header[kHeaderBytes];
    if (!ea.Read(0, header, sizeof(header)) || header[0] != 'E' || header[1] != 'D' || FatGet16(header + 2) ||
        FatGet16(header + 4))
        return refuse("ERROR EA header");
    // Each group word is a base cluster. Counting stops at the first base that is not inside the
    // file.
    uint32_t groups = 0;
    while (groups < kGroups && FatGet16(header + kGroupTable + groups * 2) < clusterCount) ++groups;
    const uint32_t first = uint32_t(CeilDiv(kHeaderBytes + 2 * groups, bytesPerCluster));
    if (uint64_t(first) * bytesPerCluster >= ea.size) return refuse("ERROR EA file is too little");
    // The handle table takes what the header leaves of the clusters before first: one cluster of
    // 2048 leaves 1536 bytes, or 768 handles.
    const uint32_t tableBytes = first * bytesPerCluster - kHeaderBytes;
    ea.table = static_cast<uint8_t*>(mm->Alloc(tableBytes, 0));
    ea.cluster = static_cast<uint8_t*>(mm->Alloc(bytesPerCluster, 0));
    ea.set = static_cast<uint8_t*>(mm->Alloc(kMaxSetBytes + 1, 0));
    ea.heads = static_cast<uint32_t*>(mm->Alloc(0x10000 * sizeof(uint32_t), 0));
    if (!ea.table || !ea.cluster || !ea.set || !ea.heads) return API_ERR(log, api::ERR_NOMEMORY);
    if (!ea.Read(kHeaderBytes, ea.table, tableBytes)) return refuse("ERROR EA file read");
    // The cap also keeps the group index inside the header: handle 30719 is in group 239, whose
    // word is at 510, the last of the 512 bytes.
    const uint32_t handles = tableBytes / 2 < kMaxHandles ? tableBytes / 2 : kMaxHandles;

    // The first owner of each handle answers for it; later ones are left unseen.
    std::memset(ea.heads, 0xFF, 0x10000 * sizeof(uint32_t));
    // Going backwards lets the lowest index win: if owners 3 and 7 share a handle, 7 is written
    // first and then replaced by 3.
    for (uint32_t i = ownerCount; i-- > 0;) ea.heads[owners[i].handle & 0xFFFF] = i;

    // The lowest handle the next set may carry; sets have to come in rising order of handle.
    uint32_t expected = 0;
    for (uint32_t at = first; at < clusterCount;) {
        const uint64_t offset = uint64_t(at) * bytesPerCluster;
        const bool whole = ea.Read(offset, ea.cluster, bytesPerCluster);
        const uint8_t* set = ea.cluster;
        const uint32_t handle = FatGet16(set + 2), listLength = FatGet32(set + kListOffset);
        // The set must sit where the tables send its handle: for handle 130 in group 1, a base of
        // 40 and a table word of 5 mean cluster 45. The range test comes before the table is
        // indexed by the handle.
        const bool valid = whole && set[0] == 'E' && set[1] == 'A' && handle != 0 && handle < handles &&
                           FatGet16(ea.table + handle * 2) != kFreeHandle &&
                           uint32_t(FatGet16(header + kGroupTable + (handle / kHandlesPerGroup) * 2)) +
                                   FatGet16(ea.table + handle * 2) ==
                               at &&
                           listLength != 0;
        if (!valid) {
            ReportFinding(offset, at, "Ea entry at offset 0x%x (Vcn 0x%x) is invalid", uint32_t(offset), at);
            // Without a valid set its length is unknown, so the start of the next one can't be
            // found. Owners not reached by then are reported after the loop.
            break;
        }
        // The name may fill all 18 bytes without a terminator, so it is copied and closed here.
        char name[kSetNameBytes + 1];
        std::memcpy(name, set + 8, kSetNameBytes);
        name[kSetNameBytes] = 0;
        if (log)
            log->Print(api::LOG_T, 6, "EaSet file %s OwnEaHandle=0x%x NeedEaCount=0x%x cbList=0x%x", name, handle,
                       FatGet32(set + 4), listLength);
        FatEaOwner* owner = FindEaOwner(ea.heads, handle);
        if (!owner)
            ReportFinding(handle, 0, "File with EA handle 0x%x not found", handle);
        else if (owner->seen)
            ReportFinding(handle, 0, "EA Owner File %s duplicated", owner->name);
        else if (!FatSameTextNoCase(owner->name, name))
            ReportFinding(handle, 0, "EA Owner File %s name changed", owner->name);
        // Set even when the name differs, so that the owner is not reported a second time after
        // the loop.
        if (owner) owner->seen = 1;
        if (handle < expected) {
            ReportFinding(offset, at, "Ea entry at offset 0x%x (Vcn 0x%x) is not sorted", uint32_t(offset), at);
            break;
        }
        // Added in 64 bits, because the list length is any 32-bit value from the device. With
        // clusters of 2048, a list of 2030 makes 2060 bytes and spans 2 clusters.
        const uint64_t bytes = uint64_t(listLength) + kSetHeader;
        const uint64_t span = CeilDiv(bytes, bytesPerCluster);
        // The first limit keeps the read below within the set buffer, the second keeps the set
        // inside the file.
        if (bytes > kMaxSetBytes || at + span > clusterCount) {
            ReportFinding(offset, at, "Ea entry at offset 0x%x (Vcn 0x%x) is too big (0x%x)", uint32_t(offset), at,
                          uint32_t(bytes));
            break;
        }
        // A set of one cluster is already in memory; a longer one is read again as a whole, since
        // WalkElements needs it in one piece.
        if (span > 1) {
            if (!ea.Read(offset, ea.set, bytes)) {
                ReportFinding(offset, at, "Ea entry at offset 0x%x (Vcn 0x%x) read error", uint32_t(offset), at);
                break;
            }
            set = ea.set;
        }
        WalkElements(this, set, listLength);
        expected = handle + 1;
        // The span is at least 1, as every set has a header, so the loop moves on.
        at += uint32_t(span);
    }
    // Catches owners whose handle no set carries, later owners of a shared handle, and those whose
    // sets lie after the point where the loop broke off.
    for (uint32_t i = 0; i < ownerCount; ++i)
        if (!owners[i].seen)
            ReportFinding(owners[i].handle, 0, "File %s has incorrect EA handle0x%x", owners[i].name, owners[i].handle);
    return api::OK;
}

} // namespace VORN
