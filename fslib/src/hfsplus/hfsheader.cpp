// The HFS+ volume header checks at mount, with the header dump of the log.
#include <cctype>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/hfsheader.h"

namespace VORN {

namespace {

// Reads an HFS+ volume header from the device, decides whether the volume can be mounted, and
// derives the block geometry from it. LoadHfsVolumeHeader tries the primary header and, if the
// caller allows it, the copy near the end of the device; both go through ReadHfsVolumeHeader. That
// method fills the header first, logs it, then tests signature, block size and version, and sets
// the geometry only once they pass. A null log silences the output without changing the result.
bool Printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// Needs a non-null log, so its calls stay inside the caller's log check. Extent 0 is printed even
// when empty.
void DumpFork(api::ILog* log, const char* name, const HfsForkData& f) {
    log->Print(api::LOG_I, 4, "%s        : 0x%08x [0x%08x + 0x%x), clump = %x", name, f.totalBlocks,
               f.extents[0].startBlock, f.extents[0].blockCount, f.clumpSize);
    // Extents are filled from the front, so the first empty one ends the list.
    for (int i = 1; i < 8 && f.extents[i].blockCount; i++)
        log->Print(api::LOG_I, 4, "                               [0x%08x + 0x%x)", f.extents[i].startBlock,
                   f.extents[i].blockCount);
}

} // namespace

api::status_t ReadHfsVolumeHeader(api::IDeviceRWBlock* device, uint64_t offset, api::ILog* log, HfsVolumeHeader* vh,
                                  HfsHeaderGeometry* geo) {
    uint8_t raw[HFS_HEADER_SIZE];
    api::status_t st = device->ReadBytes(&offset, raw, sizeof(raw), 0);
    // A read error keeps the device's own status, which LoadHfsVolumeHeader does not answer with a
    // try at the alternate header.
    if (st) return API_ERR(log, st);
    // BD marks a plain HFS volume, which may wrap an HFS+ one. It is tested on the raw bytes,
    // before the header is converted.
    if (raw[0] == 'B' && raw[1] == 'D') {
        if (log) log->Print(api::LOG_W, 0, "HFS+: embedded volume is not supported");
        return api::ERR_NOTRECOGNIZED;
    }
    SwapVolumeHeader(vh, raw);
    // Logged ahead of the checks, so that a rejected header can still be seen in the log.
    if (log) {
        log->Print(api::LOG_I, 4, "=== HfsVolumeHeader->le at %llx =========", (unsigned long long)offset);
        // Characters come from the raw bytes, in disk order, so the text does not depend on the
        // byte order of the host.
        if (Printable(raw[0]) && Printable(raw[1]))
            log->Print(api::LOG_I, 4, "Signature         : %c%c", raw[0], raw[1]);
        else
            log->Print(api::LOG_I, 4, "Signature         : 0x%04x", vh->signature);
        log->Print(api::LOG_I, 4, "Version           : %d", vh->version);
        log->Print(api::LOG_I, 4, "Attributes        : 0x%x", vh->attributes);
        if (Printable(raw[8]) && Printable(raw[9]) && Printable(raw[10]) && Printable(raw[11]))
            log->Print(api::LOG_I, 4, "LastMounted       : %c%c%c%c", raw[8], raw[9], raw[10], raw[11]);
        else
            log->Print(api::LOG_I, 4, "LastMounted       : 0x%04x", vh->lastMountedVersion);
        log->Print(api::LOG_I, 4, "BytesPerBlock     : 0x%x, %uK", vh->blockSize, vh->blockSize / 1024);
    }
    if (vh->signature != HFS_SIG_PLUS && vh->signature != HFS_SIG_X) {
        if (log) log->Print(api::LOG_W, 0, "HFS+: invalid signature at %llx", (unsigned long long)offset);
        return api::ERR_NOTRECOGNIZED;
    }
    // The geometry works in shifts: a block size that is not a power of two,
    // or beyond 32 MiB, would put every offset in the wrong place (and is not
    // HFS+).
    if (vh->blockSize < 512 || (vh->blockSize & (vh->blockSize - 1)) || vh->blockSize > (1u << 25)) {
        if (log) log->Print(api::LOG_W, 0, "HFS+: invalid block size 0x%x", vh->blockSize);
        return api::ERR_NOTRECOGNIZED;
    }
    if (vh->version < HFS_VERSION_PLUS) {
        if (log) log->Print(api::LOG_W, 0, "HFS+: invalid filesystem version %u", vh->version);
        return api::ERR_NOTRECOGNIZED;
    }
    if (vh->version > HFS_VERSION_X) {
        if (log) log->Print(api::LOG_W, 0, "HFS+: unknown filesystem version %u", vh->version);
        return api::ERR_NOTRECOGNIZED;
    }
    // The checks above leave one power of two from 512 to 32 MiB, so exactly one shift matches.
    uint32_t shift = 9;
    for (uint32_t s = 9; s <= 25; s++)
        if ((1u << s) == vh->blockSize) shift = s;
    geo->blockShift = shift;
    // The header sits 1024 bytes into the volume. With 4096-byte blocks that is block 0, offset
    // 1024; with 512-byte blocks it is block 2, offset 0.
    geo->headerBlock = 1024u >> shift;
    geo->headerOffset = 1024u - (geo->headerBlock << shift);
    // Blocks kept at the end for the alternate header, which starts 1024 bytes before it: two
    // blocks of 512 bytes, or one of any larger size.
    geo->altReserve = vh->blockSize == 512 ? 2 : 1;
    geo->searchLimit = vh->totalBlocks;
    const uint64_t deviceBytes = device->GetSize();
    if (log) {
        log->Print(api::LOG_I, 4, "RWBlocks          : 0x%llx x 0x%x, %s, %s", (unsigned long long)(deviceBytes / 512),
                   512, "", device->IsReadOnly() ? "ro" : "rw");
        log->Print(api::LOG_I, 4, "TotalSectors      : 0x%llx",
                   (unsigned long long)(uint64_t(vh->totalBlocks) * vh->blockSize / 512));
        log->Print(api::LOG_I, 4, "TotalBlocks       : 0x%x", vh->totalBlocks);
        log->Print(api::LOG_I, 4, "FilesCount        : %u", vh->fileCount);
        log->Print(api::LOG_I, 4, "FoldersCount      : %u", vh->folderCount);
        log->Print(api::LOG_I, 4, "Serial number     : %x-%x", uint32_t(vh->volumeId >> 32), uint32_t(vh->volumeId));
        log->Print(api::LOG_I, 4, "ModifyDate        : 0x%x", vh->modifyDate);
        log->Print(api::LOG_I, 4, "FreeBlocks        : 0x%x", vh->freeBlocks);
        log->Print(api::LOG_I, 4, "NextCatalogId     : 0x%x", vh->nextCatalogID);
        log->Print(api::LOG_I, 4, "WriteCount        : 0x%x", vh->writeCount);
        DumpFork(log, "Allocation", vh->allocationFile);
        DumpFork(log, "Extens    ", vh->extentsFile);
        DumpFork(log, "Catalog   ", vh->catalogFile);
        DumpFork(log, "Attributes", vh->attributesFile);
        log->Print(api::LOG_I, 4, "AltHdrOffset      : 0x%llx",
                   (unsigned long long)(uint64_t(vh->totalBlocks) * vh->blockSize - 1024));
        log->Print(api::LOG_I, 4, "===========================");
    }
    // Cleared on each accepted header; only the size check below sets it.
    geo->readOnly = false;
    uint32_t h1 = 0, h2 = 0;
    // Widened before the multiplication, as the byte size of a volume can exceed 32 bits.
    const uint64_t volumeBytes = uint64_t(vh->totalBlocks) * vh->blockSize;
    // Compared in whole blocks, so a partial block at the device's end does not count. A volume
    // larger than its device is still accepted, but flagged read-only.
    if ((deviceBytes >> shift) < vh->totalBlocks) {
        geo->readOnly = true;
        if (log) {
            uint64_t fsBytes = volumeBytes, devBytes = deviceBytes;
            const uint32_t gf = uint32_t(SizeToGb(&fsBytes, &h1));
            const uint32_t gd = uint32_t(SizeToGb(&devBytes, &h2));
            log->Print(api::LOG_W, 0, "VolumeHeader's size of Volume is greater then allowed in RWBlock!!");
            log->Print(api::LOG_W, 0,
                       "RAW HFS volume: Filesystem size %u.%02u Gb > volume size %u.%02u Gb. Mount in read-only", gf,
                       h1, gd, h2);
        }
    }
    if (log) {
        uint64_t fsBytes = volumeBytes;
        const uint32_t g = uint32_t(SizeToGb(&fsBytes, &h1));
        log->Print(api::LOG_I, 4, "VolumeHeader is accepted as HFS+ %d.0 of size %u.%02u Gb", vh->version, g, h1);
    }
    return api::OK;
}

api::status_t LoadHfsVolumeHeader(api::IDeviceRWBlock* device, bool allowAlternate, api::ILog* log,
                                  HfsVolumeHeader* vh, HfsHeaderGeometry* geometry, bool* usedAlternate) {
    if (usedAlternate) *usedAlternate = false;
    api::status_t st = ReadHfsVolumeHeader(device, HFS_HEADER_OFFSET, log, vh, geometry);
    // Only an unrecognized header leads to the alternate; success and read errors return at once.
    if (st != api::ERR_NOTRECOGNIZED || !allowAlternate) return st;
    const uint64_t size = device->GetSize();
    // At 2048 bytes the alternate offset equals the primary's 1024; on a smaller device it would
    // fall before it, or wrap below zero.
    if (size < 2048) return st;
    // Overwrites what the first attempt left in the header, and its status replaces the first one.
    st = ReadHfsVolumeHeader(device, size - 1024, log, vh, geometry);
    if (!st && usedAlternate) *usedAlternate = true;
    return st;
}

} // namespace VORN
