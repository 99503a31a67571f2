// The NTFS file object: slots forwarded to the file record, compression
// switched by copying, and sparse conversion.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfileobj.h"

namespace VORN {

namespace {

constexpr uint32_t kCompressedFile = 0x800;
constexpr uint32_t kSparseFile = 0x200;
constexpr uint16_t kEncrypted = 0x4000;

} // namespace

// Gives back the record reference taken in Init. The pointer is still null when Init refused a
// null record, hence the test.
CFileNtfs::~CFileNtfs() {
    if (m_record) m_record->Release();
    m_record = nullptr;
    m_volume->CountOpen(CFileSystemNtfs::kOpenFiles, -1);
    m_volume->TrackObject(static_cast<CFSObject*>(this), false);
}

void CFileNtfs::Destroy() { Delete(this); }

// Takes its own reference to the record; the caller keeps and releases its own. It is stored
// before the naming steps that can fail, so the destructor releases it after a failed Init too.
// The name comes from info, else from the record's link in parent; with neither, only the kind is
// set.
api::status_t CFileNtfs::Init(CDir* parent, CFileRecord* record, const FSObjectInfo* info) {
    api::ILog* log = m_volume->GetLog();
    if (!record) return API_ERR(log, api::ERR_INVALIDARG);
    record->AddRef();
    m_record = record;
    api::status_t st = api::OK;
    if (info) {
        st = CFSObject::Init(parent, 2, info->longName, FS_KIND_FILE, info->longNameLength, info->shortNameEncoding,
                             info->shortName, info->shortNameLength);
    } else if (parent) {
        // A file with hard links has a name for each directory. Searching by the parent's number
        // picks the one under which it was opened here.
        const uint8_t* name = record->FindNameInParent(static_cast<uint32_t>(parent->GetId()), nullptr);
        if (!name) return API_ERR(log, api::ERR_NOFILEEXISTS);
        st = CFSObject::Init(parent, 2, name + NTFS_FN_NAME, FS_KIND_FILE, name[NTFS_FN_NAME_LENGTH], 0, nullptr, 0);
    } else {
        m_kind = FS_KIND_FILE;
    }
    if (st != api::OK) return API_ERR(log, st);
    // The result of reading the reparse data is dropped, so a damaged reparse point does not keep
    // the file from being opened.
    uint8_t* reparse = record->FindAttribute(nullptr, nullptr, 0xC0, nullptr, 0, nullptr, nullptr);
    if (reparse) {
        uint8_t scratch[24];
        (void)record->GetReparseKind(reparse, scratch);
    }
    return api::OK;
}

api::status_t CFileNtfs::GetInfo(FSObjectInfo* info) {
    if (!info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    // The record fills info first and the base class works on the same structure afterwards, so
    // its values stand where both write.
    if (api::status_t st = m_record->GetInfo(info)) return API_ERR(m_volume->GetLog(), st);
    return CFSObject::GetInfo(info);
}

api::status_t CFileNtfs::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    const api::status_t st = m_record->SetObjectInfo(info, present);
    return st ? API_ERR(m_volume->GetLog(), st) : api::OK;
}

uint64_t CFileNtfs::GetId() { return m_record->GetNumber(); }

uint64_t CFileNtfs::GetParentId(uint32_t linkIndex) {
    const uint8_t* name = m_record->GetParentName(linkIndex);
    // The cast drops the sequence number in the upper bits of the parent reference. 0xFFFFFFFF
    // means there is no such link.
    return name ? static_cast<uint32_t>(NtfsGet64(name + NTFS_FN_PARENT)) : 0xFFFFFFFF;
}

// Returns a pointer to the name inside the value the record found, not a copy, so the caller must
// not free it. The length is in UTF-16 units, not bytes, and encoding 2 is the one Init uses for
// names from the record.
const void* CFileNtfs::GetName(bool shortName, uint8_t* encoding, uint64_t* length) {
    const uint8_t* name = shortName ? m_record->FindFileNameByNamespace(NTFS_NS_DOS, nullptr) : m_record->GetParentName(0);
    if (!name) return nullptr;
    if (encoding) *encoding = 2;
    if (length) *length = name[NTFS_FN_NAME_LENGTH];
    return name + NTFS_FN_NAME;
}

// release is the number of record references being given up. Any nonzero value also destroys this
// object, even when the flush failed, so the caller must not use it after the call. Truncation and
// flush are both attempted, and the first error is returned.
api::status_t CFileNtfs::Flush(uint32_t release) {
    api::status_t st = api::OK;
    if (m_record && m_record->GetBase()->GetBuffer()) {
        const int32_t closing = static_cast<int32_t>(release);
        // The last holder of a deleted file: its data go under the own journal.
        if (m_volume->IsJournalActive() && (m_record->GetStateFlags() & NTFS_FR_DELETED) && closing &&
            closing == m_record->GetRefCount())
            st = m_record->SetAttributeSize(0x80, nullptr, 0, nullptr, 0, nullptr, nullptr);
        (void)m_volume->BeginUpdate();
        const api::status_t flushed = m_record->Flush(nullptr, closing);
        (void)m_volume->EndUpdate();
        if (st == api::OK) st = flushed;
    }
    if (release) Destroy();
    return st;
}

// Evaluates the call once, logs a failure and returns from the enclosing method, so a statement
// after it would not run. The do-while makes it a single statement.
#define FORWARD(call)                                                   \
    do {                                                                \
        const api::status_t st_ = (call);                               \
        return st_ ? API_ERR(m_volume->GetLog(), st_) : api::OK;        \
    } while (0)

api::status_t CFileNtfs::ListStreams(void* buffer, uint64_t size, uint64_t* used, uint8_t* flag) {
    FORWARD(m_record->ListStreamNames(buffer, size, used, flag));
}
api::status_t CFileNtfs::ReadStream(uint8_t encoding, const void* name, uint64_t nameLength, const uint64_t* offset,
                                    void* buffer, uint64_t length, uint64_t* transferred) {
    // The record gets a local copy of the position, so the caller's offset stays as it was. A null
    // offset means the start of the stream.
    uint64_t at = offset ? *offset : 0;
    FORWARD(m_record->ReadStream(encoding, name, nameLength, &at, buffer, length, transferred));
}
api::status_t CFileNtfs::WriteStream(uint8_t encoding, const void* name, uint64_t nameLength, const uint64_t* offset,
                                     const void* buffer, uint64_t length, uint64_t* transferred) {
    // done is kept locally because transferred may be null, while the check for a short write
    // needs the count in any case.
    uint64_t at = offset ? *offset : 0, done = 0;
    api::status_t st = m_record->WriteStream(encoding, name, nameLength, &at, buffer, length, &done);
    if (transferred) *transferred = done;
    // Space running out part way stops the write short; the caller must not take it as complete.
    if (st == api::OK && done < length) st = api::ERR_FS_NOCLUSTERS;
    return st ? API_ERR(m_volume->GetLog(), st) : api::OK;
}
api::status_t CFileNtfs::DeleteStream(uint8_t encoding, const void* name, uint64_t nameLength) {
    FORWARD(m_record->DeleteStream(encoding, name, nameLength));
}
api::status_t CFileNtfs::ListEa(void* buffer, uint64_t size, uint64_t* used) { FORWARD(m_record->ListEa(buffer, size, used)); }
api::status_t CFileNtfs::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) {
    FORWARD(m_record->GetEa(name, nameLength, buffer, size, outSize));
}
api::status_t CFileNtfs::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                               uint32_t flags) {
    FORWARD(m_record->SetEa(name, nameLength, value, valueLength, flags));
}
api::status_t CFileNtfs::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    FORWARD(m_record->ReadLink(buffer, size, length));
}

api::status_t CFileNtfs::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    // 0x80 without a name is the file's main data. Valid size comes before allocated size in this
    // call, the reverse of the order in this method's own parameters.
    FORWARD(m_record->GetAttributeSizes(0x80, nullptr, 0, dataSize, validSize, allocatedSize));
}

// The second size is accepted for the interface but ignored: allocation follows from the data
// size. Protected records are refused before any argument is looked at.
api::status_t CFileNtfs::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t* validSize) {
    api::ILog* log = m_volume->GetLog();
    if (m_volume->IsProtectedRecord(m_record->GetNumber())) return API_ERR(log, api::ERR_WRITE);
    if (!dataSize) return API_ERR(log, api::ERR_INVALIDARG);
    FORWARD(m_record->SetAttributeSize(0x80, nullptr, 0, nullptr, *dataSize, validSize, nullptr));
}

api::status_t CFileNtfs::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    uint64_t at = offset ? *offset : 0, done = 0;
    const api::status_t st = m_record->ReadAttribute(0x80, nullptr, 0, nullptr, &at, buffer, length, &done);
    // The count is handed out on failure too, so the caller can see how much arrived before the
    // error.
    if (transferred) *transferred = done;
    return st ? API_ERR(m_volume->GetLog(), st) : api::OK;
}

api::status_t CFileNtfs::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    // An empty write succeeds without opening an update.
    if (length == 0) return api::OK;
    uint64_t at = offset ? *offset : 0, done = 0;
    (void)m_volume->BeginUpdate();
    api::status_t st = m_record->WriteAttribute(0x80, nullptr, 0, nullptr, &at, buffer, length, 0, &done, true);
    (void)m_volume->EndUpdate();
    if (transferred) *transferred = done;
    // Space running out part way stops the write short; the caller must not take it as complete.
    if (st == api::OK && done < length) st = api::ERR_FS_NOCLUSTERS;
    return st ? API_ERR(m_volume->GetLog(), st) : api::OK;
}

api::status_t CFileNtfs::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    if (!offset || !length || !map) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    // Without the allocate flag the record is asked with no flags, as a plain lookup of the
    // mapping.
    FORWARD(m_record->MapAttribute(0x80, nullptr, 0, nullptr, *offset, *length,
                                   (flags & FS_GETMAP_ALLOCATE) ? NTFS_MAP_ALLOCATE : 0, map));
}

#undef FORWARD

api::status_t CFileNtfs::FileAttributes(uint32_t* attributes) {
    uint32_t length = 0;
    const uint8_t* si = m_record->StandardInfo(&length);
    // 48 bytes is the short form of the standard information; anything less is taken as damage.
    if (!si || length < 48) return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    *attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
    return api::OK;
}

// Compression is switched by writing a second copy of the data and exchanging the attribute
// headers. The old clusters are freed last, so a failed copy leaves the old data in place. During
// the switch the volume needs room for both copies.
api::status_t CFileNtfs::SetCompressed(uint32_t mode) {
    api::ILog* log = m_volume->GetLog();
    if (m_volume->IsProtectedRecord(m_record->GetNumber())) return API_ERR(log, api::ERR_WRITE);
    uint32_t attributes = 0;
    if (api::status_t st = FileAttributes(&attributes)) return st;
    const uint8_t* header = m_record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    // A file without unnamed data has nothing to convert and counts as done.
    if (!header) return api::OK;
    // The attribute header decides whether there is work, not the file attribute bit, which is
    // brought into line at the end.
    const uint16_t flags = NtfsGet16(header + NTFS_AH_FLAGS);
    if (mode == 1) {
        // NTFS does not allow compressed and encrypted data in the same attribute.
        if (flags & kEncrypted) return API_ERR(log, api::ERR_INVALIDARG);
        if (flags & NTFS_ATTR_COMPRESSED) return api::OK;
        attributes |= kCompressedFile;
    } else if (mode == 0) {
        if (!(flags & NTFS_ATTR_COMPRESSED)) return api::OK;
        attributes &= ~kCompressedFile;
    } else {
        return API_ERR(log, api::ERR_NOTSUPPORTED);
    }
    (void)m_volume->BeginUpdate();
    // Closes the update on the way out. Every return from here on has to pass through it, or
    // BeginUpdate is left without its counterpart.
    auto end = [&](api::status_t st) {
        (void)m_volume->EndUpdate();
        return st;
    };
    api::IMemoryManager* mm = m_volume->GetMemoryManager();
    CAttribute old(mm, m_volume), fresh(mm, m_volume);
    api::status_t st = old.Init(header, m_record, 0);
    // The run list must be complete in memory before the headers are removed. Later both the way
    // back and the freeing of the old clusters depend on it.
    if (st == api::OK) st = old.LoadAllRuns();
    if (st == api::OK) st = fresh.Recompress(&old);
    // Undoes a copy that will not be used by freeing the clusters allocated so far. A resident
    // copy, or one that never got a header, has none to free.
    auto dropFresh = [&] {
        if (!fresh.IsResident() && fresh.GetHeader())
            (void)fresh.FreeRange(0, static_cast<uint32_t>(fresh.GetAllocatedClusters()), nullptr, true);
        fresh.ClearDirty();
    };
    if (st != api::OK) {
        dropFresh();
        return end(st);
    }
    // The new header goes in before the old clusters go: a failed insert
    // puts the old header back and the file keeps its data.
    st = m_record->RemoveAttributes(0x80, nullptr, 0);
    if (st == api::OK) st = fresh.InsertInto(m_record);
    if (st != api::OK) {
        old.MarkDirty();
        // The old header goes back only if no unnamed data header is present, so a removal that
        // failed early does not end with two of them.
        if (!m_record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr))
            (void)old.InsertInto(m_record);
        old.ClearDirty();
        dropFresh();
        // Removing and inserting may have moved the header, so the cached data object is set up
        // again from the one now in the record.
        if (CAttribute* slot = m_record->GetDataSlot()) {
            if (const uint8_t* h = m_record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr))
                (void)slot->Init(h, m_record, 0);
        }
        return end(st);
    }
    // The new header is already in place, so a failure here is not rolled back. The steps that
    // store sizes and flush are then skipped and the error is returned.
    if (!old.IsResident()) st = old.FreeRange(0, static_cast<uint32_t>(old.GetAllocatedClusters()), nullptr, true);
    old.DropChanged();
    old.ClearDirty();
    m_volume->InvalidateFrames(m_record, 0);
    // The cached object follows the new header.
    if (CAttribute* slot = m_record->GetDataSlot()) {
        if (const uint8_t* h = m_record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr))
            (void)slot->Init(h, m_record, 0);
    }
    // attributes already carries the compressed bit set or cleared above. It is stored together
    // with the sizes of the new copy, so both describe the same state.
    if (st == api::OK) st = m_record->StoreDataSizes(&fresh, &attributes);
    if (st == api::OK) st = m_record->Flush(nullptr, 0);
    return end(st);
}

// Releases clusters of the main data that can become holes and sets the sparse bit in the file's
// attributes. *released is zeroed on entry and set before the header is rewritten, so it may be
// nonzero although the call fails later.
api::status_t CFileNtfs::MakeSparse(api::IMessage* sink, uint32_t* released) {
    api::ILog* log = m_volume->GetLog();
    if (released) *released = 0;
    if (m_volume->IsProtectedRecord(m_record->GetNumber())) return API_ERR(log, api::ERR_WRITE);
    uint32_t attributes = 0;
    if (api::status_t st = FileAttributes(&attributes)) return st;
    CAttribute* data = nullptr;
    if (api::status_t st = m_record->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) return API_ERR(log, st);
    // Compressed data release their zero frames already: left as they are.
    if ((NtfsGet16(data->GetHeader() + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) == NTFS_ATTR_COMPRESSED) return api::OK;
    uint32_t count = 0;
    if (api::status_t st = data->MakeSparseCopy(&count)) return API_ERR(log, st);
    if (released) *released = count;
    // With nothing changed and the bit already set there is nothing to write. If only the bit is
    // missing the work goes on with a count of 0, and no message is printed.
    if (!data->IsDirty() && (attributes & kSparseFile)) return api::OK;
    if (sink && count) {
        const char* name = m_volume->ObjectNameToText(this);
        if (count == 1) sink->Print(1, "1 cluster of file \"%s\" is made sparsed.", name);
        else sink->Print(1, "%u clusters of file \"%s\" are made sparsed.", count, name);
    }
    (void)m_volume->BeginUpdate();
    api::status_t st = api::OK;
    // Resident data are saved into the record directly. Other data have a changed run list that
    // may need a different number of headers, so the old ones are all removed before the new are
    // inserted.
    if (data->IsResident()) {
        st = data->Save(m_record);
    } else {
        st = m_record->RemoveAttributes(0x80, nullptr, 0);
        if (st == api::OK) st = data->InsertInto(m_record);
    }
    if (st == api::OK) {
        // The sparse bit is added to the attributes read at the start, so the other bits keep
        // their values.
        const uint32_t sparse = attributes | kSparseFile;
        st = m_record->StoreDataSizes(data, &sparse);
    }
    if (st == api::OK) st = m_record->Flush(nullptr, 0);
    (void)m_volume->EndUpdate();
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CFileNtfs::SetShortName(const uint16_t* name, uint32_t length, CDirNtfs* dir) {
    return NtfsInUpdate(m_volume, [&] { return m_record->SetDosName(name, length, dir, this, false); });
}

// Changes only the flag bits in the data header and converts no data, unlike SetCompressed.
// Protected records are refused.
api::status_t CFileNtfs::SetDataFlags(uint16_t set, uint16_t clear) {
    api::ILog* log = m_volume->GetLog();
    if (m_volume->IsProtectedRecord(m_record->GetNumber())) return API_ERR(log, api::ERR_WRITE);
    uint8_t* h = m_record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
    // The flags need a header to live in, so a file without unnamed data first gets an empty
    // resident attribute.
    if (!h) {
        CAttribute empty(m_volume->GetMemoryManager(), m_volume);
        if (!empty.InitResident(0x80, nullptr, 0, 0, nullptr, 0, 0)) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = empty.InsertInto(m_record)) return st;
        // The object just inserted is separate from the record. The header is looked up again so
        // that the change below lands in the record itself.
        h = m_record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr);
        if (!h) return API_ERR(log, api::ERR_INVALIDARG);
    }
    // Clearing comes first, so a bit named in both masks ends up set. Header 0x0001 with set
    // 0x8000 and clear 0x0001 gives 0x8000; with set and clear both 0x0001 it stays 0x0001.
    const uint16_t flags = static_cast<uint16_t>(set | (NtfsGet16(h + NTFS_AH_FLAGS) & ~clear));
    // Tested on the combined result, so it also catches a new bit that clashes with one already in
    // the header. Nothing has been written to the flags at this point.
    if ((flags & NTFS_ATTR_COMPRESSED) && (flags & kEncrypted)) return API_ERR(log, api::ERR_INVALIDARG);
    (void)m_volume->BeginUpdate();
    if (flags != NtfsGet16(h + NTFS_AH_FLAGS)) {
        NtfsPut16(h + NTFS_AH_FLAGS, flags);
        // With an attribute list the header may lie in an extension record. The record that holds
        // it has to be marked, or the change would not be written out.
        if (CMftRecord* holder = m_record->Holder(h)) holder->SetDirty();
        // The cached data object has a header of its own. It gets the same flags, so that a later
        // save from it does not bring back the old ones.
        if (CAttribute* slot = m_record->GetDataSlot())
            if (slot->GetHeader()) NtfsPut16(slot->GetHeader() + NTFS_AH_FLAGS, flags);
        m_record->MarkDirty();
    }
    (void)m_volume->EndUpdate();
    return api::OK;
}

} // namespace VORN
