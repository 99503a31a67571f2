// Incremental helpers against a previous tree of the same volume: block
// fingerprints (FATR_BLOCKID) compared, taken over and turned into hash marks.
// The fingerprints themselves and their block size come from the dedup
// store, which deduplication owns; these helpers only compare the 32-byte entries.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/fileinfoview.h"
#include "ite/filetree.h"

namespace ite {

namespace {

constexpr uint32_t PRINT_BYTES = 32;

// One FATR_BLOCKID record is enough, even if its entry count is zero. A null object has no prints,
// so a failed CounterpartIn look-up can be passed straight in.
bool HasPrints(const FileInfo* fi) {
    for (const AttrRecord* r = fi ? fi->attrs : nullptr; r; r = r->next)
        if (r->tag == FATR_BLOCKID) return true;
    return false;
}

// The first 6 bytes of an entry are its block number, low byte first; the two high bytes of v stay
// zero. An entry starting 01 02 00 00 00 00 is block 0x201.
uint64_t BlockOf(const uint8_t* entry) {
    uint64_t v = 0;
    std::memcpy(&v, entry, 6);
    return v;
}

// A cursor over the fingerprint entries of every FATR_BLOCKID record of an
// object, in chain order.
struct PrintCursor {
    const AttrRecord* rec = nullptr;
    uint32_t index = 0;
    explicit PrintCursor(const FileInfo* fi) {
        rec = fi ? fi->attrs : nullptr;
        Settle();
    }
    // Leaves the cursor on an entry that exists, or with rec null at the end. Records of another
    // tag, without entries or already used up are passed over, and index restarts at 0 in the next
    // one.
    void Settle() {
        while (rec) {
            uint32_t n = 0;
            if (rec->tag == FATR_BLOCKID) {
                std::memcpy(&n, rec->Payload(), 4);
                // 20 is the 16-byte record header plus the 4-byte count. The count is cut to what
                // the record can hold: size 84 has room for 2 entries, so a stored count of 5 is
                // read as 2.
                const uint64_t room = rec->size >= 20 ? (rec->size - 20) / PRINT_BYTES : 0;
                if (n > room) n = static_cast<uint32_t>(room);
                if (index < n) return;
            }
            rec = rec->next;
            index = 0;
        }
    }
    const uint8_t* Entry() const { return rec ? rec->Payload() + 4 + uint64_t(index) * PRINT_BYTES : nullptr; }
    void Next() {
        ++index;
        Settle();
    }
};

} // namespace

// A comparedId, when set, wins over the object's own id. The root without one is asked for as id 0
// and not by its own id.
FileInfo* UFileTree::CounterpartIn(UFileTree* previous, FileLink* link) {
    if (!previous || !link || !link->info) return nullptr;
    const uint64_t id = link->comparedId ? link->comparedId : link->info->id;
    return previous->GetFileInfo(link == m_rootLink && !link->comparedId ? 0 : id);
}

// The result counts the files that have prints of their own; the files marked here are not part of
// it.
uint32_t UFileTree::MarkHashFromTree(UFileTree* previous) {
    uint32_t withPrints = 0;
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (fi->IsDir()) return;
        if (HasPrints(fi)) {
            ++withPrints;
            return;
        }
        if (!HasPrints(CounterpartIn(previous, link))) return;
        if (!(fi->state & FST_HASH_MARKED) && m_log)
            m_log->Print(api::LOG_D1, 8, "mark hash 0x%llx", static_cast<unsigned long long>(fi->id));
        fi->state |= FST_HASH_MARKED;
    });
    return withPrints;
}

api::status_t UFileTree::TakeOverFingerprints(UFileTree* previous) {
    if (!previous) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = api::OK;
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        // The callback cannot stop ForEachInfo, so after a failed allocation st turns the
        // remaining calls into no-ops.
        if (st != api::OK || fi->IsDir() || (fi->state & FST_SELECTED) || HasPrints(fi)) return;
        FileInfo* old = CounterpartIn(previous, link);
        if (!HasPrints(old)) return;
        for (AttrRecord* r = old->attrs; r; r = r->next) {
            if (r->tag != FATR_BLOCKID) continue;
            auto* copy = static_cast<AttrRecord*>(m_attrs.Alloc(r->size));
            if (!copy) {
                st = API_ERR(m_log, api::ERR_NOMEMORY);
                return;
            }
            std::memcpy(copy, r, r->size);
            // The copied next still points into the previous tree's chain and must be cleared
            // before the record joins fi.
            copy->next = nullptr;
            AppendAttr(fi, copy);
        }
        fi->state |= FST_PRINTS_TAKEN;
    });
    return st;
}

api::status_t UFileTree::ExcludeUnchangedBlocks(UFileTree* previous, uint64_t blockSize) {
    if (!previous || !blockSize || !m_bitmap || !m_bitmap->GetBitCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        if (fi->IsDir() || !fi->nameCount || !HasPrints(fi)) return;
        FileInfo* old = CounterpartIn(previous, link);
        if (!HasPrints(old)) return;
        FileInfoView a, b;
        a.Load(link);
        FileLink oldLink{};
        oldLink.info = old;
        b.Load(&oldLink);
        const uint64_t common = CommonExtentBytes(a, b);
        if (!common) {
            if (m_log) m_log->Print(api::LOG_D1, 8, ">>File moved id=0x%llx", static_cast<unsigned long long>(fi->id));
            return;
        }
        const uint64_t size = a.GetCopySize();
        if (m_log)
            m_log->Print(api::LOG_D1, 8, ">>Cmp hash id=0x%llx size 0x%llx %s", static_cast<unsigned long long>(fi->id),
                         static_cast<unsigned long long>(size), common < size ? "//~~" : "");
        // Whole blocks only: with blockSize 0x10000 and common 0x28000 this gives 2, so block 2,
        // half covered, stays in the bitmap.
        const uint64_t blocks = common / blockSize;
        // Both lists are in ascending block order: a merge pairs the entries.
        PrintCursor x(fi), y(old);
        uint64_t runStart = 0, runLength = 0;
        auto flush = [&] {
            if (runLength) ExcludeFromBmp(runStart * blockSize, runLength * blockSize, a);
            runLength = 0;
        };
        while (x.Entry() && y.Entry()) {
            const uint64_t bx = BlockOf(x.Entry()), by = BlockOf(y.Entry());
            if (bx >= blocks) break;
            // A block found in one list only needs no flush: the gap in the numbers ends the run
            // at the next match.
            if (bx < by) {
                x.Next();
                continue;
            }
            if (by < bx) {
                y.Next();
                continue;
            }
            // Matches at blocks 4, 5, 6 and 9 lead to two exclusions, 3 blocks from 4 and 1 block
            // from 9.
            if (std::memcmp(x.Entry(), y.Entry(), PRINT_BYTES) == 0) {
                if (runLength && runStart + runLength == bx) {
                    ++runLength;
                } else {
                    flush();
                    runStart = bx;
                    runLength = 1;
                }
            } else {
                flush();
            }
            x.Next();
            y.Next();
        }
        flush();
    });
    // Set even if nothing was excluded. LoadIndexFile treats mode 3 like mode 0 when it decides
    // whether to mark the files again.
    m_bitmapMode = 3;
    return api::OK;
}

} // namespace ite
