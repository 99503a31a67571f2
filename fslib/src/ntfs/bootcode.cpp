// The boot code of new NTFS volumes and the $Boot data around it. The code
// only says that the volume cannot start an operating system and halts; it
// is position independent, so it serves both from the boot sector and from
// the second stage in $Boot.
#include <cstring>
#include "fslib/ntfsformat.h"

namespace VORN {

namespace {

// Real-mode stub entered by the jump at offset 0 (EB 52 -> 0x54):
//   cli; xor ax,ax; mov ss,ax; mov sp,7C00h; sti; push cs; pop ds
//   call next; next: pop si; add si,msg-next; cld
//   print: lodsb; test al,al; jz halt; mov ah,0Eh; mov bx,7; int 10h; jmp print
//   halt: cli; hlt; jmp halt
//   msg: text, 0
constexpr uint8_t kStub[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x0E, 0x1F, 0xE8, 0x00, 0x00, 0x5E, 0x83, 0xC6, 0x17, 0xFC,
    0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xFA, 0xF4, 0xEB, 0xFC,
};
constexpr char kStubText[] = "\r\nThis volume is not bootable. Remove it and restart.\r\n";
static_assert(sizeof(kStub) == 37, "the text offset in the stub is 37 - 14");

constexpr char kMarker[] = "This NTFS volume carries no boot loader; it cannot start.\r\n";
static_assert(sizeof(kMarker) - 1 == NTFS_BOOT_MARKER_SIZE);

// The stub and its text at p; returns the bytes written.
uint32_t PutStub(uint8_t* p) {
    std::memcpy(p, kStub, sizeof(kStub));
    std::memcpy(p + sizeof(kStub), kStubText, sizeof(kStubText));
    return sizeof(kStub) + sizeof(kStubText);
}

uint32_t CodeEnd(uint32_t generation) { return generation > 5 ? NTFS_BOOT_CODE_END_NEW : NTFS_BOOT_CODE_END_OLD; }

} // namespace

const char* NtfsBootMarker() { return kMarker; }

void CNtfsFormat::PutBootCode(uint8_t* boot, uint32_t) {
    // Both generations share the part in the boot sector.
    uint8_t* code = boot + NTFS_BOOT_CODE_AT;
    std::memset(code, 0, NTFS_BOOT_CODE_HEAD);
    PutStub(code);
    code[NTFS_BOOT_CODE_HEAD - 2] = 0x55;
    code[NTFS_BOOT_CODE_HEAD - 1] = 0xAA;
}

uint32_t CNtfsFormat::MakeBootFile(uint8_t* buffer, const uint8_t* boot, uint8_t clusterShift, uint32_t generation) {
    const uint32_t cluster = uint32_t{1} << clusterShift;
    const uint32_t size = (NTFS_BOOT_FILE_MIN + cluster - 1) & ~(cluster - 1);
    if (!buffer) return size;
    std::memset(buffer, 0, size);
    std::memcpy(buffer, boot, NTFS_BOOT_SIZE);
    // The second stage: the stub again, zeros up to the generation's code end.
    PutStub(buffer + NTFS_BOOT_SIZE);
    if (CodeEnd(generation) < size - NTFS_BOOT_MARKER_SIZE)
        std::memcpy(buffer + size - NTFS_BOOT_MARKER_SIZE, kMarker, NTFS_BOOT_MARKER_SIZE);
    return size;
}

} // namespace VORN
