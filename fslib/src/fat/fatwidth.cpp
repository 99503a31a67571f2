// The width operations of FAT12, FAT16 and FAT32: entry formats, the cluster
// ranges that choose the width, the dirty mark and the extended boot fields.
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"

namespace VORN {

namespace {

// FAT12/16 values of the reserved range (0x?FF0 to 0x?FF6) are cluster
// numbers on volumes large enough to have those clusters; bad and end marks
// are marks on every volume.
uint32_t Normalise(uint32_t value, uint32_t top, uint32_t clusterEnd) {
    // With top 0xFFF the reserved range starts at 0xFF0 and the bad mark is 0xFF7. A FAT12 value
    // of 0xFF7 comes back as 0x0FFFFFF7, so callers can test marks of all widths in their FAT32
    // form. With clusterEnd at 0xFF6, 0xFF5 stays a cluster number but 0xFF6 is widened.
    const uint32_t reservedFirst = top & ~0xFu;
    if (value >= reservedFirst + 7 || (value >= reservedFirst && value >= clusterEnd))
        return (FAT_ENTRY_MASK & ~top) | value;
    return value;
}

// A given label must already be padded to FAT_LABEL_SIZE bytes, because that many are copied
// without looking for an end. Null gives a blank label.
void FillLabel(uint8_t* dst, const uint8_t* label) {
    if (label)
        std::memcpy(dst, label, FAT_LABEL_SIZE);
    else
        std::memset(dst, ' ', FAT_LABEL_SIZE);
}

// Clean-shutdown bit of FAT entry 1.
uint32_t StateFromEntry(CFileSystemFat* volume, uint32_t bit) {
    uint32_t value = 0;
    // An entry that cannot be read counts as FAT_STATE_CLEAN, while SetStateBit answers false for
    // the same failure.
    if (volume->GetFatEntry(1, &value)) return FAT_STATE_CLEAN;
    return (value & bit) ? FAT_STATE_CLEAN : FAT_STATE_DIRTY;
}

// Reads entry 1 first so that its other bits survive the change. The bit is set for the clean
// state and cleared for the dirty one; any other state is refused before the FAT is touched.
bool SetStateBit(CFileSystemFat* volume, uint32_t state, uint32_t bit) {
    if (state != FAT_STATE_DIRTY && state != FAT_STATE_CLEAN) return false;
    uint32_t value = 0;
    if (volume->GetFatEntry(1, &value)) return false;
    value = state == FAT_STATE_CLEAN ? value | bit : value & ~bit;
    return volume->SetFatEntry(1, value) == api::OK;
}

} // namespace

// --- FAT12 -----------------------------------------------------------------------------------

uint32_t CFileSystemFat12::ReadFatEntry(const uint8_t* buffer, uint32_t index) {
    // Two entries share three bytes, so entry n starts at byte n * 1.5, rounded down. For the
    // bytes AB CD EF, entry 0 is the low 12 bits of 0xCDAB, 0xDAB, and entry 1 is the high 12 bits
    // of 0xEFCD, 0xEFC. The buffer must hold both bytes, also when an entry crosses a sector
    // boundary.
    const uint32_t word = FatGet16(buffer + index + index / 2);
    const uint32_t value = (index & 1) ? word >> 4 : word & 0xFFF;
    return Normalise(value, 0xFFF, m_clusterEnd);
}

// Half a byte of the word belongs to the neighbouring entry and is kept. Masking with 0xFFF also
// turns a widened mark such as 0x0FFFFFF7 back into 0xFF7.
void CFileSystemFat12::WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) {
    uint8_t* p = buffer + index + index / 2;
    uint32_t word = FatGet16(p);
    if (index & 1)
        word = (word & 0x000F) | ((value & 0xFFF) << 4);
    else
        word = (word & 0xF000) | (value & 0xFFF);
    FatPut16(p, word);
}

bool CFileSystemFat12::IsClusterCountValid() {
    // The first comparison keeps the unsigned subtraction from wrapping. The count alone decides
    // between the widths; the root check holds because FAT12 and FAT16 keep their root in a region
    // of its own.
    return m_clusterEnd >= FAT_FIRST_CLUSTER && m_clusterEnd - FAT_FIRST_CLUSTER < FAT16_MIN_CLUSTERS &&
           m_rootSectors != 0;
}

bool CFileSystemFat12::FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                                       uint32_t rootSectors) {
    uint8_t* b = m_boot;
    b[FAT16_BS_DRIVE] = drive;
    b[37] = 0;
    b[FAT16_BS_EXT_SIGNATURE] = 0x29;
    FatPut32(b + FAT16_BS_SERIAL, serial);
    FillLabel(b + FAT16_BS_LABEL, label);
    std::memcpy(b + FAT16_BS_TYPE, "FAT12   ", 8);
    FatPut16(b + FAT_BS_RESERVED, 1);
    // A directory entry has 32 bytes, so a sector holds 2^(shift - 5) of them: 32 root sectors of
    // 512 bytes give 32 << 4 = 512 entries.
    FatPut16(b + FAT_BS_ROOT_ENTRIES, rootSectors << (m_sectorShift - 5));
    // The size field has 16 bits. When this fails, the fields above are already changed in m_boot.
    if (fatSectors > 0xFFFF) return false;
    FatPut16(b + FAT_BS_FAT_SECTORS16, fatSectors);
    return true;
}

// --- FAT16 -----------------------------------------------------------------------------------

uint32_t CFileSystemFat16::ReadFatEntry(const uint8_t* buffer, uint32_t index) {
    return Normalise(FatGet16(buffer + uint64_t(index) * 2), 0xFFFF, m_clusterEnd);
}

void CFileSystemFat16::WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) {
    FatPut16(buffer + uint64_t(index) * 2, value & 0xFFFF);
}

uint32_t CFileSystemFat16::GetFatState() { return StateFromEntry(this, 0x8000); }

bool CFileSystemFat16::SetFatState(uint32_t state) { return SetStateBit(this, state, 0x8000); }

bool CFileSystemFat16::IsClusterCountValid() {
    if (m_clusterEnd < FAT_FIRST_CLUSTER) return false;
    const uint32_t clusters = m_clusterEnd - FAT_FIRST_CLUSTER;
    // The upper bound is exclusive: a volume with FAT32_MIN_CLUSTERS clusters is already FAT32.
    return clusters >= FAT16_MIN_CLUSTERS && clusters < FAT32_MIN_CLUSTERS && m_rootSectors != 0;
}

bool CFileSystemFat16::FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                                       uint32_t rootSectors) {
    uint8_t* b = m_boot;
    b[FAT16_BS_DRIVE] = drive;
    b[37] = 0;
    b[FAT16_BS_EXT_SIGNATURE] = 0x29;
    FatPut32(b + FAT16_BS_SERIAL, serial);
    FillLabel(b + FAT16_BS_LABEL, label);
    std::memcpy(b + FAT16_BS_TYPE, "FAT16   ", 8);
    FatPut16(b + FAT_BS_RESERVED, 1);
    FatPut16(b + FAT_BS_ROOT_ENTRIES, rootSectors << (m_sectorShift - 5));
    if (fatSectors > 0xFFFF) return false;
    FatPut16(b + FAT_BS_FAT_SECTORS16, fatSectors);
    return true;
}

// --- FAT32 -----------------------------------------------------------------------------------

bool CFileSystemFat32::CheckBoot() {
    // A zero 16-bit FAT size tells FAT32 from the narrower widths, which store their size there.
    // Clusters 0 and 1 do not exist, so the root must start at 2 or later.
    return CheckCommonBoot() && FatGet16(m_boot + FAT_BS_FAT_SECTORS16) == 0 && GetRootCluster() > 1;
}

uint32_t CFileSystemFat32::ReadFatEntry(const uint8_t* buffer, uint32_t index) {
    // Only the low 28 bits of a FAT32 entry are its value; the top four are reserved and must not
    // reach a comparison.
    return FatGet32(buffer + uint64_t(index) * 4) & FAT_ENTRY_MASK;
}

void CFileSystemFat32::WriteFatEntry(uint8_t* buffer, uint32_t index, uint32_t value) {
    FatPut32(buffer + uint64_t(index) * 4, value & FAT_ENTRY_MASK);
}

uint32_t CFileSystemFat32::GetFatState() { return StateFromEntry(this, 0x08000000); }

bool CFileSystemFat32::SetFatState(uint32_t state) { return SetStateBit(this, state, 0x08000000); }

bool CFileSystemFat32::IsClusterCountValid() {
    return m_clusterEnd >= FAT_FIRST_CLUSTER && m_clusterEnd - FAT_FIRST_CLUSTER >= FAT32_MIN_CLUSTERS &&
           m_clusterEnd <= FAT32_MAX_CLUSTER_END;
}

// The last argument is the reserved sector count here, not the root size as in the FAT12 and FAT16
// versions: the FAT32 root is an ordinary cluster chain, so its entry count is written as 0.
bool CFileSystemFat32::FillExtendedBpb(uint8_t drive, uint32_t serial, const uint8_t* label, uint32_t fatSectors,
                                       uint32_t reservedSectors) {
    uint8_t* b = m_boot;
    FatPut16(b + FAT_BS_FAT_SECTORS16, 0);
    FatPut16(b + FAT_BS_RESERVED, reservedSectors);
    FatPut16(b + FAT_BS_ROOT_ENTRIES, 0);
    FatPut32(b + FAT32_BS_FAT_SECTORS, fatSectors);
    FatPut16(b + FAT32_BS_EXT_FLAGS, 0);
    FatPut16(b + FAT32_BS_VERSION, 0);
    FatPut32(b + FAT32_BS_ROOT_CLUSTER, 2);
    FatPut16(b + FAT32_BS_FSINFO, 1);
    FatPut16(b + FAT32_BS_BACKUP, 6);
    std::memset(b + 52, 0, 12);
    b[FAT32_BS_DRIVE] = drive;
    b[FAT32_BS_RESERVED1] = 0;
    b[FAT32_BS_EXT_SIGNATURE] = 0x29;
    FatPut32(b + FAT32_BS_SERIAL, serial);
    FillLabel(b + FAT32_BS_LABEL, label);
    std::memcpy(b + FAT32_BS_TYPE, "FAT32   ", 8);
    return true;
}

} // namespace VORN
