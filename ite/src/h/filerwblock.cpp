// A file of a tree read as a block device.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "ite/dedup.h"
#include "ite/filedevice.h"
#include "ite/filetree.h"
#include "fslib/volume.h"
#include "../core/dedupio.h"

namespace ite {

// The device takes a reference on the tree and the destructor gives it back, so the tree stays
// usable as long as the device exists. Reads go through the tree's own volume, runs and restore
// state.
ITEFileRWBlock::ITEFileRWBlock(api::IMemoryManager* mm, UFileTree* tree, LinkName* name)
    : CMemBased(mm), m_mm(mm), m_tree(tree), m_name(name) {
    m_tree->AddRef();
}

ITEFileRWBlock::~ITEFileRWBlock() {
    m_tree->Release();
}

api::status_t ITEFileRWBlock::ReadUnits(uint64_t position, void* buffer, uint64_t count) {
    return DedupPass::ReadFileUnits(m_tree, this, position, static_cast<uint8_t*>(buffer), count);
}

// Serves a read from one of four sources, tried in order: data kept in a record, restored dedup
// blocks, the mounted volume, or the raw runs. Position and count are in units and are turned into
// bytes first.
api::status_t DedupPass::ReadFileUnits(UFileTree* t, ITEFileRWBlock* f, uint64_t position, uint8_t* out,
                                       uint64_t count) {
    const uint64_t b = position * f->m_unitSize, n = count * f->m_unitSize;
    if (!out && n) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    if (b > f->m_size) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    // Zeroing up front lets the rest of the method copy only what exists; the part past the valid
    // size stays zero. With 512-byte units, position 2, count 4 and a valid size of 1500, b is
    // 1024 and end is 1500, so 476 bytes are fetched and the other 1572 stay zero.
    std::memset(out, 0, n);
    const uint64_t end = std::min(b + n, f->m_validSize);
    if (b >= end) return api::OK;
    if (f->m_dataRes) {
        uint32_t length = 0;
        // The payload starts with a 4-byte length and the data follows it, hence the + 4 in the
        // copy. Bytes past that length keep their zeros.
        std::memcpy(&length, f->m_dataRes->Payload(), 4);
        if (b < length) std::memcpy(out, f->m_dataRes->Payload() + 4 + b, std::min<uint64_t>(end, length) - b);
        return api::OK;
    }
    if (f->m_blockIds) {
        DedupState* d = t->m_dedup;
        // The cache comes from SetRestoreParams, which OpenFile runs when it is given a store and
        // the tree has no cache yet.
        if (!d || !d->cache) return API_ERR(t->m_log, api::ERR_INVALIDARG);
        const uint64_t bs = d->blockSize, ss = t->m_sectorSize;
        uint8_t* block = static_cast<uint8_t*>(t->m_mm->Alloc(bs, 0));
        if (!block) return API_ERR(t->m_log, api::ERR_NOMEMORY);
        api::status_t st = api::OK;
        for (uint64_t at = b; at < end && st == api::OK;) {
            // Dedup blocks are restored whole, so a partial block goes through the scratch block.
            // With bs 65536, b 70000 and end 200000, the steps take 61072 bytes through scratch,
            // 65536 straight into out, then 3392 through scratch.
            const uint64_t start = at - at % bs, take = std::min(end, start + bs) - at;
            if (at == start && take == bs) {
                st = RestoreRange(t, d, 0, bs / ss, start / ss, f->m_blockIds, out + (at - b)); // straight in
            } else {
                st = RestoreRange(t, d, 0, bs / ss, start / ss, f->m_blockIds, block);
                if (st == api::OK) std::memcpy(out + (at - b), block + (at - start), take);
            }
            at += take;
        }
        t->m_mm->Free(block);
        return st;
    }
    if (!f->m_dataExt || f->m_compressed) {
        // Through the volume, mounted again when it is not, by the file's path.
        api::status_t st = t->ReopenVorn();
        if (st != api::OK) return st;
        if (!t->m_volume) return API_ERR(t->m_log, api::ERR_INVALIDARG);
        const uint16_t* path = t->BuildLinkPath(reinterpret_cast<FileLink*>(f->m_name->link), false, nullptr);
        VORN::FileHandle* h = nullptr;
        st = t->m_volume->OpenFile(&h, api::ENC_UTF16, path, 0);
        if (st != api::OK) return API_ERR(t->m_log, st);
        if (b) st = t->m_volume->Seek(h, &b, VORN::FS_SEEK_SET);
        uint64_t got = 0;
        if (st == api::OK) st = t->m_volume->Read(&got, out, end - b, h);
        // The handle is closed even when the seek or read failed, and the first error is the one
        // kept.
        const api::status_t closed = t->m_volume->CloseFile(h);
        if (st == api::OK) st = closed;
        if (st != api::OK) return API_ERR(t->m_log, st);
        return api::OK;
    }
    uint64_t done = 0;
    const api::status_t st = t->ReadByRuns(1, b, end - b, f->m_dataExt, out, &done);
    if (st != api::OK) return st;
    return api::OK;
}

api::status_t OpenFileRWBlock(UFileTree* tree, uint32_t encoding, const void* path, api::IDedupStore* store,
                              ITEFileRWBlock** out) {
    // Cleared before the other checks, so a caller that passes out sees null on failure.
    if (out) *out = nullptr;
    if (!tree || !path || !out) return api::ERR_INVALIDARG;
    return DedupPass::OpenFile(tree, encoding, path, store, out);
}

// Resolves the path to a link, sets up restoring if needed, then builds the device and notes which
// records hold the file's data, for ReadFileUnits to choose from. The tree's own path list serves
// as scratch, so what it held before is lost.
api::status_t DedupPass::OpenFile(UFileTree* t, uint32_t encoding, const void* path, api::IDedupStore* store,
                                  ITEFileRWBlock** out) {
    // FindLinkByPath: the path as the only entry of the tree's path list.
    PathList& list = t->MarksList();
    list.Free();
    api::status_t st = list.Parse(encoding, path, ~0ull, false);
    const PathEntry* e = list.First();
    if (st != api::OK || !e) return API_ERR(t->m_log, st != api::OK ? st : api::ERR_INVALIDARG);
    // A pattern or the root does not name one single file, so both are refused.
    if (e->flags & (PE_PATTERN | PE_ROOT)) return API_ERR(t->m_log, api::ERR_INVALIDARG);
    FileLink* dir = nullptr;
    const uint16_t* last = nullptr;
    uint64_t lastLength = 0;
    if (t->ResolvePath(e, false, &dir, &last, &lastLength) != api::OK || !dir)
        return API_ERR(t->m_log, api::ERR_NOFILEEXISTS);
    // The last path component comes as a pointer and a length, so it is copied and terminated here
    // for FindChild. There is room for 256 characters and the terminator.
    uint16_t name[257];
    const uint64_t k = std::min<uint64_t>(lastLength, 256);
    std::memcpy(name, last, k * 2);
    name[k] = 0;
    FileLink* link = t->FindChild(dir, api::ENC_UTF16, name, false, false, true);
    if (!link || !link->info) return API_ERR(t->m_log, api::ERR_NOFILEEXISTS);
    // A cache that is already there is kept, and the store passed in is then not used.
    if (store && (!t->m_dedup || !t->m_dedup->cache)) {
        st = SetRestoreParams(t, store);
        if (st != api::OK) return st;
    }
    ITEFileRWBlock* f = ITEFileRWBlock::New(t->m_mm, t, link->name);
    if (!f) return API_ERR(t->m_log, api::ERR_NOMEMORY);
    FileInfo* fi = link->info;
    f->m_sectorSize = t->m_sectorSize;
    f->m_size = fi->size;
    // The valid size starts as the full size; a FATR_VALID_SIZE record in the loop below lowers or
    // replaces it.
    f->m_validSize = fi->size;
    f->m_compressed = (fi->state & FST_COMPRESSED) || (fi->attributes & FA_COMPRESSED);
    for (AttrRecord* r = fi->attrs; r; r = r->next) {
        if (r->tag == FATR_VALID_SIZE) std::memcpy(&f->m_validSize, r->Payload(), 8);
        else if (r->tag == FATR_DATA_RES && !f->m_dataRes) f->m_dataRes = r;
        else if (r->tag == FATR_DATA_EXT && !f->m_dataExt) f->m_dataExt = r;
        else if (r->tag == FATR_BLOCKID && !f->m_blockIds) f->m_blockIds = r;
    }
    // Filled only when empty, so a source device set earlier stays in force.
    if (!t->m_sourceDevice) t->m_sourceDevice = t->m_current;
    *out = f;
    return api::OK;
}

} // namespace ite
