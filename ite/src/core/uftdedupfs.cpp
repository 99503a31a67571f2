// Deduplication through the file system: the selected files are read by name
// through the mounted volume instead of by cluster; and a deduplicated file
// written into a target file from its block records.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/dedup.h"
#include "dedupio.h"

namespace ite {

namespace {
// Bit in m_createFlags. With it set, a file that fails gets its name excluded and the walk goes
// on; without it the first failure ends the pass. A user break ends the pass in either case.
constexpr uint64_t CONTINUE_ON_ERRORS = 0x10000000;

AttrRecord* FirstOf(FileInfo* fi, uint16_t tag) {
    for (AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == tag) return r;
    return nullptr;
}
// Gives the 8-byte payload of FATR_VALID_SIZE if the file has such a record, else the full size.
// Bytes past this length are not read from the volume.
uint64_t LastValidSize(FileInfo* fi) {
    uint64_t size = fi->size;
    for (AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == FATR_VALID_SIZE) std::memcpy(&size, r->Payload(), 8);
    return size;
}
} // namespace

// Feeds the first size bytes of one file to BlocksCallback piece by piece, with c as the place for
// its block records. The name is opened relative to dir, so dir must be the directory that holds
// it. m_work has to hold 16 blocks, which DedupFs arranges through GrowWork.
api::status_t DedupPass::DedupFile(UFileTree* t, DedupState* d, VORN::CDir* dir, FileLink* link, uint64_t size,
                                   RecordCursor* c) {
    LinkName* n = link->name;
    // A UTF-16 name gets precision 0 and so prints as nothing, because %s expects bytes.
    if (t->m_log)
        t->m_log->Print(api::LOG_T, 6, "DedupFile 0x%llx %.*s", static_cast<unsigned long long>(link->info->id),
                        (n->flags & NAME_UTF16) ? 0 : static_cast<int>(n->length),
                        reinterpret_cast<const char*>(n->Chars()));
    VORN::CFile* file = nullptr;
    api::status_t st = dir->OpenFile((n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8, n->Chars(), n->length,
                                     &file);
    // Success without an object counts as a missing file, since file is used unchecked from here
    // on.
    if (st != api::OK || !file) return API_ERR(t->m_log, st != api::OK ? st : api::ERR_NOFILEEXISTS);
    const uint64_t piece = 16 * d->blockSize;
    for (uint64_t pos = 0; pos < size && st == api::OK;) {
        uint64_t done = 0;
        // The last piece is cut to what remains: with 4096-byte blocks and a size of 100000, the
        // reads ask for 65536 and then 34464 bytes.
        const uint64_t want = std::min(piece, size - pos);
        st = file->Read(&pos, &done, t->m_work, want);
        if (st != api::OK) {
            st = API_ERR(t->m_log, st);
            break;
        }
        if (done == 0) break; // the file is shorter than the tree says
        st = BlocksCallback(t, d, c, pos, done, t->m_work);
        // Progress runs in whole sectors, rounded up, the unit DedupFs uses for its total: 34464
        // bytes count as 68 sectors of 512.
        AddProgress(t, (done + t->m_sectorSize - 1) / t->m_sectorSize);
        pos += done;
    }
    // This runs after a failed read too, and its own error is reported only if nothing failed
    // earlier.
    const api::status_t closed = file->Flush(1);
    if (st == api::OK && closed != api::OK) st = API_ERR(t->m_log, closed);
    return st;
}

// Handles the marked files of one directory, then calls itself for the subdirectories. The
// directory is opened by the tree's current path, so that path must name dirLink on entry; DedupFs
// sets the root, and each descent appends one name and takes it off again.
api::status_t DedupPass::DedupDirectory(UFileTree* t, DedupState* d, FileLink* dirLink) {
    VORN::CDir* dir = nullptr;
    api::status_t st = t->m_volume->OpenObject(api::ENC_UTF16, t->GetCurPath(), &dir);
    if (st != api::OK || !dir) return API_ERR(t->m_log, st != api::OK ? st : api::ERR_NOFILEEXISTS);
    AttrRecord* dl = dirLink->info ? dirLink->info->DirList() : nullptr;
    LinkName* first = dl ? reinterpret_cast<DirList*>(dl->Payload())->firstChild : nullptr;
    api::DedupBlockRecord* records = nullptr;
    uint64_t capacity = 0;
    for (LinkName* n = first; n && st == api::OK; n = n->next) {
        auto* link = reinterpret_cast<FileLink*>(n->link);
        FileInfo* fi = link ? link->info : nullptr;
        // The FST_DEDUPED test also keeps a file with several names from being stored again when
        // its next name comes up.
        if (!fi || !(fi->state & FST_DEDUP_MARKED) || (fi->state & FST_DEDUPED) || (n->flags & NAME_EXCLUDED)) continue;
        const uint64_t size = LastValidSize(fi);
        // One record for each full block plus one for a partial tail: 10000 bytes in 4096-byte
        // blocks need 3. An exact multiple leaves one spare.
        const uint64_t need = size / d->blockSize + 1;
        if (need > capacity) {
            t->m_mm->Free(records);
            records = static_cast<api::DedupBlockRecord*>(t->m_mm->Alloc(need * sizeof *records, api::MEM_ZERO));
            capacity = records ? need : 0;
            if (!records) {
                st = API_ERR(t->m_log, api::ERR_NOMEMORY);
                break;
            }
        } else {
            // The buffer is reused between files, so records of the previous file must be wiped
            // before BlocksCallback sees them.
            std::memset(records, 0, need * sizeof *records);
        }
        RecordCursor cursor{records, 0, need};
        const api::status_t fst = DedupFile(t, d, dir, link, size, &cursor);
        if (fst != api::OK) {
            // Never marked deduplicated without its records: logged and left out.
            if (t->m_log) {
                t->m_log->Print(api::LOG_E, 0, "ERROR dedup 0x%x", static_cast<unsigned>(fst));
                (void)t->BuildLinkPath(link, true, "");
            }
            // Setting st ends both loops and, through the return value, the callers' loops as
            // well. Otherwise the name is excluded and the next one is tried.
            if (fst == api::ERR_USERBREAK || !(t->m_createFlags & CONTINUE_ON_ERRORS)) st = fst;
            else n->flags |= NAME_EXCLUDED;
            continue;
        }
        // A file that already carries block ids keeps them and gets no second set. If the append
        // fails, the break comes before FST_DEDUPED is set.
        if (!FirstOf(fi, FATR_BLOCKID)) st = AppendBlockIds(t, fi, records, cursor.used);
        if (st != api::OK) break;
        fi->state |= FST_DEDUPED;
        ++d->processed;
        if (t->IsBreak()) st = API_ERR(t->m_log, api::ERR_USERBREAK);
    }
    // Freed before the descent, so nested directories do not each hold a record buffer.
    t->m_mm->Free(records);
    for (LinkName* n = first; n && st == api::OK; n = n->next) {
        auto* link = reinterpret_cast<FileLink*>(n->link);
        if (!(n->flags & NAME_MARKED) || (n->flags & NAME_EXCLUDED) || !link || !link->info || !link->info->IsDir())
            continue;
        AttrRecord* sub = link->info->DirList();
        const auto* sd = sub ? reinterpret_cast<const DirList*>(sub->Payload()) : nullptr;
        if (!sd || !sd->firstChild || sd->own != n) continue; // a directory is entered through its own name only
        // AppendCurPath leaves the path alone when it fails, so this subdirectory is skipped with
        // no pop and no error.
        if (!t->AppendCurPath(n)) continue;
        st = DedupDirectory(t, d, link);
        t->PopCurPath();
    }
    (void)t->m_volume->ReleaseObject(dir);
    return st;
}

// Selects the files, filters them down to those worth storing, then walks the tree from the root.
// The dedup state and the store pointer stay in the tree after the call. A null or empty list
// takes the branch without paths.
api::status_t DedupPass::DedupFs(UFileTree* t, api::IDedupStore* store, uint32_t encoding, const void* list) {
    DedupState* d = State(t);
    if (!d) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    if (!t->m_volume || !t->m_rootLink) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    api::ILog* log = t->m_log;
    d->store = store;
    t->m_dedupStore = store;
    d->hashOnly = false;
    d->processed = 0;
    d->blockSize = store->GetBlockSize();
    d->minSize = store->GetMinFileSize(0);
    if (log) {
        log->Print(api::LOG_I, 4, "FBDedupFs");
        log->Print(api::LOG_I, 4, "DedupParams: bs=0x%x ms=0x%x", static_cast<unsigned>(d->blockSize),
                   static_cast<unsigned>(d->minSize));
    }
    // Record offsets and lengths count 512-byte units, so the block size must be a multiple of
    // 512. The upper limit is 16 MiB, which bounds the work buffer of 16 blocks at 256 MiB.
    if (d->blockSize == 0 || d->blockSize % 512 || d->blockSize > 0x1000000)
        return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = GrowWork(t, 16 * d->blockSize);
    if (st != api::OK) return st;
    // Zeroed first, so a return before the walk leaves no time from an earlier run.
    SetDedupTime(t, 0);
    const uint64_t start = Now(t);
    PathList& paths = t->MarksList();
    paths.Free();
    if (list) {
        st = paths.Parse(encoding, list, ~0ull, false);
        if (st != api::OK) return API_ERR(log, st);
    }
    if (paths.First()) {
        (void)t->MarkEntries(nullptr, 0, true);
        for (const PathEntry* e = paths.First(); e; e = e->next)
            (void)t->MarkPath(e, false, UFileTree::Action::SelectWithParents);
    } else {
        (void)t->MarkEntries(nullptr, 1, true);
    }
    t->m_markedCounter = 0;
    (void)t->MarkEntries(nullptr, 2, true);
    // Selection bits from before are dropped here, ahead of the last MarkEntries call, because the
    // filter below goes by FST_SELECTED.
    t->ForEachInfo([](FileInfo* fi, FileLink*) { fi->state &= ~FST_SELECTED; });
    (void)t->MarkEntries(nullptr, 3, true);
    uint64_t total = 0;
    d->marked = 0;
    t->ForEachInfo([&](FileInfo* fi, FileLink*) {
        if (!(fi->state & FST_SELECTED) || fi->IsDir()) return;
        // Files without a name or without data, links and FST_RECURSE files lose their selection.
        if ((fi->state & FST_RECURSE) || (fi->attributes & FA_LINK) || fi->nameCount == 0 || fi->size == 0) {
            fi->state &= ~FST_SELECTED;
            return;
        }
        // A file stored earlier stays selected but is neither marked nor counted again.
        if (fi->state & FST_DEDUPED) return;
        const uint64_t valid = LastValidSize(fi);
        // The valid length decides, not the full size, and a file of exactly minSize is kept.
        // Resident data is left out.
        if (FirstOf(fi, FATR_DATA_RES) || valid == 0 || valid < d->minSize) {
            fi->state &= ~FST_SELECTED;
            return;
        }
        fi->state |= FST_DEDUP_MARKED;
        ++d->marked;
        total += (fi->size + t->m_sectorSize - 1) / t->m_sectorSize;
    });
    const uint32_t removed = ExcludePagefiles(t, d);
    if (log) log->Print(api::LOG_I, 4, "Exclude from dedup %lu files", static_cast<unsigned long>(removed));
    if (d->marked == 0) {
        if (log) log->Print(api::LOG_I, 4, "Empty dedup list");
        return api::OK;
    }
    if (t->m_msg) (void)t->m_msg->SetTotal(0x8000010F, &total, "Deduplicate files...");
    t->SetCurPathRoot();
    st = DedupDirectory(t, d, t->m_rootLink);
    // The time is recorded even if the walk failed or was broken off.
    SetDedupTime(t, Seconds(t, start));
    if (log)
        log->Print(api::LOG_I, 4, "DEDUP marked %lu files, deduped %lu", static_cast<unsigned long>(d->marked),
                   static_cast<unsigned long>(d->processed));
    return st;
}

// Checks the pointers that DedupFs uses without a test.
api::status_t FBDedupFs(UFileTree* tree, api::IDedupStore* store, uint32_t encoding, const void* list) {
    if (!tree || !store) return api::ERR_INVALIDARG;
    return DedupPass::DedupFs(tree, store, encoding, list);
}

// Writes size bytes to file in order, block by block, taking stored blocks through GetBlock and
// filling gaps with zeros. It uses the tree's existing dedup state and does not create one, so the
// block cache must already be there.
api::status_t DedupPass::WriteFileData(UFileTree* t, VORN::CFile* file, AttrRecord* ids, uint64_t size) {
    DedupState* d = t->m_dedup;
    if (!d || !d->cache) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    const uint64_t bs = d->blockSize;
    // A block of zeros lies eight blocks into the cache; the same figure caps the records handed
    // to GetBlock below.
    const uint8_t* zeros = d->cache + 8 * bs;
    // The records in order, copied out of their 4-byte aligned places.
    uint64_t count = 0;
    for (AttrRecord* r = ids; r; r = r->next)
        if (r->tag == FATR_BLOCKID) count += BlockIdCount(r);
    // At least one record is allocated, so a null result means lack of memory and not an empty
    // list.
    auto* recs = static_cast<api::DedupBlockRecord*>(t->m_mm->Alloc((count ? count : 1) * sizeof(api::DedupBlockRecord), 0));
    if (!recs) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    uint64_t k = 0;
    for (AttrRecord* r = ids; r; r = r->next)
        if (r->tag == FATR_BLOCKID)
            for (uint32_t i = 0; i < BlockIdCount(r); ++i) recs[k++] = BlockIdAt(r, i);
    api::status_t st = api::OK;
    uint64_t p = 0, i = 0;
    while (st == api::OK && p < size) {
        const uint8_t* data = zeros;
        uint64_t valid = 0;
        bool used = false;
        // A record is used only once p reaches its start. With 4096-byte blocks and records at
        // units 0 and 16, position 4096 is a gap, since 16 * 512 = 8192 lies ahead; zeros are
        // written and i stays until p is 8192.
        if (i < count && api::DedupOffset(recs[i]) * 512 <= p) {
            // A record of length 0 is used up without asking the store, and its block is written
            // as zeros.
            if (api::DedupLength(recs[i])) {
                st = GetBlock(t, d, &recs[i], &data, &recs[i], static_cast<uint32_t>(std::min<uint64_t>(count - i, 8)));
                // Leaves by break so that recs is still freed.
                if (st != api::OK) break;
                valid = api::DedupLength(recs[i]) * 512;
            }
            used = true;
        }
        const uint64_t n = std::min(size - p, bs);
        // What lies after a block's data length is zeros, whatever the store handed back.
        if (valid < n && data != zeros) {
            std::memcpy(t->m_work, data, valid);
            std::memset(t->m_work + valid, 0, n - valid);
            data = t->m_work;
        }
        uint64_t done = 0;
        st = file->Write(&p, &done, data, n);
        if (st != api::OK) st = API_ERR(t->m_log, st);
        p += n;
        if (used) ++i;
    }
    t->m_mm->Free(recs);
    return st;
}

// A null ids is allowed: with no records, the whole size is written as zeros.
api::status_t WriteDedupFileData(UFileTree* tree, VORN::CFile* file, AttrRecord* ids, uint64_t size) {
    if (!tree || !file) return api::ERR_INVALIDARG;
    return DedupPass::WriteFileData(tree, file, ids, size);
}

} // namespace ite
