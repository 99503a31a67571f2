// The contents and extras of one created target object: size, space and
// (where it must go now) the data of a file, extended attributes, the
// resource fork and link text. Larger data is left to the copy list.
#include <algorithm>
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "growarray.h"
#include "ite/creation.h"
#include "ite/dedup.h"
#include "ite/filetree.h"

namespace ite {

namespace {

// Fills a newly created target object with its data, extended attributes, streams or fork, and
// link text. CreateFileData chooses for each file whether its bytes are written at once, queued
// through WriteSmallData, or only given space for the later copy. FST_DATA_COMPLETE records that
// the data needs no further copying, and FST_UNCOMPRESS that a compressed source still has to be
// unpacked. Bytes are fetched either raw by cluster runs or through the source file system, which
// decodes them. The copying methods share the one buffer m_work, so its contents don't survive a
// call to another of them.
constexpr uint32_t STREAM_DATA = 128;

// Returns whichever of the two tags comes first in the list; b = 0 means that a alone is searched.
AttrRecord* FirstOf(const FileInfo* fi, uint16_t a, uint16_t b = 0) {
    for (AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == a || (b && r->tag == b)) return r;
    return nullptr;
}

// Clamped to the file size, so the callers can count on V <= S.
uint64_t ValidSize(const FileInfo* fi) {
    AttrRecord* v = FirstOf(fi, FATR_VALID_SIZE);
    if (!v) return fi->size;
    uint64_t valid = 0;
    std::memcpy(&valid, v->Payload(), 8);
    return std::min(valid, fi->size);
}

uint64_t Handle(VORN::CFSObject* o) { return reinterpret_cast<uint64_t>(o); }

// Sum of a run chain's clusters, less a final sparse run.
uint64_t RunClusters(const AttrRecord* first) {
    // lastSparse falls back to 0 at each stored run, so just a sparse run at the very end is taken
    // off. Runs of 4, 12 sparse, 3 and 13 sparse clusters sum to 32 and return 19.
    uint64_t total = 0, lastSparse = 0;
    for (const AttrRecord* r = first; r; r = r->next) {
        if (r != first && r->tag != FATR_EXT_NEXT) break;
        const RunWord* rl = RunListOf(r);
        const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
        for (uint32_t i = 0; i < rl[0]; ++i) {
            total += runs[i].length;
            lastSparse = runs[i].first == SPARSE_RUN ? runs[i].length : 0;
        }
    }
    return total - lastSparse;
}

} // namespace

// The cases are tried in order: link, empty file, data held in the record, data in runs with a
// source device, mounted source, and last a mounted target without a device. Each one relies on
// the earlier ones having returned.
api::status_t UFileTree::CreateFileData(FileLink* link, VORN::CFile* target, VORN::CFSObject* source,
                                        bool* compressed) {
    FileInfo* fi = link->info;
    *compressed = false;
    const uint64_t S = fi->size, V = ValidSize(fi);
    api::status_t st;
    // A link stored as a file holds its text, written by CopyLinkData.
    if ((fi->attributes & FA_LINK) && FirstOf(fi, FATR_SLINK)) return api::OK;
    if (S == 0) {
        const uint64_t zero = 0;
        st = target->SetSize(&zero, nullptr, &zero);
        if (st != api::OK) return API_ERR(m_log, st);
        return api::OK;
    }
    // The payload is a 4-byte length followed by the bytes. The valid length is cut to that
    // length, so it can't exceed what the record holds.
    if (AttrRecord* res = FirstOf(fi, FATR_DATA_RES)) {
        uint32_t length = 0;
        std::memcpy(&length, res->Payload(), 4);
        return WriteSmallData(target, res->Payload() + 4, length, std::min<uint64_t>(V, length));
    }
    AttrRecord* runs = FirstOf(fi, FATR_DATA_EXT);
    // Compressed files of these two types can't go to another type as raw clusters, so the source
    // file system has to decode them.
    const bool decode = (fi->attributes & FA_COMPRESSED) && m_fsType != m_targetType &&
                        (m_fsType == FS_APFS || m_fsType == FS_BTRFS);
    // A snapshot: state bits set further down don't change the tests on W.
    const uint16_t W = fi->state;
    VORN::FsMapInfo map{};
    if (runs && m_sourceDevice) {
        const uint8_t* kept = GetRunTailData(fi, runs, S);
        if (kept && !(m_createFlags & CF_NO_KEPT_DATA)) {
            st = WriteSmallData(target, kept, S, V);
            // Set even if WriteSmallData just queued the bytes, since the queue then takes care of
            // them.
            if (st == api::OK) fi->state |= FST_DATA_COMPLETE;
            return st;
        }
        const bool sizesDiffer = S != V;
        // Small plain files are written right away. If S equals V the writes alone bring the file
        // to its size, so SetSize is needed only when they differ.
        if (!(W & (FST_ENCRYPTED | FST_COMPRESSED)) && !decode && V <= m_residentLimit) {
            if (sizesDiffer) {
                st = target->SetSize(&S, nullptr, &V);
                if (st != api::OK) return API_ERR(m_log, st);
            }
            if (V) {
                // V < S makes the copy read through the source file system instead of raw
                // clusters. With V = 0 there is nothing to copy and the size set above is enough.
                st = CopyFileContent(link, target, runs, V < S);
                if (st != api::OK) return st;
            }
            fi->state |= FST_DATA_COMPLETE;
            return api::OK;
        }
        // Three cases must be written now: data to decode, small unencrypted files that are
        // compressed, and targets that are mounted. The size is set before the complete check, so
        // a file whose data is already there still gets it.
        if (decode || (!(W & FST_ENCRYPTED) && V <= m_residentLimit) || (m_createFlags & CF_TARGET_MOUNTED)) {
            st = target->SetSize(&S, nullptr, &V);
            if (st != api::OK) return API_ERR(m_log, st);
            if (W & FST_DATA_COMPLETE) return api::OK;
            if (W & FST_DEDUPED) {
                // The clusters may be gone: the contents come from the dedup store.
                st = WriteDedupFileData(this, target, FirstOf(fi, FATR_BLOCKID), V);
                if (st != api::OK) return st;
                fi->state |= FST_DATA_COMPLETE;
                return api::OK;
            }
            st = CopyFileContent(link, target, runs, (W & FST_COMPRESSED) || decode || V < S);
            if (st != api::OK) return st;
            if (W & FST_ENCRYPTED) {
                // The raw copy wrote whole clusters: the size goes back, or the file is wrong.
                st = target->SetSize(&S, nullptr, &V);
                if (st != api::OK) return API_ERR(m_log, st);
            }
            fi->state |= FST_DATA_COMPLETE;
            return api::OK;
        }
        // Only the space now; the clusters come with the copy list.
        const uint64_t T = m_targetClusterSize ? m_targetClusterSize : 512;
        uint64_t amount = S;
        bool copyNow = false;
        // Between NTFS volumes of one cluster size compressed data is copied as it is.
        const bool ntfsPair = m_fsType == FS_NTFS && m_targetType == FS_NTFS;
        const bool keepCompressed = ntfsPair && (W & FST_COMPRESSED) && m_clusterSize == m_targetClusterSize;
        if (keepCompressed) {
            // Compression is switched on before space is allocated below, and amount then covers
            // the clusters the source chain uses rather than the full size.
            const uint32_t on = 1;
            st = NtfsControl(NTCTL_SET_COMPRESSION, target, &on);
            if (st != api::OK) return st;
            *compressed = true;
            amount = RunClusters(runs) * m_clusterSize;
        }
        if (ntfsPair && (W & FST_SPARSE)) {
            st = NtfsControl(NTCTL_SET_SPARSE, target, nullptr);
            if (st != api::OK) return st;
        }
        // The target gets plain data, so the space is the size rounded up to target clusters:
        // 10000 bytes with T = 4096 reserve 12288.
        if ((W & FST_COMPRESSED) && !keepCompressed) {
            fi->state |= FST_UNCOMPRESS;
            amount = (S + T - 1) / T * T;
            // The raw source clusters would not fit into that space, so nothing is reserved and
            // the file is copied decoded below.
            if (RunClusters(runs) * m_clusterSize > amount) {
                amount = 0;
                copyNow = true;
            }
        }
        if (!copyNow) {
            // Allocates stored runs one by one at their file offsets and leaves the holes
            // unallocated, so the target stays sparse.
            if ((W & FST_SPARSE) && (!(W & FST_COMPRESSED) || keepCompressed) && (m_targetCaps & 0x1)) {
                uint64_t offset = 0;
                for (const AttrRecord* r = runs; r; r = r->next) {
                    if (r != runs && r->tag != FATR_EXT_NEXT) break;
                    const RunWord* rl = RunListOf(r);
                    const auto* rr = reinterpret_cast<const RunEntry*>(rl + 1);
                    for (uint32_t i = 0; i < rl[0]; ++i) {
                        const uint64_t bytes = uint64_t(rr[i].length) * m_clusterSize;
                        if (rr[i].first != SPARSE_RUN) {
                            st = target->Allocate(&offset, &bytes, 1, &map);
                            // A target that can't preallocate is no error; the size is still set
                            // afterwards.
                            if (st != api::OK && st != api::ERR_NOTSUPPORTED) return API_ERR(m_log, st);
                        }
                        // Moves over holes as well, otherwise later runs would be allocated too
                        // early in the file.
                        offset += bytes;
                    }
                }
            } else {
                const uint64_t zero = 0;
                st = target->Allocate(&zero, &amount, 1, &map);
                if (st != api::OK && st != api::ERR_NOTSUPPORTED) return API_ERR(m_log, st);
            }
        }
        st = target->SetSize(&S, nullptr, &V);
        if (st != api::OK) return API_ERR(m_log, st);
        // Asked only after SetSize, when the target has the final size to decide by.
        if (!copyNow && V <= 4095 && m_targetType == FS_NTFS) {
            // A small file the target keeps in its record has no clusters to copy into.
            VORN::FSObjectInfo info;
            std::memset(&info, 0, sizeof info);
            st = target->GetInfo(&info);
            if (st != api::OK) return API_ERR(m_log, st);
            copyNow = (info.attributes & FA_RESIDENT_DATA) != 0;
        }
        if (copyNow) {
            st = CopyFileContent(link, target, runs, (W & FST_COMPRESSED) != 0);
            if (st != api::OK) return st;
            // The bytes written are already plain, so the request to unpack made above is
            // withdrawn.
            fi->state = static_cast<uint16_t>((fi->state | FST_DATA_COMPLETE) & ~FST_UNCOMPRESS);
        }
        return api::OK;
    }
    // Without runs or a source device the data comes through the opened source file. Its kind is
    // checked before the cast to CFile.
    if (m_createFlags & CF_SOURCE_MOUNTED) {
        st = target->SetSize(&S, nullptr, nullptr);
        if (st != api::OK) return API_ERR(m_log, st);
        if (W & FST_DATA_COMPLETE) return api::OK;
        if (!source || source->GetKind() != VORN::FS_KIND_FILE) return API_ERR(m_log, api::ERR_INVALIDARG);
        return CopyThroughFiles(static_cast<VORN::CFile*>(source), target, S);
    }
    if ((m_createFlags & CF_TARGET_MOUNTED) && !m_sourceDevice) {
        // No device to read from: the bytes the tree kept, else zeros of the valid length.
        st = target->SetSize(&S, nullptr, &V);
        if (st != api::OK) return API_ERR(m_log, st);
        if (V && !(W & FST_DATA_COMPLETE)) {
            // Bytes kept in the tree come first, then the dedup store, and zeros only if neither
            // applies.
            if (const uint8_t* kept = runs ? GetRunTailData(fi, runs, S) : nullptr) {
                st = WriteSmallData(target, kept, S, V);
                if (st != api::OK) return st;
            } else if (W & FST_DEDUPED) {
                st = WriteDedupFileData(this, target, FirstOf(fi, FATR_BLOCKID), V);
                if (st != api::OK) return st;
            } else {
                // The buffer is cleared once and reused for each piece up to V.
                std::memset(m_work, 0, m_workSize);
                for (uint64_t offset = 0; offset < V;) {
                    const uint64_t n = std::min<uint64_t>(m_workSize, V - offset);
                    uint64_t put = 0;
                    st = target->Write(&offset, &put, m_work, n);
                    if (st != api::OK) return API_ERR(m_log, st);
                    offset += n;
                }
            }
        }
        fi->state |= FST_DATA_COMPLETE;
    }
    return api::OK;
}

api::status_t UFileTree::CopyThroughFiles(VORN::CFile* from, VORN::CFile* to, uint64_t size) {
    for (uint64_t offset = 0; offset < size;) {
        const uint64_t want = std::min<uint64_t>(m_workSize, size - offset);
        uint64_t got = 0, put = 0;
        api::status_t st = from->Read(&offset, &got, m_work, want);
        if (st != api::OK) return API_ERR(m_log, st);
        // Nothing read before the end must fail here, or the offset would stop moving and the loop
        // would not end.
        if (got == 0) return API_ERR_FMT(m_log, api::ERR_READ, "short read at 0x%llx", static_cast<unsigned long long>(offset));
        // Writes what was read, not what was asked for, so a short read just takes another round.
        st = to->Write(&offset, &put, m_work, got);
        if (st != api::OK) return API_ERR(m_log, st);
        offset += got;
    }
    return api::OK;
}

api::status_t UFileTree::CopyFileContent(FileLink* link, VORN::CFile* target, const AttrRecord* runs, bool decode) {
    FileInfo* fi = link->info;
    // Encrypted files take the raw path below even if decode is set.
    if (decode && !(fi->state & FST_ENCRYPTED)) {
        // The source file system decodes; the target gets plain bytes.
        if (!m_fs) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
        uint64_t id = fi->id;
        VORN::CFSObject* o = nullptr;
        api::status_t st = m_fs->OpenById(&id, 0, nullptr, &o);
        if (st != api::OK || !o) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        st = o->GetKind() == VORN::FS_KIND_FILE ? CopyThroughFiles(static_cast<VORN::CFile*>(o), target, fi->size)
                                               : API_ERR(m_log, api::ERR_INVALIDARG);
        (void)o->Flush(1);
        return st;
    }
    // The fallback of 512 keeps the rounding below from dividing by zero.
    const uint64_t cs = m_clusterSize ? m_clusterSize : 512;
    // Encrypted data is copied in whole clusters: 5000 bytes with 4096-byte clusters are copied up
    // to 8192. The caller has to set the real size again afterwards.
    const uint64_t end = (fi->state & FST_ENCRYPTED) ? (fi->size + cs - 1) / cs * cs : fi->size;
    for (uint64_t offset = 0; offset < end;) {
        const uint64_t n = std::min<uint64_t>(m_workSize, end - offset);
        uint64_t done = 0;
        api::status_t st = ReadByRuns(1, offset, n, runs, m_work, &done);
        if (st != api::OK) return st;
        uint64_t put = 0;
        st = target->Write(&offset, &put, m_work, n);
        if (st != api::OK) return API_ERR(m_log, st);
        offset += n;
    }
    return api::OK;
}

// The entry is built from the pointer and no copy of the bytes is made here, so the record memory
// must stay valid until the queue is drained.
api::status_t UFileTree::QueueDeferred(uint64_t id, const uint8_t* data, uint32_t length) {
    if (!GrowAppend(m_mm, m_deferred, m_deferredCount, m_deferredCap, 256, DeferredWrite{id, data, length}))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// Allocates, sets the size and then asks the target where it put the data, because that answer
// decides between writing now and queueing. A failed allocation is ignored. A zero length leaves
// the target untouched.
api::status_t UFileTree::WriteSmallData(VORN::CFile* target, const uint8_t* data, uint64_t length, uint64_t valid) {
    if (length == 0) return api::OK;
    const uint64_t zero = 0;
    VORN::FsMapInfo map{};
    (void)target->Allocate(&zero, &length, 1, &map);
    api::status_t st = target->SetSize(&length, nullptr, &valid);
    if (st != api::OK) return API_ERR(m_log, st);
    VORN::FSObjectInfo info;
    std::memset(&info, 0, sizeof info);
    st = target->GetInfo(&info);
    if (st != api::OK) return API_ERR(m_log, st);
    // Queued only for the data copy, which follows a tree built from a source
    // device; read through a mounted source, nothing would drain the queue.
    if (!(info.attributes & FA_RESIDENT_DATA) && m_targetDevice && m_sourceDevice && !(m_createFlags & CF_IN_PLACE))
        return QueueDeferred(target->GetId(), data, static_cast<uint32_t>(length));
    uint64_t put = 0;
    // Writes the full length, including bytes past the valid size.
    st = target->Write(&zero, &put, data, length);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::CopyEas(FileLink* link, VORN::CFSObject* target) {
    FileInfo* fi = link->info;
    // The data arrives decoded on the other file system, so the attribute describing its
    // compression would no longer be true.
    const bool dropDecmpfs = (fi->attributes & FA_COMPRESSED) && m_fsType == FS_APFS && m_targetType != FS_APFS;
    for (AttrRecord* r = fi->attrs; r; r = r->next) {
        if (r->tag != FATR_EA) continue;
        uint32_t vl = 0;
        uint16_t nl = 0;
        // The record holds a 4-byte value length, a 2-byte name length, the name from byte 6, one
        // more byte and then the value. A name of 5 takes bytes 6 to 10 and its value starts at
        // 12.
        std::memcpy(&vl, r->Payload(), 4);
        std::memcpy(&nl, r->Payload() + 4, 2);
        const char* name = reinterpret_cast<const char*>(r->Payload() + 6);
        // The fork travels as a fork, never as an attribute.
        if (nl == 22 && !std::memcmp(name, "com.apple.ResourceFork", 22)) continue;
        if (dropDecmpfs && nl == 17 && !std::memcmp(name, "com.apple.decmpfs", 17)) continue;
        // A value past the work buffer goes straight from its record, never dropped.
        const uint8_t* value = r->Payload() + 7 + nl;
        if (vl <= m_workSize) {
            std::memcpy(m_work, value, vl);
            value = m_work;
        }
        const api::status_t st = target->SetEa(name, nl, value, vl, 0);
        // A target that has no room for an attribute or doesn't support it doesn't fail the
        // object; the loop goes on with the next one.
        if (st != api::OK && st != api::ERR_NOSPACE && st != api::ERR_NOTSUPPORTED) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t UFileTree::CopyStreamsAndForks(FileLink* link, VORN::CFSObject* target, VORN::CFSObject* source) {
    FileInfo* fi = link->info;
    AttrRecord* first = FirstOf(fi, FATR_STM_RES, FATR_STM_EXT);
    if (!first) return api::OK;
    // Both sides must have this capability for the fork path; otherwise the streams are copied if
    // the target's caps allow it.
    if ((m_caps & 0x800) && (m_targetCaps & 0x800)) {
        // The file's data was written decoded, so the fork of a compressed source isn't carried
        // over.
        if ((fi->attributes & FA_COMPRESSED) && m_fsType == FS_APFS && m_targetType != FS_APFS) return api::OK;
        if (first->tag != FATR_STM_EXT) return api::OK;
        uint64_t size = 0;
        uint32_t type = 0;
        std::memcpy(&size, first->Payload(), 8);
        std::memcpy(&type, first->Payload() + 8, 4);
        if (type != STREAM_DATA) return api::OK;
        // The fork's bytes go now through both file systems: the copy list
        // makes no runs for forks between different types.
        VORN::CFSObject* from = source;
        if (!from) {
            if (!m_fs) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
            uint64_t id = fi->id;
            const api::status_t st = m_fs->OpenById(&id, 0, nullptr, &from);
            if (st != api::OK || !from) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        }
        const api::status_t st = CopyFork(from, target, size);
        // Only the object opened here is flushed; one passed in stays with the caller.
        if (from != source) (void)from->Flush(1);
        return st;
    }
    if (m_targetCaps & 0x40) return CopyNtfsStreams(link, target, source, first);
    return api::OK;
}

api::status_t UFileTree::CopyFork(VORN::CFSObject* source, VORN::CFSObject* target, uint64_t size) {
    if (size > m_workSize) {
        // Rounds up to whole MiB and uses 2 MiB for anything that reaches 3: 1.5 MiB asks for 2,
        // and so does 5 MiB. A failed growth doesn't matter, as CopyThroughFiles works in pieces
        // of the current buffer size.
        uint64_t want = (size + (1 << 20) - 1) >> 20 << 20;
        if (want >= (3u << 20)) want = 2u << 20;
        (void)GrowWork(want);
    }
    uint64_t in[2] = {Handle(source), 0};
    VORN::CFSObject* from = nullptr;
    uint64_t ret = 0;
    api::status_t st = m_fs->IoControl(VORN::FSCTL_OPEN_FORK, in, sizeof in, &from, sizeof from, &ret);
    if (st != api::OK || !from) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
    in[0] = Handle(target);
    VORN::CFSObject* to = nullptr;
    st = m_targetFs->IoControl(VORN::FSCTL_OPEN_FORK, in, sizeof in, &to, sizeof to, &ret);
    // A target without forks is not an error: the fork is left out and the object itself stays.
    if (st == api::ERR_NOTSUPPORTED || (st == api::OK && !to)) {
        (void)from->Flush(1);
        return api::OK;
    }
    if (st != api::OK) {
        (void)from->Flush(1);
        return API_ERR(m_log, st);
    }
    auto* src = static_cast<VORN::CFile*>(from);
    auto* dst = static_cast<VORN::CFile*>(to);
    st = dst->SetSize(&size, nullptr, nullptr);
    if (st != api::OK) st = API_ERR(m_log, st);
    // A fork that cannot be read is an error: its bytes would be lost.
    if (st == api::OK) st = CopyThroughFiles(src, dst, size);
    (void)from->Flush(1);
    // The flush of the target counts, since written bytes may fail only at that point. An earlier
    // error is kept in preference to it.
    const api::status_t closed = to->Flush(1);
    if (st == api::OK && closed != api::OK) st = API_ERR(m_log, closed);
    return st;
}

// Prefers the reparse record if the target can store one, and otherwise writes the link text as
// file contents. CreateFileData leaves such link files empty for this.
api::status_t UFileTree::CopyLinkData(FileLink* link, VORN::CFSObject* target) {
    FileInfo* fi = link->info;
    AttrRecord* r = FirstOf(fi, FATR_RPOINT);
    uint32_t length = 0;
    if (r && (m_targetCaps & 0x20)) {
        std::memcpy(&length, r->Payload(), 4);
        return WriteAttribute(target, STREAM_TYPE_REPARSE, 0, nullptr, 0, length, r->Payload() + 4, nullptr, false,
                              nullptr);
    }
    r = FirstOf(fi, FATR_SLINK);
    // The kind check guards the cast to CFile; a link the target holds in another form returns OK
    // with nothing written.
    if (!r || !(m_targetCaps & 0x8) || target->GetKind() != VORN::FS_KIND_FILE) return api::OK;
    std::memcpy(&length, r->Payload(), 4);
    const uint64_t zero = 0;
    uint64_t put = 0;
    const api::status_t st = static_cast<VORN::CFile*>(target)->Write(&zero, &put, r->Payload() + 4, length);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace ite
