// Replaying the NTFS own journal at mount: the transactions from start to
// end (and complete ones found past end) are checked header by header, the
// newest copy of every block is collected and written home, and only then is
// the journal marked empty. A damaged transaction cuts the replay back to the
// last good transaction start.
#include "fslib/ntfs.h"
#include "ntfs/jnlntfs_internal.h"

namespace VORN {

using namespace ntfsjnl;

namespace {

// One block copy waiting to go home. block counts in m_blockSize units from the start of the
// device. Replay relies on the list order being journal order.
struct Entry {
    uint64_t block;
    uint32_t offset; // of the data in the journal
    uint32_t size;   // 0: superseded by a later copy
};

// A growable array from the volume's memory manager.
class EntryList {
public:
    explicit EntryList(api::IMemoryManager* mm) : m_mm(mm) {}
    ~EntryList() { m_mm->Free(m_items); }
    // Capacity goes 64, 128, 256 and so on. On failure the old items stay intact and false is
    // returned. Growing moves the items, so a reference from operator[] must not be used after a
    // Push.
    bool Push(const Entry& e) {
        if (m_count == m_cap) {
            const uint32_t cap = m_cap ? m_cap * 2 : 64;
            auto* p = static_cast<Entry*>(m_mm->Alloc(uint64_t{cap} * sizeof(Entry), 0));
            if (!p) return false;
            if (m_items) std::memcpy(p, m_items, m_count * sizeof(Entry));
            m_mm->Free(m_items);
            m_items = p;
            m_cap = cap;
        }
        m_items[m_count++] = e;
        return true;
    }
    void Clear() { m_count = 0; }
    uint32_t Count() const { return m_count; }
    Entry& operator[](uint32_t i) { return m_items[i]; }

private:
    api::IMemoryManager* m_mm;
    Entry* m_items = nullptr;
    uint32_t m_count = 0, m_cap = 0;
};

constexpr uint32_t kMaxRestarts = 8;

} // namespace

// Works in passes that only collect; blocks go home after a pass that met no damage. h is the live
// header, so start and end move in memory during the walk, while the header on disk keeps its old
// values until the last step.
api::status_t JnlNtfs::Replay() {
    JnlHeader& h = m_header;
    const uint64_t size = h.size, base = h.jhdrSize;
    // Offsets size and base name the same place; folding them into one makes the comparisons of
    // start and end work.
    if (h.start == size) h.start = base;
    if (h.end == size) h.end = base;
    if (h.start == h.end) return api::OK;
    const bool swap = (*m_state & NTFS_JNL_SWAPPED) != 0;
    const uint32_t blSize = h.blhdrSize;
    const uint64_t B = m_blockSize;
    const uint64_t devBytes = m_volumeBytes ? m_volumeBytes : m_dev->GetSize();
    const uint64_t initialStart = h.start;
    uint8_t* bl = static_cast<uint8_t*>(m_mm->Alloc(blSize, 0));
    uint8_t* data = nullptr;
    EntryList list(m_mm);
    auto finish = [&](api::status_t st) {
        m_mm->Free(bl);
        if (data) m_mm->Free(data);
        return st;
    };
    if (!bl) return finish(NTFS_JNL_ERR(api::ERR_NOMEMORY));
    // lookPast lets the walk go on beyond the recorded end; endReached says that start has come to
    // that end, after which a mismatch is a normal stop and not damage.
    bool lookPast = true, endReached = false;
    // Zero can mean none because a real offset is at least base. largest survives a restart, so a
    // buffer made later is big enough for each collected block.
    uint64_t goodStart = 0, largest = 0;
    uint32_t restarts = 0;
    for (;;) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Replay: from: %llx to %llx", (unsigned long long)h.start, (unsigned long long)h.end);
        uint32_t lastSeq = 0;
        uint64_t walked = 0;
        if (data) m_mm->Free(data);
        data = nullptr;
        api::status_t badStatus = api::OK;
        bool bad = false;
        uint64_t restartEnd = 0;
        // While lookPast is set, equal start and end do not stop the loop; the normal stops below
        // set end to the current offset and clear lookPast.
        while (lookPast || h.start != h.end) {
            const uint32_t at = static_cast<uint32_t>(h.start);
            uint32_t next = 0;
            if (api::status_t st = ReadWriteWrapped(at, bl, blSize, NTFS_JNL_READ, &next)) {
                if (m_log) m_log->Print(api::LOG_W, 0, "Replay: Could not read block list header block @ %llx!", (unsigned long long)at);
                bad = true;
                badStatus = st;
                break;
            }
            JnlBlockList l;
            uint32_t computed = 0;
            JnlDecodeBlockList(bl, swap, &l, &computed);
            if (swap && l.numBlocks >= blSize / JNL_ENTRY_BYTES - 1 && m_log)
                m_log->Print(api::LOG_W, 0, "blhdr num blocks looks suspicious (%d / blhdr size %d).  not swapping.",
                             l.numBlocks, blSize);
            if (l.checksum != computed) {
                if (lookPast && endReached) {
                    if (at != h.end && m_log) m_log->Print(api::LOG_I, 4, "Extra txn replay stopped @ %x", at);
                    h.end = at;
                    lookPast = false;
                    continue;
                }
                if (m_log) m_log->Print(api::LOG_W, 0, "Replay: bad block list header @ %x (checksum %x != %x)", at, l.checksum, computed);
                // Nothing lies before this header that could be kept, so the journal counts as
                // empty. bad stays false, and the code after the loop writes a header with equal
                // start and end.
                if (at == initialStart) {
                    if (m_log) m_log->Print(api::LOG_I, 4, "This is the first bad block list header. Assume journal is empty");
                    h.end = h.start;
                    lookPast = false;
                    break;
                }
                bad = true;
                break;
            }
            if (m_log) m_log->Print(api::LOG_D1, 8, "Sequence number: %x, %u blocks", l.sequence, l.numBlocks ? l.numBlocks - 1u : 0u);
            // After 0x41 only 0x41 and 0x42 pass; a zero on either side turns the test off.
            if (lastSeq && l.sequence && l.sequence != lastSeq && l.sequence != ((lastSeq + 1) & kSeqMask)) {
                if (lookPast && endReached) {
                    h.end = at;
                    if (m_log) m_log->Print(api::LOG_I, 4, "2: extra replay stopped @ %x (seq %d < %d)", at, l.sequence, lastSeq);
                    lookPast = false;
                    continue;
                }
                if (m_log) m_log->Print(api::LOG_I, 4, "txn sequence numbers out of order in txn @ %x! (%d < %d)", at, l.sequence, lastSeq);
                bad = true;
                // The lists before this point passed their checks, so the next pass may run right
                // up to here instead of stopping at goodStart.
                restartEnd = at;
                break;
            }
            if (lookPast && endReached) {
                // Without a sequence number, leftovers of an older round cannot be told from new
                // transactions.
                if (!l.sequence) {
                    if (m_log)
                        m_log->Print(api::LOG_I, 4, "pre-sequence-num-enabled txn's - can not go further than end [%llx %llx).",
                                     (unsigned long long)h.start, (unsigned long long)h.end);
                    h.end = h.start;
                    lookPast = false;
                    break;
                }
                if (m_log) m_log->Print(api::LOG_I, 4, "examining extra transactions starting @ %x", at);
            }
            // Every size in the header is checked against the journal before use.
            const uint64_t room = size - base;
            // Slot 0 of the list is not a block, hence the minus one; bytesUsed counts the list
            // header too, hence its lower limit.
            if (l.maxBlocks == 0 || l.maxBlocks > blSize / JNL_ENTRY_BYTES - 1 || l.numBlocks == 0 ||
                l.numBlocks > l.maxBlocks || l.bytesUsed < blSize || l.bytesUsed > room) {
                if (m_log) m_log->Print(api::LOG_W, 0, "Replay: bad looking journal entry: max: %d num: %d", l.maxBlocks, l.numBlocks);
                bad = true;
                break;
            }
            // A cut is made only at a list with this flag, so that no transaction is replayed in
            // part. The offset is noted before the entries are checked: if this list is bad, the
            // next pass ends just in front of it.
            if (l.flags & JNL_BL_FIRST) goodStart = at;
            uint64_t d = next, sum = blSize;
            for (uint32_t i = 1; i < l.numBlocks && !bad; i++) {
                const JnlBlockInfo e = JnlDecodeEntry(bl, i, swap);
                // With bytesUsed 0x5000 and a list header of 0x1000, four entries of 0x1000 fit
                // exactly and a fifth is refused.
                sum += e.size;
                if (e.size == 0 || sum > l.bytesUsed) {
                    if (m_log) m_log->Print(api::LOG_W, 0, "Replay: bad looking journal entry: max: %d num: %d", l.maxBlocks, l.numBlocks);
                    bad = true;
                    break;
                }
                // A block without a home is not collected, but its bytes still count in sum and d.
                if (e.block != JNL_NO_HOME) {
                    // The first test keeps the product and the subtraction from wrapping. On a
                    // device of 0x100000 bytes with 0x1000-byte blocks, block 0xFF with size
                    // 0x2000 fails, as only 0x1000 bytes are left there. This ends the replay
                    // instead of cutting it back.
                    if (e.block >= devBytes / B || e.size > devBytes - e.block * B) {
                        if (m_log) m_log->Print(api::LOG_W, 0, "Replay: block %llx, %x lies outside the volume", (unsigned long long)e.block, e.size);
                        list.Clear();
                        return finish(NTFS_JNL_ERR(api::ERR_INCONSISTENT));
                    }
                    if (e.size > largest) {
                        largest = e.size;
                        if (data) m_mm->Free(data);
                        data = nullptr;
                    }
                    if (l.flags & JNL_BL_CHECKSUMS) {
                        if (!data) data = static_cast<uint8_t*>(m_mm->Alloc(largest, 0));
                        if (!data) return finish(NTFS_JNL_ERR(api::ERR_NOMEMORY));
                        if (api::status_t st = ReadWriteWrapped(static_cast<uint32_t>(d), data, e.size, NTFS_JNL_READ, nullptr)) {
                            if (m_log) m_log->Print(api::LOG_W, 0, "Replay: Could not read journal entry data @ offset %x!", static_cast<uint32_t>(d));
                            bad = true;
                            badStatus = st;
                            break;
                        }
                        // A stored checksum of zero means there is nothing to compare.
                        if (e.checksum && e.checksum != JnlChecksum(data, e.size)) {
                            bad = true;
                            break;
                        }
                    }
                    // A later copy of the same block supersedes the earlier
                    // one, and every copy goes home in journal order.
                    for (uint32_t k = 0; k < list.Count(); k++) {
                        // Only an exact match of block and size is dropped; overlapping copies of
                        // different sizes both stay, and the later one wins by being written last.
                        Entry& old = list[k];
                        if (old.size == e.size && old.block == e.block) {
                            if (m_log) m_log->Print(api::LOG_D1, 8, "Replay: replace block %x %x => %llx", old.offset, static_cast<uint32_t>(d), (unsigned long long)e.block);
                            old.size = 0;
                        }
                    }
                    if (m_log) m_log->Print(api::LOG_D1, 8, "Replay: adding block %x, %x => %llx", static_cast<uint32_t>(d), e.size, (unsigned long long)e.block);
                    if (!list.Push({e.block, static_cast<uint32_t>(d), e.size})) return finish(NTFS_JNL_ERR(api::ERR_NOMEMORY));
                }
                d += e.size;
                if (d >= size) d = d + base - size;
            }
            if (bad) break;
            h.start += l.bytesUsed;
            // bytesUsed is at most size minus base, so one wrap is enough: with base 0x1000 and
            // size 0x10000, 0xE000 plus 0x4000 becomes 0x3000.
            if (h.start >= size) h.start = h.start % size + base;
            if (h.start == h.end) endReached = true;
            lastSeq = l.sequence;
            walked += l.bytesUsed;
            if (walked > room) {
                // Around the whole journal: nothing valid is that long.
                bad = true;
                break;
            }
        }
        if (!bad) break;
        // There is no transaction start to cut back to; a read error, if there was one, is
        // returned in preference to the general status.
        if (!goodStart) {
            if (m_log) m_log->Print(api::LOG_W, 0, "no known good txn start offset! aborting journal replay.");
            return finish(badStatus ? badStatus : NTFS_JNL_ERR(api::ERR_INCONSISTENT));
        }
        if (++restarts > kMaxRestarts) return finish(NTFS_JNL_ERR(api::ERR_INCONSISTENT));
        list.Clear();
        h.start = initialStart;
        // With transactions at 0x1000 and 0x5000 and damage in the second, the next pass covers
        // 0x1000 to 0x5000 and collects only the first. lookPast goes off because the walk already
        // failed beyond the cut.
        h.end = restartEnd ? restartEnd : goodStart;
        if (m_log) m_log->Print(api::LOG_M, 2, "Restarting journal replay (%llx - %llx)!", (unsigned long long)h.start, (unsigned long long)h.end);
        lookPast = false;
        endReached = false;
    }
    if (h.start != h.end) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "start %llx != end %llx. resetting end.", (unsigned long long)h.start, (unsigned long long)h.end);
        h.end = h.start;
    }
    // Zero if no block with a home was seen; then only the header is written.
    if (largest) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Replay: replaying %zx blocks", static_cast<size_t>(list.Count()));
        if (!data) data = static_cast<uint8_t*>(m_mm->Alloc(largest, 0));
        if (!data) return finish(NTFS_JNL_ERR(api::ERR_NOMEMORY));
        uint64_t total = 0;
        for (uint32_t k = 0; k < list.Count(); k++) {
            const Entry& e = list[k];
            if (!e.size) continue;
            if (m_log) m_log->Print(api::LOG_D1, 8, "Replay: replaying block %x, %x => %llx", e.offset, e.size, (unsigned long long)e.block);
            if (api::status_t st = ReadWriteWrapped(e.offset, data, e.size, NTFS_JNL_READ, nullptr)) return finish(st);
            const uint64_t home = e.block * B;
            // Writing the same copies again gives the same result, so an interruption before the
            // header write just means another replay.
            if (api::status_t st = m_dev->WriteBytes(&home, data, e.size, 0)) return finish(API_ERR(m_log, st));
            total += e.size;
        }
        if (m_log) m_log->Print(api::LOG_D1, 8, "Total replayed %x", static_cast<uint32_t>(total));
        // Home first: the journal lets go only of what is on the medium.
        if (api::status_t st = m_dev->Flush()) return finish(API_ERR(m_log, st));
    }
    if (api::status_t st = WriteJnlHeader(0)) return finish(st);
    if (m_log) m_log->Print(api::LOG_I, 4, "Journal replay done.");
    return finish(api::OK);
}

} // namespace VORN
