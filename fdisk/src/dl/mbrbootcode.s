# The 440 bytes of boot code at the start of the MBRs this module writes
# (MBR_BOOT_CODE in mbrbootcode.cpp holds the assembled bytes).
#
# The firmware loads sector 0 to 0:7C00 and starts it with DL = boot drive.
# The code moves itself to 0:0600, looks for the one active slot of the
# partition table (status 0x80; any other non-zero status, or two active
# slots, is an invalid table), reads that partition's first sector to 0:7C00
# with the extended read service when the firmware offers it, else by CHS,
# checks its boot mark and jumps to it with DS:SI on the slot and DL kept.
# Without an active slot it hands back to the firmware (INT 18h).
#
# The last three bytes are the offsets of the three messages within the
# block; they are all below 256, so 0x06 in the high byte gives their address.
#
# To rebuild the bytes:
#   as --32 -o b.o mbrbootcode.s
#   ld -m elf_i386 -Ttext=0x600 --oformat binary -o b.bin b.o
        .code16
        .intel_syntax noprefix
        .text
        .globl _start
_start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, 0x7C00              # move to 0:0600, out of the way of the boot sector
        mov     di, 0x0600
        mov     cx, 0x0100
        rep movsw
        .byte   0xEA                    # jmp 0:relocated
        .word   relocated, 0
relocated:
        mov     si, 0x07BE              # the partition table
        mov     cx, 4
        xor     bp, bp                  # the active slot
scan:
        mov     al, [si]
        test    al, al
        jz      next
        cmp     al, 0x80
        jne     invalid
        test    bp, bp
        jnz     invalid
        mov     bp, si
next:
        add     si, 16
        loop    scan
        test    bp, bp
        jnz     load
        int     0x18
        jmp     halt
load:
        mov     ah, 0x41                # extended read service present?
        mov     bx, 0x55AA
        int     0x13
        jc      chs
        cmp     bx, 0xAA55
        jne     chs
        test    cl, 1
        jz      chs
        push    0                       # disk address packet, built on the stack
        push    0
        push    word ptr [bp + 10]      # LBA of the slot
        push    word ptr [bp + 8]
        push    0                       # buffer 0:7C00
        push    0x7C00
        push    1                       # one sector
        push    0x10                    # packet size
        mov     si, sp
        mov     ah, 0x42
        int     0x13
        lea     sp, [si + 16]           # keeps the carry flag
        jc      loaderr
        jmp     check
chs:
        mov     ax, 0x0201              # read one sector
        mov     bx, 0x7C00
        mov     dh, [bp + 1]            # head
        mov     cx, [bp + 2]            # sector and cylinder
        int     0x13
        jc      loaderr
check:
        cmp     word ptr [0x7DFE], 0xAA55
        jne     missing
        mov     si, bp
        .byte   0xEA                    # jmp 0:7C00
        .word   0x7C00, 0
invalid:
        mov     al, byte ptr [0x07B5]
        jmp     print
loaderr:
        mov     al, byte ptr [0x07B6]
        jmp     print
missing:
        mov     al, byte ptr [0x07B7]
print:
        mov     ah, 0x06
        mov     si, ax
putc:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     putc
halt:
        hlt
        jmp     halt
msg_invalid:
        .asciz  "Invalid partition table"
msg_load:
        .asciz  "Error loading operating system"
msg_missing:
        .asciz  "Missing operating system"
        .org    437
        .byte   msg_invalid - _start, msg_load - _start, msg_missing - _start
