// The FAT directory enumerator: a position in a directory's entry array and
// an optional name to look for. FindNextEx is the one walk over the items of
// a directory; lookups by name, enumeration and the information of an open
// object all go through it.
#pragma once
#include <cstdint>
#include "fslib/fat.h"

namespace VORN {

class CFatDir;

// Which items FindNextEx takes: files, directories or both.
inline constexpr uint32_t FAT_FIND_FILES = 2;
inline constexpr uint32_t FAT_FIND_DIRS = 1;
inline constexpr uint32_t FAT_FIND_ALL = 3;
// The record's index after a walk that found nothing.
inline constexpr uint32_t FAT_FIND_NONE = 0xFFFFFFFF;

class CFatEntryNumerator final : public CEntryNumerator {
public:
    CFatEntryNumerator(api::IMemoryManager* mm, CFileSystemFat* volume);
    ~CFatEntryNumerator();

    void Destroy() override { Delete(this); }
    api::status_t SetPosition(const uint64_t* position) override;
    void Reset() override;

    // A whole name to look for, compared without case; "*" matches every
    // name. The numerator starts again from the first entry.
    api::status_t SetPattern(uint8_t encoding, const void* pattern, uint64_t length);
    // Whether a NUL-terminated name (UTF-16LE or 8-bit) is the one looked for.
    api::status_t MatchName(api::IStringManager* sm, uint8_t encoding, const void* name, bool* match);

    void SetMatchAll() { m_matchAll = 1; }
    // The first call after a reset or SetPosition returns the item at the
    // position; later calls pass over it. Answers the flag and clears it.
    bool TakeFirstCall() {
        const bool first = m_firstCall != 0;
        m_firstCall = 0;
        return first;
    }
    void SetPositionValue(uint64_t position) { m_position = position; }

private:
    void FreePatterns();

    CFileSystemFat* m_volume;
    char* m_pattern8 = nullptr;
    uint64_t m_length8 = 0;
    uint16_t* m_pattern16 = nullptr;
    uint64_t m_length16 = 0;
    uint8_t m_matchAll = 0;
    uint8_t m_firstCall = 1;
    uint8_t m_hasStar = 0;
};

// The next item of the directory from the numerator's position that the
// filter takes and whose short or long name matches. record->index is
// FAT_FIND_NONE when the walk reached the end (the answer is still OK).
// Objects open and waiting for their deletion are passed over. The walk
// stops at limit entries (the directory's entry count when larger).
api::status_t FindNextEx(CFatDir* dir, FatObjectInfo* record, CFatEntryNumerator* numerator, uint32_t filter,
                         uint32_t limit = 0xFFFFFFFF);

} // namespace VORN
