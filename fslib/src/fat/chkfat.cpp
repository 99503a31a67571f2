// The FAT checker's entry, the order of its passes, its result record and
// the way findings are counted and reported.
#include <cstdio>
#include <cstring>
#include <new>
#include "api/trace.h"
#include "chkfat_internal.h"
#include "fslib/emptymessage.h"

namespace VORN {

namespace {

// Largest device sector size taken as given; anything else counts as 512.
constexpr uint32_t kMaxDeviceSector = 0x2000000;
// A device this large holds FAT32 only, whatever is left of its boot sector.
constexpr uint64_t kFat32OnlyBytes = 2147123199;
// The usual place of the FAT32 backup boot sector, tried when the number in the boot sector is
// unusable or leads nowhere.
constexpr uint32_t kBackupBootSector = 6;

} // namespace

// Frees only what the check made for itself. The memory manager, device and sink belong to the
// caller and must outlive this object.
FatCheck::~FatCheck() {
    DestroyVolume();
    if (clusters) clusters->Destroy();
    if (chain) chain->Destroy();
    if (owners) mm->Free(owners);
    if (path) mm->Free(path);
    if (buffer) mm->Free(buffer);
    if (scratch) mm->Free(scratch);
}

// Clears the pointer because it runs twice in a normal check: at the end of RunFatCheck and again
// from the destructor.
void FatCheck::DestroyVolume() {
    if (volume) volume->Destroy();
    volume = nullptr;
}

// Text beyond 511 characters is cut. The result is passed on through "%s" so that a percent sign
// in a file name is not read as a format.
void FatCheck::Print(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    sink->Print(api::MSG_PRINT_RESULT, "%s", text);
}

// Counts the finding and words it by kind; what the two values mean depends on the kind. The
// status moves only from started to errors, so a status set otherwise is kept. Kinds whose message
// has no room for the values still leave them in the log.
void FatCheck::ReportCheckError(uint32_t kind, uint64_t value1, uint64_t value2) {
    ++errors;
    if (result.status == FS_CHECK_STARTED) result.status = FS_CHECK_ERRORS;
    const char* where = path ? path : "";
    const auto v1 = static_cast<unsigned long>(value1), v2 = static_cast<unsigned long>(value2);
    if (log) log->Print(api::LOG_T, 6, "p1=0x%lx p2=0x%lx in %s", v1, v2, where);
    switch (kind) {
    case FAT_CHECK_FAT_TABLE:
    case FAT_CHECK_FAT_READ: Print("Error FAT table incorrect"); break;
    case FAT_CHECK_INTERSECT: Print("Error intersect LCN=0x%lx LEN=0x%lx in %s", v1, v2, where); break;
    case FAT_CHECK_MISSING_DOTDOT: Print("Error missing .. in %s", where); break;
    case FAT_CHECK_BAD_ENTRY: Print("Error bad direntry 0x%lx in %s", v1, where); break;
    case FAT_CHECK_BAD_LONG_ENTRY: Print("Error bad LFN direntry 0x%lx in %s", v1, where); break;
    case FAT_CHECK_FILE_SIZE: Print("Error bad file size SIZE=%lu CLUSTERS=%lu in %s", v1, v2, where); break;
    case FAT_CHECK_PATH_LENGTH:
        Print("Error file path too long %zd in %s", static_cast<ssize_t>(value1), where);
        break;
    case FAT_CHECK_SHORT_NAME: Print("Error bad short file name in %s", where); break;
    case FAT_CHECK_LONG_NAME: Print("Error bad long file name in %s", where); break;
    case FAT_CHECK_DUPLICATE: Print("Error name already exist %s", where); break;
    case FAT_CHECK_DATE: Print("Error date format incorrect %s", where); break;
    case FAT_CHECK_TIME: Print("Error time format incorrect %s", where); break;
    case FAT_CHECK_EA_FILE: Print("Error \"EA DATA. SF\" file incorrect"); break;
    default: Print("Error %d in %s", int(kind), where); break;
    }
}

// Counts like ReportCheckError, but the caller supplies the wording, which also goes to the log as
// a warning. The two values appear only in the log unless the caller formats them too.
void FatCheck::ReportFinding(uint64_t value1, uint64_t value2, const char* format, ...) {
    ++errors;
    if (result.status == FS_CHECK_STARTED) result.status = FS_CHECK_ERRORS;
    if (log)
        log->Print(api::LOG_T, 6, "p1=0x%lx p2=0x%lx in %s", static_cast<unsigned long>(value1),
                   static_cast<unsigned long>(value2), path ? path : "");
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (log) log->Print(api::LOG_W, 0, "%s", text);
    sink->Print(api::MSG_PRINT_RESULT, "%s", text);
}

// The cluster map may not exist, in which case the free count is 0.
void FatCheck::FillResult() {
    result.totalClusters = clusterEnd;
    result.freeClusters = clusters ? clusters->GetFreeCount() : 0;
    result.clusterSize = bytesPerCluster;
    result.reserved2 = files;
    result.files = files;
    result.directories = directories;
    result.badClusters = badClusters;
    result.badFragments = badFragments;
    result.fileBytes = fileBytes;
}

// The returned status tells whether the check could be carried out, while result.status holds its
// verdict. Errors are counted from zero, and the layout is settled before the passes that depend
// on it.
api::status_t FatCheck::RunFatCheck(const FsCheckOptions* options) {
    fix = options->repair != 0;
    const uint32_t deviceSector = device->GetSectorSize();
    // A power of two has no bit in common with itself minus one: 4096 & 4095 is 0, so 4096 is
    // kept, while 520 & 519 is 512 and the size falls back to 512. Zero has to be ruled out
    // separately, as it would pass that test.
    sectorSize = deviceSector && deviceSector <= kMaxDeviceSector && !(deviceSector & (deviceSector - 1))
                     ? deviceSector
                     : 512;
    deviceBytes = device->GetSize();
    errors = 0;
    result.status = FS_CHECK_STARTED;

    // Room for the first sectors whatever sector size the boot sector names.
    const uint64_t bufferBytes = uint64_t(kBufferSectors) * (sectorSize > 4096 ? sectorSize : 4096);
    // Zeroed because a device smaller than the buffer fills only its first part, and the rest must
    // not hold stray bytes.
    buffer = static_cast<uint8_t*>(mm->Alloc(bufferBytes, api::MEM_ZERO));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    loaded = deviceBytes < bufferBytes ? deviceBytes : bufferBytes;
    if (loaded) {
        const uint64_t zero = 0;
        if (api::status_t st = device->ReadBytes(&zero, buffer, loaded, 0)) return API_ERR(log, st);
    }

    bool fromBackup = false;
    api::status_t st = InitFromBootSector(0);
    // Running out of memory is no verdict on the boot sector, so it ends the check instead of
    // leading to another sector.
    if (st && st != api::ERR_NOMEMORY && (fat32Layout || deviceBytes > kFat32OnlyBytes)) {
        Print("Try to init from backup BOOT.");
        const uint32_t backup = FatGet16(boot + FAT32_BS_BACKUP);
        uint32_t tried = 0;
        // The backup number comes from a boot sector that was just rejected, so it is used only if
        // it is not 0 and lies within the sectors the buffer has room for.
        if (fat32Layout && backup >= 1 && backup < kBufferSectors) {
            tried = backup;
            st = InitFromBootSector(int32_t(backup));
        }
        // tried prevents a second attempt at the same sector: a field of 6 is tried once, while a
        // field of 0 leaves tried at 0 and goes straight to sector 6.
        if (st && st != api::ERR_NOMEMORY && tried != kBackupBootSector) st = InitFromBootSector(kBackupBootSector);
        fromBackup = st == api::OK;
    }
    if (st == api::ERR_NOMEMORY) return st;
    if (st) {
        Print("BOOT sector not found. Try to guess FAT parameters.");
        // The guess takes its layout from the FATs alone: no comparison with a backup.
        if ((st = GuessLayout())) {
            // What the layouts tried met says nothing of a volume that was not found.
            result.status = FS_CHECK_STARTED;
            return st;
        }
        fromBackup = true;
    }

    // What the guess met while trying a layout is not counted.
    errors = 0;
    result.status = FS_CHECK_STARTED;
    st = api::OK;
    // Keeps the first failure. The pass is an argument and so runs before keep looks at st, which
    // means that these passes all run even after one has failed.
    auto keep = [&st](api::status_t pass) {
        if (!st) st = pass;
    };
    if (fatType == FS_TYPE_FAT32) {
        keep(CheckFsInfo());
        if (!fromBackup) keep(CheckBackupBoot());
    }
    keep(CompareFatCopies());
    keep(ScanTree(false));
    // From here on a pass runs only if none before it failed, unlike those wrapped in keep.
    if (!st) st = CheckEaFile();
    if (!st) st = ScanFatTable();
    if (!st) st = CheckLostClusters();
    if (!st) st = Trusted();

    FillResult();
    // Clean needs both: every pass completed and no finding changed the status. A check that broke
    // off without findings stays at started.
    if (!st && result.status == FS_CHECK_STARTED) result.status = FS_CHECK_CLEAN;
    DestroyVolume();
    return st;
}

// The log and sink may be null. Invalid arguments or a failed allocation return before result is
// touched; after that it is filled in even when the check fails.
api::status_t CheckFat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                       api::ITime* time, api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                       FsCheckResult* result) {
    if (!mm || !device || !options) return API_ERR(log, api::ERR_INVALIDARG);
    if (log) log->Print(api::LOG_M, 2, "Check FAT: bFix %d, bBad %d.", options->repair, options->badBlocks);
    // Stands in for a missing sink, so the checker can print without testing for null. It is
    // declared here so that it outlives the check object.
    CEmptyMessage noSink;
    if (!sink) sink = &noSink;
    if (options->badBlocks) sink->Print(api::MSG_PRINT_RESULT, "Bad blocks recovery is not implemented");
    if (options->repair) sink->Print(api::MSG_PRINT_RESULT, "Check FAT fix error is not implemented");

    void* memory = mm->Alloc(sizeof(FatCheck), 0);
    if (!memory) return API_ERR(log, api::ERR_NOMEMORY);
    // The object lives in memory from the caller's manager, so it is built in place and taken down
    // by hand: copy the result, run the destructor, which still needs the manager for its members,
    // then free the memory.
    auto* check = new (memory) FatCheck(mm, device, sm, time, sink, log);
    const api::status_t st = check->RunFatCheck(options);
    if (result) *result = check->result;
    check->~FatCheck();
    mm->Free(memory);
    return st;
}

} // namespace VORN
