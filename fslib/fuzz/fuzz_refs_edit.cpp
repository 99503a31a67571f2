// ReFS B+ row changes on mutated trees: one or two 16 KiB nodes (the root at
// clusters 1-4, a possible child at 5-8, their block headers made to match)
// opened as a table of a schema the last byte picks, then a sequence of
// inserts, deletes and row-pair joins drawn from the input (keys of the stored
// rows and made-up ones) in savepoints rolled back or kept, merges at once or
// queued and worked off between blocks, the cut of a row leading to a node
// a lookup could not read, then the write-back. New
// nodes and copies go to clusters past the image, a bounded number of them.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "refs_fuzz_tree.h"

namespace {

using namespace VORN;

using refsfuzz::kNode;
using refsfuzz::kEditSchemas;
constexpr uint64_t kFirstFree = 100;
constexpr uint64_t kLastFree = kFirstFree + 4 * 64;

class Host final : public CmsNodeHost {
public:
    api::status_t MarkDirty(CmsTrCtx*, void*) override { return api::OK; }
    api::status_t AllocateRuns(CmsTrCtx*, void*, RefsNodeRun runs[3], uint32_t* count) override {
        if (next >= kLastFree) return REFS_DISK_FULL;
        runs[0] = {next, 4};
        next += 4;
        *count = 1;
        return api::OK;
    }
    api::status_t Translate(CmsTrCtx*, void*, RefsNodeLocation* where) override {
        for (int i = 0; i < 4; ++i) where->physical[i] = where->addresses[i];
        return api::OK;
    }
    uint64_t next = kFirstFree;
};

// A small generator seeded from the input.
struct Draw {
    uint64_t state;
    uint64_t Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[size - 1];
    --size;
    std::vector<uint8_t> image = refsfuzz::TwoNodeImage(data, size);
    Draw draw{0xCBF29CE484222325ull};
    for (size_t i = 0; i < size; i += 61) draw.state = (draw.state ^ data[i]) * 0x100000001B3ull;
    refsfuzz::Stage stage(image);
    const uint8_t* schema = stage.schemas.Find(kEditSchemas[pick % (sizeof(kEditSchemas) / sizeof(kEditSchemas[0]))]);
    if (!schema || !stage.ok) return 0;
    core::TMemMgr& mm = stage.mm;
    CmsVolumeIo& volume = stage.volume;
    CmsNodeCache& cache = stage.cache;
    Host host;
    {
        CmsTrCtx tr(&mm, &volume, &cache);
        // Keys to use: those of the root's rows, whatever they hold.
        std::vector<std::vector<uint8_t>> keys;
        std::vector<uint64_t> children;   // first addresses the root's rows name
        CmsNodeView view;
        if (RefsParseNode(image.data() + 4096, kNode, &view) == api::OK) {
            for (uint32_t i = 0; i < view.count && keys.size() < 64; ++i) {
                CmsNodeRow row;
                if (RefsNodeRowAt(view, i, false, &row) != api::OK) continue;
                if (row.view.keyLength && row.view.keyLength <= 64)
                    keys.emplace_back(row.view.key, row.view.key + row.view.keyLength);
                if (row.view.valueLength >= 8) children.push_back(api::GetLe64(row.view.value));
            }
        }
        // Neighbours answered through a hint are checked only in a tree
        // whose order holds: the root a leaf of rows in strictly rising
        // order, or an inner root whose rows rise and whose child in the
        // image (clusters 5-8) is such a leaf inside its row's key range.
        // Other children lie outside the image: reading them fails.
        auto compare = [&](const CmsRow& x, const CmsRow& y) {
            return RefsCompareKeys(&tr, schema, 0, {x.keyLength, x.key}, {y.keyLength, y.key});
        };
        // (A leaf's rows may be in the compact form.)
        auto rowAt = [](const CmsNodeView& v, uint32_t i, CmsNodeRow* r) {
            return RefsNodeRowAt(v, i, false, r) == api::OK ||
                   (v.level == 0 && RefsNodeRowAt(v, i, true, r) == api::OK);
        };
        auto rises = [&](const CmsNodeView& v, const CmsRow* low, const CmsRow* high) {
            for (uint32_t i = 0; i < v.count; ++i) {
                CmsNodeRow r, before;
                if (!rowAt(v, i, &r)) return false;
                const bool keyless = !r.view.keyLength && v.level > 0 && i + 1 == v.count;
                if (keyless) continue;
                if (i > 0 && (!rowAt(v, i - 1, &before) || compare(before.view, r.view) >= 0)) return false;
                if ((low && compare(*low, r.view) >= 0) || (high && compare(r.view, *high) > 0)) return false;
            }
            return true;
        };
        bool ordered = false;
        if (RefsParseNode(image.data() + 4096, kNode, &view) == api::OK && view.level <= 1 && rises(view, nullptr, nullptr)) {
            ordered = true;
            for (uint32_t i = 0; view.level == 1 && ordered && i < view.count; ++i) {
                CmsNodeRow r, before;
                if (!rowAt(view, i, &r) || r.view.valueLength < 8) {
                    ordered = false;
                    break;
                }
                const uint64_t child = api::GetLe64(r.view.value);
                if (child >= 1 && child < 9 && child != 5) ordered = false;
                if (child != 5) continue;
                CmsNodeView c;
                const bool hasLow = i > 0 && rowAt(view, i - 1, &before);
                ordered = RefsParseNode(image.data() + 4096 + kNode, kNode, &c) == api::OK && c.level == 0 &&
                          rises(c, hasLow ? &before.view : nullptr, r.view.keyLength ? &r.view : nullptr);
            }
        }
        uint8_t reference[40] = {};
        for (uint32_t i = 0; i < 4; ++i) api::PutLe64(reference + 8 * i, 1 + i);
        reference[32 + 3] = REFS_CHECKSUM_INFO_HEADER;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, &cache, &host, reference,
                                                                     uint32_t{sizeof(reference)}, 4u);
        if (!composite) return 0;
        auto* table = CmsTable::New<CmsBPlusTable>(&mm, schema, composite, false);
        composite->Release();
        if (!table) return 0;
        if (table->OpenTable(&tr, {true, nullptr, 0, nullptr, false}) == api::OK) {
            std::vector<uint8_t> value(2048);
            CmsPositionHint hint{};
            std::vector<uint8_t> hintKey;   // the row the hint names, once known
            using Bytes = std::vector<uint8_t>;
            auto rowBytes = [](CmsRowBuffer* b) {
                const CmsRow v = b->View();
                Bytes r(v.key, v.key + v.keyLength);
                r.insert(r.end(), v.value, v.value + v.valueLength);
                return r;
            };
            // A plain lookup: its status (OK or not found; anything else,
            // such as an unreadable node, answers no truth) and row bytes.
            auto plainFind = [&](const Bytes& k, api::status_t* st, Bytes* bytes) {
                CmsRowBuffer* b = tr.AllocRowBuffer();
                if (!b) return false;
                *st = table->Find(&tr, {uint32_t(k.size()), k.data(), 0, nullptr}, b, 0, nullptr);
                if (*st == api::OK) *bytes = rowBytes(b);
                tr.FreeRowBuffer(b);
                return *st == api::OK || *st == REFS_NOT_FOUND;
            };
            // A hinted lookup against the walk's truth: the key's own row
            // answers as a plain lookup does; a neighbour is a live row on
            // the right side of the hinted one with no known key between.
            auto checkedHintedFind = [&](const Bytes& k, uint32_t mode) {
                CmsRowBuffer* out = tr.AllocRowBuffer();
                if (!out) return;
                const bool neighbour = mode & (REFS_SEEK_HINT_NEXT | REFS_SEEK_HINT_PREVIOUS);
                CmsPositionHint h = hint;
                const api::status_t st =
                    table->FindHinted(&tr, {uint32_t(k.size()), k.data(), 0, nullptr}, out, mode, &h);
                const Bytes got = st == api::OK ? rowBytes(out) : Bytes{};
                const Bytes gotKey = st == api::OK ? Bytes(out->View().key, out->View().key + out->View().keyLength)
                                                   : Bytes{};
                tr.FreeRowBuffer(out);
                if (!neighbour) {
                    // Only a found key's own row is a row the hint names.
                    hint = h;
                    if (mode == 0 && st == api::OK && hint.sequence) hintKey = k;
                    else hintKey.clear();
                }
                // A walk finds what it found when the hint was taken, in any
                // tree; a leaf's neighbours are the key order's only in an
                // ordered one.
                if ((mode & REFS_SEEK_HINT_PLACE) || (neighbour && !ordered)) return;
                api::status_t plain = api::OK;
                Bytes truth;
                if (!plainFind(k, &plain, &truth)) return;
                // A neighbour's row unreadable answers its own status.
                if (neighbour && st != api::OK && st != REFS_NOT_FOUND) return;
                if (!neighbour || gotKey == k || st != api::OK) {
                    if (st != plain || got != truth) std::abort();
                    return;
                }
                const auto side = [&](const Bytes& a, const Bytes& b) {
                    return RefsCompareKeys(&tr, schema, 0, {uint32_t(a.size()), a.data()}, {uint32_t(b.size()), b.data()});
                };
                // The answer is a live row as a plain lookup reads it ...
                if (!plainFind(gotKey, &plain, &truth)) return;
                if (plain != api::OK || got != truth) std::abort();
                // ... after (before) the hinted row, nothing known between.
                const int dir = (mode & REFS_SEEK_HINT_NEXT) ? 1 : -1;
                // (Keys the schema holds equal may stand either way.)
                if (side(gotKey, k) * dir < 0) std::abort();
                for (const Bytes& o : keys) {
                    if (side(o, k) * dir <= 0 || side(o, gotKey) * dir >= 0) continue;
                    if (plainFind(o, &plain, &truth) && plain == api::OK) std::abort();
                }
            };
            // Lookups of every key; one that met an unreadable node has its
            // row cut, and the lost range is taken from the keys around it.
            auto lookupsAndCut = [&]() {
                CmsRowBuffer* out = tr.AllocRowBuffer();
                for (const auto& k : keys)
                    if (out) (void)table->Find(&tr, {uint32_t(k.size()), k.data(), 0, nullptr}, out, 0, nullptr);
                if (out) tr.FreeRowBuffer(out);
                // Without one, a made-up record: a row of the root's, or none.
                CmsDamageRecord* damage = tr.TakeDamage();
                if (!damage && !keys.empty()) {
                    const auto& k = keys[draw.Next() % keys.size()];
                    const uint64_t address = children.empty() ? draw.Next() : children[draw.Next() % children.size()];
                    damage = RefsNewDamageRecord(static_cast<uint8_t>(draw.Next() % 3), address, k.data(),
                                                 uint32_t(k.size()), draw.Next() % 4 == 0);
                }
                if (damage) {
                    if (draw.Next() % 2) damage->flags |= REFS_DAMAGE_META_ALLOCATION;
                    // Or the row of the key itself, out of its leaf.
                    if (draw.Next() % 4 == 0) damage->flags |= REFS_DAMAGE_LEAF_ROW;
                    if (table->CutDamagedSubtree(&tr, damage) == api::OK) {
                        uint64_t start = 0, length = 0;
                        (void)CmsBPlusTable::DamagedRange(*damage, ~uint64_t{0}, &start, &length);
                    }
                    RefsFreeDamageRecord(damage);
                    if ((out = tr.AllocRowBuffer())) {
                        for (const auto& k : keys)
                            (void)table->Find(&tr, {uint32_t(k.size()), k.data(), 0, nullptr}, out, 0, nullptr);
                        tr.FreeRowBuffer(out);
                    }
                }
            };
            // Now and then the child's header goes bad on the disk: reads of
            // it fail and leave damage records to cut.
            if (draw.Next() % 3 == 0 && stage.disk.bytes.size() >= 9 * 4096)
                stage.disk.bytes[5 * 4096 + draw.Next() % 64] ^= 0xA5;
            // Cuts in the tree as read, before the changes.
            lookupsAndCut();
            // Underfull leaves merged at once or queued.
            if (draw.Next() % 2) table->flags |= REFS_BTABLE_DELEGATED;
            for (uint32_t block = 0; block < 6; ++block) {
                CmsSavepoint* sp = tr.CreateSavepoint(false);
                for (uint32_t op = 0; op < 40; ++op) {
                    std::vector<uint8_t> key;
                    if (!keys.empty() && draw.Next() % 2) {
                        key = keys[draw.Next() % keys.size()];
                        if (!key.empty() && draw.Next() % 2) key.back() = static_cast<uint8_t>(key.back() + 1 + op);
                    } else {
                        key.resize(8 + 4 * (draw.Next() % 3));
                        for (uint8_t& b : key) b = static_cast<uint8_t>(draw.Next());
                    }
                    const CmsRow row{uint32_t(key.size()), key.data(), uint32_t(16 + draw.Next() % 1500),
                                     value.data()};
                    if (draw.Next() % 3) {
                        // Now and then asking for the next free number of a range row,
                        // or leaving the row's place in the position hint.
                        uint64_t next = 0;
                        if (draw.Next() % 4 == 0) {
                            if (table->InsertHinted(&tr, row, 50, 0, 2u << (draw.Next() % 3), &hint) == api::OK &&
                                hint.sequence)
                                hintKey = key;
                        } else
                            (void)table->InsertSplit(&tr, row, draw.Next() % 2 ? 50 : 90, 0,
                                                     draw.Next() % 4 == 0 ? &next : nullptr);
                        if (!keys.empty() || key.size() <= 64) keys.push_back(key);
                    } else if (draw.Next() % 8) {
                        (void)table->Delete(&tr, {row.keyLength, row.key, 0, nullptr}, 0);
                    } else if (draw.Next() % 2) {
                        CmsNodeRef ref{};
                        bool found = false;
                        const CmsRow joined{row.keyLength, row.key, uint32_t(8 + draw.Next() % 64), value.data()};
                        if (table->Seek(&tr, &row, &ref, REFS_SEEK_UPDATE, 0, &found) == api::OK)
                            (void)table->ReplaceRowPair(&tr, &ref, draw.Next() % 4, joined, 0);
                        tr.ReleaseNodeRef(&ref);
                    } else {
                        (void)table->DeleteAtLevel(&tr, nullptr, REFS_DELETE_LAST, draw.Next() % 2);
                    }
                    // A lookup through the hint the last ones left, in any mode.
                    if (draw.Next() % 4 == 0) {
                        static constexpr uint32_t kModes[] = {0, REFS_SEEK_HINT_NEXT, REFS_SEEK_HINT_PREVIOUS,
                                                              REFS_SEEK_HINT_PLACE};
                        const uint32_t mode = kModes[draw.Next() % 4];
                        // A neighbour is asked for of the hinted row itself.
                        if (!(mode & (REFS_SEEK_HINT_NEXT | REFS_SEEK_HINT_PREVIOUS)))
                            checkedHintedFind(key, mode);
                        else if (!hintKey.empty())
                            checkedHintedFind(hintKey, mode);
                    }
                }
                if (sp) {
                    if (draw.Next() % 2) (void)tr.RollbackToSavepoint(sp);
                    else tr.ReleaseSavepoint(sp);
                }
                if (draw.Next() % 2) (void)table->RebalanceQueued(&tr);
            }
            // What remains is readable by a lookup of every key used.
            lookupsAndCut();
            // The write-back: new places lie past the image, so the writes
            // fail and the volume refuses the rest.
            uint32_t written = 0;
            (void)table->WriteDirtyNodes(&tr, nullptr, nullptr, &written);
            (void)table->InsertSplit(&tr, {8, value.data(), 8, value.data()}, 50, 0);
        }
        (void)tr.End();
        table->ReleaseCachedNodes(&tr);
        table->UnlistAll();
        table->Release();
    }
    return 0;
}
