// The FAT checker's walk of the directory tree: every entry of every
// directory, the "." and ".." entries, the label, the chains and names of
// the items, and the path the findings name.
#include <cstring>
#include "api/trace.h"
#include "chkfat_internal.h"
#include "fslib/fatpath.h"

namespace VORN {

namespace {

// Beyond this depth the quick walk of a guessed layout looks at nothing.
constexpr uint32_t kQuickDepth = 2;
// A power of two, and it is only ever doubled, so that the bucket count minus one can serve as a
// mask.
constexpr uint32_t kMinBuckets = 16;

// The directory bit must be clear as well: an entry with both bits set is not taken for a label.
bool IsLabel(const uint8_t* entry) {
    return (entry[FAT_DE_ATTR] & (FAT_ATTR_LABEL | FAT_ATTR_DIRECTORY)) == FAT_ATTR_LABEL;
}

// The stored short name of the OS/2 EA file, ignoring case.
bool IsEaFileName(const uint8_t* entry) {
    for (uint32_t i = 0; i < FAT_LABEL_SIZE; ++i) {
        uint8_t c = entry[i];
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
        if (c != uint8_t(FAT_EA_FILE_NAME[i])) return false;
    }
    return true;
}

// Resets the structure after freeing, so no freed pointer stays in it. Either array may be null,
// as after a quick walk.
void FreeSeen(api::IMemoryManager* mm, FatSeenNames* seen) {
    if (seen->nodes) mm->Free(seen->nodes);
    if (seen->heads) mm->Free(seen->heads);
    *seen = {};
}

} // namespace

api::status_t FatCheck::AppendPath(uint32_t at, const char* text, uint64_t length, uint32_t* end) {
    return AppendFatPath(mm, log, &path, &pathSize, at, text, length, end);
}

// Cuts the path back to a prefix, dropping names appended behind it.
void FatCheck::EndPath(uint32_t at) {
    if (path && at < pathSize) path[at] = 0;
}

api::status_t FatCheck::AppendItemName(uint32_t at, const FatObjectInfo* record, uint32_t* end) {
    const FSObjectInfo& info = record->info;
    // A single entry has no long name slots in front of it, so the short name is used.
    if (record->entryCount < 2 || info.longNameLength == 0)
        return AppendPath(at, reinterpret_cast<const char*>(info.shortName), info.shortNameLength, end);
    // The path only names items in messages: a name the 8-bit code cannot
    // hold is shown in UTF-8, and what neither holds as '?'.
    const uint32_t units = info.longNameLength;
    // UTF-8 needs at most three bytes for one UTF-16 unit, so four per unit plus one are enough.
    const uint64_t capacity = uint64_t(units) * 4 + 1;
    auto* text = static_cast<char*>(mm->Alloc(capacity, 0));
    if (!text) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t length = 0;
    // A nonzero result is a failure: UTF-8 is tried only after the locale's code failed, and the
    // ASCII fallback runs when both failed or there is no converter. The fallback writes one byte
    // per unit, which keeps it within the buffer.
    if (!sm || (sm->Convert(api::ENC_UTF16, info.longName, units, api::ENC_LOCALE, text, capacity, &length) &&
                sm->Convert(api::ENC_UTF16, info.longName, units, api::ENC_UTF8, text, capacity, &length))) {
        for (length = 0; length < units; ++length)
            text[length] = info.longName[length] < 0x80 ? char(info.longName[length]) : '?';
    }
    const api::status_t st = AppendPath(at, text, length, end);
    mm->Free(text);
    return st;
}

// Compares the raw 11 bytes, padding included. A difference is only logged and does not count as a
// finding.
void FatCheck::CompareLabel(const uint8_t* entry, uint32_t index) {
    const uint8_t* own = boot + (fatType == FS_TYPE_FAT32 ? FAT32_BS_LABEL : FAT16_BS_LABEL);
    if (std::memcmp(entry, own, FAT_LABEL_SIZE) == 0 || !log) return;
    char label[FAT_LABEL_SIZE + 1];
    std::memcpy(label, entry, FAT_LABEL_SIZE);
    // The stored label has no terminator. The boot sector's label is printed in place and bounded
    // by the format instead.
    label[FAT_LABEL_SIZE] = 0;
    log->Print(api::LOG_W, 0, "Volume Label entry %d \"%s\" differ with BOOT \"%.11s\"", int(index), label,
               reinterpret_cast<const char*>(own));
}

// Starts every walk from new bitmaps, so marks of an earlier walk cannot appear as crossed chains.
// Both cover clusterEnd bits, the limit CheckChain clips its runs to.
api::status_t FatCheck::ScanTree(bool quick) {
    ownerCount = 0;
    CSpBitmap* held = volume->GetBitmap();
    usedAtStart = held ? held->GetUsedCount() : 0;
    for (CSpBitmap** bitmap : {&clusters, &chain}) {
        if (*bitmap) (*bitmap)->Destroy();
        *bitmap = api::CMemBased<CSpBitmap>::New(mm);
        if (!*bitmap) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = (*bitmap)->Init(clusterEnd, 4096, nullptr, nullptr)) return API_ERR(log, st);
    }
    // Numbers 0 and 1 name no data cluster and no chain reaches them, so they are marked up front.
    MarkReached(0, clusterEnd < FAT_FIRST_CLUSTER ? clusterEnd : FAT_FIRST_CLUSTER);
    // Keeps the progress total above zero on a volume without used clusters.
    const uint64_t total = usedAtStart ? usedAtStart : 1;
    sink->SetTotal(api::MSG_PRINT_PROGRESS, &total, "Scan subdirectories tree");
    depth = 0;
    return CheckDirectory(volume->GetRootDir(), 0, quick);
}

// Walks one directory and recurses through CheckSubdirectory, which passes the position where the
// child's names start in the shared path. Findings about a single entry are reported and the walk
// goes on; a nonzero status ends the loop, and the record and name table are freed behind it.
api::status_t FatCheck::CheckDirectory(CFatDir* dir, uint32_t pathPosition, bool quick) {
    if (!dir) return API_ERR(log, api::ERR_INVALIDARG);
    const bool root = dir->IsRoot();
    if (root) {
        if (api::status_t st = AppendPath(0, "/", 1, &pathPosition)) return st;
        // These totals cover the whole tree, so only the root resets them.
        files = directories = fileBytes = 0;
        eaFound = false;
        // Only the FAT32 root lives in a cluster chain; on FAT12 and FAT16 it has a fixed area.
        // The root has no entry with a size, so it is passed as a directory and no length is
        // compared.
        if (!quick && fatType == FS_TYPE_FAT32) {
            if (api::status_t st = CheckChain(volume->GetRootCluster(), 0, true)) return st;
        }
    }
    auto* record = static_cast<FatObjectInfo*>(mm->Alloc(sizeof(FatObjectInfo), 0));
    if (!record) return API_ERR(log, api::ERR_NOMEMORY);
    FatSeenNames seen;
    api::status_t st = api::OK;
    if (!quick) {
        // Aims at about four entries per bucket: 1000 entries give 250, so the count doubles from
        // 16 up to 256. It stops at 65536.
        uint32_t buckets = kMinBuckets;
        while (buckets < dir->EntryCount() / 4 && buckets < (1u << 16)) buckets *= 2;
        seen.heads = static_cast<uint32_t*>(mm->Alloc(uint64_t(buckets) * sizeof(uint32_t), 0));
        if (!seen.heads) st = API_ERR(log, api::ERR_NOMEMORY);
        else std::memset(seen.heads, 0xFF, uint64_t(buckets) * sizeof(uint32_t));
        seen.mask = buckets - 1;
    }
    const auto* parent = static_cast<CFatDir*>(dir->GetParentDir());
    bool dotDotSeen = false;
    for (uint32_t index = 0; !st && index < dir->EntryCount();) {
        // Drops the name of the item before, so a finding made before the next name is appended
        // names the directory itself.
        EndPath(pathPosition);
        const uint8_t* entry = dir->EntryAt(index);
        if (entry[0] == FAT_SLOT_DELETED) {
            ++index;
            continue;
        }
        if (entry[0] == FAT_SLOT_END) {
            // Everything behind the end slot should be end slots too. Only the first other entry
            // is reported, and none of the tail is read as items.
            for (uint32_t later = index + 1; later < dir->EntryCount(); ++later) {
                if (dir->EntryAt(later)[0] == FAT_SLOT_END) continue;
                if (log) log->Print(api::LOG_W, 0, "tail of dirdata at entry 0x%x not empty", later);
                ReportCheckError(FAT_CHECK_BAD_ENTRY, later, 0);
                break;
            }
            break;
        }
        uint32_t consumed = 1, kind = 0;
        // A status ends the walk, while a nonzero kind only rejects the entry at index.
        if ((st = CheckDirEntry(dir, index, &consumed, &kind))) break;
        if (kind) {
            // Each entry of a rejected item is looked at on its own.
            ReportCheckError(FAT_CHECK_BAD_ENTRY, index, 0);
            ++index;
            continue;
        }
        if ((st = FillCheckRecord(dir, index, consumed, record, true))) break;
        if (sink->IsBreak(0)) {
            st = api::ERR_USERBREAK;
            break;
        }
        const uint8_t* shortEntry = record->entry;
        const uint32_t cluster = record->firstCluster;
        if (IsDotDotEntry(shortEntry) || IsDotEntry(shortEntry)) {
            const bool dotDot = IsDotDotEntry(shortEntry);
            // The root has no parent to compare with: its dot entries are passed over.
            const uint32_t expected =
                dotDot ? (parent && !parent->IsRoot() ? parent->FirstCluster() : 0) : dir->FirstCluster();
            // The ".." of a directory directly below the root must hold 0, even on FAT32 where the
            // root has a cluster of its own. For one deeper down it must hold the parent's first
            // cluster.
            if (!root && cluster != expected) {
                if (log)
                    log->Print(api::LOG_W, 0, dotDot ? ".. entry has incorect lcn=0x%lx" : ". entry has incorect lcn=0x%lx",
                               static_cast<unsigned long>(cluster));
                ReportCheckError(FAT_CHECK_BAD_ENTRY, index, cluster);
            }
            dotDotSeen = dotDotSeen || dotDot;
            index += consumed;
            continue;
        }
        // The dot entries come first, so an ordinary item before ".." gives up this directory.
        // CheckSubdirectory turns the status back to OK, and the parent's walk goes on.
        if (!root && !dotDotSeen) {
            ReportCheckError(FAT_CHECK_MISSING_DOTDOT, index, 0);
            st = API_ERR(log, api::ERR_INCONSISTENT);
            break;
        }
        if (IsLabel(shortEntry)) {
            // The label's own entry is the last of those consumed; any slots come before it.
            CompareLabel(dir->EntryAt(index + consumed - 1), index);
            index += consumed;
            continue;
        }
        uint32_t pathEnd = 0;
        if ((st = AppendItemName(pathPosition, record, &pathEnd))) break;
        const bool isDir = (shortEntry[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) != 0;
        const uint32_t size = FatGet32(shortEntry + FAT_DE_SIZE);
        if (quick) {
            // The root has depth 0, so a quick walk counts files down to depth 2. Directories at
            // depth 3 are still opened, but their items are passed over here.
            if (depth > kQuickDepth) {
                index += consumed;
                continue;
            }
        } else {
            // The item's name is already in the path, so findings from the chain and the name
            // check point at the item.
            if ((st = CheckChain(cluster, size, isDir))) break;
            bool duplicate = false;
            if ((st = CheckDuplicateName(&seen, dir, record, &duplicate))) break;
            if (duplicate) {
                if (log) log->Print(api::LOG_W, 0, "Name already exists");
                ReportCheckError(FAT_CHECK_DUPLICATE, index, 0);
            }
        }
        if (isDir) {
            st = CheckSubdirectory(dir, record, index, pathEnd, quick);
        } else {
            // The file is looked for only in the root of a FAT12 or FAT16 volume. The index kept
            // is that of the short entry, behind any long name slots.
            if (root && fatType != FS_TYPE_FAT32 && IsEaFileName(shortEntry)) {
                eaFound = true;
                eaIndex = index + consumed - 1;
            }
            ++files;
            fileBytes += size;
        }
        index += consumed;
    }
    EndPath(pathPosition);
    FreeSeen(mm, &seen);
    mm->Free(record);
    return st;
}

// The directory of a record met in dir: checked one level deeper when it
// starts with "." and "..". Only a request to stop or a lack of memory
// ends the walk of dir.
api::status_t FatCheck::CheckSubdirectory(CFatDir* dir, FatObjectInfo* record, uint32_t index, uint32_t pathEnd,
                                          bool quick) {
    uint32_t position = 0;
    if (api::status_t st = AppendPath(pathEnd, "/", 1, &position)) return st;
    // Bounds the recursion. The directory is reported but not opened, and OK lets its siblings be
    // checked.
    if (depth >= kMaxDepth) {
        ReportCheckError(FAT_CHECK_PATH_LENGTH, position, depth);
        return api::OK;
    }
    // A directory that is one of its own ancestors would never end the walk.
    for (CFSObject* a = dir; a; a = a->GetParentDir()) {
        // The root's cluster is taken from the volume. The comparison starts with dir itself, so
        // an entry that points back to its own directory is caught as well.
        const uint32_t own = static_cast<CFatDir*>(a)->IsRoot() ? volume->GetRootCluster()
                                                                 : static_cast<CFatDir*>(a)->FirstCluster();
        if (own == record->firstCluster) {
            ReportCheckError(FAT_CHECK_BAD_ENTRY, index, record->firstCluster);
            return api::OK;
        }
    }
    CFatDir* child = nullptr;
    api::status_t st = dir->NewChildDir(record, &child);
    if (st) {
        ReportCheckError(FAT_CHECK_BAD_ENTRY, index, record->firstCluster);
        return st == api::ERR_NOMEMORY ? st : api::OK;
    }
    const uint8_t* entries = child->Entries();
    // The count is tested first, which keeps the second comparison within the entries. Only the
    // eight name bytes are compared, with their padding.
    if (child->EntryCount() >= 2 && std::memcmp(entries, ".       ", 8) == 0 &&
        std::memcmp(entries + FAT_DIRENT_SIZE, "..      ", 8) == 0) {
        ++depth;
        st = CheckDirectory(child, position, quick);
        --depth;
        ++directories;
        // The findings of the child are already reported, so its status must not end the parent's
        // walk. Only a stop request or a lack of memory is passed up.
        if (st != api::ERR_USERBREAK && st != api::ERR_NOMEMORY) st = api::OK;
    } else {
        if (log) log->Print(api::LOG_W, 0, "Missing . and/or .. entries");
        ReportCheckError(FAT_CHECK_BAD_ENTRY, index, record->firstCluster);
    }
    (void)child->Flush(1);
    return st;
}

} // namespace VORN
