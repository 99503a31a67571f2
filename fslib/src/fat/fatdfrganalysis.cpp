// The FAT defragmenter's analysis: a depth-first walk that opens every file
// and directory, registers each object's runs (each cluster claimed once, the
// chain as long as the size says), checks the FAT against what the walk
// met, and fills the report. Nothing is written here.
#include <cstring>
#include "api/status_fs.h"
#include "fslib/fatdefrag.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatenum.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// Turns the directory tree into the object table and fragment list that the plan is made from.
// Analyze clears the old results, then runs AnalyzeTree, CheckFat and FillStatistics in that
// order, because the last two read m_walk, the bitmap of clusters claimed during the walk.
// AnalyzeTree recurses through directories and hands what it opens to RegisterObject, which claims
// clusters and offers fragmented objects to the report. The path buffer, the current name and the
// current record are members shared by all levels of the recursion, so values needed after a
// descent must be held in locals.
constexpr uint32_t kPathStart = 260;
// 2001-01-01 00:00:00 UTC in 100 ns units since 1601: earlier access dates sort as 0.
constexpr uint64_t kEpoch2001 = 126227808000000000ull;
const char* const kPagingNames[DEFRAG_SPECIAL_COUNT] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};

// The directory flag is added here, whatever the time was. The root, registered with time 0, gets
// the bare flag as its key.
uint32_t AccessKey(uint64_t accessTime, bool directory) {
    const uint32_t key = accessTime < kEpoch2001 ? 0 : DefragAccessKey(accessTime, false);
    return key | (directory ? DEFRAG_KEY_DIRECTORY : 0);
}

} // namespace

// Only the counts are reset; the object, table and fragment arrays stay allocated for the next
// analysis. The paging files are forgotten too, so each walk finds them afresh.
void FatDefragmenter::ForgetAnalysis() {
    m_objectCount = 0;
    m_fragCount = 0;
    m_stats = DefragStatistics{};
    CNameList::Free(m_report, m_mm);
    // Cleared so that neither the next analysis nor the destructor frees the same list again.
    m_report = nullptr;
    m_reportCount = 0;
    for (PagingFile& p : m_paging) p = PagingFile{nullptr, 0xFFFFFFFF, 0, 0, 0};
    m_reserved = m_bad = 0;
}

// Writes text at offset at, replacing whatever followed, and returns the offset of the new
// terminator. The buffer may move when it grows, so callers keep offsets and never pointers into
// it.
api::status_t FatDefragmenter::AppendPath(uint32_t at, const char* text, uint32_t* end) {
    const uint64_t length = std::strlen(text);
    const uint64_t need = uint64_t(at) + length + 1;
    if (need > m_pathSize) {
        // The first 260 bytes come in one step, then multiples of 256: a need of 261 gives 512, a
        // need of 513 gives 768.
        const uint64_t size = need <= kPathStart ? kPathStart : (need + 255) & ~uint64_t(255);
        if (size > 0xFFFFFFFFull) return api::ERR_NOMEMORY;
        auto* bigger = static_cast<char*>(m_mm->Alloc(size, api::MEM_ZERO));
        if (!bigger) return api::ERR_NOMEMORY;
        if (m_path) {
            // Only the part before at is carried over, since the rest is overwritten below.
            std::memcpy(bigger, m_path, at);
            m_mm->Free(m_path);
        }
        m_path = bigger;
        m_pathSize = uint32_t(size);
    }
    std::memcpy(m_path + at, text, length + 1);
    *end = uint32_t(at + length);
    return api::OK;
}

// The item's name as 8-bit text: its long name, else its short name.
api::status_t FatDefragmenter::ItemName(const FatObjectInfo* record) {
    const FSObjectInfo& info = record->info;
    const uint64_t room = sizeof(m_name) - 1;
    uint64_t n = 0;
    m_name[0] = 0;
    bool ok = false;
    if (info.longNameLength && m_sm) {
        // A failed conversion is no error: the short name is tried next, as it is when there is no
        // long name or no string manager.
        ok = m_sm->Convert(info.longNameEncoding, info.longName, info.longNameLength, api::ENC_UTF8, m_name, room,
                           &n) == api::OK;
        if (ok) m_name[n < room ? n : room] = 0;
    }
    if (!ok) {
        // The short name is copied byte by byte as 8-bit text, which 16-bit units would not
        // survive.
        if (!info.shortNameLength || info.shortNameEncoding == api::ENC_UTF16) return api::ERR_INCONSISTENT;
        n = info.shortNameLength < room ? info.shortNameLength : room;
        std::memcpy(m_name, info.shortName, n);
        m_name[n] = 0;
    }
    if (m_name[0] == 0) return api::ERR_INCONSISTENT;
    return api::OK;
}

api::status_t FatDefragmenter::OfferReport(uint64_t bytes, uint32_t fragments) {
    // Without options the default limit applies; a larger 64-bit limit is capped to fit 32 bits.
    const uint32_t limit = !m_options ? DEFRAG_DEFAULT_REPORT_LIMIT
                           : m_options->reportLimit > 0xFFFFFFFF ? 0xFFFFFFFF
                                                                 : uint32_t(m_options->reportLimit);
    // The path is read from the shared buffer, so it must name the object being registered at the
    // time of the call.
    const char* path = m_path ? m_path : "";
    return OfferDefragReport(&m_report, &m_reportCount, limit, path, uint32_t(std::strlen(path)), bytes, fragments,
                             m_mm, true);
}

// Claims the object's whole chain in m_walk and adds one fragment for each contiguous run. An
// inconsistent chain ends the analysis.
api::status_t FatDefragmenter::RegisterObject(CFSObject* object, bool directory, uint64_t accessTime) {
    const uint32_t clusterBytes = m_volume->GetBytesPerCluster();
    uint64_t size = 0;
    uint32_t first = 0;
    if (directory) {
        auto* dir = static_cast<CFatDir*>(object);
        // A directory's entry carries no usable length here, so its size comes from its entry
        // count at 32 bytes each.
        size = uint64_t(dir->EntryCount()) * 32;
        first = dir->FirstCluster();
    } else {
        auto* file = static_cast<CFatFile*>(object);
        if (api::status_t st = file->GetSize(&size, nullptr, nullptr)) return st;
        first = file->FirstCluster();
    }
    // Rounded up to whole clusters: 5000 bytes in clusters of 4096 make 2.
    const uint64_t n = (size + clusterBytes - 1) / clusterBytes;
    // An object without clusters has nothing to place, so it gets neither an index nor a fragment.
    if (n == 0) return api::OK;
    // One step for each object with clusters, against the total of end marks set in Analyze.
    Progress(1);
    if (!m_volume->IsValidCluster(first)) {
        if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "\"%s\" first allocation unit is not valid", m_path);
        return api::ERR_INCONSISTENT;
    }
    // The tables hold m_endMarks entries, so this test keeps the two writes below inside them.
    if (m_objectCount >= m_endMarks || n > m_volume->GetClusterEnd()) return api::ERR_INCONSISTENT;
    const uint32_t index = m_objectCount;
    m_table[index] = object;
    m_objects[index] = Object{index, uint32_t(n), AccessKey(accessTime, directory)};

    uint32_t c = first, total = 0, runs = 0;
    for (;;) {
        uint32_t length = 0, next = 0;
        if (api::status_t st = m_volume->GetContiguousRun(c, &length, &next)) return st;
        // A chain longer than the size, or one that comes back on itself,
        // claims a cluster it may not.
        if (length > n - total || !m_walk->IsFree(c, length)) return api::ERR_INCONSISTENT;
        m_walk->MarkUsed(c, length);
        if (m_fragCount == m_fragCapacity && !GrowFragments()) return api::ERR_NOMEMORY;
        // total is the run's first cluster within the object. A file of 5 clusters with 3 at 10
        // and 2 at 50 yields fragments starting at vcn 0 and 3, both owned by index.
        m_frags[m_fragCount++] = Fragment{c, length, index, total, NOT_PLANNED};
        total += length;
        ++runs;
        if (next > FAT_BAD_CLUSTER) break;
        if (!m_volume->IsValidCluster(next)) return api::ERR_INCONSISTENT;
        c = next;
    }
    // The chain ended before the size was covered.
    if (total != n) return api::ERR_INCONSISTENT;
    ++m_objectCount;
    // AnalyzeTree records a paging file's pointer before calling here; the index stored now lets
    // HandlePagingFiles find its fragments by owner.
    for (PagingFile& p : m_paging)
        if (p.file == object) p.index = index;
    if (runs > 1) {
        if (directory) ++m_stats.fragmentedDirectories;
        else ++m_stats.fragmentedFiles;
        if (api::status_t st = OfferReport(size, runs)) return st;
    }
    return api::OK;
}

// pathAt is the offset in m_path just after this directory's trailing slash; path links the first
// clusters of the directories above, down to this one.
api::status_t FatDefragmenter::AnalyzeTree(CFatDir* dir, uint32_t pathAt, const PathLink* path) {
    const bool atRoot = dir == m_volume->GetRootDir();
    if (atRoot) {
        if (api::status_t st = AppendPath(0, "/", &pathAt)) return st;
        // A fixed root lies outside the clusters and cannot be moved, so only a root with a chain
        // is registered.
        if (!dir->IsFixedRoot())
            if (api::status_t st = RegisterObject(dir, true, 0)) return st;
    }
    if (BreakRequested()) return api::ERR_USERBREAK;
    // From here on errors leave the loop by break, so that the numerator is destroyed at the end.
    CFatEntryNumerator* numerator = CEntryNumerator::New<CFatEntryNumerator>(m_mm, m_volume);
    if (!numerator) return api::ERR_NOMEMORY;
    api::status_t st = numerator->SetPattern(api::ENC_UTF8, "*", 1);
    bool sawDotDot = false;
    while (st == api::OK) {
        FatObjectInfo* record = &m_record;
        std::memset(record, 0, sizeof(*record));
        if ((st = FindNextEx(dir, record, numerator, FAT_FIND_ALL))) break;
        if (record->index == FAT_FIND_NONE) break;
        const uint8_t* entry = record->entry;
        if (IsDotEntry(entry)) continue;
        if (IsDotDotEntry(entry)) {
            sawDotDot = true;
            continue;
        }
        if (entry[FAT_DE_ATTR] & FAT_ATTR_LABEL) continue;
        // Cuts off the previous item's name, so the message below names the directory itself.
        m_path[pathAt] = 0;
        // Tested at each real item, so in a subdirectory \"..\" must come before the first of
        // them.
        if (!atRoot && !sawDotDot) {
            if (m_sink)
                m_sink->Print(api::MSG_PRINT_RESULT, "Directory \"%s\" does not contain \"..\" entry", m_path);
            st = api::ERR_INCONSISTENT;
            break;
        }
        if ((st = ItemName(record))) break;
        uint32_t nameEnd = 0;
        if ((st = AppendPath(pathAt, m_name, &nameEnd))) break;
        // Copied now because the descent below reuses m_record for the child's entries.
        const uint64_t accessTime = record->info.accessTime;
        if (entry[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) {
            // A directory met again on its own path would be walked forever.
            const uint32_t first = record->firstCluster;
            if (!m_volume->IsValidCluster(first)) {
                if (m_sink) m_sink->Print(api::MSG_PRINT_RESULT, "\"%s\" first allocation unit is not valid", m_path);
                st = api::ERR_INCONSISTENT;
                break;
            }
            bool cycle = first == m_volume->GetRootCluster();
            // If /A starts at cluster 5 and an entry inside it also names cluster 5, the link for
            // /A matches and the walk stops.
            for (const PathLink* p = path; p && !cycle; p = p->up) cycle = p->cluster == first;
            if (cycle) {
                st = api::ERR_INCONSISTENT;
                break;
            }
            uint32_t dirEnd = 0;
            if ((st = AppendPath(nameEnd, "/", &dirEnd))) break;
            CFatDir* child = nullptr;
            if ((st = dir->OpenChildDir(record, false, &child))) break;
            // The link lives in this stack frame, which outlasts the recursive call that reads it.
            const PathLink link{first, path};
            if ((st = AnalyzeTree(child, dirEnd, &link))) break;
            // The child's walk leaves the path as \"/A/\"; cutting it at nameEnd gives \"/A\" for
            // messages and the report.
            m_path[nameEnd] = 0;
            if ((st = RegisterObject(child, true, accessTime))) break;
            ++m_stats.directories;
        } else {
            CFatFile* file = nullptr;
            if ((st = dir->OpenChildFile(record, false, &file))) break;
            // All the names compared have 12 characters, so other lengths skip the comparison.
            // With options given, paging files are singled out only when the flag asks for it.
            if (atRoot && std::strlen(m_name) == 12 && (!m_options || (m_options->flags & DEFRAG_SPECIAL_FILES))) {
                for (uint32_t s = 0; s < DEFRAG_SPECIAL_COUNT; ++s) {
                    PagingFile& p = m_paging[s];
                    if (p.file || !FatSameTextNoCase(m_name, kPagingNames[s])) continue;
                    uint64_t size = 0;
                    (void)file->GetSize(&size, nullptr, nullptr);
                    const uint64_t cb = m_volume->GetBytesPerCluster();
                    // Set before RegisterObject runs, which looks for this pointer to fill in the
                    // index.
                    p.file = file;
                    p.clusters = uint32_t((size + cb - 1) / cb);
                    p.bytes = size;
                    break;
                }
            }
            if ((st = RegisterObject(file, false, accessTime))) break;
            ++m_stats.files;
        }
    }
    numerator->Destroy();
    if (m_path) m_path[pathAt] = 0;
    return st;
}

// Compares each FAT entry with the bitmap left by the walk, and so needs a completed walk. A zero
// entry must be unclaimed; a link or end mark must be claimed.
api::status_t FatDefragmenter::CheckFat() {
    const uint32_t end = m_volume->GetClusterEnd();
    for (uint32_t c = FAT_FIRST_CLUSTER; c < end; ++c) {
        uint32_t v = 0;
        if (api::status_t st = m_volume->GetFatEntry(c, &v)) return st;
        bool agrees = true;
        if (v == 0) {
            agrees = m_walk->IsFree(c, 1);
        } else if (v >= FAT_RESERVED_FIRST && v < FAT_BAD_CLUSTER) {
            // Reserved and bad entries are only counted here; Analyze refuses the volume after the
            // report has been offered.
            ++m_reserved;
        } else if (v == FAT_BAD_CLUSTER) {
            ++m_bad;
        } else {
            // If the entry for cluster 100 links to 101 but no object claimed 100, the cluster is
            // lost and the analysis fails.
            agrees = m_walk->IsUsed(c, 1);
        }
        if (!agrees) {
            if (m_sink) (void)m_sink->Ask(0, "Lost clusters! Run chkdsk /f for this volume");
            return api::ERR_INCONSISTENT;
        }
    }
    return api::OK;
}

void FatDefragmenter::FillStatistics(bool final, uint32_t seconds) {
    FreeRunStats runs{};
    m_walk->GetFreeRunStats(&runs);
    const uint64_t cb = m_volume->GetBytesPerCluster();
    m_stats.volumeBytes = uint64_t(m_volume->GetClusterEnd()) * cb;
    // Takes off clusters 0 and 1, which Analyze marked as used: a count of 102 with 4096-byte
    // clusters gives 409600 bytes.
    m_stats.usedBytes = (runs.usedCount >= 2 ? runs.usedCount - 2 : 0) * cb;
    m_stats.largestFreeBytes = runs.longestLength * cb;
    m_stats.badBytes = uint64_t(m_badClusters) * cb;
    m_stats.freeExtents = uint32_t(runs.runCount);
    // The call is given 34 of the 36 bytes, so the last unit stays zero. If it fails, the label
    // remains empty from ForgetAnalysis.
    uint16_t label[18] = {};
    if (m_volume->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, api::ENC_UTF16, label, 34, nullptr,
                                nullptr) == api::OK)
        std::memcpy(m_stats.label, label, 34);
    m_stats.labelEnd = 0;
    m_stats.clusterBytes = uint32_t(cb);
    m_stats.badFragments = m_badRanges;
    // A final run shorter than a second is reported as 1; the first analysis reports 0.
    m_stats.seconds = final ? (seconds ? seconds : 1) : 0;
}

api::status_t FatDefragmenter::Analyze(bool final, uint32_t seconds) {
    ForgetAnalysis();
    const uint32_t end = m_volume->GetClusterEnd();
    if (m_walk) m_walk->Destroy();
    m_walk = api::CMemBased<CSpBitmap>::New(m_mm);
    if (!m_walk) return api::ERR_NOMEMORY;
    if (api::status_t st = m_walk->Init(end, 4096, nullptr, nullptr)) return st;
    // Claimed in advance, so a chain that leads to cluster 0 or 1 cannot pass as free.
    m_walk->MarkUsed(0, end < 2 ? end : 2);
    // Allocated by the first analysis and used again by the final one; RegisterObject enforces the
    // limit both times.
    if (!m_objects) {
        const uint64_t capacity = m_endMarks ? m_endMarks : 1;
        m_objects = static_cast<Object*>(m_mm->Alloc(capacity * sizeof(Object), 0));
        m_table = static_cast<CFSObject**>(m_mm->Alloc(capacity * sizeof(CFSObject*), 0));
        if (!m_objects || !m_table) return api::ERR_NOMEMORY;
    }
    if (m_sink) {
        const uint64_t total = m_endMarks;
        m_sink->SetTotal(0, &total, "Analyzing FAT...");
    }
    if (api::status_t st = AnalyzeTree(m_volume->GetRootDir(), 0, nullptr)) return st;
    if (api::status_t st = CheckFat()) return st;
    FillStatistics(final, seconds);

    api::status_t result = api::OK;
    if (m_sink && m_options && m_options->analysisCode) {
        uint64_t size = 0;
        void* packed = CNameList::Pack(m_report, m_mm, &size);
        if (!packed) return api::ERR_NOMEMORY;
        // The statistics are written over the start of the packed report, so one block carries
        // both.
        std::memcpy(packed, &m_stats, sizeof(m_stats));
        // The sink's notification slot takes no arguments: its answer is all that is read.
        const uint64_t answer = m_sink->Reserved11();
        m_mm->Free(packed);
        // A zero answer stops the run after the first analysis; after the final one there is
        // nothing left to stop.
        if (!final && !answer) result = api::ERR_USERBREAK;
    }
    // These checks come after the sink has been notified, and their error takes precedence over a
    // refusal held in result.
    if (m_reserved) {
        if (m_sink) (void)m_sink->Ask(0, "%u reserved blocks found! Can't defragment this volume", m_reserved);
        return api::ERR_FS_BADSTATE;
    }
    if (m_bad) {
        if (m_sink) (void)m_sink->Ask(0, "%u bad blocks found! Can't defragment this volume", m_bad);
        return api::ERR_FS_BADSTATE;
    }
    return result;
}

} // namespace VORN
