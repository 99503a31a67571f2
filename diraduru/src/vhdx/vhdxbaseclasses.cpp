// VHDX file type identifier, headers and region tables.
#include "api/byteorder.h"
#include "vhdx/vhdxbaseclasses.h"
#include <cstring>
#include "api/memory.h"
#include "api/trace.h"
#include "diraduru/imcrc.h"
#include "diraduru/imutil.h"

namespace diraduru::VHDX {

namespace {

const uint32_t* Crc32cTable() {
    // Built once per process on first use; a function-local static is
    // initialised exactly once even with several threads.
    static const struct Table {
        uint32_t t[256];
        Table() { Crc32BuildTable(CRC32C_POLY, t); }
    } table;
    return table.t;
}

// Indexed by the validity flag: 0 for false, 1 for true.
constexpr const char* kValid[2] = {"INVALID", "VALID"};

} // namespace

// A window names bytes inside data that must not influence the result, here the stored checksum
// itself. HeaderManager::Update instead zeroes the field and passes no window; both ways have to
// give the same value, or WriteHeader would refuse the header.
uint32_t Crc32cCompute(const void* data, uint64_t length, const void* windowStart, uint64_t windowLength,
                       uint32_t running) {
    if (windowStart && windowLength)
        return Crc32UpdateSkipping(Crc32cTable(), data, length, windowStart, windowLength, running);
    return Crc32Update(Crc32cTable(), data, length, running);
}

// ---- file type identifier ----

api::status_t FileIdentifierManager::SetFile(api::IFile* file) {
    if (!file) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    return api::OK;
}

// The buffer must hold IDENTIFIER_SIZE bytes. It is filled even when the signature does not match,
// so its content counts only after OK.
api::status_t FileIdentifierManager::Read(uint8_t* buffer) {
    if (!m_file || !buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = 0;
    const api::status_t st = m_file->Read(&at, buffer, IDENTIFIER_SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    // Not an error of this format: the probe goes on with the next one.
    if (api::GetLe64(buffer) != SIGNATURE_FILE) return api::ERR_UNSUPPORTED;
    return api::OK;
}

// Refuses a buffer without the file signature, so whatever is written here passes the signature
// test of Read.
api::status_t FileIdentifierManager::Write(const uint8_t* buffer) {
    if (!m_file || !buffer || api::GetLe64(buffer) != SIGNATURE_FILE) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = 0;
    const api::status_t st = m_file->Write(&at, buffer, IDENTIFIER_SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Without a log there is nothing to print to, so the file is not even read.
api::status_t FileIdentifierManager::Dump() {
    if (!m_log) return api::OK;
    uint8_t id[IDENTIFIER_SIZE];
    api::status_t st = Read(id);
    if (st != api::OK) return st;
    api::CMemBlock text(m_mm);
    // Up to 3 UTF-8 bytes per UTF-16 unit.
    if (!text.Alloc(3 * 256 + 1)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint16_t units[256];
    // The creator text follows the 8-byte signature and takes the remaining 512 bytes, which are
    // 256 UTF-16 units. Copying them avoids reading 16-bit values through a byte pointer.
    std::memcpy(units, id + 8, sizeof(units));
    char* t = text.Get<char>();
    // The conversion is limited to 768 bytes and the block has 769, which leaves room for the
    // terminator even at full length.
    t[ImUtf16ToUtf8(units, 256, t, 3 * 256, true)] = '\0';
    m_log->Print(api::LOG_I, 4, "creator:                      %s", t);
    return api::OK;
}

// ---- headers ----

bool HeaderManager::IsValid(const uint8_t* h) {
    // The cheap signature and version tests come first, so the CRC over the whole header is
    // computed only for a plausible one.
    if (api::GetLe32(h + vhdxh::SIGNATURE) != SIGNATURE_HEAD || api::GetLe16(h + vhdxh::VERSION) != 1) return false;
    // The four checksum bytes are left out of the sum, since they hold the result being compared.
    return Crc32cCompute(h, HEADER_SIZE, h + vhdxh::CHECKSUM, 4, 0) == api::GetLe32(h + vhdxh::CHECKSUM);
}

api::status_t HeaderManager::SetFile(api::IFile* file) {
    if (!file) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    return api::OK;
}

// A damaged header is not an error here: the call returns OK and reports the damage through valid,
// which lets callers fall back to the other slot. Pass null when only the raw bytes matter.
api::status_t HeaderManager::ReadHeader(uint32_t index, uint8_t* buffer, bool* valid) {
    if (index > 1 || !buffer || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Read(&HEADER_OFFSETS[index], buffer, HEADER_SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    if (valid) *valid = IsValid(buffer);
    return api::OK;
}

// Takes a finished header only: signature, version and checksum must already be right, as IsValid
// is run before anything is written. Any change to the bytes needs a new checksum first.
api::status_t HeaderManager::WriteHeader(uint32_t index, const uint8_t* header) {
    if (index > 1 || !header || !m_file || !IsValid(header)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Write(&HEADER_OFFSETS[index], header, HEADER_SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Both slots are read every time, and a read error in either one fails the call, unlike a header
// that is merely invalid. The caller's buffer is written only on success.
api::status_t HeaderManager::ReadCurrent(uint8_t* buffer) {
    if (!buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::CMemBlock b0(m_mm), b1(m_mm);
    if (!b0.Alloc(HEADER_SIZE) || !b1.Alloc(HEADER_SIZE)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* h[2] = {b0.Get(), b1.Get()};
    bool valid[2] = {false, false};
    for (uint32_t i = 0; i < 2; ++i) {
        const api::status_t st = ReadHeader(i, h[i], &valid[i]);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    uint32_t current;
    // With sequence numbers 9 and 8 slot 0 is current; with 9 and 10 it is slot 1. Equal numbers
    // also give slot 1, the same choice Update makes.
    if (valid[0] && valid[1])
        current = api::GetLe64(h[0] + vhdxh::SEQUENCE) > api::GetLe64(h[1] + vhdxh::SEQUENCE) ? 0 : 1;
    else if (valid[0] || valid[1])
        current = valid[0] ? 0 : 1; // the other one was torn by an interrupted update
    else
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    std::memcpy(buffer, h[current], HEADER_SIZE);
    return api::OK;
}

// The header buffer is both input and work area: signature, versions, sequence number, checksum
// and reserved bytes are overwritten, and on success it holds the content of the slot written
// last.
api::status_t HeaderManager::Update(uint8_t* header, bool force) {
    if (!header) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t* h[2] = {nullptr, nullptr};
    api::CMemBlock b0(m_mm), b1(m_mm);
    if (!b0.Alloc(HEADER_SIZE) || !b1.Alloc(HEADER_SIZE)) return API_ERR(m_log, api::ERR_NOMEMORY);
    h[0] = b0.Get();
    h[1] = b1.Get();
    bool valid[2] = {false, false};
    for (uint32_t i = 0; i < 2; ++i) {
        const api::status_t st = ReadHeader(i, h[i], &valid[i]);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // These defaults serve a forced update with no valid header: slot 0 then gets sequence number
    // 1 and slot 1 gets 2.
    uint64_t max = 0;
    uint32_t current = 1;
    if (valid[0] && valid[1]) {
        // With 7 in slot 0 and 8 in slot 1, max is 8 and slot 1 is current, so slot 0 is written
        // first with 9 and then slot 1 with 10.
        const uint64_t s0 = api::GetLe64(h[0] + vhdxh::SEQUENCE), s1 = api::GetLe64(h[1] + vhdxh::SEQUENCE);
        max = s0 > s1 ? s0 : s1;
        current = s0 <= s1 ? 1 : 0;
    } else if (valid[0] || valid[1]) {
        // One header torn: continue its valid twin's generations and rewrite
        // the torn slot first.
        current = valid[0] ? 0 : 1;
        max = api::GetLe64(h[current] + vhdxh::SEQUENCE);
    } else if (!force) {
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    // The two passes use max + 1 and max + 2, and neither may wrap to a small number, which would
    // make the new header look older than the old one.
    if (max > ~0ull - 2) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // The non-current slot goes first so that a valid header exists at each moment: if the first
    // write is torn, the current header still stands, and if the second is torn, the first already
    // carries the new content.
    const uint32_t slots[2] = {1 - current, current};
    for (uint32_t k = 0; k < 2; ++k) {
        // Clears the tail of the header, so stray bytes in the caller's buffer reach neither the
        // checksum nor the disk.
        std::memset(header + vhdxh::RESERVED, 0, HEADER_SIZE - vhdxh::RESERVED);
        api::PutLe32(header + vhdxh::SIGNATURE, SIGNATURE_HEAD);
        api::PutLe64(header + vhdxh::SEQUENCE, max + 1 + k);
        api::PutLe16(header + vhdxh::LOG_VERSION, 0);
        api::PutLe16(header + vhdxh::VERSION, 1);
        // The checksum below runs over the whole header without a window, so the field must be
        // zero first. On the second pass it still holds the value of the first.
        api::PutLe32(header + vhdxh::CHECKSUM, 0);
        api::PutLe32(header + vhdxh::CHECKSUM, Crc32cCompute(header, HEADER_SIZE, nullptr, 0, 0));
        const api::status_t st = WriteHeader(slots[k], header);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

// Prints both slots, including an invalid one, whose fields are shown as they were read. A read
// error ends the dump.
api::status_t HeaderManager::Dump() {
    if (!m_log) return api::OK;
    api::CMemBlock b(m_mm);
    if (!b.Alloc(HEADER_SIZE)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* h = b.Get();
    // A GUID takes 36 characters as text, or 38 with braces, so the terminator set after each
    // conversion fits.
    char g[40];
    for (uint32_t i = 0; i < 2; ++i) {
        bool valid = false;
        const api::status_t st = ReadHeader(i, h, &valid);
        if (st != api::OK) return st;
        m_log->Print(api::LOG_I, 4, "Header[0x%x] - %s", i, kValid[valid ? 1 : 0]);
        m_log->Print(api::LOG_I, 4, " SequenceNum:                 0x%016llx",
                     static_cast<unsigned long long>(api::GetLe64(h + vhdxh::SEQUENCE)));
        m_log->Print(api::LOG_I, 4, " checksumm:                   0x%08x", api::GetLe32(h + vhdxh::CHECKSUM));
        g[ImGuidToString(h + vhdxh::FILE_WRITE_GUID, g)] = '\0';
        m_log->Print(api::LOG_I, 4, " FileWriteGuid:               %s", g);
        g[ImGuidToString(h + vhdxh::DATA_WRITE_GUID, g)] = '\0';
        m_log->Print(api::LOG_I, 4, " DataWriteGuid:               %s", g);
        g[ImGuidToString(h + vhdxh::LOG_GUID, g)] = '\0';
        m_log->Print(api::LOG_I, 4, " LogGuid:                     %s", g);
        m_log->Print(api::LOG_I, 4, " LogVersion:                  0x%08x", api::GetLe16(h + vhdxh::LOG_VERSION));
        m_log->Print(api::LOG_I, 4, " Version:                     0x%08x", api::GetLe16(h + vhdxh::VERSION));
        m_log->Print(api::LOG_I, 4, " LogLength:                   0x%08x", api::GetLe32(h + vhdxh::LOG_LENGTH));
        m_log->Print(api::LOG_I, 4, " LogOffset:                   0x%016llx",
                     static_cast<unsigned long long>(api::GetLe64(h + vhdxh::LOG_OFFSET)));
    }
    return api::OK;
}

// ---- one region-table copy on disk ----

bool RegionTableManager::IsValidEntry(const RegionTableEntry& e) {
    // Regions are whole MiB at MiB boundaries. As offset 0 is refused too, the lowest start that
    // passes is 1 MiB.
    if (e.fileOffset == 0 || e.fileOffset % MIB || e.length == 0 || e.length % MIB) return false;
    return e.fileOffset <= ~0ull - e.length; // the region must be addressable
}

// Only stores the file and the position of this copy; nothing is read, so it also serves a table
// that does not exist yet.
api::status_t RegionTableManager::Init(api::IFile* file, uint64_t offset) {
    if (!file || offset % KIB64) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_offset = offset;
    return api::OK;
}

// Checks the signature and bounds the entry count, so loops up to entryCount stay within the
// indexes ReadEntry accepts. The checksum is not verified here; RegionTableProxy::Load does that.
api::status_t RegionTableManager::ReadHeader(RegionTableHeader* header) {
    if (!m_file || !header) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Read(&m_offset, header, sizeof(*header));
    if (st != api::OK) return API_ERR(m_log, st);
    if (header->signature != SIGNATURE_REGI || header->entryCount >= TABLE_ENTRY_LIMIT)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// The largest index is TABLE_ENTRY_LIMIT - 2, which matches the largest entry count ReadHeader
// lets through, TABLE_ENTRY_LIMIT - 1.
api::status_t RegionTableManager::ReadEntry(uint32_t index, RegionTableEntry* entry) {
    if (!m_file || !entry || index >= TABLE_ENTRY_LIMIT - 1) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Entries of 32 bytes follow the 16-byte header: index 2 lies 16 + 2 * 32 = 80 bytes after the
    // start of the table.
    const uint64_t at = m_offset + sizeof(RegionTableHeader) + uint64_t(sizeof(RegionTableEntry)) * index;
    const api::status_t st = m_file->Read(&at, entry, sizeof(*entry));
    if (st != api::OK) return API_ERR(m_log, st);
    if (!IsValidEntry(*entry)) return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

// Applies the same limits as ReadHeader, so a header that could not be read back is refused before
// it is written.
api::status_t RegionTableManager::WriteHeader(const RegionTableHeader* header) {
    if (!m_file || !header || header->signature != SIGNATURE_REGI || header->entryCount >= TABLE_ENTRY_LIMIT)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = m_file->Write(&m_offset, header, sizeof(*header));
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t RegionTableManager::WriteEntry(uint32_t index, const RegionTableEntry* entry) {
    if (!m_file || !entry || index >= TABLE_ENTRY_LIMIT - 1) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = m_offset + sizeof(RegionTableHeader) + uint64_t(sizeof(RegionTableEntry)) * index;
    const api::status_t st = m_file->Write(&at, entry, sizeof(*entry));
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Computes the sum from the table as it stands on disk, not from memory. Entries and header must
// therefore be written before the call, as RegionTableProxy::Flush does.
api::status_t RegionTableManager::ComputeChecksum(uint32_t* checksum) {
    if (!m_file || !checksum) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::CMemBlock b(m_mm);
    if (!b.Alloc(REGION_TABLE_SIZE)) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The whole table area is read, so bytes behind the last used entry count as well. The four
    // bytes at offset 4 that the sum leaves out are the checksum field of RegionTableHeader.
    const api::status_t st = m_file->Read(&m_offset, b.Get(), REGION_TABLE_SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    *checksum = Crc32cCompute(b.Get(), REGION_TABLE_SIZE, b.Get() + 4, 4, 0);
    return api::OK;
}

// Searches the copy on disk and returns the first match. An invalid entry ahead of it ends the
// search with an error, while a missing GUID gives ERR_NOMATCH without an error trace, being an
// ordinary answer.
api::status_t RegionTableManager::FindIndex(const uint8_t* guid, uint32_t* index) {
    if (!guid || !index) return API_ERR(m_log, api::ERR_INVALIDARG);
    RegionTableHeader h;
    api::status_t st = ReadHeader(&h);
    if (st != api::OK) return API_ERR(m_log, st);
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        RegionTableEntry e;
        st = ReadEntry(i, &e);
        if (st != api::OK) return API_ERR(m_log, st);
        if (GuidEqual(e.guid, guid)) {
            *index = i;
            return api::OK;
        }
    }
    return api::ERR_NOMATCH;
}

// ---- one copy in memory ----

RegionTableProxy::~RegionTableProxy() {
    DropEntries();
    // The manager is created by Load and owned by this object; it is null if Load never ran.
    if (m_manager) m_manager->Destroy();
}

// Frees the list and resets the count with it, as m_count must equal the number of nodes. The
// manager stays, so the table can be filled and flushed again.
void RegionTableProxy::DropEntries() {
    while (m_head) {
        Node* next = m_head->next;
        m_mm->Free(m_head);
        m_head = next;
    }
    m_count = 0;
}

// Adding at the front reverses the order: a table stored as A, B, C is held as C, B, A, and Flush
// writes it in that order.
api::status_t RegionTableProxy::AddFront(const RegionTableEntry& entry) {
    auto* n = static_cast<Node*>(m_mm->Alloc(sizeof(Node), 0));
    if (!n) return API_ERR(m_log, api::ERR_NOMEMORY);
    n->entry = entry;
    n->prev = nullptr;
    n->next = m_head;
    if (m_head) m_head->prev = n;
    m_head = n;
    ++m_count;
    return api::OK;
}

// Starts over on each call: old entries and the old manager go first, so one object can be loaded
// repeatedly.
api::status_t RegionTableProxy::Load(api::IFile* file, uint64_t offset, bool create) {
    DropEntries();
    if (m_manager) m_manager->Destroy();
    m_manager = Make<RegionTableManager>(m_mm, m_log);
    if (!m_manager) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = m_manager->Init(file, offset);
    if (st != api::OK) return API_ERR(m_log, st);
    // A new table has no bytes worth checking yet; the manager is ready and Flush will write the
    // first content.
    if (create) return api::OK;
    RegionTableHeader h;
    st = m_manager->ReadHeader(&h);
    if (st != api::OK) return API_ERR(m_log, st);
    uint32_t sum = 0;
    st = m_manager->ComputeChecksum(&sum);
    if (st != api::OK) return API_ERR(m_log, st);
    // The checksum is compared before the entries are taken over, so a damaged table adds nothing
    // to the list.
    if (sum != h.checksum) return API_ERR(m_log, ERR_IMAGE_INVALID);
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        RegionTableEntry e;
        st = m_manager->ReadEntry(i, &e);
        if (st == api::OK) st = AddFront(e);
        // A table is loaded whole or not at all: one bad entry or a failed allocation removes
        // those already added.
        if (st != api::OK) {
            DropEntries();
            return API_ERR(m_log, st);
        }
    }
    return api::OK;
}

api::status_t RegionTableProxy::Find(const uint8_t* guid, RegionTableEntry* entry) {
    if (!guid || !entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (Node* n = m_head; n; n = n->next)
        if (GuidEqual(n->entry.guid, guid)) {
            *entry = n->entry;
            return api::OK;
        }
    return api::ERR_NOMATCH;
}

// The count is the full number of entries even when capacity is smaller, so a caller can tell that
// the list was cut short. At most capacity GUIDs are stored.
api::status_t RegionTableProxy::ListIds(GuidBytes* ids, uint32_t capacity, uint32_t* count) {
    if (!count) return API_ERR(m_log, api::ERR_INVALIDARG);
    *count = m_count;
    if (!ids) return api::OK;
    uint32_t i = 0;
    for (Node* n = m_head; n && i < capacity; n = n->next, ++i) std::memcpy(ids[i].b, n->entry.guid, 16);
    return api::OK;
}

// Changes memory only; the file is untouched until Flush. A known GUID is updated in place and
// keeps its position, which matters to the comparison by position in
// RegionTableComposite::ListIds.
api::status_t RegionTableProxy::Set(const uint8_t* guid, const RegionTableEntry* entry) {
    if (!guid || !entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (Node* n = m_head; n; n = n->next)
        if (GuidEqual(n->entry.guid, guid)) {
            n->entry.fileOffset = entry->fileOffset;
            n->entry.length = entry->length;
            n->entry.flags = entry->flags & 1;
            return api::OK;
        }
    RegionTableEntry e = *entry;
    // The guid argument decides the identity of the new entry; the one inside the passed entry is
    // replaced.
    std::memcpy(e.guid, guid, 16);
    return AddFront(e);
}

// Empties the table in memory; the copy on disk keeps its entries until Flush.
api::status_t RegionTableProxy::Clear() {
    DropEntries();
    return api::OK;
}

api::status_t RegionTableProxy::Flush() {
    if (!m_manager) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The same bound that WriteHeader applies, tested before the first entry is written, so a list
    // that is too long leaves the file unchanged.
    if (m_count >= TABLE_ENTRY_LIMIT) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t i = 0;
    api::status_t st = api::OK;
    for (Node* n = m_head; n; n = n->next, ++i) {
        st = m_manager->WriteEntry(i, &n->entry);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // The header is written twice. The first time it carries a zero checksum and puts the
    // signature and entry count on disk, where ComputeChecksum reads them together with the
    // entries; the second write adds the resulting sum.
    RegionTableHeader h{SIGNATURE_REGI, 0, m_count, 0};
    st = m_manager->WriteHeader(&h);
    if (st == api::OK) st = m_manager->ComputeChecksum(&h.checksum);
    if (st == api::OK) st = m_manager->WriteHeader(&h);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t RegionTableProxy::Dump() {
    if (!m_log) return api::OK;
    // The number printed is the count of entries held.
    m_log->Print(api::LOG_I, 4, "Capacity:                     0x%08x", m_count);
    char g[40];
    for (Node* n = m_head; n; n = n->next) {
        g[ImGuidToString(n->entry.guid, g)] = '\0';
        m_log->Print(api::LOG_I, 4, "Region:                       %s", g);
        m_log->Print(api::LOG_I, 4, " flags:                       0x%08x", n->entry.flags);
        m_log->Print(api::LOG_I, 4, " offset:                      0x%016llx",
                     static_cast<unsigned long long>(n->entry.fileOffset));
    }
    return api::OK;
}

// ---- both copies ----

RegionTableComposite::~RegionTableComposite() {
    // The loop variable is a reference to the pointer, so the null is stored in the array itself.
    for (RegionTableProxy*& c : m_copies)
        if (c) {
            c->Destroy();
            c = nullptr;
        }
}

api::status_t RegionTableComposite::Load(api::IFile* file, bool create) {
    for (uint32_t i = 0; i < 2; ++i) {
        // Existing proxies are kept on a repeated call, and both must exist before either is
        // loaded.
        if (!m_copies[i]) m_copies[i] = Make<RegionTableProxy>(m_mm, m_log);
        if (!m_copies[i]) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        // Both copies have to load; an error in one fails the call even if the other is intact.
        const api::status_t st = m_copies[i]->Load(file, REGION_TABLE_OFFSETS[i], create);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t RegionTableComposite::Find(const uint8_t* guid, RegionTableEntry* entry) {
    if (!m_copies[0] || !m_copies[1] || !entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    RegionTableEntry e[2];
    for (uint32_t i = 0; i < 2; ++i) {
        const api::status_t st = m_copies[i]->Find(guid, &e[i]);
        // An absent region is a normal result that callers may test for, so it is passed on
        // without an error trace.
        if (st == api::ERR_NOMATCH) return st;
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // The whole entry is compared, so a difference in offset, length or flags counts too.
    // Comparing raw bytes works because the 32 bytes of the structure are all fields, with no
    // padding.
    if (std::memcmp(&e[0], &e[1], sizeof(RegionTableEntry)) != 0) return API_ERR(m_log, ERR_IMAGE_INVALID);
    *entry = e[0];
    return api::OK;
}

// Compares the copies by number and by position, so the same GUIDs in a different order count as
// damage. On that error ids has already been filled from the first copy.
api::status_t RegionTableComposite::ListIds(GuidBytes* ids, uint32_t capacity, uint32_t* count) {
    if (!m_copies[0] || !m_copies[1] || !count) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (ids && capacity == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t n0 = 0, n1 = 0;
    api::status_t st = m_copies[0]->ListIds(nullptr, 0, &n0);
    if (st == api::OK) st = m_copies[1]->ListIds(nullptr, 0, &n1);
    if (st != api::OK) return API_ERR(m_log, st);
    if (n0 != n1) return API_ERR(m_log, ERR_IMAGE_INVALID);
    *count = n0;
    if (!ids) return api::OK;
    // With 3 entries and a capacity of 2, count is 3, but two GUIDs are fetched from each copy and
    // compared.
    const uint32_t k = n0 < capacity ? n0 : capacity;
    api::CMemBlock other(m_mm);
    if (!other.Alloc(uint64_t(k) * sizeof(GuidBytes))) return API_ERR(m_log, api::ERR_NOMEMORY);
    st = m_copies[0]->ListIds(ids, k, &n0);
    if (st == api::OK) st = m_copies[1]->ListIds(other.Get<GuidBytes>(), k, &n1);
    if (st != api::OK) return API_ERR(m_log, st);
    if (std::memcmp(ids, other.Get(), uint64_t(k) * sizeof(GuidBytes)) != 0) return API_ERR(m_log, ERR_IMAGE_INVALID);
    return api::OK;
}

api::status_t RegionTableComposite::Set(const uint8_t* guid, const RegionTableEntry* entry) {
    if (!m_copies[0] || !m_copies[1]) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Each change is applied to both lists in turn, so entries are added in the same order and
    // stay comparable by position.
    for (RegionTableProxy* c : m_copies) {
        const api::status_t st = c->Set(guid, entry);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t RegionTableComposite::Clear() {
    if (!m_copies[0] || !m_copies[1]) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The result can be dropped because RegionTableProxy::Clear has no failing path.
    for (RegionTableProxy* c : m_copies) (void)c->Clear();
    return api::OK;
}

api::status_t RegionTableComposite::Flush() {
    if (!m_copies[0] || !m_copies[1]) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The first copy is completely written before the second is begun, and an error there leaves
    // the second copy on disk as it was.
    for (RegionTableProxy* c : m_copies) {
        const api::status_t st = c->Flush();
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t RegionTableComposite::Dump() {
    if (!m_log) return api::OK;
    for (uint32_t i = 0; i < 2; ++i) {
        m_log->Print(api::LOG_I, 4, "Region table[0x%x]:", i);
        // A dump is possible before Load, when the copies do not exist yet.
        if (!m_copies[i]) m_log->Print(api::LOG_I, 4, "UNDEFINED!");
        else (void)m_copies[i]->Dump();
    }
    return api::OK;
}

} // namespace diraduru::VHDX
