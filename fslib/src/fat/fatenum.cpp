// The FAT directory enumerator and the walk over a directory's items that
// lookups, enumeration and object information share.
#include <cstring>
#include "api/trace.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatenum.h"

namespace VORN {

namespace {

// Scans exactly length units, so a star counts wherever it stands and the terminator is not looked
// at. A length of zero gives false.
template <class T>
bool HasStar(const T* text, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i)
        if (text[i] == T('*')) return true;
    return false;
}

} // namespace

// The count raised here is lowered again in the destructor, which uses the same pointer, so a
// volume that is given must outlive the enumerator.
CFatEntryNumerator::CFatEntryNumerator(api::IMemoryManager* mm, CFileSystemFat* volume)
    : CEntryNumerator(mm), m_volume(volume) {
    if (m_volume) m_volume->AddOpenEnum(1);
}

CFatEntryNumerator::~CFatEntryNumerator() {
    FreePatterns();
    if (m_volume) m_volume->AddOpenEnum(-1);
}

// Drops both forms of the pattern together, since one may be a cached conversion of the other.
// m_matchAll and the position are left alone; with m_matchAll clear and no form stored, MatchName
// answers ERR_INVALIDARG.
void CFatEntryNumerator::FreePatterns() {
    if (m_pattern8) m_memMgr->Free(m_pattern8);
    if (m_pattern16) m_memMgr->Free(m_pattern16);
    m_pattern8 = nullptr;
    m_pattern16 = nullptr;
    m_length8 = m_length16 = 0;
    m_hasStar = 0;
}

api::status_t CFatEntryNumerator::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    m_position = *position;
    // Raising the flag makes the item at the position itself a candidate for the next search;
    // without it FindNextEx passes over that item as already reported.
    m_firstCall = 1;
    return api::OK;
}

void CFatEntryNumerator::Reset() {
    m_position = 0;
    m_firstCall = 1;
}

api::status_t CFatEntryNumerator::SetPattern(uint8_t encoding, const void* pattern, uint64_t length) {
    api::ILog* log = m_volume ? m_volume->GetLog() : nullptr;
    // The rewind comes before the checks, so even a refused pattern restarts the enumeration,
    // while the old pattern survives until FreePatterns below.
    Reset();
    const uint32_t base = encoding & 0x1F;
    const uint32_t unit = FsNameUnitSize(encoding);
    if (base == 0 || !pattern) return API_ERR(log, api::ERR_INVALIDARG);
    if (unit == 0) return API_ERR(log, api::ERR_UNKNOWNENCODING);
    FreePatterns();
    // Only a lone star turns into match-all. "*.TXT" has length 5 and goes on to be stored with
    // m_hasStar set. Testing the length first also keeps an empty pattern from being read.
    const bool star = unit == 1 ? length == 1 && *static_cast<const char*>(pattern) == '*'
                                : length == 1 && *static_cast<const uint16_t*>(pattern) == '*';
    if (star) {
        m_matchAll = 1;
        return api::OK;
    }
    m_matchAll = 0;
    if (unit == 2) {
        m_pattern16 = static_cast<uint16_t*>(m_memMgr->Alloc((length + 1) * 2, 0));
        if (!m_pattern16) return API_ERR(log, api::ERR_NOMEMORY);
        std::memcpy(m_pattern16, pattern, length * 2);
        m_pattern16[length] = 0;
        m_length16 = length;
        m_hasStar = HasStar(m_pattern16, length);
        return api::OK;
    }
    if (base == api::ENC_UTF8) {
        // UTF-8 goes to UTF-16 without loss; the 8-bit code could not hold
        // every name written in it.
        api::IStringManager* sm = m_volume ? m_volume->GetStringManager() : nullptr;
        if (!sm) return API_ERR(log, api::ERR_NOSERVICE);
        // One UTF-16 unit per input byte is enough: a UTF-8 sequence never yields more units than
        // it has bytes, four bytes giving two units. The extra unit takes the terminator.
        m_pattern16 = static_cast<uint16_t*>(m_memMgr->Alloc((length + 1) * 2, 0));
        if (!m_pattern16) return API_ERR(log, api::ERR_NOMEMORY);
        uint64_t n = 0;
        if (api::status_t st = sm->Convert(api::ENC_UTF8, pattern, length, api::ENC_UTF16, m_pattern16, length + 1, &n)) {
            FreePatterns();
            return API_ERR(log, st);
        }
        m_pattern16[n] = 0;
        m_length16 = n;
        m_hasStar = HasStar(m_pattern16, n);
        return api::OK;
    }
    // Other one-byte encodings are kept as they came; MatchName later treats these bytes as
    // ENC_LOCALE.
    m_pattern8 = static_cast<char*>(m_memMgr->Alloc(length + 1, 0));
    if (!m_pattern8) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(m_pattern8, pattern, length);
    m_pattern8[length] = 0;
    m_length8 = length;
    m_hasStar = HasStar(m_pattern8, length);
    return api::OK;
}

// Compares one name with the pattern in the name's own encoding. The pattern's missing form is
// converted on first need and kept for later names. A failed conversion is no error: the name
// simply does not match, and the conversion is tried again on the next call.
api::status_t CFatEntryNumerator::MatchName(api::IStringManager* sm, uint8_t encoding, const void* name,
                                            bool* match) {
    api::ILog* log = m_volume ? m_volume->GetLog() : nullptr;
    *match = false;
    if (m_matchAll) {
        *match = true;
        return api::OK;
    }
    const uint32_t base = encoding & 0x1F;
    if (base != api::ENC_UTF16 && base != api::ENC_LOCALE) return API_ERR(log, api::ERR_INVALIDARG);
    if (!name) return API_ERR(log, api::ERR_INVALIDARG);
    if (!sm) return API_ERR(log, api::ERR_NOSERVICE);
    if (base == api::ENC_UTF16 && !m_pattern16) {
        if (!m_pattern8) return API_ERR(log, api::ERR_INVALIDARG);
        // Capacity counts UTF-16 units, terminator included, so the allocation doubles it: 5 bytes
        // of pattern give 11 units and 22 bytes.
        const uint64_t capacity = 2 * m_length8 + 1;
        m_pattern16 = static_cast<uint16_t*>(m_memMgr->Alloc(capacity * 2, 0));
        if (!m_pattern16) return API_ERR(log, api::ERR_NOMEMORY);
        uint64_t n = 0;
        if (sm->Convert(api::ENC_LOCALE, m_pattern8, m_length8, api::ENC_UTF16, m_pattern16, capacity, &n)) {
            // Bytes the locale cannot read match no long name.
            m_memMgr->Free(m_pattern16);
            m_pattern16 = nullptr;
            return api::OK;
        }
        m_pattern16[n] = 0;
        m_length16 = n;
    } else if (base == api::ENC_LOCALE && !m_pattern8) {
        if (!m_pattern16) return API_ERR(log, api::ERR_INVALIDARG);
        const uint64_t capacity = 4 * m_length16 + 1;
        m_pattern8 = static_cast<char*>(m_memMgr->Alloc(capacity, 0));
        if (!m_pattern8) return API_ERR(log, api::ERR_NOMEMORY);
        uint64_t n = 0;
        if (sm->Convert(api::ENC_UTF16, m_pattern16, m_length16, api::ENC_LOCALE, m_pattern8, capacity, &n)) {
            // A name without an 8-bit form matches no short name.
            m_memMgr->Free(m_pattern8);
            m_pattern8 = nullptr;
            return api::OK;
        }
        m_pattern8[n] = 0;
        m_length8 = n;
    }
    const void* pattern = base == api::ENC_UTF16 ? static_cast<const void*>(m_pattern16) : m_pattern8;
    const uint64_t patternLength = base == api::ENC_UTF16 ? m_length16 : m_length8;
    // Equal comparison alone is not enough for a pattern without a star: the lengths must agree
    // too. With a star the lengths may differ, so that test is dropped.
    if (!pattern || sm->CompareNoCase(base, name, pattern) != 0) return api::OK;
    *match = m_hasStar || sm->GetLength(base, name) == patternLength;
    return api::OK;
}

// Finds the next item from the enumerator's position that passes the filter and the pattern.
// Running out of items is also OK; the caller tells it by record->index staying FAT_FIND_NONE. The
// limit caps how many directory entries are looked at.
api::status_t FindNextEx(CFatDir* dir, FatObjectInfo* record, CFatEntryNumerator* numerator, uint32_t filter,
                         uint32_t limit) {
    if (!record) return api::ERR_INVALIDARG;
    record->info.longNameEncoding = 0;
    record->index = FAT_FIND_NONE;
    if (!dir || !numerator) return api::ERR_INVALIDARG;
    CFileSystemFat* volume = dir->Volume();
    api::ILog* log = volume->GetLog();
    if (filter == 0 || filter > FAT_FIND_ALL) return API_ERR(log, api::ERR_INVALIDARG);
    // A first call may return the item at the position; later calls must step past it, because the
    // position stays on the last item returned.
    bool skip = !numerator->TakeFirstCall();
    const uint32_t count = dir->EntryCount() < limit ? dir->EntryCount() : limit;
    const uint64_t position = numerator->GetPosition();
    if (position >= count || !dir->Entries()) {
        numerator->SetPositionValue(count);
        return api::OK;
    }
    api::IStringManager* sm = volume->GetStringManager();
    FatRawItem item;
    // The loop has no increment of its own: ScanItem moves i to the following item, so each
    // continue below goes on from there.
    for (uint32_t i = uint32_t(position);;) {
        if (ScanItem(dir->Entries(), count, i, &item, &i) != api::OK) break;
        // Only the item the position names is passed over: when it was
        // deleted meanwhile, the next one is new to the caller.
        if (skip && item.index == position) {
            skip = false;
            continue;
        }
        skip = false;
        const bool isDir = (item.entry[FAT_DE_ATTR] & FAT_ATTR_DIRECTORY) != 0;
        if (!(filter & (isDir ? FAT_FIND_DIRS : FAT_FIND_FILES))) continue;
        // Eight characters, a dot, three more and the terminator make 13.
        char text[13];
        ShortNameToText(item.entry, text, false, nullptr);
        bool match = false;
        if (api::status_t st = numerator->MatchName(sm, api::ENC_LOCALE, text, &match)) return API_ERR(log, st);
        if (!match && item.units) {
            // MatchName receives no length, so the long name must be terminated before it is
            // compared.
            item.longName[item.units] = 0;
            if (api::status_t st = numerator->MatchName(sm, api::ENC_UTF16, item.longName, &match))
                return API_ERR(log, st);
        } else if (!match && (item.entry[FAT_DE_CASE] & (FAT_CASE_LOWER_BASE | FAT_CASE_LOWER_EXT))) {
            ShortNameToText(item.entry, text, true, nullptr);
            if (api::status_t st = numerator->MatchName(sm, api::ENC_LOCALE, text, &match)) return API_ERR(log, st);
        }
        if (!match) continue;
        // An object waiting for deletion still has its entries in the directory, so it has to be
        // filtered out here.
        if (dir->IsPendingDelete(isDir, volume->GetEntryCluster(item.entry), item.index)) {
            if (log) log->Print(api::LOG_T, 6, "FindNextEx: Skip object with DelOnClose flag");
            continue;
        }
        FillInfoFromEntry(volume, item.entry, dir->FirstCluster(), item.index, item.entryCount,
                          item.units ? item.longName : nullptr, item.units, record);
        if (log && log->IsEnabled(api::LOG_D1))
            log->Print(api::LOG_D1, 8, "Find: '%s', sz=%llx,%llx %s",
                       volume->NameToText(record->info.longName, record->info.longNameLength, nullptr),
                       (unsigned long long)record->info.dataSize, (unsigned long long)record->info.validSize,
                       isDir ? "<dir>" : "");
        // The position is the found item and not the one after it; the next call skips it by
        // comparing indexes, for example 5 with 5.
        numerator->SetPositionValue(item.index);
        return api::OK;
    }
    numerator->SetPositionValue(count);
    return api::OK;
}

} // namespace VORN
