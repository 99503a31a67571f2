// The checker's test of a file's extended attributes: $EA_INFORMATION must
// hold the packed size, the need-EA count and the unpacked size of the
// entries in $EA. Wrong totals are corrected; a pair that cannot be walked
// is deleted. The EA pass runs it on every file the record pass found with
// EAs.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsspecial.h"

namespace VORN {

namespace {

// An attribute's type code is the first 4 bytes of its header. FindAttribute and DeleteAttribute
// below take these two codes.
constexpr uint32_t kEaInformation = 0xD0;
constexpr uint32_t kEa = 0xE0;
// The packed total is stored in 16 bits, so a list whose sum goes past 65535 is refused instead of
// being cut down to fit.
constexpr uint32_t kMaxPacked = 0xFFFF;

// Logs a failing status and hands it back unchanged, so a call can stand inside a return. OK, or a
// null log, passes through without a trace.
api::status_t Traced(api::ILog* log, api::status_t st, uint64_t line) {
    if (log && st) (void)log->Trace(st, "chkntfs", line);
    return st;
}

// The nonresident flag decides which header layout holds the size: a 64-bit data size, or the
// 32-bit length of a value kept in the record.
uint64_t ValueSize(const uint8_t* h) {
    return h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
}

} // namespace

// Walks the entries from front to back and fills totals only after the last one has passed, so a
// false result leaves them zero. An empty list (size 0) is valid and gives three zeros.
bool NtfsCheckEaList(const uint8_t* ea, uint64_t size, NtfsEaSums* totals) {
    *totals = {};
    uint64_t at = 0, packed = 0;
    uint32_t need = 0;
    while (at < size) {
        // Nine bytes are the 8-byte entry header and the zero that ends the name. With fewer left,
        // the length fields could not be read inside the buffer.
        if (size - at < 9) return false;
        const uint8_t* e = ea + at;
        const uint32_t nameLength = e[5], valueLength = NtfsGet16(e + 6);
        // An entry takes its header, name, zero byte and value, rounded up to 4. With a name of 3
        // and a value of 5 that is 17 bytes, rounded to 20.
        const uint64_t rounded = (8ull + nameLength + 1 + valueLength + 3) & ~3ull;
        // The size test stands first because it keeps the read of the name's ending zero inside
        // the buffer.
        if (rounded > size - at || e[8 + nameLength] != 0) return false;
        // Writers end the list either with the entry's size or with 0.
        const uint32_t next = NtfsGet32(e);
        if (next != rounded && !(next == 0 && at + rounded == size)) return false;
        // The packed form leaves out the 4-byte next field and the padding: 8 + 1 - 4 = 5 bytes
        // besides name and value. The entry of 3 and 5 above counts 13 here and 20 in the unpacked
        // size.
        packed += nameLength + valueLength + 5;
        if (e[4] & NTFS_EA_NEED) ++need;
        at += rounded;
    }
    // This bound also covers need: an entry adds at least 5 to packed, so at most 13107 entries
    // pass and the count fits 16 bits.
    if (packed > kMaxPacked) return false;
    totals->packed = static_cast<uint16_t>(packed);
    totals->need = static_cast<uint16_t>(need);
    totals->unpacked = static_cast<uint32_t>(at);
    return true;
}

// Compares the stored totals with those counted from the entries. changed is raised for a
// deletion; corrected totals leave it false. Without fix the findings are printed and nothing is
// altered.
api::status_t CFileRecord::CheckEa(api::IMessage* sink, bool fix, bool* changed) {
    *changed = false;
    api::ILog* log = GetLog();
    char hex[17];
    const uint64_t first = 0;
    uint8_t* info = FindAttribute(nullptr, nullptr, kEaInformation, nullptr, 0, &first, nullptr);
    uint8_t* eaHeader = FindAttribute(nullptr, nullptr, kEa, nullptr, 0, &first, nullptr);
    if (!info && !eaHeader) return api::OK;
    CAttribute infoAttr(m_memMgr, m_volume), eaAttr(m_memMgr, m_volume);
    if (info)
        if (api::status_t st = infoAttr.Init(info, this, 0)) return st;
    if (eaHeader)
        if (api::status_t st = eaAttr.Init(eaHeader, this, 0)) return st;

    // One attribute without the other is corrupt: totals need entries to describe, and entries
    // need their totals.
    bool corrupt = !info || !eaHeader;
    uint8_t fields[8] = {};
    uint8_t* ea = nullptr;
    uint64_t eaSize = 0;
    if (!corrupt) {
        eaSize = ValueSize(eaHeader);
        const uint64_t infoSize = ValueSize(info);
        // The size limit is tested before the allocation, since the size comes straight from the
        // disk. The information value must hold at least the 8 bytes read into fields.
        corrupt = eaSize > NTFS_EA_LIMIT || infoSize < 8 || infoSize > 0xFFFFFFFFull;
    }
    if (!corrupt) {
        uint64_t at = 0, done = 0;
        corrupt = infoAttr.Read(&at, fields, 8, &done) != api::OK || done != 8;
    }
    if (!corrupt) {
        // An empty $EA still gets one byte, so a null result can mean nothing but lack of memory.
        ea = static_cast<uint8_t*>(m_memMgr->Alloc(eaSize ? eaSize : 1, api::MEM_ZERO));
        if (!ea) return API_ERR(log, api::ERR_NOMEMORY);
        uint64_t at = 0, done = 0;
        corrupt = eaSize && (eaAttr.Read(&at, ea, eaSize, &done) != api::OK || done != eaSize);
    }
    NtfsEaSums totals{};
    if (!corrupt) corrupt = !NtfsCheckEaList(ea, eaSize, &totals);
    if (ea) m_memMgr->Free(ea);

    if (!corrupt) {
        if (NtfsGet16(fields) == totals.packed && NtfsGet16(fields + 2) == totals.need &&
            NtfsGet32(fields + 4) == totals.unpacked)
            return api::OK;
        sink->Print(1, "Correcting EA information in file 0x%s.", U64ToHex(GetNumber(), hex));
        NtfsPut16(fields, totals.packed);
        NtfsPut16(fields + 2, totals.need);
        NtfsPut32(fields + 4, totals.unpacked);
        if (!fix) return api::OK;
        if (!info[NTFS_AH_NONRESIDENT]) {
            // The value lies in the record: at least 8 bytes, inside the header.
            const uint32_t offset = NtfsGet16(info + NTFS_AH_VALUE_OFFSET);
            if (uint64_t{offset} + 8 > NtfsGet32(info + NTFS_AH_LENGTH)) return API_ERR(log, api::ERR_INCONSISTENT);
            std::memcpy(info + offset, fields, 8);
            // The header may lie in a subrecord, so the record that holds it is marked.
            // CheckEaFiles then writes it through WriteChecked.
            if (CMftRecord* holder = Holder(info)) holder->SetDirty();
            return api::OK;
        }
        uint64_t at = 0, done = 0;
        if (api::status_t st = infoAttr.Write(&at, fields, 8, &done, false)) return st;
        return done == 8 ? api::OK : API_ERR(log, api::ERR_WRITE);
    }

    *changed = true;
    sink->Print(1, "Deleting corrupt Extended attribute from record 0x%s.", U64ToHex(GetNumber(), hex));
    if (!fix) return api::OK;
    // Both objects were set up from the headers that are about to go, so they are closed before
    // the deletion.
    infoAttr.Close();
    eaAttr.Close();
    for (uint32_t type : {kEaInformation, kEa})
        if (api::status_t st = DeleteAttribute(type, nullptr, 0, nullptr)) return st;
    return WriteChecked();
}

// Runs CheckEa over the files in m_eaSet, loading them one after another into the same object. The
// set is cleared only when the pass gets to its end.
api::status_t CCheckNtfs::CheckEaFiles(bool* changed) {
    *changed = false;
    uint32_t count = 0, number = 0;
    // The set is walked once just to count, because the message gives the total before the work
    // starts.
    for (bool more = m_eaSet.FirstValue(&number); more; more = m_eaSet.NextValue(&number)) ++count;
    if (count == 0) return api::OK;
    m_sink->Print(1, "Verifying %u file(s) with EAs...", count);
    CFileRecord file(m_memMgr, this);
    for (bool more = m_eaSet.FirstValue(&number); more; more = m_eaSet.NextValue(&number)) {
        if (api::status_t st = AskStop()) return Traced(m_log, st, __LINE__);
        // A record that does not load is passed over; lack of memory ends the pass, as it says
        // nothing about the file.
        const api::status_t load = file.Load(number);
        if (load == api::ERR_NOMEMORY) return Traced(m_log, load, __LINE__);
        if (load != api::OK) continue;
        bool step = false;
        if (api::status_t st = file.CheckEa(m_sink, m_fix, &step)) return Traced(m_log, st, __LINE__);
        *changed |= step;
        if (m_fix)
            if (api::status_t st = file.WriteChecked()) return Traced(m_log, st, __LINE__);
        file.Close();
    }
    m_eaSet.Clear();
    return api::OK;
}

} // namespace VORN
