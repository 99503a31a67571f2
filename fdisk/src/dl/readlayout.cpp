// Reading a disk's layout: GPT (primary, else backup), Apple partition map,
// else the MBR with its extended chain.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

// Produces one DriveLayout from two sources: the structures read straight from the disk, and the
// device's own answer to a layout request. GetDriveLayoutEx runs both and lets PreferComputed
// choose between them when both succeed. The reading side begins with the basic MBR list, which
// decides whether the GPT or the Apple map is tried. Those readers report "not here" as OK with a
// null result, so control falls through to the plain MBR conversion. Temporary buffers live in one
// Scratch object, while the finished layout is a separate block handed to the caller, who must
// free it with the same memory manager.
constexpr uint64_t kMinLayoutSize = 192;
// Covers block 0, the driver map, plus 63 map entries of 512 bytes: 64 * 512 = 0x8000. The upper
// limit of 63 on the map's block count in ReadApmLayout depends on this size.
constexpr uint64_t kApmReadSize = 0x8000;
constexpr uint64_t kApmBlock = 512;
constexpr uint16_t kApmEntrySignature = 0x504D; // "PM"

// The sector size a GPT is read in: the device's, or for a byte-granular
// device the one the geometry names.
uint32_t GptUnit(api::IDeviceRWBlock* device, uint32_t shift) {
    const uint32_t unit = device->GetSectorSize();
    // A device that reports 1 byte per sector with shift 9 gives 512, while a device reporting
    // 4096 keeps 4096 whatever the shift is. ReadGptTable multiplies LBAs by this value to get
    // byte positions on the device.
    return unit < 512 ? (1u << shift) : unit;
}

// Length of a text field without its trailing zero and space bytes.
uint32_t TrimmedLength(const uint8_t* text, uint32_t max) {
    while (max > 0 && (text[max - 1] == 0 || text[max - 1] == ' ')) --max;
    // Zeros and spaces inside the text still count, since trimming stops at the last other byte.
    // "Apple_HFS" padded to 32 bytes gives 9, and a blank field gives 0.
    return max;
}

// The map's fields after the swap to host (little-endian) order.
uint32_t Be32Host(const uint8_t* p) { return api::GetLe32(p); }
uint16_t Be16Host(const uint8_t* p) { return api::GetLe16(p); }

// ReadGptTable calls this before any check, so the values printed may come from a sector that
// holds no GPT at all. Nothing here may use a field as a size or an offset.
void DumpGptHeader(api::ILog* log, uint64_t lba, const uint8_t* h) {
    if (!log) return;
    const GptHeaderView v{h};
    char guid[40];
    FormatGuidText(v.DiskGuid(), guid, sizeof(guid), false);
    DL_PRINT(log, "\n");
    DL_PRINT(log, "====== GptTable at 0x%llx ======", static_cast<unsigned long long>(lba));
    DL_PRINT(log, "Signature         : %c%c%c%c%c%c%c%c", h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]);
    DL_PRINT(log, "Revision          : %d.%d", static_cast<int>(v.Revision() >> 16),
             static_cast<int>(v.Revision() & 0xFFFF));
    DL_PRINT(log, "HeaderSize        : 0x%x", v.HeaderSize());
    DL_PRINT(log, "HeaderCRC32       : 0x%x", v.HeaderCrc());
    DL_PRINT(log, "Lba               : 0x%llx", static_cast<unsigned long long>(v.Lba()));
    DL_PRINT(log, "AlternateLba      : 0x%llx", static_cast<unsigned long long>(v.AlternateLba()));
    DL_PRINT(log, "FirstUsableLba    : 0x%llx", static_cast<unsigned long long>(v.FirstUsableLba()));
    DL_PRINT(log, "LastUsableLba     : 0x%llx", static_cast<unsigned long long>(v.LastUsableLba()));
    DL_PRINT(log, "DiskGuid          : {%s}", guid);
    DL_PRINT(log, "PartitionEntryLba : 0x%llx", static_cast<unsigned long long>(v.EntryLba()));
    DL_PRINT(log, "Entries           : 0x%x", v.Entries());
    DL_PRINT(log, "SizeOfEntry       : 0x%x", v.SizeOfEntry());
    DL_PRINT(log, "===================================");
}

// Owns the buffers of one layout computation.
struct Scratch {
    // Pass this by reference only: a copy would free the same buffers a second time in its
    // destructor.
    explicit Scratch(api::IMemoryManager* m) : mm(m) {}
    // Runs on every return path of ComputeLayout, so the readers can leave early without cleaning
    // up. The DriveLayout being built is not held here and must be freed by hand if it is given
    // up.
    ~Scratch() {
        for (void* p : {list, primary, backup, primaryEntries, backupEntries, apm})
            if (p) mm->Free(p);
    }
    api::IMemoryManager* mm;
    void* list = nullptr; // BasicDriveLayout
    void* primary = nullptr;
    void* backup = nullptr;
    void* primaryEntries = nullptr;
    void* backupEntries = nullptr;
    void* apm = nullptr;
};

// The GPT layout from header h and its entry array. *out stays null when
// neither header is valid.
api::status_t ReadGptLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                            const api::RWBlockGeometry& geo, uint64_t sectorBytes, uint32_t shift,
                            uint32_t foreign, Scratch& scratch, DriveLayout** out, uint64_t* outSize) {
    const auto* list = static_cast<const BasicDriveLayout*>(scratch.list);
    if (foreign != 0) {
        // A nonzero value from IsProtectiveMbr means the MBR carries more than the protective
        // entry. The list is only printed; the layout below is still built from the GPT.
        DL_PRINT(log, "Gpt + Mbr mixed layout:");
        for (uint32_t i = 0; i < list->PartitionCount; ++i) PrintBasicItem(log, BasicEntry(list, i), i, shift);
    }

    const uint64_t unit = GptUnit(device, shift);
    // ReadGptTable reads one whole unit into the header buffer, so the buffer must be at least
    // that long even when the geometry names smaller sectors.
    const uint64_t headerBytes = sectorBytes > unit ? sectorBytes : unit;
    scratch.primary = mm->Alloc(headerBytes, api::MEM_ZERO);
    scratch.backup = mm->Alloc(headerBytes, api::MEM_ZERO);
    if (!scratch.primary || !scratch.backup) return API_ERR(log, api::ERR_NOMEMORY);

    // The primary header sits in sector 1, right behind the MBR in sector 0.
    const uint64_t primaryLba = 1;
    api::status_t st = ReadGptTable(&primaryLba, scratch.primary, mm, log, device, shift, &scratch.primaryEntries, 0);
    // Running out of memory is the one result that ends the search. A read error or a rejected
    // table merely marks this copy invalid, so the other one can still be used.
    if (st == api::ERR_NOMEMORY) return st;
    const bool primaryValid = st == api::OK;
    bool backupValid = false;
    const uint8_t* h = nullptr;
    const uint8_t* entries = nullptr;
    if (primaryValid) {
        // A valid primary says where its backup lies, which need not be the last sector, for
        // instance after the disk has been enlarged.
        const uint64_t alternate = GptHeaderView{static_cast<uint8_t*>(scratch.primary)}.AlternateLba();
        st = ReadGptTable(&alternate, scratch.backup, mm, log, device, shift, &scratch.backupEntries, 0);
        if (st == api::ERR_NOMEMORY) return st;
        backupValid = st == api::OK;
        // A missing backup does not reject the primary. It only means the upper limit of the
        // usable area is worked out from the disk size alone.
        if (!backupValid) DL_PRINT(log, " Valid primary and !Valid backup partition table");
        h = static_cast<uint8_t*>(scratch.primary);
        entries = static_cast<uint8_t*>(scratch.primaryEntries);
    } else {
        DL_PRINT(log, " Not Valid primary partition table");
        // Without a primary header there is no pointer to the backup, so it is looked for in the
        // last sector, where the GPT format puts it.
        const uint64_t last = geo.TotalSectors - 1;
        st = ReadGptTable(&last, scratch.backup, mm, log, device, shift, &scratch.backupEntries, 0);
        if (st == api::ERR_NOMEMORY) return st;
        backupValid = st == api::OK;
        if (!backupValid) {
            DL_PRINT(log, " Not Valid backup partition table");
            // OK with *out still null tells ComputeLayout that there is no usable GPT, and it goes
            // on to the Apple map and MBR cases.
            return api::OK;
        }
        DL_PRINT(log, " Valid backup partition table");
        h = static_cast<uint8_t*>(scratch.backup);
        entries = static_cast<uint8_t*>(scratch.backupEntries);
    }

    // The header view and entries point into Scratch buffers, so whatever the result needs is
    // copied into the layout before those are freed.
    const GptHeaderView hv{h};
    const uint32_t slots = hv.Entries();
    const uint32_t entrySize = hv.SizeOfEntry();
    static const Guid kZero{};
    // The first pass sizes the result. It must use the same test for an unused slot, an all-zero
    // type GUID, as the filling loop below; otherwise that loop would write past the allocated
    // entries.
    uint32_t count = 0;
    for (uint32_t i = 0; i < slots; ++i)
        if (std::memcmp(entries + static_cast<uint64_t>(i) * entrySize, &kZero, sizeof(Guid)) != 0) ++count;

    const uint64_t bytes = DriveLayoutSize(count);
    auto* layout = static_cast<DriveLayout*>(mm->Alloc(bytes, api::MEM_ZERO));
    if (!layout) return API_ERR(log, api::ERR_NOMEMORY);
    layout->PartitionStyle = PARTITION_STYLE_GPT;
    layout->PartitionCount = count;
    layout->Gpt.DiskId = *hv.DiskGuid();

    // Sectors of an entry array; the usable area lies between the arrays.
    const uint64_t arraySectors = (sectorBytes - 1 + static_cast<uint64_t>(slots) * entrySize) >> shift;
    // The two extra sectors are the MBR and the primary header. With 128 slots of 128 bytes and
    // 512-byte sectors, (511 + 16384) >> 9 is 32, so the lowest usable sector is 34; with
    // 4096-byte sectors the array takes 4 and the result is 6.
    uint64_t lowest = arraySectors + 2;
    const uint64_t primaryEntryLba = GptHeaderView{static_cast<uint8_t*>(scratch.primary)}.EntryLba();
    // An array placed further in pushes the limit up with it. The field counts only when the
    // primary passed its checks, because otherwise the buffer may hold arbitrary bytes.
    if (primaryValid && primaryEntryLba > 2) lowest = primaryEntryLba + arraySectors;
    uint64_t first = hv.FirstUsableLba();
    if (first < lowest) {
        DL_PRINT(log, "Correct 'FirstUsableLba': must be 0x%llx", static_cast<unsigned long long>(lowest));
        first = lowest;
    }
    // Room is kept at the end for the backup header and its array. On a disk of 1000 sectors with
    // a 32-sector array, the header is at 999, the array at 967 to 998, and the highest usable
    // sector is 966. A disk too small for this gives 0 instead of a wrapped difference.
    uint64_t highest = geo.TotalSectors > arraySectors + 2 ? geo.TotalSectors - arraySectors - 2 : 0;
    if (backupValid) {
        const uint64_t backupEntryLba = GptHeaderView{static_cast<uint8_t*>(scratch.backup)}.EntryLba();
        // The backup array's position can only lower the limit. A zero is skipped because
        // subtracting 1 from it would wrap.
        if (backupEntryLba != 0 && backupEntryLba - 1 < highest) highest = backupEntryLba - 1;
    }
    uint64_t last = hv.LastUsableLba();
    if (last > highest) {
        DL_PRINT(log, "Correct 'LastUsableLba': must be 0x%llx", static_cast<unsigned long long>(highest));
        last = highest;
    }
    // An area that ends before it starts would give a wrapped length: such a
    // table is not used, as if its headers were invalid.
    if (last + 1 < first) {
        DL_PRINT(log, "GUID Partition Table: usable area 0x%llx..0x%llx ends before it starts",
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
        // The layout is not yet in *out and Scratch does not know it, so it has to be released
        // here.
        mm->Free(layout);
        return api::OK;
    }
    layout->Gpt.StartingUsableOffset = first << shift;
    // The last usable sector belongs to the area, hence the + 1: sectors 34 to 966 make 933
    // sectors. An area with last + 1 equal to first passes the check above and gets length 0.
    layout->Gpt.UsableLength = (last + 1 - first) << shift;
    // This is the number of slots in the table, used or not, while PartitionCount holds just the
    // used ones.
    layout->Gpt.MaxPartitionCount = slots;

    uint32_t n = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        const uint8_t* e = entries + static_cast<uint64_t>(i) * entrySize;
        if (std::memcmp(e, &kZero, sizeof(Guid)) == 0) continue;
        // Used entries are packed together in the result, so n runs behind i as soon as a slot is
        // skipped.
        PartitionEntry* pe = LayoutEntry(layout, n++);
        const uint64_t firstLba = api::GetLe64(e + 32), lastLba = api::GetLe64(e + 40);
        pe->PartitionStyle = PARTITION_STYLE_GPT;
        pe->StartingOffset = firstLba << shift;
        // Neither this length nor the shifts can wrap, because ReadGptTable has already rejected
        // entries that end before they start or whose byte offsets exceed 64 bits. Both LBAs are
        // inclusive, so equal values mean one sector.
        pe->PartitionLength = (lastLba - firstLba + 1) << shift;
        // The number follows the slot and not the position in the result: slots 0 and 2 in use
        // give numbers 1 and 3. PreferComputed looks for exactly such gaps.
        pe->PartitionNumber = i + 1;
        pe->RewritePartition = 0;
        std::memcpy(&pe->Gpt.PartitionType, e, 16);
        std::memcpy(&pe->Gpt.PartitionId, e + 16, 16);
        pe->Gpt.Attributes = api::GetLe64(e + 48);
        // The name is 36 UTF-16 units, stored little-endian from byte 56 to the end of the
        // 128-byte entry. All of them may be in use, so no terminator is guaranteed.
        for (int u = 0; u < 36; ++u) pe->Gpt.Name[u] = api::GetLe16(e + 56 + 2 * u);
    }
    *out = layout;
    *outSize = bytes;
    return api::OK;
}

// The Apple map's layout; *out stays null when the disk holds none.
api::status_t ReadApmLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                            Scratch& scratch, DriveLayout** out, uint64_t* outSize) {
    scratch.apm = mm->Alloc(kApmReadSize, 0);
    if (!scratch.apm) return API_ERR(log, api::ERR_NOMEMORY);
    auto* map = static_cast<uint8_t*>(scratch.apm);
    const uint64_t zero = 0;
    api::status_t st = device->ReadBytes(&zero, map, kApmReadSize, 0);
    if (st != api::OK) return API_ERR(log, st);
    // The swaps change the buffer in place, so a block must be swapped exactly once before its
    // fields are read. Blocks 0 and 1 are done here, and the counting loop below starts at block
    // 2.
    SwapApmDriverMap(map);
    uint8_t* first = map + kApmBlock;
    SwapApmEntry(first);

    const uint16_t signature = Be16Host(map);
    // A disk without a driver map is an ordinary case, so this returns OK without a message and
    // leaves *out null. The checks that follow do log their reason but return in the same way.
    if (signature != 0x4552 && signature != 1) return api::OK;
    const uint16_t blkSize = Be16Host(map + 2);
    const uint32_t blkCount = Be32Host(map + 4);
    DL_PRINT(log, "%s", "");
    DL_PRINT(log, "====== Driver Descriptor Map ======");
    DL_PRINT(log, "Signature         : 0x%x, %c%c", signature, signature >> 8, signature & 0xFF);
    DL_PRINT(log, "BlkSize           : 0x%x", blkSize);
    DL_PRINT(log, "BlkCount          : 0x%x", blkCount);
    DL_PRINT(log, "===================================");
    if (blkSize != 512) {
        DL_PRINT(log, "Apt: unsupported block size");
        return api::OK;
    }
    if (Be16Host(first) != kApmEntrySignature) {
        DL_PRINT(log, "Apt: Invalid signature of apm: 0x%x", Be16Host(first));
        return api::OK;
    }
    const uint32_t typeLen = TrimmedLength(first + 48, 32);
    // The length is compared first so that a longer type that merely begins with these 19
    // characters is not accepted.
    if (typeLen != 19 || std::memcmp(first + 48, "Apple_partition_map", 19) != 0) {
        DL_PRINT(log, "Apt: Invalid partition signature: %.*s", static_cast<int>(typeLen),
                 reinterpret_cast<const char*>(first + 48));
        return api::OK;
    }
    // The first entry describes the map itself, which starts right after the driver map in block
    // 0.
    if (Be32Host(first + 8) != 1) {
        DL_PRINT(log, "Apt: Invalid partition start: 0x%x", Be32Host(first + 8));
        return api::OK;
    }
    const uint32_t mapBlocks = Be32Host(first + 4);
    // Map blocks are numbered from 1, so block 63 ends at byte 64 * 512 = 0x8000, the end of the
    // buffer. A larger value would make the loop below read and swap memory behind it.
    if (mapBlocks < 1 || mapBlocks > 63) {
        DL_PRINT(log, "Apt: Invalid partition count : 0x%x", mapBlocks);
        return api::OK;
    }

    // Block 1 has been checked already and counts as the first partition.
    uint32_t count = 1;
    for (uint32_t b = 2; b <= mapBlocks; ++b) {
        uint8_t* e = map + kApmBlock * b;
        SwapApmEntry(e);
        // The first block without the signature ends the map, even if the map claims more blocks.
        // Later blocks stay unswapped, and the filling loop does not reach them.
        if (Be16Host(e) != kApmEntrySignature) break;
        ++count;
    }
    const uint64_t bytes = DriveLayoutSize(count);
    auto* layout = static_cast<DriveLayout*>(mm->Alloc(bytes, api::MEM_ZERO));
    if (!layout) return API_ERR(log, api::ERR_NOMEMORY);
    layout->PartitionStyle = PARTITION_STYLE_APT;
    layout->PartitionCount = count;
    // Widened before multiplying, because a 32-bit product would wrap from 4 GiB on.
    layout->Apt.DiskLength = static_cast<uint64_t>(blkCount) * 512;
    for (uint32_t k = 0; k < count; ++k) {
        // Partition k is in map block k + 1, as block 0 holds the driver map.
        const uint8_t* e = map + kApmBlock * (k + 1);
        PartitionEntry* pe = LayoutEntry(layout, k);
        pe->PartitionStyle = PARTITION_STYLE_APT;
        pe->StartingOffset = static_cast<uint64_t>(Be32Host(e + 8)) * 512;
        pe->PartitionLength = static_cast<uint64_t>(Be32Host(e + 12)) * 512;
        // Only the trimmed text is copied; the rest of the field stays zero because the layout was
        // allocated zeroed.
        std::memcpy(pe->Apt.Name, e + 16, TrimmedLength(e + 16, 32));
        std::memcpy(pe->Apt.Type, e + 48, TrimmedLength(e + 48, 32));
        pe->Apt.LogicalDataStart = Be32Host(e + 80);
        pe->Apt.DataCount = Be32Host(e + 84);
        pe->Apt.Status = Be32Host(e + 88);
        pe->Apt.LogicalBootStart = Be32Host(e + 92);
        pe->Apt.BootSize = Be32Host(e + 96);
        pe->Apt.BootAddress = Be32Host(e + 100);
        pe->Apt.BootEntry = Be32Host(e + 108);
        pe->Apt.BootChecksum = Be32Host(e + 116);
        std::memcpy(pe->Apt.Processor, e + 120, TrimmedLength(e + 120, 16));
        pe->PartitionNumber = k + 1;
    }
    *out = layout;
    *outSize = bytes;
    return api::OK;
}

// The fallback when neither other reader gave a result. It succeeds even for an empty list, so
// ComputeLayout returning OK implies a non-null layout.
api::status_t MbrLayout(api::IMemoryManager* mm, api::ILog* log, const BasicDriveLayout* list, DriveLayout** out,
                        uint64_t* outSize) {
    const uint64_t bytes = DriveLayoutSize(list->PartitionCount);
    auto* layout = static_cast<DriveLayout*>(mm->Alloc(bytes, api::MEM_ZERO));
    if (!layout) return API_ERR(log, api::ERR_NOMEMORY);
    layout->PartitionStyle = PARTITION_STYLE_MBR;
    layout->PartitionCount = list->PartitionCount;
    layout->Mbr.Signature = list->Signature;
    for (uint32_t i = 0; i < list->PartitionCount; ++i) {
        const BasicPartitionEntry* b = BasicEntry(list, i);
        PartitionEntry* pe = LayoutEntry(layout, i);
        pe->PartitionStyle = PARTITION_STYLE_MBR;
        pe->StartingOffset = b->StartingOffset;
        pe->PartitionLength = b->PartitionLength;
        pe->PartitionNumber = b->PartitionNumber;
        pe->RewritePartition = b->RewritePartition;
        pe->Mbr.PartitionType = b->PartitionType;
        pe->Mbr.BootIndicator = b->BootIndicator;
        pe->Mbr.RecognizedPartition = b->RecognizedPartition;
        pe->Mbr.HiddenSectors = b->HiddenSectors;
    }
    *out = layout;
    *outSize = bytes;
    return api::OK;
}

// Our own reading of the layout.
api::status_t ComputeLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                            const api::RWBlockGeometry* geometry, DriveLayout** out, uint64_t* outSize) {
    // A geometry passed by the caller is used as it is and saves the request to the device.
    api::RWBlockGeometry geo{};
    if (geometry) {
        geo = *geometry;
    } else {
        uint64_t returned = 0;
        const api::status_t st =
            device->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &geo, sizeof(geo), &returned);
        if (st != api::OK) return API_ERR(log, st);
    }
    const uint64_t sectorBytes = geo.BytesPerSector > 512 ? geo.BytesPerSector : 512;
    const uint32_t shift = SectorShift(geo.BytesPerSector);

    Scratch scratch(mm);
    BasicDriveLayout* list = nullptr;
    uint64_t listSize = 0;
    api::status_t st = GetBasicDriveLayoutEx(device, mm, log, &geo, &list, &listSize);
    // Stored before the status is checked, so that a list handed back along with an error is
    // released too.
    scratch.list = list;
    if (st != api::OK) return API_ERR(log, st);

    uint32_t foreign = 0;
    if (IsProtectiveMbr(list, &geo, &foreign)) {
        st = ReadGptLayout(device, mm, log, geo, sectorBytes, shift, foreign, scratch, out, outSize);
        // An error ends the work, and so does a finished layout. OK with a null layout means the
        // GPT was unusable, and the disk is then examined like one without a protective MBR.
        if (st != api::OK || *out) return st;
    }
    // The Apple map is tried only where the MBR list says little: no partitions and no signature,
    // or a removable medium with a single partition. The reader works in 512-byte blocks, so other
    // sector sizes are left out.
    const bool empty = list->PartitionCount == 0 && list->Signature == 0;
    const bool wholeDisk = list->PartitionCount == 1 && geo.MediaType == api::MEDIA_REMOVABLE;
    if (sectorBytes == 512 && (empty || wholeDisk)) {
        st = ReadApmLayout(device, mm, log, scratch, out, outSize);
        if (st != api::OK || *out) return st;
    }
    return MbrLayout(mm, log, list, out, outSize);
}

// Frees *buf and puts a new block of size bytes in its place.
bool Reallocate(api::IMemoryManager* mm, DriveLayout** buf, uint64_t* cur, uint64_t size) {
    // The old contents are lost, so anything still needed from them must be read before the call.
    // If the allocation fails, *buf is null and *cur is 0, leaving no dangling pointer.
    if (*buf) mm->Free(*buf);
    *buf = static_cast<DriveLayout*>(mm->Alloc(size, api::MEM_ZERO));
    *cur = *buf ? size : 0;
    return *buf != nullptr;
}

// Whether our layout is taken over the one the device answered.
bool PreferComputed(api::IMemoryManager* mm, const DriveLayout* computed, const DriveLayout* answered) {
    // The device sees an MBR where we found a GPT. Ours wins if it has no partitions, or if it has
    // more than one and the device's four MBR entries match it as a hybrid MBR.
    if (computed->PartitionStyle == PARTITION_STYLE_GPT && answered->PartitionStyle == PARTITION_STYLE_MBR) {
        BasicDriveLayout* basic = nullptr;
        uint64_t basicSize = 0;
        // If the conversion fails the comparison cannot be made, and the device's answer is kept.
        if (ConvertToBasicLayout(answered, mm, nullptr, &basic, &basicSize) != api::OK) return false;
        const bool take = computed->PartitionCount == 0 ||
                          (computed->PartitionCount > 1 && basic->PartitionCount == 4 && IsHybridMbr(basic, computed));
        mm->Free(basic);
        return take;
    }
    if (computed->PartitionStyle == PARTITION_STYLE_APT) return true;
    if (computed->PartitionStyle == PARTITION_STYLE_GPT && answered->PartitionStyle == PARTITION_STYLE_GPT &&
        computed->PartitionCount > 1) {
        for (uint32_t i = 1; i < computed->PartitionCount; ++i) {
            const uint32_t a = LayoutEntry(computed, i - 1)->PartitionNumber;
            const uint32_t b = LayoutEntry(computed, i)->PartitionNumber;
            // A gap in the numbers, such as 1 followed by 3, decides for our layout, whose numbers
            // follow the table's slots. Zero numbers are skipped because they say nothing about a
            // slot.
            if (a != 0 && b != 0 && b != a + 1) return true;
        }
    }
    return false;
}

} // namespace

// Reads one header and its entry array and checks both. The header buffer must hold a full
// GptUnit. On success *entries is a new block the caller must free; on failure it is null once the
// arguments have passed, though the header buffer may already be overwritten.
api::status_t ReadGptTable(const uint64_t* lba, void* header, api::IMemoryManager* mm, api::ILog* log,
                           api::IDeviceRWBlock* device, uint32_t shift, void** entries, uint32_t quiet) {
    if (!lba || !header || !mm || !device || !entries) return API_ERR(log, api::ERR_INVALIDARG);
    *entries = nullptr;
    const uint64_t unit = GptUnit(device, shift);
    const uint64_t at = *lba * unit;
    api::status_t st = device->ReadBytes(&at, header, unit, 0);
    if (st != api::OK) return API_ERR(log, st);

    auto* h = static_cast<uint8_t*>(header);
    if (quiet != 1) DumpGptHeader(log, *lba, h);

    const GptHeaderView v{h};
    // This alternative signature is replaced in the buffer before the checksum is computed, so
    // such a header passes only if its CRC was made over the "EFI PART" form.
    if (std::memcmp(h, "KXT PART", 8) == 0) std::memcpy(h, "EFI PART", 8);
    if (std::memcmp(h, "EFI PART", 8) != 0) {
        DL_PRINT(log, "GUID Partition Table Header signature is wrong");
        return api::ERR_NOTRECOGNIZED;
    }
    if ((v.Revision() >> 16) != 1) {
        DL_PRINT(log, "GUID Partition Table: unsupported version");
        return api::ERR_NOTRECOGNIZED;
    }
    if (v.SizeOfEntry() % 8 != 0) {
        DL_PRINT(log, "GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8");
        return api::ERR_NOTRECOGNIZED;
    }
    // Readers of the array use fixed offsets up to byte 127 of an entry, so other sizes are
    // refused, even larger multiples of 8.
    if (v.SizeOfEntry() != 128) {
        DL_PRINT(log, "GUID Partition Table: This code does not support nonstandard SizeOfPartitionEntry");
        return api::ERR_NOTRECOGNIZED;
    }
    // A wrong own position is only logged; it does not make the table invalid.
    if (v.Lba() != *lba) DL_PRINT(log, "WARNING: GUID Partition Table Header Lba is not correct. Ignore");
    if (v.HeaderSize() < 92) {
        DL_PRINT(log, "GUID Partition Table Header size is wrong (too little)");
        return api::ERR_NOTRECOGNIZED;
    }
    // The CRC below runs over HeaderSize bytes, so the upper limit keeps it within a 512-byte
    // sector, and the lower one makes sure that all the defined fields are covered.
    if (v.HeaderSize() > 512) {
        DL_PRINT(log, "GUID Partition Table Header size is wrong (too big)");
        return api::ERR_NOTRECOGNIZED;
    }
    const uint32_t stored = v.HeaderCrc();
    // The header's CRC is defined with its own field set to zero. The stored value is put back
    // right after, so the caller sees the header with its CRC intact.
    api::PutLe32(h + GptHeaderView::kHeaderCrc, 0);
    const uint32_t computed = GptCrc32(h, v.HeaderSize());
    api::PutLe32(h + GptHeaderView::kHeaderCrc, stored);
    if (computed != stored) {
        DL_PRINT(log, "GUID Partition Table Header CRC should be 0x%x", computed);
        return api::ERR_NOTRECOGNIZED;
    }

    const uint64_t arrayBytes = static_cast<uint64_t>(v.Entries()) * v.SizeOfEntry();
    const uint64_t sectorMask = (1ull << shift) - 1;
    if (arrayBytes + sectorMask >= (1ull << 32)) {
        DL_PRINT(log, "Invalid GPT Partition Entries information (too big to fit into 32 bit)");
        return api::ERR_NOTRECOGNIZED;
    }
    // A damaged count must not make us allocate and read gigabytes.
    if (arrayBytes > kMaxGptEntryArray) {
        DL_PRINT(log, "Invalid GPT Partition Entries information (too big)");
        return api::ERR_NOTRECOGNIZED;
    }
    const uint64_t sectors = (arrayBytes + sectorMask) >> shift;
    const uint64_t readBytes = sectors * unit;
    uint64_t allocBytes = sectors << shift;
    // The device's unit and 1 << shift can differ, so the larger size is allocated. With unit 4096
    // and shift 9, 16384 bytes are 32 sectors and 131072 bytes are read; in the opposite case the
    // CRC would otherwise run past the block.
    if (allocBytes < readBytes) allocBytes = readBytes;
    // A table with zero entries still gets a block, so success comes with a non-null array.
    if (allocBytes == 0) allocBytes = unit;
    void* array = mm->Alloc(allocBytes, api::MEM_ZERO);
    if (!array) return API_ERR(log, api::ERR_NOMEMORY);
    const uint64_t arrayAt = v.EntryLba() * unit;
    st = device->ReadBytes(&arrayAt, array, readBytes, 0);
    if (st != api::OK) {
        mm->Free(array);
        return API_ERR(log, st);
    }
    // The CRC covers the entries alone, not the padding up to the sector boundary.
    const uint32_t arrayCrc = GptCrc32(array, arrayBytes);
    if (arrayCrc != v.EntriesCrc()) {
        DL_PRINT(log, "GUID Partition Entry Array CRC check failed 0x%x != 0x%x", arrayCrc, v.EntriesCrc());
        mm->Free(array);
        return api::ERR_NOTRECOGNIZED;
    }
    // A CRC only proves the bytes were written so: an entry ending before it
    // starts would become a partition of a wrapped, enormous length.
    static const Guid kUnused{};
    for (uint32_t i = 0; i < v.Entries(); ++i) {
        const uint8_t* e = static_cast<const uint8_t*>(array) + static_cast<uint64_t>(i) * v.SizeOfEntry();
        if (std::memcmp(e, &kUnused, sizeof(Guid)) == 0) continue;
        if (api::GetLe64(e + 40) < api::GetLe64(e + 32)) {
            DL_PRINT(log, "GUID Partition Table: entry %u ends before it starts", i + 1);
            mm->Free(array);
            return api::ERR_NOTRECOGNIZED;
        }
        // Its byte offsets must not wrap either.
        if (api::GetLe64(e + 40) >= (~0ull >> shift)) {
            DL_PRINT(log, "GUID Partition Table: entry %u ends beyond any disk", i + 1);
            mm->Free(array);
            return api::ERR_NOTRECOGNIZED;
        }
    }
    *entries = array;
    return api::OK;
}

api::status_t GetDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             DriveLayout** layout, uint64_t* size) {
    if (!device || !mm || !layout) return API_ERR(log, api::ERR_INVALIDARG);
    return GetDriveLayoutEx(device, mm, log, nullptr, layout, size);
}

// *layout is input as well as output: null, or a block from the same memory manager. That block
// may be freed and replaced, so the caller must use the pointer found in *layout afterwards.
api::status_t GetDriveLayoutEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                               const api::RWBlockGeometry* geometry, DriveLayout** layout, uint64_t* size) {
    if (!layout || !device || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    DriveLayout* buf = *layout;
    // A buffer passed without its size counts as 0 bytes and is therefore replaced by one of the
    // default size.
    uint64_t cur = (buf && size) ? *size : 0;
    if (!buf || cur < kMinLayoutSize) {
        if (!Reallocate(mm, &buf, &cur, DEFAULT_DRIVE_LAYOUT_SIZE)) {
            *layout = nullptr;
            if (size) *size = 0;
            return API_ERR(log, api::ERR_NOMEMORY);
        }
    }
    *layout = buf;
    if (size) *size = cur;

    DriveLayout* computed = nullptr;
    uint64_t computedSize = 0;
    // A failure here is not returned at once, since the device may still answer the request below.
    const api::status_t own = ComputeLayout(device, mm, log, geometry, &computed, &computedSize);

    // The device may answer with its own layout.
    uint64_t returned = 0;
    api::status_t dev = device->IoControl(api::RWIOCTL_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf, cur, &returned);
    // ERR_MOREDATA is followed up only if the header came back, because the partition count in it
    // gives the size needed. ERR_BUFFERTOOSMALL gives no size, so the buffer grows by steps: the
    // default, 36912, 73824 and so on.
    while (dev == api::ERR_BUFFERTOOSMALL || (dev == api::ERR_MOREDATA && returned >= DRIVE_LAYOUT_HEADER_SIZE)) {
        const bool more = dev == api::ERR_MOREDATA;
        // Must be computed before Reallocate, which frees the buffer holding the count.
        const uint64_t next = more ? DriveLayoutSize(buf->PartitionCount)
                                   : (cur <= DEFAULT_DRIVE_LAYOUT_SIZE ? 36912 : cur * 2);
        if (!Reallocate(mm, &buf, &cur, next)) {
            if (computed) mm->Free(computed);
            *layout = nullptr;
            if (size) *size = 0;
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        *layout = buf;
        if (size) *size = cur;
        returned = 0;
        dev = device->IoControl(api::RWIOCTL_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf, cur, &returned);
        if (more) break; // asked once more only
    }

    // The buffer stays in *layout and belongs to the caller even if this status is an error.
    if (own != api::OK) return dev; // the device's answer decides
    if (dev == api::OK && !PreferComputed(mm, computed, buf)) {
        mm->Free(computed);
        return api::OK;
    }
    // Reached when the device gave no usable answer or ours is preferred. The device's buffer,
    // possibly the one the caller passed in, is released before *layout is pointed at the computed
    // one.
    mm->Free(buf);
    *layout = computed;
    if (size) *size = computedSize;
    return api::OK;
}

} // namespace fdisk
