// exFAT control codes: the table of minimum buffer sizes, the dispatcher
// and the handlers of volume facts, dirty state, objects, trim and sieve.
#include <cstring>
#include "api/trace.h"
#include "fslib/dostime.h"
#include "fslib/exfatdir.h"

namespace VORN {

namespace {

// One accepted control code with its smallest input and output sizes in bytes. When object is set,
// the input starts with an 8-byte object handle.
struct CtlCode {
    uint64_t code;
    uint32_t input;
    uint32_t output;
    bool object;
};
// IoControl checks these sizes before any handler runs, and the handlers read fixed offsets on the
// strength of them. Code 99, for instance, reads 4 bytes at offset 16 and so needs 20. Raise the
// entry when a handler starts to read or write further.
constexpr CtlCode kCodes[] = {
    {1, 0, 8, false},   {10, 4, 8, false},  {11, 0, 4, false},   {12, 0, 8, false},  {13, 0, 8, false},
    {14, 8, 4, false},  {16, 0, 4, false},  {17, 0, 0, false},   {18, 0, 0, false},  {21, 0, 192, false},
    {38, 0, 0, false},  {44, 40, 24, false}, {51, 32, 16, true}, {73, 16, 32, true}, {75, 48, 0, true},
    {89, 16, 32, true}, {91, 24, 0, true},  {95, 16, 4, true},   {99, 20, 0, true},
};

// Anything that is not a directory is cast to a file, so the kind must be checked beforehand, as
// OnObject does.
ExFatObjectState& StateOf(CFSObject* o) {
    return o->GetKind() == FS_KIND_DIR ? static_cast<CDirExFat*>(o)->State() : static_cast<CFileExFat*>(o)->State();
}

} // namespace

// Looks the code up, checks both buffers against the table, resolves the object handle if the code
// takes one, and only then dispatches. Zero sizes in the table mean that the buffer is optional or
// unused, and its handler must cope with null.
api::status_t CFileSystemExFat::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                          uint64_t outputSize, uint64_t* returned) {
    uint64_t local = 0;
    // Handlers store the byte count without a null test, so a caller that passes no pointer gets a
    // local one.
    uint64_t* ret = returned ? returned : &local;
    *ret = 0;
    const CtlCode* c = nullptr;
    for (const CtlCode& k : kCodes)
        if (k.code == code) c = &k;
    if (!c) {
        if (m_log) m_log->Print(api::LOG_W, 0, "CFileSystemExFat::IoControl: I/O code %zu is not implemented", size_t(code));
        return api::ERR_NOTSUPPORTED;
    }
    if (c->input && (!input || inputSize < c->input)) {
        if (m_log)
            m_log->Print(api::LOG_T, 6, "CFileSystemExFat::IoControl(%zu): input buffer 0x%zx is too small", size_t(code),
                         size_t(inputSize));
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (c->output) {
        if (!output) {
            if (m_log) m_log->Print(api::LOG_T, 6, "CFileSystemExFat::IoControl(%zu): output buffer required", size_t(code));
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        if (outputSize < c->output) {
            if (m_log)
                m_log->Print(api::LOG_T, 6, "CFileSystemExFat::IoControl(%zu): output buffer %zu is too small to return any data",
                             size_t(code), size_t(outputSize));
            return api::ERR_BUFFERTOOSMALL;
        }
    }
    const uint8_t* in = static_cast<const uint8_t*>(input);
    uint8_t* out = static_cast<uint8_t*>(output);
    CFSObject* object = nullptr;
    if (c->object) {
        uint64_t handle = 0;
        // Every object code in the table asks for at least 16 input bytes, so the handle is
        // present whenever this point is reached.
        if (inputSize > 15) std::memcpy(&handle, in, 8);
        // A handle is only compared with the open objects, never followed first.
        void* p = reinterpret_cast<void*>(uintptr_t(handle));
        if (!handle || !IsOpenObject(p)) {
            if (m_log)
                m_log->Print(api::LOG_T, 6, "CFileSystemExFat::IoControl(%zu): invalid object handle %p", size_t(code), p);
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        object = static_cast<CFSObject*>(p);
    }
    switch (code) {
    case 1:
        ExPut64(out, FS_TYPE_EXFAT);
        *ret = 8;
        return api::OK;
    case 10:
        return OnGetVolumeBitmap(in, inputSize, out, outputSize, ret);
    case 11:
        out[0] = m_revMajor;
        out[1] = m_revMinor;
        out[2] = out[3] = 0;
        *ret = 4;
        return api::OK;
    case 12:
        ExPut64(out, m_volumeBytes);
        *ret = 8;
        return api::OK;
    case 13: {
        // The table sets no minimum input here, so a missing or short buffer means index 0, the
        // first cluster of the heap.
        const uint32_t index = (in && inputSize >= 4) ? ExGet32(in) : 0;
        if (index >= m_clusterCount) return API_ERR(m_log, api::ERR_INVALIDARG);
        // The caller's index counts from 0, while cluster numbers start at 2.
        ExPut64(out, ClusterOffset(index + 2));
        *ret = 8;
        return api::OK;
    }
    case 14: {
        // The reverse of code 13: a device byte offset becomes a zero-based cluster index. With
        // 512-byte sectors, a heap at sector 4096 and 8 sectors per cluster, byte 2101248 is
        // sector 4104, which gives index 1.
        const uint64_t sector = ExGet64(in) >> m_sectorShift;
        if (sector < m_heapOffset) return API_ERR(m_log, api::ERR_INVALIDARG);
        const uint64_t index = (sector - m_heapOffset) >> m_spcShift;
        if (index >= m_clusterCount || index == 0xFFFFFFFE) return API_ERR(m_log, api::ERR_INVALIDARG);
        ExPut32(out, uint32_t(index));
        *ret = 4;
        return api::OK;
    }
    case 16:
        ExPut32(out, (m_volFlags & EXFAT_FLAG_DIRTY) ? 1 : 0);
        *ret = 4;
        return api::OK;
    case 17:
    case 18: {
        const bool set = code == 17;
        // Code 17 sets the dirty flag and 18 clears it. Asking for the state the volume is already
        // in is refused, even before the read-only test.
        if (bool(m_volFlags & EXFAT_FLAG_DIRTY) == set) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
        m_volFlags = set ? uint8_t(m_volFlags | EXFAT_FLAG_DIRTY) : uint8_t(m_volFlags & ~EXFAT_FLAG_DIRTY);
        m_flags |= EXFAT_VF_BOOT_CHANGED;
        if (api::status_t st = WriteVolumeFlags()) return API_ERR(m_log, st);
        return api::OK;
    }
    case 21:
        return OnGetVolumeInfo(out, ret);
    case 38:
        // Both buffers are optional for this code. A null pointer is passed on with size 0, so the
        // handler can decide from the sizes alone.
        return OnFsSieve(in, in ? inputSize : 0, out, out ? outputSize : 0, ret);
    case 44:
        return OnTrimRange(in, out, ret);
    default:
        // The table has already rejected unknown codes, so what arrives here is one of the object
        // codes, with object set.
        return OnObject(code, object, in, inputSize, out, outputSize, ret);
    }
}

// Output is the first cluster index, the number of clusters from there to the end, then the bitmap
// bytes. One bit stands for one cluster.
api::status_t CFileSystemExFat::OnGetVolumeBitmap(const void* input, uint64_t, void* output, uint64_t outputSize,
                                                  uint64_t* ret) {
    const uint32_t asked = ExGet32(static_cast<const uint8_t*>(input));
    if (asked > m_clusterCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The table guarantees the 8-byte header, but with exactly that size there is no room for a
    // single bitmap byte.
    if (outputSize == 8) return api::ERR_BUFFERTOOSMALL;
    // Rounded down to a multiple of 8 so that the copy starts on a whole bitmap byte. The caller
    // must use the returned index, not the one it asked for.
    const uint32_t first = asked & ~7u;
    uint8_t* out = static_cast<uint8_t*>(output);
    ExPut32(out, first);
    ExPut32(out + 4, m_clusterCount - first);
    // With 100 clusters and 21 asked, first is 16 and 13 - 2 = 11 bytes are wanted. A 16-byte
    // buffer has room for 8 of them, so 16 bytes are returned with ERR_MOREDATA, and the caller
    // can go on from index 80.
    const uint64_t wanted = (uint64_t(m_clusterCount) + 7) / 8 - first / 8;
    const uint64_t room = outputSize - 8;
    const uint64_t n = wanted < room ? wanted : room;
    if (n) {
        if (api::status_t st = m_bitmap->GetBits(out + 8, first / 8, n)) return API_ERR(m_log, st);
    }
    *ret = 8 + n;
    return n == wanted ? api::OK : api::ERR_MOREDATA;
}

api::status_t CFileSystemExFat::OnGetVolumeInfo(void* output, uint64_t* ret) {
    FsVolumeInformation* vi = static_cast<FsVolumeInformation*>(output);
    // Clearing the whole structure keeps stale memory out of the fields not set below, and leaves
    // the label empty if the ignored call writes nothing.
    std::memset(vi, 0, sizeof(*vi));
    std::memcpy(vi->fsName, "exFAT", 6);
    (void)GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 1, vi->label, sizeof(vi->label), nullptr,
                        nullptr);
    // Ends the text even if the label filled its buffer.
    vi->label[127] = 0;
    vi->volumeId = m_serial;
    // The size of the whole cluster heap, since no file can hold more clusters than the volume
    // has.
    vi->maxFileSize = uint64_t(m_clusterCount) << m_clusterShift;
    vi->maxFileSize2 = 0x7FFFFFF8;
    vi->maxNameLength = 255;
    vi->flags = 7 | (IsReadOnly() ? FS_VOLINFO_READONLY : 0) | ((m_volFlags & EXFAT_FLAG_DIRTY) ? FS_VOLINFO_NOT_CLEAN : 0);
    *ret = sizeof(*vi);
    return api::OK;
}

// Runs the codes that act on one open file or directory. Facts and changes go through the object's
// entries in its parent directory; the root has no parent, so it is answered separately where a
// code supports it.
api::status_t CFileSystemExFat::OnObject(uint64_t code, CFSObject* object, const uint8_t* in, uint64_t,
                                         uint8_t* out, uint64_t outputSize, uint64_t* ret) {
    const uint8_t kind = object->GetKind();
    if (kind != FS_KIND_DIR && kind != FS_KIND_FILE) return API_ERR(m_log, api::ERR_INVALIDARG);
    CDirExFat* parent = static_cast<CDirExFat*>(object->GetParentDir());
    const bool isRoot = object == m_root;
    // The low 32 bits of the id are the byte offset of the file entry within the parent directory.
    const uint64_t offset = object->GetId() & 0xFFFFFFFF;
    ExFatObjectState& s = StateOf(object);
    uint8_t *fe = nullptr, *se = nullptr;
    // Points fe at the file entry and se at the stream entry, 32 bytes later. Handlers that may
    // turn out to have nothing to do call it with false to compare, and again with true once a
    // change is certain, so a request that changes nothing marks nothing dirty.
    auto entries = [&](bool dirty) -> api::status_t {
        if (!parent) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (api::status_t st = parent->GetEntry(offset, dirty, &fe)) return API_ERR(m_log, st);
        if (api::status_t st = parent->GetEntry(offset + 32, dirty, &se)) return API_ERR(m_log, st);
        return api::OK;
    };
    switch (code) {
    case 51: {
        if (ExGet16(in + 16) || ExGet32(in + 20)) return API_ERR(m_log, api::ERR_INVALIDARG);
        // An empty run list may simply not have been loaded yet, so it is loaded here on demand.
        // The root is left out because it has no parent.
        if (parent && !s.runs.GetCount()) {
            api::status_t st = kind == FS_KIND_DIR ? static_cast<CDirExFat*>(object)->Load()
                                                   : static_cast<CFileExFat*>(object)->LoadRuns();
            if (st) return st;
        }
        const uint32_t start = ExGet32(in + 28);
        *ret = 16;
        ExPut32(out, 0);
        ExPut32(out + 4, start);
        // The 16-byte minimum holds an 8-byte header and one pair, and each further 8 bytes hold
        // another: 32 bytes make 3 pairs.
        const uint64_t pairs = (outputSize - 16) / 8 + 1;
        uint64_t index = 0;
        // A start beyond the mapped clusters is no error; the count stays 0.
        if (!s.runs.FindIndex(start, &index)) return api::OK;
        uint32_t count = 0;
        uint32_t end = start;
        for (uint64_t i = index; i < s.runs.GetCount(); ++i) {
            uint32_t vcn = 0, lcn = 0, len = 0;
            s.runs.GetRun(i, &vcn, &lcn, &len);
            // Tested before the pair is stored, so the pairs already written remain usable and the
            // caller can continue from the last end.
            if (count == pairs) return api::ERR_MOREDATA;
            // The first run is cut to begin at start. For a run at file cluster 10, volume cluster
            // 50, length 8 and start 12, the end is 12 + 6 = 18 and the stored position is 50 + 2
            // - 2 = 50. The final 2 makes it zero-based, as codes 13 and 14 count.
            const uint32_t from = i == index ? start : vcn;
            end = from + (len - (from - vcn));
            ExPut32(out + 8 + 8 * count, end);
            ExPut32(out + 12 + 8 * count, lcn + (from - vcn) - 2);
            ++count;
            ExPut32(out, count);
            // The first pair is already counted in the initial 16.
            if (count > 1) *ret += 8;
        }
        return api::OK;
    }
    case 73: {
        if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetTimes");
        if (api::status_t st = entries(false)) return st;
        ExPut64(out, DosTimeToNtTime(ExGet32(fe + EXFAT_FE_CREATE), fe[EXFAT_FE_CREATE_10MS], fe[EXFAT_FE_CREATE_UTC], 0));
        ExPut64(out + 8, DosTimeToNtTime(ExGet32(fe + EXFAT_FE_MODIFY), fe[EXFAT_FE_MODIFY_10MS], fe[EXFAT_FE_MODIFY_UTC], 0));
        // This slot is always zero; code 75 likewise ignores the matching input field at offset
        // 32.
        ExPut64(out + 16, 0);
        // exFAT keeps no 10 ms part for the access time, hence the 0 here and the null pointer
        // when code 75 stores it.
        ExPut64(out + 24, DosTimeToNtTime(ExGet32(fe + EXFAT_FE_ACCESS), 0, fe[EXFAT_FE_ACCESS_UTC], 0));
        *ret = 32;
        return api::OK;
    }
    case 75: {
        if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetTimes");
        if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
        if (api::status_t st = entries(true)) return st;
        uint8_t tenMs = 0;
        ExPut32(fe + EXFAT_FE_CREATE, NtTimeToDosTime(ExGet64(in + 16), 0, &tenMs));
        fe[EXFAT_FE_CREATE_10MS] = tenMs;
        ExPut32(fe + EXFAT_FE_MODIFY, NtTimeToDosTime(ExGet64(in + 24), 0, &tenMs));
        fe[EXFAT_FE_MODIFY_10MS] = tenMs;
        ExPut32(fe + EXFAT_FE_ACCESS, NtTimeToDosTime(ExGet64(in + 40), 0, nullptr));
        // In exFAT the top bit says that the UTC offset is valid, and the remaining bits give an
        // offset of zero.
        fe[EXFAT_FE_CREATE_UTC] = fe[EXFAT_FE_MODIFY_UTC] = fe[EXFAT_FE_ACCESS_UTC] = 0x80;
        // The checksum covers the entries just changed, so without this step the set would no
        // longer match its stored checksum.
        return parent->StoreChecksum(offset);
    }
    case 89: {
        if (parent) {
            if (api::status_t st = entries(false)) return st;
            const uint64_t length = ExGet64(se + EXFAT_SE_LENGTH);
            // The allocated size is the length rounded up to whole clusters: with 4096-byte
            // clusters, 5000 gives 8192.
            ExPut64(out, (length + m_clusterSize - 1) & ~uint64_t(m_clusterSize - 1));
            ExPut64(out + 8, length);
            ExPut64(out + 16, ExGet64(se + EXFAT_SE_VALID));
        } else if (isRoot) {
            // The root has no stream entry to read, so its size comes from its run list and all
            // three sizes are equal.
            const uint64_t bytes = uint64_t(s.runs.GetEndVcn()) << m_clusterShift;
            ExPut64(out, bytes);
            ExPut64(out + 8, bytes);
            ExPut64(out + 16, bytes);
        } else {
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        ExPut64(out + 24, 0);
        *ret = 32;
        return api::OK;
    }
    case 91: {
        const uint64_t length = ExGet64(in + 16);
        if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetValidData %llx", (unsigned long long)length);
        if (kind != FS_KIND_FILE || !parent) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (api::status_t st = entries(false)) return st;
        // An unchanged value succeeds even on a read-only volume, because this test comes before
        // the write-protection test.
        if (length == ExGet64(se + EXFAT_SE_VALID)) return api::OK;
        // The valid length may go up or down but not past the file length.
        if (length > ExGet64(se + EXFAT_SE_LENGTH)) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
        if (api::status_t st = entries(true)) return st;
        ExPut64(se + EXFAT_SE_VALID, length);
        return parent->StoreChecksum(offset);
    }
    case 95: {
        if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetAttributes");
        if (parent) {
            if (api::status_t st = entries(false)) return st;
            ExPut32(out, ExGet16(fe + EXFAT_FE_ATTRIBUTES));
        } else if (isRoot) {
            ExPut32(out, 0x10);
        } else {
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        *ret = 4;
        return api::OK;
    }
    case 99: {
        if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetAttributes");
        if (!parent) return API_ERR(m_log, api::ERR_INVALIDARG);
        uint16_t attributes = uint16_t(ExGet32(in + 16));
        // The directory bit follows the object's real kind, whatever the caller sent, so a file
        // cannot be turned into a directory or the reverse.
        if (kind == FS_KIND_DIR) attributes |= 0x10;
        else attributes = uint16_t(attributes & ~0x10);
        if (api::status_t st = entries(false)) return st;
        if (attributes == ExGet16(fe + EXFAT_FE_ATTRIBUTES)) return api::OK;
        if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
        if (api::status_t st = entries(true)) return st;
        ExPut16(fe + EXFAT_FE_ATTRIBUTES, attributes);
        if (api::status_t st = parent->StoreChecksum(offset)) return API_ERR(m_log, st);
        return api::OK;
    }
    default:
        return api::ERR_NOTSUPPORTED;
    }
}

// Tells the device which free clusters in a byte range it may discard. The range is turned into
// zero-based cluster indexes, and free runs shorter than the caller's minimum are skipped.
api::status_t CFileSystemExFat::OnTrimRange(const uint8_t* in, uint8_t* out, uint64_t* ret) {
    const uint64_t start = ExGet64(in + 16), length = ExGet64(in + 24), minimum = ExGet64(in + 32);
    if (m_log) {
        m_log->Print(api::LOG_T, 6, "ioctl:OnTrimRange");
        m_log->Print(api::LOG_I, 4, "Trim: %llx, %llx, %llx", (unsigned long long)start, (unsigned long long)length,
                     (unsigned long long)minimum);
    }
    uint64_t minClusters = (minimum + m_clusterSize - 1) >> m_clusterShift;
    // At least 1, so that the run test in the loop fails for an empty run. A minimum of 5000 bytes
    // with 4096-byte clusters gives 2.
    if (!minClusters) minClusters = 1;
    // Set before the early returns below, so they report zero bytes trimmed.
    ExPut64(out + 8, 0);
    *ret = 24;
    const uint64_t heapEnd = m_heapBytes + (uint64_t(m_clusterCount) << m_clusterShift);
    // A length of ~0 means up to the end of the volume. A range that ends before the heap holds no
    // clusters and succeeds without work.
    if (length != ~0ull && start + length <= m_heapBytes) {
        if (m_log) m_log->Print(api::LOG_T, 6, "Trim out of range\n");
        return api::OK;
    }
    const uint64_t first = start <= m_heapBytes ? 0 : (start - m_heapBytes) >> m_clusterShift;
    uint64_t last = m_clusterCount - 1ull;
    if (length != ~0ull) {
        const uint64_t end = start + length < heapEnd ? start + length : heapEnd;
        // Here last is first the index after the range, then stepped back: 40960 bytes from the
        // heap start with 4096-byte clusters give 10, then 9.
        last = ((end - m_heapBytes) >> m_clusterShift);
        if (last) --last;
    }
    if (first > last || first >= m_clusterCount || last >= m_clusterCount) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Cleared so that finding it set after DiscardClusters tells of this request and not an
    // earlier one.
    m_flags &= ~EXFAT_VF_NO_DISCARD;
    uint64_t trimmed = 0;
    api::status_t answer = api::OK;
    uint64_t runStart = 0, runLength = 0;
    // Goes one step past last, where isFree is false without asking the bitmap. That extra step
    // closes a free run reaching the end of the range.
    for (uint64_t i = first; i <= last + 1; ++i) {
        const bool isFree = i <= last && m_bitmap->IsFree(i, 1);
        if (isFree) {
            if (!runLength) runStart = i;
            ++runLength;
            continue;
        }
        if (runLength >= minClusters) {
            // With a minimum of 2 and clusters 5 to 7 free, index 8 ends the run and this discards
            // 3 clusters from number 7.
            DiscardClusters(uint32_t(runStart + 2), uint32_t(runLength));
            if (m_flags & EXFAT_VF_NO_DISCARD) {
                answer = api::ERR_NOTSUPPORTED;
                break;
            }
            trimmed += runLength;
        }
        runLength = 0;
    }
    ExPut64(out + 8, trimmed << m_clusterShift);
    if (m_log) m_log->Print(api::LOG_I, 4, "Trim => %x, %llx bytes", answer, (unsigned long long)(trimmed << m_clusterShift));
    return answer;
}

// Breaks up free space by marking clusters used until no free run of runLength clusters is left,
// optionally collecting them in a file named $Sieve. With runLength 4 and indexes 0 to 9 free, it
// takes 3 and 7.
api::status_t CFileSystemExFat::OnFsSieve(const uint8_t* in, uint64_t inSize, uint8_t* out, uint64_t outSize,
                                          uint64_t* ret) {
    uint32_t runLength = 2;
    bool withFile = false;
    // Two input layouts: from 16 bytes on, the run length is at offset 8 and the file flag at 12;
    // from 8 to 15 bytes, the run length is at 0. Anything shorter uses the default of 2.
    if (inSize >= 16) {
        runLength = ExGet32(in + 8);
        withFile = ExGet32(in + 12) & 1;
    } else if (inSize >= 8) {
        runLength = ExGet32(in);
    }
    // A value of 1 would take every free cluster.
    if (runLength < 2) runLength = 2;
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    CFileExFat* file = nullptr;
    if (withFile) {
        static const uint16_t kName[] = {'$', 'S', 'i', 'e', 'v', 'e'};
        CFSObject* o = nullptr;
        if (api::status_t st = GetRootDir()->CreateSpecial(2, kName, 6, 0x81A4, 0, nullptr, &o)) return API_ERR(m_log, st);
        file = static_cast<CFileExFat*>(o);
    }
    uint64_t sieved = 0, count = 0;
    api::status_t st = api::OK;
    CRunList batch(m_memMgr, CRunList::NO_LIMIT);
    uint32_t batchBase = 0; // clusters of the file before this batch
    for (uint64_t i = 0; i < m_clusterCount && st == api::OK; ++i) {
        if (!m_bitmap->IsFree(i, 1)) {
            count = 0;
            continue;
        }
        if (++count < runLength) continue;
        count = 0;
        m_bitmap->MarkUsed(i, 1);
        ++sieved;
        if (!file) continue;
        // The nth cluster taken becomes file cluster n - 1, so the file's run list has no gaps.
        if (!file->State().runs.Add(uint32_t(sieved - 1), uint32_t(i + 2), 1)) st = API_ERR(m_log, api::ERR_NOMEMORY);
        if (st == api::OK && (sieved - batchBase) % 4096 == 0) {
            // The batch so far becomes the file's chain and size.
            st = WriteChain(batchBase, uint32_t(sieved), file->State().runs);
            batchBase = uint32_t(sieved);
        }
    }
    if (file) {
        // Writes what the loop left over: of 5000 clusters, 4096 went out in the loop and 904
        // remain.
        if (st == api::OK && sieved > batchBase) st = WriteChain(batchBase, uint32_t(sieved), file->State().runs);
        // The entry receives its first cluster and size only after the chain was written without
        // error.
        if (st == api::OK && sieved) {
            uint8_t *fe = nullptr, *se = nullptr;
            st = file->Entries(&fe, &se, true);
            if (st == api::OK) {
                uint32_t vcn = 0, lcn = 0, len = 0;
                file->State().runs.GetRun(0, &vcn, &lcn, &len);
                // The no-chain flag tells readers to treat the file as contiguous and ignore the
                // FAT, so it is valid for a single run only. Taken clusters lie at least runLength
                // apart, so more than one of them needs the chain.
                se[EXFAT_SE_FLAGS] = file->State().runs.GetCount() > 1 ? EXFAT_SF_ALLOC : (EXFAT_SF_ALLOC | EXFAT_SF_NOFATCHAIN);
                ExPut32(se + EXFAT_SE_FIRST, lcn);
                ExPut64(se + EXFAT_SE_LENGTH, sieved << m_clusterShift);
                ExPut64(se + EXFAT_SE_VALID, sieved << m_clusterShift);
                st = file->StreamChanged();
            }
        }
        (void)file->Flush(1);
    }
    // Flushed even after a failure, since bitmap bits may already have changed; an earlier error
    // takes precedence over this one.
    if (api::status_t s2 = Flush(0); s2 && !st) st = API_ERR(m_log, s2);
    if (out && outSize >= 8) {
        // The count is returned on failure as well, telling how many clusters were taken before
        // the stop.
        ExPut64(out, sieved);
        *ret = 8;
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "Sieved %x clusters", uint32_t(sieved));
    return st;
}

} // namespace VORN
