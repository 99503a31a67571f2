// Per-object control requests on attributes: caller-chosen extents, cluster
// moves, the stream list, stream reads, writes, creation, deletion and
// sizes, and the raw records of the file.
//
// Code 67 carries a progress sink as a raw address in its input, as the
// control interface defines; control requests come only from code in the
// same process, never from file or peer data (the fuzz target leaves that
// field at zero).
#include <cstring>
#include "api/trace.h"
#include "ctlselector.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsdir.h"

namespace VORN {

namespace {

const uint8_t* In(const CFileSystemNtfs::ControlRequest& r) { return static_cast<const uint8_t*>(r.input); }
uint8_t* Out(const CFileSystemNtfs::ControlRequest& r) { return static_cast<uint8_t*>(r.output); }

} // namespace

// Gives an attribute the extents listed by the caller. The whole list is checked before the change
// starts, so a refused list leaves the file as it was.
api::status_t CFileSystemNtfs::OnSetRetrievalPointers() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetRetrievalPointers");
    const uint8_t* in = In(m_ctl);
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{20, 16, 24, 26, 28};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kIndexRoot, false, &sel)) return st;
    const uint64_t at = NtfsGet16(in + 18);
    // The count and the starting VCN are read from the list's first bytes, so those must lie
    // inside the input before the count can be used to size the rest.
    if (m_ctl.inputSize < at + 16) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint8_t* list = in + at;
    const uint32_t count = NtfsGet32(list);
    // The product is 64 bits wide: a count of 0x10000000 times 16 would come to 0 in 32 bits and
    // pass.
    if (m_ctl.inputSize < at + 16ull * count) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Only free clusters may become the file's: mapping clusters another
    // file holds would cross-link the two.
    uint32_t previous = NtfsGet32(list + 4);
    // Each entry gives the VCN where its extent ends and the LCN where it starts, so lengths are
    // differences: from VCN 0, entries ending at 8 and 20 are 8 and 12 clusters long.
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = NtfsGet32(list + NTFS_RP_HEADER + NTFS_RP_EXTENT * i);
        const uint32_t lcn = NtfsGet32(list + NTFS_RP_HEADER + NTFS_RP_EXTENT * i + 4);
        // The end must grow strictly, or next - previous would be zero or wrap.
        if (next <= previous) return API_ERR(m_log, api::ERR_INVALIDARG);
        // A sparse extent occupies no clusters, so neither the volume's limit nor the bitmap
        // applies to it.
        if (lcn != CRunList::SPARSE_LCN &&
            (uint64_t{lcn} + (next - previous) >= m_totalClusters || !m_clusterBitmap->IsFree(lcn, next - previous)))
            return API_ERR(m_log, api::ERR_INVALIDARG);
        previous = next;
    }
    const uint64_t listSize = m_ctl.inputSize - at;
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->SetExtentsEx(sel.type, sel.Name(), sel.units, sel.Instance(), list, listSize); });
}

api::status_t CFileSystemNtfs::OnMoveFile() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnMoveFile");
    const uint8_t* in = In(m_ctl);
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{20, 16, 24, -1, 48};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kIndexRoot, true, &sel)) return st;
    const uint32_t vcn = NtfsGet32(in + 28), target = NtfsGet32(in + 32), count = NtfsGet32(in + 36);
    // An in-process address (see the head of this file).
    auto* sink = reinterpret_cast<api::IMessage*>(static_cast<uintptr_t>(NtfsGet64(in + 40)));
    // The sum is 64 bits wide, so target and count cannot wrap. The target must be free before the
    // update begins.
    if (uint64_t{target} + count >= m_totalClusters || !m_clusterBitmap->IsFree(target, count))
        return API_ERR(m_log, api::ERR_INVALIDARG);
    CFileRecord* record = m_ctl.record;
    const api::status_t st = NtfsInUpdate(this, [&] {
        return record->MoveAttributeClusters(sel.type, sel.Name(), sel.units, sel.Instance(), vcn, target, count, sink);
    });
    if (st) return API_ERR(m_log, st);
    // The output is optional: without one, or with less than 4 bytes, the move is still done and
    // the returned count is left alone.
    if (m_ctl.output && m_ctl.outputSize >= 4) {
        NtfsPut32(Out(m_ctl), 0);
        *m_ctl.returned = 4;
    }
    return api::OK;
}

api::status_t CFileSystemNtfs::OnGetStreams() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetStreams");
    uint64_t needed = 0;
    // The needed size is reported even when the list does not fit, so the returned count can
    // exceed the output size. The caller uses it to size its next attempt.
    if (api::status_t st = m_ctl.record->ListAttributes(Out(m_ctl), m_ctl.outputSize, &needed)) return API_ERR(m_log, st);
    *m_ctl.returned = needed;
    return needed > m_ctl.outputSize ? api::ERR_MOREDATA : api::OK;
}

api::status_t CFileSystemNtfs::OnSetStreams() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetStreams");
    // The stream entries start after the first 16 bytes and run to the end of the input, which
    // must therefore be at least 16 bytes long.
    const uint8_t* entries = In(m_ctl) + 16;
    const uint64_t size = m_ctl.inputSize - 16;
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->SetStreams(entries, size); });
}

api::status_t CFileSystemNtfs::OnReadStream() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnReadStream");
    const uint8_t* in = In(m_ctl);
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{24, 28, 32, 34, 36};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kNone, false, &sel)) return st;
    uint64_t offset = NtfsGet64(in + 16), read = 0;
    api::status_t st;
    CAttrList* list = m_ctl.record->GetAttrList();
    // The unnamed attribute list is read through its own object, as in OnGetRetrievalPointers. The
    // name length is taken straight from offset 28, the second number of kLayout; under 2 bytes
    // there is not one whole UTF-16 unit, so no name.
    if (sel.type == 0x20 && NtfsGet16(in + 28) < 2 && list)
        st = list->GetAttribute()->Read(&offset, m_ctl.output, m_ctl.outputSize, &read);
    else
        st = m_ctl.record->ReadAttribute(sel.type, sel.Name(), sel.units, sel.Instance(), &offset, m_ctl.output,
                                         m_ctl.outputSize, &read);
    if (st) return API_ERR(m_log, st);
    *m_ctl.returned = read;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnWriteStream() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnWriteStream");
    const uint8_t* in = In(m_ctl);
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{24, 28, 32, 34, 36};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kNone, false, &sel)) return st;
    // The payload's offset is a 16-bit field, and the payload runs from there to the end of the
    // input. An offset equal to the input size is allowed and means a write of no bytes.
    const uint64_t dataAt = NtfsGet16(in + 30);
    if (dataAt > m_ctl.inputSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    CFileRecord* record = m_ctl.record;
    CFileRecord* parent = NtfsCtlParentRecord(m_ctl);
    uint64_t offset = NtfsGet64(in + 16), written = 0;
    // The written count is needed after the update, so the write and the flush are spelled out
    // here. Both run in one update, and a failed write skips the flush.
    const api::status_t st = NtfsInUpdate(this, [&]() -> api::status_t {
        if (api::status_t s = record->WriteAttribute(sel.type, sel.Name(), sel.units, sel.Instance(), &offset,
                                                     in + dataAt, m_ctl.inputSize - dataAt, 0, &written, false))
            return s;
        return record->Flush(parent, 0);
    });
    if (st) return API_ERR(m_log, st);
    // The count is given out only after the whole update succeeded, so a failed flush does not
    // report bytes as written.
    NtfsPut64(Out(m_ctl), written);
    *m_ctl.returned = 8;
    return api::OK;
}

api::status_t CFileSystemNtfs::OnCreateStream() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnCreateStream");
    const uint8_t* in = In(m_ctl);
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{16, 20, -1, -1, 28};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kNone, false, &sel)) return st;
    // A stream needs a type: type 0 names no attribute.
    if (!sel.explicitType) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The flags are passed on as they are; this handler does not check them.
    const uint16_t flags = NtfsGet16(in + 24);
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->CreateAttribute(sel.type, sel.Name(), sel.units, flags); });
}

api::status_t CFileSystemNtfs::OnDeleteStream() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnDeleteStream");
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{16, 20, 24, 26, 28};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kNone, false, &sel)) return st;
    // Type and name can be shared, as by a file's several unnamed file name attributes, so the
    // selector's instance goes along to tell them apart.
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->DeleteAttribute(sel.type, sel.Name(), sel.units, sel.Instance()); });
}

api::status_t CFileSystemNtfs::OnSetStreamSize() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnSetStreamSize");
    const uint8_t* in = In(m_ctl);
    NtfsCtlSelector sel;
    static constexpr NtfsCtlSelectorLayout kLayout{32, 36, 40, 42, 44};
    if (api::status_t st = NtfsReadSelector(this, m_ctl, kLayout, NtfsCtlDefault::kNone, false, &sel)) return st;
    // The input has the valid length first and the size second, while SetAttributeSize takes the
    // size first. Swapping them would still compile only in part, so mind the order when changing
    // either side.
    const uint64_t valid = NtfsGet64(in + 16), size = NtfsGet64(in + 24);
    return NtfsCtlChange(this, m_ctl, [&](CFileRecord* r) { return r->SetAttributeSize(sel.type, sel.Name(), sel.units, sel.Instance(), size, &valid, nullptr); });
}

api::status_t CFileSystemNtfs::OnGetRawRecord() {
    if (m_log) m_log->Print(api::LOG_T, 6, "ioctl:OnGetRawRecord");
    uint64_t length = 0;
    // The length is handed out before the status is looked at, so the caller receives both, and
    // the status goes back as it is without being logged as an error.
    const api::status_t st = m_ctl.record->GetRawRecords(Out(m_ctl), m_ctl.outputSize, &length);
    *m_ctl.returned = length;
    return st;
}

} // namespace VORN
