// Loading an HFS+ volume's header together with its journal: the journal is
// opened, replayed on a writable device (then the header is read again),
// started and, when asked, activated; the read-only fallbacks are decided
// here.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "fslib/hfsformat.h"
#include "fslib/hfsheader.h"
#include "fslib/hfsjournal.h"

namespace VORN {

// Mount flags read by the HFS+ volume.
inline constexpr uint64_t HFS_MOUNT_HEADER_FREE_COUNT = 1ull << 26;
inline constexpr uint64_t HFS_MOUNT_JOURNAL = 1ull << 29;
inline constexpr uint64_t HFS_MOUNT_READ_ONLY = 1ull << 30;

// Mount-state values.
inline constexpr uint32_t HFS_MS_JOURNAL_ACTIVE = 0x1;
inline constexpr uint32_t HFS_MS_JOURNAL_REPLAYED = 0x2;
inline constexpr uint32_t HFS_MS_JOURNAL_NOT_EMPTY = 0x4;
inline constexpr uint32_t HFS_MS_JOURNAL_DROPPED = 0x20;

// State-word bits.
inline constexpr uint32_t HFS_SW_ALTERNATE = 0x4;
inline constexpr uint32_t HFS_SW_NOT_CLEAN = 0x20000000;
inline constexpr uint32_t HFS_SW_JOURNAL_NOT_EMPTY = 0x40000000;

inline constexpr uint32_t HFS_LAST_MOUNTED_OURS = 0x766F726E;    // "vorn"
inline constexpr uint32_t HFS_LAST_MOUNTED_JOURNAL = 0x4846534A; // "HFSJ"

struct HfsLoadState {
    uint32_t mountState = 0;
    uint32_t stateWord = 0;
    bool readOnly = false;
    uint32_t headerDirty = 0; // 0x2 alternate, 0x4 attributes
};

// jnl: a closed journal object of the volume; it is left active, or closed.
api::status_t LoadHfsVolume(api::IDeviceRWBlock* device, api::ILog* log, JnlHfs* jnl, uint64_t mountFlags,
                            bool allowAlternate, HfsVolumeHeader* vh, HfsHeaderGeometry* geometry,
                            HfsLoadState* state);

} // namespace VORN
