// The FAT checker's look at one item of a directory: its long-name set and
// short entry, its stamps and names, its record, and whether another item
// of the same directory already has one of its names.
#include <cstring>
#include "api/trace.h"
#include "chkfat_internal.h"

namespace VORN {

namespace {

// Byte offsets of the 13 UTF-16 units in a long-name entry, in runs of 5, 6 and 2. The gaps hold
// the attribute, type, checksum and cluster fields.
constexpr uint8_t kLongUnitOffsets[FAT_LONG_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// The fine creation time counts hundredths of a second over the 2-second step of the DOS time, so
// 0 to 199 are valid.
constexpr uint8_t kFineTimeLimit = 199;
constexpr uint8_t kCaseNoCheck = 0x20;
// Longer names are hashed by their first 255 units only; the comparison that follows a hash match
// still covers the full length.
constexpr uint32_t kHashUnits = 255;

bool IsBadShortChar(uint8_t c) { return c < 0x20 || c == 0x7F || std::strchr("\"*<>/:+,.;=", c) != nullptr; }

// Kind 9 when the space-padded part holds a character no short name has,
// or a character after a space.
bool IsBadShortPart(const uint8_t* part, uint32_t length, bool first) {
    // Tells whether the previous character was a space. "AB" followed by spaces passes, while "A
    // B" fails at the B. A zero byte ends the part early.
    bool space = false;
    for (uint32_t i = 0; i < length && part[i]; ++i) {
        const uint8_t c = part[i];
        // A first byte of 0xE5 would mark the slot deleted, so names starting with it store this
        // alias, which the control character test would otherwise refuse.
        if (first && i == 0 && c == FAT_SLOT_E5_ALIAS) continue;
        if (IsBadShortChar(c) || (space && c != ' ')) return true;
        space = c == ' ';
    }
    return false;
}

} // namespace

// The day may be 1 to 31 whatever the month, and the year is not tested. 0x5A21 gives month 1 and
// day 1 and passes.
uint32_t CheckDosDate(uint16_t date) {
    if (date == 0) return 0;
    const uint32_t month = (date >> 5) & 0xF, day = date & 0x1F;
    return month >= 1 && month <= 12 && day != 0 ? 0u : uint32_t(FAT_CHECK_DATE);
}

// Seconds are stored in steps of two, so 29 is the highest value: 0xBF7D is 23:59:58.
uint32_t CheckDosTime(uint16_t time) {
    if (time == 0) return 0;
    return (time >> 11) < 24 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30 ? 0u : uint32_t(FAT_CHECK_TIME);
}

// Faults of the entry come back through kind, while the status tells only of failures such as lack
// of memory. On a fault consumed stays 1, so that the caller can go on at the next slot rather
// than skip a set that can't be trusted.
api::status_t FatCheck::CheckDirEntry(CFatDir* dir, uint32_t index, uint32_t* consumed, uint32_t* kind) {
    *consumed = 1;
    *kind = 0;
    const uint8_t* entry = dir->EntryAt(index);
    uint32_t n = 0;
    if (entry[FAT_DE_ATTR] == FAT_ATTR_LONG_NAME) {
        // The first slot of a long-name set holds the number of its entries in the low 6 bits and
        // a flag marking it as the last piece of the name.
        n = entry[0] & 0x3F;
        if (!(entry[0] & FAT_LONG_LAST) || n == 0 || n > FAT_LONG_MAX_ENTRIES ||
            uint64_t(index) + n >= dir->EntryCount()) {
            if (log) log->Dump(api::LOG_D1, 6, entry, FAT_DIRENT_SIZE);
            *kind = FAT_CHECK_BAD_LONG_ENTRY;
            // With a count that can't be right there is no telling where the short entry is, so
            // nothing more of the item is looked at.
            ReportCheckError(*kind, index, 0);
            return api::OK;
        }
        // Every long entry carries the checksum of the short name it belongs to; a mismatch shows
        // a set separated from its short entry.
        const uint8_t sum = LongNameChecksum(dir->EntryAt(index + n));
        for (uint32_t j = 0; j < n && !*kind; ++j) {
            const uint8_t* e = dir->EntryAt(index + j);
            // Pieces are stored last first: a set of 3 must read 0x43, 2, 1.
            const uint8_t order = uint8_t(j == 0 ? (FAT_LONG_LAST | n) : n - j);
            if (e[FAT_DE_ATTR] != FAT_ATTR_LONG_NAME || e[13] != sum || e[0] != order)
                *kind = FAT_CHECK_BAD_LONG_ENTRY;
        }
    }
    // Without a long name n is 0 and this is the slot at index itself.
    const uint8_t* s = dir->EntryAt(index + n);
    const uint8_t attr = s[FAT_DE_ATTR];
    const bool isDir = (attr & FAT_ATTR_DIRECTORY) != 0, label = (attr & FAT_ATTR_LABEL) != 0;
    // These tests run even after a bad long-name set and then replace its kind. Directories and
    // labels must have size 0, and a label has no long name.
    if (s[0] == FAT_SLOT_END || s[0] == FAT_SLOT_DELETED || attr == FAT_ATTR_LONG_NAME || (isDir && label) ||
        (label && n) || ((isDir || label) && FatGet32(s + FAT_DE_SIZE) != 0) || s[FAT_DE_CREATE_FINE] > kFineTimeLimit)
        *kind = FAT_CHECK_BAD_ENTRY;
    if (!*kind) {
        const uint16_t stamps[] = {FatGet16(s + FAT_DE_CREATE_TIME), FatGet16(s + FAT_DE_CREATE_DATE),
                                   FatGet16(s + FAT_DE_ACCESS_DATE), FatGet16(s + FAT_DE_WRITE_TIME),
                                   FatGet16(s + FAT_DE_WRITE_DATE)};
        const bool isTime[] = {true, false, false, true, false};
        // The first stamp that fails decides the kind. Zero stamps pass, as systems may leave them
        // unset.
        for (uint32_t i = 0; i < 5 && !*kind; ++i)
            *kind = isTime[i] ? CheckDosTime(stamps[i]) : CheckDosDate(stamps[i]);
    }
    // On FAT32 the same field is the high half of the cluster number, so it is read as an EA
    // handle only on the smaller widths. The owner is recorded whatever kind says by now.
    if (fatType != FS_TYPE_FAT32) {
        const uint32_t handle = FatGet16(s + FAT_DE_HIGH_OR_EA);
        if (handle) {
            if (log) log->Print(api::LOG_I, 4, "EA handle=0x%x", handle);
            if (api::status_t st = AddEaOwner(s, handle)) return st;
        }
    }
    // clusterEnd itself is already out of range. This overrides a kind set earlier.
    if (volume->GetEntryCluster(s) >= clusterEnd) *kind = FAT_CHECK_BAD_ENTRY;
    if (!*kind) *kind = CheckShortName(s);
    if (*kind) {
        if (log) log->Dump(api::LOG_D1, 6, s, FAT_DIRENT_SIZE);
        // An item is reported once, with the kind that was left standing.
        ReportCheckError(*kind, index, 0);
        return api::OK;
    }
    *consumed = n + 1;
    return api::OK;
}

// Returns 0 or the error kind. Volume labels follow other rules than file names, so they are
// passed over.
uint32_t FatCheck::CheckShortName(const uint8_t* entry) {
    if ((entry[FAT_DE_ATTR] & FAT_ATTR_LABEL) || (entry[FAT_DE_CASE] & kCaseNoCheck)) return 0;
    // These 11-byte names hold dots or inner spaces that the rules below would refuse.
    for (const char* special : {FAT_EA_FILE_NAME, "WP ROOT  SF", ".          ", "..         "})
        if (std::memcmp(entry, special, FAT_LABEL_SIZE) == 0) return 0;
    // The name and the extension are tested apart, so the padding of a short name does not count
    // as a space before its extension.
    if (IsBadShortPart(entry, 8, true) || IsBadShortPart(entry + 8, 3, false)) return FAT_CHECK_SHORT_NAME;
    return 0;
}

// The terminator is the index of the first zero unit, or total when the name fills its set; in
// that case there is no padding to test. Units above 127 are accepted as they are.
bool FatCheck::CheckLongName(const uint16_t* units, uint32_t terminator, uint32_t total) {
    for (uint32_t i = 0; i < terminator; ++i)
        if (units[i] <= 127 && std::strchr("\"*?<>|\\/:", int(units[i])) && units[i] != 0) return false;
    // What follows the terminator is padding.
    for (uint32_t i = terminator + 1; i < total; ++i)
        if (units[i] != 0xFFFF) return false;
    return true;
}

// Count includes the short entry, and the item should have passed CheckDirEntry, whose limit on
// long entries keeps the name inside units. CheckDuplicateName passes report as false to read an
// earlier item again without repeating its findings.
api::status_t FatCheck::FillCheckRecord(CFatDir* dir, uint32_t index, uint32_t count, FatObjectInfo* record,
                                        bool report) {
    const uint8_t* s = dir->EntryAt(index + count - 1);
    uint16_t units[FAT_LONG_MAX_ENTRIES * FAT_LONG_UNITS];
    uint32_t length = 0;
    if (count > 1) {
        const uint32_t n = count - 1, total = n * FAT_LONG_UNITS;
        // The last piece comes first in the directory, so the pieces are placed backwards: with n
        // = 2, slot 0 fills units 13 to 25 and slot 1 fills 0 to 12.
        for (uint32_t j = 0; j < n; ++j) {
            const uint8_t* e = dir->EntryAt(index + j);
            for (uint32_t u = 0; u < FAT_LONG_UNITS; ++u)
                units[(n - j - 1) * FAT_LONG_UNITS + u] = FatGet16(e + kLongUnitOffsets[u]);
        }
        // Ends at total when the name fills its last entry and has no zero unit.
        uint32_t terminator = 0;
        while (terminator < total && units[terminator] != 0) ++terminator;
        if (report && !CheckLongName(units, terminator, total)) ReportCheckError(FAT_CHECK_LONG_NAME, index, 0);
        length = terminator < FAT_LONG_READ_MAX ? terminator : FAT_LONG_READ_MAX;
    }
    FillInfoFromEntry(volume, s, dir->FirstCluster(), index, count, length ? units : nullptr, length, record);
    // Puts back the real first character of the name. In a record this byte no longer means a
    // deleted slot.
    if (record->entry[0] == FAT_SLOT_E5_ALIAS) record->entry[0] = FAT_SLOT_DELETED;
    if (report && log && log->IsEnabled(api::LOG_D1)) LogCheckRecord(record);
    return api::OK;
}

// Uses log without a null test; the caller has already made sure that it exists and that this
// level is enabled.
void FatCheck::LogCheckRecord(const FatObjectInfo* record) {
    const uint8_t* e = record->entry;
    const char* shortText = reinterpret_cast<const char*>(record->info.shortName);
    log->Print(api::LOG_D1, 8, "  SpanPos %d[%d] StartLcn 0x%x aname=%s", int(record->index),
               int(record->entryCount), record->firstCluster, shortText);
    const char* name = volume->NameToText(record->info.longName, record->info.longNameLength, nullptr);
    if (record->entryCount > 1)
        log->Print(api::LOG_D1, 8, "  LName=%s", name);
    else
        log->Print(api::LOG_D1, 8, "  ALName=%s t=0x%x", name, e[FAT_DE_CASE]);
    log->Print(api::LOG_D1, 8, "  attr=0x%x size=%lld", e[FAT_DE_ATTR],
               static_cast<long long>(FatGet32(e + FAT_DE_SIZE)));
    log->Print(api::LOG_D1, 8, "  ctime=0x%x:0x%x mtime=0x%x:0x%x atime=:0x%x", FatGet16(e + FAT_DE_CREATE_DATE),
               FatGet16(e + FAT_DE_CREATE_TIME), FatGet16(e + FAT_DE_WRITE_DATE), FatGet16(e + FAT_DE_WRITE_TIME),
               FatGet16(e + FAT_DE_ACCESS_DATE));
}

// Grows the array by doubling from 16. Growing moves it, so pointers to earlier owners don't
// survive a call, but indexes do.
api::status_t FatCheck::AddEaOwner(const uint8_t* entry, uint32_t handle) {
    if (ownerCount == ownerCapacity) {
        const uint32_t capacity = ownerCapacity ? ownerCapacity * 2 : 16;
        auto* grown = static_cast<FatEaOwner*>(mm->Alloc(uint64_t(capacity) * sizeof(FatEaOwner), 0));
        if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
        if (owners) {
            std::memcpy(grown, owners, uint64_t(ownerCount) * sizeof(FatEaOwner));
            mm->Free(owners);
        }
        owners = grown;
        ownerCapacity = capacity;
    }
    FatEaOwner& owner = owners[ownerCount++];
    owner.handle = handle;
    owner.seen = 0;
    // The 13 bytes of name just hold 8 characters, a dot, 3 characters and the terminator.
    ShortNameToText(entry, owner.name, true, nullptr);
    return api::OK;
}

// --- names seen in a directory ---------------------------------------------------------------

uint16_t FatCheck::UpCase(uint16_t unit) {
    // Without a string manager only a to z are folded. Hashing and comparing both go through here,
    // and they must fold alike or equal names would land in different buckets.
    if (sm) return sm->UpCaseChar(unit);
    return unit >= 'a' && unit <= 'z' ? uint16_t(unit - 32) : unit;
}

// Names that differ only in case get the same hash. For "a" or "A" it is 5381 * 33 = 177573, XORed
// with 65 to 177636.
uint32_t FatCheck::HashName(const uint16_t* units, uint32_t count) {
    uint32_t h = 5381;
    for (uint32_t i = 0; i < count && i < kHashUnits; ++i) h = (h * 33) ^ UpCase(units[i]);
    return h;
}

// If the conversion fails, each byte becomes one unit. The cast to uint8_t keeps bytes from 0x80
// up from being sign-extended. The caller provides room for 13 units.
uint32_t FatCheck::ShortNameUnits(const FatObjectInfo* record, uint16_t* units) {
    const auto* text = reinterpret_cast<const char*>(record->info.shortName);
    const uint32_t length = record->info.shortNameLength;
    uint64_t n = 0;
    if (sm && sm->Convert(api::ENC_LOCALE, text, length, api::ENC_UTF16, units, 13, &n) == api::OK) return uint32_t(n);
    for (n = 0; n < length; ++n) units[n] = uint8_t(text[n]);
    return uint32_t(n);
}

// Items are kept as hashes plus their place in the directory, not as names, so an earlier item is
// read again when its hash matches. The caller must have set up heads and mask. An item found to
// be a duplicate is not added.
api::status_t FatCheck::CheckDuplicateName(FatSeenNames* seen, CFatDir* dir, const FatObjectInfo* record,
                                           bool* duplicate) {
    *duplicate = false;
    uint16_t shortUnits[13];
    const uint32_t shortLength = ShortNameUnits(record, shortUnits);
    const bool hasLong = record->entryCount > 1 && record->info.longNameLength > 0;
    const uint32_t h = HashName(shortUnits, shortLength);
    const uint32_t h2 = hasLong ? HashName(record->info.longName, record->info.longNameLength) : 0;

    // Equal hashes don't prove equal names, so the folded units are compared one by one.
    auto same = [this](const uint16_t* a, uint32_t na, const uint16_t* b, uint32_t nb) {
        if (na != nb) return false;
        for (uint32_t i = 0; i < na; ++i)
            if (UpCase(a[i]) != UpCase(b[i])) return false;
        return true;
    };
    auto* other = static_cast<FatObjectInfo*>(mm->Alloc(sizeof(FatObjectInfo), 0));
    if (!other) return API_ERR(log, api::ERR_NOMEMORY);
    for (uint32_t key : {h, h2}) {
        if (*duplicate || (key == h2 && (h2 == 0 || (h2 & seen->mask) == (h & seen->mask)))) continue;
        const uint32_t bucket = key & seen->mask;
        for (uint32_t i = seen->heads[bucket]; i != kNone && !*duplicate;) {
            const FatSeenName& node = seen->nodes[i];
            // A node can hang in two chains. In the bucket of its h the next link is nextH; in any
            // other it was reached through h2 and goes on by nextH2.
            const uint32_t next = (node.h & seen->mask) == bucket ? node.nextH : node.nextH2;
            // Comparing the full hashes first saves reading the entries of nodes that merely share
            // the bucket. A short name can clash with a long one, so the hashes are compared
            // crosswise too.
            const bool meet = node.h == h || node.h2 == h || (h2 && (node.h == h2 || node.h2 == h2));
            if (meet) {
                if (api::status_t st = FillCheckRecord(dir, node.index, node.count, other, false)) {
                    mm->Free(other);
                    return st;
                }
                uint16_t otherShort[13];
                const uint32_t otherShortLength = ShortNameUnits(other, otherShort);
                const uint16_t* otherLong = other->info.longName;
                const uint32_t otherLongLength = other->info.longNameLength;
                *duplicate = same(shortUnits, shortLength, otherShort, otherShortLength) ||
                             same(shortUnits, shortLength, otherLong, otherLongLength) ||
                             (hasLong && (same(record->info.longName, record->info.longNameLength, otherShort,
                                               otherShortLength) ||
                                          same(record->info.longName, record->info.longNameLength, otherLong,
                                               otherLongLength)));
            }
            i = next;
        }
    }
    mm->Free(other);
    if (*duplicate) return api::OK;

    // The chains link nodes by index, so they stay valid when the array moves. The bucket heads
    // don't grow with it.
    if (seen->count == seen->capacity) {
        const uint32_t capacity = seen->capacity ? seen->capacity * 2 : 64;
        auto* grown = static_cast<FatSeenName*>(mm->Alloc(uint64_t(capacity) * sizeof(FatSeenName), 0));
        if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
        if (seen->nodes) {
            std::memcpy(grown, seen->nodes, uint64_t(seen->count) * sizeof(FatSeenName));
            mm->Free(seen->nodes);
        }
        seen->nodes = grown;
        seen->capacity = capacity;
    }
    const uint32_t at = seen->count++;
    FatSeenName& node = seen->nodes[at];
    // The new node takes the old head as its next link before it becomes the head itself.
    node = {h, h2, record->index, record->entryCount, seen->heads[h & seen->mask], kNone};
    seen->heads[h & seen->mask] = at;
    // Linked a second time only for another bucket. With a mask of 0x3F, hashes 0x105 and 0x2C5
    // both fall in bucket 5, and a second link there would make the node its own successor.
    if (h2 && (h2 & seen->mask) != (h & seen->mask)) {
        node.nextH2 = seen->heads[h2 & seen->mask];
        seen->heads[h2 & seen->mask] = at;
    }
    return api::OK;
}

} // namespace VORN
