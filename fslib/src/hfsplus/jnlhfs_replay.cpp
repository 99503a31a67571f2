// Replaying an HFS+ journal: the transactions between start and end are
// checked list by list and their blocks written home; a damaged tail is cut
// back to the last good transaction.
#include "hfsplus/jnlhfs_internal.h"

namespace VORN {

using namespace hfsjnl;

namespace {

// Replays in two passes. The first walks the block lists from start to end, checks them and
// collects a Record per run of blocks, writing nothing; the second copies the records home,
// flushes the device and only then empties the journal in the header. Holding the records back is
// what allows a damaged tail to be cut off at the last complete transaction. Replay needs m_header
// with the geometry that Open stored, so it must come before Start.
struct Record {
    // Counted in units of the journal header size, which Replay multiplies back in, not in
    // sectors.
    uint64_t home;
    uint32_t offset; // in the journal
    uint32_t bytes;
};

// A growable array from the volume's memory manager.
class Records {
public:
    explicit Records(api::IMemoryManager* mm) : m_mm(mm) {}
    ~Records() { m_mm->Free(m_items); }
    // Doubles the capacity, starting at 64. When memory runs out the old array stays intact and
    // false is returned.
    bool Push(const Record& r) {
        if (m_count == m_cap) {
            const uint32_t cap = m_cap ? m_cap * 2 : 64;
            auto* p = static_cast<Record*>(m_mm->Alloc(uint64_t(cap) * sizeof(Record), 0));
            if (!p) return false;
            if (m_items) std::memcpy(p, m_items, m_count * sizeof(Record));
            m_mm->Free(m_items);
            m_items = p;
            m_cap = cap;
        }
        m_items[m_count++] = r;
        return true;
    }
    void Truncate(uint32_t n) {
        if (n < m_count) m_count = n;
    }
    uint32_t Count() const { return m_count; }
    const Record& operator[](uint32_t i) const { return m_items[i]; }

private:
    api::IMemoryManager* m_mm;
    Record* m_items = nullptr;
    uint32_t m_count = 0, m_cap = 0;
};

} // namespace

api::status_t JnlHfs::Replay() {
    HfsJournalHeader& h = m_header;
    const uint32_t base = h.jhdrSize;
    // A start or end at size is the same place as base; both are folded so that the equality test
    // and the span below hold.
    if (h.start == h.size) h.start = base;
    if (h.end == h.size) h.end = base;
    if (h.start == h.end) return api::OK;
    const bool swap = (m_flags & HFS_JNL_BIG_ENDIAN) != 0;
    const uint32_t blSize = h.blhdrSize;
    uint8_t* bl = static_cast<uint8_t*>(m_mm->Alloc(blSize, 0));
    uint8_t* data = static_cast<uint8_t*>(m_mm->Alloc(kMaxTransfer, 0));
    Records recs(m_mm);
    auto finish = [&](api::status_t st) {
        m_mm->Free(bl);
        m_mm->Free(data);
        return st;
    };
    if (!bl || !data) return finish(HFS_JNL_ERR(api::ERR_NOMEMORY));

    uint32_t offset = uint32_t(h.start);
    uint32_t goodRecords = 0;       // records of complete, good transactions
    uint64_t goodEnd = h.start;     // where the last good transaction ended
    uint32_t lastSeq = 0;
    bool haveSeq = false, firstList = true;
    uint64_t walked = 0;
    // The live part may wrap: with size 0x8000, base 0x1000, start 0x6000 and end 0x3000 the span
    // is 0x7000 - 0x3000 = 0x4000.
    const uint64_t span = h.end > h.start ? h.end - h.start : h.size - base - (h.start - h.end);
    bool damaged = false;
    while (walked < span) {
        uint32_t next;
        if (ReadWrite(offset, bl, blSize, true, &next)) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Replay: Could not read block list header block @ %llx!",
                                    (unsigned long long)offset);
            damaged = true;
            break;
        }
        JnlBlockList list;
        uint32_t computed = 0;
        JnlDecodeBlockList(bl, swap, &list, &computed);
        const uint32_t stored = list.checksum;
        if (stored != computed) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Replay: bad block list header @ %x (checksum %x != %x)", offset, stored,
                             computed);
            if (firstList && m_log) m_log->Print(api::LOG_W, 0, "This is the first bad block list header. Assume journal is empty");
            // A bad first list leaves damaged false: with no records collected, the code below
            // just empties the journal.
            damaged = !firstList;
            break;
        }
        const uint32_t maxBlocks = list.maxBlocks, num = list.numBlocks;
        const uint32_t bytesUsed = list.bytesUsed, flags = list.flags, seq = list.sequence;
        // The limit on num keeps the entry decoding inside bl, and a bytesUsed of at least one
        // list header makes the walk move forward each time. A blSize of 8192 allows 511 blocks.
        if (maxBlocks == 0 || maxBlocks > blSize / 16 - 1 || num < 1 || num > maxBlocks || bytesUsed < blSize ||
            bytesUsed > h.size - base) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Replay: bad looking journal entry: max: %d num: %d", maxBlocks, num);
            damaged = true;
            break;
        }
        // A zero number skips the test. Otherwise the previous number may repeat or rise by one,
        // with or without the 24-bit wrap.
        if (haveSeq && seq != 0 && seq != lastSeq && seq != ((lastSeq + 1) & 0xFFFFFF) && seq != lastSeq + 1) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "txn sequence numbers out of order in txn @ %x! (%x ~= %x)", offset, seq,
                             lastSeq);
            damaged = true;
            break;
        }
        // Flag 0x2 marks the first list of a transaction, so the records gathered before it belong
        // to complete ones.
        if (flags & 0x2) {
            goodRecords = recs.Count();
            goodEnd = offset;
        }
        haveSeq = seq != 0;
        lastSeq = seq;
        // The entries and their data.
        uint32_t dataOff = next;
        bool bad = false;
        // Slot 0 is no data entry: Flush numbers its entries from 1 and counts the slot in
        // numBlocks.
        for (uint32_t i = 1; i < num && !bad; i++) {
            const JnlBlockInfo info = JnlDecodeEntry(bl, i, swap);
            const uint64_t home = info.block;
            const uint32_t bytes = info.size, sum = info.checksum;
            if (bytes > h.size - base) {
                bad = true;
                break;
            }
            // An entry without a home is not recorded, but its bytes still move dataOff on so that
            // the next entry finds its data.
            if (home != kNoHome) {
                if (flags & 0x1) {
                    uint32_t c = 0, pos = dataOff, left = bytes;
                    while (left) {
                        const uint32_t n = left < kMaxTransfer ? left : kMaxTransfer;
                        if (ReadWrite(pos, data, n, true, &pos)) {
                            if (m_log) m_log->Print(api::LOG_W, 0, "Replay: Could not read journal entry data @ offset %x!", dataOff);
                            bad = true;
                            break;
                        }
                        c = JnlChecksumRun(c, data, n);
                        left -= n;
                    }
                    if (bad) break;
                    if (~c != sum) {
                        if (m_log)
                            m_log->Print(api::LOG_W, 0, "**** %x, %x => %llx: bi->cksum != cksum %x != %x", i, bytes,
                                         (unsigned long long)home, sum, ~c);
                        goto advance;
                    }
                }
                if (!recs.Push({home, dataOff, bytes})) return finish(HFS_JNL_ERR(api::ERR_NOMEMORY));
            }
        advance:
            // Wraps as ReadWrite does: with the sizes above, 0x3000 bytes at 0x7000 give 0x1000 +
            // 0x9000 % 0x7000 = 0x3000.
            dataOff = uint32_t(base + (uint64_t(dataOff) - base + bytes) % (h.size - base));
        }
        if (bad) {
            damaged = true;
            break;
        }
        firstList = false;
        walked += bytesUsed;
        offset = uint32_t(base + (uint64_t(offset) - base + bytesUsed) % (h.size - base));
        // No further list follows to confirm the last transaction, so reaching the end of the span
        // does.
        if (walked >= span) {
            goodRecords = recs.Count();
            goodEnd = offset;
        }
    }
    if (damaged) {
        // A list was accepted, but no complete transaction precedes the damage. The header on the
        // device is left alone, so its start and end still stand.
        if (goodEnd == h.start && goodRecords == 0 && !firstList) {
            if (m_log) m_log->Print(api::LOG_W, 0, "no known good txn start offset! aborting journal replay.");
            return finish(HFS_JNL_ERR(api::ERR_INCONSISTENT));
        }
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Restarting journal replay (%llx - %llx)!", (unsigned long long)h.start,
                         (unsigned long long)goodEnd);
        recs.Truncate(goodRecords);
    }

    // Home, in journal order: a later copy of a block wins.
    api::status_t homeError = api::OK;
    // Home writes stop at the end of the alternate volume header's sector; what lies beyond is cut
    // off.
    const uint64_t altEnd = m_altSector * 512 + 512;
    for (uint32_t i = 0; i < recs.Count(); i++) {
        const Record& r = recs[i];
        // Tested before the multiplication, so a huge block number cannot overflow it.
        if (r.home > (altEnd / base)) continue;
        uint64_t home = r.home * base / 512 * 512;
        if (home >= altEnd) continue;
        uint64_t len = r.bytes;
        if (home + len > altEnd) len = altEnd - home;
        uint32_t pos = r.offset;
        while (len) {
            const uint32_t n = uint32_t(len < kMaxTransfer ? len : kMaxTransfer);
            api::status_t st = ReadWrite(pos, data, n, true, &pos);
            if (st) return finish(st);
            st = m_dev->WriteBytes(&home, data, n, 0);
            // The first error is kept while the remaining blocks are still written; the header
            // then stays unchanged, so the journal can be replayed again.
            if (st && !homeError) homeError = st;
            home += n;
            len -= n;
        }
    }
    // The journal is emptied only once everything is home.
    if (homeError) return finish(API_ERR(m_log, homeError));
    // The home blocks must be on the medium before the header that forgets them.
    api::status_t st = m_dev->Flush();
    if (st) return finish(API_ERR(m_log, st));
    h.start = h.end;
    st = WriteJournalHeader();
    if (st) return finish(st);
    if (m_log) m_log->Print(api::LOG_I, 4, "Journal replay done.");
    return finish(api::OK);
}

} // namespace VORN
