// FAT directory entries and names: short names and their tails, long-name
// sets, stamps, and the information record of an item.
#include <cstring>
#include "api/trace.h"
#include "fslib/dostime.h"
#include "fslib/fatentry.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

// Translates between raw 32-byte FAT directory entries and the names, stamps and records the rest
// of the library uses. To create or rename an item, ChooseShortName picks the 8.3 form and the
// number of slots, calling MakeUniqueShortName when long entries are needed, and WriteItemEntries
// then lays out the slots. To read one, ReadItem lets ScanItem find the next item in a buffer of
// entries and FillInfoFromEntry turn it into a FatObjectInfo. No state is kept between calls: the
// volume supplies services, time bias and cluster access, and the caller owns the entry buffers.
bool IsUpper(uint32_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(uint32_t c) { return c >= 'a' && c <= 'z'; }

// Characters a stored short name never holds.
bool IsBadShortChar(uint8_t c) {
    if (c < 0x20) return true;
    switch (c) {
    case '"': case '*': case '+': case ',': case '/': case ':': case ';': case '<': case '=': case '>':
        return true;
    default:
        return false;
    }
}

// Byte text as UTF-16: through the string manager when it reads the bytes,
// else byte by byte.
uint32_t BytesToUtf16(api::IStringManager* sm, const char* text, uint32_t length, uint16_t* out, uint32_t capacity) {
    if (length == 0) {
        out[0] = 0;
        return 0;
    }
    // Pure ASCII needs no conversion, so the string manager is asked only when some byte is 0x80
    // or above.
    bool ascii = true;
    for (uint32_t i = 0; i < length; ++i)
        if (uint8_t(text[i]) >= 0x80) ascii = false;
    uint64_t n = 0;
    if (!ascii && sm && sm->Convert(api::ENC_LOCALE, text, length, api::ENC_UTF16, out, capacity, &n) == api::OK)
        return uint32_t(n);
    // Each byte becomes the code unit of the same value, 0xE9 giving U+00E9. The text is cut at
    // capacity - 1 units to leave room for the terminator.
    uint32_t i = 0;
    for (; i < length && i + 1 < capacity; ++i) out[i] = uint8_t(text[i]);
    out[i] = 0;
    return i;
}

} // namespace

// Turns the 11 padded bytes into "BASE.EXT". The buffer needs 13 bytes: 8 + dot + 3 + terminator.
// With applyCase, the two case flags lower their part, so "README  TXT" with only the base flag
// set reads "readme.TXT".
char* ShortNameToText(const uint8_t* entry, char* out, bool applyCase, uint32_t* length) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        uint8_t c = entry[i];
        // A name that really begins with the deleted mark is stored with an alias byte, which is
        // undone here; CandidateToName does the reverse.
        if (i == 0 && c == FAT_SLOT_E5_ALIAS) c = FAT_SLOT_DELETED;
        if (i > 0 && c == 0) break;
        out[n++] = char(c);
    }
    while (n && out[n - 1] == ' ') --n;
    if (n) {
        if (applyCase && (entry[FAT_DE_CASE] & FAT_CASE_LOWER_BASE))
            for (uint32_t i = 0; i < n; ++i)
                if (IsUpper(uint8_t(out[i]))) out[i] = char(out[i] + 32);
        uint32_t ext = 0;
        char e[3];
        for (uint32_t i = 8; i < 11 && entry[i]; ++i) e[ext++] = char(entry[i]);
        while (ext && e[ext - 1] == ' ') --ext;
        // The padding is trimmed before the dot is written, so a name without an extension gets no
        // trailing dot.
        if (ext) {
            out[n++] = '.';
            for (uint32_t i = 0; i < ext; ++i) {
                char c = e[i];
                if (applyCase && (entry[FAT_DE_CASE] & FAT_CASE_LOWER_EXT) && IsUpper(uint8_t(c))) c = char(c + 32);
                out[n++] = c;
            }
        }
    }
    out[n] = 0;
    if (length) *length = n;
    return out;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. For "A" followed by a
// space, 0x41 becomes 0x80 + 0x20 + 0x20 = 0xC0. Long entries carry this value to tie them to
// their short entry, so it must be taken over the final 11 bytes.
uint8_t LongNameChecksum(const uint8_t* name) {
    uint8_t sum = name[0];
    for (uint32_t i = 1; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// Splits at the first dot and pads with spaces: "AB.C" gives "AB", six spaces, "C" and two spaces.
// Base characters past 8 and extension characters past 3 are dropped.
void CandidateToName(const char* candidate, uint32_t length, uint8_t* name) {
    std::memset(name, ' ', 11);
    uint32_t i = 0, o = 0;
    for (; i < length && candidate[i] != '.' && o < 8; ++i) name[o++] = uint8_t(candidate[i]);
    while (i < length && candidate[i] != '.') ++i;
    if (i < length) ++i;
    for (o = 8; i < length && o < 11; ++i) name[o++] = uint8_t(candidate[i]);
    // Left as it is, this first byte would make the entry read as a deleted slot.
    if (name[0] == FAT_SLOT_DELETED) name[0] = FAT_SLOT_E5_ALIAS;
}

// Gives the candidate a tail and, if that exact 11-byte name is already in the directory, replaces
// the tail with a free number. The candidate buffer is edited in place and must hold 13 bytes: 8
// for the base, 4 for dot and extension, and the terminator.
api::status_t MakeUniqueShortName(CFileSystemFat* volume, const uint8_t* entries, uint32_t entryCount,
                                  char* candidate, uint32_t* length) {
    api::ILog* log = volume->GetLog();
    uint64_t len = *length;
    if (api::status_t st = AddShortNameTail(api::ENC_LOCALE, candidate, &len)) return API_ERR(log, st);
    uint8_t form[11];
    CandidateToName(candidate, uint32_t(len), form);

    CSpBitmap* used = nullptr;
    bool taken = false;
    api::status_t result = api::OK;
    for (uint32_t i = 0; i < entryCount; ++i) {
        const uint8_t* e = entries + uint64_t(i) * FAT_DIRENT_SIZE;
        if (e[0] == FAT_SLOT_END) break;
        if (e[0] == FAT_SLOT_DELETED) continue;
        if (e[FAT_DE_ATTR] == FAT_ATTR_LONG_NAME) {
            // The low six bits of the first entry of a long-name set give the size of the set.
            // With 3, i moves on by 2 and the loop's own step lands on the short entry.
            const uint32_t skip = e[0] & 0x3F;
            if (skip > 1) i += skip - 1;
            continue;
        }
        if (e[FAT_DE_ATTR] & FAT_ATTR_LABEL) continue;
        char raw[12];
        std::memcpy(raw, e, 11);
        raw[11] = 0;
        uint32_t number = 0;
        if (GetShortNameTail(api::ENC_LOCALE, raw, &number) == api::OK && number >= 2) {
            // The bitmap is made at the first tail of 2 or more, so a directory without such tails
            // allocates nothing.
            if (!used) {
                used = api::CMemBased<CSpBitmap>::New(volume->GetMemoryManager());
                if (!used) return API_ERR(log, api::ERR_NOMEMORY);
                if (api::status_t st = used->Init(1000000, 4096, nullptr, nullptr)) {
                    used->Destroy();
                    return API_ERR(log, st);
                }
            }
            // Numbers are pooled over the whole directory, whatever the base name, so the same
            // number can turn up twice; IsFree keeps it from being marked again. The limit keeps a
            // number to six digits.
            if (number < 1000000 && used->IsFree(number, 1)) used->MarkUsed(number, 1);
        }
        if (std::memcmp(e, form, 11) == 0) taken = true;
    }
    if (taken) {
        uint64_t number = 0;
        // No tail of 2 or more was seen, so 2 is free without a search.
        if (!used) {
            number = 2;
        } else if (!used->FindFree(1, 2, nullptr, nullptr, BITMAP_FIND_MARK, &number) || number < 2) {
            result = API_ERR(log, api::ERR_INVALIDVALUE);
        }
        if (!result) {
            char digits[8];
            const uint32_t count = U32ToDecimal(uint32_t(number), digits, 7);
            // Both default to the end of the text. The loop stops at the first dot, leaving tilde
            // at the last '~' of the base.
            uint32_t dot = uint32_t(len), tilde = uint32_t(len);
            for (uint32_t i = 0; i < len; ++i) {
                if (candidate[i] == '.') {
                    dot = i;
                    break;
                }
                if (candidate[i] == '~') tilde = i;
            }
            // Base, '~' and digits must fit in 8 characters. "LONGNA~1.TXT" with number 10 has
            // count 2, so cut is 5 and the result is "LONGN~10.TXT". A short base is cut at its
            // old tilde instead: "AB~1.C" with number 2 becomes "AB~2.C".
            uint32_t cut = 7 - count;
            if (tilde < cut) cut = tilde;
            // The extension, dot included, is saved first because a longer tail overwrites it:
            // turning "AB~1.C" into "AB~10.C" puts a digit where the dot was.
            char ext[5];
            const uint32_t extLength = uint32_t(len) - dot < sizeof(ext) ? uint32_t(len) - dot : 4;
            std::memcpy(ext, candidate + dot, extLength);
            uint32_t n = cut;
            candidate[n++] = '~';
            std::memcpy(candidate + n, digits, count);
            n += count;
            std::memcpy(candidate + n, ext, extLength);
            n += extLength;
            candidate[n] = 0;
            len = n;
        }
    }
    if (used) used->Destroy();
    *length = uint32_t(len);
    return result;
}

// Decides whether a name fits in one short entry, perhaps with case flags, or needs long entries
// as well. Fills the 11-byte name, the case flags and the slot count of out; entries is the
// existing directory content, searched only when a long name is needed.
api::status_t ChooseShortName(CFileSystemFat* volume, const uint8_t* entries, uint32_t entryCount,
                              const uint16_t* longName, uint32_t units, FatNewName* out) {
    api::ILog* log = volume->GetLog();
    api::IStringManager* sm = volume->GetStringManager();
    if (units == 0) return API_ERR(log, api::ERR_INVALIDVALUE);
    // This limit also keeps the loop below inside narrow.
    if (units > FAT_LONG_READ_MAX) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (!sm) return API_ERR(log, api::ERR_NOSERVICE);

    // The name in bytes: ASCII as it is; other characters, which have no
    // short form of their own, as '_'.
    bool ascii = true;
    char narrow[FAT_LONG_READ_MAX + 1];
    for (uint32_t i = 0; i < units; ++i) {
        if (longName[i] >= 0x80) ascii = false;
        narrow[i] = longName[i] < 0x80 ? char(longName[i]) : '_';
    }
    narrow[units] = 0;
    char candidate[16] = {};
    uint64_t n64 = 0;
    if (api::status_t st = MakeShortName(sm, api::ENC_LOCALE, narrow, units, candidate, 13, false, &n64))
        return API_ERR(log, st);
    uint32_t n = uint32_t(n64);
    if (n == 0) return API_ERR(log, api::ERR_INVALIDVALUE);

    // Unlike CandidateToName this takes the last dot; dot == n means there is none.
    uint32_t dot = n;
    for (uint32_t i = 0; i < n; ++i)
        if (candidate[i] == '.') dot = i;
    // The case has to be judged before the candidate is upper-cased below. A part without letters,
    // such as "123", counts as both all lower and all upper.
    bool baseLower = false, baseUpper = false, extLower = false, extUpper = false;
    if (ascii) {
        bool bu = false, bl = false, eu = false, el = false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t c = uint8_t(candidate[i]);
            (i < dot ? bu : eu) |= IsUpper(c);
            (i < dot ? bl : el) |= IsLower(c);
        }
        baseLower = dot > 0 && !bu;
        baseUpper = dot > 0 && !bl;
        const bool hasExt = dot < n && n - dot > 1;
        extLower = hasExt && !eu;
        extUpper = hasExt && !el;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (IsLower(uint8_t(candidate[i]))) candidate[i] = char(candidate[i] - 32);

    out->caseFlags = 0;
    out->longName = 1;
    if (ascii) {
        uint16_t wide[16];
        const uint32_t w = BytesToUtf16(sm, candidate, n, wide, 16);
        // The upper-cased candidate equals the name unit for unit, as with "README.TXT", so the
        // short entry alone can hold it.
        if (w == units && std::memcmp(wide, longName, units * 2) == 0) {
            out->longName = 0;
        } else {
            const bool hasExt = dot < n;
            // Each part must be of one case, since a flag covers a whole part: "readme.TXT" can do
            // with the base flag, while "ReadMe.txt" needs long entries. Equal lengths also bound
            // units by the small wide buffer.
            if ((baseLower || baseUpper) && (!hasExt || extLower || extUpper) && w == units) {
                uint16_t a[FAT_LONG_READ_MAX + 1], b[16];
                std::memcpy(a, longName, units * 2);
                a[units] = 0;
                std::memcpy(b, wide, w * 2);
                b[w] = 0;
                // A candidate of the same length may still differ in more than case, for instance
                // where a character was replaced; such a name keeps its long entries.
                if (sm->CompareNoCase(api::ENC_UTF16, a, b) == 0) {
                    out->longName = 0;
                    out->caseFlags = uint8_t((baseLower ? FAT_CASE_LOWER_BASE : 0) | (extLower ? FAT_CASE_LOWER_EXT : 0));
                }
            }
        }
    }
    if (out->longName) {
        if (api::status_t st = MakeUniqueShortName(volume, entries, entryCount, candidate, &n)) return st;
        // Long entries hold 13 units each, rounded up, plus the short entry: 20 units take 2 + 1 =
        // 3 slots.
        out->entries = (units + FAT_LONG_UNITS - 1) / FAT_LONG_UNITS + 1;
    } else {
        out->entries = 1;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (IsBadShortChar(uint8_t(candidate[i]))) candidate[i] = '_';
    CandidateToName(candidate, n, out->name);
    return api::OK;
}

// Copies the fields selected by flags into a raw entry. The result says whether the flags name
// anything a FAT entry can store, not whether something was written.
bool ApplyInfoToEntry(CFileSystemFat* volume, uint8_t* entry, const FSObjectInfo* info, uint32_t flags) {
    constexpr uint32_t kKnown = FS_SET_ATTRIBUTES | FS_SET_FLAGS | FS_SET_WRITETIME | FS_SET_CREATETIME |
                                FS_SET_ACCESSTIME | FS_SET_DATASIZE;
    if (!(flags & kKnown)) return false;
    // With no entry or no info the call serves as a pure query on the flags.
    if (!entry || !info) return true;
    const int32_t bias = volume->GetBias();
    // 0x27 covers read-only, hidden, system and archive. 0xD8 keeps the other bits, so the
    // directory and label bits cannot be changed here. When FS_SET_FLAGS is also given, fsFlags is
    // applied second and wins.
    if (flags & FS_SET_ATTRIBUTES)
        entry[FAT_DE_ATTR] = uint8_t((entry[FAT_DE_ATTR] & 0xD8) | (info->attributes & 0x27));
    if (flags & FS_SET_FLAGS) entry[FAT_DE_ATTR] = uint8_t((entry[FAT_DE_ATTR] & 0xD8) | (info->fsFlags & 0x27));
    if (flags & FS_SET_CREATETIME) {
        uint8_t fine = 0;
        // The packed value has the date in the high 16 bits and the time in the low 16. Creation
        // alone also has a byte for the part finer than two seconds.
        const uint32_t dt = NtTimeToDosTime(info->creationTime, bias, &fine);
        FatPut16(entry + FAT_DE_CREATE_TIME, dt);
        FatPut16(entry + FAT_DE_CREATE_DATE, dt >> 16);
        entry[FAT_DE_CREATE_FINE] = fine;
    }
    if (flags & FS_SET_WRITETIME) {
        const uint32_t dt = NtTimeToDosTime(info->writeTime, bias, nullptr);
        FatPut16(entry + FAT_DE_WRITE_TIME, dt);
        FatPut16(entry + FAT_DE_WRITE_DATE, dt >> 16);
    }
    // FAT stores only a date for the last access, so the time half is discarded.
    if (flags & FS_SET_ACCESSTIME) FatPut16(entry + FAT_DE_ACCESS_DATE, NtTimeToDosTime(info->accessTime, bias, nullptr) >> 16);
    // The size field has 32 bits; a larger size is stored as 0xFFFFFFFF rather than wrapped.
    if (flags & FS_SET_DATASIZE)
        FatPut32(entry + FAT_DE_SIZE, info->dataSize > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(info->dataSize));
    return true;
}

uint64_t FatNow(CFileSystemFat* volume) {
    api::ITime* time = volume->GetTimeService();
    // Without a time service the stamp is 0, which callers have to accept as a time.
    return time ? time->GetTime() : 0;
}

// Derives all stamps of a new item from one moment. The write time has no fine part, so it is
// rounded up to keep it from preceding the creation time: a creation at 10:00:04 with a nonzero
// fine part gives a write time of 10:00:06.
void MakeItemTimes(CFileSystemFat* volume, uint64_t now, FatItemTimes* t) {
    const int32_t bias = volume->GetBias();
    uint8_t fine = 0;
    const uint32_t created = NtTimeToDosTime(now, bias, &fine);
    t->createTime = uint16_t(created);
    t->createDate = uint16_t(created >> 16);
    t->createFine = fine;
    uint32_t written = created;
    if (fine != 0) {
        // One 2-second step later, or the next even second by conversion
        // where the step would carry into the minute.
        if ((created & 0x1F) * 2 >= 56)
            written = NtTimeToDosTime(now, bias, nullptr);
        else
            written = created + 1;
    }
    t->writeTime = uint16_t(written);
    t->writeDate = uint16_t(written >> 16);
    // Taken from the rounded write date, so the two agree even when rounding crosses midnight.
    t->accessDate = t->writeDate;
}

// Writes the long entries, if any, followed by the short one; slots must have room for
// name.entries of them. With oldShort, the old entry keeps its attributes, cluster, size, creation
// and write stamps and gets a new name. oldShort may be the target slot itself, but must not lie
// in a slot that the long entries overwrite first.
void WriteItemEntries(CFileSystemFat* volume, uint8_t* slots, const FatNewName& name, const uint16_t* longName,
                      uint32_t units, const uint8_t* oldShort, bool directory, uint32_t firstCluster,
                      const FatItemTimes& times) {
    uint32_t longEntries = 0;
    if (name.longName && units) {
        longEntries = (units + FAT_LONG_UNITS - 1) / FAT_LONG_UNITS;
        const uint8_t sum = LongNameChecksum(name.name);
        static constexpr uint8_t kOffsets[FAT_LONG_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (uint32_t j = 0; j < longEntries; ++j) {
            uint8_t* e = slots + uint64_t(j) * FAT_DIRENT_SIZE;
            // The set is stored backwards, last piece first. For 20 units, slot 0 has order 2 plus
            // the last mark and holds units 13 to 19, and slot 1 has order 1 with units 0 to 12.
            const uint32_t order = longEntries - j;
            std::memset(e, 0, FAT_DIRENT_SIZE);
            e[0] = uint8_t(order | (j == 0 ? FAT_LONG_LAST : 0));
            e[FAT_DE_ATTR] = FAT_ATTR_LONG_NAME;
            e[13] = sum;
            for (uint32_t k = 0; k < FAT_LONG_UNITS; ++k) {
                const uint32_t u = (order - 1) * FAT_LONG_UNITS + k;
                // One zero unit ends the name and 0xFFFF fills the rest. A name of exactly 13
                // units fills its entry and gets neither.
                FatPut16(e + kOffsets[k], u < units ? longName[u] : (u == units ? 0x0000 : 0xFFFF));
            }
        }
    }
    uint8_t* s = slots + uint64_t(longEntries) * FAT_DIRENT_SIZE;
    if (oldShort) {
        // When the entry already sits in its slot the copy is skipped, as memcpy must not be given
        // overlapping memory.
        if (oldShort != s) std::memcpy(s, oldShort, FAT_DIRENT_SIZE);
    } else {
        std::memset(s, 0, FAT_DIRENT_SIZE);
        s[FAT_DE_ATTR] = directory ? FAT_ATTR_DIRECTORY | FAT_ATTR_ARCHIVE : FAT_ATTR_ARCHIVE;
        s[FAT_DE_CREATE_FINE] = times.createFine;
        FatPut16(s + FAT_DE_CREATE_TIME, times.createTime);
        FatPut16(s + FAT_DE_CREATE_DATE, times.createDate);
        FatPut16(s + FAT_DE_WRITE_TIME, times.writeTime);
        FatPut16(s + FAT_DE_WRITE_DATE, times.writeDate);
        volume->SetEntryCluster(s, firstCluster);
    }
    // Done for new and old entries alike, and the name must be the one the checksum above was
    // taken from.
    std::memcpy(s, name.name, 11);
    s[FAT_DE_CASE] = name.caseFlags;
    FatPut16(s + FAT_DE_ACCESS_DATE, times.accessDate);
}

// Fills only the first two slots of a new directory's cluster; the caller must have cleared the
// rest, since a zero first byte marks the end of the entries.
void WriteDotEntries(CFileSystemFat* volume, uint8_t* cluster, uint32_t self, uint32_t parentCluster,
                     const FatItemTimes& times) {
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t* e = cluster + i * FAT_DIRENT_SIZE;
        std::memset(e, 0, FAT_DIRENT_SIZE);
        std::memset(e, ' ', 11);
        e[0] = '.';
        if (i == 1) e[1] = '.';
        e[FAT_DE_ATTR] = FAT_ATTR_DIRECTORY;
        e[FAT_DE_CREATE_FINE] = times.createFine;
        FatPut16(e + FAT_DE_CREATE_TIME, times.createTime);
        FatPut16(e + FAT_DE_CREATE_DATE, times.createDate);
        FatPut16(e + FAT_DE_WRITE_TIME, times.writeTime);
        FatPut16(e + FAT_DE_WRITE_DATE, times.writeDate);
        FatPut16(e + FAT_DE_ACCESS_DATE, times.accessDate);
        // The first slot points to the directory itself, the second to its parent. By the FAT
        // convention ".." holds 0 when the parent is the root, so the caller has to pass it that
        // way.
        volume->SetEntryCluster(e, i == 0 ? self : parentCluster);
    }
}

// Folds ASCII letters only; all other bytes must match exactly.
bool FatSameTextNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    // Equal only if both strings ended together: "AB" against "ABC" compares the terminator with
    // 'C' and fails.
    return *a == *b;
}

// Compares the whole space-padded 11-byte field, so a name that merely starts with a dot does not
// match.
bool IsDotEntry(const uint8_t* entry) { return std::memcmp(entry, ".          ", 11) == 0; }
bool IsDotDotEntry(const uint8_t* entry) { return std::memcmp(entry, "..         ", 11) == 0; }

uint64_t MakeObjectId(CFileSystemFat*, uint32_t dirCluster, uint32_t index) {
    // The directory's cluster goes in the high half and the slot in the low half: cluster 5, slot
    // 3 gives 0x500000003. Cluster 0 becomes 1, a number no FAT data cluster has, so the id is
    // never 0.
    return uint64_t(dirCluster ? dirCluster : 1) << 32 | index;
}

void FillInfoFromEntry(CFileSystemFat* volume, const uint8_t* entry, uint32_t dirCluster, uint32_t index,
                       uint32_t entryCount, const uint16_t* longName, uint32_t units, FatObjectInfo* record) {
    // Everything in the record is cleared first, so entry and longName must not point into it.
    std::memset(record, 0, sizeof(*record));
    FSObjectInfo& info = record->info;
    const int32_t bias = volume->GetBias();
    info.id = MakeObjectId(volume, dirCluster, index);
    info.creationTime = DosTimeToNtTime(uint32_t(FatGet16(entry + FAT_DE_CREATE_DATE)) << 16 |
                                            FatGet16(entry + FAT_DE_CREATE_TIME),
                                        entry[FAT_DE_CREATE_FINE], 0, bias);
    info.accessTime = DosTimeToNtTime(uint32_t(FatGet16(entry + FAT_DE_ACCESS_DATE)) << 16, 0, 0, bias);
    info.writeTime = DosTimeToNtTime(uint32_t(FatGet16(entry + FAT_DE_WRITE_DATE)) << 16 |
                                         FatGet16(entry + FAT_DE_WRITE_TIME),
                                     0, 0, bias);
    info.changeTime = info.writeTime;
    const uint32_t size = FatGet32(entry + FAT_DE_SIZE);
    // Rounds up to whole clusters, relying on a power-of-two cluster size: 5000 bytes with
    // 4096-byte clusters give 8192.
    const uint64_t clusterMask = uint64_t(volume->GetBytesPerCluster()) - 1;
    info.allocatedSize = (uint64_t(size) + clusterMask) & ~clusterMask;
    info.dataSize = info.validSize = size;
    info.attributes = info.fsFlags = entry[FAT_DE_ATTR];
    info.linkCount = 1;

    char text[13];
    uint32_t length = 0;
    ShortNameToText(entry, text, false, &length);
    std::memcpy(info.ShortNameBytes(), text, length + 1);
    info.shortNameLength = uint16_t(length);
    info.shortNameEncoding = api::ENC_LOCALE;
    info.longNameEncoding = api::ENC_UTF16;
    if (longName && units) {
        if (units > FAT_LONG_READ_MAX) units = FAT_LONG_READ_MAX;
        std::memcpy(info.longName, longName, units * 2);
        info.longName[units] = 0;
        info.longNameLength = uint16_t(units);
    } else {
        // Without a long name the short one doubles as it, this time with the case flags applied:
        // the short name stays "README" while the long name may read "readme".
        ShortNameToText(entry, text, true, &length);
        info.longNameLength =
            uint16_t(BytesToUtf16(volume->GetStringManager(), text, length, info.longName, FAT_LONG_READ_MAX + 1));
    }
    record->firstCluster = volume->GetEntryCluster(entry);
    record->index = index;
    record->entryCount = entryCount;
    std::memcpy(record->entry, entry, FAT_DIRENT_SIZE);
}

// Finds the first item at or after start, passing over deleted slots, labels and broken long-name
// sets. *next is where the following call should start. item->entry points into entries and is
// valid only as long as that buffer is.
api::status_t ScanItem(const uint8_t* entries, uint32_t entryCount, uint32_t start, FatRawItem* item,
                       uint32_t* next) {
    static constexpr uint8_t kOffsets[FAT_LONG_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    uint16_t* name = item->longName;
    uint32_t i = start;
    while (i < entryCount) {
        const uint8_t* e = entries + uint64_t(i) * FAT_DIRENT_SIZE;
        if (e[0] == FAT_SLOT_END) break;
        if (e[0] == FAT_SLOT_DELETED) {
            ++i;
            continue;
        }
        if (e[FAT_DE_ATTR] == FAT_ATTR_LONG_NAME) {
            const uint32_t n = e[0] & 0x3F;
            // The short entry at i + n must still lie in the buffer: with 16 entries, i = 14 and n
            // = 2, it would be slot 16, so the set is passed over one slot at a time.
            if (n == 0 || n > FAT_LONG_MAX_ENTRIES || uint64_t(i) + n >= entryCount) {
                ++i;
                continue;
            }
            uint32_t copied = 0;
            for (uint32_t k = 1; k <= n; ++k) {
                const uint8_t* le = entries + uint64_t(i + k - 1) * FAT_DIRENT_SIZE;
                if ((le[FAT_DE_ATTR] & FAT_ATTR_LONG_NAME) == 0) break;
                // The place of a piece follows from its slot, not from its own order byte: with n
                // = 3 the first slot fills units 26 to 38.
                const uint32_t chunk = n - k;
                for (uint32_t u = 0; u < FAT_LONG_UNITS; ++u) {
                    const uint32_t at = chunk * FAT_LONG_UNITS + u;
                    if (at < FAT_LONG_READ_MAX) name[at] = FatGet16(le + kOffsets[u]);
                }
                ++copied;
            }
            const uint8_t* s = entries + uint64_t(i + n) * FAT_DIRENT_SIZE;
            if (copied < n || (s[FAT_DE_ATTR] & FAT_ATTR_LABEL) || s[0] == FAT_SLOT_DELETED || s[0] == FAT_SLOT_END) {
                // At least the first entry was copied, so the scan always moves on. The entry that
                // broke the set is then examined afresh as an ordinary slot.
                i += copied;
                continue;
            }
            uint32_t end = n * FAT_LONG_UNITS < FAT_LONG_READ_MAX ? n * FAT_LONG_UNITS : FAT_LONG_READ_MAX;
            // A name that fills its last entry has no terminator of its own, so one is set;
            // longName needs room for FAT_LONG_READ_MAX + 1 units.
            name[end] = 0;
            uint32_t units = 0;
            while (units < end && name[units] != 0) ++units;
            // The index is that of the first long entry, and the count covers the whole set
            // including the short entry.
            item->index = i;
            item->entryCount = n + 1;
            item->entry = s;
            item->units = units;
            *next = i + n + 1;
            return api::OK;
        }
        if (e[FAT_DE_ATTR] & FAT_ATTR_LABEL) {
            ++i;
            continue;
        }
        item->index = i;
        item->entryCount = 1;
        item->entry = e;
        // Zero units tell ReadItem that there is no long name to pass on.
        item->units = 0;
        name[0] = 0;
        *next = i + 1;
        return api::OK;
    }
    *next = i;
    return api::ERR_NOFILEEXISTS;
}

api::status_t ReadItem(CFileSystemFat* volume, const uint8_t* entries, uint32_t entryCount, uint32_t start,
                       uint32_t dirCluster, FatObjectInfo* record, uint32_t* next) {
    FatRawItem item;
    if (api::status_t st = ScanItem(entries, entryCount, start, &item, next)) return st;
    // The record gets its own copy of the long name, so the local item may go out of scope. A null
    // name makes FillInfoFromEntry fall back to the short one.
    FillInfoFromEntry(volume, item.entry, dirCluster, item.index, item.entryCount, item.units ? item.longName : nullptr,
                      item.units, record);
    return api::OK;
}

} // namespace VORN
