// exFAT checker, pass 1: the directory tree walk, the root's critical
// entries, every slot and entry set, duplicate names and directory tails.
#include <cstdio>
#include <cstring>
#include "fslib/chkexfat.h"
#include "fslib/dostime.h"
#include "fslib/exfatentry.h"
#include "fslib/exfatformat.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Matches a slot whose type byte is 0xA1 and whose other 31 bytes are all zero. One non-zero byte
// makes it an ordinary entry again, which CheckEntry then judges as a set.
bool IsPadding(const uint8_t* e) {
    if (e[0] != 0xA1) return false;
    for (uint32_t i = 1; i < 32; ++i)
        if (e[i]) return false;
    return true;
}

// Units refused in a label by every system; + , . ; = [ ] are only reported.
bool LabelUnitRefused(uint16_t u) { return u < 0x20 || (u < 0x80 && std::strchr("\"*/:<>?\\|", u)); }
// The test of u itself is needed because strchr also finds the terminating null, so without it a
// zero unit would count as a strict character.
bool LabelUnitStrict(uint16_t u) { return u < 0x80 && u && std::strchr("+,.;=[]", u); }

} // namespace

// --- helpers ------------------------------------------------------------------------------------

void CCheckExFat::Erase(ExFatCheckScope* scope, uint64_t off) {
    // The error is counted in both modes, but the slot is touched only under repair, so a plain
    // check leaves it readable for the later steps.
    Error();
    if (!m_repair) return;
    uint8_t* e = scope->buffer + off;
    // Clearing just the in-use bit turns 0x85 into 0x05. The byte must not become 0, since a zero
    // type ends the directory and would hide the sets behind it.
    e[0] &= uint8_t(~EXFAT_IN_USE);
    scope->changed = true;
}

// Clears the primary and its secondaries in the buffer. Unlike Erase it neither counts an error
// nor looks at m_repair; the caller does the counting, and CheckDirectory drops the changed buffer
// when not repairing.
void CCheckExFat::EraseSet(ExFatCheckScope* scope, uint64_t off) {
    uint8_t* e = scope->buffer + off;
    const uint32_t n = e[1];
    e[0] &= uint8_t(~EXFAT_IN_USE);
    for (uint32_t i = 1; i <= n && off + 32ull * (i + 1) <= scope->size; ++i) {
        uint8_t* s = e + 32ull * i;
        // The count in e[1] may be wrong, so the loop stops at the first slot that is not a used
        // secondary. With a count of 5 and an 0x85 in the third slot, 0x85 & 0xC0 is 0x80 and that
        // next set survives.
        if ((s[0] & 0xC0) != 0xC0) break;
        s[0] &= uint8_t(~EXFAT_IN_USE);
    }
    scope->changed = true;
}

// Runs one sum through the primary and then each secondary in order. The flag marks the primary,
// whose own checksum field is left out of the sum. The whole set must lie inside the buffer, since
// no bounds are tested here.
uint16_t CCheckExFat::SetChecksum(const uint8_t* e, uint32_t secondaries) const {
    uint16_t sum = ExFatChecksumEntry(0, e, true);
    for (uint32_t i = 1; i <= secondaries; ++i) sum = ExFatChecksumEntry(sum, e + 32ull * i, false);
    return sum;
}

// Has to be called after the last change to a set, including a change of its count in e[1],
// because the count decides how many slots the sum covers.
void CCheckExFat::StoreChecksum(ExFatCheckScope* scope, uint64_t off) {
    uint8_t* e = scope->buffer + off;
    // A set that runs past the end of the directory keeps its old checksum, as summing it would
    // read outside the buffer.
    if (off + 32ull * (e[1] + 1) > scope->size) return;
    const uint16_t sum = SetChecksum(e, e[1]);
    // An equal sum returns before changed is set, so a sound directory is not written back for
    // nothing.
    if (ExGet16(e + 2) == sum) return;
    ExPut16(e + 2, sum);
    scope->changed = true;
}

// Joins the name from the entries behind the stream. streamOff is the stream's offset, and the
// primary is taken from the slot before it, so it must be at least 32. The name buffer needs room
// for 255 units, because the length is one byte. On false, length may hold a partial count and
// must not be used.
bool CCheckExFat::CollectName(const ExFatCheckScope* scope, uint64_t streamOff, uint16_t* name,
                              uint32_t* length) const {
    const uint8_t* s = scope->buffer + streamOff;
    const uint8_t* primary = s - 32;
    const uint32_t n = s[EXFAT_SE_NAME_LENGTH];
    // Rounds up to whole entries of 15 units: 15 units need one entry, 16 need two.
    const uint32_t entries = (n + EXFAT_NAME_UNITS - 1) / EXFAT_NAME_UNITS;
    *length = 0;
    // The name entries follow the stream inside the set.
    if (entries + 1 > primary[1] || streamOff + 32ull * (entries + 1) > scope->size) return false;
    for (uint32_t k = 0; k < entries; ++k) {
        const uint8_t* ne = s + 32ull * (k + 1);
        // The compared type includes the in-use bit, so a name entry that was erased makes the
        // whole name fail.
        if (ne[0] != EXFAT_ENTRY_NAME) return false;
        for (uint32_t u = 0; u < EXFAT_NAME_UNITS && *length < n; ++u) name[(*length)++] = ExGet16(ne + 2 + 2 * u);
    }
    return true;
}

// Prepares the name table for one directory with 2^10 to 2^15 buckets. A directory of 5000 slots
// gets 2^13 = 8192; beyond 32768 slots the table stops growing and the lists get longer. The table
// never shrinks, so a small directory after a large one reuses it.
api::status_t CCheckExFat::ResetBuckets(uint64_t slots) {
    uint32_t bits = 10;
    while (bits < 15 && (1ull << bits) < slots) ++bits;
    if (bits > m_bucketBits) {
        // The new table is allocated before the old one is freed, so a failure leaves the old
        // table whole. Zeroed memory gives each bucket an empty list with no capacity.
        Bucket* grown = static_cast<Bucket*>(m_memMgr->Alloc(sizeof(Bucket) << bits, api::MEM_ZERO));
        if (!grown) return api::ERR_NOMEMORY;
        if (m_buckets) {
            for (uint32_t i = 0; i < (1u << m_bucketBits); ++i)
                if (m_buckets[i].slots) m_memMgr->Free(m_buckets[i].slots);
            m_memMgr->Free(m_buckets);
        }
        m_buckets = grown;
        m_bucketBits = bits;
        return api::OK;
    }
    // Only the counts are reset. The slot lists keep their memory and capacity, so BucketAdd can
    // fill them again without allocating.
    for (uint32_t i = 0; i < (1u << m_bucketBits); ++i) m_buckets[i].count = 0;
    return api::OK;
}

// Folds the 16-bit hash by XOR so that its high bits count too. With 10 bits, 0xABCD splits into
// 0x3CD and 0x2A and lands in bucket 0x3E7. ResetBuckets must have run first: with m_bucketBits at
// 0 the shift would never bring v to zero.
uint32_t CCheckExFat::BucketOf(uint16_t hash) const {
    uint32_t folded = 0;
    for (uint32_t v = hash; v; v >>= m_bucketBits) folded ^= v & ((1u << m_bucketBits) - 1);
    return folded;
}

// Appends the slot, growing a full list by ten places. False means no memory; the old list is then
// still in place and still owned by the bucket.
bool CCheckExFat::BucketAdd(uint16_t hash, uint32_t slot) {
    Bucket& b = m_buckets[BucketOf(hash)];
    if (b.count == b.capacity) {
        uint32_t* grown = static_cast<uint32_t*>(m_memMgr->Alloc(4ull * (b.capacity + 10), 0));
        if (!grown) return false;
        if (b.slots) {
            std::memcpy(grown, b.slots, 4ull * b.count);
            m_memMgr->Free(b.slots);
        }
        b.slots = grown;
        b.capacity += 10;
    }
    b.slots[b.count++] = slot;
    return true;
}

void CCheckExFat::BucketRemove(uint16_t hash, uint32_t slot) {
    Bucket& b = m_buckets[BucketOf(hash)];
    for (uint32_t i = 0; i < b.count; ++i)
        if (b.slots[i] == slot) {
            // The last slot fills the hole. The order within a bucket carries no meaning, as the
            // duplicate search goes through the list until it finds a match.
            b.slots[i] = b.slots[--b.count];
            return;
        }
}

// --- pass 1 -------------------------------------------------------------------------------------

api::status_t CCheckExFat::Pass1() {
    const uint64_t total = m_clusterCount;
    m_sink->SetTotal(1, &total, "Verifying files and folders...");
    // Nothing can be walked without a root, so this ends the pass with a status instead of being
    // noted like a bad entry.
    if (!IsValidCluster(m_rootCluster)) {
        Error();
        Say("Invalid root cluster %x.", m_rootCluster);
        return api::ERR_NOTRECOGNIZED;
    }
    ExFatChainVerdict v{};
    if (api::status_t st = CheckChain(m_rootCluster, true, true, "/", 0, "$Root", &v)) return st;
    if (v.truncated || v.crossLinked) {
        Error();
        Say("Truncate root direcroty.");
    }
    // The array serves as a stack of directories still to be examined; TakeSet doubles it when it
    // is full.
    m_dirCapacity = 16;
    m_dirs = static_cast<ExFatCheckDir*>(m_memMgr->Alloc(sizeof(ExFatCheckDir) * m_dirCapacity, 0));
    if (!m_dirs) return api::ERR_NOMEMORY;
    ExFatCheckDir& root = m_dirs[m_dirCount++];
    std::strcpy(root.path, "/");
    root.first = m_rootCluster;
    // No entry records the root's length, so it is derived from the chain that CheckChain just
    // followed: 3 clusters of 32 KiB give 98304 bytes.
    root.size = uint64_t(v.length) << m_clusterShift;
    root.noFatChain = 0;
    bool first = true;
    // The entry is copied out before CheckDirectory runs, because TakeSet may reuse the popped
    // place or replace the whole array while the directory is still being read.
    while (m_dirCount) {
        // The last found is the next examined: the walk goes depth first.
        const ExFatCheckDir dir = m_dirs[--m_dirCount];
        bool endPass = false;
        if (api::status_t st = CheckDirectory(dir, first, &endPass)) return st;
        first = false;
        if (endPass) return api::OK;
    }
    Say("File and folder verification is complete.");
    return api::OK;
}

// Reads the whole directory into one buffer, checks its sets there and writes the buffer back once
// at the end. An unreadable chain or failed read is counted and returns OK, so the walk goes on
// with the other directories; a non-zero status stops the pass.
api::status_t CCheckExFat::CheckDirectory(const ExFatCheckDir& dir, bool isRoot, bool* endPass) {
    m_result.directories++;
    m_result.directoryBytes += dir.size;
    CRunList runs(m_memMgr, CRunList::NO_LIMIT);
    const uint64_t clusters = (dir.size + m_clusterSize - 1) >> m_clusterShift;
    if (!clusters) return api::OK;
    // A set marked as having no FAT chain occupies consecutive clusters, so one run describes it
    // and the FAT is not consulted.
    if (dir.noFatChain) {
        if (!runs.Add(0, dir.first, uint32_t(clusters))) return api::ERR_NOMEMORY;
    } else if (api::status_t st = LoadChain(dir.first, uint32_t(clusters), &runs, nullptr)) {
        if (st == api::ERR_NOMEMORY) return st;
        Error();
        Say("Can't parse FAT.");
        return api::OK;
    }
    if (m_sink->IsBreak(0)) return api::ERR_USERBREAK;
    m_sink->AddPos(&clusters);
    uint8_t* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(dir.size, 0));
    if (!buffer) return api::ERR_NOMEMORY;
    if (ReadWriteRuns(runs, 0, dir.size, buffer, false, nullptr)) {
        m_memMgr->Free(buffer);
        Error();
        Say("Failed to read directory \"%s\".", dir.path);
        return api::OK;
    }
    ExFatCheckScope scope = {buffer, dir.size, dir.path, isRoot, false, dir.first, dir.noFatChain};
    api::status_t st = api::OK;
    // The early run comes before the slot scan because hashing and comparing names needs the
    // upcase table, which RootCritical loads or replaces with the standard one.
    if (isRoot) {
        st = RootCritical(&scope, false);
        *endPass = !m_repair && m_passError;
    }
    if (st == api::OK && !*endPass) st = ResetBuckets(dir.size / 32);
    // Each step skips a whole set, not a single slot, so that secondaries are not met again as
    // primaries. The first zero type ends the directory, and what follows it is left to TailCheck.
    for (uint64_t off = 0; st == api::OK && !*endPass && off < dir.size;) {
        if (scope.buffer[off] == 0) {
            TailCheck(&scope, off);
            break;
        }
        uint32_t advance = 1;
        bool usable = false;
        if ((st = CheckEntry(&scope, off, &advance, &usable))) break;
        if (usable) st = TakeSet(&scope, off, dir);
        off += 32ull * advance;
    }
    // The scan may have erased a bitmap or upcase entry whose chain was bad, so the entries are
    // evaluated a second time and the members describe what is left.
    if (st == api::OK && isRoot && !*endPass) {
        st = RootCritical(&scope, true);
        *endPass = !m_repair && m_passError;
    }
    // Without repair the buffer may still have been altered, for example by EraseSet, and those
    // changes are dropped here. A failed write, unlike a failed read, is returned and stops the
    // pass.
    if (st == api::OK && scope.changed && m_repair) {
        m_wrote = true;
        if ((st = ReadWriteRuns(runs, 0, dir.size, buffer, true, nullptr))) {
            Error();
            Say("Failed to write directory \"%s\".", dir.path);
        }
    }
    m_memMgr->Free(buffer);
    return st;
}

// A usable file set: a directory joins the walk, a file is counted.
api::status_t CCheckExFat::TakeSet(ExFatCheckScope* scope, uint64_t off, const ExFatCheckDir& parent) {
    // Relies on CheckSecondaries having found the stream entry in the slot right behind the
    // primary.
    uint8_t* e = scope->buffer + off;
    const uint8_t* s = e + 32;
    const uint64_t length = ExGet64(s + EXFAT_SE_LENGTH);
    if (!(ExGet16(e + EXFAT_FE_ATTRIBUTES) & 0x10)) {
        m_result.reserved2++;
        m_result.fileBytes += length;
        // A file's clusters move the progress forward here; a directory's are added in
        // CheckDirectory when it is taken off the stack, so neither is counted twice.
        const uint64_t clusters = (length + m_clusterSize - 1) >> m_clusterShift;
        m_sink->AddPos(&clusters);
        return api::OK;
    }
    uint32_t n = 0;
    if (!CollectName(scope, off + 32, m_setName, &n)) n = 0;
    const char* name = NameToText(m_setName, n, nullptr);
    const uint32_t first = ExGet32(s + EXFAT_SE_FIRST);
    // A directory without a first cluster has nothing to walk, so its set is cleared and never
    // pushed.
    if (!first) {
        Error();
        Say("Reset %u entries at off %x (%s) in directory \"%s\".", e[1] + 1u, uint32_t(off), name, parent.path);
        EraseSet(scope, off);
        return api::OK;
    }
    if (m_dirCount == m_dirCapacity) {
        ExFatCheckDir* grown =
            static_cast<ExFatCheckDir*>(m_memMgr->Alloc(sizeof(ExFatCheckDir) * 2 * m_dirCapacity, 0));
        if (!grown) return api::ERR_NOMEMORY;
        std::memcpy(grown, m_dirs, sizeof(ExFatCheckDir) * m_dirCount);
        m_memMgr->Free(m_dirs);
        m_dirs = grown;
        m_dirCapacity *= 2;
    }
    ExFatCheckDir& d = m_dirs[m_dirCount++];
    // Parent path, "/" and the name, cut to the buffer.
    size_t at = std::strcmp(parent.path, "/") == 0 ? 0 : std::strlen(parent.path);
    // For the root, at is 0 and its "/" is not copied, so a child becomes "/docs" and not
    // "//docs".
    std::memcpy(d.path, parent.path, at);
    // One byte stays reserved for the terminating null. A long path is cut silently, which affects
    // the messages but not the walk, since that uses the cluster and size.
    if (at < sizeof d.path - 1) d.path[at++] = '/';
    for (size_t i = 0; name[i] && at < sizeof d.path - 1; ++i) d.path[at++] = name[i];
    d.path[at] = 0;
    d.first = first;
    d.size = length;
    d.noFatChain = (s[EXFAT_SE_FLAGS] & EXFAT_SF_NOFATCHAIN) ? 1 : 0;
    return api::OK;
}

// The end argument is the offset of the first zero slot. Later slots are tested by their type byte
// alone, and the first non-zero one causes everything from there to the end to be cleared at once.
// With the end at 0x100 and a stray slot at 0x140, the range from 0x140 is wiped.
void CCheckExFat::TailCheck(ExFatCheckScope* scope, uint64_t end) {
    for (uint64_t off = end + 32; off < scope->size; off += 32) {
        if (scope->buffer[off] == 0) continue;
        Error();
        Say("Reset tail [%x %x) of directory \"%s\".", uint32_t(off), uint32_t(scope->size), scope->path);
        std::memset(scope->buffer + off, 0, scope->size - off);
        scope->changed = true;
        return;
    }
}

// --- the root's critical entries ----------------------------------------------------------------

api::status_t CCheckExFat::RootCritical(ExFatCheckScope* scope, bool late) {
    // The function runs twice for the root, so the results of the first run are dropped; otherwise
    // the bitmap runs would be added a second time.
    m_bitmapRuns.Truncate(0);
    m_bitmapFound[0] = m_bitmapFound[1] = 0;
    uint32_t firstBitmap[2] = {};
    bool upcase = false;
    uint32_t accepted = 0;
    // The second bitmap can be the volume's own only when there are two FATs and the volume flags
    // select the second.
    const uint32_t active = (m_fatCount == 2 && (m_volFlags & EXFAT_FLAG_ACTIVE_FAT)) ? 1 : 0;
    for (uint64_t off = 0; off < scope->size; off += 32) {
        uint8_t* e = scope->buffer + off;
        if (e[0] == 0) break;
        bool bad = false;
        if (e[0] == EXFAT_ENTRY_BITMAP) {
            // With two FATs each bitmap index has its own entry; the active one is the volume's.
            const uint32_t index = e[1] & 1;
            if (index >= m_fatCount) {
                Say("Found upsupported bitmap %u at 0x%x.", index, uint32_t(off));
                bad = true;
            } else if (m_bitmapFound[index]) {
                Say("Found bitmap entry at 0x%x. Only one active bitmap entry is allowed to be in root. First bitmap "
                    "at 0x%x.",
                    uint32_t(off), firstBitmap[index]);
                bad = true;
            } else {
                const uint32_t first = ExGet32(e + 20);
                const uint64_t length = ExGet64(e + 24);
                const uint64_t need = (length + m_clusterSize - 1) >> m_clusterShift;
                // The bitmap holds one bit per cluster, so 1000000 clusters need at least 125000
                // bytes. The upper limit on need also keeps the cast to 32 bits below from losing
                // bits.
                bool ok = IsValidCluster(first) && length * 8 >= m_clusterCount && need <= m_clusterCount;
                // The inactive bitmap is loaded into this temporary list merely to prove that its
                // chain is long enough; the active one's runs are kept in m_bitmapRuns.
                CRunList other(m_memMgr, CRunList::NO_LIMIT);
                uint32_t loaded = 0;
                if (ok) {
                    const api::status_t st =
                        LoadChain(first, uint32_t(need), index == active ? &m_bitmapRuns : &other, &loaded);
                    if (st == api::ERR_NOMEMORY) return st;
                    ok = st == api::OK && loaded >= need;
                }
                if (ok) {
                    m_bitmapFound[index] = 1;
                    m_bitmapFirst[index] = first;
                    m_bitmapLength[index] = length;
                    firstBitmap[index] = uint32_t(off);
                    ++accepted;
                    // System bytes are added in the late run alone, so an entry accepted in both
                    // runs is counted once.
                    if (late) m_result.systemBytes += length;
                } else {
                    // A failed load may have left some runs behind, and these must not pass for
                    // the volume's bitmap.
                    if (index == active) m_bitmapRuns.Truncate(0);
                    Say("Failed to load position of bitmap %u.", index);
                    bad = true;
                }
            }
        } else if (e[0] == EXFAT_ENTRY_LABEL) {
            // The limit of 15 protects the local array. A longer label is ignored here and
            // reported by CheckEntry.
            if (!late && e[1] >= 1 && e[1] <= 15) {
                uint16_t units[15];
                for (uint32_t i = 0; i < e[1]; ++i) units[i] = ExGet16(e + 2 + 2 * i);
                Say("Volume label is \"%s\".", NameToText(units, e[1], nullptr));
            }
        } else if (e[0] == EXFAT_ENTRY_UPCASE) {
            if (upcase) {
                Say("Found upcase entry at 0x%x. Only one upcase entry allowed to be in root. First upcase at 0x%x.",
                    uint32_t(off), m_upcaseOffset);
                bad = true;
            } else {
                const api::status_t st = LoadUpcase(e, false);
                if (st == api::ERR_NOMEMORY) return st;
                if (st == api::OK) {
                    upcase = true;
                    m_upcaseOffset = uint32_t(off);
                    std::memcpy(m_upcaseEntry, e, 32);
                    if (late) m_result.systemBytes += ExGet64(e + 24);
                } else {
                    Say("Can't load or parse UpCase file. Upcase entry at off 0x%x.", uint32_t(off));
                    bad = true;
                }
            }
        }
        // Under repair the entry loses its in-use bit, so the slot scan and the late run no longer
        // see it as a bitmap or upcase entry.
        if (bad) Erase(scope, off);
    }
    // Names must still be comparable when the volume has no usable table, so the standard one
    // takes its place in memory and m_createUpcase records the need.
    if (!upcase) {
        Error();
        if (!late) Say("The upcase file content is incorrect.");
        if (!m_upcase) m_upcase = static_cast<uint16_t*>(m_memMgr->Alloc(kUpcaseFlatSize * 2, 0));
        if (!m_upcase) return api::ERR_NOMEMORY;
        uint8_t standard[EXFAT_UPCASE_BYTES];
        BuildExFatUpcaseTable(standard);
        bool pending = false;
        uint32_t position = 0;
        (void)DecompressUpcaseTable(standard, sizeof standard, &pending, m_upcase, &position, nullptr);
        // Units beyond the decompressed part map to themselves, so the whole flat table is
        // defined.
        for (uint32_t i = position; i < kUpcaseFlatSize; ++i) m_upcase[i] = uint16_t(i);
        m_createUpcase = true;
    } else {
        m_createUpcase = false;
    }
    // Both bitmaps count here, the inactive one too: a volume with two FATs is in error when just
    // one entry was accepted.
    if (accepted != m_fatCount) {
        Error();
        if (!late)
            Say("Corruption was found while examining the volume bitmap. %u bitmap entries found instead of %u.",
                accepted, uint32_t(m_fatCount));
    }
    m_bitmapEntryFound = m_bitmapFound[active];
    m_bitmapIndex = active;
    return api::OK;
}

// --- one slot -----------------------------------------------------------------------------------

api::status_t CCheckExFat::CheckEntry(ExFatCheckScope* scope, uint64_t off, uint32_t* advance, bool* usable) {
    // Judges the primary at off and tells the caller how far to step. A bad entry is counted,
    // erased under repair and answered with OK; a non-zero status is for conditions that must stop
    // the pass. The usable flag is set in CheckSecondaries alone, so an early return leaves it
    // false.
    uint8_t* e = scope->buffer + off;
    const uint8_t type = e[0];
    const char* path = scope->path;
    const uint32_t at = uint32_t(off);
    *advance = 1;
    *usable = false;
    if (!(type & EXFAT_IN_USE)) return api::OK;
    if (m_fatCount == 2 && IsPadding(e)) {
        // With two FATs such a slot is accepted within the first cluster of the directory and
        // erased from the second cluster on.
        if (off >= m_clusterSize) Erase(scope, off);
        return api::OK;
    }
    // This bit marks a secondary. One met here belongs to no primary, since the secondaries of a
    // set are skipped through advance.
    if (type & 0x40) {
        Say("\"%s\" at off %x: used entry type %x.", path, at, type);
        Erase(scope, off);
        return api::OK;
    }
    const uint32_t n = e[1];
    const bool setType = type == EXFAT_ENTRY_FILE || (type >= 0xA0 && type <= 0xBF);
    const uint64_t room = (scope->size - off) / 32;
    // In these types the second byte counts the secondaries, so a file with 3 of them advances 4
    // slots. The step is capped at the slots left. For a label the same byte is a length, which is
    // why the step stays 1 there.
    if (setType) *advance = uint32_t(n + 1 < room ? n + 1 : room);
    // A set that does not fit in the directory skips this test, since summing it would read past
    // the buffer.
    if (setType && off + 32ull * (n + 1) <= scope->size && ExGet16(e + 2) != SetChecksum(e, n)) {
        Say("\"%s\" at off %x: Entry type %x. Checksum failed.", path, at, type);
        // The whole set goes: orphaned secondaries would be a set of their own.
        Error();
        if (m_repair) EraseSet(scope, off);
        return api::OK;
    }
    switch (type) {
    case 0xA0:
        if (!scope->isRoot) {
            Say("\"%s\" at off %x: Guid entry is not in root.", path, at);
            Erase(scope, off);
            return api::OK;
        }
        if (n) {
            Say("\"%s\" at off %x: Guid entry subentries %u.", path, at, n);
            Erase(scope, off);
            return api::OK;
        }
        break;
    case EXFAT_ENTRY_LABEL: {
        if (!scope->isRoot) {
            Say("\"%s\" at off %x: Label entry not in root.", path, at);
            Erase(scope, off);
        } else if (n > 15) {
            Say("\"%s\" at off %x: Label length is too big (%u).", path, at, n);
            Erase(scope, off);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t u = ExGet16(e + 2 + 2 * i);
                if (!LabelUnitRefused(u) && !LabelUnitStrict(u)) continue;
                Say("Label contains not valid character 0x%x at pos %u.", u, i);
                // Other systems accept + , . ; = [ ]: reported, the label stays.
                if (LabelUnitRefused(u)) Erase(scope, off);
                break;
            }
        }
        return api::OK;
    }
    case 0x84:
        if (!scope->isRoot) {
            Say("\"%s\" at off %x: Key entry is not in root.", path, at);
            Erase(scope, off);
        } else if (n) {
            Say("\"%s\" at off %x: Key entry subentries %u.", path, at, n);
            Erase(scope, off);
        }
        return api::OK;
    case EXFAT_ENTRY_BITMAP:
    case EXFAT_ENTRY_UPCASE: {
        const char* kind = type == EXFAT_ENTRY_BITMAP ? "$Bitmap" : "$UpCase";
        if (!scope->isRoot) {
            Say("\"%s\" at off %x: %s entry not in root.", path, at, kind);
            Erase(scope, off);
            return api::OK;
        }
        const uint32_t first = ExGet32(e + 20);
        if (!IsValidCluster(first)) {
            Say("\"%s\" at off %x: %s entry. StartLcn 0x%x is not valid.", path, at, kind, first);
            Erase(scope, off);
            return api::OK;
        }
        ExFatChainVerdict v{};
        if (api::status_t st = CheckChain(first, true, false, path, off, kind, &v)) return st;
        // A cross-linked chain is not freed, because some of its clusters are also claimed
        // elsewhere; a truncated one is freed. In either case the erased entry is missing in the
        // late RootCritical run, which then asks for a new upcase table or reports the missing
        // bitmap.
        if (v.crossLinked) {
            Erase(scope, off);
        } else if (v.truncated) {
            Say("\"%s\" at off %x: %s entry. Requires rebuild.", path, at, kind);
            if (api::status_t st = FreeWholeChain(first)) return st;
            Erase(scope, off);
        }
        return api::OK;
    }
    case EXFAT_ENTRY_FILE: {
        const uint32_t create = ExGet32(e + EXFAT_FE_CREATE), modify = ExGet32(e + EXFAT_FE_MODIFY);
        const uint32_t access = ExGet32(e + EXFAT_FE_ACCESS);
        // Bad times are counted and reported, but the fields stay as they are and the set is still
        // checked further.
        if (!IsValidDosTime(create, e[EXFAT_FE_CREATE_10MS])) {
            Error();
            Say("\"%s\" at off %x: Create time %x + %x is not valid.", path, at, create, e[EXFAT_FE_CREATE_10MS]);
        }
        if (!IsValidDosTime(modify, e[EXFAT_FE_MODIFY_10MS])) {
            Error();
            Say("\"%s\" at off %x: Modification time %x + %x is not valid.", path, at, modify,
                e[EXFAT_FE_MODIFY_10MS]);
        }
        if (!IsValidDosTime(access, 0)) {
            Error();
            Say("\"%s\" at off %x: Last access time %x is not valid.", path, at, access);
        }
        // A file needs at least a stream entry and one name entry, so fewer than two secondaries
        // cannot form a set.
        if (n < 2) {
            Say("\"%s\" at off %x: Too little normal subEntries %u.", path, at, n);
            EraseSet(scope, off);
            Error();
            return api::OK;
        }
        break;
    }
    default:
        // In these types the primary itself may describe an allocation, so it goes through
        // CheckAllocation like a secondary. If that changes the entry, the set's checksum has to
        // follow.
        if (type >= 0xA1 && type <= 0xBF) {
            bool changed = false;
            if (api::status_t st = CheckAllocation(scope, off, e, false, nullptr, "", &changed)) return st;
            if (changed) StoreChecksum(scope, off);
            break;
        }
        Say("\"%s\" at off %x: Entry type %x.", path, at, type);
        Erase(scope, off);
        return api::OK;
    }
    if (!n) return api::OK;
    return CheckSecondaries(scope, off, usable);
}

// Walks the secondaries in order and hands the stream entry to CheckFileSet. A slot that is out of
// range, unused or not a secondary ends the walk, with the primary erased and usable still false.
// Surplus name entries and failed allocations are dealt with while the set is kept.
api::status_t CCheckExFat::CheckSecondaries(ExFatCheckScope* scope, uint64_t off, bool* usable) {
    uint8_t* e = scope->buffer + off;
    const uint8_t type = e[0];
    const uint32_t n = e[1];
    const bool isFile = type == EXFAT_ENTRY_FILE;
    const char* path = scope->path;
    ExFatFileContext file = {(ExGet16(e + EXFAT_FE_ATTRIBUTES) & 0x10) != 0, 0};
    bool changed = false, stream = false;
    // The count of name units still expected comes from the stream and falls by 15 with each name
    // entry: 20, 5, 0. The next name entry is then the first surplus one. A surplus of 0 means
    // none, as secondaries start at 1.
    uint32_t namesLeft = 0, surplus = 0;
    for (uint32_t i = 1; i <= n; ++i) {
        const uint64_t so = off + 32ull * i;
        const uint32_t at = uint32_t(so);
        if (so + 32 > scope->size) {
            Say("\"%s\" at off %x: Stream entry is out of range.", path, at);
            Erase(scope, off);
            return api::OK;
        }
        uint8_t* s = scope->buffer + so;
        if (!(s[0] & EXFAT_IN_USE)) {
            Say("\"%s\" at off %x: Stream entry is not used.", path, at);
            Erase(scope, off);
            return api::OK;
        }
        // A primary at this place means that the count reaches into the next set.
        if (!(s[0] & 0x40)) {
            Say("\"%s\" at off %x: Stream entry type %x.", path, at, s[0]);
            Erase(scope, off);
            return api::OK;
        }
        if (isFile && i == 1 && s[0] != EXFAT_ENTRY_STREAM) {
            // A file set starts with its stream entry; without it the set is nothing.
            Error();
            if (m_repair) EraseSet(scope, off);
            return api::OK;
        }
        if (s[0] == EXFAT_ENTRY_NAME) {
            if (namesLeft) {
                namesLeft = namesLeft > EXFAT_NAME_UNITS ? namesLeft - EXFAT_NAME_UNITS : 0;
            } else {
                Say("\"%s\" at off %x: Name entry error.", path, at);
                if (!surplus) surplus = i;
            }
            continue;
        }
        if (s[0] == EXFAT_ENTRY_STREAM) {
            if (!isFile) {
                Say("\"%s\" at off %x: Stream entry must follow normal entry %x.", path, at, type);
                Erase(scope, off);
                return api::OK;
            }
            if (stream) {
                Say("\"%s\" at off %x: Name entry must follow stream entry.", path, at);
                Erase(scope, off);
                return api::OK;
            }
            stream = true;
            bool failed = false;
            if (api::status_t st = CheckFileSet(scope, off, so, &file, &failed)) return st;
            if (failed) {
                Say("\"%s\" at off %x: Stream entry error.", path, at);
                EraseSet(scope, off);
                Error();
                return api::OK;
            }
            // Read after CheckFileSet on purpose, since resolving a duplicate may have changed the
            // length.
            namesLeft = s[EXFAT_SE_NAME_LENGTH];
            continue;
        }
        bool allocChanged = false;
        const api::status_t st = CheckAllocation(scope, so, s, true, &file, "", &allocChanged);
        // Lack of memory and a user break stop the pass. For other failures just this secondary is
        // cleared and the rest of the set is kept.
        if (st == api::ERR_NOMEMORY || st == api::ERR_USERBREAK) return st;
        if (st) {
            Say("\"%s\" at off %x: Allocation error.", path, at);
            s[0] &= uint8_t(~EXFAT_IN_USE);
            scope->changed = true;
            Error();
        }
        changed |= allocChanged || st;
    }
    if (surplus) {
        // Name entries beyond the name: the set ends before them, so it stays well formed.
        Error();
        if (m_repair) {
            for (uint32_t i = surplus; i <= n; ++i) scope->buffer[off + 32ull * i] &= uint8_t(~EXFAT_IN_USE);
            // With 4 secondaries and a 20-unit name, entry 4 is surplus and the count becomes 3.
            // The cleared slot stays where it is, and the scan still skips it because advance was
            // taken from the old count.
            e[1] = uint8_t(surplus - 1);
            changed = true;
            scope->changed = true;
        }
    }
    if (changed && m_repair) StoreChecksum(scope, off);
    *usable = isFile && (e[0] & EXFAT_IN_USE) && stream;
    return api::OK;
}

// --- a file set ---------------------------------------------------------------------------------

api::status_t CCheckExFat::CheckFileSet(ExFatCheckScope* scope, uint64_t off, uint64_t so, ExFatFileContext* file,
                                        bool* failed) {
    // Settles the name first, then the allocation, then the lengths, and stores one checksum for
    // all changes at the end. The failed flag asks the caller to erase the set; the status is
    // reserved for what must stop the pass.
    uint8_t* s = scope->buffer + so;
    const char* path = scope->path;
    const uint32_t at = uint32_t(so);
    *failed = false;
    if (!s[EXFAT_SE_NAME_LENGTH]) {
        Say("\"%s\" at off %x: Stream has empty name.", path, at);
        s[0] &= uint8_t(~EXFAT_IN_USE);
        scope->changed = true;
        Error();
        *failed = true;
        return api::OK;
    }
    uint32_t length = 0;
    if (!CollectName(scope, so, m_setName, &length)) {
        Say("\"%s\" at off %x: Failed to get stream name.", path, at);
        s[0] &= uint8_t(~EXFAT_IN_USE);
        scope->changed = true;
        Error();
        *failed = true;
        return api::OK;
    }
    bool changed = false;
    const char* text = NameToText(m_setName, length, m_nameText);
    const uint32_t entries = (length + EXFAT_NAME_UNITS - 1) / EXFAT_NAME_UNITS;
    for (uint32_t k = 1; k <= entries; ++k) {
        uint8_t* ne = s + 32ull * k;
        if (!(ne[1] & 3)) continue;
        Say("\"%s\" at off %x (%s): One of the name entry has incorrect flags.", path, uint32_t(so + 32ull * k), text);
        Error();
        // The flags are cleared: the name itself is sound.
        ne[1] &= uint8_t(~3);
        changed = true;
        scope->changed = true;
    }
    // The slot number is that of the primary, which is why the search below adds 32 to reach the
    // other set's stream.
    const uint32_t slot = uint32_t(off / 32);
    uint16_t hash = ExFatNameHash(this, m_setName, length);
    bool duplicate = false;
    const Bucket& bucket = m_buckets[BucketOf(hash)];
    for (uint32_t i = 0; i < bucket.count && !duplicate; ++i) {
        const uint64_t other = uint64_t(bucket.slots[i]) * 32;
        uint32_t otherLength = 0;
        // A set that EraseSet cleared after it was added fails here, because its name entries are
        // no longer in use, and so it cannot cause a false duplicate.
        if (!CollectName(scope, other + 32, m_otherName, &otherLength)) continue;
        // The bucket merely narrows the search, as different names may share one, so the names are
        // compared in full.
        duplicate = ExFatNamesEqual(this, m_setName, length, m_otherName, otherLength);
    }
    if (duplicate) {
        Error();
        if (!ResolveDuplicate(scope, so, length)) {
            s[0] &= uint8_t(~EXFAT_IN_USE);
            scope->changed = true;
            *failed = true;
            return api::OK;
        }
        changed = true;
        // The set now bears another name. Length, hash and text are taken anew so that the bucket
        // and the messages below match what was written.
        length = s[EXFAT_SE_NAME_LENGTH];
        hash = ExGet16(s + EXFAT_SE_NAME_HASH);
        text = NameToText(m_setName, length, m_nameText);
    } else if (ExGet16(s + EXFAT_SE_NAME_HASH) != hash) {
        Error();
        if (m_repair) {
            ExPut16(s + EXFAT_SE_NAME_HASH, hash);
            changed = true;
            scope->changed = true;
        }
    }
    // The set is added after the search so that it cannot be found as its own duplicate, and under
    // its corrected hash so that later sets do find it.
    if (!BucketAdd(hash, slot)) return api::ERR_NOMEMORY;
    bool allocChanged = false;
    if (api::status_t st = CheckAllocation(scope, so, s, true, file, text, &allocChanged)) return st;
    changed |= allocChanged;
    // The valid length may not exceed the length: with 4096 and 5000 the valid length becomes
    // 4096. The test follows CheckAllocation so that it judges the lengths as that call leaves
    // them.
    if (ExGet64(s + EXFAT_SE_LENGTH) < ExGet64(s + EXFAT_SE_VALID)) {
        Say("\"%s\" at off %x (%s): Cleaning up minor inconsistencies on the drive.", path, at, text);
        Error();
        if (m_repair) {
            ExPut64(s + EXFAT_SE_VALID, ExGet64(s + EXFAT_SE_LENGTH));
            changed = true;
            scope->changed = true;
        }
    }
    if (changed) StoreChecksum(scope, off);
    return api::OK;
}

// The name with a number appended, cut to fit the set's name entries, which
// no set of the directory bears; written into the set.
bool CCheckExFat::ResolveDuplicate(ExFatCheckScope* scope, uint64_t so, uint32_t length) {
    uint8_t* s = scope->buffer + so;
    const uint32_t entries = (length + EXFAT_NAME_UNITS - 1) / EXFAT_NAME_UNITS;
    // The set cannot grow in place, so the new name has to fit the name entries it already has.
    const uint32_t room = entries * EXFAT_NAME_UNITS < EXFAT_MAX_NAME ? entries * EXFAT_NAME_UNITS : EXFAT_MAX_NAME;
    uint16_t candidate[256];
    for (uint32_t j = 1; j <= 99999; ++j) {
        char digits[8];
        const uint32_t d = uint32_t(std::snprintf(digits, sizeof digits, "%u", j));
        // A 6-unit name gets its digit appended, giving 7 units. A 15-unit name fills its one
        // entry, so 14 units are kept before the digit. The room is at least 15 and d at most 5,
        // so the subtraction cannot wrap.
        const uint32_t keep = length < room - d ? length : room - d;
        std::memcpy(candidate, m_setName, keep * 2);
        for (uint32_t k = 0; k < d; ++k) candidate[keep + k] = uint16_t(digits[k]);
        const uint32_t total = keep + d;
        bool taken = false;
        // The directory itself is searched, not the buckets, because sets further down have not
        // been added to the buckets yet and the new name must not collide with those either.
        for (uint64_t off = 0; !taken && off + 64 <= scope->size; off += 32) {
            const uint8_t* e = scope->buffer + off;
            if (e[0] == 0) break;
            if (e[0] != EXFAT_ENTRY_FILE || e[32] != EXFAT_ENTRY_STREAM || e[32 + EXFAT_SE_NAME_LENGTH] != total)
                continue;
            uint32_t otherLength = 0;
            if (CollectName(scope, off + 32, m_otherName, &otherLength))
                taken = ExFatNamesEqual(this, candidate, total, m_otherName, otherLength);
        }
        if (taken) continue;
        for (uint32_t k = 0; k < entries; ++k) {
            uint8_t* ne = s + 32ull * (k + 1);
            // The 30 bytes are the entry's 15 units. They are cleared first so that no units of
            // the old name remain behind the new end.
            std::memset(ne + 2, 0, 30);
            for (uint32_t u = 0; u < EXFAT_NAME_UNITS && k * EXFAT_NAME_UNITS + u < total; ++u)
                ExPut16(ne + 2 + 2 * u, candidate[k * EXFAT_NAME_UNITS + u]);
        }
        s[EXFAT_SE_NAME_LENGTH] = uint8_t(total);
        ExPut16(s + EXFAT_SE_NAME_HASH, ExFatNameHash(this, candidate, total));
        // The caller goes on with m_setName, so it must hold the new name. The set's checksum is
        // left to the caller as well.
        std::memcpy(m_setName, candidate, total * 2);
        scope->changed = true;
        return true;
    }
    return false;
}

} // namespace VORN
