// The state of one run of the FAT checker and its passes. The volume object
// it mounts over the accepted boot copy serves every read of the FAT and the
// directories; the checker keeps its own cluster bitmap of what the chains
// reach and compares it with the volume's at the end.
#pragma once
#include <cstdarg>
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "fslib/chkfat.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/spbitmap.h"

namespace VORN {

// Kinds of ReportCheckError; each has a message of its own.
enum FatCheckKind : uint32_t {
    FAT_CHECK_FAT_TABLE = 1,
    FAT_CHECK_FAT_READ = 2,
    FAT_CHECK_INTERSECT = 3,
    FAT_CHECK_MISSING_DOTDOT = 4,
    FAT_CHECK_BAD_ENTRY = 5,
    FAT_CHECK_BAD_LONG_ENTRY = 6,
    FAT_CHECK_FILE_SIZE = 7,
    FAT_CHECK_PATH_LENGTH = 8,
    FAT_CHECK_SHORT_NAME = 9,
    FAT_CHECK_LONG_NAME = 10,
    FAT_CHECK_DUPLICATE = 11,
    FAT_CHECK_DATE = 12,
    FAT_CHECK_TIME = 13,
    FAT_CHECK_EA_FILE = 14,
};

// An entry that carries an EA handle (FAT12/16).
struct FatEaOwner {
    uint32_t handle;
    uint8_t seen;
    char name[13]; // the short name with its case flags
};

// One item of a directory already checked, hashed by its upper-cased names.
struct FatSeenName {
    uint32_t h;
    uint32_t h2; // of the long name; 0 without one
    uint32_t index;
    uint32_t count;
    uint32_t nextH;  // chain of the bucket of h
    uint32_t nextH2; // chain of the bucket of h2, when that is another bucket
};

// The items seen in one directory: a node array and bucket heads.
struct FatSeenNames {
    FatSeenName* nodes = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t* heads = nullptr;
    uint32_t mask = 0;
};

struct FatCheck {
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    static constexpr uint32_t kBufferSectors = 64;
    // Deeper trees are reported instead of walked (the walk recurses per level).
    static constexpr uint32_t kMaxDepth = 512;

    FatCheck(api::IMemoryManager* memory, api::IDeviceRWBlock* dev, api::IStringManager* strings, api::ITime* clock,
             api::IMessage* messages, api::ILog* logger)
        : mm(memory), device(dev), sm(strings), time(clock), sink(messages), log(logger) {
        chainRuns.Init(memory, CRunList::NO_LIMIT);
    }
    ~FatCheck();

    // --- the run (chkfat.cpp) ---
    api::status_t RunFatCheck(const FsCheckOptions* options);
    void FillResult();
    void DestroyVolume();
    // Counts an error and reports it with the kind's message.
    void ReportCheckError(uint32_t kind, uint64_t value1, uint64_t value2);
    // Counts an error whose message is its own: traced with the values,
    // logged as a warning and shown.
    void ReportFinding(uint64_t value1, uint64_t value2, const char* format, ...) API_PRINTF(4, 5);
    void Print(const char* format, ...) API_PRINTF(2, 3);

    // --- boot sector and layout (chkfatboot.cpp) ---
    // sector -1: the boot copy was guessed and is taken as it is.
    api::status_t InitFromBootSector(int32_t sector);
    api::status_t CheckBootSector();
    api::status_t CheckFsInfo();
    api::status_t CheckBackupBoot();
    api::status_t GuessLayout();
    bool IsFatStart(uint32_t sector);
    // A sector of the checker's sector size (at least 512 bytes), from the
    // first sectors read at the start or read on its own.
    api::status_t ReadCheckSector(uint64_t sector, const uint8_t** data);
    // The reserved sector a FAT32 boot field names (its number in sector);
    // data stays null, after "Missing FAT32 <what> sector", when the field
    // names none.
    api::status_t ReadNamedSector(uint32_t field, const char* what, uint32_t* sector, const uint8_t** data);

    // --- FAT passes (chkfattable.cpp) ---
    api::status_t CompareFatCopies();
    api::status_t CheckChain(uint32_t first, uint64_t size, bool directory);
    api::status_t ScanFatTable();
    api::status_t CheckLostClusters();
    // Marks a range used in the cluster bitmap, whatever of it is marked already.
    void MarkReached(uint32_t first, uint32_t count);
    // ERR_NOMEMORY once a mark of the reached or chain bitmap was lost: their
    // bits no longer say which clusters chains reach, so no finding may rest on them.
    api::status_t Trusted() const;

    // --- the tree (chkfattree.cpp) ---
    api::status_t ScanTree(bool quick);
    api::status_t CheckDirectory(CFatDir* dir, uint32_t pathPosition, bool quick);
    api::status_t CheckSubdirectory(CFatDir* dir, FatObjectInfo* record, uint32_t index, uint32_t pathEnd, bool quick);
    api::status_t AppendPath(uint32_t at, const char* text, uint64_t length, uint32_t* end);
    api::status_t AppendItemName(uint32_t at, const FatObjectInfo* record, uint32_t* end);
    void EndPath(uint32_t at);
    void CompareLabel(const uint8_t* entry, uint32_t index);

    // --- entries and names (chkfatentry.cpp) ---
    api::status_t CheckDirEntry(CFatDir* dir, uint32_t index, uint32_t* consumed, uint32_t* kind);
    uint32_t CheckShortName(const uint8_t* entry);
    bool CheckLongName(const uint16_t* units, uint32_t terminator, uint32_t total);
    api::status_t FillCheckRecord(CFatDir* dir, uint32_t index, uint32_t count, FatObjectInfo* record, bool report);
    void LogCheckRecord(const FatObjectInfo* record);
    api::status_t AddEaOwner(const uint8_t* entry, uint32_t handle);
    api::status_t CheckDuplicateName(FatSeenNames* seen, CFatDir* dir, const FatObjectInfo* record, bool* duplicate);
    uint32_t HashName(const uint16_t* units, uint32_t count);
    uint32_t ShortNameUnits(const FatObjectInfo* record, uint16_t* units);
    uint16_t UpCase(uint16_t unit);

    // --- the EA file (chkfatea.cpp) ---
    api::status_t CheckEaFile();
    // heads: the first owner of each 16-bit handle, or kNone.
    FatEaOwner* FindEaOwner(const uint32_t* heads, uint32_t handle);

    api::IMemoryManager* mm;
    api::IDeviceRWBlock* device;
    api::IStringManager* sm;
    api::ITime* time;
    api::IMessage* sink;
    api::ILog* log;
    bool fix = false;
    uint32_t errors = 0;
    FsCheckResult result{};

    // "/"-separated path of what is being checked.
    char* path = nullptr;
    uint32_t pathSize = 0;

    uint32_t sectorSize = 512;
    uint64_t deviceBytes = 0;
    uint8_t* buffer = nullptr; // the first sectors of the device
    uint64_t loaded = 0;       // bytes of it read
    uint8_t* scratch = nullptr; // one sector read on its own
    uint64_t scratchBytes = 0;

    // The accepted boot copy and its geometry.
    uint64_t fatType = 0;
    bool fat32Layout = false; // the boot sector under check has a FAT32-style BPB
    uint8_t boot[FAT_BOOT_SIZE] = {};
    uint32_t bytesPerCluster = 0;
    uint32_t clusterShift = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t fatSectors = 0;
    uint32_t rootFirstSector = 0;
    uint32_t rootSectors = 0;
    uint32_t firstDataSector = 0;
    uint32_t clusterEnd = 0;

    CFileSystemFat* volume = nullptr;
    CSpBitmap* clusters = nullptr; // reached by chains, or marked reserved or bad
    CSpBitmap* chain = nullptr;    // the clusters of the chain being walked
    CRunList chainRuns;            // the runs marked in chain

    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t fileBytes = 0;
    uint64_t badClusters = 0;
    uint64_t badFragments = 0;
    uint32_t depth = 0;
    uint64_t usedAtStart = 0;

    bool eaFound = false;
    uint32_t eaIndex = 0; // its short entry in the root
    FatEaOwner* owners = nullptr;
    uint32_t ownerCount = 0;
    uint32_t ownerCapacity = 0;
};

// 0 for a valid DOS date or time (0 counts as valid), else the error kind.
uint32_t CheckDosDate(uint16_t date);
uint32_t CheckDosTime(uint16_t time);

} // namespace VORN
