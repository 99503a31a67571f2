// The ReFS boot sector: checksum, acceptance test and dump.
#include "api/byteorder.h"
#include "fslib/fsutil.h"
#include "fslib/refsboot.h"

namespace VORN {

namespace {

// Judges whether a buffer holds an acceptable ReFS boot sector and prints its fields.
// RefsCheckBoot runs its tests in a fixed order, and the first that fails logs its reason and ends
// the check. The order matters: the boot size must be proved to fit the buffer before later fields
// are read and before it sets how many bytes the checksum covers. RefsDumpBoot is independent of
// that and prints whatever the bytes say.
constexpr uint32_t kSignatureEnd = REFS_BOOT_ZERO + 4;

bool SignatureValid(const uint8_t* s, uint32_t bufferLength) {
    if (bufferLength < kSignatureEnd) return false;
    const uint8_t* sig = s + REFS_BOOT_SIGNATURE;
    const bool prefix = (sig[0] == 'B' && sig[1] == 'C') || (sig[0] == 'R' && sig[1] == 'e');
    // Both "BCFS" and "ReFS" pass; the word at REFS_BOOT_ZERO must be zero as well.
    if (!prefix || sig[2] != 'F' || sig[3] != 'S') return false;
    return api::GetLe32(s, REFS_BOOT_ZERO) == 0;
}

// The percent sign counts as unprintable too, so a signature with one is dumped in hex.
bool IsPrintable(uint8_t c) { return c >= 0x20 && c <= 0x7E && c != '%'; }

} // namespace

// A 16-bit sum, rotated right by one bit before each byte is added. It starts at byte 3 and leaves
// out the two bytes that store the checksum, so it can be computed over a finished sector.
uint16_t RefsBootChecksum(const uint8_t* data, uint32_t length) {
    if (length < 4) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 3; i < length; ++i) {
        if (i == REFS_BOOT_CHECKSUM || i == REFS_BOOT_CHECKSUM + 1) continue;
        // A sum of 0x0001 followed by byte 0x02 gives 0x8000 + 2 = 0x8002. The mask is needed at
        // each step: the left shift leaves bits above 16 that the next right shift would bring
        // down.
        sum = (((sum >> 1) | (sum << 15)) + data[i]) & 0xFFFF;
    }
    return static_cast<uint16_t>(sum);
}

// A null sector is handled as an empty buffer and fails the signature test. Without deviceBytes
// the device counts as 0 bytes, so any volume of nonzero size is refused. The log may be null.
bool RefsCheckBoot(const uint8_t* s, const uint64_t* deviceBytes, uint32_t bufferLength, uint32_t major,
                   const char* name, api::ILog* log) {
    if (!s) bufferLength = 0;
    if (!name) name = "";
    if (!SignatureValid(s, bufferLength)) {
        if (log) log->Print(api::LOG_W, 0, "%s: Invalid boot signature", name);
        return false;
    }
    // A buffer that cannot hold the minimum boot size fails here, whatever
    // the field says; one too short to hold the field reports 0.
    const uint32_t bootSize = bufferLength >= REFS_BOOT_SIZE + 2 ? api::GetLe16(s, REFS_BOOT_SIZE) : 0;
    if (bootSize < REFS_BOOT_MIN_SIZE || bootSize > bufferLength) {
        if (log) log->Print(api::LOG_W, 0, "%s: Invalid boot size %x\n", name, bootSize);
        return false;
    }
    // Every field below lies inside the first 88 bytes, so inside the buffer.
    const uint32_t bytesPerSector = api::GetLe32(s, REFS_BOOT_BYTES_PER_SECTOR);
    if (bytesPerSector < 512 || bytesPerSector > 4096) {
        if (log) log->Print(api::LOG_W, 0, "%s: Invalid boot's bytes per sector %x\n", name, bytesPerSector);
        return false;
    }
    // The boot data has to fit in one sector: a boot size of 1024 fails with 512-byte sectors.
    if (bootSize > bytesPerSector) {
        if (log)
            log->Print(api::LOG_W, 0, "%s: Invalid bytes per boot %x, bytes per sector %x\n", name, bootSize,
                       bytesPerSector);
        return false;
    }
    const uint16_t stored = api::GetLe16(s, REFS_BOOT_CHECKSUM);
    // Covers the size the sector states, not the whole buffer.
    const uint16_t computed = RefsBootChecksum(s, bootSize);
    if (stored != computed) {
        if (log) log->Print(api::LOG_W, 0, "%s: Invalid boot checksum %x != %x\n", name, stored, computed);
        return false;
    }
    // The product must not wrap: a huge sector count would otherwise pass as
    // a small volume. Above 64 bits it is shown as all ones.
    const unsigned __int128 wide =
        static_cast<unsigned __int128>(bytesPerSector) * api::GetLe64(s, REFS_BOOT_SECTORS_PER_VOLUME);
    const uint64_t volumeBytes = wide >> 64 ? ~uint64_t{0} : static_cast<uint64_t>(wide);
    const uint64_t device = deviceBytes ? *deviceBytes : 0;
    // Compares the full 128-bit product: 4096 bytes times 2^52 sectors is 2^64, which cut to 64
    // bits would be 0 and pass. A volume smaller than the device is accepted.
    if (wide > device) {
        if (log)
            log->Print(api::LOG_W, 0, "RAW %s: bytes per refs volume %llx > bytes per rw %llx\n", name,
                       static_cast<unsigned long long>(volumeBytes), static_cast<unsigned long long>(device));
        return false;
    }
    const uint32_t sectorsPerCluster = api::GetLe32(s, REFS_BOOT_SECTORS_PER_CLUSTER);
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 12 & 11 is 8. Zero
    // would slip through that test, so it is excluded first.
    if (sectorsPerCluster == 0 || sectorsPerCluster > 512 || (sectorsPerCluster & (sectorsPerCluster - 1))) {
        if (log) log->Print(api::LOG_W, 0, "%s: Invalid Sectors per cluster %x\n", name, sectorsPerCluster);
        return false;
    }
    const uint32_t found = s[REFS_BOOT_MAJOR];
    // Only the major version decides; the minor one is just printed.
    if (found != major) {
        if (log)
            log->Print(api::LOG_W, 0, "%s: Unknown version of Refs: %u.%u, required %u", name, found,
                       uint32_t{s[REFS_BOOT_MINOR]}, major);
        return false;
    }
    if (log) {
        uint32_t hundredths = 0;
        const uint32_t gb = SizeToGb(&volumeBytes, &hundredths);
        log->Print(api::LOG_W, 0, "Boot is accepted as ReFs(%u) of size %u.%02u Gb\n", major, gb, hundredths);
    }
    return true;
}

// Takes no buffer length, so the caller must supply a sector that holds every field read here. The
// fields need not have passed RefsCheckBoot; bootread.cpp dumps each copy before testing it.
void RefsDumpBoot(const uint8_t* s, const uint64_t* deviceBlocks, const uint64_t* blockIndex, uint32_t blockSize,
                  const char* deviceName, const char* access, uint32_t major, api::ILog* log) {
    if (!log || !s) return;
    // Null counts are printed as 0.
    const uint64_t index = blockIndex ? *blockIndex : 0;
    const uint64_t blocks = deviceBlocks ? *deviceBlocks : 0;
    log->Print(api::LOG_I, 4, "===RefsBoot(%u)->le at %llx ===\n", major, static_cast<unsigned long long>(index));
    const uint8_t* sig = s + REFS_BOOT_SIGNATURE;
    if (IsPrintable(sig[0]) && IsPrintable(sig[1]) && IsPrintable(sig[2]) && IsPrintable(sig[3]))
        log->Print(api::LOG_I, 4, "Signature         : %c%c%c%c\n", sig[0], sig[1], sig[2], sig[3]);
    else
        log->Print(api::LOG_I, 4, "Signature         : 0x%02x%02x%02x%02x\n", sig[0], sig[1], sig[2], sig[3]);
    log->Print(api::LOG_I, 4, "RWBlocks          : 0x%llx x 0x%x, %s, %s\n", static_cast<unsigned long long>(blocks),
               blockSize, deviceName ? deviceName : "", access ? access : "");
    log->Print(api::LOG_I, 4, "SectorsPerVolume  : 0x%llx\n",
               static_cast<unsigned long long>(api::GetLe64(s, REFS_BOOT_SECTORS_PER_VOLUME)));
    const uint32_t bytesPerSector = api::GetLe32(s, REFS_BOOT_BYTES_PER_SECTOR);
    const uint32_t sectorsPerCluster = api::GetLe32(s, REFS_BOOT_SECTORS_PER_CLUSTER);
    log->Print(api::LOG_I, 4, "BytesPerSector    : 0x%x\n", bytesPerSector);
    // The cluster size is shown in whole KiB: 512 x 8 gives 4K, while a single 512-byte sector
    // shows as 0K.
    log->Print(api::LOG_I, 4, "SectorsPerCluster : 0x%x, %uK\n", sectorsPerCluster,
               (bytesPerSector * sectorsPerCluster) >> 10);
    const uint8_t* lm = s + REFS_BOOT_LAST_MODIFIED;
    log->Print(api::LOG_I, 4, "Last modified     : %c%c%c%c\n", lm[0], lm[1], lm[2], lm[3]);
    log->Print(api::LOG_I, 4, "Version           : %u.%u\n", uint32_t{s[REFS_BOOT_MAJOR]}, uint32_t{s[REFS_BOOT_MINOR]});
    log->Print(api::LOG_I, 4, "                  : 0x%x\n", api::GetLe32(s, REFS_BOOT_VOLUME_FLAGS));
    log->Print(api::LOG_I, 4, "=========================\n");
}

} // namespace VORN
