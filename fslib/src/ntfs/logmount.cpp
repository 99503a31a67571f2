// LoadLogFile: the mount's choice between the own journal and the $LogFile
// recovery, and the recovery's host on a volume being mounted: the log's
// bytes through its attribute, each redo and undo applied to MFT records and
// attribute pages on disk, the mirror afterwards. Redo and undo write the
// clusters the log or the attribute's runs name directly; the cached file
// records are dropped after a replay so the mount reads what was replayed.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"
#include "fslib/ntfslogrecovery.h"

namespace VORN {

namespace {

// LoadLogFile compares the first four bytes of the log with both byte orders, so a journal written
// in either one is recognised before native recovery can touch it.
constexpr uint32_t kJnlSignature = 0x784C4E4A, kJnlSignatureSwapped = 0x4A4E4C78;
constexpr uint32_t kMaxPage = 0x100000; // most bytes one page operation reads

using ull = unsigned long long;

// The log's bytes through its (non-resident, plain) data attribute.
class CLogAttributeIo final : public INtfsLogIo {
public:
    // The attribute is borrowed: LoadLogFile deletes it, and only after this object has gone out
    // of scope.
    explicit CLogAttributeIo(CAttribute* a) : m_attribute(a) {}
    api::status_t ReadWrite(uint64_t offset, void* buffer, uint32_t length, bool write) override {
        return m_attribute->ReadWriteClusters(&offset, buffer, length, write);
    }

private:
    CAttribute* m_attribute;
};

} // namespace

// The recovery's view of the volume (a friend-free helper: it uses only
// public volume operations).
class CNtfsLogVolumeHost final : public INtfsLogHost {
public:
    CNtfsLogVolumeHost(CFileSystemNtfs* volume, api::IMemoryManager* mm, api::ILog* log, api::ITime* time)
        : m_volume(volume), m_mm(mm), m_log(log), m_time(time) {}
    // Slots of attributes that were not opened are null and skipped. Without a Prepare call the
    // count is zero and there is no array, so nothing is freed.
    ~CNtfsLogVolumeHost() {
        for (uint32_t i = 0; i < m_count; ++i)
            if (m_attributes[i]) DeleteNtfsAttribute(m_mm, m_attributes[i]);
        if (m_attributes) m_mm->Free(m_attributes);
    }
    // The host owns its attributes and their array; a copy would free both a second time.
    CNtfsLogVolumeHost(const CNtfsLogVolumeHost&) = delete;
    CNtfsLogVolumeHost& operator=(const CNtfsLogVolumeHost&) = delete;

    uint32_t OpenLogCount() override { return m_time ? static_cast<uint32_t>(m_time->GetTime()) : 0; }
    api::status_t Prepare(NtfsRecoveryTables* tables) override;
    api::status_t Apply(const NtfsLogStep& step, bool redo, bool* setDirty) override;
    // Apply only marks the mirror stale, so however many records a replay changes, the mirror is
    // written here in one go.
    api::status_t UpdateMirror() override { return m_volume->RefreshMirrorAfterReplay(); }

private:
    // entry is a byte offset into the restart table, not an index. If the header took 0x18 bytes
    // and each entry 0x28, entry 0x68 would be index 2. Prepare must have set m_tables before.
    CAttribute* AttributeOf(uint32_t entry) const {
        const uint32_t size = NtfsGet16(m_tables->openAttributes.Get() + NTFS_RT_ENTRY_SIZE);
        const uint32_t index = (entry - NTFS_RT_HEADER) / size;
        return index < m_count ? m_attributes[index] : nullptr;
    }
    // The cluster that holds vcn of the entry's attribute: its runs, else the
    // cluster the dirty page table recorded (a run the log added); 0 when
    // neither knows one.
    uint32_t LcnOf(uint32_t entry, uint64_t vcn) const;
    api::status_t Transfer(uint32_t entry, uint64_t offset, uint8_t* buffer, uint32_t length, bool write, bool* mapped);

    CFileSystemNtfs* m_volume;
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::ITime* m_time;
    // Borrowed from the recovery and read again by each Apply, so the tables must outlive the
    // steps.
    NtfsRecoveryTables* m_tables = nullptr;
    // One slot for each table entry, at the same index; null where the attribute could not be
    // opened or is resident.
    CAttribute** m_attributes = nullptr;
    uint32_t m_count = 0;
};

api::status_t CNtfsLogVolumeHost::Prepare(NtfsRecoveryTables* tables) {
    m_tables = tables;
    const uint8_t* t = tables->openAttributes.Get();
    const uint32_t size = NtfsGet16(t + NTFS_RT_ENTRY_SIZE), entries = NtfsGet16(t + NTFS_RT_ENTRIES);
    // The extra byte keeps the request above zero for an empty table. Zeroed memory makes each
    // slot null until it is filled, which lets the destructor clean up when a later step returns
    // early.
    m_attributes = static_cast<CAttribute**>(m_mm->Alloc(uint64_t{entries} * sizeof(CAttribute*) + 1, api::MEM_ZERO));
    if (!m_attributes) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_count = entries;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t at = NTFS_RT_HEADER + i * size;
        if (!NtfsRestartTableInUse(tables->openAttributes, at)) continue;
        const uint8_t* e = t + at;
        // The cast keeps the low half of the file reference as the record number and drops the
        // sequence number in its top 16 bits.
        const uint32_t number = static_cast<uint32_t>(NtfsGet64(e + NTFS_OA_FILE_REF));
        const uint32_t type = NtfsGet32(e + NTFS_OA_TYPE);
        uint32_t units = 0;
        const uint8_t* nameBytes = NtfsOpenAttributeName(*tables, at, &units);
        uint16_t name[255];
        if (units > 255) units = 0;
        for (uint32_t u = 0; u < units; ++u) name[u] = NtfsGet16(nameBytes + 2 * u);
        // An attribute that cannot be opened is reached through the
        // clusters the log recorded for it.
        CFileRecord* r = m_volume->GetFileRecord(number);
        if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
        // A record that is already in memory is not read again. One that cannot be read does not
        // end the recovery; its slot stays null and LcnOf turns to the dirty page table.
        if (!r->GetBase()->GetBuffer() && r->Load(number) != api::OK) {
            r->Release();
            continue;
        }
        const uint8_t* h = r->FindAttribute(nullptr, nullptr, type, units ? name : nullptr, units, nullptr, nullptr);
        if (h && h[NTFS_AH_NONRESIDENT]) {
            CAttribute* a = NewNtfsAttribute(m_mm, m_volume);
            if (!a) {
                r->Release();
                return API_ERR(m_log, api::ERR_NOMEMORY);
            }
            // The runs are loaded in full while the record is still held, because the attribute
            // outlives it: the link is cut before r is released, on failure too.
            if (a->Init(h, r, 0) == api::OK && a->LoadAllRuns() == api::OK) {
                a->SetFileRecord(nullptr);
                m_attributes[i] = a;
            } else {
                a->SetFileRecord(nullptr);
                DeleteNtfsAttribute(m_mm, a);
            }
        }
        r->Release();
    }
    return api::OK;
}

uint32_t CNtfsLogVolumeHost::LcnOf(uint32_t entry, uint64_t vcn) const {
    CAttribute* a = AttributeOf(entry);
    uint32_t lcn = 0;
    // The range test comes before the cast, since a larger VCN would be cut down to the number of
    // some other cluster.
    if (a && vcn <= 0xFFFFFFFFull && a->VcnToLcn(static_cast<uint32_t>(vcn), 1, &lcn)) return lcn;
    const uint32_t page = NtfsDirtyPageOf(*m_tables, entry, vcn);
    if (!page) return 0;
    const uint8_t* d = m_tables->dirtyPages.Get();
    // The slot is counted from the first VCN of the dirty page, and the entry size tells how many
    // LCNs follow the fixed fields: with LCNs from 0x20 in a 0x60-byte entry there are 8. A VCN
    // below the first one underflows to a huge slot and gives 0.
    const uint64_t slot = vcn - NtfsGet64(d + page + NTFS_DP_VCN);
    const uint32_t slots = (NtfsGet16(d + NTFS_RT_ENTRY_SIZE) - NTFS_DP_LCNS) / 8;
    const uint64_t l = slot < slots ? NtfsGet64(d + page + NTFS_DP_LCNS + 8 * slot) : 0;
    return l <= 0xFFFFFFFFull ? static_cast<uint32_t>(l) : 0;
}

// An unmapped cluster is reported through mapped with an OK status, to keep it apart from an I/O
// error. Apply reads the same range before it writes, so a hole is found before anything on disk
// changes.
api::status_t CNtfsLogVolumeHost::Transfer(uint32_t entry, uint64_t offset, uint8_t* buffer, uint32_t length,
                                           bool write, bool* mapped) {
    const uint8_t shift = m_volume->GetClusterShift();
    const uint64_t clusterSize = uint64_t{1} << shift;
    *mapped = true;
    for (uint64_t done = 0; done < length;) {
        const uint64_t pos = offset + done, in = pos & (clusterSize - 1);
        const uint32_t lcn = LcnOf(entry, pos >> shift);
        if (!lcn || lcn >= m_volume->GetTotalClusters()) {
            *mapped = false;
            return api::OK;
        }
        // Each piece ends at a cluster border, because neighbouring VCNs may lie far apart on
        // disk. With 4096-byte clusters, 0x1000 bytes at 0x1800 become 0x800 from VCN 1 and 0x800
        // from VCN 2.
        const uint64_t piece = clusterSize - in < length - done ? clusterSize - in : length - done;
        const uint64_t at = (uint64_t{lcn} << shift) + in;
        if (api::status_t st = m_volume->ReadWrite(&at, piece, buffer + done, write ? NTFS_IO_WRITE : NTFS_IO_READ))
            return API_ERR(m_log, st);
        done += piece;
    }
    return api::OK;
}

// Reads the target, changes it in memory and writes it back. Damage in a step sets setDirty and
// returns OK so that the recovery goes on; an error status is kept for failed I/O, lack of memory
// and a target that is not in the open attribute table.
api::status_t CNtfsLogVolumeHost::Apply(const NtfsLogStep& step, bool redo, bool* setDirty) {
    if (!m_tables || !NtfsRestartTableInUse(m_tables->openAttributes, step.target))
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint8_t* e = m_tables->openAttributes.Get() + step.target;
    const uint32_t type = NtfsGet32(e + NTFS_OA_TYPE);
    const uint32_t number = static_cast<uint32_t>(NtfsGet64(e + NTFS_OA_FILE_REF));
    const NtfsLogAction& a = step.action;
    const uint8_t shift = m_volume->GetClusterShift();
    const NtfsLogGeometry geometry{m_volume->GetRecordSize(), shift, m_volume->GetTotalClusters()};
    const uint64_t offset = NtfsLogTargetOffset(a.record, shift);
    const uint64_t lsn = NtfsGet64(step.header + NTFS_LR_LSN);
    const bool onRecord = NtfsLogOpOnFileRecord(a.op);
    // The offset must fall on a record border because a whole record is read and its fixups cover
    // all of it: with 1024-byte records 0x1400 is accepted and 0x1200 is not.
    if (onRecord && (number != 0 || type != 0x80 || offset % geometry.recordSize)) {
        // A record operation names the $MFT's data; anything else is damage.
        *setDirty = true;
        return api::OK;
    }
    uint32_t length = onRecord ? geometry.recordSize
                               : NtfsLogPageLength(a, type, NtfsGet32(e + NTFS_OA_INDEX_BUFFER), shift);
    if (!length || length > kMaxPage || length > m_tables->limit) {
        *setDirty = true;
        return api::OK;
    }
    NtfsLogBuffer buffer;
    if (!buffer.Allocate(m_mm, length)) return API_ERR(m_log, api::ERR_NOMEMORY);
    bool mapped = false;
    if (api::status_t st = Transfer(step.target, offset, buffer.Get(), length, false, &mapped)) return st;
    // Clusters that no longer belong to the attribute have nothing to bring up to date, so the
    // step is skipped without marking the volume dirty.
    if (!mapped) {
        if (m_log && redo)
            m_log->Print(api::LOG_D1, 8, "%llx: Cluster %x removed from page entry. r=%x,a=%x", ull{lsn},
                         static_cast<uint32_t>(NtfsGet64(a.record + NTFS_NLR_TARGET_VCN)), number, type);
        return api::OK;
    }
    NtfsApplyResult result;
    if (onRecord) {
        uint8_t* rec = buffer.Get();
        // A record never written has no protection to undo.
        if (NtfsGet32(rec) != 0) (void)PostReadFixup(rec, length, false);
        NtfsApplyEffect effect;
        result = NtfsApplyToFileRecord(rec, a, geometry, m_log, &effect);
        // The sector protection goes back on before the record may reach the disk. If that fails,
        // the result turns Invalid and the buffer is dropped.
        if (result == NtfsApplyResult::Changed && !PreWriteFixup(rec, length)) result = NtfsApplyResult::Invalid;
    } else {
        result = NtfsApplyToPage(buffer.Get(), length, a, {type, number}, geometry, m_log);
    }
    if (result == NtfsApplyResult::Invalid) {
        *setDirty = true;
        return api::OK;
    }
    if (result != NtfsApplyResult::Changed) return api::OK;
    // The mirror repeats the first MFT records, so a change to the $MFT's data may have outdated
    // it. The mark is set before the write, and so holds even if the write fails halfway.
    if (number == 0 && type == 0x80) m_volume->MarkMirrorStale();
    return Transfer(step.target, offset, buffer.Get(), length, true, &mapped);
}

api::status_t CFileSystemNtfs::RefreshMirrorAfterReplay() {
    if (!(m_state & NTFS_STATE_MIRROR_STALE)) return api::OK;
    if (api::status_t st = LoadMftMirr()) return st;
    return UpdateMftMirror();
}

void CFileSystemNtfs::MarkMirrorStale() { m_state |= NTFS_STATE_MIRROR_STALE; }

// The $MFT record is taken out of the cache before the cache is closed, so that it is destroyed
// once, here. Its dirty mark is cleared first, as its contents predate the replay. Record pointers
// held elsewhere are stale afterwards, and m_mftFile stays null until the volume is loaded again.
void CFileSystemNtfs::DropRecordsAfterReplay() {
    if (m_volumeFile) m_volumeFile->Release();
    m_volumeFile = nullptr;
    CFileRecord* mft = m_mftFile;
    if (mft) ForgetFileRecord(mft);
    CloseFileRecords();
    if (mft) {
        mft->ClearDirty();
        mft->~CFileRecord();
        m_memMgr->Free(mft);
    }
    m_mftFile = nullptr;
}

api::status_t CFileSystemNtfs::LoadLogFile(bool activateJournal, uint8_t* clean, uint8_t* replayed) {
    if (m_log) m_log->Print(api::LOG_T, 6, "Loading $LogFile...");
    *clean = *replayed = 0;
    CAttribute* log = nullptr;
    api::status_t st = LoadSystemData(2, "$LogFile", &log, false);
    const uint64_t size = st == api::OK ? NtfsGet64(log->GetHeader() + NTFS_AH_DATA_SIZE) : 0;
    if (st == api::OK && m_log) m_log->Print(api::LOG_I, 4, "$LogFile: %llx bytes", ull{size});
    // CNtfsLogFile keeps offsets and the log size in 32 bits, so a log of exactly 4 GiB is already
    // too big.
    if (st == api::OK && size >> 32) {
        if (m_log) m_log->Print(api::LOG_W, 0, "$LogFile is too big");
        st = API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    uint8_t head[8] = {};
    if (st == api::OK && size >= sizeof(head)) {
        const uint64_t offset = 0;
        st = log->ReadWriteClusters(&offset, head, sizeof(head), false);
    }
    if (st) {
        DeleteNtfsAttribute(m_memMgr, log);
        return API_ERR(m_log, st);
    }
    if (size >= sizeof(head) && (NtfsGet32(head) == kJnlSignature || NtfsGet32(head) == kJnlSignatureSwapped)) {
        // The area holds our own block journal, not a native log.
        if (m_log) m_log->Print(api::LOG_I, 4, "Skip $LogFile parsing");
        DeleteNtfsAttribute(m_memMgr, log);
        *clean = 1;
        // With our own journal in place no native log waits for recovery. clean is set beforehand
        // and then handed on, so LoadOwnJournal has the last word on it.
        m_state &= ~NTFS_STATE_LOG_PENDING;
        return LoadOwnJournal(activateJournal, clean, replayed);
    }

    NtfsRecoverResult result;
    // Recovery needs the $MFT, because Prepare looks up file records by number. When the main copy
    // cannot be loaded, the mirror serves instead.
    st = LoadMft(1);
    if (st != api::OK) st = LoadMftFromMirror();
    if (st == api::OK) {
        // These three live in a block of their own so that they are gone before the log attribute,
        // which io points to, is deleted, and before the cached records are dropped.
        CLogAttributeIo io(log);
        CNtfsLogFile file(m_memMgr, m_log, &io, size, (m_state & NTFS_STATE_READONLY) != 0);
        CNtfsLogVolumeHost host(this, m_memMgr, m_log, m_time);
        m_state |= NTFS_STATE_LOGFILE_RECOVERY;
        st = NtfsRecoverLog(&file, &host, m_clusterShift, &result);
        m_state &= ~NTFS_STATE_LOGFILE_RECOVERY;
    }
    DeleteNtfsAttribute(m_memMgr, log);
    if (st) st = API_ERR(m_log, st);
    m_logFileVersion = result.version;
    *clean = result.empty ? 1 : 0;
    *replayed = result.replayed ? 1 : 0;
    // Done even when the recovery failed, since part of the replay may have reached the disk. The
    // first error is the one kept.
    if (result.replayed) {
        // The records cached before the replay may no longer be what is on disk.
        DropRecordsAfterReplay();
        if (api::status_t reload = LoadVolume()) {
            if (!st) st = reload;
        }
    }
    // The log counts as settled when it was empty, or when it was replayed with nothing left over.
    if (*clean || (*replayed && !result.pending)) m_state &= ~NTFS_STATE_LOG_PENDING;
    else m_state |= NTFS_STATE_LOG_PENDING;
    if (result.setDirty) {
        // A read-only volume cannot record the damage on disk, so its log stays pending. Otherwise
        // the bit is written once, and the mirror goes stale with it because $Volume is among the
        // mirrored records.
        if (m_state & NTFS_STATE_READONLY) {
            m_state |= NTFS_STATE_LOG_PENDING;
        } else if (!(m_state & NTFS_STATE_DIRTY_ON_DISK)) {
            (void)SetVolumeDirtyBit();
            m_state |= NTFS_STATE_MIRROR_STALE;
        }
        m_state |= NTFS_STATE_DIRTY_ON_DISK | NTFS_STATE_VOLUME_DIRTY;
    }
    if (m_state & NTFS_STATE_LOG_PENDING) return api::OK;
    // A failed recovery keeps the log as it is (the only record of the
    // unfinished changes) and fails the mount.
    if (st) return st;
    // Only an empty native log makes way for the own journal; after a replay the mount goes on
    // without one.
    if (*clean && activateJournal) return LoadOwnJournal(activateJournal, clean, replayed);
    if (m_log) m_log->Print(api::LOG_I, 4, "Journal is deactivated");
    return api::OK;
}

} // namespace VORN
