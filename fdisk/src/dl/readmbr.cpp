// Reading the MBR and its chain of extended boot records.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

constexpr uint64_t kSector = 512;           // MBR and EBR sectors, whatever the sector size
// Nothing records which sectors were already visited, so this bound is what ends a chain whose
// links lead back to an earlier table. Reaching it is no error: the entries found so far are kept.
constexpr uint32_t kMaxTableSectors = 128;  // the walk stops after this many
constexpr uint64_t kDefaultBasicSize = 1032; // header and 32 items
constexpr uint64_t kMinBasicSize = 40;       // header and one item

bool IsExtended(uint8_t type) {
    return type == MBR_TYPE_EXTENDED || type == MBR_TYPE_EXTENDED_LBA;
}

// start <= D and start + length <= 2 x D, without overflow.
bool FitsDisk(uint64_t start, uint64_t length, uint64_t disk) {
    // With disk = 100, start 60 and length 120 pass, since the end at 180 is 80 past the disk;
    // length 150 fails, since 110 is more than 100. The subtraction is reached only when end
    // exceeds disk, so it cannot wrap.
    if (start > disk) return false;
    const uint64_t end = start + length;
    return end <= disk || end - disk <= disk;
}

// Frees *list and puts a new block of size bytes in its place.
api::status_t Replace(api::IMemoryManager* mm, api::ILog* log, BasicDriveLayout** list, uint64_t* cur,
                      uint64_t size) {
    // The old block goes first, so its contents are lost. When the allocation fails, *list is null
    // and *cur is 0, a pair that can still be handed back to the caller.
    if (*list) mm->Free(*list);
    *list = static_cast<BasicDriveLayout*>(mm->Alloc(size, api::MEM_ZERO));
    *cur = *list ? size : 0;
    return *list ? api::OK : API_ERR(log, api::ERR_NOMEMORY);
}

} // namespace

api::status_t GetBasicDriveLayout(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                  BasicDriveLayout** list, uint64_t* size) {
    if (!device || !mm || !list || !size) return API_ERR(log, api::ERR_INVALIDARG);
    return GetBasicDriveLayoutEx(device, mm, log, nullptr, list, size);
}

// Asks the device for its list first and walks the tables itself when that fails. *list must be
// null or a block from mm, because it may be freed and replaced here; the caller owns whatever
// *list holds on return, after an error too.
api::status_t GetBasicDriveLayoutEx(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                                    const api::RWBlockGeometry* geometry, BasicDriveLayout** list,
                                    uint64_t* size) {
    if (!device || !mm || !list) return API_ERR(log, api::ERR_INVALIDARG);
    // Without size the length of a caller's buffer is unknown, so it counts as 0 and the check
    // below replaces the buffer.
    uint64_t cur = (*list && size) ? *size : 0;
    // Keeps the caller's references in step with the buffer on every way out.
    struct Publish {
        BasicDriveLayout** list;
        uint64_t* size;
        BasicDriveLayout** buf;
        uint64_t* cur;
        ~Publish() {
            *list = *buf;
            if (size) *size = *cur;
        }
    };
    // All later code works on buf and cur. They are declared before publish, so they still exist
    // when its destructor copies them out.
    BasicDriveLayout* buf = *list;
    Publish publish{list, size, &buf, &cur};

    if (!buf || cur < kMinBasicSize) {
        if (api::status_t st = Replace(mm, log, &buf, &cur, kDefaultBasicSize); st != api::OK) return st;
    }

    // The device may answer with its own list.
    uint64_t returned = 0;
    api::status_t st = device->IoControl(api::RWIOCTL_GET_DRIVE_LAYOUT, nullptr, 0, buf, cur, &returned);
    while (st == api::ERR_BUFFERTOOSMALL) {
        // 8200 is 8 + 256 x 32 bytes, a header and 256 items; from there the size doubles to
        // 16400, 32800 and so on until the device stops asking for more or an allocation fails.
        const uint64_t next = cur <= kDefaultBasicSize ? 8200 : cur * 2;
        if (api::status_t a = Replace(mm, log, &buf, &cur, next); a != api::OK) return a;
        returned = 0;
        st = device->IoControl(api::RWIOCTL_GET_DRIVE_LAYOUT, nullptr, 0, buf, cur, &returned);
    }
    if (st == api::ERR_MOREDATA && returned >= BASIC_LAYOUT_HEADER_SIZE) {
        // At least the header has arrived, so PartitionCount gives the size for one more try. It
        // has to be read before Replace frees the block that holds it.
        const uint64_t next = BasicDriveLayoutSize(buf->PartitionCount);
        if (api::status_t a = Replace(mm, log, &buf, &cur, next); a != api::OK) return a;
        st = device->IoControl(api::RWIOCTL_GET_DRIVE_LAYOUT, nullptr, 0, buf, cur, &returned);
    }
    if (st == api::OK) return api::OK;

    // Our own reading.
    if (cur < kMinBasicSize) {
        if (api::status_t a = Replace(mm, log, &buf, &cur, kDefaultBasicSize); a != api::OK) return a;
    }
    // A failed request may have left data in the buffer, so the list starts over from an empty
    // header.
    buf->PartitionCount = 0;
    buf->Signature = 0;
    uint64_t capacity = (cur - BASIC_LAYOUT_HEADER_SIZE) / BASIC_ENTRY_SIZE;

    api::RWBlockGeometry geo{};
    if (geometry) {
        geo = *geometry;
    } else {
        st = device->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &geo, sizeof(geo), &returned);
        if (st != api::OK) return API_ERR(log, st);
    }
    const uint32_t shift = SectorShift(geo.BytesPerSector);
    const uint64_t disk = geo.TotalSectors << shift;

    api::CMemBlock sectorBlock(mm);
    if (!sectorBlock.Alloc(kSector)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* sector = sectorBlock.Get();

    auto append = [&](BasicPartitionEntry** out) -> api::status_t {
        if (buf->PartitionCount >= capacity) {
            // Rounds to a multiple of four that is always above the current count: 32 items grow
            // to 40, 1 item to 8.
            const uint64_t newCapacity = (static_cast<uint64_t>(buf->PartitionCount) + 8) / 4 * 4;
            const uint64_t newSize = BasicDriveLayoutSize(newCapacity);
            auto* grown = static_cast<BasicDriveLayout*>(mm->Alloc(newSize, api::MEM_ZERO));
            if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
            std::memcpy(grown, buf, BasicDriveLayoutSize(buf->PartitionCount));
            mm->Free(buf);
            buf = grown;
            cur = newSize;
            capacity = newCapacity;
        }
        *out = BasicEntry(buf, buf->PartitionCount++);
        // The slot may hold leftovers from the caller or from a failed device request, so it is
        // cleared before use.
        std::memset(*out, 0, sizeof(BasicPartitionEntry));
        return api::OK;
    };

    uint64_t o = 0;       // offset of the table sector
    uint64_t extBase = 0; // start of the first extended partition
    uint32_t number = 0;
    bool allEmpty = true, firstValid = false;
    bool ended = false;   // stopped on something other than the chain's end
    uint32_t endedAt = 0; // index of the sector it stopped on
    api::status_t code = api::OK;

    for (uint32_t k = 0; k < kMaxTableSectors && !ended; ++k) {
        // A break in the slot loop leaves that loop alone; ended carries the stop to the outer
        // one. endedAt decides what survives: a stop at index 0 discards the list, a later one
        // keeps it.
        auto stop = [&](api::status_t c) {
            ended = true;
            endedAt = k;
            code = c;
        };
        st = device->ReadBytes(&o, sector, kSector, 0);
        if (st != api::OK) {
            DL_PRINT(log, "Read offset bytes 0x%x error 0x%x", static_cast<unsigned>(o), static_cast<unsigned>(st));
            stop(st);
            break;
        }
        if (sector[510] != 0x55 || sector[511] != 0xAA) {
            stop(api::OK);
            break;
        }
        if (k == 0) {
            if (sector[446 + 4] == MBR_TYPE_DISK_OVERLAY) {
                const uint64_t real = kSector; // the arithmetic keeps o = 0
                // The second sector replaces the first in the buffer, so the signature and slots
                // below come from it, while starts are still counted from the beginning of the
                // disk.
                st = device->ReadBytes(&real, sector, kSector, 0);
                if (st != api::OK) {
                    DL_PRINT(log, "Read offset bytes 0x%x error 0x%x", static_cast<unsigned>(real),
                             static_cast<unsigned>(st));
                    stop(st);
                    break;
                }
                if (sector[510] != 0x55 || sector[511] != 0xAA) {
                    stop(api::OK);
                    break;
                }
            }
            buf->Signature = api::GetLe32(sector + 440);
            firstValid = true;
        }

        bool hasExtended = false;
        uint64_t next = 0;
        for (uint32_t s = 0; s < 4; ++s) {
            const uint8_t* slot = sector + 446 + 16 * s;
            const uint8_t type = slot[4];
            const uint32_t lba = api::GetLe32(slot + 8);
            const uint32_t count = api::GetLe32(slot + 12);
            const uint64_t start = static_cast<uint64_t>(lba) << shift;
            const uint64_t length = static_cast<uint64_t>(count) << shift;
            // One slot that does not fit discards the whole list when it is in the first table. A
            // protective entry at LBA 1 is exempt, since its count may be 0xFFFFFFFF whatever the
            // disk's size.
            if (k == 0 && type != 0 && !(lba == 1 && type == MBR_TYPE_GPT_PROTECTIVE) &&
                !FitsDisk(start, length, disk)) {
                stop(api::OK);
                break;
            }
            const bool extended = IsExtended(type);
            // A logical partition lies on the disk like a primary one; one that
            // does not ends the chain with what came before kept.
            if (k > 0 && type != 0 && !extended && !FitsDisk(start + o, length, disk)) {
                DL_PRINT(log, "Logical partition in slot %u of the table at 0x%llx lies beyond the disk", s,
                         static_cast<unsigned long long>(o));
                stop(api::OK);
                break;
            }
            if (extended) {
                if (hasExtended) {
                    stop(api::OK);
                    break;
                }
                hasExtended = true;
                // Links count from the first extended partition, logical starts from the table
                // they stand in. With that partition at LBA 2048 and a link of 4096, the next
                // table is at LBA 6144, and a logical start of 63 there means LBA 6207. In the
                // first table both bases are 0.
                next = start + extBase;
            }
            if (lba != 0 && count != 0) allEmpty = false;

            // Empty slots get an item too, so slot s of the first table is at index s and a table
            // read to its end adds four items.
            BasicPartitionEntry* item = nullptr;
            if (api::status_t a = append(&item); a != api::OK) return a;
            item->PartitionType = type;
            if (type == 0) continue;
            item->BootIndicator = (slot[0] & 0x80) ? 1 : 0;
            item->PartitionLength = length;
            item->HiddenSectors = lba;
            if (extended) {
                item->StartingOffset = start + extBase;
            } else {
                item->StartingOffset = start + o;
                // Numbers run on from table to table and skip empty slots and extended partitions,
                // whose items keep number 0.
                item->PartitionNumber = ++number;
                item->RecognizedPartition = 1;
            }
        }
        if (ended || !hasExtended) break;
        o = next;
        if (k == 0) extBase = next;
    }

    if (ended && endedAt == 0) {
        // Nothing usable in the first sector: an empty list, or the whole
        // disk of a removable medium that holds a boot sector.
        if (cur < kMinBasicSize) {
            if (api::status_t a = Replace(mm, log, &buf, &cur, kMinBasicSize); a != api::OK) return a;
        }
        std::memset(buf, 0, BasicDriveLayoutSize(1));
        // The slot that stopped the walk was not yet counted in allEmpty, so boot code that merely
        // lies where a table would be can still pass this test.
        if (firstValid && allEmpty && geo.MediaType == api::MEDIA_REMOVABLE &&
            (sector[0] == 0xE9 || sector[0] == 0xEB) && geo.TotalSectors != 0) {
            buf->PartitionCount = 1;
            buf->Signature = 1;
            BasicPartitionEntry* item = BasicEntry(buf, 0);
            item->StartingOffset = 0;
            item->PartitionLength = disk;
            item->PartitionType = MBR_TYPE_WHOLE_DISK;
            item->RecognizedPartition = 1;
        }
    }
    // A malformed table gives OK with whatever was kept; a failed read gives the device's error,
    // and the list read before it is still handed back.
    return code;
}

} // namespace fdisk
