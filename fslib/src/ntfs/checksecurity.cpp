// The checker's security phase: $Secure checked and repaired, then every
// file's own descriptor tested and, on NTFS 3.x, its security id made to
// name a descriptor that $Secure keeps; last the $SDS mirror chunks.
#include <cstring>
#include <new>
#include "../core/fsname.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfssecure.h"

namespace VORN {

namespace {

// Tests the security data of base file records one at a time and mends it when m_fix is set.
// CheckSecurity drives the pass: CheckDescriptorAttribute judges a file's own 0x50 attribute, and
// FirstName only supplies a name for messages. On NTFS 3.x the set ids ties the steps together:
// the $Secure check is handed it first, each file's id is looked up in it, and a default
// descriptor inserted on the way is added to it. Without m_fix the walk ends with OK at the first
// bad descriptor or id, leaving *changed set; with it, each altered record is flushed before the
// next is taken.
constexpr uint32_t kSystemBit = 0x4;
constexpr uint32_t kDirectoryBit = 0x10000000;
constexpr uint32_t kFullStandardInfo = 72;
constexpr uint32_t kMessageRecords = 10;
// Sizes from 4 GiB up are refused before any buffer is allocated for them.
constexpr uint64_t kTooBig = 0x100000000ull;

// Hands st back unchanged, so a call can be wrapped inside a return statement; OK is not logged,
// and the log's own result is dropped so it cannot replace st.
api::status_t Traced(api::ILog* log, api::status_t st, uint64_t line) {
    if (log && st) (void)log->Trace(st, "chkntfs", line);
    return st;
}
#define CHK(st) Traced(m_log, (st), __LINE__)

// The first name of the file that is not a DOS name, as UTF-8 ("" for none).
void FirstName(CFileRecord* file, char* out, uint32_t capacity) {
    // Set first, so a file whose names are all skipped still yields a terminated string.
    out[0] = 0;
    for (const uint8_t* h = nullptr; (h = file->FindAttribute(h, nullptr, 0x30, nullptr, 0, nullptr, nullptr));) {
        if (h[NTFS_AH_NONRESIDENT]) continue;
        const uint32_t at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        // The sum is taken in 64 bits so that a huge length cannot wrap past the test.
        if (length < 0x42 || uint64_t{at} + length > NtfsGet32(h + NTFS_AH_LENGTH)) continue;
        const uint8_t* v = h + at;
        const uint32_t units = v[0x40];
        // Namespace 2 is the DOS name. A name of 5 units needs 0x42 + 10 = 76 bytes of value; one
        // that claims more is skipped.
        if (v[0x41] == 2 || 0x42 + 2ull * units > length) continue;
        // The unit count is a single byte, so 255 entries hold any name.
        uint16_t name[255];
        for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(v + 0x42 + 2 * i);
        const uint64_t n = fsname::Utf16ToUtf8(name, units, out, capacity - 1);
        out[n] = 0;
        return;
    }
}

} // namespace

// Sets *valid for the 0x50 attribute at header. A descriptor that is malformed or cannot be read
// in full is no error: the result is OK with *valid false. Error codes are left for a failed open
// or lack of memory, and *tooBig means that the content was not looked at.
api::status_t CCheckNtfs::CheckDescriptorAttribute(CFileRecord* file, const uint8_t* header, bool* valid,
                                                  bool* tooBig) {
    *valid = false;
    *tooBig = false;
    if (!header[NTFS_AH_NONRESIDENT]) {
        // The bounds test must come first, as the descriptor check reads length bytes from the
        // value. With at 0x18 and length 0xFFFFFFF0 a 32-bit sum would wrap to 8 and pass.
        const uint32_t at = NtfsGet16(header + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(header + NTFS_AH_VALUE_LENGTH);
        *valid = uint64_t{at} + length <= NtfsGet32(header + NTFS_AH_LENGTH) &&
                 CheckSecurityDescriptor(header + at, length);
        return api::OK;
    }
    const uint64_t size = NtfsGet64(header + NTFS_AH_DATA_SIZE);
    if (size >= kTooBig) {
        *tooBig = true;
        return api::OK;
    }
    CAttribute* attr = nullptr;
    if (api::status_t st = file->OpenAttribute(&attr, 0x50, nullptr, 0, nullptr, false)) return CHK(st);
    // An empty attribute still asks for one byte, so a null result can only mean that memory ran
    // out.
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(size ? size : 1, 0));
    if (!buffer) return CHK(api::ERR_NOMEMORY);
    uint64_t done = 0;
    const uint64_t zero = 0;
    if (attr->Read(&zero, buffer, size, &done) == api::OK && done == size)
        *valid = CheckSecurityDescriptor(buffer, size);
    m_memMgr->Free(buffer);
    return api::OK;
}

api::status_t CCheckNtfs::CheckSecurity(bool* changed) {
    *changed = false;
    const bool ntfs3 = m_ntfsVersion >= 0x300;
    CRangeList ids(m_memMgr);
    if (ntfs3) {
        // A fresh object: the check sets its next id and write offset.
        if (m_secure) {
            // The object was built by placement new in memory from m_memMgr, so it is destroyed
            // and freed in two steps.
            m_secure->~CNtfsSecure();
            m_memMgr->Free(m_secure);
            m_secure = nullptr;
        }
        m_newSecurityIds[0] = m_newSecurityIds[1] = 0;
        void* p = m_memMgr->Alloc(sizeof(CNtfsSecure), 0);
        if (!p) return CHK(api::ERR_NOMEMORY);
        m_secure = new (p) CNtfsSecure(m_memMgr, this);
        bool secureChanged = false;
        if (api::status_t st = m_secure->Check(m_sink, m_fix != 0, &ids, &secureChanged)) return CHK(st);
        *changed |= secureChanged;
    }

    const uint64_t total = m_recordCount, one = 1;
    m_sink->SetTotal(1, &total, "Verifying files security...");
    CMftRecord raw(m_memMgr, this);
    char hex[17], name[512];
    uint32_t fixedRecords = 0, defaultId = 0;
    bool haveDefault = false;
    for (uint32_t i = 0; i < m_recordCount; ++i) {
        // Counted before any record is skipped, so the progress reaches m_recordCount.
        m_sink->AddPos(&one);
        if (api::status_t st = AskStop()) return CHK(st);
        if (!m_mftBitmap->IsUsed(i, 1)) continue;
        // Extension and free records are passed over before the file is opened.
        if (raw.Load(i) != api::OK) continue;
        const uint8_t* b = raw.GetBuffer();
        if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) || NtfsGet64(b + NTFS_REC_BASE) != 0) continue;
        api::status_t st = api::OK;
        CFileRecord* file = TakeRecord(i, &st);
        if (!file) return CHK(st);
        // Gives the record back on every way out of the loop body, including continue and the
        // early returns.
        struct Releaser {
            CFileRecord* f;
            ~Releaser() { f->Release(); }
        } releaser{file};
        if ((st = file->LoadAttrList())) return CHK(st);

        bool ownDescriptor = false, recordChanged = false;
        if (const uint8_t* h = file->FindAttribute(nullptr, nullptr, 0x50, nullptr, 0, nullptr, nullptr)) {
            bool valid = false, tooBig = false;
            if ((st = CheckDescriptorAttribute(file, h, &valid, &tooBig))) return st;
            // Such a file is only reported: its record stays as it is and its security id is not
            // tested. The name buffer serves as a second hex buffer here, since hex is already
            // used in the same call.
            if (tooBig) {
                // The rest of the volume is still checked.
                m_sink->Print(1, "Security descriptor for file 0x%s is too big (0x%s).", U64ToHex(i, hex),
                              U64ToHex(NtfsGet64(h + NTFS_AH_DATA_SIZE), name));
                continue;
            }
            ownDescriptor = valid;
            if (!valid) {
                *changed = true;
                m_sink->Print(1, "Security descriptor for file 0x%s is not valid.", U64ToHex(i, hex));
                if (!m_fix) return api::OK;
                // On NTFS 3.x nothing replaces the deleted attribute and the security id decides
                // alone; on older volumes the branch below adds a default at once.
                if ((st = file->DeleteAttribute(0x50, nullptr, 0, nullptr))) return CHK(st);
                recordChanged = true;
            }
        }
        if (!ntfs3) {
            if (!ownDescriptor) {
                *changed = true;
                m_sink->Print(1, "Insert default security descriptor for file 0x%s.", U64ToHex(i, hex));
                if (!m_fix) return api::OK;
                uint32_t length = 0;
                const uint8_t* d = GetDefaultSecurity(0, &length);
                if ((st = file->AddSecurity(d, length))) return CHK(st);
                recordChanged = true;
            }
        } else {
            uint8_t* h = file->GetBase()->FindAttribute(nullptr, 0x10, nullptr, 0, nullptr);
            if (!h || h[NTFS_AH_NONRESIDENT]) {
                *changed = true;
                m_sink->Print(1, "Standard Information missing.");
                // A missing or non-resident 0x10 attribute is not rebuilt here; it ends the whole
                // phase with an error, even in a repair run.
                return CHK(api::ERR_INVALIDARG);
            }
            const uint32_t at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
            uint8_t* si = h + at;
            // The id field exists only in the 72-byte form of the value. A 48-byte value gives id
            // 0, which is accepted below, so the later write to the field never reaches a short
            // value.
            const bool full = length >= kFullStandardInfo && uint64_t{at} + kFullStandardInfo <= NtfsGet32(h + NTFS_AH_LENGTH);
            const uint32_t id = full ? NtfsGet32(si + NTFS_SI_SECURITY_ID) : 0;
            // Id 0 passes as naming nothing. Any other id is wrong if $Secure does not keep it,
            // and also if the file has a valid descriptor of its own.
            if (id != 0 && (ownDescriptor || !ids.Contains(id))) {
                *changed = true;
                FirstName(file, name, sizeof(name));
                if (!m_fix) {
                    m_sink->Print(1, "\"%s\" (record 0x%s) contains invalid security Id (0x%x).", name, U64ToHex(i, hex),
                                  id);
                    return api::OK;
                }
                // With 25 bad files, 10 are named, the 11th prints the notice about skipping, and
                // the total after the loop says 25.
                const bool say = ++fixedRecords <= kMessageRecords;
                if (fixedRecords == kMessageRecords + 1) m_sink->Print(1, "Skipping further messages about security errors.");
                const uint32_t attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
                uint32_t now = 0;
                // System files do not get the shared default: now stays 0.
                if (attributes & kSystemBit) {
                    if (say)
                        m_sink->Print(1, "System \"%s\" (record 0x%s) contains invalid security Id (0x%x). Reset it to 0",
                                      name, U64ToHex(i, hex), id);
                } else {
                    if (!haveDefault) {
                        // The first file's kind decides the one descriptor
                        // every later file of the pass gets.
                        haveDefault = true;
                        // haveDefault is set before the attempt, so a failed insert is not tried
                        // again and later files get id 0.
                        uint32_t dl = 0;
                        const uint8_t* d = GetDefaultSecurity((attributes & kDirectoryBit) ? 1 : 0, &dl);
                        bool isNew = false;
                        st = m_secure->Insert(d, dl, &defaultId, &isNew);
                        // Flushed before any file record that names the new id is written.
                        if (st == api::OK) st = m_secure->Flush();
                        if (st == api::OK && isNew)
                            m_sink->Print(1, "Insert new default security into $Secure::$SDS, Id=0x%x.", defaultId);
                        if (st) {
                            m_sink->Print(1, "Failed to insert default security into $Secure::$SDS.");
                            defaultId = 0;
                        } else {
                            // Later files that already name this id now pass the test.
                            ids.Add(defaultId, 1);
                        }
                    }
                    now = defaultId;
                    if (say) {
                        if (now == 0)
                            m_sink->Print(1, "\"%s\" (record 0x%s) contains invalid security Id (0x%x). Reset it to 0",
                                          name, U64ToHex(i, hex), id);
                        else if (now == id)
                            m_sink->Print(1, "\"%s\" (record 0x%s) invalid security Id (0x%x) becames valid", name,
                                          U64ToHex(i, hex), id);
                        else
                            m_sink->Print(1, "\"%s\" (record 0x%s) s contains invalid security Id (0x%x). Change it to 0x%x",
                                          name, U64ToHex(i, hex), id, now);
                    }
                }
                // The ids are equal when the insert returned the very number the file held: if
                // 0x105 was unknown and the default became 0x105, the record is right without a
                // write.
                if (now != id) {
                    NtfsPut32(si + NTFS_SI_SECURITY_ID, now);
                    file->GetBase()->SetDirty();
                    file->MarkDirty();
                    recordChanged = true;
                }
            }
        }
        // One flush covers both a deleted or added descriptor and a new id.
        if (recordChanged && m_fix)
            if ((st = file->Flush(nullptr, 0))) return CHK(st);
    }
    if (fixedRecords > kMessageRecords) m_sink->Print(1, "Total fixed records with security problems %u.", fixedRecords);
    // Comes after the loop because the insert there may still add to $SDS, and the mirror has to
    // be compared with the final content.
    if (ntfs3 && m_secure) {
        bool mirrorChanged = false;
        if (api::status_t st = m_secure->CheckMirror(m_sink, m_fix != 0, m_memoryLimit, &mirrorChanged)) return CHK(st);
        *changed |= mirrorChanged;
    }
    return api::OK;
}

} // namespace VORN
