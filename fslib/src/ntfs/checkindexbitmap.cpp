// The checker's index check: the $BITMAP of an index brought in line with
// the blocks its tree reaches.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// Compares the $BITMAP attribute stored for an index with the bits collected in m_checkBits, and
// reports or, with fix, repairs the difference. CheckBitmap first deals with a dirty root and
// allocation. Then a bitmap without an allocation is surplus, a stored one whose leading bytes
// match is kept and only its tail cleared, and anything else is rebuilt. With fix ReplaceBitmap
// puts the rebuilt attribute in the record; without fix it lives only in m_bitmap. m_checkBits
// must be filled before CheckBitmap is called.
constexpr uint32_t kPiece = 128;

// A non-resident header keeps a 64-bit data size and a resident one a 32-bit value length in
// another place, so the flag decides which may be read.
uint64_t ValueSize(const uint8_t* h) {
    return h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
}

} // namespace

const uint16_t* CNtfsIndex::IndexName(uint32_t* length) const {
    // The bitmap of an index bears the same name as its root, so the root's header supplies it.
    // The result points into that header, and the length counts UTF-16 units, not bytes.
    const uint8_t* h = m_root->GetHeader();
    *length = h[NTFS_AH_NAME_LENGTH];
    return reinterpret_cast<const uint16_t*>(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET));
}

api::status_t CNtfsIndex::ReplaceBitmap(const uint8_t* old) {
    api::ILog* log = m_volume->GetLog();
    uint32_t nameLength = 0;
    const uint16_t* name = IndexName(&nameLength);
    // The length comes from a single header byte, so at most 255 units are copied. The copy keeps
    // the name independent of the header while attributes are deleted and inserted.
    uint16_t copy[256];
    std::memcpy(copy, name, 2 * nameLength);
    DeleteNtfsAttribute(m_memMgr, m_bitmap);
    // Here old only tells whether the record has a bitmap; the attribute is found again by type
    // and name.
    if (old)
        if (api::status_t st = m_record->DeleteAttribute(0xB0, copy, nameLength, nullptr)) return API_ERR(log, st);
    m_bitmap = NewNtfsAttribute(m_memMgr, m_volume);
    if (!m_bitmap || !m_bitmap->InitResident(0xB0, m_checkBits, m_checkBitsSize, m_checkBitsSize, copy, nameLength, 0)) {
        DeleteNtfsAttribute(m_memMgr, m_bitmap);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    m_bitmap->SetFileRecord(m_record);
    // Up to 64 bytes, the bits of 512 index blocks, stay resident. A larger bitmap, say 72 bytes,
    // is made non-resident before it is inserted, so its value never has to fit in the record.
    if (m_checkBitsSize > 64)
        if (api::status_t st = m_bitmap->MakeNonResident(false)) return API_ERR(log, st);
    if (api::status_t st = m_bitmap->InsertInto(m_record)) return API_ERR(log, st);
    m_record->MarkDirty();
    return api::OK;
}

api::status_t CNtfsIndex::CheckBitmap(api::IMessage* sink, bool fix, const char* description, bool* changed) {
    api::ILog* log = m_volume->GetLog();
    *changed = false;
    if (!m_root || !m_checkBits) return API_ERR(log, api::ERR_INVALIDARG);
    char hex[17], text[CFileSystem::kCallerTextSize];
    U64ToHex(m_record->GetNumber(), hex);
    IndexNameText(text);
    uint32_t nameLength = 0;
    const uint16_t* name = IndexName(&nameLength);
    const uint8_t* old = m_record->FindAttribute(nullptr, nullptr, 0xB0, name, nameLength, nullptr, nullptr);
    if (m_root->IsDirty()) {
        *changed = true;
        if (fix)
            if (api::status_t st = m_root->Save(m_record)) return API_ERR(log, st);
    }
    // Without an allocation the tree is the root alone and has no blocks to map, so a missing
    // bitmap is right and an existing one goes.
    if (!m_allocation) {
        if (!old) return api::OK;
        *changed = true;
        sink->Print(1, "Deleting orphan bitmap attribute \"%s\" in file 0x%s (%s).", text, hex, description);
        if (!fix) return api::OK;
        uint16_t copy[256];
        std::memcpy(copy, name, 2 * nameLength);
        const api::status_t st = m_record->DeleteAttribute(0xB0, copy, nameLength, nullptr);
        return st ? API_ERR(log, st) : api::OK;
    }
    if (m_allocation->IsDirty()) {
        *changed = true;
        if (fix)
            if (api::status_t st = m_allocation->Save(m_record)) return API_ERR(log, st);
    }
    if (old) {
        const uint64_t size = ValueSize(old);
        // The stored value must cover the rebuilt bits and be a multiple of 8 bytes: for 16
        // rebuilt bytes, 16 or 24 pass, while 8 or 20 lead to a rebuild.
        if (size >= m_checkBitsSize && size % 8 == 0) {
            CAttribute* existing = NewNtfsAttribute(m_memMgr, m_volume);
            if (!existing) return API_ERR(log, api::ERR_NOMEMORY);
            if (api::status_t st = existing->Init(old, m_record, 0)) {
                DeleteNtfsAttribute(m_memMgr, existing);
                return API_ERR(log, st);
            }
            uint8_t piece[kPiece];
            bool same = true;
            // A value of 300 bytes is compared as 128, 128 and 44. A failed or short read counts
            // as a difference, so it ends in a rebuild and not in an error.
            for (uint64_t at = 0; same && at < m_checkBitsSize; at += kPiece) {
                const uint64_t n = m_checkBitsSize - at < kPiece ? m_checkBitsSize - at : kPiece;
                uint64_t done = 0;
                same = existing->Read(&at, piece, n, &done) == api::OK && done == n &&
                       std::memcmp(piece, m_checkBits + at, n) == 0;
            }
            if (same) {
                static constexpr uint8_t kZeros[kPiece] = {};
                for (uint64_t at = m_checkBitsSize; at < size; at += kPiece) {
                    const uint64_t n = size - at < kPiece ? size - at : kPiece;
                    uint64_t done = 0;
                    // A tail piece that is already zero is left alone and counts as no change. One
                    // that cannot be read in full is treated like one with stray bits.
                    if (existing->Read(&at, piece, n, &done) == api::OK && done == n && !std::memcmp(piece, kZeros, n))
                        continue;
                    // Bits past the blocks the allocation holds are cleared silently.
                    *changed = true;
                    if (fix)
                        if (api::status_t st = existing->Write(&at, kZeros, n, &done, false)) {
                            DeleteNtfsAttribute(m_memMgr, existing);
                            return API_ERR(log, st);
                        }
                }
                if (fix && existing->IsDirty())
                    if (api::status_t st = existing->Save(m_record)) {
                        DeleteNtfsAttribute(m_memMgr, existing);
                        return API_ERR(log, st);
                    }
                // From here the index owns existing through m_bitmap; the error paths above and
                // the mismatch path below delete it instead.
                DeleteNtfsAttribute(m_memMgr, m_bitmap);
                m_bitmap = existing;
                return api::OK;
            }
            DeleteNtfsAttribute(m_memMgr, existing);
        }
    } else {
        *changed = true;
        // Control goes on below, so a lost bitmap gives both this message and the updating one.
        sink->Print(1, "Inserting lost bitmap attribute \"%s\" in file 0x%s (%s).", text, hex, description);
    }
    *changed = true;
    sink->Print(1, "Updating bitmap attribute \"%s\" in file 0x%s (%s).", text, hex, description);
    if (fix) return ReplaceBitmap(old);
    // Check only: the walks that follow see the rebuilt bits.
    DeleteNtfsAttribute(m_memMgr, m_bitmap);
    m_bitmap = NewNtfsAttribute(m_memMgr, m_volume);
    if (!m_bitmap || !m_bitmap->InitResident(0xB0, m_checkBits, m_checkBitsSize, m_checkBitsSize, name, nameLength, 0)) {
        DeleteNtfsAttribute(m_memMgr, m_bitmap);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    m_bitmap->SetFileRecord(m_record);
    return api::OK;
}

} // namespace VORN
