// What only an NTFS target keeps: named streams and reparse data written as
// attributes, security descriptors, compression and sparse state, and the
// extras of a directory that existed already. Driven through the target's
// control codes.
#include <algorithm>
#include <cstring>
#include "api/memory.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "ite/scanrecords.h"

namespace ite {

namespace {

// Carries properties to the target by packing binary input buffers for the control codes of its
// file system. Each buffer begins with the object's handle, followed by fields at fixed offsets. A
// stream is created first, then either written at once from bytes at hand, or given its size and
// filled through the shared buffer m_work, unless it is left to the copy list. Because m_work also
// receives stream lists and security input, its content lasts only until the next such step.
constexpr uint64_t STREAM_RECORD = 36;  // the write record up to its name
// Without copyWhole, a stream of this size or more gets only its creation and size here.
constexpr uint64_t RESIDENT_STREAM_MAX = 4096;

// The handle is the object's address, so the object must stay alive throughout the control call.
uint64_t Handle(VORN::CFSObject* o) { return reinterpret_cast<uint64_t>(o); }

// Copies bytes rather than storing through a cast pointer, so the offset needs no alignment. The
// caller keeps the offset plus the value's size inside the buffer.
template <class T> void Put(uint8_t* p, uint64_t at, T v) { std::memcpy(p + at, &v, sizeof v); }

// The record of control codes 125 and 127: object, stream, data offset.
uint64_t StreamRecord(uint8_t* p, VORN::CFSObject* o, uint32_t type, uint16_t nameBytes, const uint8_t* name) {
    // Rounds up to 8 so that the data starts aligned: a name of 10 bytes gives 46, rounded to 48,
    // and no name gives 40.
    const uint64_t header = (STREAM_RECORD + nameBytes + 7) & ~uint64_t(7);
    std::memset(p, 0, header);
    Put<uint64_t>(p, 0, Handle(o));
    Put<uint32_t>(p, 24, type);
    Put<uint16_t>(p, 28, nameBytes);
    Put<uint16_t>(p, 30, static_cast<uint16_t>(header));
    if (nameBytes) std::memcpy(p + STREAM_RECORD, name, nameBytes);
    return header;
}

// Search state for MatchStream: type and name go in, the two flags come out. The name is borrowed
// and must outlive the listing.
struct StreamMatch {
    uint32_t type;
    uint16_t nameBytes;
    const uint8_t* name;
    bool found;
    bool nonResident;
};

api::status_t MatchStream(void* context, const StreamEntry& e) {
    auto* m = static_cast<StreamMatch*>(context);
    // Once a match is found, later entries are passed over, so nonResident describes the first
    // match.
    if (m->found || e.type != m->type || e.nameBytes != m->nameBytes) return api::OK;
    if (m->nameBytes && std::memcmp(e.name, m->name, m->nameBytes) != 0) return api::OK;
    m->found = true;
    m->nonResident = (e.info & STREAM_INFO_NONRESIDENT) != 0;
    return api::OK;
}

} // namespace

api::status_t UFileTree::NtfsControl(uint64_t code, VORN::CFSObject* object, const uint32_t* value) {
    // The volume's layouts: set compression takes the state at 16 and zero
    // options and pointer (36 bytes); set sparse takes zero options and
    // pointer (32 bytes) and answers the clusters it released (4 bytes).
    uint8_t in[36] = {};
    Put<uint64_t>(in, 0, Handle(object));
    // Handle and a zero word make 16 bytes; a 32-bit value at offset 16 makes 20.
    uint64_t inBytes = 16;
    if (code == NTCTL_SET_COMPRESSION) inBytes = 36;
    else if (code == NTCTL_SET_SPARSE) inBytes = 32;
    else if (value) inBytes = 20;
    if (value) Put<uint32_t>(in, 16, *value);
    uint32_t answer = 0;
    // Only this code gets an output buffer; the count it returns is not used further.
    const bool answers = code == NTCTL_SET_SPARSE;
    uint64_t ret = 0;
    const api::status_t st =
        m_targetFs->IoControl(code, in, inBytes, answers ? &answer : nullptr, answers ? sizeof answer : 0, &ret);
    if (st != api::OK) return API_ERR_FMT(m_log, st, "control code %u", static_cast<unsigned>(code));
    return api::OK;
}

// Creates the stream, then takes its content from data if given, else from the source object, else
// from the runs, else zeros. Without copyWhole, only a small stream that the target holds inside
// its record is filled here.
api::status_t UFileTree::WriteAttribute(VORN::CFSObject* target, uint32_t type, uint16_t nameBytes, const uint8_t* name,
                                        uint16_t flags, uint64_t size, const uint8_t* data, const AttrRecord* runs,
                                        bool copyWhole, VORN::CFSObject* source) {
    uint8_t fields[28] = {};
    Put<uint32_t>(fields, 0, type);
    Put<uint16_t>(fields, 4, nameBytes);
    Put<uint16_t>(fields, 8, flags);
    api::status_t st = StreamControl(NTCTL_CREATE_STREAM, target, fields, 12, name, nameBytes);
    // A target that cannot create such a stream loses it without failing the whole creation.
    if (st == api::ERR_NOTSUPPORTED) return api::OK;
    if (st != api::OK) return API_ERR(m_log, st);
    // With the bytes at hand no size is set beforehand, since the write carries them all in one
    // buffer.
    if (data) return WriteStream(target, type, nameBytes, name, data, size);
    std::memset(fields, 0, sizeof fields);
    Put<uint64_t>(fields, 0, size);
    Put<uint64_t>(fields, 8, size);
    Put<uint32_t>(fields, 16, type);
    Put<uint16_t>(fields, 20, nameBytes);
    st = StreamControl(NTCTL_SET_STREAM_SIZE, target, fields, 28, name, nameBytes);
    if (st != api::OK && st != api::ERR_NOTSUPPORTED) return API_ERR(m_log, st);
    // With neither runs nor a source object there is nothing to read from, so the stream keeps
    // just its size.
    if (!runs && !source) return api::OK;
    if (!copyWhole) {
        // A larger stream, or one the target keeps outside the record, goes by the copy list.
        if (size >= RESIDENT_STREAM_MAX) return api::OK;
        const uint64_t in[2] = {Handle(target), 0};
        uint64_t used = 0;
        st = m_targetFs->IoControl(NTCTL_LIST_STREAMS, in, sizeof in, m_work, m_workSize, &used);
        // The listing reports the space it needs in used, so one retry with a larger buffer
        // follows.
        if (st == api::ERR_MOREDATA && used > m_workSize) {
            st = GrowWork(used);
            if (st == api::OK) st = m_targetFs->IoControl(NTCTL_LIST_STREAMS, in, sizeof in, m_work, m_workSize, &used);
        }
        if (st != api::OK) return API_ERR(m_log, st);
        if (used == 0) return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "empty stream list");
        StreamMatch m{type, nameBytes, name, false, false};
        // After this check the list is no longer needed, so m_work may be overwritten with the
        // stream's content.
        if (ReadStreamList(m_work, std::min(used, m_workSize), MatchStream, &m) != api::OK || !m.found || m.nonResident)
            return api::OK;
    }
    const uint64_t cs = m_clusterSize ? m_clusterSize : 512;
    // Rounds up to whole clusters: 5000 bytes with 4096-byte clusters ask for 8192.
    if (size > m_workSize) {
        st = GrowWork((size + cs - 1) / cs * cs);
        if (st != api::OK) return st;
    }
    if (source && m_fs) {
        uint8_t record[STREAM_RECORD + 520];
        // At the limit of 512 name bytes the rounded header is 552, which fits the 556 bytes of
        // record.
        if (nameBytes > 512) return API_ERR(m_log, api::ERR_NAMETOOLONG);
        const uint64_t header = StreamRecord(record, source, type, nameBytes, name);
        uint64_t got = 0;
        st = m_fs->IoControl(NTCTL_READ_STREAM, record, header, m_work, size, &got);
        if (st != api::OK) return API_ERR(m_log, st);
    } else if (runs && m_sourceDevice && RunListOf(runs) && RunListOf(runs)[0]) {
        st = ReadByRuns(1, 0, size, runs, m_work, nullptr);
        if (st != api::OK) return st;
    } else {
        // No source and no runs means the content reads as zeros; the buffer must be cleared
        // because it holds earlier data.
        std::memset(m_work, 0, size);
    }
    return WriteStream(target, type, nameBytes, name, m_work, size);
}

api::status_t UFileTree::StreamControl(uint64_t code, VORN::CFSObject* target, const uint8_t* fields,
                                       uint64_t fieldBytes, const uint8_t* name, uint16_t nameBytes) {
    api::CMemBlock in(m_mm);
    // The 16 bytes are the handle and a zero word; the caller's fields follow, then the name
    // directly behind them. For creation, with 12 field bytes, the name starts at 28.
    const uint64_t size = 16 + fieldBytes + nameBytes;
    if (!in.Alloc(size, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* p = static_cast<uint8_t*>(in.Get());
    Put<uint64_t>(p, 0, Handle(target));
    std::memcpy(p + 16, fields, fieldBytes);
    if (nameBytes) std::memcpy(p + 16 + fieldBytes, name, nameBytes);
    uint64_t ret = 0;
    // The status is passed on unlogged, because WriteAttribute accepts ERR_NOTSUPPORTED as a
    // normal answer.
    return m_targetFs->IoControl(code, p, size, nullptr, 0, &ret);
}

api::status_t UFileTree::WriteStream(VORN::CFSObject* target, uint32_t type, uint16_t nameBytes, const uint8_t* name,
                                     const uint8_t* data, uint64_t size) {
    // Must match the header length StreamRecord computes, as the data is placed right behind it.
    const uint64_t header = (STREAM_RECORD + nameBytes + 7) & ~uint64_t(7);
    api::CMemBlock in(m_mm);
    if (!in.Alloc(header + size, 0)) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* p = static_cast<uint8_t*>(in.Get());
    StreamRecord(p, target, type, nameBytes, name);
    if (size) std::memcpy(p + header, data, size);
    uint64_t ret = 0;
    const api::status_t st = m_targetFs->IoControl(NTCTL_WRITE_STREAM, p, header + size, nullptr, 0, &ret);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::CopyNtfsStreams(FileLink* link, VORN::CFSObject* target, VORN::CFSObject* source,
                                         AttrRecord* first) {
    FileInfo* fi = link->info;
    // On a mounted target, or when no data is kept, streams with runs above the resident limit are
    // copied in full here instead of being left to the copy list.
    const bool whole = (m_createFlags & (CF_TARGET_MOUNTED | CF_NO_KEPT_DATA)) != 0;
    for (AttrRecord* r = first; r; r = r->next) {
        api::status_t st = api::OK;
        if (r->tag == FATR_STM_RES) {
            // u32 data length, u32 type, u16 flags, u16 name units with the terminator, name, data.
            const uint8_t* p = r->Payload();
            uint32_t length = 0, type = 0;
            uint16_t flags = 0, units = 0;
            std::memcpy(&length, p, 4);
            std::memcpy(&type, p + 4, 4);
            std::memcpy(&flags, p + 8, 2);
            std::memcpy(&units, p + 10, 2);
            // The stored count includes the terminator, the control codes want bytes without it: 5
            // units give 8 bytes. The data position below still skips all 5 units, so it starts at
            // 12 + 10 = 22.
            const uint16_t nameBytes = static_cast<uint16_t>(units ? (units - 1) * 2 : 0);
            st = WriteAttribute(target, type, nameBytes, p + 12, flags, length, p + 12 + uint64_t(units) * 2, nullptr,
                                false, nullptr);
        } else if (r->tag == FATR_STM_EXT) {
            // u64 size, u32 type, u16 flags, u16 name units with the terminator, name, run list.
            const uint8_t* p = r->Payload();
            uint64_t size = 0;
            uint32_t type = 0;
            uint16_t flags = 0, units = 0;
            std::memcpy(&size, p, 8);
            std::memcpy(&type, p + 8, 4);
            std::memcpy(&flags, p + 12, 2);
            std::memcpy(&units, p + 14, 2);
            const uint16_t nameBytes = static_cast<uint16_t>(units ? (units - 1) * 2 : 0);
            const RunWord* rl = RunListOf(r);
            const bool hasRuns = rl && rl[0];
            if (hasRuns && size > m_residentLimit) {
                st = WriteAttribute(target, type, nameBytes, p + 16, flags, size, nullptr, r, whole, nullptr);
            } else if (hasRuns) {
                st = WriteAttribute(target, type, nameBytes, p + 16, flags, size, GetRunTailData(fi, r, size), nullptr,
                                    false, nullptr);
            } else {
                // Kept in the record on the source: read through the source volume.
                VORN::CFSObject* from = source;
                // The caller may pass no source object; one is then opened by file id, but only if
                // there is content to read.
                if (!from && m_fs && size) {
                    uint64_t id = fi->id;
                    st = m_fs->OpenById(&id, 0, nullptr, &from);
                    if (st != api::OK || !from) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
                }
                st = WriteAttribute(target, type, nameBytes, p + 16, flags, size, nullptr, r, true, from);
                if (from != source) (void)from->Flush(1);
            }
        }
        if (st != api::OK) return st;
    }
    return api::OK;
}

api::status_t UFileTree::SetSecurityDescriptor(FileLink* link, VORN::CFSObject* target) {
    AttrRecord* r = nullptr;
    for (AttrRecord* a = link->info->attrs; a && !r; a = a->next)
        if (a->tag == FATR_SECURITY) r = a;
    if (!r) return api::OK;
    AttrRecord* desc = nullptr;
    // The attribute holds a pointer to another record with the descriptor: id, length, then the
    // bytes. A null pointer means there is none to set.
    std::memcpy(&desc, r->Payload(), sizeof desc);
    if (!desc) return api::OK;
    uint32_t id = 0, length = 0;
    std::memcpy(&id, desc->Payload(), 4);
    std::memcpy(&length, desc->Payload() + 4, 4);
    // Input is a 24-byte head plus the descriptor. Only the head is cleared, as the copy fills the
    // rest.
    api::status_t st = GrowWork(24 + uint64_t(length));
    if (st == api::OK) {
        std::memset(m_work, 0, 24);
        Put<uint64_t>(m_work, 0, Handle(target));
        Put<uint32_t>(m_work, 16, id);
        Put<uint32_t>(m_work, 20, length);
        std::memcpy(m_work + 24, desc->Payload() + 8, length);
        uint64_t ret = 0;
        st = m_targetFs->IoControl(NTCTL_SET_SECURITY, m_work, 24 + uint64_t(length), nullptr, 0, &ret);
    }
    // A mounted target may refuse the descriptor without ending the creation; otherwise the
    // failure is returned.
    if (st != api::OK && !(m_createFlags & CF_TARGET_MOUNTED)) return API_ERR(m_log, st);
    return api::OK;
}

bool UFileTree::WantsSecurity(const FileInfo* fi) const {
    // Both the creation flags and the target's capabilities can rule this out before the
    // attributes are searched.
    if ((m_createFlags & CF_NO_SECURITY) || !(m_targetCaps & 0x100)) return false;
    for (const AttrRecord* a = fi->attrs; a; a = a->next)
        if (a->tag == FATR_SECURITY) return true;
    return false;
}

api::status_t UFileTree::CopyDirExtras(FileLink* link, VORN::CFSObject* target, const VORN::FSObjectInfo* existing) {
    FileInfo* fi = link->info;
    // Remembers which target object this directory became; an id set earlier is kept.
    if (!link->comparedId) link->comparedId = target->GetId();
    api::status_t st = api::OK;
    if (WantsSecurity(fi)) {
        st = SetSecurityDescriptor(link, target);
        if (st != api::OK) return st;
    }
    if (m_targetCaps & 0x10) {
        st = CopyEas(link, target);
        if (st != api::OK) return st;
    }
    const AttrRecord* rp = nullptr;
    for (const AttrRecord* a = fi->attrs; a && !rp; a = a->next)
        if (a->tag == FATR_RPOINT) rp = a;
    // Writing the directory's own reparse data ends the work here, so the removal below is reached
    // only when none was written.
    if (rp && (m_targetCaps & 0x20)) {
        uint32_t length = 0;
        std::memcpy(&length, rp->Payload(), 4);
        return WriteAttribute(target, STREAM_TYPE_REPARSE, 0, nullptr, 0, length, rp->Payload() + 4, nullptr, false,
                              nullptr);
    }
    // The directory found on the target was a link but the source brings no reparse data to write,
    // so the old data is deleted and the directory stops pointing elsewhere.
    if (existing && (existing->attributes & FA_LINK)) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "delete SymLink ReparsePoint");
        const uint32_t type = STREAM_TYPE_REPARSE;
        return NtfsControl(NTCTL_DELETE_STREAM, target, &type);
    }
    return api::OK;
}

} // namespace ite
