// The boot code a new FAT volume carries. The volume is a data volume: its
// code only says so and restarts the machine on a key press. It names the
// loader the variant stands for, so a user knows what the disk lacks.
#include <array>
#include <cstddef>
#include "fslib/fatformat.h"

namespace VORN {

namespace {

using Code = std::array<uint8_t, FAT_BOOT_CODE_SIZE>;
using Sector = std::array<uint8_t, 512>;

// Real-mode code placed at byte 90 of the sector, which the BIOS loads at
// 0000:7C00; the jump at byte 0 (EB 58) lands on it. The text follows it.
constexpr uint8_t kStub[] = {
    0xFA,             // cli
    0x31, 0xC0,       // xor ax, ax
    0x8E, 0xD8,       // mov ds, ax
    0x8E, 0xD0,       // mov ss, ax
    0xBC, 0x00, 0x7C, // mov sp, 7C00h
    0xFB,             // sti
    0xFC,             // cld
    0xBE, 0x7F, 0x7C, // mov si, 7C00h + 90 + 37 (the text)
    0xAC,             // next: lodsb
    0x84, 0xC0,       // test al, al
    0x74, 0x09,       // jz key
    0xB4, 0x0E,       // mov ah, 0Eh (teletype output)
    0xBB, 0x07, 0x00, // mov bx, 7
    0xCD, 0x10,       // int 10h
    0xEB, 0xF2,       // jmp next
    0x31, 0xC0,       // key: xor ax, ax
    0xCD, 0x16,       // int 16h (wait for a key)
    0xCD, 0x19,       // int 19h (restart the boot)
    0xEB, 0xFE,       // jmp $
};
static_assert(sizeof(kStub) == 37 && 0x7C00 + FAT_BOOT_CODE_OFFSET + sizeof(kStub) == 0x7C7F);

template <size_t N>
constexpr Code MakeCode(const char (&text)[N]) {
    static_assert(sizeof(kStub) + N <= FAT_BOOT_CODE_SIZE);
    Code code{};
    size_t at = 0;
    for (uint8_t b : kStub) code[at++] = b;
    for (size_t i = 0; i < N; ++i) code[at++] = uint8_t(text[i]); // with its terminating zero
    return code;
}

template <size_t N>
constexpr Sector MakeContinuation(const char (&loader)[N]) {
    Sector s{};
    for (size_t i = 0; i + 1 < N; ++i) s[i] = uint8_t(loader[i]);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

#define FAT_NOT_BOOTABLE(loader) \
    "\r\nThis is a data volume without " loader ".\r\nRemove the disk and press any key to restart.\r\n"

constexpr Code kManagerCode = MakeCode(FAT_NOT_BOOTABLE("BOOTMGR"));
constexpr Code kLoaderCode = MakeCode(FAT_NOT_BOOTABLE("NTLDR"));
constexpr Sector kManagerContinuation = MakeContinuation("BOOTMGR");
constexpr Sector kLoaderContinuation = MakeContinuation("NTLDR");
constexpr std::array<uint8_t, FAT16_BOOT_GAP_SIZE> kGap{};

#undef FAT_NOT_BOOTABLE

} // namespace

// Both widths start the code at the same byte, so one image serves both.
const uint8_t* FatBootCode(bool bootManager, bool) {
    return bootManager ? kManagerCode.data() : kLoaderCode.data();
}

const uint8_t* Fat16BootGap(bool) { return kGap.data(); }

const uint8_t* Fat32BootContinuation(bool bootManager) {
    return bootManager ? kManagerContinuation.data() : kLoaderContinuation.data();
}

} // namespace VORN
