// The engine's command entry points and the in-place conversion core.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/rwblock.h"
#include "api/status.h"

namespace VORN {
class CFileSystem;
}

namespace ite {
class UFileTree;
class CProtectedRWBlock;

// Converts the volume the tree was bound to (raw device) in place. The
// conversion overlay is handed out through overlay (also on failure) and
// must outlive the tree.
api::status_t ConvertFS(UFileTree* tree, api::IDeviceRWBlock* raw, uint64_t reserved, uint64_t sectorCount,
                        uint64_t targetType, uint32_t clusterSize, uint8_t labelEncoding, const void* label,
                        const void* formatOptions, api::IDeviceRWBlock* tmp, uint64_t flags, uint8_t excludeEncoding,
                        const void* excludeList, CProtectedRWBlock** overlay);

// 0, ERR 0xA0001031 when a FAT target cannot hold a file, or a user break
// for encrypted NTFS files.
api::status_t CheckTargetLimits(UFileTree* tree, uint64_t targetType, bool force);
bool IsWindowsFsType(uint64_t type);
uint64_t ReduceCapabilities(uint64_t mask, const void* a, const void* b);

} // namespace ite

api::status_t ITE_ConvertFs(api::IInterface* registry, api::IDeviceRWBlock* device, uint64_t targetType,
                            uint32_t clusterSize, uint8_t labelEncoding, const void* label, const void* formatOptions,
                            uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t excludeEncoding, const void* excludeList);

// Copies the files of a source (a device, or a file system the caller has
// mounted; exactly one) to a target (likewise): the tree is re-created on a
// target device, or created in the mounted target file system, or, with the
// policy field 0x300 all set, the mounted target is synchronised with the
// source; then the data clusters are copied. The caller's file systems stay
// mounted. Sub-paths and the include list select what is created.
api::status_t ITE_CopyFiles(api::IInterface* registry, api::IDeviceRWBlock* sourceDevice, VORN::CFileSystem* sourceFs,
                            api::IDeviceRWBlock* targetDevice, VORN::CFileSystem* targetFs, api::IDeviceRWBlock* tmp,
                            uint64_t flags, uint8_t encoding, const void* excludeList, const void* sourceSub,
                            const void* targetSub, const void* includeList);

// Copies the source's files to a new volume of the source's type formatted
// over the first firstSectors sectors of target, grows it over the whole
// target and copies the rest there.
api::status_t ITE_CopyMigrateOs(api::IInterface* registry, api::IDeviceRWBlock* source, api::IDeviceRWBlock* target,
                                api::IDeviceRWBlock* tmp, uint64_t flags, uint8_t encoding, const void* excludeList,
                                uint64_t firstSectors, const void* includeList);

// Resets the journal of the volume on device (0xA0001020 on a read-only device).
api::status_t UClearJournal(api::IInterface* registry, api::IDeviceRWBlock* device);

// Grows the volume on target over the volume on source, which begins at
// sector offset of target, to size sectors and takes its files into folder.
api::status_t ITE_MergeFs(api::IInterface* registry, api::IDeviceRWBlock* target, api::IDeviceRWBlock* source,
                          uint64_t offset, uint64_t size, uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t encoding,
                          const void* folder, const void* excludeList);
// Shrinks the volume on device to size1 sectors and makes a second volume of
// its type at offset2 (size2 sectors) for the objects of the path list.
api::status_t ITE_SplitFs(api::IInterface* registry, api::IDeviceRWBlock* device, uint64_t size1, uint64_t offset2,
                          uint64_t size2, uint64_t flags, api::IDeviceRWBlock* tmp, uint8_t encoding,
                          const void* pathList, const void* excludeList);
