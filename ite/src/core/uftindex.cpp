// Saving a file tree to an index file and loading it back. Pointers inside
// the pools travel as pool handles; a loaded file is trusted in nothing: every
// size, handle, id and chain is checked before the tree uses it.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/filetree.h"
#include "ite/indexfile.h"

namespace ite {

namespace {

constexpr uint16_t REC_VOLUME = 0x7241, REC_EXCLUDE = 0x7242, REC_BITMAP = 0x7244;
constexpr uint64_t BIAS_UNIT = 600000000; // one minute in 100-ns units

// In an info record length counts this header and payload does not: a payload of 400 bytes goes
// with length 432. Pool buffers are written with their own buffer header in this place, so that
// layout has to agree with this one.
struct RecordHeader {
    uint32_t tag;
    uint32_t length;
    uint32_t number;
    uint32_t elementSize;
    uint32_t payload;
    uint32_t zero1;
    uint64_t zero2;
};
static_assert(sizeof(RecordHeader) == IDX_RECORD_HEADER);

// Fields are reached by byte offset, so memcpy replaces typed pointers that could break alignment
// or aliasing rules.
template <class T> void Put(uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }
template <class T> T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Per pool buffer: which offsets start a record, and whether a chain walk met it.
struct RecordMap {
    api::IMemoryManager* mm = nullptr;
    // One byte for every 8 bytes of a buffer: 0 means no record starts there, 1 a record starts, 2
    // a chain walk has passed it.
    uint8_t** maps = nullptr;
    uint32_t count = 0;
    explicit RecordMap(api::IMemoryManager* m) : mm(m) {}
    ~RecordMap() {
        for (uint32_t i = 0; i < count; ++i) mm->Free(maps[i]);
        mm->Free(maps);
    }
    // count is raised only once the zeroed array exists, so the destructor does not index a
    // missing array, and a failure halfway leaves null entries. With no buffers one slot is still
    // requested, so null can only mean a failed allocation.
    bool Init(uint32_t buffers) {
        count = 0;
        maps = static_cast<uint8_t**>(mm->Alloc((buffers ? buffers : 1) * sizeof(uint8_t*), api::MEM_ZERO));
        if (!maps) return false;
        count = buffers;
        for (uint32_t i = 0; i < buffers; ++i) {
            maps[i] = static_cast<uint8_t*>(mm->Alloc(SBUFFER_SIZE / 8, api::MEM_ZERO));
            if (!maps[i]) return false;
        }
        return true;
    }
    // A handle holds the buffer number, from 1, in its high half and the offset behind the buffer
    // header in its low half. 0x0000000200000040 is buffer 2, offset 0x40, and leads to
    // maps[1][8]. Number 0, an unknown buffer, an offset off the 8-byte grid or one too large
    // gives null.
    uint8_t* Slot(uint64_t handle) const {
        const uint64_t n = handle >> 32, off = handle & 0xFFFFFFFFu;
        if (n == 0 || n > count || (off & 7) || off >= SBUFFER_SIZE) return nullptr;
        return &maps[n - 1][off / 8];
    }
    // Accepts 2 as well as 1, because fixInfo still resolves handles after earlier walks have
    // marked records.
    bool IsStart(uint64_t handle) const {
        const uint8_t* s = Slot(handle);
        return s && *s;
    }
};

// Every record of a pool whose sizes were checked, in store order, until fn fails.
template <class F> api::status_t ForEachRecord(SBuffers& pool, F&& fn) {
    for (uint32_t n = 1; n <= pool.GetCount(); ++n) {
        uint8_t* b = pool.Get(n);
        const uint32_t used = b ? reinterpret_cast<SBufferHeader*>(b)->used : 0;
        for (uint64_t at = 0; at + 16 <= used;) {
            uint8_t* r = b + SBUFFER_HEADER + at;
            const uint32_t size = Get<uint32_t>(r + 4);
            if (size == 0) break;
            if (api::status_t st = fn(r)) return st;
            at += size;
        }
    }
    return api::OK;
}

} // namespace

// The save and load steps, with the tree's members at hand.
struct IndexFile {
    UFileTree& t;
    IIndexStream* s;
    uint32_t bt;

    // ---- save ----
    api::status_t Write(uint64_t length, bool last = false) {
        uint64_t done = 0;
        const api::status_t st = s->WriteRecord(t.m_work, length, last, &done);
        if (st != api::OK) return API_ERR(t.m_log, st);
        if (done != length) return API_ERR(t.m_log, api::ERR_WRITE);
        return api::OK;
    }
    RecordHeader* Header() { return reinterpret_cast<RecordHeader*>(t.m_work); }
    // Call it when the body is complete and before Write: the sizes are not known earlier. used
    // counts from the start of the work buffer, header included.
    void Close(uint64_t used) {
        Header()->length = static_cast<uint32_t>(used);
        Header()->payload = static_cast<uint32_t>(used - IDX_RECORD_HEADER);
    }

    // LoadVolume reads the same offsets, so a field moved here has to move there too. The buffer
    // was zeroed by the caller, which keeps the gaps between the fields zero.
    void VolumeRecord(uint8_t* v, uint64_t now) {
        Put<uint16_t>(v, REC_VOLUME);
        Put<uint32_t>(v + 4, IDX_VOLUME_RECORD);
        Put<uint32_t>(v + 16, t.m_state);
        Put<uint32_t>(v + 20, static_cast<uint32_t>(t.m_fsType));
        Put<uint32_t>(v + 24, t.m_sectorSize);
        Put<uint32_t>(v + 28, t.m_cluster0Sector);
        Put<uint32_t>(v + 32, static_cast<uint32_t>(t.m_clusterSize));
        Put<uint32_t>(v + 36, static_cast<uint32_t>(t.m_sectorsPerCluster));
        Put<uint64_t>(v + 40, t.m_totalSectors);
        Put<uint64_t>(v + 48, t.m_indexWord);
        Put<uint64_t>(v + 56, t.m_clusterCount);
        Put<uint64_t>(v + 64, now);
        std::memcpy(v + 72, t.m_volInfo + 144, 16);
        std::memcpy(v + 88, t.m_volInfo + 168, 8);
        std::memcpy(v + 96, t.m_volInfo + 16, 128);
        Put<uint32_t>(v + 224, static_cast<uint32_t>(t.m_scanFlags));
        // Stored as signed whole minutes: 36000000000 units become 60. The cast to int64_t comes
        // before the division so that a negative bias, kept in an unsigned field, stays negative.
        Put<int32_t>(v + 228, static_cast<int32_t>(static_cast<int64_t>(t.m_timeBias[0]) / int64_t(BIAS_UNIT)));
        Put<uint32_t>(v + 232, t.m_bitmapMode);
        std::memcpy(v + 416, IDX_VERSION_TEXT, sizeof IDX_VERSION_TEXT);
    }

    api::status_t SaveIndexHeader() {
        uint8_t* w = t.m_work;
        std::memset(w, 0, IDX_SAVE_BUFFER);
        *Header() = {IDX_TAG_HEADER, 0, 1, 0, 0, 0, 0};
        const uint64_t now = t.m_time ? t.m_time->GetTime() : 0;
        if (t.m_log) {
            t.m_log->Print(api::LOG_I, 4, "Save ArcCreateTime 0x%llx", static_cast<unsigned long long>(now));
            t.m_log->Print(api::LOG_T, 6, "BmpType 0x%x", t.m_bitmapMode);
        }
        // The volume record goes first because the load refuses a bitmap until it knows the
        // cluster count.
        VolumeRecord(w + IDX_RECORD_HEADER, now);
        uint64_t used = IDX_RECORD_HEADER + IDX_VOLUME_RECORD;
        if (t.m_bitmap) {
            uint64_t chains = 0, total = 0, start = 0;
            // This first pass only counts runs and clusters for the log; the second pass writes
            // them.
            for (uint64_t at = 0;;) {
                const uint64_t n = t.GetNextRun(at, &start);
                if (!n) break;
                ++chains;
                total += n;
                at = start + n;
            }
            if (t.m_log)
                t.m_log->Print(api::LOG_T, 6, "Bitmap Chains %d size 0x%lx", static_cast<int>(chains),
                               static_cast<unsigned long>(total));
            uint64_t rec = used, count = 0, limit = IDX_FIRST_RUNS;
            // Fills in the run record once its count is known and returns the offset behind it.
            // The size is 20 bytes of fields, 8 per run and 4 zero bytes, which keeps it a
            // multiple of 8: 3 runs give 48, with the zero at offset 44. With no runs a record of
            // 24 bytes is still written, and from it the load creates an empty bitmap.
            auto closeRuns = [&]() {
                Put<uint16_t>(w + rec, REC_BITMAP);
                Put<uint16_t>(w + rec + 2, 0);
                Put<uint32_t>(w + rec + 4, static_cast<uint32_t>(24 + 8 * count));
                Put<uint64_t>(w + rec + 8, 0);
                Put<uint32_t>(w + rec + 16, static_cast<uint32_t>(count));
                Put<uint32_t>(w + rec + 20 + 8 * count, 0);
                return rec + 24 + 8 * count;
            };
            for (uint64_t at = 0;;) {
                const uint64_t n = t.GetNextRun(at, &start);
                if (!n) break;
                at = start + n;
                for (uint64_t first = start, left = n; left;) {
                    // Runs longer than a pair can say are cut.
                    const uint32_t piece = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
                    // The record is full: it is closed and written, and the runs go on in a record
                    // with the next number. The header stays in place, only the body is zeroed.
                    // Later records have no volume record in front, hence their own limit.
                    if (count == limit) {
                        Close(closeRuns());
                        if (api::status_t st = Write(Header()->length)) return st;
                        ++Header()->number;
                        std::memset(w + IDX_RECORD_HEADER, 0, IDX_SAVE_BUFFER - IDX_RECORD_HEADER);
                        rec = IDX_RECORD_HEADER;
                        count = 0;
                        limit = IDX_NEXT_RUNS;
                    }
                    Put<uint32_t>(w + rec + 20 + 8 * count, static_cast<uint32_t>(first));
                    Put<uint32_t>(w + rec + 24 + 8 * count, piece);
                    ++count;
                    // A cut run goes on as a further pair: 0x100000005 clusters would become
                    // pieces of 0xFFFFFFFF and 6.
                    first += piece;
                    left -= piece;
                }
            }
            used = closeRuns();
        }
        for (const PathEntry* e = t.m_excludes.First(); e; e = e->next) {
            // 18 bytes of fields, 2 per unit and 2 zero bytes, rounded up to 8. A path of 5 units
            // needs 30 bytes and takes 32; one of 6 units fills 32 exactly.
            const uint64_t size = (2ull * e->length + 27) & ~7ull;
            // An entry is not split: if it does not fit in the rest of the buffer, the record is
            // written and the entry opens the next one.
            if (used + size > IDX_SAVE_BUFFER) {
                Close(used);
                if (api::status_t st = Write(used)) return st;
                ++Header()->number;
                std::memset(w + IDX_RECORD_HEADER, 0, IDX_SAVE_BUFFER - IDX_RECORD_HEADER);
                used = IDX_RECORD_HEADER;
            }
            uint8_t* r = w + used;
            std::memset(r, 0, size);
            Put<uint16_t>(r, REC_EXCLUDE);
            Put<uint32_t>(r + 4, static_cast<uint32_t>(size));
            Put<uint16_t>(r + 16, e->length);
            std::memcpy(r + 18, e->path, 2ull * e->length);
            used += size;
        }
        Close(used);
        return Write(used);
    }

    // Works on a copy, so the live object keeps its pointers. The size field of a directory holds
    // the pointer to its FATR_DIRLIST record and is turned into a handle too; fixInfo turns both
    // back. Only the low 8 state bits are kept, as in LoadInfos.
    void StoreInfo(uint8_t* to, const FileInfo* fi) {
        FileInfo c = *fi;
        c.attrs = reinterpret_cast<AttrRecord*>(t.m_attrs.ToHandle(fi->attrs));
        if (fi->IsDir()) c.size = t.m_attrs.ToHandle(fi->DirList());
        c.state &= 0xFF;
        std::memcpy(to, &c, sizeof c);
    }

    api::status_t SaveFileInfo() {
        if (t.m_log) t.m_log->Print(api::LOG_T, 6, "SaveFileInfo");
        uint32_t number = 0, count = 0;
        // Writes the gathered elements, if there are any, and starts the next batch. The header
        // can wait until now because the elements are placed behind its space in the work buffer.
        auto flush = [&]() -> api::status_t {
            if (!count) return api::OK;
            *Header() = {IDX_TAG_INFOS, 0, ++number, sizeof(FileInfo), 0, 0, 0};
            Close(IDX_RECORD_HEADER + uint64_t(count) * sizeof(FileInfo));
            count = 0;
            return Write(Header()->length);
        };
        auto add = [&](const FileInfo* fi) -> api::status_t {
            StoreInfo(t.m_work + IDX_RECORD_HEADER + uint64_t(count) * sizeof(FileInfo), fi);
            if (++count == IDX_INFOS_PER_RECORD) return flush();
            return api::OK;
        };
        // The root first: a load fills the root from the first element.
        api::status_t st = add(&t.m_rootInfo);
        t.ForEachInfo([&](FileInfo* fi, FileLink*) {
            // The root was added above and must not appear twice: LoadInfos refuses a later
            // element with the root's id.
            if (st == api::OK && fi != &t.m_rootInfo) st = add(fi);
        });
        if (st != api::OK) return st;
        return flush();
    }

    // A copy of one pool buffer with its pointers turned into handles.
    api::status_t SavePool(SBuffers& pool, uint32_t tag, bool names) {
        if (t.m_log) t.m_log->Print(api::LOG_T, 6, names ? "SaveFileNames" : "SaveFileAttributes");
        // Buffers go out from the highest number to the lowest. Each carries its own number, by
        // which LoadPool puts it back.
        for (uint32_t n = pool.GetCount(); n >= 1; --n) {
            const uint8_t* b = pool.Get(n);
            if (!b) continue;
            uint8_t* w = t.m_work;
            // The whole buffer is copied with its header, so number, length and payload come from
            // the pool and only the tag and the last 8 header bytes are replaced. The pointers are
            // exchanged in the copy, and the live pool stays usable. The work buffer has to hold
            // at least SBUFFER_SIZE bytes.
            std::memcpy(w, b, SBUFFER_SIZE);
            Put<uint32_t>(w, tag);
            Put<uint64_t>(w + 24, 0);
            const uint32_t used = reinterpret_cast<const SBufferHeader*>(b)->used;
            for (uint64_t at = 0; at + 16 <= used;) {
                uint8_t* r = w + SBUFFER_HEADER + at;
                const uint32_t size = Get<uint32_t>(r + 4);
                if (size == 0) break;
                if (names) {
                    auto* ln = reinterpret_cast<LinkName*>(r);
                    const auto* link = reinterpret_cast<const FileLink*>(ln->link);
                    const uint64_t next = t.m_names.ToHandle(ln->next);
                    std::memcpy(&ln->next, &next, 8);
                    ln->parent = 0;
                    // In memory link points to a FileLink, which is not saved. The object's id
                    // takes its place, or 0 for a name without an object, and RebuildEntries makes
                    // new links from it. Parent and serial are rebuilt there as well.
                    ln->link = link && link->info ? link->info->id : 0;
                    ln->serial = 0;
                    ln->flags &= 0x1F;
                } else {
                    auto* a = reinterpret_cast<AttrRecord*>(r);
                    const uint64_t next = t.m_attrs.ToHandle(a->next);
                    std::memcpy(&a->next, &next, 8);
                    // Turns one pointer inside the record into a handle of the pool it points
                    // into. A new record type with pointers in its payload needs a case here and
                    // the matching one in FixIndexes.
                    auto convert = [&](uint64_t off, SBuffers& in) {
                        const uint64_t h = in.ToHandle(Get<void*>(r + off));
                        Put<uint64_t>(r + off, h);
                    };
                    // The four pointers of a directory list lead into the name pool, at offsets 16
                    // to 47; the other cases stay within the attribute pool.
                    if (a->tag == FATR_DIRLIST && size >= 48)
                        for (uint64_t k = 0; k < 4; ++k) convert(16 + 8 * k, t.m_names);
                    else if (a->tag == FATR_SECURITY && size >= 24)
                        convert(16, t.m_attrs);
                    else if (a->tag == FATR_VOLINFO && size >= 32) {
                        convert(16, t.m_attrs);
                        convert(24, t.m_attrs);
                    }
                }
                at += size;
            }
            if (api::status_t st = Write(SBUFFER_SIZE)) return st;
        }
        return api::OK;
    }

    // ---- load ----
    api::status_t Bad() { return API_ERR(t.m_log, api::ERR_MALFORMED); }

    // Runs for each header record, so bitmap runs and excludes may be spread over several. Entries
    // with an unknown tag are skipped by their size, and a size of 0 marks the zeroed rest of the
    // record.
    api::status_t LoadIndexHeader(const uint8_t* rec, uint64_t length) {
        const uint32_t number = Get<uint32_t>(rec + 8);
        for (uint64_t at = IDX_RECORD_HEADER; at + 8 <= length;) {
            const uint8_t* r = rec + at;
            const uint16_t tag = Get<uint16_t>(r);
            const uint32_t size = Get<uint32_t>(r + 4);
            if (size == 0) break;
            // at never passes length, so the subtraction cannot wrap, and the entry ends inside
            // the record.
            if (size < 8 || size > length - at) return Bad();
            if (tag == REC_VOLUME) {
                if (size < IDX_VOLUME_RECORD) return Bad();
                if (api::status_t st = LoadVolume(r)) return st;
            } else if (tag == REC_BITMAP) {
                if (size < 24) return Bad();
                const uint32_t count = Get<uint32_t>(r + 16);
                // Dividing the room instead of multiplying the count avoids an overflow with a
                // huge count. A size of 48 allows up to 3 runs.
                if (count > (size - 24) / 8) return Bad();
                // The bitmap is created in record 1 only and needs the cluster count from
                // LoadVolume. Run lists in later records add to it, and without it they are
                // malformed.
                if (number == 1 && !t.m_bitmap) {
                    if (!m_volume) return Bad();
                    t.m_bitmap = api::CSpBitmap::New(t.m_mm, t.m_log);
                    if (!t.m_bitmap) return API_ERR(t.m_log, api::ERR_NOMEMORY);
                    const api::status_t st = t.m_bitmap->Init(t.m_clusterCount, 4096, nullptr, nullptr);
                    if (st != api::OK) return API_ERR(t.m_log, st);
                }
                if (!t.m_bitmap) return Bad();
                const uint64_t bits = t.m_bitmap->GetBitCount();
                for (uint32_t i = 0; i < count; ++i) {
                    const uint32_t first = Get<uint32_t>(r + 20 + 8ull * i);
                    uint64_t len = Get<uint32_t>(r + 24 + 8ull * i);
                    // Runs that start outside the bitmap are dropped and runs that cross its end
                    // are cut: with 1000 bits, the pair 990 and 50 sets the last 10. The load does
                    // not fail over either.
                    if (first == SPARSE_RUN || first >= bits) continue;
                    if (len > bits - first) len = bits - first;
                    // The callback gets the cut run, and gets it before the bits change.
                    if (t.m_changeFn) t.m_changeFn(first, len, 1, t.m_changeContext);
                    t.m_bitmap->SetRange(first, len);
                }
            } else if (tag == REC_EXCLUDE) {
                if (size < 20) return Bad();
                const uint16_t units = Get<uint16_t>(r + 16);
                // The check comes before the allocation and the copy, so the copy below stays
                // inside the entry.
                if (18 + 2ull * units > size) return Bad();
                uint16_t* path = static_cast<uint16_t*>(t.m_mm->Alloc(2ull * units + 2, 0));
                if (!path) return API_ERR(t.m_log, api::ERR_NOMEMORY);
                std::memcpy(path, r + 18, 2ull * units);
                const api::status_t st = t.m_excludes.AddPath(path, units, true);
                t.m_mm->Free(path);
                if (st != api::OK) return API_ERR(t.m_log, st);
            }
            at += size;
        }
        return api::OK;
    }

    // Set by LoadVolume. The bitmap code asks for it, and LoadIndexFile fails if it is still false
    // at the end.
    bool m_volume = false;

    // All checks come before the first assignment, so a refused record changes nothing in the
    // tree. Sector sizes are powers of two from 512 to 65536, a cluster is a whole number of
    // sectors up to 256 MB, and the cluster count fits in 32 bits, as the run pairs need.
    api::status_t LoadVolume(const uint8_t* v) {
        const uint32_t state = Get<uint32_t>(v + 16), sectorSize = Get<uint32_t>(v + 24);
        const uint32_t clusterSize = Get<uint32_t>(v + 32), spc = Get<uint32_t>(v + 36);
        const uint64_t clusters = Get<uint64_t>(v + 56);
        // The geometry divides and sizes buffers later: it must make sense.
        if (state < TREE_SCANNED || state > TREE_OPENED || sectorSize < 512 || sectorSize > 0x10000 ||
            (sectorSize & (sectorSize - 1)) || clusterSize < sectorSize || clusterSize % sectorSize ||
            clusterSize / sectorSize != spc || clusterSize > 0x10000000 || clusters > 0xFFFFFFFFull)
            return Bad();
        t.m_state = state;
        t.m_fsType = Get<uint32_t>(v + 20);
        t.m_sectorSize = sectorSize;
        t.m_cluster0Sector = Get<uint32_t>(v + 28);
        t.m_clusterSize = clusterSize;
        t.m_sectorsPerCluster = spc;
        t.m_totalSectors = Get<uint64_t>(v + 40);
        t.m_indexWord = Get<uint64_t>(v + 48);
        t.m_clusterCount = clusters;
        t.m_caps = GetFsCapabilities(t.m_fsType);
        std::memset(t.m_volInfo, 0, 16);
        std::memcpy(t.m_volInfo + 144, v + 72, 16);
        std::memcpy(t.m_volInfo + 168, v + 88, 8);
        std::memcpy(t.m_volInfo + 16, v + 96, 128);
        t.m_scanFlags = Get<uint32_t>(v + 224);
        const int32_t fileBias = Get<int32_t>(v + 228);
        const int32_t bias = t.m_time ? t.m_time->GetTimeZoneBias() : 0;
        if (t.m_log) {
            t.m_log->Print(api::LOG_T, 6, "TimeBias in file %d", fileBias);
            t.m_log->Print(api::LOG_T, 6, "TimeBias current %d", bias);
        }
        // Element 0 keeps the bias the file was saved with and element 1 gets the present one.
        // VolumeRecord saves element 0, so saving a loaded tree again keeps the first bias.
        t.m_timeBias[0] = static_cast<uint64_t>(int64_t(fileBias) * int64_t(BIAS_UNIT));
        t.m_timeBias[1] = static_cast<uint64_t>(int64_t(bias) * int64_t(BIAS_UNIT));
        t.m_bitmapMode = Get<uint32_t>(v + 232);
        if (t.m_log) {
            t.m_log->Print(api::LOG_T, 6, "BmpType 0x%x", t.m_bitmapMode);
            t.m_log->Print(api::LOG_I, 4, "Load ArcCreateTime 0x%llx",
                           static_cast<unsigned long long>(Get<uint64_t>(v + 64)));
        }
        m_volume = true;
        return api::OK;
    }

    // Id of the last object stored in m_infos. It means something only when that table is not
    // empty, which is why the tests below ask for Count first.
    uint64_t m_lastId = 0;
    bool m_rootLoaded = false;

    // Elements must have the size of this build's FileInfo, as they are copied whole. The first
    // element of the first record becomes the root and does not enter m_infos. Pointer fields
    // still hold handles until FixIndexes.
    api::status_t LoadInfos(const uint8_t* rec, uint64_t length) {
        const RecordHeader* h = reinterpret_cast<const RecordHeader*>(rec);
        if (h->elementSize != sizeof(FileInfo) || h->payload > length - IDX_RECORD_HEADER) return Bad();
        const uint64_t n = h->payload / sizeof(FileInfo);
        for (uint64_t i = 0; i < n; ++i) {
            FileInfo fi;
            std::memcpy(&fi, rec + IDX_RECORD_HEADER + i * sizeof(FileInfo), sizeof fi);
            fi.state &= 0xFF; // marks and selections are not kept
            if (!m_rootLoaded) {
                t.m_rootInfo = fi;
                m_rootLoaded = true;
                continue;
            }
            // Look-ups by id binary-search the table: ids must ascend.
            FileInfo* to;
            // An id that repeats the last one overwrites that entry. Ids 5, 5, 9 give two entries,
            // while 5, 9, 7 is malformed.
            if (t.m_infos.Count() && fi.id == m_lastId) {
                to = t.m_infos.At(t.m_infos.Count() - 1);
            } else {
                // Id 0 is refused because a name record uses it for a missing object, and the
                // root's id because the root lives outside the table.
                if ((t.m_infos.Count() && fi.id < m_lastId) || fi.id == 0 || fi.id == t.m_rootInfo.id) return Bad();
                to = t.m_infos.Add(fi.id);
                if (!to) return API_ERR(t.m_log, api::ERR_NOMEMORY);
            }
            *to = fi;
            m_lastId = fi.id;
        }
        return api::OK;
    }

    // The number picks the buffer, so records may come in any order that Put accepts. Here only
    // the frame is checked; the records inside wait for FixIndexes, when both pools are complete.
    api::status_t LoadPool(SBuffers& pool, const uint8_t* rec, uint64_t length) {
        const RecordHeader* h = reinterpret_cast<const RecordHeader*>(rec);
        if (h->number == 0 || h->number > IDX_MAX_POOL_BUFFERS || h->payload > SBUFFER_MAX_RECORD ||
            h->payload > length - IDX_RECORD_HEADER)
            return Bad();
        // Put counts buffers from 0, Get and the handles from 1.
        const api::status_t st = pool.Put(h->number - 1, rec, length);
        if (st == api::ERR_INCONSISTENT) return Bad();
        if (st != api::OK) return API_ERR(t.m_log, st);
        reinterpret_cast<SBufferHeader*>(pool.Get(h->number))->zero = 0;
        return api::OK;
    }

    // The record-start maps of both pools, with every record's size checked.
    api::status_t MapPool(SBuffers& pool, RecordMap& map, bool names) {
        if (!map.Init(pool.GetCount())) return API_ERR(t.m_log, api::ERR_NOMEMORY);
        for (uint32_t n = 1; n <= pool.GetCount(); ++n) {
            uint8_t* b = pool.Get(n);
            if (!b) continue;
            const uint32_t used = reinterpret_cast<SBufferHeader*>(b)->used;
            for (uint64_t at = 0; at + 16 <= used;) {
                const uint8_t* r = b + SBUFFER_HEADER + at;
                const uint16_t tag = Get<uint16_t>(r);
                const uint32_t size = Get<uint32_t>(r + 4);
                if (size == 0) break;
                // At least the 16-byte header, a multiple of 8 so that each start has its own map
                // slot, and no longer than the rest of the used bytes. The minimum also keeps the
                // loop moving.
                if (size < 16 || (size & 7) || size > used - at) return Bad();
                if (names) {
                    if (tag != FATR_NAME || size < sizeof(LinkName) + 8) return Bad();
                    // The length field is readable only after the size test above. The full size
                    // is then worked out from it and must fit in the record.
                    const auto* ln = reinterpret_cast<const LinkName*>(r);
                    if (LinkNameSize(uint64_t(ln->length) * ln->Unit()) > size) return Bad();
                } else if (!AttrFits(r, tag, size)) {
                    return Bad();
                }
                map.maps[n - 1][at / 8] = 1;
                at += size;
            }
        }
        return api::OK;
    }

    // The counts inside a record stay inside it.
    static bool AttrFits(const uint8_t* r, uint16_t tag, uint32_t size) {
        // The smallest size for the tag is tested first, so that the fixed fields read below lie
        // inside the record. The sums use 64 bits, so a large 32-bit count cannot wrap to a small
        // one.
        if (tag >= FATR_DATA_RES && tag <= FATR_TIMES && size < AttrRecordSize(tag, 0)) return false;
        const uint64_t payload = size - 16;
        const uint8_t* p = r + 16;
        switch (tag) {
        case FATR_DATA_RES: return 4ull + Get<uint32_t>(p) <= payload;
        case FATR_DATA_EXT:
        case FATR_EXT_NEXT: return 4ull + 8ull * Get<uint32_t>(p) <= payload;
        case FATR_STM_EXT: {
            // The run count sits behind a text of variable length, so its own place is checked
            // before it is read. With 5 units it is at payload offset 26, and 3 runs then need 26
            // + 4 + 24 = 54 bytes.
            const uint64_t runs = 16ull + 2ull * Get<uint16_t>(p + 14);
            return runs + 4 <= payload && runs + 4 + 8ull * Get<uint32_t>(p + runs) <= payload;
        }
        case FATR_STM_RES: return 12ull + 2ull * Get<uint16_t>(p + 10) <= payload;
        case FATR_BLOCKID: return 4ull + 32ull * Get<uint32_t>(p) <= payload;
        case FATR_SECDESC: return 8ull + Get<uint32_t>(p + 4) <= payload;
        default: return true;
        }
    }

    // Handle 0 is a valid null pointer; other handles must hit a record start. T is not checked:
    // callers that depend on the tag test it themselves.
    template <class T> bool FromHandle(SBuffers& pool, const RecordMap& map, uint64_t h, T** out) {
        if (h == 0) {
            *out = nullptr;
            return true;
        }
        if (!map.IsStart(h)) return false;
        *out = static_cast<T*>(pool.FromHandle(h));
        return *out != nullptr;
    }
    // Replaces the 8-byte handle by a pointer in place. Doing it twice would read a pointer as a
    // handle, so each field is converted once per load.
    template <class T> bool Convert(SBuffers& pool, const RecordMap& map, uint8_t* at) {
        T* p = nullptr;
        if (!FromHandle(pool, map, Get<uint64_t>(at), &p)) return false;
        std::memcpy(at, &p, sizeof p);
        return true;
    }

    // Walks a chain from its head; a record met twice is a loop or a shared tail.
    bool WalkOnce(const RecordMap& map, SBuffers& pool, const void* head, bool names) {
        for (const uint8_t* r = static_cast<const uint8_t*>(head); r;) {
            uint8_t* slot = map.Slot(pool.ToHandle(r));
            if (!slot || *slot != 1) return false;
            *slot = 2;
            r = names ? reinterpret_cast<const uint8_t*>(reinterpret_cast<const LinkName*>(r)->next)
                      : reinterpret_cast<const uint8_t*>(reinterpret_cast<const AttrRecord*>(r)->next);
        }
        return true;
    }

    // The order matters: map both pools, convert the pointers inside the records, then convert and
    // walk the chains from the objects, and build the links last. A walk follows real pointers, so
    // it cannot come before the conversion.
    api::status_t FixIndexes() {
        if (t.m_log) t.m_log->Print(api::LOG_T, 6, "FixIndexes");
        RecordMap names(t.m_mm), attrs(t.m_mm);
        if (api::status_t st = MapPool(t.m_names, names, true)) return st;
        if (api::status_t st = MapPool(t.m_attrs, attrs, false)) return st;
        api::status_t st = ForEachRecord(t.m_names, [&](uint8_t* r) {
            return Convert<LinkName>(t.m_names, names, r + 8) ? api::OK : Bad();
        });
        if (st != api::OK) return st;
        st = ForEachRecord(t.m_attrs, [&](uint8_t* r) -> api::status_t {
            const uint16_t tag = Get<uint16_t>(r);
            if (!Convert<AttrRecord>(t.m_attrs, attrs, r + 8)) return Bad();
            if (tag == FATR_DIRLIST) {
                for (uint64_t k = 0; k < 4; ++k)
                    if (!Convert<LinkName>(t.m_names, names, r + 16 + 8 * k)) return Bad();
            } else if (tag == FATR_SECURITY) {
                AttrRecord* d = nullptr;
                // The tag is tested too, because a record start of another type would be read with
                // the wrong layout.
                if (!FromHandle(t.m_attrs, attrs, Get<uint64_t>(r + 16), &d) || (d && d->tag != FATR_SECDESC))
                    return Bad();
                std::memcpy(r + 16, &d, sizeof d);
            } else if (tag == FATR_VOLINFO) {
                if (!Convert<AttrRecord>(t.m_attrs, attrs, r + 16) || !Convert<AttrRecord>(t.m_attrs, attrs, r + 24))
                    return Bad();
                t.m_volInfoRec = reinterpret_cast<AttrRecord*>(r);
            } else if (tag == FATR_TIMES) {
                t.m_timesRec = reinterpret_cast<AttrRecord*>(r);
            }
            return api::OK;
        });
        if (st != api::OK) return st;
        // Converts the two handles of an object and walks the chains behind them. For a directory
        // size is the handle of its list, and 0 means it has none. As a name can be walked only
        // once, no two directories can share a child name.
        auto fixInfo = [&](FileInfo* fi) -> bool {
            AttrRecord* chain = nullptr;
            if (!FromHandle(t.m_attrs, attrs, reinterpret_cast<uint64_t>(fi->attrs), &chain)) return false;
            fi->attrs = chain;
            if (!WalkOnce(attrs, t.m_attrs, chain, false)) return false;
            if (!fi->IsDir()) return true;
            AttrRecord* dl = nullptr;
            if (!FromHandle(t.m_attrs, attrs, fi->size, &dl) || (dl && dl->tag != FATR_DIRLIST)) return false;
            fi->size = reinterpret_cast<uint64_t>(dl);
            return !dl || WalkOnce(names, t.m_names, reinterpret_cast<DirList*>(dl->Payload())->firstChild, true);
        };
        // Makes fixInfo take the directory branch for the root whatever the file says. Otherwise
        // the size field would still hold a handle when RebuildEntries calls DirList.
        t.m_rootInfo.attributes |= FA_DIRECTORY;
        if (!fixInfo(&t.m_rootInfo)) return Bad();
        for (uint64_t i = 0; i < t.m_infos.Count(); ++i)
            if (!fixInfo(t.m_infos.At(i))) return Bad();
        // The security list and the bad-cluster runs hang from the volume record.
        if (t.m_volInfoRec) {
            AttrRecord* heads[2];
            std::memcpy(heads, t.m_volInfoRec->Payload(), sizeof heads);
            if (!WalkOnce(attrs, t.m_attrs, heads[0], false) || !WalkOnce(attrs, t.m_attrs, heads[1], false))
                return Bad();
        }
        if (api::status_t st = RebuildEntries()) return st;
        if (t.m_log) t.m_log->Print(api::LOG_T, 6, "~FixIndexes");
        return api::OK;
    }

    // Makes one FileLink for each name record in two passes. The first swaps the saved ids for
    // links and fills the by-id index; SetParentNames then sets the parents, and the second pass
    // fills the by-name index.
    api::status_t RebuildEntries() {
        AttrRecord* rootList = t.m_rootInfo.DirList();
        if (!rootList) {
            rootList = t.AddAttr(FATR_DIRLIST, 0);
            if (!rootList) return API_ERR(t.m_log, api::ERR_NOMEMORY);
            t.m_rootInfo.size = reinterpret_cast<uint64_t>(rootList);
        }
        LinkName* rootName = reinterpret_cast<DirList*>(rootList->Payload())->own;
        // At this point link still holds the saved id; further down it is overwritten with the
        // pointer to the new FileLink.
        if (!rootName || rootName->link != t.m_rootInfo.id) return Bad();
        FileLink* root = t.NewFileLink();
        if (!root) return API_ERR(t.m_log, api::ERR_NOMEMORY);
        api::RbMarkUnlinked(&root->byId);
        root->info = &t.m_rootInfo;
        root->name = rootName;
        t.m_rootLink = root;
        // Serials were saved as 0 and are given out again: the root name gets 1, the others 2, 3
        // and so on in pool order.
        t.m_nameSerial = 0;
        rootName->serial = ++t.m_nameSerial;
        rootName->parent = 0;
        rootName->link = reinterpret_cast<uint64_t>(root);
        if (t.m_rootInfo.id) {
            if (api::status_t st = t.InsertById(root)) return st;
        }
        api::status_t st = ForEachRecord(t.m_names, [&](uint8_t* r) -> api::status_t {
            auto* name = reinterpret_cast<LinkName*>(r);
            if (name == rootName) return api::OK;
            FileInfo* fi = nullptr;
            if (name->link) {
                // link is still an id here. A second name for the root's id fails too, since the
                // root is not in m_infos.
                fi = t.m_infos.Find(name->link);
                if (!fi) return Bad();
            }
            FileLink* link = t.NewFileLink();
            if (!link) return API_ERR(t.m_log, api::ERR_NOMEMORY);
            api::RbMarkUnlinked(&link->byId);
            link->name = name;
            link->info = fi;
            name->link = reinterpret_cast<uint64_t>(link);
            name->parent = 0; // the save writes none; the directory walk below sets it
            name->serial = ++t.m_nameSerial;
            // A name without an object gets a link but stays out of the by-id index.
            return fi ? t.InsertById(link) : api::OK;
        });
        if (st != api::OK) return st;
        st = t.SetParentNames(nullptr, &t.m_rootInfo, false);
        if (st != api::OK) return st;
        // The by-name index needs each name's parent id.
        api::RbMarkUnlinked(&root->byName);
        t.InsertByName(root);
        return ForEachRecord(t.m_names, [&](uint8_t* r) {
            auto* name = reinterpret_cast<LinkName*>(r);
            if (name == rootName) return api::OK;
            // From here on link is a pointer, set in the first pass.
            auto* link = reinterpret_cast<FileLink*>(name->link);
            const auto* parent = reinterpret_cast<const LinkName*>(name->parent);
            const auto* pl = parent ? reinterpret_cast<const FileLink*>(parent->link) : nullptr;
            // A name that no directory claimed, or whose parent has no object, is filed under the
            // root's id.
            link->parentId = pl && pl->info ? pl->info->id : t.m_rootInfo.id;
            t.InsertByName(link);
            return api::OK;
        });
    }
};

// Writes the header records, the objects, the names, the attributes and an end record, in that
// order. Errors are collected in st and not returned at once, because the bitmap may have to be
// restored first.
api::status_t UFileTree::SaveIndexFile(IIndexStream* stream, uint32_t bt) {
    if (!stream) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "SaveIndexFile bt=%d", static_cast<int>(bt));
    if (m_state == TREE_EMPTY) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // In this case the files' clusters are taken out before the bitmap is written, so the file
    // holds only the others. They are marked again at the end.
    const bool filesOut = m_bitmap && bt == 0 && m_bitmapMode == 1;
    if (filesOut) ClearFilesFromBitmap(true);
    api::status_t st = api::OK;
    // The save steps fill the buffer up to IDX_SAVE_BUFFER, and a load leaves one of another size.
    // The new buffer is allocated before the old one is freed, so a failure leaves m_work usable.
    if (m_workSize != IDX_SAVE_BUFFER) {
        auto* w = static_cast<uint8_t*>(m_mm->Alloc(IDX_SAVE_BUFFER, api::MEM_ZERO));
        if (!w) st = API_ERR(m_log, api::ERR_NOMEMORY);
        else {
            m_mm->Free(m_work);
            m_work = w;
            m_workSize = IDX_SAVE_BUFFER;
        }
    }
    IndexFile f{*this, stream, bt};
    if (st == api::OK) st = f.SaveIndexHeader();
    if (st == api::OK) st = f.SaveFileInfo();
    if (st == api::OK) st = f.SavePool(m_names, IDX_TAG_NAMES, true);
    if (st == api::OK) st = f.SavePool(m_attrs, IDX_TAG_ATTRS, false);
    if (st == api::OK) {
        std::memset(m_work, 0, IDX_RECORD_HEADER);
        *reinterpret_cast<RecordHeader*>(m_work) = {IDX_TAG_END, IDX_RECORD_HEADER, 1, 0, 0, 0, 0};
        // The end record is a bare header, and its last flag tells the stream that nothing
        // follows. LoadIndexFile reads until it meets this tag.
        st = f.Write(IDX_RECORD_HEADER, true);
    }
    // ClearFilesFromBitmap left mode 1; the files' clusters go back whatever happened.
    if (filesOut) {
        // An earlier error is kept; the result of the marking counts only if the save itself went
        // well.
        const api::status_t back = MarkAllFiles(true);
        if (st == api::OK) st = back;
    }
    if (st != api::OK) return st;
    if (m_log) m_log->Print(api::LOG_T, 6, "Ok");
    return api::OK;
}

// Reads records until the end tag and hands each to the loader for its tag. Objects and pools hold
// handles until FixIndexes has run, so nothing may follow a pointer of the tree before that.
api::status_t UFileTree::LoadIndexFile(IIndexStream* stream, uint32_t bt) {
    if (!stream) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(api::LOG_T, 6, "LoadIndexFile bt=%d", static_cast<int>(bt));
    // The id order and the pool numbers start afresh in each load, so the tree may hold no root
    // link and no objects yet.
    if ((m_state != TREE_EMPTY && m_state != TREE_OPENED) || m_rootLink || m_infos.Count())
        return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    api::status_t st = stream->SeekRecord(IDX_TAG_HEADER, 0, 0, bt);
    if (st != api::OK) return API_ERR(m_log, st);
    IndexFile f{*this, stream, bt};
    bool first = true;
    for (;;) {
        RecordHeader h{};
        uint64_t got = 0;
        // A first look with room for the header only. ERR_BUFFERTOOSMALL is the normal answer for
        // a longer record, which is then read again in full.
        st = stream->ReadRecord(&h, sizeof h, &got);
        if (st != api::OK && st != api::ERR_BUFFERTOOSMALL) return API_ERR(m_log, st);
        if (got < sizeof h) return f.Bad();
        if (first && (h.tag != IDX_TAG_HEADER || h.number != 1)) return f.Bad();
        if (!first && h.tag == IDX_TAG_END) break;
        // The first test keeps the subtraction from wrapping; the second makes sure the record
        // fits in the work buffer.
        if (h.length < IDX_RECORD_HEADER || h.length - IDX_RECORD_HEADER > IDX_LOAD_BUFFER - IDX_RECORD_HEADER)
            return f.Bad();
        // The work buffer is exchanged only once the first header has proved valid, and it serves
        // for the records after it.
        if (first) {
            auto* w = static_cast<uint8_t*>(m_mm->Alloc(IDX_LOAD_BUFFER, 0));
            if (!w) return API_ERR(m_log, api::ERR_NOMEMORY);
            m_mm->Free(m_work);
            m_work = w;
            m_workSize = IDX_LOAD_BUFFER;
            first = false;
        }
        // A record of just a header is not read a second time, so the loaders find it here.
        std::memcpy(m_work, &h, sizeof h);
        if (h.length > IDX_RECORD_HEADER) {
            st = stream->ReadRecord(m_work, h.length, &got);
            if (st != api::OK) return API_ERR(m_log, st);
            if (got < h.length) return f.Bad();
        } else if (st == api::ERR_BUFFERTOOSMALL) {
            return f.Bad(); // the stream holds more than the header says
        }
        switch (h.tag) {
        case IDX_TAG_HEADER: st = f.LoadIndexHeader(m_work, h.length); break;
        case IDX_TAG_INFOS: st = f.LoadInfos(m_work, h.length); break;
        case IDX_TAG_NAMES: st = f.LoadPool(m_names, m_work, h.length); break;
        case IDX_TAG_ATTRS: st = f.LoadPool(m_attrs, m_work, h.length); break;
        // Records with an unknown tag are read and passed over.
        default: break;
        }
        if (st != api::OK) return st;
    }
    // Records may be missing without a read error, so the two parts the tree cannot do without are
    // asked for here.
    if (!f.m_volume || !f.m_rootLoaded) return f.Bad();
    // Grown only now: every record above was read into the work buffer.
    if (m_clusterSize > m_workSize) {
        auto* w = static_cast<uint8_t*>(m_mm->Alloc(m_clusterSize, api::MEM_ZERO));
        if (!w) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_mm->Free(m_work);
        m_work = w;
        m_workSize = m_clusterSize;
    }
    st = f.FixIndexes();
    if (st != api::OK) return st;
    // Comes after FixIndexes because the attribute pointers of the files are handles until then.
    // Other modes or bt values leave the bitmap as the file had it.
    if (m_bitmap && (m_bitmapMode == 0 || m_bitmapMode == 3) && (bt == 1 || bt == 2)) {
        st = MarkAllFiles(true);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "Loaded");
    return api::OK;
}

} // namespace ite
