// Collecting one object's information into its FileInfo: times, sizes,
// data runs, valid size, link target, resource fork, extended attributes,
// named streams, owner and security.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "growarray.h"
#include "ite/filetree.h"
#include "ite/scanrecords.h"

namespace ite {

namespace {
constexpr uint64_t RUN_ANSWER = 1032; // 8-byte header and 128 pairs
// (1032 - 8) / 8 gives 128, the number of pairs that one answer can hold and the size of the
// arrays in ReadRuns.
constexpr uint32_t MAX_PAIRS = (RUN_ANSWER - 8) / 8;
constexpr uint64_t EA_LIMIT = 262111;
constexpr uint32_t STREAM_DATA = 128, STREAM_LOGGED = 256;
constexpr uint16_t MODE_TYPE = 0xF000, MODE_DIR = 0x4000, MODE_FILE = 0x8000, MODE_LINK = 0xA000;
constexpr uint32_t FA_OWNER = 0x8000000, FA_STREAMS = 0x10000000, FA_EAS = 0x20000000, FA_RESIDENT = 0x40000000,
                   FA_SPECIAL = 0x80000000;
const char RSRC[] = "RSRC";

// Input block of the run query, passed to IoControl as raw bytes, so field order and padding
// matter: vcn has to sit at offset 28, after 8 + 4 + 4 + 2 + 10 bytes.
struct RunInput {
    uint64_t object;
    uint32_t streamType;
    uint32_t reserved;
    uint16_t nameBytes;
    uint8_t pad[10];
    uint32_t vcn;
};
static_assert(sizeof(RunInput) == 32);

// The control codes take the object as a 64-bit number in their input block, so the pointer must
// stay valid for the whole call.
uint64_t Handle(VORN::CFSObject* o) { return reinterpret_cast<uint64_t>(o); }
} // namespace

// Makes the shared work buffer at least this large. The old contents are not carried over, so a
// caller must fetch its data again and drop pointers into m_work. The new block is allocated
// before the old one is freed, which leaves the old buffer usable when memory runs out.
api::status_t UFileTree::GrowWork(uint64_t bytes) {
    if (bytes <= m_workSize) return api::OK;
    auto* w = static_cast<uint8_t*>(m_mm->Alloc(bytes, api::MEM_ZERO));
    if (!w) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_mm->Free(m_work);
    m_work = w;
    m_workSize = bytes;
    return api::OK;
}

// Collects the root first and then walks all infos twice, once to count for the progress total and
// once to open each object by id and collect it. A root error that does not end the scan is kept
// and returned at the end, unless a later failure replaces it.
api::status_t UFileTree::CollectInfo(uint64_t flags) {
    if (m_log) m_log->Print(api::LOG_I, 4, "CollectInfo flags=0x%lx", static_cast<unsigned long>(flags));
    // SCAN_RUNNING is carried over from the old flags because it describes the scan's state; the
    // other bits are replaced by the caller's.
    m_scanFlags = flags | (m_scanFlags & SCAN_RUNNING);
    api::status_t rootResult = api::OK;
    if (m_fs && m_fs->GetRoot() && m_rootLink) rootResult = CollectFileInfo(m_fs->GetRoot(), m_rootLink);
    if (rootResult != api::OK && (!Skipping() || EndsScan(rootResult)))
        return API_ERR(m_log, rootResult);
    const bool dropped = flags & SCAN_DROP_EXCLUDED;
    // With SCAN_DROP_EXCLUDED only infos without names are taken, otherwise only those with names.
    // The root is left out both ways because it was handled above.
    auto subject = [&](FileInfo* fi) { return fi != &m_rootInfo && (dropped ? fi->nameCount == 0 : fi->nameCount != 0); };
    if (m_msg) {
        uint64_t total = 0;
        ForEachInfo([&](FileInfo* fi, FileLink*) { total += subject(fi) ? 1 : 0; });
        (void)m_msg->SetTotal(258, &total, "Collect file information...");
    }
    uint64_t done = 0;
    api::status_t failure = api::OK;
    ForEachInfo([&](FileInfo* fi, FileLink* link) {
        // The walk's callback returns nothing and so cannot stop it; after a failure the remaining
        // calls simply return here.
        if (failure != api::OK || !subject(fi)) return;
        uint64_t id = fi->id;
        VORN::CFSObject* object = nullptr;
        api::status_t st = m_fs ? m_fs->OpenById(&id, 0, nullptr, &object) : api::ERR_FS_NOTMOUNTED;
        if (st != api::OK || !object) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "ERROR OpenById id=0x%llx rc=0x%x", static_cast<unsigned long long>(fi->id),
                             static_cast<unsigned>(st));
            // An object that cannot be opened does not fail the scan: with a name count of 0 its
            // info counts as excluded from the tree.
            fi->nameCount = 0;
        } else {
            st = CollectFileInfo(object, link);
            (void)object->Flush(1);
            // Errors that do not end the scan are passed over here, and the walk goes on with the
            // next info.
            if (EndsScan(st)) failure = API_ERR(m_log, st);
        }
        const uint64_t one = 1;
        if (m_msg) m_msg->AddPos(&one);
        // The user break is polled at every hundredth object only.
        if (++done % 100 == 0 && IsBreak()) failure = API_ERR(m_log, api::ERR_USERBREAK);
    });
    return failure != api::OK ? failure : rootResult;
}

// Fills the info's plain fields first and then appends records in a fixed order: link or data,
// fork, streams, extended attributes, owner, security. The later steps test fi->attributes again
// because the collectors may clear bits in it.
api::status_t UFileTree::CollectFileInfo(VORN::CFSObject* object, FileLink* link) {
    if (!object || !link || !link->info) return API_ERR(m_log, api::ERR_INVALIDARG);
    FileInfo* fi = link->info;
    // An info that already has records is left alone, so a second call does not append them twice.
    if (fi->attrs) return api::OK;
    VORN::FSObjectInfo info;
    std::memset(&info, 0, sizeof info);
    api::status_t st = object->GetInfo(&info);
    if (st != api::OK) return API_ERR(m_log, st);
    // The id keys the by-id index: only the root takes the volume's own id.
    if (!(fi->state & FST_SYNTHETIC) && (fi == &m_rootInfo || fi->id == 0)) fi->id = object->GetId();
    const bool isDir = fi->IsDir();
    uint32_t attributes = info.attributes;
    // The tree keeps 0x80000000 for special files only; the library sets it on
    // every object of a unix-family volume.
    const uint16_t type = info.mode & MODE_TYPE;
    // Mode 0x81A4 masks to 0x8000, a regular file, and loses the bit; mode 0x2180 masks to 0x2000
    // and keeps it. A volume that reports no mode gives type 0 and loses it too.
    if ((attributes & FA_SPECIAL) && (type == 0 || type == MODE_DIR || type == MODE_FILE || type == MODE_LINK))
        attributes &= ~FA_SPECIAL;
    if (isDir) attributes |= FA_DIRECTORY;
    fi->creationTime = info.creationTime;
    fi->writeTime = info.writeTime;
    fi->changeTime = info.changeTime;
    fi->attributes = attributes;
    if (m_log)
        m_log->Print(api::LOG_D1, 8, "CollectFileInfo Id=0x%llx attr=0x%x", static_cast<unsigned long long>(fi->id),
                     attributes);
    if (!isDir) {
        fi->size = info.dataSize;
        if (m_log) m_log->Print(api::LOG_D1, 8, "FileSize 0x%llx", static_cast<unsigned long long>(fi->size));
    }
    if (attributes & FA_ENCRYPTED) fi->state |= FST_ENCRYPTED;
    // On NTFS the attribute alone is not enough: the state bit is set only when the volume answers
    // kind 1. Elsewhere the question is whether the data can be decoded, which matters only when
    // runs are wanted.
    if (!isDir && (attributes & FA_COMPRESSED)) {
        if (m_fsType == FS_NTFS) {
            const uint64_t in[2] = {Handle(object), 0};
            uint32_t answer = 0;
            uint64_t ret = 0;
            if (m_volume->IoControl(VORN::FSCTL_GET_COMPRESSION, in, sizeof in, &answer, 4, &ret) == api::OK && answer == 1)
                fi->state |= FST_COMPRESSED;
        } else if (m_scanFlags & SCAN_RUNS) {
            st = RefuseUndecodable(object, link, fi);
            if (st != api::OK) return st;
        }
    }
    // Tested before the directory check, so a directory that is a link is collected as a link too.
    // Without SCAN_LINKS a link gets neither a target nor a data record.
    if (attributes & FA_LINK) {
        if (m_scanFlags & SCAN_LINKS) {
            st = CollectLink(object, fi);
            if (st != api::OK) return API_ERR(m_log, st);
        }
    } else if (!isDir) {
        st = CollectData(object, link);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    // A compressed file keeps its compressed data in the fork; the copy reads it decompressed.
    const bool decoded = !isDir && (attributes & FA_COMPRESSED) && m_fsType != FS_NTFS;
    // The result is dropped on purpose: a fork that cannot be read does not fail the file.
    if (!isDir && (m_caps & 0x800) && !decoded) (void)CollectFork(object, fi);
    if (m_scanFlags & SCAN_EXTRAS) {
        // Encrypted files are asked for streams even without the streams bit.
        if (m_fsType == FS_NTFS && (fi->attributes & (FA_STREAMS | FA_ENCRYPTED))) {
            st = CollectStreams(object, fi);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        if (fi->attributes & FA_EAS) {
            st = CollectEa(object, fi);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        if (fi->attributes & FA_OWNER) {
            // The 16 payload bytes are owner, group and device at 0, 4 and 8, mode at 12 and kind
            // at 14. The size argument of AddAttr counts only what goes beyond a tag's fixed
            // fields, hence the 0.
            AttrRecord* r = AddAttr(FATR_UGM, 0);
            if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
            uint8_t* p = r->Payload();
            std::memcpy(p, &info.owner, 4);
            std::memcpy(p + 4, &info.group, 4);
            std::memcpy(p + 8, &info.device, 4);
            std::memcpy(p + 12, &info.mode, 2);
            if (fi->attributes & FA_SPECIAL) {
                const uint16_t kind = static_cast<uint16_t>(info.fsFlags);
                std::memcpy(p + 14, &kind, 2);
            }
            AppendAttr(fi, r);
        }
        if (m_fsType == FS_NTFS) {
            st = CollectSecurity(object, link, fi);
            if (st != api::OK) return API_ERR(m_log, st);
        }
    }
    return api::OK;
}

api::status_t UFileTree::RefuseUndecodable(VORN::CFSObject* object, FileLink* link, FileInfo* fi) {
    // A compression the reader knows answers its kind; an unknown one leaves
    // the answer as it was. Such a file is refused here, before anything is
    // written, not found later during the data copy.
    const uint64_t in[2] = {Handle(object), 0};
    // All bits set is the marker for an answer that was not written. Only a successful call that
    // leaves it in place refuses the file; a failed call lets the file pass.
    uint32_t answer = ~0u;
    uint64_t ret = 0;
    const api::status_t st = m_volume->IoControl(VORN::FSCTL_GET_COMPRESSION, in, sizeof in, &answer, 4, &ret);
    if (st != api::OK || answer != ~0u) return api::OK;
    (void)BuildLinkPath(link, false, nullptr);
    return API_ERR_FMT(m_log, api::ERR_DECODE, "compressed data of id=0x%llx cannot be decoded: %s",
                       static_cast<unsigned long long>(fi->id), CurPathText());
}

// One answer of code 51 as runs; false for an answer that does not hold its pairs.
static bool DecodeRuns(const uint8_t* buf, uint64_t ret, uint32_t* start, uint32_t* count, uint32_t (*pairs)[2]) {
    // The answer is a pair count, the first cluster position in the file, and then the pairs.
    if (ret < 8) return false;
    std::memcpy(count, buf, 4);
    std::memcpy(start, buf + 4, 4);
    // The count is held against the array size before anything is copied, then against the bytes
    // received: 3 pairs need 8 + 3 * 8 = 32 bytes. The product is formed in 64 bits so it cannot
    // wrap.
    if (*count > MAX_PAIRS || 8 + uint64_t(*count) * 8 > ret) return false;
    std::memcpy(pairs, buf + 8, uint64_t(*count) * 8);
    return true;
}

// Reads the allocation of a file or fork, one answer at a time. With chain set, each answer
// becomes a record of its own and is appended to fi here. Without it, all runs gather in a single
// record that is handed back unattached, for the caller to fill in the header and append. OK with
// *record still null means that no runs were found.
api::status_t UFileTree::ReadRuns(VORN::CFSObject* object, FileInfo* fi, const char* what, AttrRecord** record,
                                  uint64_t headerExtra, uint64_t tailRoom, bool chain) {
    uint8_t answer[RUN_ANSWER];
    uint32_t pairs[MAX_PAIRS][2];
    RunInput in{};
    in.object = Handle(object);
    uint32_t vcn = 0;
    for (int guard = 0;; ++guard) {
        in.vcn = vcn;
        uint64_t ret = 0;
        // Clears the old count, so that a call which writes nothing decodes as 0 pairs and ends
        // the loop instead of repeating the previous answer.
        std::memset(answer, 0, 8);
        const api::status_t st =
            m_volume->IoControl(VORN::FSCTL_RETRIEVAL_POINTERS, &in, sizeof in, answer, sizeof answer, &ret);
        // In chain mode CollectData has to tell this case from a file without runs, so it gets the
        // status itself; a stream just ends up without a record.
        if (st == api::ERR_NOTSUPPORTED) return chain ? st : api::OK;
        if (st != api::OK && st != api::ERR_MOREDATA) return API_ERR(m_log, st);
        uint32_t start = 0, count = 0;
        // A call that leaves ret at 0 is measured against the full buffer instead.
        if (!DecodeRuns(answer, ret ? ret : sizeof answer, &start, &count, pairs))
            return API_ERR(m_log, api::ERR_INVALIDARG);
        if (count == 0) return api::OK;
        RunEntry runs[MAX_PAIRS];
        uint32_t prev = start;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = pairs[i][0], lcn = pairs[i][1];
            // A pair holds the position where its run ends and the cluster where it lies. With
            // start 0, the pairs (4, 100) and (10, SPARSE_RUN) become 4 clusters at 100 and a hole
            // of 6.
            const uint32_t len = next > prev ? next - prev : 0;
            // A run must move forward and start inside the volume. If prev is 10 and next is 8,
            // the length is 0: the entry becomes {0, 0} and prev stays at 10.
            if (len == 0 || (lcn != SPARSE_RUN && lcn >= m_clusterCount)) {
                if (m_log)
                    m_log->Print(api::LOG_W, 0, "Id=0x%llx %s!!! vcn=0x%x lcn=0x%x len=0x%x",
                                 static_cast<unsigned long long>(fi->id), what, prev, lcn, len);
                // The clusters keep their place in the file as a hole: the
                // copy has zeros there and the rest of the file stays where it was.
                runs[i] = {len ? SPARSE_RUN : 0, len};
                if (len) {
                    fi->state |= FST_SPARSE;
                    const api::status_t noted = NoteZeroFilled(fi);
                    if (noted != api::OK) return noted;
                }
            } else {
                if (m_log) m_log->Print(api::LOG_D2, 10, "%s vcn=0x%x lcn=0x%x len=0x%x", what, prev, lcn, len);
                runs[i] = {lcn, len};
                if (lcn == SPARSE_RUN) fi->state |= FST_SPARSE;
            }
            if (next > prev) prev = next;
        }
        // Only the record that starts the file gets room for its contents after the runs;
        // continuation records get none.
        const uint64_t tail = start == 0 ? tailRoom : 0;
        if (chain || !*record) {
            // The first answer, starting at 0, opens the chain, and later ones continue it, so the
            // records have to be appended in the order they are read.
            const uint16_t tag = chain ? (start == 0 ? FATR_DATA_EXT : FATR_EXT_NEXT) : FATR_STM_EXT;
            AttrRecord* r = AddAttr(tag, headerExtra + 4 + uint64_t(count) * sizeof(RunEntry) + tail);
            if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
            // A stream record's header (size, type, name) goes before its runs; the caller fills it.
            uint8_t* rl = r->Payload() + headerExtra;
            std::memcpy(rl, &count, 4);
            std::memcpy(rl + 4, runs, uint64_t(count) * sizeof(RunEntry));
            if (chain) {
                AppendAttr(fi, r);
                if (tail) {
                    // A zero-length first run was stored with cluster 0, which is a valid cluster
                    // number, so it is passed on as SPARSE_RUN instead.
                    const uint32_t first = runs[0].length ? runs[0].first : SPARSE_RUN;
                    const api::status_t q = QueueResident(first, static_cast<uint32_t>(tail), r);
                    if (q != api::OK) return q;
                }
            }
            *record = r;
        } else {
            // A single stream record grows by each answer's runs.
            AttrRecord* r = *record;
            uint32_t have = 0;
            std::memcpy(&have, r->Payload() + headerExtra, 4);
            // Growing may give back a different record, so from here on only g is used and *record
            // is updated. With 128 runs held and 5 new ones, the new runs go in behind the 128 and
            // the count becomes 133.
            AttrRecord* g = GrowAttr(r, headerExtra + 4 + uint64_t(have + count) * sizeof(RunEntry));
            if (!g) return API_ERR(m_log, api::ERR_NOMEMORY);
            uint8_t* rl = g->Payload() + headerExtra;
            std::memcpy(rl + 4 + uint64_t(have) * sizeof(RunEntry), runs, uint64_t(count) * sizeof(RunEntry));
            const uint32_t total = have + count;
            std::memcpy(rl, &total, 4);
            *record = g;
        }
        // Another round needs both a promise of more data and progress beyond the position just
        // asked for; without the second test an answer that stands still would repeat. The guard
        // also bounds the number of rounds.
        if (st != api::ERR_MOREDATA || prev <= vcn || guard > 0xFFFFF) return api::OK;
        // The next query starts where the last run ended.
        vcn = prev;
    }
}

// Keeps a file's contents or its location. Data in the file record, or a scan without SCAN_RUNS,
// gives at most one record with the bytes themselves; otherwise the valid size, if different, and
// the chain of runs are recorded.
api::status_t UFileTree::CollectData(VORN::CFSObject* object, FileLink* link) {
    FileInfo* fi = link->info;
    auto* file = static_cast<VORN::CFile*>(object);
    const bool resident = fi->attributes & FA_RESIDENT;
    if (resident || !(m_scanFlags & SCAN_RUNS)) {
        if (fi->size == 0) return api::OK;
        // Contents are kept here if they are resident and SCAN_RESIDENT asks for them, or if the
        // file is below RESIDENT_LIMIT and SCAN_SMALL_DATA is set. In other cases no record is
        // made and the result is still OK.
        if (((m_scanFlags & SCAN_RESIDENT) && resident) || ((m_scanFlags & SCAN_SMALL_DATA) && fi->size < RESIDENT_LIMIT)) {
            AttrRecord* r = AddAttr(FATR_DATA_RES, fi->size);
            if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
            const uint32_t length = static_cast<uint32_t>(fi->size);
            std::memcpy(r->Payload(), &length, 4);
            const uint64_t zero = 0;
            uint64_t done = 0;
            const api::status_t st = file->Read(&zero, &done, r->Payload() + 4, fi->size);
            if (st != api::OK) return API_ERR(m_log, st);
            AppendAttr(fi, r);
        }
        return api::OK;
    }
    uint64_t size = 0, allocated = 0, valid = 0;
    api::status_t st = file->GetSize(&size, &allocated, &valid);
    if (st != api::OK) return API_ERR(m_log, st);
    // The record is written only when the two sizes differ, so its absence means that the whole
    // size is valid. A file of 100000 bytes with 65536 valid gets a record holding 65536.
    if (valid != size) {
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "ValidSize 0x%llx 0x%llx", static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(valid));
        AttrRecord* r = AddAttr(FATR_VALID_SIZE, 0);
        if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
        std::memcpy(r->Payload(), &valid, 8);
        AppendAttr(fi, r);
    }
    // A small file keeps its runs and also gets room for its valid bytes in the first record.
    // Compressed and encrypted files are left out.
    const bool small = (m_scanFlags & SCAN_SMALL_DATA) && valid && valid <= RESIDENT_LIMIT &&
                       !(fi->attributes & (FA_COMPRESSED | FA_ENCRYPTED));
    AttrRecord* r = nullptr;
    st = ReadRuns(object, fi, "data", &r, 0, small ? valid : 0, true);
    // Data in the file record was kept above; data elsewhere without its
    // runs would be copied as an empty file. Refused here, before anything
    // is written.
    if (st != api::ERR_NOTSUPPORTED) return st;
    // An empty file has nothing to locate, and a special file has no data to copy, so missing runs
    // are no error for them.
    if (fi->size == 0 || (fi->attributes & FA_SPECIAL)) return api::OK;
    (void)BuildLinkPath(link, false, nullptr);
    return API_ERR_FMT(m_log, api::ERR_UNSUPPORTED, "data of id=0x%llx cannot be located on the volume: %s",
                       static_cast<unsigned long long>(fi->id), CurPathText());
}

// ReadRuns calls this for every run it turns into a hole, so the search keeps a file with several
// such runs listed once. The list holds plain pointers: the infos must live until ReportZeroFilled
// has run.
api::status_t UFileTree::NoteZeroFilled(FileInfo* fi) {
    for (uint32_t i = 0; i < m_zeroFilledCount; ++i)
        if (m_zeroFilled[i] == fi) return api::OK;
    if (!GrowAppend(m_mm, m_zeroFilled, m_zeroFilledCount, m_zeroFilledCap, 16, fi))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

void UFileTree::ReportZeroFilled() {
    // Only files that are still part of the tree (not excluded) are named.
    auto linkOf = [&](const FileInfo* fi) { return fi->nameCount ? FindLinkById(fi->id) : nullptr; };
    // Counted in a pass of its own because the heading with the number is printed before the
    // names. Both passes choose through linkOf, so the number matches the list.
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_zeroFilledCount; ++i)
        if (linkOf(m_zeroFilled[i])) ++count;
    if (count == 0) return;
    static const char kHead[] = "Files whose data the source volume could not locate (zeros in the copy): %u";
    if (m_log) m_log->Print(api::LOG_W, 0, kHead, count);
    if (m_msg) (void)m_msg->Print(api::MSG_PRINT_RESULT, kHead, count);
    for (uint32_t i = 0; i < m_zeroFilledCount; ++i) {
        FileLink* link = linkOf(m_zeroFilled[i]);
        if (!link) continue;
        (void)BuildLinkPath(link, false, nullptr);
        const char* path = CurPathText();
        if (m_log) m_log->Print(api::LOG_W, 0, "  %s", path);
        if (m_msg) (void)m_msg->Print(api::MSG_PRINT_RESULT, "  %s", path);
    }
}

// Tries three sources in turn: the reparse data if the volume has that capability, the object's
// own link text, and the file's contents read as the target. If none is supported, the object is
// no longer treated as a link.
api::status_t UFileTree::CollectLink(VORN::CFSObject* object, FileInfo* fi) {
    uint64_t length = 0;
    if (m_caps & 0x20) {
        const uint64_t in[2] = {Handle(object), 0};
        // The reparse data must hold at least its 4-byte tag, which is read below. A shorter
        // answer or a failed call falls through to ReadLink.
        if (m_volume->IoControl(97, in, sizeof in, m_work, m_workSize, &length) == api::OK && length >= 4) {
            AttrRecord* r = AddAttr(FATR_RPOINT, length);
            if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
            const uint32_t n = static_cast<uint32_t>(length);
            std::memcpy(r->Payload(), &n, 4);
            std::memcpy(r->Payload() + 4, m_work, length);
            AppendAttr(fi, r);
            uint32_t tag;
            std::memcpy(&tag, m_work, 4);
            if (m_log) m_log->Print(api::LOG_D1, 8, ":___SLink: ReparsePoint 0x%x", tag);
            return api::OK;
        }
        length = 0;
    }
    // One byte of the buffer is held back for the terminator that is added after the read; the
    // size test for the file read below serves the same purpose.
    api::status_t st = object->ReadLink(m_work, m_workSize - 1, &length);
    if (st == api::ERR_NOTSUPPORTED && object->GetKind() == VORN::FS_KIND_FILE && fi->size < m_workSize) {
        const uint64_t zero = 0;
        st = static_cast<VORN::CFile*>(object)->Read(&zero, &length, m_work, fi->size);
    }
    if (st == api::ERR_NOTSUPPORTED) {
        // Clearing the bit keeps the attributes in step with the records, since no target was
        // stored.
        fi->attributes &= ~FA_LINK;
        return api::OK;
    }
    if (st != api::OK || length >= m_workSize) {
        if (m_log) m_log->Print(api::LOG_W, 0, ":___SLink ???");
        return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
    }
    m_work[length] = 0;
    if (m_log) m_log->Print(api::LOG_D1, 8, ":___SLink[%d]: %s", static_cast<int>(length), reinterpret_cast<char*>(m_work));
    AttrRecord* r = AddAttr(FATR_SLINK, length);
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    const uint32_t n = static_cast<uint32_t>(length);
    std::memcpy(r->Payload(), &n, 4);
    // The stored length leaves out the terminator, but the terminator is copied along with the
    // text.
    std::memcpy(r->Payload() + 4, m_work, length + 1);
    AppendAttr(fi, r);
    return api::OK;
}

// Records the resource fork as a named stream called RSRC. A volume that cannot open the fork, or
// a fork of size 0, gives no record and no error.
api::status_t UFileTree::CollectFork(VORN::CFSObject* object, FileInfo* fi) {
    const uint64_t in[2] = {Handle(object), 0};
    VORN::CFSObject* fork = nullptr;
    uint64_t ret = 0;
    if (m_volume->IoControl(VORN::FSCTL_OPEN_FORK, in, sizeof in, &fork, sizeof fork, &ret) != api::OK || !fork)
        return api::OK;
    uint64_t size = 0;
    api::status_t st = static_cast<VORN::CFile*>(fork)->GetSize(&size, nullptr, nullptr);
    if (st == api::OK && size) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Fork size 0x%llx", static_cast<unsigned long long>(size));
        // size, type, flags, name units with the terminator, the name.
        const uint64_t header = 8 + 4 + 2 + 2 + sizeof(RSRC) * 2;
        AttrRecord* r = nullptr;
        // The header takes 8 + 4 + 2 + 2 + 5 * 2 = 26 bytes, because sizeof(RSRC) counts the
        // terminator; the runs start right behind it.
        st = ReadRuns(fork, fi, "fork", &r, header, 0, false);
        // A fork with a size but no runs still gets a record, so that its size and name are kept.
        if (st == api::OK && !r) {
            r = AddAttr(FATR_STM_EXT, header + 4);
            if (!r) st = API_ERR(m_log, api::ERR_NOMEMORY);
        }
        if (st == api::OK) {
            // The header is filled in only now because ReadRuns may have replaced the record while
            // growing it, and the record is appended once it is complete.
            uint8_t* p = r->Payload();
            const uint32_t type = STREAM_DATA;
            const uint16_t flags = 0, units = sizeof(RSRC);
            std::memcpy(p, &size, 8);
            std::memcpy(p + 8, &type, 4);
            std::memcpy(p + 12, &flags, 2);
            std::memcpy(p + 14, &units, 2);
            // Widens the name to 16-bit units, terminator included.
            for (uint16_t i = 0; i < units; ++i) {
                const uint16_t c = static_cast<uint8_t>(RSRC[i]);
                std::memcpy(p + 16 + 2 * i, &c, 2);
            }
            AppendAttr(fi, r);
        }
    }
    (void)fork->Flush(1);
    return st;
}

// Holds the name list at the start of the work buffer and reads each value into the space behind
// it. Only a lack of memory is returned as an error; other failures leave the file with the
// attributes gathered so far.
api::status_t UFileTree::CollectEa(VORN::CFSObject* object, FileInfo* fi) {
    uint64_t used = 0;
    api::status_t st = object->ListEa(m_work, m_workSize, &used);
    if (st == api::ERR_MOREDATA && used > m_workSize) {
        // The list has to be fetched again because GrowWork does not keep the contents. The 8
        // extra bytes cover the rounding of valuesAt below.
        if (GrowWork(used + 8) != api::OK) return API_ERR(m_log, api::ERR_NOMEMORY);
        st = object->ListEa(m_work, m_workSize, &used);
    }
    if (st == api::ERR_NOTSUPPORTED) {
        if (m_log) m_log->Print(api::LOG_D1, 8, ":___EA ???");
        return api::OK;
    }
    if (st != api::OK || used == 0 || used > m_workSize) return api::OK;
    // Values start at the next multiple of 8 behind the names, so reading them does not overwrite
    // the list: with 13 bytes used they start at 16.
    const uint64_t valuesAt = (used + 7) & ~uint64_t(7);
    for (uint64_t at = 0; at < used;) {
        const char* name = reinterpret_cast<const char*>(m_work + at);
        const uint64_t nameLength = strnlen(name, used - at);
        // A name must end with its terminator inside the used bytes; an empty or unterminated one
        // ends the list.
        if (nameLength == 0 || at + nameLength >= used) break;
        at += nameLength + 1;
        uint8_t* room = m_work + valuesAt;
        const uint64_t roomSize = valuesAt < m_workSize ? m_workSize - valuesAt : 0;
        uint64_t length = 0;
        // With no space left, the call gets a null buffer and size 0 and serves only to learn the
        // length. A value that did not fit is read again below, straight into its record.
        st = object->GetEa(name, nameLength, roomSize ? room : nullptr, roomSize, &length);
        if (st != api::OK && st != api::ERR_MOREDATA) break;
        const bool fitted = st == api::OK && length <= roomSize;
        if (m_log) m_log->Print(api::LOG_D1, 8, ":___EA: %s size=0x%x", name, static_cast<unsigned>(length));
        // The link target and the resource fork have their own collectors, CollectLink and
        // CollectFork, so these two are not stored a second time.
        if (!std::strcmp(name, "com.apple.fs.symlink") || !std::strcmp(name, "com.apple.ResourceFork")) continue;
        // The compression header goes with the compressed data, which the copy decompresses.
        if ((fi->attributes & FA_COMPRESSED) && m_fsType != FS_NTFS && !std::strcmp(name, "com.apple.decmpfs")) continue;
        // Tested before the record is allocated. With a name of 20 bytes, the longest value that
        // passes is 262111 - 23 - 20 = 262068 bytes.
        if (length + nameLength + 23 > EA_LIMIT) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Too big EA: %s size=%d", name, static_cast<int>(length));
            continue;
        }
        AttrRecord* r = AddAttr(FATR_EA, nameLength + length);
        if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
        // Layout: value length at 0, name length at 4, name at 6 with its terminator, then the
        // value. A 10-byte name puts the value at offset 17.
        uint8_t* p = r->Payload();
        const uint32_t vl = static_cast<uint32_t>(length);
        const uint16_t nl = static_cast<uint16_t>(nameLength);
        std::memcpy(p, &vl, 4);
        std::memcpy(p + 4, &nl, 2);
        std::memcpy(p + 6, name, nameLength);
        p[6 + nameLength] = 0;
        if (fitted) {
            std::memcpy(p + 7 + nameLength, room, length);
        } else {
            uint64_t again = 0;
            st = object->GetEa(name, nameLength, p + 7 + nameLength, length, &again);
            if (st != api::OK) break; // the record keeps zeros; the list ends here
        }
        AppendAttr(fi, r);
    }
    return api::OK;
}

namespace {
// State for the stream callback, which captures nothing and gets this through its void pointer.
// kept counts the appended records and decides whether the info keeps its streams bit.
struct StreamContext {
    UFileTree* tree;
    VORN::CFSObject* object;
    FileInfo* info;
    uint32_t kept;
    api::status_t failure;
};
} // namespace

// Fetches the stream list into the work buffer and makes one record for each named stream of the
// two accepted types. A list that cannot be read counts as no streams, not as an error.
api::status_t UFileTree::CollectStreams(VORN::CFSObject* object, FileInfo* fi) {
    uint64_t used = 0;
    const uint64_t in[2] = {Handle(object), 0};
    api::status_t st = m_volume->IoControl(121, in, sizeof in, m_work, m_workSize, &used);
    if (st == api::ERR_MOREDATA && used > m_workSize) {
        // The larger buffer comes back empty, so the query is repeated.
        if (GrowWork(used) != api::OK) return API_ERR(m_log, api::ERR_NOMEMORY);
        st = m_volume->IoControl(121, in, sizeof in, m_work, m_workSize, &used);
    }
    StreamContext ctx{this, object, fi, 0, api::OK};
    if (st == api::OK && used <= m_workSize) {
        auto onStream = [](void* c, const StreamEntry& s) -> api::status_t {
            auto* x = static_cast<StreamContext*>(c);
            // The unnamed stream is the file's main data, which CollectData handles.
            if (!s.nameBytes || (s.type != STREAM_DATA && s.type != STREAM_LOGGED)) return api::OK;
            UFileTree* t = x->tree;
            if (t->m_log)
                t->m_log->Print(api::LOG_D1, 8, ":___Stream: t=0x%04x ins=0x%04x info=0x%04x f=0x%04x ss=0x%llx as=0x%llx nl=%d %s\n",
                                s.type, s.instance, s.info, s.flags, static_cast<unsigned long long>(s.size),
                                static_cast<unsigned long long>(s.allocatedSize), static_cast<int>(s.nameBytes / 2), "");
            // Runs of a non-resident stream; the data of a resident one is read with the object later.
            const uint64_t header = 8 + 4 + 2 + 2 + s.nameBytes + 2;
            // A name of 5 characters has 10 bytes, so the header is 16 + 10 + 2 = 28 bytes and
            // units is 6, counting the terminator. The 4 bytes behind the header are room for the
            // run count.
            AttrRecord* r = t->AddAttr(FATR_STM_EXT, header + 4);
            if (!r) return api::ERR_NOMEMORY;
            uint8_t* p = r->Payload();
            const uint16_t units = static_cast<uint16_t>(s.nameBytes / 2 + 1);
            std::memcpy(p, &s.size, 8);
            std::memcpy(p + 8, &s.type, 4);
            std::memcpy(p + 12, &s.flags, 2);
            std::memcpy(p + 14, &units, 2);
            std::memcpy(p + 16, s.name, s.nameBytes);
            t->AppendAttr(x->info, r);
            ++x->kept;
            return api::OK;
        };
        st = ReadStreamList(m_work, used, onStream, &ctx);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    if (!ctx.kept) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Named streams absent Id=0x%llx", static_cast<unsigned long long>(fi->id));
        // Also reached when the list could not be read or only unnamed streams were found; the bit
        // then no longer promises records that do not exist.
        fi->attributes &= ~FA_STREAMS;
    }
    return api::OK;
}

// Links with the same nonzero comparedId share one stored descriptor, so the volume is asked only
// when none is found under that id. A volume that gives no usable answer leaves the file without a
// security record and without an error.
api::status_t UFileTree::CollectSecurity(VORN::CFSObject* object, FileLink* link, FileInfo* fi) {
    AttrRecord* desc = link->comparedId ? FindSecurity(static_cast<uint32_t>(link->comparedId)) : nullptr;
    if (!desc) {
        const uint64_t in[2] = {Handle(object), 0};
        uint64_t length = 0;
        if (m_volume->IoControl(63, in, sizeof in, m_work, m_workSize, &length) != api::OK || length <= 8 ||
            length > m_workSize)
            return api::OK;
        // The answer is {u32 id, u32 length, descriptor}: only the descriptor is kept.
        uint32_t bytes = 0;
        std::memcpy(&bytes, m_work + 4, 4);
        // The length stated inside the answer must fit the bytes received; the sum is formed in 64
        // bits so that a huge value cannot wrap.
        if (uint64_t(bytes) + 8 > length) return api::OK;
        desc = AddSecurity(static_cast<uint32_t>(link->comparedId), bytes, m_work + 8);
        if (!desc) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    AttrRecord* r = AddAttr(FATR_SECURITY, 0);
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    // This copies the pointer, not the descriptor, so the shared descriptor must live as long as
    // the records that refer to it.
    std::memcpy(r->Payload(), &desc, sizeof desc);
    AppendAttr(fi, r);
    return api::OK;
}

} // namespace ite
