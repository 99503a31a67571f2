// Log tables of layouts, geometry and SCO division records.
#include <cstring>
#include "dl/dlinternal.h"
#include "fdisk/drivelayout.h"

namespace fdisk {

namespace {

// Writes layouts, disk geometry and SCO division records to the log as text tables. A layout goes
// to the table for its partition style, and both kinds of MBR layout end up in the same title and
// row code, so they look alike. Offsets and lengths are held in bytes and shifted down to sectors
// just before printing; callers give that unit either as a shift or as a sector size. Nothing is
// changed or returned, and a null log or record prints nothing.
const char* const kBasicTitle = "============== Layout of PhysicalDrive %d (Mbr partition style) ===========";
// The titles and rules line up with the field widths in PrintBasicItem; change them together.
const char* const kBasicHeader = "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz";
const char* const kBasicRule = "----------   --------------   ---------------   -------  ----------  --  --  ------";

// uint64_t is unsigned long on some platforms, while the %llx and %llu formats need exactly
// unsigned long long.
unsigned long long Ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

void PrintMbrTitle(api::ILog* log, uint32_t diskNumber, uint32_t signature, uint32_t count) {
    DL_PRINT(log, kBasicTitle, static_cast<int>(diskNumber));
    DL_PRINT(log, "Signature       0x%x", signature);
    DL_PRINT(log, "PartitionCount  %u", count);
    // An empty list ends after the count, without column titles that would have no rows below
    // them.
    if (count == 0) return;
    DL_PRINT(log, "%s", kBasicHeader);
    DL_PRINT(log, "%s", kBasicRule);
}

void PrintGpt(const DriveLayout* layout, api::ILog* log, uint32_t diskNumber, uint32_t shift) {
    // A GUID takes 36 characters and a zero. The name buffer is 64 bytes because Utf16ToNarrow may
    // write up to 63 characters and a terminator.
    char disk[40], type[40], id[40], name[64];
    FormatGuidText(&layout->Gpt.DiskId, disk, sizeof(disk), false);
    DL_PRINT(log, "============== Layout of PhysicalDrive %d (Gpt partition style) ===========",
             static_cast<int>(diskNumber));
    DL_PRINT(log, "DiskId                : {%s}", disk);
    DL_PRINT(log, "PartitionCount        : %u", layout->PartitionCount);
    // With a shift of 9, a start of 17408 bytes prints as 0x22, sector 34.
    DL_PRINT(log, "StartingUsableOffset  : 0x%llx sec", Ull(layout->Gpt.StartingUsableOffset >> shift));
    DL_PRINT(log, "UsableLength          : 0x%llx sec", Ull(layout->Gpt.UsableLength >> shift));
    DL_PRINT(log, "MaxPartitionCount     : 0x%x", layout->Gpt.MaxPartitionCount);
    if (layout->PartitionCount != 0) {
        DL_PRINT(log, "%s",
                 " #    StartingOffSet   PartitionLength   PartNum                   Type                              "
                 "Id                       Attributes        Name");
        DL_PRINT(log, "%s",
                 "---   --------------   ---------------   ------  ------------------------------------   "
                 "------------------------------------  ----------------  -------------------");
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            FormatGuidText(&e->Gpt.PartitionType, type, sizeof(type), false);
            FormatGuidText(&e->Gpt.PartitionId, id, sizeof(id), false);
            // The name fills at most 36 units and need not end in a zero, so the width is passed
            // as the limit.
            Utf16ToNarrow(e->Gpt.Name, 36, name);
            DL_PRINT(log, "%3u %16llX  %16llX %8X {%s} {%s} %16llX  %.*s", i, Ull(e->StartingOffset >> shift),
                     Ull(e->PartitionLength >> shift), e->PartitionNumber, type, id, Ull(e->Gpt.Attributes),
                     static_cast<int>(std::strlen(name)), name);
        }
    }
    DL_PRINT(log, "%s", "");
}

void PrintApt(const DriveLayout* layout, api::ILog* log, uint32_t diskNumber, uint32_t shift) {
    DL_PRINT(log, "============== Layout of PhysicalDrive %d (Apt partition style) ===========",
             static_cast<int>(diskNumber));
    DL_PRINT(log, "PartitionCount        : %u", layout->PartitionCount);
    DL_PRINT(log, "UsableLength          : 0x%llx sec", Ull(layout->Apt.DiskLength >> shift));
    if (layout->PartitionCount != 0) {
        DL_PRINT(log, "%s",
                 " #    StartingOffSet   PartitionLength   PartNum Status               Name                        "
                 "      Type                       Processor");
        DL_PRINT(log, "%s",
                 "---   --------------   ---------------   ------  -------  --------------------------------  "
                 "------------------------------- -------------------------------");
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            char processor[sizeof(e->Apt.Processor) + 1] = {}; // the field need not be terminated
            std::memcpy(processor, e->Apt.Processor, sizeof(e->Apt.Processor));
            // The precision of 32 stops the name and type at the end of their fields even when no
            // zero follows; the processor text comes from the terminated copy.
            DL_PRINT(log, "%3u %16llX  %16llX %8X %8X  %32.32s %32.32s %.32s", i, Ull(e->StartingOffset >> shift),
                     Ull(e->PartitionLength >> shift), e->PartitionNumber, e->Apt.Status, e->Apt.Name, e->Apt.Type,
                     processor);
        }
    }
    DL_PRINT(log, "\n");
}

// The text of a fixed-width field from its first non-blank character, or null
// when a zero comes first.
const char* FieldText(const char* field, uint32_t width, int* length) {
    // The result points into the field and may lack a terminator, so print it with the length and
    // not as a plain string. A field of blanks only also gives null, and length is then left
    // unset.
    for (uint32_t i = 0; i < width; ++i) {
        if (field[i] == '\0') return nullptr;
        if (field[i] != ' ') {
            *length = static_cast<int>(strnlen(field + i, width - i));
            return field + i;
        }
    }
    return nullptr;
}

} // namespace

// Callers pass either a shift or a sector size. Values up to 32 are taken as shifts, so 9 stays 9;
// 4096 is a size and gives 12. The remaining values, 512 among them, end at the last line and give
// 9.
uint32_t SelectorShift(uint32_t selector) {
    if (selector <= 32) return selector;
    if (selector == 64 || selector == 128 || selector == 256) return PowerShift(selector);
    if (selector >= 1024) return PowerShift(selector);
    return 9;
}

// One row for both MBR forms. Offset and length are shifted to sectors, while HiddenSectors
// already is a sector count. An entry that is not recognized shows partition number 0, whatever
// the field holds.
void PrintBasicItem(api::ILog* log, const BasicPartitionEntry* b, uint32_t index, uint32_t shift) {
    DL_PRINT(log, "  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u", index, Ull(b->StartingOffset >> shift),
             Ull(b->PartitionLength >> shift), b->HiddenSectors, b->RecognizedPartition ? b->PartitionNumber : 0,
             b->PartitionType, b->BootIndicator, static_cast<unsigned>(b->RecognizedPartition));
}

void PrintBasicDriveLayout(const BasicDriveLayout* basic, api::ILog* log, uint32_t diskNumber, uint32_t selector) {
    if (!log || !basic) return;
    const uint32_t shift = SelectorShift(selector);
    PrintMbrTitle(log, diskNumber, basic->Signature, basic->PartitionCount);
    for (uint32_t i = 0; i < basic->PartitionCount; ++i) PrintBasicItem(log, BasicEntry(basic, i), i, shift);
}

// Picks the table by partition style. The selector follows SelectorShift's rules, so a shift of 9
// and a sector size of 512 print the same sectors.
void PrintDriveLayout(const DriveLayout* layout, api::ILog* log, uint32_t diskNumber, uint32_t selector) {
    if (!log || !layout) return;
    const uint32_t shift = SelectorShift(selector);
    switch (layout->PartitionStyle) {
    case PARTITION_STYLE_GPT:
        PrintGpt(layout, log, diskNumber, shift);
        break;
    case PARTITION_STYLE_MBR:
        PrintMbrTitle(log, diskNumber, layout->Mbr.Signature, layout->PartitionCount);
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const PartitionEntry* e = LayoutEntry(layout, i);
            // Each entry is copied into a temporary basic item, so that PrintBasicItem alone
            // decides what an MBR row looks like.
            BasicPartitionEntry b{};
            b.StartingOffset = e->StartingOffset;
            b.PartitionLength = e->PartitionLength;
            b.HiddenSectors = e->Mbr.HiddenSectors;
            b.PartitionNumber = e->PartitionNumber;
            b.PartitionType = e->Mbr.PartitionType;
            b.BootIndicator = e->Mbr.BootIndicator;
            b.RecognizedPartition = e->Mbr.RecognizedPartition;
            PrintBasicItem(log, &b, i, shift);
        }
        break;
    case PARTITION_STYLE_APT:
        PrintApt(layout, log, diskNumber, shift);
        break;
    default:
        DL_PRINT(log, "Raw disk");
        break;
    }
}

void PrintDriveGeometry(api::ILog* log, const api::RWBlockGeometry* g, uint32_t diskNumber) {
    if (!log || !g) return;
    const uint32_t shift = PowerShift(g->BytesPerSector);
    const uint64_t bytes = g->TotalSectors << shift;
    // The last figure is hundredths of a GiB, cut off and not rounded: dropping 8 bits leaves the
    // fraction in 22 bits. For 1.5 GiB, 1610612736 >> 8 is 6291456, the mask leaves 2097152, and
    // times 100 >> 22 gives 50.
    DL_PRINT(log, "============== PhysicalDrive %d ,%5.u.%02u Gb ==============", static_cast<int>(diskNumber),
             static_cast<unsigned>(bytes >> 30), static_cast<unsigned>((((bytes >> 8) & 0x3FFFFF) * 100) >> 22));
    // The precision caps the text at the field's size, in case the model fills it with no zero at
    // the end.
    if (g->Model[0] != '\0') DL_PRINT(log, "  Model             : \"%.*s\"", static_cast<int>(sizeof(g->Model)), g->Model);
    int length = 0;
    // FieldText skips the blanks that pad the field on the left; a field without text drops the
    // whole line.
    if (const char* text = FieldText(g->FirmwareRev, sizeof(g->FirmwareRev), &length))
        DL_PRINT(log, "  FirmwareRev       : \"%.*s\"", length, text);
    if (const char* text = FieldText(g->SerialNumber, sizeof(g->SerialNumber), &length))
        DL_PRINT(log, "  SerialNumber      : \"%.*s\"", length, text);
    const char* media = g->MediaType == api::MEDIA_REMOVABLE ? "Removable media other than floppy"
                        : g->MediaType == api::MEDIA_FIXED   ? "Fixed hard disk"
                                                             : "Unknown";
    DL_PRINT(log, "  Media type        : %s", media);
    DL_PRINT(log, "  Cylinders         : %10.llu, 0x%llx", Ull(g->Cylinders), Ull(g->Cylinders));
    DL_PRINT(log, "  TracksPerCylinder : %10.u, 0x%x", g->TracksPerCylinder, g->TracksPerCylinder);
    DL_PRINT(log, "  SectorsPerTrack   : %10.u, 0x%x", g->SectorsPerTrack, g->SectorsPerTrack);
    DL_PRINT(log, "  BytesPerSector    : %10.u, 0x%x", g->BytesPerSector, g->BytesPerSector);
    DL_PRINT(log, "  Total sectors     : %10.llu, 0x%llx", Ull(g->TotalSectors), Ull(g->TotalSectors));
    const uint64_t chs = g->Cylinders * g->TracksPerCylinder * g->SectorsPerTrack;
    DL_PRINT(log, "  C*H*S             : %10.llu, 0x%llx", Ull(chs), Ull(chs));
    // The difference is unsigned, so it is taken only when it cannot wrap. 16777216 sectors
    // against 1000 * 255 * 63 = 16065000 leave 712216, which at 512 bytes each is 364654592 bytes
    // and prints as 347.76 MB.
    if (g->TotalSectors >= chs) {
        const uint64_t delta = g->TotalSectors - chs;
        const uint64_t deltaBytes = delta << shift;
        DL_PRINT(log, "  delta             : %10.llu, 0x%llx, %u.%02u MB", Ull(delta), Ull(delta),
                 static_cast<unsigned>(deltaBytes >> 20), static_cast<unsigned>(((deltaBytes & 0xFFFFF) * 100) >> 20));
    }
    DL_PRINT(log, "==========================================================");
}

// The selector affects only the parent offset, which is held in bytes. The division offset and the
// slice values are printed as stored.
void PrintScoDivision(api::ILog* log, const ScoDivision* d, uint32_t selector) {
    if (!log || !d) return;
    const uint32_t shift = SelectorShift(selector);
    DL_PRINT(log, "====================== Sco partition =====================================");
    DL_PRINT(log, "  Parent offset : 0x%llx", Ull(d->ParentOffset >> shift));
    DL_PRINT(log, "  DivisionOffset: 0x%x", d->DivisionOffset);
    DL_PRINT(log, "  Slices (1024 byte blocks)");
    DL_PRINT(log, "  -------------------------------------");
    // All eight slices are listed, unused ones too. Type and name are cut at 4 and 6 characters,
    // so neither needs a terminator.
    for (uint32_t i = 0; i < 8; ++i) {
        const ScoSlice& s = d->Slices[i];
        DL_PRINT(log, "%3u  0x%08x  0x%08x  %.4s  %.6s", i, s.Start, s.Size, s.Type, s.Name);
    }
}

} // namespace fdisk
