// Writing the MBR and its extended boot records from a basic layout, and the
// protective MBR of a GPT disk.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

// Writes a basic partition list into the table sectors of a disk. SetBasicDriveLayout fetches the
// geometry and calls SetDriveLayoutIn, which first offers the list to the device and edits the
// sectors itself only when the device does not support that request. It takes four entries per
// sector and follows the extended entry of one sector to the next, with PutSlot and PutChs
// encoding single slots. WriteProtectiveMbr builds a list with one entry in use and sends it down
// the same path.
constexpr uint64_t kSector = 512; // table sectors are 512 bytes whatever the sector size
constexpr uint32_t kSlots = 446;

// Cylinder, head and sector limits of the CHS fields of a slot.
struct Chs {
    uint32_t cylinders; // highest cylinder + 1
    uint64_t perCylinder;
    uint32_t perTrack;
};

Chs ChsLimits(const api::RWBlockGeometry& geo) {
    Chs c;
    // A slot has ten bits for the cylinder, so 1024 is the most that can be numbered; a count of 0
    // gets the same limit.
    c.cylinders = (geo.Cylinders == 0 || geo.Cylinders > 1023) ? 1024 : static_cast<uint32_t>(geo.Cylinders);
    c.perTrack = geo.SectorsPerTrack;
    c.perCylinder = static_cast<uint64_t>(geo.TracksPerCylinder) * geo.SectorsPerTrack;
    if (c.perTrack == 0 || c.perCylinder == 0) {
        // A device without a CHS geometry: the usual translation of 255 heads
        // of 63 sectors keeps the arithmetic defined.
        c.perTrack = 63;
        c.perCylinder = 255 * 63;
    }
    return c;
}

// The three CHS bytes of an absolute sector number; only the cylinder is
// clamped.
void PutChs(uint8_t* p, uint32_t sector, const Chs& g) {
    // With 255 heads of 63 sectors, sector 2048 gives cylinder 0, head 32 and sector 33, as
    // sectors count from 1.
    uint64_t c = sector / g.perCylinder;
    const uint64_t r = sector % g.perCylinder;
    if (c >= g.cylinders) c = g.cylinders - 1;
    const uint64_t head = r / g.perTrack;
    const uint64_t sec = r % g.perTrack + 1;
    p[0] = static_cast<uint8_t>(head);
    // Bits 8 and 9 of the cylinder share this byte with the sector: cylinder 1023 with sector 63
    // gives 0xFF here and 0xFF below.
    p[1] = static_cast<uint8_t>((sec & 0x3F) | ((c >> 2) & 0xC0));
    p[2] = static_cast<uint8_t>(c & 0xFF);
}

void PutSlot(uint8_t* slot, const BasicPartitionEntry* item, uint64_t base, uint32_t shift, const Chs& g) {
    std::memset(slot, 0, 16);
    if (item->PartitionType == 0) return;
    slot[0] = item->BootIndicator ? 0x80 : 0;
    slot[4] = item->PartitionType;
    // The start counts from base, so base must not lie beyond StartingOffset, or the unsigned
    // difference wraps.
    const uint32_t lba = static_cast<uint32_t>((item->StartingOffset - base) >> shift);
    const uint32_t count = static_cast<uint32_t>(item->PartitionLength >> shift);
    api::PutLe32(slot + 8, lba);
    api::PutLe32(slot + 12, count);
    // The CHS fields count from the start of the disk, so base plays no part here.
    const uint32_t s = static_cast<uint32_t>(item->StartingOffset >> shift);
    PutChs(slot + 1, s, g);
    PutChs(slot + 5, s + count - 1, g);
}

} // namespace

api::status_t SetBasicDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                  const BasicDriveLayout* basic) {
    if (!device || !mm || !basic) return API_ERR(log, api::ERR_INVALIDARG);
    api::RWBlockGeometry geo;
    if (api::status_t st = QueryGeometry(device, log, nullptr, &geo); st != api::OK) return st;
    return SetDriveLayoutIn(device, mm, log, &geo, basic);
}

api::status_t SetDriveLayoutIn(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                               const api::RWBlockGeometry* geometry, const BasicDriveLayout* basic) {
    if (!device || !mm || !basic) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t returned = 0;
    api::status_t st = device->IoControl(api::RWIOCTL_SET_DRIVE_LAYOUT, basic,
                                         BasicDriveLayoutSize(basic->PartitionCount), nullptr, 0, &returned);
    // Success and other errors both end here; only an unsupported request leads to the manual path
    // below.
    if (st != api::ERR_NOTSUPPORTED) return st;

    if (basic->PartitionCount == 1) {
        const BasicPartitionEntry* only = BasicEntry(basic, 0);
        // A single entry at offset 0 without hidden sectors passes only with a partition number,
        // the whole-disk type and no boot flag.
        if (only->StartingOffset == 0 && only->HiddenSectors == 0 &&
            (only->PartitionNumber == 0 || only->BootIndicator != 0 || only->PartitionType != MBR_TYPE_WHOLE_DISK))
            return API_ERR(log, api::ERR_INVALIDARG);
    }

    api::RWBlockGeometry geo;
    if ((st = QueryGeometry(device, log, geometry, &geo)) != api::OK) return st;
    const uint32_t shift = SectorShift(geo.BytesPerSector);
    const Chs chs = ChsLimits(geo);

    api::CMemBlock block(mm);
    if (!block.Alloc(kSector)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* sector = block.Get();

    // With a disk overlay in slot 0 the MBR lives in sector 1.
    uint64_t firstAt = 0;
    const uint64_t zero = 0;
    // A failed read is not reported here; the loop reads again and returns the error.
    if (device->ReadBytes(&zero, sector, kSector, 0) == api::OK && sector[kSlots + 4] == MBR_TYPE_DISK_OVERLAY)
        firstAt = kSector;

    // Stays 0 for the first table even when that is read from byte 512, so its slots still count
    // from the start of the disk.
    uint64_t at = 0;      // offset of the table sector for the arithmetic
    uint64_t extBase = 0; // start of the first extended partition
    // Entry i belongs to slot i % 4 of table i / 4: six entries fill table 0 and slots 0 and 1 of
    // table 1.
    for (uint32_t k = 0; 4ull * k < basic->PartitionCount; ++k) {
        const uint64_t ioAt = k == 0 ? firstAt : at;
        // Reading first keeps the boot code and the slots whose entries lack the RewritePartition
        // flag.
        st = device->ReadBytes(&ioAt, sector, kSector, 0);
        if (st != api::OK) {
            DL_PRINT(log, "Read bytes offset 0x%x error 0x%x", static_cast<unsigned>(ioAt), static_cast<unsigned>(st));
            return API_ERR(log, st);
        }
        bool changed = false;
        if (sector[510] != 0x55 || sector[511] != 0xAA) {
            sector[510] = 0x55;
            sector[511] = 0xAA;
            changed = true;
        }
        // Only the first table carries the disk signature.
        if (k == 0 && api::GetLe32(sector + 440) != basic->Signature) {
            api::PutLe32(sector + 440, basic->Signature);
            changed = true;
        }
        bool hasNext = false;
        uint64_t next = 0;
        for (uint32_t s = 0; s < 4 && 4ull * k + s < basic->PartitionCount; ++s) {
            const BasicPartitionEntry* item = BasicEntry(basic, 4 * k + s);
            const bool extended = IsExtendedType(item->PartitionType);
            if (item->RewritePartition) {
                // A link to the next EBR counts from the first extended partition.
                const uint64_t base = (k > 0 && extended) ? extBase : at;
                PutSlot(sector + kSlots + 16 * s, item, base, shift, chs);
                changed = true;
            }
            // Looked at even when the slot is not rewritten, since the way to the next table
            // depends on it.
            if (extended) {
                hasNext = true;
                next = item->StartingOffset;
            }
        }
        if (changed) {
            st = device->WriteBytes(&ioAt, sector, kSector, 0);
            if (st != api::OK) {
                DL_PRINT(log, "Write offset 0x%x error 0x%x", static_cast<unsigned>(ioAt), static_cast<unsigned>(st));
                return API_ERR(log, st);
            }
            // The sector is already written at this point, so a failure is only logged.
            if (device->IoControl(api::RWIOCTL_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned) != api::OK)
                DL_PRINT(log, "Unable to update disk %d properties.", static_cast<int>(geo.DiskNumber));
        }
        // Entries that follow a table without an extended entry are not written.
        if (!hasNext) break;
        if (k == 0) extBase = next;
        at = next;
    }
    DL_PRINT(log, "Mbr: partition table is updated successfully");
    return api::OK;
}

api::status_t WriteProtectiveMbr(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                 const api::RWBlockGeometry* geometry, const BasicDriveLayout* basic) {
    if (!device || !mm || !geometry) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t have = basic ? basic->PartitionCount : 0;
    // At least four entries, so that each slot of the MBR is rewritten; basic may be null.
    const uint32_t count = have < 4 ? 4 : have;
    api::CMemBlock block(mm);
    if (!block.Alloc(BasicDriveLayoutSize(count), api::MEM_ZERO)) return API_ERR(log, api::ERR_NOMEMORY);
    auto* list = reinterpret_cast<BasicDriveLayout*>(block.Get());
    if (basic) std::memcpy(list, basic, BasicDriveLayoutSize(have));
    list->PartitionCount = count;
    for (uint32_t s = 0; s < 4; ++s) {
        BasicPartitionEntry* item = BasicEntry(list, s);
        std::memset(item, 0, sizeof(*item));
        // Type 0 together with this flag makes PutSlot clear the slot.
        item->RewritePartition = 1;
    }
    BasicPartitionEntry* slot0 = BasicEntry(list, 0);
    slot0->StartingOffset = geometry->BytesPerSector;
    // PutSlot shifts this back to a sector count of 0xFFFFFFFF, whatever the real size of the
    // disk.
    slot0->PartitionLength = 0xFFFFFFFFull << PowerShift(geometry->BytesPerSector);
    slot0->HiddenSectors = 1;
    slot0->PartitionNumber = 1;
    slot0->PartitionType = MBR_TYPE_GPT_PROTECTIVE;

    const api::status_t st = SetDriveLayoutIn(device, mm, log, geometry, list);
    if (st != api::OK) {
        DL_PRINT(log, "Unable to write protective mbr. Error 0x%x", static_cast<unsigned>(st));
        return st;
    }
    DL_PRINT(log, "Update/Create protective mbr for disk %u", geometry->DiskNumber);
    return api::OK;
}

} // namespace fdisk
