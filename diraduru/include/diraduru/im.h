// The image library's front door: the formats table, the disk factory and
// the entry points that open and create images.
#pragma once
#include <cstdint>
#include "diraduru/imagedisk.h"
#include "diraduru/imfile.h"

namespace diraduru {

class ImDisk;

// Geometry routine of a format: (sectors, per-format area) -> C/H/S.
using ImGeometryFn = void (*)(uint64_t sectors, const uint8_t* formatArea, uint64_t* cylinders, uint32_t* heads,
                              uint32_t* sectorsPerTrack);

struct ImVendorRow {
    uint64_t id;
    ImGeometryFn geometry;
    uint64_t flags;
    uint64_t sizeLimit; // sectors
    char name[40];
};

// The eight formats in probing order.
inline constexpr uint32_t IM_VENDOR_ROWS = 8;
extern const ImVendorRow ImVendorTable[IM_VENDOR_ROWS];

// The empty disk object of a format; null for an unknown id or without memory.
ImDisk* CreateDiskObject(uint32_t id, const ImInterfaces* services);

api::status_t OpenVirtualDisk(const ImInterfaces* services, uint32_t mask, const char* path, uint32_t flags,
                              const char* password, uint32_t passwordLength, ImageDisk** disk);
api::status_t OpenDiskAs(const ImInterfaces* services, ImageDisk** disk, uint32_t id, IMultiPartFile* file,
                         uint32_t flags, const char* password, uint32_t passwordLength);
// The first image file of a disk, with the file mode the open flags ask for.
api::status_t OpenDiskFile(const ImInterfaces* services, const char* path, uint32_t flags, IMultiPartFile** file);
api::status_t CreateVirtualDisk(const ImInterfaces* services, const char* path, const char* password,
                                uint32_t passwordLength, uint32_t id, uint32_t flags, const ImCreateParams* params,
                                ImageDisk* parent, ImageDisk** disk);

uint32_t GetVendorByExtension(const char* path);
const char* GetVendorName(uint32_t id);
void GetVendorLimits(uint32_t id, uint64_t* flags, uint64_t* limit);
void GetVendorLimitsFor(uint32_t id, const ImCreateParams* params, uint64_t* flags, uint64_t* limit);
void GetVendorGeometry(uint32_t id, const ImCreateParams* params, ImageDisk* disk, uint64_t* cylinders,
                       uint32_t* heads, uint32_t* sectorsPerTrack);
void DumpCreationInfo(api::IMemoryManager* mm, api::ILog* log, const void* reserved, const ImCreateParams* params);

// The file mode for open flags: 0x500 read only or 0x300, plus 0x400 for
// 0x40, 0x800 for 0x80 and 0x200000 for 0x2000.
uint32_t ImFileModeFromFlags(uint32_t flags);

} // namespace diraduru
