// exFAT formatter: an empty exFAT volume, or a TexFAT one with two FATs and
// two allocation bitmaps, and the cluster sizes a volume of a given size allows.
#pragma once
#include <cstddef>
#include <cstdint>
#include "api/message.h"
#include "api/rwblock.h"
#include "api/strings.h"
#include "api/time.h"
#include "fslib/maintenance.h"

namespace VORN {

// The format front end's option record as exFAT reads it.
struct ExFatFormatOptions {
    uint32_t serial;          // used when idLength is 4
    uint8_t reserved1[12];
    uint8_t idLength;         // 0: a random serial; 4: serial; anything else is refused
    uint8_t reserved2[7];
    uint64_t partitionOffset; // in volume sectors
    uint32_t alignment;       // bytes; bits 20-31 give the allocation unit in MiB; non-zero makes misalignment an error
    uint8_t texFat;           // two FATs and two bitmaps
    uint8_t bcFat;            // the main boot sector is named BCFAT
    uint8_t eraseBlock;       // the allocation unit is written as the OEM erase-block size
    uint8_t reserved3;
};
static_assert(offsetof(ExFatFormatOptions, idLength) == 16 && offsetof(ExFatFormatOptions, partitionOffset) == 24 &&
              offsetof(ExFatFormatOptions, alignment) == 32 && offsetof(ExFatFormatOptions, eraseBlock) == 38);

struct ExFatGeometry {
    uint32_t clusterCount;
    uint32_t fatOffset;
    uint32_t fatLength;
    uint32_t heapOffset;
};

// The layout of a volume of sectors sectors (partition offset and allocation
// unit as the heap's disk alignment); false when no cluster count fits.
bool ExFatLayout(uint64_t sectors, uint64_t partitionOffset, uint64_t allocationUnit, uint32_t clusterShift,
                 uint32_t fatCount, uint32_t sectorShift, ExFatGeometry* out);

// The standard compressed upcase table: 5836 bytes, checksum 0xE619D30D.
inline constexpr uint32_t EXFAT_UPCASE_BYTES = 5836;
inline constexpr uint32_t EXFAT_UPCASE_CHECKSUM = 0xE619D30D;
void BuildExFatUpcaseTable(uint8_t out[EXFAT_UPCASE_BYTES]);

// Label units: below 0x20, " * / : < > ? \ | fail, and in strict mode also + , . ; = [ ].
bool ExFatLabelCharsValid(const uint16_t* units, uint32_t count, bool strict);

bool QueryExFatFormat(uint64_t sectors, uint32_t sectorSize, const ExFatFormatOptions* options, api::IMessage* sink,
                      FsFormatLimits* limits);

api::status_t FormatExFat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea* badAreas, const ExFatFormatOptions* options);

} // namespace VORN
