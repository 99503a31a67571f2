// Laying a fresh partition table on a disk, and the dynamic-disk (LDM) forms.
#include <time.h>
#include <cstdint>
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

// Builds partition layouts in memory and hands them to SetDriveLayoutIn or SetDriveLayoutEx: empty
// MBR, GPT and APT tables, and the LDM forms of an existing MBR or GPT disk. Formatting reads the
// present layout to pick the style to lay down again and falls back to a plain MBR when that
// fails. Conversion builds a second layout from the one it read and leaves the first alone, so
// that it can be written back after a failure. New layouts come zeroed from the caller's memory
// manager, are freed before return, and carry the RewritePartition flag on each entry made or
// changed.
constexpr uint64_t kMiB = 1ull << 20;

// Every step can be undone (an addition, xor-shifts, products with odd constants), so two
// different seeds never give the same result, while seeds a few bits apart still come out far from
// each other.
uint64_t Mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Widens the name byte by byte; the cast to uint8_t stops a negative char from being sign-extended
// into the 16-bit unit. Neither a terminator nor padding is written, so the entry must already be
// zeroed, and a name of 36 characters or more fills the field with no zero at the end.
void SetName(PartitionEntry* e, const char* name) {
    for (uint32_t u = 0; u < 36 && name[u]; ++u) e->Gpt.Name[u] = static_cast<uint8_t>(name[u]);
}

// A new basic layout of four empty items, all flagged for rewriting.
BasicDriveLayout* NewFourSlots(api::IMemoryManager* mm, uint32_t signature) {
    // Zeroed memory is what makes the slots empty: type, start and length are all 0. The caller
    // frees the list through the same memory manager.
    auto* list = static_cast<BasicDriveLayout*>(mm->Alloc(BasicDriveLayoutSize(4), api::MEM_ZERO));
    if (!list) return nullptr;
    list->PartitionCount = 4;
    list->Signature = signature;
    for (uint32_t s = 0; s < 4; ++s) BasicEntry(list, s)->RewritePartition = 1;
    return list;
}

// The identifier comes from the device and is stored straight into the caller's GUID. A failure is
// logged here, so callers just pass the status on.
api::status_t NewDiskId(api::IDeviceRWBlock* device, api::ILog* log, Guid* out) {
    uint64_t returned = 0;
    const api::status_t st = device->IoControl(api::RWIOCTL_GET_DISK_ID, nullptr, 0, out, sizeof(*out), &returned);
    return st == api::OK ? api::OK : API_ERR(log, st);
}

// Frees the layout on every way out of a function, early error returns included. The destructor
// would run for a copy too and free the same block twice, so keep it as a local and hand out only
// the bare pointer.
struct LayoutHolder {
    api::IMemoryManager* mm;
    DriveLayout* layout = nullptr;
    ~LayoutHolder() {
        if (layout) mm->Free(layout);
    }
};

// Works in two passes: the first only reads the old entries to find where the dynamic area may
// start, the second edits a copy. The old layout stays as it was because ConvertToLdm writes it
// back if this fails.
api::status_t ConvertMbrToLdm(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                              const api::RWBlockGeometry& geo, const DriveLayout* old, uint32_t shift) {
    const uint32_t n = old->PartitionCount;
    const PartitionEntry* service = nullptr;
    bool anyType = false;
    // The largest value stands for "no start yet", so the first used entry replaces it.
    uint64_t start = ~0ull;
    for (uint32_t i = 0; i < n; ++i) {
        const PartitionEntry* e = LayoutEntry(old, i);
        if (e->PartitionStyle != PARTITION_STYLE_MBR) return API_ERR(log, ERR_DL_UNEXPECTED_ENTRY);
        const uint8_t type = e->Mbr.PartitionType;
        if (IsServiceType(type)) {
            // Only one service partition can be kept, because the dynamic area begins right behind
            // it; a second one ends the conversion before anything is written.
            if (service) return API_ERR(log, ERR_DL_SERVICE_PARTITIONS);
            service = e;
        }
        if (type != 0) {
            anyType = true;
            if (e->StartingOffset < start) start = e->StartingOffset;
        }
    }
    const uint64_t track = static_cast<uint64_t>(geo.SectorsPerTrack) << shift;
    // With no used entry the area starts one track in, as in 63 sectors << 9 = 32256 bytes. With a
    // service partition it starts at that partition's end, and otherwise at the lowest start among
    // the used entries, extended ones included.
    if (!anyType)
        start = track;
    else if (service)
        start = service->StartingOffset + service->PartitionLength;
    // The CHS capacity less 1 MiB kept free for the LDM database.
    const uint64_t capacity = track * geo.TracksPerCylinder * geo.Cylinders;
    // The test keeps the unsigned subtraction from wrapping on a disk of 1 MiB or less; end is
    // then 0 and the check below refuses it. With 1000 cylinders, 255 tracks and 63 sectors of 512
    // bytes, capacity is 8225280000 and end is 8224231424.
    const uint64_t end = capacity > kMiB ? capacity - kMiB : 0;
    if (start >= end) return API_ERR(log, ERR_DL_NO_ROOM);

    // At least four entries are allocated even if fewer were read, since the code further down
    // fills slots 0 to 3. Only n entries are copied, and the rest stay zero with type 0, which
    // isData rejects.
    const uint32_t count = n < 4 ? 4 : n;
    LayoutHolder made{mm};
    made.layout = static_cast<DriveLayout*>(mm->Alloc(DriveLayoutSize(count), api::MEM_ZERO));
    if (!made.layout) return API_ERR(log, api::ERR_NOMEMORY);
    DriveLayout* layout = made.layout;
    std::memcpy(layout, old, DriveLayoutSize(n));
    layout->PartitionCount = count;

    auto isData = [](uint8_t type) { return type != 0 && !IsExtendedType(type) && !IsServiceType(type); };
    // Concerns the first four entries alone: data that sits only in later entries does not stop
    // the single-partition layout below from replacing everything.
    bool dataInFirstFour = false;
    for (uint32_t i = 0; i < count; ++i) {
        PartitionEntry* e = LayoutEntry(layout, i);
        if (!isData(e->Mbr.PartitionType)) continue;
        if (i < 4) dataInFirstFour = true;
        // A data partition lying before start, such as one in front of the service partition,
        // keeps its type, as does one that reaches end or goes past it.
        if (e->StartingOffset >= start && e->StartingOffset + e->PartitionLength < end) {
            e->Mbr.PartitionType = MBR_TYPE_DYNAMIC;
            e->RewritePartition = 1;
        }
    }
    if (!dataInFirstFour) {
        // Nothing to turn into a dynamic partition: one new partition over the
        // room found. Every slot is rewritten so that nothing of the old table
        // stays beside it.
        layout->PartitionCount = 4;
        std::memset(LayoutEntry(layout, 0), 0, 4 * PARTITION_ENTRY_SIZE);
        uint32_t next = 0;
        // The pointer leads into the old layout, not the copy just cleared, so the service entry
        // is still intact here. It takes slot 0 and pushes the new partition to slot 1, which is
        // why that one gets number 2.
        if (service) *LayoutEntry(layout, next++) = *service;
        PartitionEntry* e = LayoutEntry(layout, next);
        e->PartitionStyle = PARTITION_STYLE_MBR;
        e->StartingOffset = start;
        e->PartitionLength = end - start;
        e->PartitionNumber = service ? 2 : 1;
        e->Mbr.PartitionType = MBR_TYPE_DYNAMIC;
        e->Mbr.RecognizedPartition = 1;
        // The same start counted in sectors: 32256 >> 9 gives 63.
        e->Mbr.HiddenSectors = static_cast<uint32_t>(start >> shift);
        for (uint32_t s = 0; s < 4; ++s) LayoutEntry(layout, s)->RewritePartition = 1;
    }
    return SetDriveLayoutEx(device, mm, log, &geo, layout);
}

// Looks up the metadata, data and reserved partitions by type GUID and builds a layout of two or
// three entries from them. Whatever is lacking is made: metadata from the first MiB of the
// reserved partition, data from the space behind it.
api::status_t ConvertGptToLdm(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                              const api::RWBlockGeometry& geo, const DriveLayout* old) {
    const PartitionEntry *metadata = nullptr, *data = nullptr, *reserved = nullptr;
    for (uint32_t i = 0; i < old->PartitionCount; ++i) {
        const PartitionEntry* e = LayoutEntry(old, i);
        if (e->PartitionStyle != PARTITION_STYLE_GPT) return API_ERR(log, ERR_DL_UNEXPECTED_ENTRY);
        // Picks the variable that this type belongs in, so one test below catches a duplicate of
        // any of the three. Other types give null and are passed over; they turn up again in the
        // warnings at the end.
        const PartitionEntry** slot = SameGuid(e->Gpt.PartitionType, GUID_LDM_METADATA) ? &metadata
                                      : SameGuid(e->Gpt.PartitionType, GUID_LDM_DATA)   ? &data
                                      : SameGuid(e->Gpt.PartitionType, GUID_MS_RESERVED) ? &reserved
                                                                                         : nullptr;
        if (!slot) continue;
        if (*slot) return API_ERR(log, ERR_DL_UNEXPECTED_ENTRY);
        *slot = e;
    }
    // The reserved partition is needed as soon as either LDM partition has to be made. Past this
    // check it is non-null wherever metadata or data is null, and the code below relies on that.
    if (!reserved && (!metadata || !data)) return API_ERR(log, ERR_DL_NO_RESERVED);
    // Exactly 1 MiB is refused too, since taking the metadata out would leave a reserved partition
    // of length 0.
    if (!metadata && reserved->PartitionLength <= kMiB) return API_ERR(log, ERR_DL_RESERVED_SMALL);
    // The new data partition runs from the end of the reserved partition to
    // the end of the usable area, wherever the reserved partition starts.
    const uint64_t usableEnd = old->Gpt.StartingUsableOffset + old->Gpt.UsableLength;
    // Ensures that at least one byte is left for the data partition, so the subtraction that sets
    // its length cannot wrap. An existing data partition makes the test unnecessary.
    if (!data && (reserved->PartitionLength >= old->Gpt.UsableLength ||
                  reserved->StartingOffset + reserved->PartitionLength >= usableEnd))
        return API_ERR(log, ERR_DL_RESERVED_LARGE);

    LayoutHolder made{mm};
    // Three entries are the most this can produce: new metadata, the shortened reserved partition,
    // and data.
    made.layout = static_cast<DriveLayout*>(mm->Alloc(DriveLayoutSize(3), api::MEM_ZERO));
    if (!made.layout) return API_ERR(log, api::ERR_NOMEMORY);
    DriveLayout* layout = made.layout;
    layout->PartitionStyle = PARTITION_STYLE_GPT;
    // The disk keeps its identity and its usable bounds; the new layout starts as zeros, so each
    // of these has to be carried over by hand.
    layout->Gpt.DiskId = old->Gpt.DiskId;
    layout->Gpt.StartingUsableOffset = old->Gpt.StartingUsableOffset;
    layout->Gpt.UsableLength = old->Gpt.UsableLength;
    layout->Gpt.MaxPartitionCount = old->Gpt.MaxPartitionCount;

    const PartitionEntry* kept[3] = {}; // entries of the old layout carried over
    uint32_t n = 0;
    PartitionEntry* e = LayoutEntry(layout, n);
    if (metadata) {
        *e = *metadata;
        kept[n] = metadata;
    } else {
        e->PartitionStyle = PARTITION_STYLE_GPT;
        e->StartingOffset = reserved->StartingOffset;
        e->PartitionLength = kMiB;
        e->Gpt.PartitionType = GUID_LDM_METADATA;
        SetName(e, "LDM metadata partition");
    }
    e->PartitionNumber = 1;
    e->RewritePartition = 1;
    ++n;
    // A reserved partition at 17408 of 32 MiB turns into metadata at 17408 of 1 MiB and a reserved
    // partition at 1065984 of 31 MiB. The copied entry keeps its own type, identifier and name.
    if (!metadata) { // the reserved partition gives up its first MiB
        e = LayoutEntry(layout, n);
        *e = *reserved;
        kept[n] = reserved;
        e->StartingOffset += kMiB;
        e->PartitionLength -= kMiB;
        e->PartitionNumber = 2;
        e->RewritePartition = 1;
        ++n;
    }
    e = LayoutEntry(layout, n);
    if (data) {
        *e = *data;
        kept[n] = data;
    } else {
        e->PartitionStyle = PARTITION_STYLE_GPT;
        // Uses the old entry's start and length, not the shortened copy's. Both end at the same
        // byte, because the MiB was taken from the front.
        e->StartingOffset = reserved->StartingOffset + reserved->PartitionLength;
        e->PartitionLength = usableEnd - e->StartingOffset;
        e->Gpt.PartitionType = GUID_LDM_DATA;
        SetName(e, "LDM data partition");
    }
    // n still is the index of the data entry, so numbers run from 1 without a gap: entry 2 becomes
    // partition 3, and the count set below is 3.
    e->PartitionNumber = n + 1;
    e->RewritePartition = 1;
    layout->PartitionCount = ++n;

    // Nothing describes the other partitions any more once the table is
    // rewritten: say which ones go.
    for (uint32_t i = 0; i < old->PartitionCount; ++i) {
        const PartitionEntry* o = LayoutEntry(old, i);
        // Compares addresses within the old layout, not contents. Unused places in kept are null
        // and match no entry.
        if (o == kept[0] || o == kept[1] || o == kept[2]) continue;
        char type[40];
        FormatGuidText(&o->Gpt.PartitionType, type, sizeof(type), false);
        if (log)
            (void)log->Print(api::LOG_W, kMsgIndent,
                             "WARNING: partition %u {%s} at 0x%llx is left out of the dynamic disk layout",
                             o->PartitionNumber, type, static_cast<unsigned long long>(o->StartingOffset));
    }
    return SetDriveLayoutEx(device, mm, log, &geo, layout);
}

} // namespace

// Never returns 0. The device's identifier is preferred, and the clock only serves when the
// request fails, returns fewer than 16 bytes, or gives words that add up to 0.
uint32_t GetNewDiskSignature(api::IDeviceRWBlock* device) {
    if (!device) return 1;
    uint8_t id[16] = {};
    uint64_t returned = 0;
    if (device->IoControl(api::RWIOCTL_GET_DISK_ID, nullptr, 0, id, sizeof(id), &returned) == api::OK &&
        returned >= sizeof(id)) {
        // Folds the 16 bytes into 32 bits as four little-endian words; the sum may wrap, which
        // does no harm here.
        const uint32_t sum = api::GetLe32(id) + api::GetLe32(id + 4) + api::GetLe32(id + 8) + api::GetLe32(id + 12);
        if (sum != 0) return sum;
    }
    // No identifier from the device: the device object and the clock.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds stay below 2^30, so moving the seconds up by 30 bits keeps the two from
    // overlapping. The address sets apart device objects asked at the same instant.
    const uint64_t seed = reinterpret_cast<uintptr_t>(device) ^
                          (static_cast<uint64_t>(now.tv_sec) << 30) ^ static_cast<uint64_t>(now.tv_nsec);
    const uint64_t h = Mix64(seed);
    const uint32_t sig = static_cast<uint32_t>(h ^ (h >> 32));
    return sig ? sig : 1;
}

api::status_t WriteMbrBootCode(api::IDeviceRWBlock* device, api::IMemoryManager* mm, bool force) {
    if (!device || !mm) return api::ERR_INVALIDARG;
    const uint32_t unit = device->GetSectorSize();
    // At least 512 bytes, so that offsets 510 and 511 exist even if the device reports a smaller
    // size or 0.
    const uint64_t sectorBytes = unit > 512 ? unit : 512;
    api::CMemBlock block(mm);
    if (!block.Alloc(sectorBytes, api::MEM_ZERO)) return api::ERR_NOMEMORY;
    uint8_t* sector = block.Get();
    const uint64_t zero = 0;
    // Unless forced, a sector that already ends in 55 AA is left alone. If it has no such mark,
    // the bytes read stay in the buffer and go back out behind the boot code; when forced, nothing
    // is read and those bytes are zeros.
    if (!force && device->ReadBytes(&zero, sector, sectorBytes, 0) == api::OK && sector[510] == 0x55 &&
        sector[511] == 0xAA)
        return api::OK;
    std::memcpy(sector, MBR_BOOT_CODE, MBR_BOOT_CODE_SIZE);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return device->WriteBytes(&zero, sector, sectorBytes, 0);
}

api::status_t FormatMbrBasic(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             const api::RWBlockGeometry* geometry) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    // This has to come before the layout is set: it replaces the whole first sector, and would
    // wipe a partition table written there earlier.
    api::status_t st = WriteMbrBootCode(device, mm, true);
    if (st != api::OK) return API_ERR(log, st);
    BasicDriveLayout* list = NewFourSlots(mm, GetNewDiskSignature(device));
    if (!list) return API_ERR(log, api::ERR_NOMEMORY);
    st = SetDriveLayoutIn(device, mm, log, geometry, list);
    mm->Free(list);
    return st;
}

api::status_t MakeDynamicMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             const api::RWBlockGeometry* geometry) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    BasicDriveLayout* list = NewFourSlots(mm, GetNewDiskSignature(device));
    if (!list) return API_ERR(log, api::ERR_NOMEMORY);
    BasicPartitionEntry* item = BasicEntry(list, 0);
    // One track in, so 512 * 63 = 32256; HiddenSectors below holds the same distance in sectors,
    // 63. The partition then takes all remaining sectors, and the other three slots stay empty.
    item->StartingOffset = static_cast<uint32_t>(geometry->BytesPerSector * geometry->SectorsPerTrack);
    item->PartitionLength = static_cast<uint64_t>(geometry->BytesPerSector) * geometry->TotalSectors -
                            item->StartingOffset;
    item->HiddenSectors = geometry->SectorsPerTrack;
    item->PartitionType = MBR_TYPE_DYNAMIC;
    const api::status_t st = SetDriveLayoutIn(device, mm, log, geometry, list);
    mm->Free(list);
    return st;
}

api::status_t FormatGpt(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                        const api::RWBlockGeometry* geometry) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t shift = PowerShift(geometry->BytesPerSector);
    const uint64_t sectorBytes = geometry->BytesPerSector;
    if (sectorBytes == 0) return API_ERR(log, api::ERR_INVALIDARG);

    LayoutHolder made{mm};
    made.layout = static_cast<DriveLayout*>(mm->Alloc(DriveLayoutSize(1), api::MEM_ZERO));
    if (!made.layout) return API_ERR(log, api::ERR_NOMEMORY);
    DriveLayout* layout = made.layout;
    layout->PartitionStyle = PARTITION_STYLE_GPT;
    layout->PartitionCount = 1;
    // Identifiers are fetched while the layout exists only in memory, so a device that cannot
    // supply one leaves the disk as it was.
    if (api::status_t st = NewDiskId(device, log, &layout->Gpt.DiskId); st != api::OK) return st;

    // Usable from the sector after the primary array to the one before the backup array.
    const uint64_t start = (2 + (16384 + sectorBytes - 1) / sectorBytes) * sectorBytes;
    const uint64_t diskBytes = geometry->TotalSectors << shift;
    // The shift turns sectors into whole GiB: 83886080 sectors of 512 bytes >> 21 = 40, which gets
    // 128 MiB. Fractions are dropped, so a disk of 32.5 GiB counts as 32 and gets 64 MiB.
    const uint64_t reservedBytes = (geometry->TotalSectors >> (30 - shift)) > 32   ? 128 * kMiB
                                   : (geometry->TotalSectors >> (30 - shift)) > 16 ? 64 * kMiB
                                                                                    : 32 * kMiB;
    // A disk too small for both tables and the reserved partition would get
    // a table that points past its end.
    if (diskBytes + sectorBytes < 2 * start + reservedBytes) {
        DL_PRINT(log, "Disk %u is too small for a GPT", geometry->DiskNumber);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    layout->Gpt.StartingUsableOffset = start;
    // The backup tables need one sector less than start, as they have no protective MBR. On
    // 2097152 sectors of 512 bytes, 34 go in front and 33 at the end, leaving 2097085. The size
    // check above keeps this from wrapping.
    layout->Gpt.UsableLength = diskBytes + sectorBytes - 2 * start;
    layout->Gpt.MaxPartitionCount = 128;

    PartitionEntry* e = LayoutEntry(layout, 0);
    e->PartitionStyle = PARTITION_STYLE_GPT;
    e->StartingOffset = start;
    e->PartitionLength = reservedBytes;
    e->PartitionNumber = 1;
    e->RewritePartition = 1;
    e->Gpt.PartitionType = GUID_MS_RESERVED;
    if (api::status_t st = NewDiskId(device, log, &e->Gpt.PartitionId); st != api::OK) return st;
    SetName(e, "Microsoft reserved partition");

    DL_PRINT(log, "Formatting GPT partition style disk...");
    PrintDriveLayout(layout, log, geometry->DiskNumber, shift);
    return SetDriveLayoutEx(device, mm, log, geometry, layout);
}

api::status_t FormatApt(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                        const api::RWBlockGeometry* geometry) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    LayoutHolder made{mm};
    made.layout = static_cast<DriveLayout*>(mm->Alloc(DriveLayoutSize(1), api::MEM_ZERO));
    if (!made.layout) return API_ERR(log, api::ERR_NOMEMORY);
    DriveLayout* layout = made.layout;
    layout->PartitionStyle = PARTITION_STYLE_APT;
    layout->PartitionCount = 1;
    PartitionEntry* e = LayoutEntry(layout, 0);
    e->PartitionStyle = PARTITION_STYLE_APT;
    e->StartingOffset = 512;
    e->PartitionLength = 0x7E00; // the map's 63 blocks
    e->Apt.DataCount = 63;       // all of it is data, as readers of the map expect
    e->PartitionNumber = 1;
    e->RewritePartition = 1;
    // The counts leave out the terminating zero; the zeroed entry already holds the bytes that
    // follow.
    std::memcpy(e->Apt.Name, "Apple_Velmora", 13);
    std::memcpy(e->Apt.Type, "Apple_partition_map", 19);

    DL_PRINT(log, "Formatting APT partition style disk...");
    PrintDriveLayout(layout, log, geometry->DiskNumber, geometry->BytesPerSector);
    return SetDriveLayoutEx(device, mm, log, geometry, layout);
}

// Keeps the style found on the disk. An MBR is emptied in place so that service partitions
// survive, GPT and APT tables are built anew, and an unreadable or unknown layout ends in
// FormatMbrBasic.
api::status_t FormatDisk(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                         const api::RWBlockGeometry* geometry) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    LayoutHolder read{mm};
    uint64_t size = 0;
    const api::status_t st = GetDriveLayoutEx(device, mm, log, geometry, &read.layout, &size);
    if (st == api::OK && read.layout) {
        DriveLayout* layout = read.layout;
        switch (layout->PartitionStyle) {
        case PARTITION_STYLE_MBR:
            // Only the four slots of the table itself are kept; entries for logical partitions
            // come after them and are dropped.
            if (layout->PartitionCount > 4) layout->PartitionCount = 4;
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                PartitionEntry* e = LayoutEntry(layout, i);
                if (e->PartitionStyle == PARTITION_STYLE_MBR && IsServiceType(e->Mbr.PartitionType)) continue;
                std::memset(e, 0, sizeof(*e));
                // Must follow the memset, which clears this flag with everything else.
                e->RewritePartition = 1;
            }
            return SetDriveLayoutEx(device, mm, log, geometry, layout);
        case PARTITION_STYLE_GPT:
            return FormatGpt(device, mm, log, geometry);
        case PARTITION_STYLE_APT:
            return FormatApt(device, mm, log, geometry);
        default:
            break;
        }
    }
    DL_PRINT(log, "Can't get partition style for disk %u. Format as Mbr basic", geometry->DiskNumber);
    return FormatMbrBasic(device, mm, log, geometry);
}

// Reads the layout, lets the style choose the converter, and writes the old table back if that
// fails. Unlike FormatDisk, it has no fallback: a disk whose layout cannot be read is not touched.
api::status_t ConvertToLdm(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                           const api::RWBlockGeometry* geometry) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    LayoutHolder read{mm};
    uint64_t size = 0;
    api::status_t st = GetDriveLayoutEx(device, mm, log, geometry, &read.layout, &size);
    if (st != api::OK) return API_ERR(log, st);
    DriveLayout* old = read.layout;
    const uint32_t shift = PowerShift(geometry->BytesPerSector);

    switch (old->PartitionStyle) {
    case PARTITION_STYLE_MBR:
        st = ConvertMbrToLdm(device, mm, log, *geometry, old, shift);
        break;
    case PARTITION_STYLE_GPT:
        st = ConvertGptToLdm(device, mm, log, *geometry, old);
        break;
    default:
        DL_PRINT(log, "Unknown partition style 0x%x", old->PartitionStyle);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (st != api::OK) {
        // Put the table back as it was read.
        for (uint32_t i = 0; i < old->PartitionCount; ++i) LayoutEntry(old, i)->RewritePartition = 1;
        (void)SetDriveLayoutEx(device, mm, log, geometry, old);
    }
    return st;
}

} // namespace fdisk
