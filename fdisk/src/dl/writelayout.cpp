// Writing a drive layout back: GPT with its protective or hybrid MBR, Apple
// partition map, or MBR through the basic-layout writer.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

constexpr uint32_t kGptSlots = 128;
constexpr uint32_t kGptEntrySize = 128;
constexpr uint64_t kGptArrayBytes = kGptSlots * kGptEntrySize; // 16 KiB
constexpr uint32_t kGptHeaderSize = 92;

constexpr uint64_t kApmBytes = 0x8000;
constexpr uint64_t kApmBlock = 512;
// The map area of 0x8000 bytes has 64 blocks of 512; block 0 takes the driver map, which leaves 63
// for entries.
constexpr uint32_t kApmMaxEntries = 63;
constexpr uint64_t kApmLimit = 1ull << 41; // 2^32 blocks of 512 bytes

bool IsSystemType(const Guid& type) {
    return SameGuid(type, GUID_EFI_SYSTEM) || SameGuid(type, GUID_MS_RESERVED);
}

// Returns a pointer into the layout, valid as long as the layout is. Callers skip zero ids first,
// because a zero id would match an entry whose own id is zero.
const PartitionEntry* FindById(const DriveLayout* layout, const Guid& id) {
    for (uint32_t i = 0; i < layout->PartitionCount; ++i)
        if (SameGuid(LayoutEntry(layout, i)->Gpt.PartitionId, id)) return LayoutEntry(layout, i);
    return nullptr;
}

// Whether neighbouring entries carry numbers that do not follow each other,
// in which case our own writer puts them into their numbered slots.
bool HasNumberGaps(const DriveLayout* layout) {
    // Numbers 1, 2, 4 count as a gap and so do 2, 1. A zero number takes its pairs out of the
    // comparison, so 1, 0, 4 does not. A single entry has no neighbour and gives false whatever
    // its number.
    if (layout->PartitionStyle != PARTITION_STYLE_GPT || layout->PartitionCount <= 1) return false;
    for (uint32_t i = 1; i < layout->PartitionCount; ++i) {
        const uint32_t a = LayoutEntry(layout, i - 1)->PartitionNumber;
        const uint32_t b = LayoutEntry(layout, i)->PartitionNumber;
        if (a != 0 && b != 0 && b != a + 1) return true;
    }
    return false;
}

// The current MBR as a list; *list stays null when it cannot be read.
api::status_t ReadList(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                       const api::RWBlockGeometry& geo, BasicDriveLayout** list) {
    *list = nullptr;
    // With a null list and size 0 the reader allocates the buffer itself. It can hand back a
    // partial list together with an error, which is why the failure path below has to free it.
    uint64_t size = 0;
    const api::status_t st = GetBasicDriveLayoutEx(device, mm, log, &geo, list, &size);
    if (st != api::OK && *list) {
        mm->Free(*list);
        *list = nullptr;
    }
    return st;
}

// Owns a list and frees it on every way out of the scope. mm comes first so that ListHolder{mm}
// sets it and leaves list null. A copy would free the same block twice, so the holder must stay
// where it is created.
struct ListHolder {
    api::IMemoryManager* mm;
    BasicDriveLayout* list = nullptr;
    ~ListHolder() {
        if (list) mm->Free(list);
    }
};

// ---- GPT ----

void PutGptEntry(uint8_t* slot, const PartitionEntry* e, uint32_t shift) {
    // The last LBA is inclusive. With 512-byte sectors, an offset of 1 MiB and a length of 1 MiB
    // give first = 2048 and last = 2048 + 2048 - 1 = 4095. Offsets that are not whole sectors are
    // rounded down by the shift.
    std::memcpy(slot, &e->Gpt.PartitionType, 16);
    std::memcpy(slot + 16, &e->Gpt.PartitionId, 16);
    const uint64_t first = e->StartingOffset >> shift;
    api::PutLe64(slot + 32, first);
    api::PutLe64(slot + 40, first + (e->PartitionLength >> shift) - 1);
    api::PutLe64(slot + 48, e->Gpt.Attributes);
    for (int u = 0; u < 36; ++u) api::PutLe16(slot + 56 + 2 * u, e->Gpt.Name[u]);
}

bool SlotFree(const uint8_t* array, uint32_t slot) {
    // A slot begins with the type GUID, and zero there marks it unused. This relies on the array
    // being zeroed when it is allocated.
    return IsZeroGuid(*reinterpret_cast<const Guid*>(array + static_cast<uint64_t>(slot) * kGptEntrySize));
}

// Puts an entry into the first free slot; false when none is left.
bool PlaceInFreeSlot(uint8_t* array, const PartitionEntry* e, uint32_t shift) {
    for (uint32_t s = 0; s < kGptSlots; ++s) {
        if (!SlotFree(array, s)) continue;
        PutGptEntry(array + static_cast<uint64_t>(s) * kGptEntrySize, e, shift);
        return true;
    }
    return false;
}

void SealHeader(uint8_t* h) {
    // The checksum covers its own field, which has to be zero during the calculation. Call this
    // after the last change to any header field, the checksum of the entries included; a later
    // change makes the header invalid.
    api::PutLe32(h + GptHeaderView::kHeaderCrc, 0);
    api::PutLe32(h + GptHeaderView::kHeaderCrc, GptCrc32(h, kGptHeaderSize));
}

// Settles the protective MBR before any GPT sector is written: a proper one,
// or a hybrid MBR that mirrors the new layout, is left as it is.
api::status_t SettleProtectiveMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                  const api::RWBlockGeometry& geo, const DriveLayout* layout) {
    // An unreadable MBR is not an error here: the list stays null and a new protective MBR is
    // written. An MBR with foreign entries survives only if it has four slots, the layout has more
    // than one partition and IsHybridMbr matches the two.
    ListHolder current{mm};
    const api::status_t st = ReadList(device, mm, log, geo, &current.list);
    if (st == api::OK) {
        uint32_t foreign = 0;
        if (IsProtectiveMbr(current.list, &geo, &foreign)) {
            if (foreign == 0) return api::OK;
            if (current.list->PartitionCount == 4 && layout->PartitionCount > 1 && IsHybridMbr(current.list, layout))
                return api::OK;
        }
    }
    return WriteProtectiveMbr(device, mm, log, &geo, current.list);
}

// Builds the array and primary header in memory, so bad arguments and failed allocations up to
// that point leave the disk untouched. The writes then go in a fixed order: MBR if needed, primary
// header, primary array, backup array, backup header. A failed write ends the sequence, and what
// was written before it stays on the disk.
api::status_t WriteGpt(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                       const api::RWBlockGeometry& geo, const DriveLayout* layout) {
    if (layout->Gpt.MaxPartitionCount != kGptSlots) {
        DL_PRINT(log, "WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x%x", layout->Gpt.MaxPartitionCount);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    // This limit also protects the placement below: layout indices stay under 128, so they fit the
    // bytes of duplicates, and there can be no more duplicates than that block has room for.
    if (layout->PartitionCount > kGptSlots) {
        DL_PRINT(log, "WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible 0x80",
                 layout->PartitionCount);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    const uint64_t sectorBytes = geo.BytesPerSector > 512 ? geo.BytesPerSector : 512;
    const uint32_t shift = SectorShift(geo.BytesPerSector);
    // Rounds the 16384 bytes up to whole sectors: 512-byte sectors give 16895 >> 9 = 32, 4096-byte
    // sectors give 20479 >> 12 = 4.
    const uint64_t arraySectors = (sectorBytes + kGptArrayBytes - 1) >> shift;
    const uint64_t arrayBytes = arraySectors * sectorBytes;

    api::CMemBlock arrayBlock(mm);
    if (!arrayBlock.Alloc(arrayBytes, api::MEM_ZERO)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* array = arrayBlock.Get();
    api::CMemBlock dupBlock(mm);
    if (!dupBlock.Alloc(kGptSlots, api::MEM_ZERO)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* duplicates = dupBlock.Get(); // layout indices of entries whose slot was taken

    // Entries go to the slot their number names.
    uint32_t dupCount = 0, misplaced = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const PartitionEntry* e = LayoutEntry(layout, i);
        if (IsZeroGuid(e->Gpt.PartitionType)) continue;
        const uint32_t number = e->PartitionNumber;
        // Numbers count from 1 and slots from 0. When two entries carry the same number, the one
        // earlier in the layout gets the slot and the other waits in duplicates.
        if (number >= 1 && number <= kGptSlots) {
            if (SlotFree(array, number - 1)) {
                PutGptEntry(array + static_cast<uint64_t>(number - 1) * kGptEntrySize, e, shift);
            } else {
                DL_PRINT(log, "PartitionEntry[%u].PartitionNumber is already used", number);
                duplicates[dupCount++] = static_cast<uint8_t>(i);
            }
        } else {
            DL_PRINT(log, "PartitionEntry[%u].PartitionNumber is incorrect (%u)", i, number);
            ++misplaced;
        }
    }
    if (misplaced != 0) {
        DL_PRINT(log, "Try to insert %u partition entry(s) in empty slots", misplaced);
        // Runs after all usable numbers have been served, so an entry without one cannot take a
        // slot that another entry names.
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            if (IsZeroGuid(e->Gpt.PartitionType) || (e->PartitionNumber >= 1 && e->PartitionNumber <= kGptSlots))
                continue;
            // There are at most 128 entries for 128 slots and each takes one, so a free slot
            // remains for every entry still waiting, here and in the duplicates pass.
            if (!PlaceInFreeSlot(array, e, shift)) {
                DL_PRINT(log, "No empty PartitionEntries!");
                break;
            }
        }
    }
    if (dupCount != 0) {
        DL_PRINT(log, "Try to insert %u duplicated partition entry(s) in empty slots", dupCount);
        for (uint32_t d = 0; d < dupCount; ++d) {
            if (!PlaceInFreeSlot(array, LayoutEntry(layout, duplicates[d]), shift)) {
                DL_PRINT(log, "No empty PartitionEntries!");
                break;
            }
        }
    }

    // The primary header.
    api::CMemBlock headerBlock(mm);
    if (!headerBlock.Alloc(sectorBytes, api::MEM_ZERO)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* h = headerBlock.Get();
    const uint64_t lastLba = geo.TotalSectors - 1;
    const uint64_t firstUsable = layout->Gpt.StartingUsableOffset >> shift;
    std::memcpy(h, "EFI PART", 8);
    api::PutLe32(h + GptHeaderView::kRevision, 0x00010000);
    api::PutLe32(h + GptHeaderView::kHeaderSize, kGptHeaderSize);
    api::PutLe64(h + GptHeaderView::kLba, 1);
    api::PutLe64(h + GptHeaderView::kAlternateLba, lastLba);
    api::PutLe64(h + GptHeaderView::kFirstUsableLba, firstUsable);
    // Inclusive like the last LBA of an entry. With 512-byte sectors, a usable offset of 17408 and
    // a length of 1 MiB give first = 34 and last = 34 + 2048 - 1 = 2081.
    api::PutLe64(h + GptHeaderView::kLastUsableLba, firstUsable + (layout->Gpt.UsableLength >> shift) - 1);
    std::memcpy(h + GptHeaderView::kDiskGuid, &layout->Gpt.DiskId, 16);
    api::PutLe64(h + GptHeaderView::kEntryLba, 2);
    api::PutLe32(h + GptHeaderView::kEntries, kGptSlots);
    api::PutLe32(h + GptHeaderView::kSizeOfEntry, kGptEntrySize);
    // Covers exactly the 128 entries, not any padding up to a whole sector. The array must be
    // final by now, and the value must be in place before the header is sealed.
    api::PutLe32(h + GptHeaderView::kEntriesCrc, GptCrc32(array, kGptArrayBytes));
    SealHeader(h);

    // A failure here returns before either copy of the GPT has been touched.
    if (api::status_t st = SettleProtectiveMbr(device, mm, log, geo, layout); st != api::OK) return st;

    const uint64_t headerAt = sectorBytes;
    api::status_t st = device->WriteBytes(&headerAt, h, sectorBytes, 0);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to write primary partition table at sector 1. Error 0x%x", static_cast<unsigned>(st));
        return API_ERR(log, st);
    }
    // Must agree with the entry LBA of 2 in the primary header.
    const uint64_t arrayAt = 2 * sectorBytes;
    st = device->WriteBytes(&arrayAt, array, arrayBytes, 0);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to write primary partitions entries at sector 2. Error 0x%x", static_cast<unsigned>(st));
        return API_ERR(log, st);
    }

    // The backup: the array just before the last sector, the header in it.
    const uint64_t backupArrayLba = lastLba - arraySectors;
    // The same buffer becomes the backup header: the two header positions change places and the
    // array position moves. The checksum of the entries still holds because the same array is
    // written; the header's own has to be made again.
    api::PutLe64(h + GptHeaderView::kLba, lastLba);
    api::PutLe64(h + GptHeaderView::kAlternateLba, 1);
    api::PutLe64(h + GptHeaderView::kEntryLba, backupArrayLba);
    SealHeader(h);
    const uint64_t backupArrayAt = backupArrayLba * sectorBytes;
    st = device->WriteBytes(&backupArrayAt, array, arrayBytes, 0);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to write backup partitions entries at sector 0x%llx. Error 0x%x",
                 static_cast<unsigned long long>(backupArrayLba), static_cast<unsigned>(st));
        return API_ERR(log, st);
    }
    const uint64_t backupAt = lastLba * sectorBytes;
    st = device->WriteBytes(&backupAt, h, sectorBytes, 0);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to write backup partition table header sector 0x%llx. Error 0x%x",
                 static_cast<unsigned long long>(lastLba), static_cast<unsigned>(st));
        return API_ERR(log, st);
    }

    DL_PRINT(log, "Gpt partition table is updated successfully");
    uint64_t returned = 0;
    // The table is already on the disk, so a device that cannot refresh its properties is logged
    // and does not turn the result into an error.
    if (device->IoControl(api::RWIOCTL_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned) != api::OK)
        DL_PRINT(log, "Unable to update disk %d properties.", static_cast<int>(geo.DiskNumber));
    return api::OK;
}

// ---- Apple partition map ----

// Fields of a map entry, in host order until the map is swapped for writing.
struct ApmEntryView {
    // Points into the map and owns nothing. Values go through memcpy, so the block needs no
    // particular alignment. End is one past the last block and is added in 64 bits: first
    // 0xFFFFFFF0 with count 0x20 gives 0x100000010 instead of wrapping. Once the entry is swapped,
    // these getters no longer give host values.
    uint8_t* p;
    void Set16(uint32_t at, uint16_t v) { std::memcpy(p + at, &v, 2); }
    void Set32(uint32_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
    uint32_t Get32(uint32_t at) const {
        uint32_t v;
        std::memcpy(&v, p + at, 4);
        return v;
    }
    uint32_t First() const { return Get32(8); }
    uint32_t Count() const { return Get32(12); }
    uint64_t End() const { return static_cast<uint64_t>(First()) + Count(); }
};

void SetFreeEntry(uint8_t* block, uint64_t first, uint64_t end) {
    // The caller passes end above first, both within 32 bits. Clearing the block also supplies the
    // terminator for the ten characters of the type copied below.
    std::memset(block, 0, kApmBlock);
    ApmEntryView v{block};
    v.Set16(0, 0x504D);
    v.Set32(8, static_cast<uint32_t>(first));
    v.Set32(12, static_cast<uint32_t>(end - first));
    std::memcpy(block + 48, "Apple_Free", 10);
}

bool IsFreeText(const char* type) {
    // Eleven bytes take in the terminator, so a longer type that merely begins with one of these
    // names is not treated as free.
    return std::memcmp(type, "Apple_Free", 11) == 0 || std::memcmp(type, "Apple_VOID", 11) == 0;
}

// Free entries of the layout are dropped and made anew from the gaps between the partitions, so
// the caller need not keep them up to date. The map is built, ordered, filled and swapped in
// memory, and the disk is touched by a single write at the end.
api::status_t WriteApm(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                       const api::RWBlockGeometry& geo, const DriveLayout* layout) {
    const uint32_t shift9 = SectorShift(geo.BytesPerSector) - 9;
    // The map counts in 512-byte blocks whatever the sector size: with 4096-byte sectors the shift
    // is 12 - 9 = 3, so each sector counts as 8 blocks.
    uint64_t diskBlocks = geo.TotalSectors << shift9;
    if (diskBlocks > 0xFFFFFFFFull) {
        DL_PRINT(log, "WritePartitionTableEx: APT Disk is truncated at 2Tb");
        diskBlocks = 0xFFFFFFFFull;
    }

    api::CMemBlock mapBlock(mm);
    if (!mapBlock.Alloc(kApmBytes, api::MEM_ZERO)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* map = mapBlock.Get();
    ApmEntryView ddm{map};
    ddm.Set16(0, 0x4552);
    ddm.Set16(2, static_cast<uint16_t>(kApmBlock));
    ddm.Set32(4, static_cast<uint32_t>(diskBlocks));
    auto entry = [&](uint32_t k) { return map + kApmBlock * (k + 1); };

    uint32_t wanted = 0;
    // Only real partitions count against the limit; free entries are added later and left out when
    // there is no room.
    for (uint32_t i = 0; i < layout->PartitionCount; ++i)
        if (!IsFreeText(LayoutEntry(layout, i)->Apt.Type)) ++wanted;
    if (wanted > kApmMaxEntries) {
        DL_PRINT(log, "WritePartitionTableEx: PartitionCount %u is greater than maximum possible %u", wanted,
                 kApmMaxEntries);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const PartitionEntry* e = LayoutEntry(layout, i);
        if (IsFreeText(e->Apt.Type)) continue;
        const uint64_t end = e->StartingOffset + e->PartitionLength;
        // Staying below 2^41 bytes keeps offset >> 9 and length >> 9 within 32 bits. The last test
        // catches a sum that wrapped around 64 bits.
        if (e->StartingOffset >= kApmLimit || end >= kApmLimit || end < e->StartingOffset) {
            DL_PRINT(log, "WritePartitionTableEx: Partition [0x%llx,0x%llx) out of 0x20000000000 boundary",
                     static_cast<unsigned long long>(e->StartingOffset), static_cast<unsigned long long>(end));
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        ApmEntryView v{entry(n++)};
        v.Set16(0, 0x504D);
        v.Set32(8, static_cast<uint32_t>(e->StartingOffset >> 9));
        v.Set32(12, static_cast<uint32_t>(e->PartitionLength >> 9));
        // Name and type are copied as full 32-byte fields. The words at 104 and 112, which get no
        // value below, stay zero from the allocation.
        std::memcpy(v.p + 16, e->Apt.Name, 32);
        std::memcpy(v.p + 48, e->Apt.Type, 32);
        v.Set32(80, e->Apt.LogicalDataStart);
        v.Set32(84, e->Apt.DataCount);
        v.Set32(88, e->Apt.Status);
        v.Set32(92, e->Apt.LogicalBootStart);
        v.Set32(96, e->Apt.BootSize);
        v.Set32(100, e->Apt.BootAddress);
        v.Set32(108, e->Apt.BootEntry);
        v.Set32(116, e->Apt.BootChecksum);
        std::memcpy(v.p + 120, e->Apt.Processor, 16);
    }

    // Order by first block; overlapping entries are refused.
    uint8_t swapBuf[kApmBlock];
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
            const ApmEntryView a{entry(i)}, b{entry(j)};
            // Ranges are half-open, so [1,64) and [64,100) are neighbours and pass, while [1,64)
            // and [63,100) are refused.
            const bool overlap = (b.First() >= a.First() && b.First() < a.End()) ||
                                 (a.First() >= b.First() && a.First() < b.End());
            if (overlap) {
                DL_PRINT(log, "WritePartitionTableEx: Partition [0x%x,0x%x) intersects with [0x%x,0x%x)", a.First(),
                         a.Count(), b.First(), b.Count());
                return API_ERR(log, api::ERR_INVALIDARG);
            }
            if (b.First() < a.First()) {
                std::memcpy(swapBuf, a.p, kApmBlock);
                std::memcpy(a.p, b.p, kApmBlock);
                std::memcpy(b.p, swapBuf, kApmBlock);
                // The loop's own ++i wraps this to 0. Each swap puts a pair in order, so the
                // restarts come to an end, and the last pass has compared every pair for overlap.
                i = static_cast<uint32_t>(-1); // start the pass again
                break;
            }
        }
    }

    // Free entries in the gaps and after the last partition.
    uint64_t v = n ? ApmEntryView{entry(0)}.End() : 1;
    bool skipped = false;
    for (uint32_t i = 1; i < n; ++i) {
        const ApmEntryView cur{entry(i)};
        if (cur.First() != v) {
            if (n >= kApmMaxEntries) {
                if (!skipped) DL_PRINT(log, "WritePartitionTableEx: Skip empty partitions");
                skipped = true;
            } else {
                // Takes [1,64) and [100,200) as an example: v is 64, the second entry moves up one
                // place and a free entry [64,100) of 36 blocks goes in before it. The extra ++i
                // steps back onto the moved partition, so v becomes 200. Without it v would come
                // from the free entry and the same partition would be looked at again.
                std::memmove(entry(i + 1), entry(i), kApmBlock * (n - i));
                SetFreeEntry(entry(i), v, ApmEntryView{entry(i + 1)}.First());
                ++n;
                ++i;
            }
        }
        v = ApmEntryView{entry(i)}.End();
    }
    // The entries are in order and do not overlap, so checking the end of the last one covers them
    // all. On a truncated disk the limit is the truncated size.
    if (v > diskBlocks) {
        DL_PRINT(log, "WritePartitionTableEx: partition boundary 0x%x out of disk 0x%x", static_cast<unsigned>(v),
                 static_cast<unsigned>(diskBlocks));
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    if (v < diskBlocks) {
        if (n >= kApmMaxEntries)
            DL_PRINT(log, "WritePartitionTableEx: Skip last empty partition");
        else
            SetFreeEntry(entry(n++), v, diskBlocks);
    }

    // Every entry names the number of entries in the map; readers go through
    // that many blocks and refuse a map whose count runs past its entries.
    for (uint32_t k = 0; k < n; ++k) ApmEntryView{entry(k)}.Set32(4, n);
    SwapApmDriverMap(map);
    for (uint32_t k = 0; k < n; ++k) SwapApmEntry(entry(k));
    const uint64_t zero = 0;
    // Writes the whole area in one go, so the zeroed blocks behind the last entry also replace
    // what an older map had there.
    const api::status_t st = device->WriteBytes(&zero, map, kApmBytes, 0);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to write APT at sector 0. Error 0x%x", static_cast<unsigned>(st));
        return API_ERR(log, st);
    }
    DL_PRINT(log, "Apt partition table is updated successfully");
    return api::OK;
}

} // namespace

// Writes the tables without first asking the device to set the layout, picking the writer by
// partition style. The geometry is settled once here and handed down, so the steps below agree on
// sector size and disk size.
api::status_t WritePartitionTableEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                    const api::RWBlockGeometry* geometry, const DriveLayout* layout) {
    if (!device || !mm || !layout) return API_ERR(log, api::ERR_INVALIDARG);
    api::RWBlockGeometry geo;
    if (api::status_t st = QueryGeometry(device, log, geometry, &geo); st != api::OK) return st;
    switch (layout->PartitionStyle) {
    case PARTITION_STYLE_MBR: {
        BasicDriveLayout* basic = nullptr;
        api::status_t st = ConvertToBasicLayout(layout, mm, log, &basic, nullptr);
        if (st != api::OK) return st;
        st = SetDriveLayoutIn(device, mm, log, &geo, basic);
        // The converted list belongs to this function and is freed whether or not the write
        // succeeded.
        mm->Free(basic);
        return st;
    }
    case PARTITION_STYLE_GPT:
        return WriteGpt(device, mm, log, geo, layout);
    case PARTITION_STYLE_APT:
        return WriteApm(device, mm, log, geo, layout);
    default:
        DL_PRINT(log, "Unknown partition style %u", layout->PartitionStyle);
        return API_ERR(log, api::ERR_INVALIDARG);
    }
}

api::status_t SetDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                             const DriveLayout* layout) {
    if (!device || !mm || !layout) return API_ERR(log, api::ERR_INVALIDARG);
    api::RWBlockGeometry geo;
    if (api::status_t st = QueryGeometry(device, log, nullptr, &geo); st != api::OK) return st;
    return SetDriveLayoutEx(device, mm, log, &geo, layout);
}

// Takes one of two ways. If the disk has a hybrid MBR that matches a GPT layout, the GPT is
// written here and the MBR is renewed after it. Otherwise the device is asked to set the layout,
// and our own writer steps in where that is not enough.
api::status_t SetDriveLayoutEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                               const api::RWBlockGeometry* geometry, const DriveLayout* layout) {
    if (!device || !mm || !layout) return API_ERR(log, api::ERR_INVALIDARG);
    api::RWBlockGeometry geo;
    if (api::status_t st = QueryGeometry(device, log, geometry, &geo); st != api::OK) return st;

    if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
        ListHolder current{mm};
        if (ReadList(device, mm, log, geo, &current.list) == api::OK && current.list->PartitionCount == 4 &&
            layout->PartitionCount != 1 && IsHybridMbr(current.list, layout)) {
            // Remember which partition each slot of the hybrid MBR stands for.
            Guid ids[4] = {};
            // This must happen before anything is written, while the slots on the disk can still
            // be matched with the layout.
            for (uint32_t s = 0; s < 4; ++s) {
                const BasicPartitionEntry* slot = BasicEntry(current.list, s);
                if (slot->PartitionType == 0) continue;
                const uint64_t end = slot->StartingOffset + slot->PartitionLength;
                for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                    const PartitionEntry* e = LayoutEntry(layout, i);
                    // Ends are compared instead of starts because slot 0 begins at LBA 1, not at
                    // its partition. A system partition at 1 MiB with 100 MiB and a slot running
                    // from byte 512 both end at 101 MiB.
                    if (e->StartingOffset + e->PartitionLength == end) ids[s] = e->Gpt.PartitionId;
                }
            }
            api::status_t st = WritePartitionTableEx(device, mm, log, &geo, layout);
            if (st != api::OK) return st;
            // If the noted partitions no longer make a valid hybrid, for instance because one was
            // deleted from the layout, the MBR goes back to a purely protective one.
            if (CheckRetainedPartitions(layout, ids))
                return RetainHybridMbr(device, mm, log, &geo, layout, ids);
            return WriteProtectiveMbr(device, mm, log, &geo, current.list);
        }
    }

    uint64_t returned = 0;
    const api::status_t st = device->IoControl(api::RWIOCTL_SET_DRIVE_LAYOUT_EX, layout,
                                               DriveLayoutSize(layout->PartitionCount), nullptr, 0, &returned);
    // An Apple map or a layout with number gaps goes through our own writer whatever the device
    // answered, success included. For other layouts only ERR_NOTSUPPORTED leads there; any other
    // result is returned as it is.
    if (st == api::ERR_NOTSUPPORTED || layout->PartitionStyle == PARTITION_STYLE_APT || HasNumberGaps(layout))
        return WritePartitionTableEx(device, mm, log, &geo, layout);
    return st;
}

// Decides whether the ids can form a hybrid MBR: slot 0 must stand for a system partition and at
// least one of slots 1 to 3 for some partition. A zero id is an unused slot. An id that the layout
// lacks fails the whole set.
bool CheckRetainedPartitions(const DriveLayout* layout, const Guid ids[4]) {
    if (!layout || !ids || layout->PartitionCount == 0) return false;
    bool systemMark = false, mirrorMark = false;
    if (!IsZeroGuid(ids[0])) {
        const PartitionEntry* e = FindById(layout, ids[0]);
        if (!e) return false;
        (IsSystemType(e->Gpt.PartitionType) ? systemMark : mirrorMark) = true;
    }
    for (int j = 1; j < 4; ++j) {
        if (IsZeroGuid(ids[j])) continue;
        if (!FindById(layout, ids[j])) return false;
        mirrorMark = true;
    }
    // Only ids[0] can set systemMark. A system partition alone gives false, and so does an
    // ordinary partition in slot 0, however the other slots are filled.
    return systemMark && mirrorMark;
}

// Rewrites the four MBR slots to mirror the partitions named by ids, where ids[j] belongs to slot
// j. It reads the current MBR, clears outdated slots, fills the named ones and writes the list
// through SetDriveLayoutIn. It does not write the GPT, which SetDriveLayoutEx has done before
// calling it.
api::status_t RetainHybridMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                              const api::RWBlockGeometry* geometry, const DriveLayout* layout, const Guid ids[4]) {
    if (!device || !mm || !layout || !ids) return API_ERR(log, api::ERR_INVALIDARG);
    api::RWBlockGeometry geo;
    if (api::status_t st = QueryGeometry(device, log, geometry, &geo); st != api::OK) return st;
    if (layout->PartitionStyle == PARTITION_STYLE_MBR) return api::OK;
    if (layout->PartitionStyle != PARTITION_STYLE_GPT || layout->PartitionCount == 0 ||
        !CheckRetainedPartitions(layout, ids)) {
        DL_PRINT(log, "Unable to retain drive %d. Too many partitions or drive is partition style",
                 static_cast<int>(geo.DiskNumber));
        return API_ERR(log, api::ERR_INVALIDARG);
    }

    ListHolder current{mm};
    uint64_t size = BasicDriveLayoutSize(4);
    current.list = static_cast<BasicDriveLayout*>(mm->Alloc(size, api::MEM_ZERO));
    if (!current.list) return API_ERR(log, api::ERR_NOMEMORY);
    // The reader may free this block and allocate another, so it gets the holder's own pointer.
    // Take list from current.list only after the call.
    api::status_t st = GetBasicDriveLayoutEx(device, mm, log, &geo, &current.list, &size);
    if (st != api::OK) return API_ERR(log, st);
    BasicDriveLayout* list = current.list;
    if (list->PartitionCount < 4) {
        // An MBR that could not be read gives an empty list; the slots are
        // filled in below.
        if (size < BasicDriveLayoutSize(4)) {
            auto* grown = static_cast<BasicDriveLayout*>(mm->Alloc(BasicDriveLayoutSize(4), api::MEM_ZERO));
            if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
            std::memcpy(grown, list, BasicDriveLayoutSize(list->PartitionCount));
            mm->Free(list);
            // Both pointers have to move together, or the holder would free the old block a second
            // time and lose the new one.
            current.list = list = grown;
        }
        // Slots past the old count may hold leftovers, and the loops below read all four, so they
        // are cleared before the count is raised.
        for (uint32_t s = list->PartitionCount; s < 4; ++s) std::memset(BasicEntry(list, s), 0, BASIC_ENTRY_SIZE);
        list->PartitionCount = 4;
    }

    bool changed = false;
    // Slots that no longer mirror a partition are cleared.
    for (uint32_t s = 0; s < 4; ++s) {
        BasicPartitionEntry* item = BasicEntry(list, s);
        if (item->PartitionType == 0) continue;
        bool mirrored = false;
        for (uint32_t i = 0; i < layout->PartitionCount && !mirrored; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            // Start and length must both match. A slot 0 that begins at LBA 1 normally matches no
            // partition and is cleared here, which does no harm because the next loop fills it
            // from ids[0]. The clearing must therefore come first.
            mirrored = IsEntryUsed(e) && e->StartingOffset == item->StartingOffset &&
                       e->PartitionLength == item->PartitionLength;
        }
        if (!mirrored) {
            std::memset(item, 0, sizeof(*item));
            // Set after the memset, which would clear the mark again.
            item->RewritePartition = 1;
            changed = true;
        }
    }
    for (uint32_t j = 0; j < 4; ++j) {
        if (IsZeroGuid(ids[j])) continue;
        const PartitionEntry* e = FindById(layout, ids[j]);
        if (!e) continue;
        BasicPartitionEntry* item = BasicEntry(list, j);
        std::memset(item, 0, sizeof(*item));
        if (j == 0) { // slot 0 covers LBA 1 up to the end of the system partition
            item->StartingOffset = geo.BytesPerSector;
            // The length is reduced by the sector the slot skips. With 512-byte sectors and a
            // system partition at 1048576 of 104857600 bytes, the slot starts at 512 and has
            // 105905664 bytes, ending at 105906176 like the partition.
            item->PartitionLength = e->StartingOffset + e->PartitionLength - geo.BytesPerSector;
            item->HiddenSectors = 1;
            item->PartitionType = MBR_TYPE_GPT_PROTECTIVE;
        } else {
            item->StartingOffset = e->StartingOffset;
            item->PartitionLength = e->PartitionLength;
            // Every mirrored slot gets this one type, whatever the GPT type of its partition.
            item->PartitionType = MBR_TYPE_MIRRORED;
        }
        item->PartitionNumber = e->PartitionNumber;
        item->RewritePartition = 1;
        changed = true;
    }
    if (!changed) return api::OK;

    PrintBasicDriveLayout(list, log, geo.DiskNumber, geo.BytesPerSector);
    st = SetDriveLayoutIn(device, mm, log, &geo, list);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x", static_cast<int>(geo.DiskNumber),
                 static_cast<unsigned>(st));
        return st;
    }
    DL_PRINT(log, "Disk %d has been retained successfully", static_cast<int>(geo.DiskNumber));
    return api::OK;
}

// Turns a hybrid MBR back into a protective one and leaves the GPT alone. The layout serves only
// for comparison: unless the MBR on the disk is a hybrid that matches it, nothing is written and
// the call fails with ERR_INVALIDARG.
api::status_t UnretainHybridMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                const api::RWBlockGeometry* geometry, const DriveLayout* layout) {
    if (!device || !mm || !layout) return API_ERR(log, api::ERR_INVALIDARG);
    api::RWBlockGeometry geo;
    if (api::status_t st = QueryGeometry(device, log, geometry, &geo); st != api::OK) return st;
    ListHolder current{mm};
    if (api::status_t st = ReadList(device, mm, log, geo, &current.list); st != api::OK) return API_ERR(log, st);
    if (layout->PartitionStyle == PARTITION_STYLE_GPT && current.list->PartitionCount == 4 &&
        layout->PartitionCount != 1 && IsHybridMbr(current.list, layout)) {
        if (api::status_t st = WriteProtectiveMbr(device, mm, log, &geo, current.list); st != api::OK) return st;
        DL_PRINT(log, "Disk %d has been unretained successfully", static_cast<int>(geo.DiskNumber));
        return api::OK;
    }
    DL_PRINT(log, "Unable to unretain drive %d. Disk is not GPT or retained GPT.", static_cast<int>(geo.DiskNumber));
    return API_ERR(log, api::ERR_INVALIDARG);
}

} // namespace fdisk
