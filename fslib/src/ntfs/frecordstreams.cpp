// Named streams, attribute descriptors, raw records, created attributes and
// caller-placed clusters of a file record.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Reports the attributes and named streams of a file record as packed entries and carries changes
// back into it. The listing methods walk the headers with NextAttribute and keep adding to the
// needed size after the buffer is full. ListAttributes writes 48-byte descriptors and SetStreams
// reads the same layout. Stream calls turn the name into UTF-16 and pass it to the attribute
// routines with type 0x80. A header changed in place needs its holding record and the file marked
// dirty, and m_data's own header kept in step.
constexpr uint32_t kDescriptor = 48;
constexpr uint16_t kEncrypted = 0x4000;

// Bit 0 is set for types outside the listed six, bit 1 for encrypted ones. Unnamed or named data
// (0x80) with flags 0x4000 gives 1 + 2 = 3, while a file name (0x30) without flags gives 0.
uint16_t DescriptorKind(uint32_t type, uint16_t flags) {
    const bool plain = type == 0x10 || type == 0x20 || type == 0x30 || type == 0x90 || type == 0xA0 || type == 0xB0;
    return static_cast<uint16_t>((plain ? 0 : 1) + ((flags & kEncrypted) ? 2 : 0));
}

// The caller must have kDescriptor + nameBytes writable at e, and must pass a nonzero nameBytes
// only when the name lies inside the header, because the name offset is used here without a check.
void PutDescriptor(uint8_t* e, const uint8_t* h, uint32_t nameBytes) {
    // Bytes 18 to 23, and 40 to 47 for a resident attribute, are not written below, so this
    // clearing gives them their value.
    std::memset(e, 0, kDescriptor);
    const uint16_t flags = NtfsGet16(h + NTFS_AH_FLAGS);
    // The entry length is also the distance to the next entry. A name of 5 units gives 48 + 10 =
    // 58, so entries carry no padding and may start at any even offset.
    NtfsPut32(e, kDescriptor + nameBytes);
    NtfsPut32(e + 4, nameBytes);
    NtfsPut32(e + 8, NtfsGet32(h));
    NtfsPut16(e + 12, flags);
    NtfsPut16(e + 14, DescriptorKind(NtfsGet32(h), flags));
    NtfsPut16(e + 16, NtfsGet16(h + NTFS_AH_INSTANCE));
    if (h[NTFS_AH_NONRESIDENT]) {
        NtfsPut64(e + 24, NtfsGet64(h + NTFS_AH_INIT_SIZE));
        NtfsPut64(e + 32, NtfsGet64(h + NTFS_AH_DATA_SIZE));
        // A compressed or sparse attribute occupies fewer clusters than its mapped range, and the
        // total allocated field, where the header has one, tells the real number of bytes.
        NtfsPut64(e + 40, NtfsHasTotalAllocated(h) ? NtfsGet64(h + NTFS_AH_TOTAL_ALLOCATED)
                                                   : NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE));
    } else {
        NtfsPut64(e + 24, NtfsGet32(h + NTFS_AH_VALUE_LENGTH));
        NtfsPut64(e + 32, NtfsGet32(h + NTFS_AH_VALUE_LENGTH));
    }
    if (nameBytes) std::memcpy(e + kDescriptor, h + NtfsGet16(h + NTFS_AH_NAME_OFFSET), nameBytes);
}

} // namespace

// A buffer that is null or too small still returns OK. The caller learns of the shortage by
// comparing *needed with size, and can call first with no buffer to get the size.
api::status_t CFileRecord::ListAttributes(uint8_t* buffer, uint64_t size, uint64_t* needed) {
    *needed = 0;
    uint8_t* last = nullptr;
    auto add = [&](const uint8_t* h) {
        const uint32_t nameBytes = NtfsNameInside(h) ? 2u * h[NTFS_AH_NAME_LENGTH] : 0;
        const uint64_t at = *needed;
        *needed += kDescriptor + nameBytes;
        // The needed size never shrinks, so after one entry fails to fit no later one is written
        // and the output is an unbroken run. With size 100 and entries of 48 and 58 bytes, the
        // second would end at 106 and is left out.
        if (buffer && *needed <= size) {
            PutDescriptor(buffer + at, h, nameBytes);
            last = buffer + at;
        }
    };
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = NextAttribute(nullptr, &cursor); h; h = NextAttribute(h, &cursor)) {
        // A nonresident attribute split over several headers has its sizes in the segment that
        // starts at VCN 0. Later segments are passed over so that it is listed once.
        if (h[NTFS_AH_NONRESIDENT] && NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
        add(h);
        if (NtfsGet32(h) == 0x10 && m_list && m_list->GetAttribute()->GetHeader()) {
            // The list itself follows the standard information.
            const uint8_t* l = m_list->GetAttribute()->GetHeader();
            const uint64_t at = *needed;
            *needed += kDescriptor;
            if (buffer && *needed <= size) {
                PutDescriptor(buffer + at, l, 0);
                // Clears the encrypted bit that DescriptorKind could have added for the list's
                // flags.
                NtfsPut16(buffer + at + 14, 0);
                last = buffer + at;
            }
        }
    }
    // A zero length marks the end of the chain. It goes to the last entry written, not the last
    // one counted, so a short buffer is terminated too.
    if (last) NtfsPut32(last, 0);
    return api::OK;
}

// Type, name and instance locate the attribute, and the flags are what gets changed. An entry
// without a match is passed over, and a malformed one ends the walk with OK, leaving earlier
// changes in place.
api::status_t CFileRecord::SetStreams(const uint8_t* entries, uint64_t size) {
    if (!entries) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The subtraction cannot wrap, since the length check below keeps at from passing size.
    for (uint64_t at = 0; size - at >= kDescriptor;) {
        const uint8_t* e = entries + at;
        const uint32_t length = NtfsGet32(e), nameBytes = NtfsGet32(e + 4);
        // Length is compared with kDescriptor before the subtraction on the right, which would
        // otherwise wrap for short entries and let a huge nameBytes through.
        if (length == 0 || length > size - at || length < kDescriptor || nameBytes > length - kDescriptor) break;
        uint16_t name[255];
        // An attribute name holds at most 255 units. The cut keeps the copy inside name.
        const uint32_t units = nameBytes / 2 > 255 ? 255 : nameBytes / 2;
        for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(e + kDescriptor + 2 * i);
        const uint32_t type = NtfsGet32(e + 8);
        const uint16_t flags = NtfsGet16(e + 12), instance = NtfsGet16(e + 16);
        uint8_t* h = FindAttribute(nullptr, nullptr, type, units ? name : nullptr, units, nullptr, &instance);
        if (h && NtfsGet16(h + NTFS_AH_FLAGS) != flags) {
            NtfsPut16(h + NTFS_AH_FLAGS, flags);
            // The header may sit in a subrecord instead of the base record, so the record that
            // really holds it must be marked for writing.
            if (CMftRecord* holder = Holder(h)) holder->SetDirty();
            // m_data keeps a header of its own for the unnamed data. Without this second write the
            // two would carry different flags.
            if (type == 0x80 && units == 0 && m_data && m_data->GetHeader())
                NtfsPut16(m_data->GetHeader() + NTFS_AH_FLAGS, flags);
            MarkDirty();
        }
        at += length;
    }
    return api::OK;
}

// Names come out as UTF-16 strings, each followed by a zero unit. For "ab" and "xyz" the need is 6
// + 8 = 14 bytes; a buffer of 10 receives "ab" and the call returns ERR_MOREDATA. Without a buffer
// the result is OK and just the size is reported.
api::status_t CFileRecord::ListStreamNames(void* buffer, uint64_t size, uint64_t* needed, uint8_t* encoding) {
    *needed = 0;
    if (encoding) *encoding = 2;
    auto* out = static_cast<uint8_t*>(buffer);
    api::status_t st = api::OK;
    const uint8_t* cursor = nullptr;
    for (const uint8_t* h = NextAttribute(nullptr, &cursor); h; h = NextAttribute(h, &cursor)) {
        if (NtfsGet32(h) != 0x80 || h[NTFS_AH_NAME_LENGTH] == 0 || !NtfsNameInside(h)) continue;
        if (h[NTFS_AH_NONRESIDENT] && NtfsGet64(h + NTFS_AH_LOWEST_VCN) != 0) continue;
        const uint32_t bytes = 2u * h[NTFS_AH_NAME_LENGTH];
        // The two extra bytes are the terminator. Once st has changed, nothing more is copied, but
        // the count goes on.
        if (st == api::OK && out && *needed + bytes + 2 <= size) {
            std::memcpy(out + *needed, h + NtfsGet16(h + NTFS_AH_NAME_OFFSET), bytes);
            out[*needed + bytes] = out[*needed + bytes + 1] = 0;
        } else if (out) {
            st = api::ERR_MOREDATA;
        }
        *needed += bytes + 2;
    }
    return st;
}

// A name that cannot be converted returns with *read already zero and the stream untouched.
api::status_t CFileRecord::ReadStream(uint8_t encoding, const void* name, uint64_t nameLength, uint64_t* offset,
                                      void* buffer, uint64_t length, uint64_t* read) {
    api::ILog* log = GetLog();
    *read = 0;
    CUStr n(m_memMgr);
    if (api::status_t st = n.Assign(encoding, name, static_cast<int64_t>(nameLength), m_volume->GetStringManager()))
        return API_ERR(log, st);
    if (log) log->Print(api::LOG_T, 6, "ReadStream %s", m_volume->NameToText(n.GetBuffer(), n.GetLength(), nullptr));
    return ReadAttribute(0x80, n.GetBuffer(), n.GetLength(), nullptr, offset, buffer, length, read);
}

// The name is converted before the update begins, so the early return leaves no update open.
api::status_t CFileRecord::WriteStream(uint8_t encoding, const void* name, uint64_t nameLength, uint64_t* offset,
                                       const void* data, uint64_t length, uint64_t* written) {
    api::ILog* log = GetLog();
    *written = 0;
    CUStr n(m_memMgr);
    if (api::status_t st = n.Assign(encoding, name, static_cast<int64_t>(nameLength), m_volume->GetStringManager()))
        return API_ERR(log, st);
    (void)m_volume->BeginUpdate();
    // The status is held until EndUpdate has run, so a failed write closes the update as well.
    const api::status_t st =
        WriteAttribute(0x80, n.GetBuffer(), n.GetLength(), nullptr, offset, data, length, 0, written, false);
    (void)m_volume->EndUpdate();
    return st;
}

api::status_t CFileRecord::DeleteStream(uint8_t encoding, const void* name, uint64_t nameLength) {
    api::ILog* log = GetLog();
    // An empty name would address the unnamed data, the file's main content, which must not be
    // deleted through this call.
    if (!name || nameLength == 0) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr n(m_memMgr);
    if (api::status_t st = n.Assign(encoding, name, static_cast<int64_t>(nameLength), m_volume->GetStringManager()))
        return API_ERR(log, st);
    (void)m_volume->BeginUpdate();
    const api::status_t st = DeleteAttribute(0x80, n.GetBuffer(), n.GetLength(), nullptr);
    (void)m_volume->EndUpdate();
    return st;
}

// The attribute is emptied and saved first, and then its type decides what else must change. An
// unnamed 0xC0 sets the reparse bit in the standard information. A named 0x100 makes the unnamed
// data nonresident, and if its name is $EFS the file and its data are marked encrypted too.
api::status_t CFileRecord::CreateAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength, uint16_t flags) {
    CAttribute* a = nullptr;
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, nullptr, true, flags)) return st;
    if (api::status_t st = a->SetAllocatedSize(0, 0, false)) return st;
    if (NtfsGet16(a->GetHeader() + NTFS_AH_FLAGS) != flags) {
        NtfsPut16(a->GetHeader() + NTFS_AH_FLAGS, flags);
        a->MarkDirty();
    }
    if (api::status_t st = a->Save(this)) return st;
    uint32_t siLength = 0;
    const uint8_t* si = StandardInfo(&siLength);
    // The value is copied out at once, so nothing depends on si after SetStandardInfo starts to
    // change the record. Without standard information the bits start from 0.
    const uint32_t attributes = si ? NtfsGet32(si + NTFS_SI_ATTRIBUTES) : 0;
    if (type == 0xC0 && nameLength == 0) {
        // The old bits are kept: 0x20 becomes 0x420.
        const uint32_t v = attributes | 0x400;
        NtfsStandardInfoUpdate u;
        u.attributes = &v;
        return SetStandardInfo(u);
    }
    if (type != 0x100 || nameLength == 0) return api::OK;
    static const uint16_t kEfs[] = {'$', 'E', 'F', 'S'};
    // The length test comes first so that the comparison of 8 bytes, 4 units, stays inside name.
    if (nameLength == 4 && std::memcmp(name, kEfs, 8) == 0) {
        const uint32_t v = attributes | 0x4000;
        NtfsStandardInfoUpdate u;
        u.attributes = &v;
        if (api::status_t st = SetStandardInfo(u)) return st;
        // A file without unnamed data, such as a directory, has no header to flag here.
        if (uint8_t* d = FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr)) {
            NtfsPut16(d + NTFS_AH_FLAGS, NtfsGet16(d + NTFS_AH_FLAGS) | kEncrypted);
            if (CMftRecord* holder = Holder(d)) holder->SetDirty();
            if (m_data && m_data->GetHeader())
                NtfsPut16(m_data->GetHeader() + NTFS_AH_FLAGS, NtfsGet16(m_data->GetHeader() + NTFS_AH_FLAGS) | kEncrypted);
            MarkDirty();
        }
    }
    CAttribute* data = nullptr;
    // Failure to open is taken as having no unnamed data, and the new attribute still counts as
    // created.
    if (OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false) != api::OK) return api::OK;
    if (api::status_t st = data->MakeNonResident(true)) return st;
    return data->Save(this);
}

// The input is a header with the extent count and starting VCN, followed by extents that each
// begin with the VCN where they end. The attribute is first set to the starting size, then the
// extents are added behind it. With 4096-byte clusters, start VCN 2 and last end VCN 10, it grows
// from 8192 to 40960 bytes.
api::status_t CFileRecord::SetExtentsEx(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                        const uint16_t* instance, const uint8_t* extents, uint64_t size) {
    api::ILog* log = GetLog();
    if (!extents || size < NTFS_RP_HEADER) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t count = NtfsGet32(extents), startVcn = NtfsGet32(extents + 4);
    const uint8_t shift = m_volume->GetClusterShift();
    // Widened before the shift, because a VCN of 0x200000 with shift 12 already needs 34 bits.
    const uint64_t start = uint64_t{startVcn} << shift;
    if (api::status_t st = SetAttributeSize(type, name, nameLength, instance, start, nullptr, nullptr)) return st;
    // A count of zero therefore just sets the size to the start, and count - 1 below cannot wrap.
    if (count == 0) return api::OK;
    // Dividing the room instead of multiplying the count avoids an overflow with a huge count.
    if ((size - NTFS_RP_HEADER) / NTFS_RP_EXTENT < count) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t end = uint64_t{NtfsGet32(extents + NTFS_RP_HEADER + NTFS_RP_EXTENT * (count - 1))} << shift;
    if (end < start) return API_ERR(log, api::ERR_INVALIDARG);
    if (end == start) return api::OK;
    CAttribute* a = nullptr;
    // The attribute may be created only when no instance was given, since an instance names one
    // that exists.
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, instance, instance == nullptr)) return st;
    if (log)
        log->Print(api::LOG_D1, 8, "SetExtentsEx %x. d=%llx n=%llx, AttributeList \"%s\"", GetNumber(),
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), m_list ? "yes" : "no");
    api::status_t st = a->SetExtents(extents, size);
    if (st == api::OK) st = a->Save(this);
    // Standard information tracks the sizes of the unnamed data alone, so named streams and other
    // types skip this.
    if (st == api::OK && type == 0x80 && nameLength == 0) {
        uint64_t allocated = a->GetTotalAllocated();
        NtfsStandardInfoUpdate u;
        u.dataSize = &end;
        u.allocatedSize = &allocated;
        st = SetStandardInfo(u);
    }
    // Keeps a half-applied extent change from being picked up as something to save later.
    if (st != api::OK) a->ClearDirty();
    return st;
}

// A user break is not treated as a failure of the work done so far: the clusters already moved are
// saved and flushed, and then ERR_USERBREAK is returned. Other move errors return before the save.
api::status_t CFileRecord::MoveAttributeClusters(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                                 const uint16_t* instance, uint32_t vcn, uint32_t target,
                                                 uint32_t count, api::IMessage* sink) {
    if (count == 0) return api::OK;
    CAttribute* a = nullptr;
    if (OpenAttribute(&a, type, name, nameLength, instance, false) != api::OK) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // A resident value lives in the record and has no clusters to move.
    if (a->IsResident()) return api::OK;
    api::status_t st = a->MoveClusters(vcn, target, count, sink, nullptr, 0, false);
    if (st != api::OK && st != api::ERR_USERBREAK) return st;
    // Save has to come before Flush, as it brings the new mapping into the file's records that
    // Flush then writes. An error from either replaces the break status.
    if (api::status_t s = a->Save(this)) return s;
    if (api::status_t s = Flush(nullptr, 0)) return s;
    return st;
}

// The output is three 32-bit fields (record number, record count, record size), the base record
// and then the subrecords. The count includes subrecords that did not fit, while *length covers
// copied bytes, so with ERR_MOREDATA the caller can work out the size for a second call.
api::status_t CFileRecord::GetRawRecords(uint8_t* buffer, uint64_t size, uint64_t* length) {
    api::ILog* log = GetLog();
    *length = 0;
    const uint32_t recordSize = m_volume->GetRecordSize();
    if (!buffer || size < 12) return API_ERR(log, api::ERR_INVALIDARG);
    NtfsPut32(buffer, GetNumber());
    // Stays 0 on the early returns below and is replaced at the end once the count is known.
    NtfsPut32(buffer + 4, 0);
    NtfsPut32(buffer + 8, recordSize);
    *length = 12;
    if (size < 12 + uint64_t{recordSize}) return api::ERR_MOREDATA;
    std::memcpy(buffer + 12, m_base.GetBuffer(), recordSize);
    uint32_t count = 1;
    *length += recordSize;
    api::status_t st = api::OK;
    if (m_list) {
        if (api::status_t s = LoadSubrecords()) return s;
        // Ascending record numbers.
        uint32_t previous = GetNumber();
        // Each pass picks the smallest number above the previous one, which sorts without extra
        // memory. The first pass has no lower bound, so subrecords numbered below the base are
        // found too: base 40 with 52, 30 and 45 gives 30, 45, 52.
        bool first = true;
        for (;;) {
            CMftRecord* next = nullptr;
            for (uint32_t i = 0; i < m_subrecordCount; ++i) {
                CMftRecord* r = m_subrecords[i];
                // The base record is already in the output. The bound also drops a number that
                // occurs twice.
                if (r->GetNumber() == GetNumber() || (!first && r->GetNumber() <= previous)) continue;
                if (!next || r->GetNumber() < next->GetNumber()) next = r;
            }
            if (!next) break;
            first = false;
            previous = next->GetNumber();
            ++count;
            if (*length + recordSize <= size) {
                std::memcpy(buffer + *length, next->GetBuffer(), recordSize);
                *length += recordSize;
            } else {
                st = api::ERR_MOREDATA;
            }
        }
    }
    NtfsPut32(buffer + 4, count);
    return st;
}

} // namespace VORN
