// The checker's index check: key order verified and an index rebuilt from
// its entries in storage order; the default quota entry.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// Walks an index in key order and compares each entry with the one before it; where the order is
// broken, it copies the entries out, resets the tree and inserts the copies one at a time.
// CheckSortOrder reports before it changes the index, so *changed also becomes true on a run
// without fix. The tree is rewritten only after the scan has ended well and all copies are in
// memory. CheckDefaultQuota stands apart from this and sets the kind, collation and minimum key
// that its own lookup needs.
uint32_t LengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_LENGTH); }
uint32_t KeyLengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_KEY_LENGTH); }

} // namespace

// The file name of a file-name key as text; empty for a key too short to
// hold one.
const char* KeyNameText(CFileSystemNtfs* volume, const uint8_t* key, uint32_t keyLength, char* buffer) {
    buffer[0] = 0;
    // The limit is the 66 fixed bytes of a file-name value plus one UTF-16 unit.
    if (keyLength < 68) return buffer;
    uint32_t n = key[NTFS_FN_NAME_LENGTH];
    // A length byte that claims more than the key holds is cut down: with a key of 70 bytes and a
    // claim of 5 units, 66 + 10 exceeds 70 and n becomes 2.
    if (NTFS_FN_NAME + 2 * n > keyLength) n = (keyLength - NTFS_FN_NAME) / 2;
    uint16_t units[255];
    for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(key + NTFS_FN_NAME + 2 * i);
    return volume->NameToText(units, n, buffer);
}

api::status_t CNtfsIndex::CheckSortOrder(bool duplicates, bool fix, api::IMessage* sink, bool force,
                                         const char* description, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    char hex[17], text[CFileSystem::kCallerTextSize];
    U64ToHex(m_record->GetNumber(), hex);
    IndexNameText(text);
    // Without a collation function there is no order to test, so the index is left alone and the
    // result is OK.
    if (!m_collate) {
        sink->Print(1, "Can't check sort order of index \"%s\" in 0x%s (%s).", text, hex, description);
        return api::OK;
    }
    const NtfsCollation context = Context(false);
    if (!force) {
        bool sorted = true;
        const uint8_t* previous = nullptr;
        uint8_t* e = nullptr;
        for (;;) {
            const api::status_t st = NextEntry(&e);
            if (st == api::ERR_NOMEMORY) return st;
            // A failure other than lack of memory means the tree cannot be walked; that counts as
            // unsorted and leads to the rebuild.
            if (st) {
                sorted = false;
                break;
            }
            if (!e) break;
            // The last 8 bytes of an entry with a subnode hold the VCN of its child node; all ones
            // cannot name one.
            if ((NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE) && NtfsGet64(e + LengthOf(e) - 8) == ~uint64_t{0}) {
                sorted = false;
                break;
            }
            if (previous) {
                const int32_t c =
                    m_collate(e + NTFS_IE_KEY, KeyLengthOf(e), previous + NTFS_IE_KEY, KeyLengthOf(previous), &context);
                // The current key is compared with the previous one, so a negative result is a
                // step back. Equal keys pass only where the caller allows duplicates.
                if (c < 0 || (c == 0 && !duplicates)) {
                    sorted = false;
                    break;
                }
            }
            previous = e;
        }
        IndexPathRelease(&m_path);
        m_rootEntry = nullptr;
        if (sorted) return api::OK;
    }
    const uint8_t* rh = m_root->GetHeader();
    sink->Print(1, "Sorting index 0x%x \"%s\" in file 0x%s (%s).",
                NtfsGet32(rh + NtfsGet16(rh + NTFS_AH_VALUE_OFFSET) + NTFS_IR_TYPE), text, hex, description);
    *changed = true;
    if (!fix) return api::OK;

    // Every entry in storage order, sorted into an array of copies.
    uint64_t room64 = m_units * 10;
    // This is a first guess at the number of entries, capped at 0x1000000; the loop below enlarges
    // the array when it is full, even from zero.
    uint32_t room = room64 > 0x1000000 ? 0x1000000 : static_cast<uint32_t>(room64), count = 0;
    uint8_t** copies = room ? static_cast<uint8_t**>(m_memMgr->Alloc(sizeof(uint8_t*) * room, 0)) : nullptr;
    if (room && !copies) return API_ERR(log, api::ERR_NOMEMORY);
    auto freeAll = [&]() {
        for (uint32_t i = 0; i < count; ++i) m_memMgr->Free(copies[i]);
        if (copies) m_memMgr->Free(copies);
    };
    const bool fileNames = m_kind == NTFS_INDEX_KIND_FILE_NAME;
    uint8_t* e = nullptr;
    uint64_t position = 0;
    api::status_t st = api::OK;
    for (;;) {
        if ((st = ScanNext(&e, &position))) break;
        if (!e) break;
        // The header of an entry takes 16 bytes, so anything shorter than 17 carries no key to
        // keep.
        if (LengthOf(e) < 17) continue;
        uint32_t at = count;
        // With duplicates allowed, copies are appended as they come. Otherwise a binary search
        // finds the slot: for a key between the second and third of 3 copies, mid 1 gives lo 2,
        // mid 2 gives hi 2, and the copy goes to slot 2.
        if (count && !duplicates) {
            uint32_t lo = 0, hi = count;
            bool equal = false;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo) / 2;
                const int32_t c = m_collate(e + NTFS_IE_KEY, KeyLengthOf(e), copies[mid] + NTFS_IE_KEY,
                                            KeyLengthOf(copies[mid]), &context);
                if (c == 0) {
                    equal = true;
                    break;
                }
                if (c < 0) hi = mid;
                else lo = mid + 1;
            }
            // Of entries with equal keys, the one met first in storage order is kept and later
            // ones are dropped; only file-name indexes report it.
            if (equal) {
                if (fileNames) {
                    char name[CFileSystem::kCallerTextSize];
                    sink->Print(1, "Deleting index entry \"%s\" in file 0x%s (%s).",
                                KeyNameText(m_volume, e + NTFS_IE_KEY, KeyLengthOf(e), name), hex, description);
                }
                continue;
            }
            at = lo;
        }
        if (count == room) {
            // Rounds up to the next multiple of 8 above count: 0 becomes 8, 10 becomes 16 and 16
            // becomes 24.
            const uint32_t grown = (count + 8) & ~7u;
            auto** bigger = static_cast<uint8_t**>(m_memMgr->Alloc(sizeof(uint8_t*) * grown, 0));
            if (!bigger) {
                st = API_ERR(log, api::ERR_NOMEMORY);
                break;
            }
            if (count) std::memcpy(bigger, copies, sizeof(uint8_t*) * count);
            if (copies) m_memMgr->Free(copies);
            copies = bigger;
            room = grown;
        }
        const bool sub = NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE;
        // The child VCN at the end of the entry belongs to the old tree and is left out, so an
        // entry of 0x70 bytes with a subnode gives a copy of 0x68. Length and flags in the copy
        // must be set to match.
        const uint32_t length = LengthOf(e) - (sub ? 8 : 0);
        auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(length, 0));
        if (!copy) {
            st = API_ERR(log, api::ERR_NOMEMORY);
            break;
        }
        std::memcpy(copy, e, length);
        NtfsPut16(copy + NTFS_IE_LENGTH, static_cast<uint16_t>(length));
        NtfsPut16(copy + NTFS_IE_FLAGS, 0);
        std::memmove(copies + at + 1, copies + at, sizeof(uint8_t*) * (count - at));
        copies[at] = copy;
        ++count;
    }
    // A failed scan arrives here with st set and skips the whole rewrite. Otherwise the reset
    // index and its record are flushed before the first copy goes back in.
    if (st == api::OK) st = MakeSmall();
    if (st == api::OK) st = Flush();
    if (st == api::OK) st = m_record->Flush(nullptr, 0);
    for (uint32_t i = 0; st == api::OK && i < count; ++i) {
        st = Insert(copies[i], &context, true);
        if (st == api::ERR_ALREADYEXISTS) st = api::OK;
    }
    if (st == api::OK) st = Flush();
    if (st == api::OK) st = m_record->Flush(nullptr, 0);
    // The loop above leaves by break and not by return so that the copies are freed here on
    // failure as well.
    freeAll();
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CNtfsIndex::CheckDefaultQuota(bool fix, api::IMessage* sink, const char* description, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    m_kind = NTFS_INDEX_KIND_ULONG;
    m_collate = CollateUlong;
    m_minimumKey = 4;
    uint8_t key[4];
    NtfsPut32(key, 1);
    int32_t comparison = -1;
    uint8_t* found = nullptr;
    const NtfsCollation context = Context(false);
    if (api::status_t st = Lookup(key, 4, &context, &comparison, &found)) return API_ERR(log, st);
    if (comparison == 0) return api::OK;
    *changed = true;
    char hex[17];
    sink->Print(1, "Inserting default quota entry into index 0x%s:\"$Q\" (%s).", U64ToHex(m_record->GetNumber(), hex),
                description);
    if (!fix) return api::OK;
    api::ITime* clock = m_volume->GetTimeService();
    // Without a time service the new entry gets time 0.
    return InsertDefaultQuota(clock ? clock->GetTime() : 0);
}

} // namespace VORN
