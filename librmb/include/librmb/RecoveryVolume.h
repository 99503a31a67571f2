// Finding the Mac's recovery volume and the folder on it that holds the
// recovery system image and its boot files. Built into both programs: the
// application asks whether there is one, the builder takes its source here.
#pragma once
#include <string>
#include "mcom/Optional.h"
#include "mcom/disk_arbitration.h"

namespace librmb {

struct RecoveryVolume {
    // The volume's root; closing it unmounts what the look-up mounted.
    mcom::MountPoint mountPoint;
    // The folder in the root that holds the boot files.
    std::string bootFolder;
};

// The machine's recovery volume: DiskManagement's answer for the disk of
// "/" on 10.13 or later, else (or when that has no boot files) the first
// Apple boot partition of the registry that has them.
mcom::Optional<RecoveryVolume> findRecoveryHD();

// The first folder in the root of disk's volume (mounted read-only when it
// is not mounted) that holds every required boot file.
mcom::Optional<RecoveryVolume> findBootFiles(const mcom::Disk& disk);

} // namespace librmb
