// Per-object control requests on the record's own information: times,
// sizes, attributes, the metafile test, security, object ids, reparse
// data, compression, sparseness and the DOS name.
//
// Codes 57 and 61 carry a progress sink or a break flag as a raw address in
// their input, as the control interface defines. Control requests come only
// from code in the same process (the conversion engine and the library's
// own front ends); such an input is never built from file or peer data, and
// the fuzz target leaves those fields at zero.
#include <cstring>
#include "api/trace.h"
#include "ctlselector.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfssecure.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Object ids, sparse files and security ids came with NTFS 3.0, so their handlers compare the
// volume's version with this.
constexpr uint16_t kNtfs3 = 0x300;
constexpr uint32_t kSparseAttribute = 0x200;
constexpr uint32_t kDirectoryAttribute = 0x10000000;
constexpr uint16_t kEncrypted = 0x4000;
// Tells how the raw address in a request is read: as a message sink when the bit is set, as a
// break flag when it is clear.
constexpr uint64_t kSinkOption = 0x80000000;

const uint8_t* In(const CFileSystemNtfs::ControlRequest& r) { return static_cast<const uint8_t*>(r.input); }
uint8_t* Out(const CFileSystemNtfs::ControlRequest& r) { return static_cast<uint8_t*>(r.output); }

// A resident value inside its header, or null.
const uint8_t* ResidentValue(const uint8_t* h, uint32_t* length) {
    // The length is written only after this test and may be set even when null is returned, so
    // callers have to test the pointer first.
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    *length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    // The sum is taken in 64 bits: offset 0x18 plus length 0xFFFFFFF0 would wrap to 8 in 32 bits
    // and pass the test.
    if (uint64_t{offset} + *length > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    return h + offset;
}

} // namespace

// The first 32 bytes of the standard information are four 64-bit times in the order creation,
// modification, change, access. They go out unchanged, and OnSetTimes takes the same order from
// offset 16 of its input.
api::status_t CFileSystemNtfs::OnGetTimes() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetTimes");
    uint32_t length = 0;
    const uint8_t* si = m_ctl.record->StandardInfo(&length);
    if (!si || length < 48) return API_ERR(m_log, api::ERR_INCONSISTENT);
    std::memcpy(Out(m_ctl), si, 32);
    *m_ctl.returned = 32;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnSetTimes() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetTimes");
    const uint8_t* in = In(m_ctl);
    const uint64_t creation = NtfsGet64(in + 16), modification = NtfsGet64(in + 24), change = NtfsGet64(in + 32),
                   access = NtfsGet64(in + 40);
    // The update keeps pointers to the four locals, and the lambda captures it by reference, so
    // the change has to run before this method returns.
    NtfsStandardInfoUpdate update;
    update.creation = &creation;
    update.modification = &modification;
    update.change = &change;
    update.access = &access;
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->SetStandardInfo(update); });
}

// The answer is four 64-bit numbers: allocated size, data size, initialized size and total
// allocated size. They are cleared first, so a record without the attribute yields 32 zero bytes
// and OK.
api::status_t CFileSystemNtfs::OnGetSizes() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetSizes");
    uint8_t* out = Out(m_ctl);
    std::memset(out, 0, 32);
    *m_ctl.returned = 32;
    NtfsCtlSelector sel;
    // The request carries no selector of its own, so 16 zero bytes are read as one, and the
    // kIndexAllocation default settles which attribute is measured.
    static constexpr NtfsCtlSelectorLayout kNone{0, 0, -1, -1, 16};
    static const uint8_t kZeros[16] = {};
    (void)NtfsReadSelector(this, m_ctl.record, kZeros, 16, kNone, NtfsCtlDefault::kIndexAllocation, false, &sel);
    // NTFS keeps the sizes of a split attribute in the header of the piece that starts at VCN 0;
    // later pieces do not carry them.
    const uint64_t first = 0;
    const uint8_t* h = m_ctl.record->FindAttribute(nullptr, nullptr, sel.type, sel.Name(), sel.units, &first, nullptr);
    if (!h) return api::OK;
    // A resident value owns no clusters, so its allocation stays 0: a value of 100 bytes reports
    // 0, 100, 100, 0.
    if (!h[NTFS_AH_NONRESIDENT]) {
        const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        NtfsPut64(out + 8, length);
        NtfsPut64(out + 16, length);
        return api::OK;
    }
    NtfsPut64(out, NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE));
    NtfsPut64(out + 8, NtfsGet64(h + NTFS_AH_DATA_SIZE));
    NtfsPut64(out + 16, NtfsGet64(h + NTFS_AH_INIT_SIZE));
    // The total allocated field exists only in the longer nonresident header. The length test
    // keeps the read inside the header even when the flags claim the field.
    if (NtfsHasTotalAllocated(h) && NtfsGet32(h + NTFS_AH_LENGTH) >= NTFS_AH_NONRESIDENT_FULL)
        NtfsPut64(out + 24, NtfsGet64(h + NTFS_AH_TOTAL_ALLOCATED));
    return api::OK;
}

// Moves the mark up to which the unnamed data counts as initialized, without writing any data.
// NTFS reads bytes past the mark as zeros, so lowering it hides old content and raising it exposes
// what the clusters hold.
api::status_t CFileSystemNtfs::OnSetValidData() {
    const uint64_t length = NtfsGet64(In(m_ctl) + 16);
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetValidData %llx", static_cast<unsigned long long>(length));
    CFileRecord* record = m_ctl.record;
    CAttribute* data = nullptr;
    if (api::status_t st = record->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) return API_ERR(m_log, st);
    // A resident header has no initialized size field, so there is nothing to set and the request
    // succeeds.
    if (data->IsResident()) return api::OK;
    uint8_t* h = data->GetHeader();
    // This comes before the equality test, so framed data is refused even when the requested
    // length is already in place.
    if (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (NtfsGet64(h + NTFS_AH_INIT_SIZE) == length) return api::OK;
    // The mark may reach the data size but not pass it: with 5000 bytes of data, 5000 is accepted
    // and 5001 refused.
    if (length > NtfsGet64(h + NTFS_AH_DATA_SIZE)) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The header is fetched again inside the change instead of reusing h, so the write reaches the
    // current one should the header have moved in between.
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) {
        NtfsPut64(data->GetHeader() + NTFS_AH_INIT_SIZE, length);
        data->MarkDirty();
        return data->Save(r);
    });
}

api::status_t CFileSystemNtfs::OnSetZeroData() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetZeroData");
    const uint8_t* in = In(m_ctl);
    // The range is half open: end is the first byte that is left alone.
    const uint64_t first = NtfsGet64(in + 16), end = NtfsGet64(in + 24);
    CFileRecord* record = m_ctl.record;
    const uint64_t zero = 0;
    const uint8_t* h = record->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, &zero, nullptr);
    if (!h) return API_ERR(m_log, api::ERR_FILENODATA);
    // Plain zeros stored in encrypted data would decrypt to something else, so such data is
    // refused.
    if (NtfsGet16(h + NTFS_AH_FLAGS) & kEncrypted) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (end < first) return API_ERR(m_log, api::ERR_INVALIDARG);
    // An empty range succeeds without opening the attribute, but only after the tests for missing
    // and encrypted data, which therefore still report their errors.
    if (end == first) return api::OK;
    CAttribute* data = nullptr;
    if (api::status_t st = record->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false)) return API_ERR(m_log, st);
    // Zeroing never grows the file: the range stops at the data size.
    const uint8_t* dh = data->GetHeader();
    const uint64_t size = data->IsResident() ? NtfsGet32(dh + NTFS_AH_VALUE_LENGTH) : NtfsGet64(dh + NTFS_AH_DATA_SIZE);
    if (first >= size) return api::OK;
    // With 1000 bytes of data, a range from 900 to 2000 ends at 1000 and 100 bytes are filled. The
    // test above has ruled out first >= size, so last - first is at least 1.
    const uint64_t last = end < size ? end : size;
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) -> api::status_t {
        if (api::status_t s = data->FillRange(first, last - first, 0, 0)) return s;
        return data->Save(r);
    });
}

// The answer is a run of 32-bit words: the attributes from the standard information, then the
// duplicate copy held in each usable file name. Comparing them shows whether the copies have
// drifted apart.
api::status_t CFileSystemNtfs::OnGetAttributes() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetAttributes");
    uint32_t length = 0;
    const uint8_t* si = m_ctl.record->StandardInfo(&length);
    if (!si || length < 48) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint8_t* out = Out(m_ctl);
    NtfsPut32(out, NtfsGet32(si + NTFS_SI_ATTRIBUTES));
    uint64_t used = 4;
    const uint8_t* cursor = nullptr;
    // Each step hands the previous header and the cursor back to FindAttribute. A file with a long
    // and a separate DOS name yields 4 + 2 * 4 = 12 bytes. When the output is full the walk just
    // stops and the result is still OK, so 8 bytes hold one name's word.
    for (const uint8_t* h = m_ctl.record->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr);
         h && used + 4 <= m_ctl.outputSize; h = m_ctl.record->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
        uint32_t valueLength = 0;
        const uint8_t* value = ResidentValue(h, &valueLength);
        // A file name value has 66 fixed bytes and at least one 2-byte character, hence 68. A name
        // that fails is skipped without leaving a gap, so a word's position does not tell which
        // name it came from.
        if (!value || valueLength < 68) continue;
        NtfsPut32(out + used, NtfsGet32(value + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES));
        used += 4;
    }
    *m_ctl.returned = used;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnSetAttributes() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetAttributes");
    CFileRecord* record = m_ctl.record;
    uint32_t attributes = NtfsGet32(In(m_ctl) + 16);
    // The directory bit follows the record, not the caller: a request can neither set it on a file
    // nor clear it on a directory.
    if (record->IsDirectory()) attributes |= kDirectoryAttribute;
    else attributes &= ~kDirectoryAttribute;
    NtfsStandardInfoUpdate update;
    update.attributes = &attributes;
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->SetStandardInfo(update); });
}

api::status_t CFileSystemNtfs::OnIsMetaFile() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnIsMetaFile");
    NtfsPut32(Out(m_ctl), IsProtectedRecord(m_ctl.record->GetNumber()) ? 1 : 0);
    *m_ctl.returned = 4;
    return api::OK;
}

// The output holds the security id at 0, the descriptor's length at 4 and the descriptor itself
// from 8. The first two are written before the size is tested, so the output must have room for at
// least 8 bytes.
api::status_t CFileSystemNtfs::OnGetSecurityDesc() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetSecurityDesc");
    uint8_t* descriptor = nullptr;
    uint32_t length = 0;
    // On success the descriptor is memory this method has to free. Both outcomes of the size test
    // below run on to the single Free at the end, so do not add a return between them.
    if (api::status_t st = m_ctl.record->GetSecurityDescriptor(&descriptor, &length)) return API_ERR(m_log, st);
    uint32_t id = 0, siLength = 0;
    const uint8_t* si = m_ctl.record->StandardInfo(&siLength);
    // Only the 72-byte form of the standard information has a security id; the older 48-byte form
    // leaves the id at 0.
    if (m_ntfsVersion >= kNtfs3 && si && siLength >= 72) id = NtfsGet32(si + NTFS_SI_SECURITY_ID);
    uint8_t* out = Out(m_ctl);
    NtfsPut32(out, id);
    NtfsPut32(out + 4, length);
    api::status_t st = api::OK;
    // A descriptor of 100 bytes needs 108. With less room the caller still gets the 8-byte head
    // and can size its next attempt from the length at offset 4.
    if (m_ctl.outputSize < uint64_t{length} + 8) {
        *m_ctl.returned = 8;
        st = api::ERR_MOREDATA;
    } else {
        if (length) std::memcpy(out + 8, descriptor, length);
        *m_ctl.returned = uint64_t{length} + 8;
    }
    if (descriptor) m_memMgr->Free(descriptor);
    return st;
}

api::status_t CFileSystemNtfs::OnSetSecurityDesc() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetSecurityDesc");
    const uint8_t* in = In(m_ctl);
    const uint32_t length = NtfsGet32(in + 20);
    // The descriptor's length is at offset 20 and its bytes start at 24. The sum is 64 bits wide,
    // so a huge length cannot wrap past the test.
    if (uint64_t{length} + 24 > m_ctl.inputSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->SetSecurityDescriptor(in + 24, length); });
}

api::status_t CFileSystemNtfs::OnGetObjectId() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetObjectId");
    // On an older volume the request succeeds while the output and the returned count are left
    // untouched.
    if (m_ntfsVersion < kNtfs3) return api::OK;
    uint64_t offset = 0, read = 0;
    const api::status_t st =
        m_ctl.record->ReadAttribute(0x40, nullptr, 0, nullptr, &offset, m_ctl.output, m_ctl.outputSize, &read);
    if (st) return API_ERR(m_log, st);
    *m_ctl.returned = read;
    return api::OK;
}

// An object id lives in two places, the volume's index and the file's own attribute. The index
// entry goes first, because its key has to be read from the attribute before that is deleted.
api::status_t CFileSystemNtfs::OnDeleteObjectId() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnDeleteObjectId");
    if (m_ntfsVersion < kNtfs3 || !m_objId) return api::OK;
    CFileRecord* record = m_ctl.record;
    const uint8_t* h = record->FindAttribute(nullptr, nullptr, 0x40, nullptr, 0, nullptr, nullptr);
    if (!h) return api::OK;
    uint32_t length = 0;
    // The key is the first 16 bytes of the value. A shorter or nonresident value gives no key, so
    // the index is left alone, but the attribute is still deleted.
    if (const uint8_t* value = ResidentValue(h, &length); value && length >= 16) {
        // Only this file's entry goes: a duplicate id listed for another file stays.
        uint8_t id[16];
        std::memcpy(id, value, 16);
        // A file reference has the record number in the low 48 bits and the sequence number in the
        // top 16: record 0x25 with sequence 3 gives 0x0003000000000025.
        const uint64_t reference =
            uint64_t{record->GetNumber()} | uint64_t{NtfsGet16(record->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
        (void)m_objId->Remove(id, reference);
    }
    return NtfsCtlChange(this, m_ctl, [](CFileRecord* r) { return r->DeleteAttribute(0x40, nullptr, 0, nullptr); });
}

api::status_t CFileSystemNtfs::OnSetObjectId() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetObjectId");
    if (m_ntfsVersion < kNtfs3) return api::OK;
    // The nested request overwrites the context: keep what this one needs.
    const void* input = m_ctl.input;
    const uint64_t inputSize = m_ctl.inputSize;
    CFileRecord* record = m_ctl.record;
    CFileRecord* parent = NtfsCtlParentRecord(m_ctl);
    uint64_t* returned = m_ctl.returned;
    uint64_t nested = 0;
    // The nested request gets just the first 16 bytes of this input and a count of its own. It
    // must succeed before anything is written here.
    if (api::status_t st = IoControl(87, input, 16, nullptr, 0, &nested)) return API_ERR(m_log, st);
    const auto* value = static_cast<const uint8_t*>(input) + 16;
    const uint64_t length = inputSize - 16;
    // NtfsCtlChange would take m_ctl, which no longer describes this request, so the write and the
    // flush run in a plain update on the saved record and parent.
    const api::status_t st = NtfsInUpdate(this, [&]() -> api::status_t {
        uint64_t offset = 0, written = 0;
        if (api::status_t s = record->WriteAttribute(0x40, nullptr, 0, nullptr, &offset, value, length, 0, &written, false))
            return s;
        return record->Flush(parent, 0);
    });
    *returned = 0;
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CFileSystemNtfs::OnGetReparsePoint() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetReparsePoint");
    const uint64_t zero = 0;
    const uint8_t* h = m_ctl.record->FindAttribute(nullptr, nullptr, 0xC0, nullptr, 0, &zero, nullptr);
    if (!h) return api::OK;
    const uint64_t length = h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    // The read is cut to the smaller of the two sizes. With a value of 200 bytes and an output of
    // 64, 64 bytes come back with ERR_MOREDATA; the full size is not reported.
    const uint64_t wanted = m_ctl.outputSize < length ? m_ctl.outputSize : length;
    uint64_t offset = 0, read = 0;
    if (api::status_t st = m_ctl.record->ReadAttribute(0xC0, nullptr, 0, nullptr, &offset, m_ctl.output, wanted, &read))
        return API_ERR(m_log, st);
    *m_ctl.returned = read;
    return read < length ? api::ERR_MOREDATA : api::OK;
}

api::status_t CFileSystemNtfs::OnSetCompression() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetCompression");
    const uint8_t* in = In(m_ctl);
    // Any nonzero state counts as 1.
    const uint32_t state = NtfsGet32(in + 16) ? 1 : 0;
    const uint64_t options = NtfsGet64(in + 20);
    const uint64_t pointer = NtfsGet64(in + 28);
    // An in-process address (see the head of this file).
    auto* sink = (options & kSinkOption) ? reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(pointer)) : nullptr;
    // Only one of sink and breakFlag can be set, since both come from the same address and the
    // option bit picks its meaning.
    const auto* breakFlag = (options & kSinkOption) ? nullptr : reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(pointer));
    api::status_t st;
    // The casts are unchecked, so the kind has to decide first. A directory passes the options,
    // sink and break flag on to the tree walk; a file uses the state alone.
    if (m_ctl.object->GetKind() == FS_KIND_DIR)
        st = static_cast<CDirNtfs*>(m_ctl.object)->CompressTree(state, static_cast<uint32_t>(options), sink, breakFlag, true);
    else
        st = static_cast<CFileNtfs*>(m_ctl.object)->SetCompressed(state);
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CFileSystemNtfs::OnGetSparse() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetSparse");
    // An older volume gets an error here, while missing or short standard information on a newer
    // one reads as not sparse.
    if (m_ntfsVersion < kNtfs3) return API_ERR(m_log, api::ERR_NOTRECOGNIZED);
    uint32_t length = 0;
    const uint8_t* si = m_ctl.record->StandardInfo(&length);
    NtfsPut32(Out(m_ctl), si && length >= 48 && (NtfsGet32(si + NTFS_SI_ATTRIBUTES) & kSparseAttribute) ? 1 : 0);
    *m_ctl.returned = 4;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnSetSparse() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetSparse");
    if (m_ntfsVersion < kNtfs3) return API_ERR(m_log, api::ERR_NOTRECOGNIZED);
    const uint8_t* in = In(m_ctl);
    const uint64_t options = NtfsGet64(in + 16);
    const uint64_t pointer = NtfsGet64(in + 24);
    // An in-process address (see the head of this file).
    auto* sink = (options & kSinkOption) ? reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(pointer)) : nullptr;
    const auto* breakFlag = (options & kSinkOption) ? nullptr : reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(pointer));
    uint8_t* out = Out(m_ctl);
    // The count is zeroed up front, so after a failure the output reads 0 clusters or bytes
    // released, never a stale number; the returned count is set only on success.
    NtfsPut32(out, 0);
    uint32_t released = 0;
    api::status_t st;
    if (m_ctl.object->GetKind() == FS_KIND_DIR)
        st = static_cast<CDirNtfs*>(m_ctl.object)->SparseTree(static_cast<uint32_t>(options), sink, breakFlag, true, &released);
    else
        st = static_cast<CFileNtfs*>(m_ctl.object)->MakeSparse(sink, &released);
    if (st) return API_ERR(m_log, st);
    NtfsPut32(out, released);
    *m_ctl.returned = 4;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnSetShortName() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetShortName");
    const uint8_t* in = In(m_ctl);
    const uint32_t bytes = NtfsGet16(in + 16);
    const uint8_t encoding = in[18];
    // The byte count is at 16, the encoding at 18 and the name starts unaligned at 19. Encodings 1
    // and 2 are accepted, and protected records may not be renamed.
    if (encoding == 0 || encoding > 2 || m_ctl.inputSize < 19ull + bytes || IsProtectedRecord(m_ctl.record->GetNumber()))
        return API_ERR(m_log, api::ERR_INVALIDARG);
    CUStr name(m_memMgr);
    // Assign takes a length in characters: 16 bytes are 16 units in UTF-8 but 8 in the two-byte
    // encoding, where an odd last byte is dropped.
    const uint64_t characters = encoding == api::ENC_UTF8 ? bytes : bytes / 2;
    if (api::status_t st = name.Assign(encoding, in + 19, static_cast<int64_t>(characters), GetStringManager()))
        return API_ERR(m_log, st);
    auto* dir = static_cast<CDirNtfs*>(m_ctl.parent);
    CDirNtfs* opened = nullptr;
    // A request may come without a parent directory. One opened here is also closed here, after
    // the rename and whatever its result; one that came with the request stays open.
    if (!dir) {
        if (m_ctl.record->OpenParentDir(&opened) != api::OK || !opened) return API_ERR(m_log, api::ERR_INVALIDARG);
        dir = opened;
    }
    const api::status_t st = dir->SetShortName(m_ctl.object, name.GetBuffer(), name.GetLength());
    if (opened && m_root) (void)m_root->CloseDir(opened);
    return st ? API_ERR(m_log, st) : api::OK;
}

} // namespace VORN
