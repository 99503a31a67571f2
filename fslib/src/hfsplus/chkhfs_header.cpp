// The checker's look at both volume headers: the expected values (counted
// files and folders, free blocks, clump sizes, dates), the system files'
// extents against their run lists, and the alternate header against the
// expected one. Nothing is written here; a repair pass copies the expected
// header over the mounted one.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

constexpr uint32_t kMaxClump = 0x100000;

// The first test rejects zero, which the modulo alone would accept. With 4096-byte blocks 65536 is
// valid and 6000 is not. blockSize must not be zero.
bool ValidClump(uint32_t clump, uint32_t blockSize) { return clump >= 1 && clump <= kMaxClump && clump % blockSize == 0; }

} // namespace

// Completes m_expected in place through e, then compares the mounted header (m) and the alternate
// (alt) with it. The corrections have to come before the comparisons, which read the finished
// values. Returns true only when both copies agree with the expected header; minor extent
// differences go to m_result.status and do not make the result false.
bool CCheckHfs::CheckVolumeHeader() {
    m_primaryGood = true;
    HfsVolumeHeader alt{};
    bool altValid = false;
    {
        uint8_t raw[HFS_HEADER_SIZE];
        if (AltHeaderIo(raw, false) == api::OK) {
            SwapVolumeHeader(&alt, raw);
            // The alternate serves as a source of replacement values below, so it must first carry
            // the expected signature and a block size that is a nonzero multiple of 512.
            altValid = alt.signature == m_expected.signature && alt.blockSize && alt.blockSize % 512 == 0;
        }
        if (!altValid) {
            const uint64_t size = m_device->GetSize();
            // The alternate header lies 1024 bytes before the end of the volume, and the message
            // gives its 512-byte sector: a device of 1 GiB shows 0x1ffffe. A device under 1024
            // bytes shows 0 instead of a wrapped difference.
            HFS_CHECK_MSG(m_sink, "Invalid alternate volume header at 0x%" PRIx64 ".",
                          uint64_t(size >= 1024 ? (size - 1024) / 512 : 0));
        }
    }
    HfsVolumeHeader& e = m_expected;
    const uint32_t k = e.blockSize;
    // Upper limit for the system files' clump sizes, a quarter of the volume in bytes. The cast
    // makes the product 64 bits wide, as it can pass 4 GiB.
    const uint64_t quarter = uint64_t(e.totalBlocks / 4) * e.blockSize;
    // The alternate's creation date wins, so a mounted header with another date is reported below.
    if (altValid) e.createDate = alt.createDate;
    if (e.nextAllocation >= e.totalBlocks) e.nextAllocation = 0;
    // Keeps a valid value, else takes the alternate's valid one, else four blocks, or a single
    // block where four exceed the limit. Blocks of 4096 bytes give 16384; blocks of 512 KiB would
    // give 2 MiB, so one block is used.
    auto clumpFor = [&](uint32_t value, uint32_t altValue) {
        if (ValidClump(value, k)) return value;
        uint32_t v = altValid && ValidClump(altValue, k) ? altValue : 4 * k;
        return v > kMaxClump ? k : v;
    };
    e.rsrcClumpSize = clumpFor(e.rsrcClumpSize, alt.rsrcClumpSize);
    e.dataClumpSize = clumpFor(e.dataClumpSize, alt.dataClumpSize);
    // For the extents, catalog and allocation files a zero clump passes, being a multiple of any
    // block size. A bad one is replaced from the alternate or else by the size of the file's first
    // extent: 256 blocks of 4096 bytes give 1 MiB.
    auto fileClump = [&](HfsForkData& fork, const HfsForkData& altFork) {
        if (fork.clumpSize % k == 0 && fork.clumpSize <= quarter) return;
        if (altValid && altFork.clumpSize % k == 0 && altFork.clumpSize <= quarter) fork.clumpSize = altFork.clumpSize;
        else fork.clumpSize = k * fork.extents[0].blockCount;
    };
    fileClump(e.extentsFile, alt.extentsFile);
    fileClump(e.catalogFile, alt.catalogFile);
    fileClump(e.allocationFile, alt.allocationFile);
    if (e.attributesFile.logicalSize) {
        HfsForkData& a = e.attributesFile;
        // Unlike the other system files, an attributes file in use must have a nonzero clump. The
        // fallback is the catalog's clump, so this has to follow the catalog's own correction
        // above.
        if (!(a.clumpSize && a.clumpSize % k == 0 && a.clumpSize <= quarter)) {
            if (altValid && alt.attributesFile.clumpSize && alt.attributesFile.clumpSize % k == 0 &&
                alt.attributesFile.clumpSize <= quarter)
                a.clumpSize = alt.attributesFile.clumpSize;
            else if (e.catalogFile.clumpSize || !altValid)
                a.clumpSize = e.catalogFile.clumpSize;
            else
                a.clumpSize = k * alt.attributesFile.extents[0].blockCount;
        }
    }
    e.fileCount = m_files;
    e.folderCount = m_folders;

    const HfsVolumeHeader& m = m_vh;
    // The message macro expands to an expression, so "HFS_CHECK_MSG(...), bad()" is one statement
    // under its if, and bad() runs even when there is no sink.
    auto bad = [this]() { m_primaryGood = false; };
    if (m.fileCount != e.fileCount) HFS_CHECK_MSG(m_sink, "Fix files count: %u => %u.", m.fileCount, e.fileCount), bad();
    if (m.folderCount != e.folderCount)
        HFS_CHECK_MSG(m_sink, "Fix folders count: %u => %u.", m.folderCount, e.folderCount), bad();
    if (m.freeBlocks != e.freeBlocks)
        HFS_CHECK_MSG(m_sink, "Fix Free blocks count: %u => %u.", m.freeBlocks, e.freeBlocks), bad();
    if (m.signature != HFS_SIG_PLUS && m.signature != HFS_SIG_X) {
        HFS_CHECK_MSG(m_sink, "Fix volume header signature: %c%c => H+/HX.", char(m.signature >> 8), char(m.signature));
        // The mounted version number decides between the two signatures. The alternate is compared
        // with this corrected value further down.
        e.signature = m.version == HFS_VERSION_X ? HFS_SIG_X : HFS_SIG_PLUS;
        bad();
    }
    // Only bits missing from the mounted map count. With 0x5 expected, 0x1 is reported, while 0xD
    // passes although it has a bit more.
    if (e.encodingsBitmap & ~m.encodingsBitmap) {
        HFS_CHECK_MSG(m_sink, "Fix volume encodingsBitmap: 0x%" PRIx64 " => 0x%" PRIx64 ".", m.encodingsBitmap,
                      e.encodingsBitmap);
        bad();
    }
    // Each text is used as the format string and must take exactly two 32-bit values, mounted then
    // expected. The table copies the values when it is built, so it has to stay below the
    // corrections to e.
    struct U32Field {
        const char* text;
        uint32_t mounted, expected;
        bool present;
    } fields[] = {
        {"Fix volume createDate: 0x%x => 0x%x.", m.createDate, e.createDate, true},
        {"Fix volume modifyDate: 0x%x => 0x%x.", m.modifyDate, e.modifyDate, true},
        {"Fix volume backupDate: 0x%x => 0x%x.", m.backupDate, e.backupDate, true},
        {"Fix volume checkedDate: 0x%x => 0x%x.", m.checkedDate, e.checkedDate, true},
        {"Fix clump size: %u => %u.", m.catalogFile.clumpSize, e.catalogFile.clumpSize, true},
        {"Fix volume rsrcClumpSize: 0x%x => 0x%x.", m.rsrcClumpSize, e.rsrcClumpSize, true},
        {"Fix volume dataClumpSize: 0x%x => 0x%x.", m.dataClumpSize, e.dataClumpSize, true},
        {"Fix volume extentsFile.clumpSize: 0x%x => 0x%x.", m.extentsFile.clumpSize, e.extentsFile.clumpSize, true},
        {"Fix volume allocationFile.clumpSize: 0x%x => 0x%x.", m.allocationFile.clumpSize, e.allocationFile.clumpSize, true},
        {"Fix volume attributesFile.clumpSize: 0x%x => 0x%x.", m.attributesFile.clumpSize, e.attributesFile.clumpSize, m.attributesFile.logicalSize != 0},
        {"Fix volume nextAllocation: 0x%x => 0x%x.", m.nextAllocation, e.nextAllocation, true},
        {"Fix volume totalBlocks: 0x%x => 0x%x.", m.totalBlocks, e.totalBlocks, true},
    };
    for (const U32Field& f : fields) {
        // The attributes clump is compared only when the mounted header has an attributes file.
        if (!f.present || f.mounted == f.expected) continue;
        HFS_CHECK_MSG(m_sink, f.text, f.mounted, f.expected);
        bad();
    }
    if (std::memcmp(m.finderInfo, e.finderInfo, sizeof(m.finderInfo)) != 0) HFS_CHECK_MSG(m_sink, "Fix volume finderInfo."), bad();

    // System files: the header's extents against the run lists in use.
    struct System {
        const char* name;
        HfsForkData* fork;
        CRunList* runs;
    } systems[] = {
        {"extension extents", &e.extentsFile, m_extents ? CHfsTreeChecker::Runs(m_extents) : nullptr},
        {"catalog extents", &e.catalogFile, m_catalog ? CHfsTreeChecker::Runs(m_catalog) : nullptr},
        {"allocation extents", &e.allocationFile, &m_allocRuns},
    };
    // Follows each fork's eight header extents through the run list by file block. A run split
    // over several extents still describes the same blocks and is minor; a wrong start, a gap or
    // an extent longer than its run is damage.
    for (const System& s : systems) {
        if (!s.runs || !s.runs->GetCount()) continue;
        uint32_t position = 0;
        bool minor = false, damaged = false;
        for (uint32_t j = 0; j < 8 && !damaged; j++) {
            const HfsExtentDescriptor& x = s.fork->extents[j];
            uint32_t lcn = 0, left = 0;
            if (!s.runs->Lookup(position, &lcn, &left, nullptr, nullptr)) {
                // The run list has nothing at this position, so the extent in this slot must be
                // empty as well.
                if (x.blockCount) damaged = true;
                break;
            }
            if (!x.blockCount || x.startBlock != lcn || x.blockCount > left) damaged = true;
            else if (x.blockCount < left) minor = true;
            position += x.blockCount;
        }
        // Position now lies just past the blocks the header describes. If the file is still mapped
        // there, the status becomes minor, but the header remains good.
        if (!damaged) {
            uint32_t lcn = 0, left = 0;
            if (s.runs->Lookup(position, &lcn, &left, nullptr, nullptr) && lcn != CRunList::SPARSE_LCN)
                m_result.status = FS_CHECK_MINOR; // the rest lies in overflow records
        }
        if (damaged) {
            HFS_CHECK_MSG(m_sink, "Volume header is damaged (%s).", s.name);
            m_primaryGood = false;
            continue;
        }
        if (minor) {
            if (m_repair) {
                HFS_CHECK_MSG(m_sink, "Fix volume header minor errors in %s.", s.name);
                // The fork pointer leads into m_expected, so the rebuilt extents go into the
                // expected header and are also what the alternate is compared with below.
                CHfsAllocator::BuildExtentRecord(s.runs, 0, s.fork->extents);
            } else if (m_flags & HFS_CHECK_REPORT_MINOR) {
                HFS_CHECK_MSG(m_sink, "Volume header: minor errors in %s.", s.name);
            }
            m_result.status = FS_CHECK_MINOR;
        }
    }

    // An unusable alternate is never good, so the function then returns false without comparing
    // its fields.
    m_alternateGood = altValid;
    if (altValid) {
        auto altBad = [this]() { m_alternateGood = false; };
        if (alt.signature != e.signature)
            HFS_CHECK_MSG(m_sink, "Fix alternative volume header: signature %x => %x.", alt.signature, e.signature), altBad();
        if (alt.version != e.version)
            HFS_CHECK_MSG(m_sink, "Fix alternative volume header: version %x => %x.", alt.version, e.version), altBad();
        if (alt.blockSize != e.blockSize)
            HFS_CHECK_MSG(m_sink, "Fix alternative volume header: block size: %x => %x.", alt.blockSize, e.blockSize),
                altBad();
        if (alt.totalBlocks != e.totalBlocks)
            HFS_CHECK_MSG(m_sink, "Fix alternative volume header: total blocks %x => %x.", alt.totalBlocks,
                          e.totalBlocks),
                altBad();
        struct Pair {
            const char* name;
            const HfsForkData *a, *x;
        } forks[] = {
            {"allocation", &alt.allocationFile, &e.allocationFile}, {"extents", &alt.extentsFile, &e.extentsFile},
            {"catalog", &alt.catalogFile, &e.catalogFile},          {"attributes", &alt.attributesFile, &e.attributesFile},
            {"startup", &alt.startupFile, &e.startupFile},
        };
        for (const Pair& p : forks) {
            if (p.a->logicalSize != p.x->logicalSize)
                HFS_CHECK_MSG(m_sink, "Fix alternative volume header: %s file fork, logicalSize 0x%" PRIx64 " => 0x%" PRIx64 ".",
                              p.name, p.a->logicalSize, p.x->logicalSize),
                    altBad();
            if (p.a->clumpSize != p.x->clumpSize)
                HFS_CHECK_MSG(m_sink, "Fix alternative volume header: %s file fork, clumpSize 0x%x => 0x%x.", p.name,
                              p.a->clumpSize, p.x->clumpSize),
                    altBad();
            if (p.a->totalBlocks != p.x->totalBlocks)
                HFS_CHECK_MSG(m_sink, "Fix alternative volume header: %s file fork, totalBlocks 0x%x => 0x%x.", p.name,
                              p.a->totalBlocks, p.x->totalBlocks),
                    altBad();
            // Slots are compared one by one, without the tolerance for split runs used above:
            // (100, 5), (105, 3) against an expected (100, 8) gives three messages and a bad
            // alternate.
            for (uint32_t j = 0; j < 8; j++) {
                if (p.a->extents[j].startBlock != p.x->extents[j].startBlock)
                    HFS_CHECK_MSG(m_sink, "Fix alternative volume header: %s file fork, %u-startBlock 0x%x => 0x%x.",
                                  p.name, j, p.a->extents[j].startBlock, p.x->extents[j].startBlock),
                        altBad();
                if (p.a->extents[j].blockCount != p.x->extents[j].blockCount)
                    HFS_CHECK_MSG(m_sink, "Fix alternative volume header: %s file fork, %u-blockCount 0x%x => 0x%x.",
                                  p.name, j, p.a->extents[j].blockCount, p.x->extents[j].blockCount),
                        altBad();
            }
        }
    }
    return m_primaryGood && m_alternateGood;
}

} // namespace VORN
