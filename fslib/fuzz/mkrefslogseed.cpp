// Writes the seeds of fuzz_refs_logrecord and fuzz_refs_logdata into a
// folder: log images and log data made by the tests' log writer; given a
// second folder, also the redo-log patch lists of fuzz_refs3_volume. Run once
// by hand: mkrefslogseed fslib/fuzz/seeds/refslog [fslib/fuzz/seeds/refs3volume]
// (the first folder's records/ and data/ must exist)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include "refs_log_builder.h"
#include "refs_log_fuzz.h"

namespace {

using namespace refslogtest;

bool Save(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// Every seed's operations come from generation 9.
Op Change(uint32_t type, uint32_t flags, std::vector<Bytes> keys, std::vector<Bytes> fields) {
    Op op;
    op.type = type;
    op.flags = flags;
    op.generation = 9;
    op.keys = std::move(keys);
    op.fields = std::move(fields);
    return op;
}

Op Write(uint64_t id, uint32_t type, uint32_t flags, bool child) {
    std::vector<Bytes> keys = {TopKey(0x150, 0, id)};
    if (child) keys.push_back(Key(0x150, U64s({id + 1})));
    return Change(type, flags, std::move(keys), {Bytes{1, 2, 3, 4}, Bytes{2, 0, 0, 0}});
}

// A change to the extent table in row `row` of table `table` (top key `top`).
Op ExtentChange(uint32_t top, uint64_t table, uint64_t row, uint32_t type, uint32_t flags,
                std::vector<Bytes> fields) {
    return Change(type, flags, {TopKey(top, 0, table), Key(0x120, U64s({row}))}, std::move(fields));
}

// Log data records, each behind its u32 length.
void AppendFramed(Bytes& out, const Bytes& record) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(record.size() >> (8 * i)));
    out.insert(out.end(), record.begin(), record.end());
}

// A block of one group, one operation whose many keys all name the same
// bytes (a top-level key padded to `length`): its path is far longer than
// the operation.
Bytes OverlappingKeys(uint32_t keys, uint32_t length) {
    Op op = Write(0x700, 4, 3, false);
    op.keys[0].resize(length, 0x4B);
    return OverlappingKeysBlock(op, keys);
}

std::vector<std::vector<Op>> Groups(int variant) {
    Op object;
    object.type = 18;
    object.fields = {U64s({0, 0x720})};
    const Op ranges = Change(20, 0, {}, {Bytes(8), Bytes(8), U64s({100, 4}), U64s({200, 8})});
    // Stream changes on table 0x700's extent table (key 1).
    auto stream = [](uint32_t type, uint32_t flags, std::vector<Bytes> fields) {
        return ExtentChange(0x150, 0x700, 1, type, flags, std::move(fields));
    };
    // Root attributes changed with the replaced value named.
    Op attributes = Write(0x700, 14, 1, false);
    attributes.fields = {U64s({0x11, 0x22}), U64s({0x33, 0x44})};
    // A range change on a table without an extent table: refused only when applied.
    Op noStream = Write(0x700, 8, 2, false);
    noStream.fields = {U64s({0, 1})};
    Op shortField = Write(0x700, 7, 2, true);
    switch (variant) {
    case 4: return {{Write(0x700, 4, 3, false)}, {attributes, noStream}};
    case 5: return {{Write(0x700, 12, 3, false)}, {Write(0x700, 4, 1, false), shortField}};
    case 0: return {{Write(0x700, 4, 3, false)}, {Write(0x710, 1, 1, true), ranges, Write(0x710, 14, 2, true)}};
    case 1: return {{object, Write(0x720, 0, 3, false)}, {Write(0x700, 16, 1, false)}};
    case 2: return {{Write(0x700, 22, 3, false), Write(0x700, 4, 1, false)}, {Write(0x700, 4, 2, false)}};
    default:
        return {{stream(8, 1, {U64s({11, 2})}), stream(9, 0, {U64s({2, 3})}),
                 stream(7, 0, {U64s({5, 7}), Bytes(4), U64s({6})}), stream(23, 2, {U64s({0, 16}), Bytes{1}, Bytes(4)})}};
    }
}

// The patch lists of fuzz_refs3_volume for the formatter's volume: patch
// code 14 is the log's record page at lap 0, page 1 (the target stamps the
// log's identity and checksum when sealing), 15 its first control copy.
constexpr uint8_t kLogPagePatch = 14, kLogControlPatch = 15;

// The page in patches of at most 255 bytes each, the last one sealing.
Bytes PagePatches(uint8_t code, const Bytes& page, size_t upto) {
    Bytes out;
    for (size_t at = 0; at < upto; at += 255) {
        const size_t length = std::min<size_t>(255, upto - at);
        out.push_back(uint8_t(0x40 | code | (at + length >= upto ? 0x80 : 0)));
        out.push_back(uint8_t(at));
        out.push_back(uint8_t(at >> 8));
        out.push_back(uint8_t(length));
        out.insert(out.end(), page.begin() + long(at), page.begin() + long(at + length));
    }
    return out;
}

bool VolumeSeeds(const std::string& dir) {
    auto rootData = [](uint32_t flags, uint32_t type) {
        return Change(type, flags, {TopKey(0x150, 0, 256)}, {Bytes(1, 0x5A), Bytes(4, 0)});
    };
    // The log's first record page, identity and checksum left to the target's seal.
    auto logPage = [](const Bytes& data) {
        Header h;
        h.generation = 0;
        h.lsn = 1;
        h.checksums = false;
        return PagePatches(kLogPagePatch, Record(h, data), 176 + data.size());
    };
    const struct {
        const char* name;
        Op op;
    } records[] = {{"formatted-log-complete-group.seed", rootData(3, 4)},
                   {"formatted-log-open-group.seed", rootData(1, 4)},
                   {"formatted-log-unknown-type.seed", rootData(3, 2)}};
    for (const auto& r : records) {
        if (!Save(dir + "/" + r.name, logPage(Block({r.op})))) return false;
    }
    {
        // A session the replay applies: a registered table made and its
        // root data written, then a table made in one of its rows, then an
        // extent table made in another and its stream changed.
        const Op create = Change(0, 1, {TopKey(0x130, 0, 0x800)}, {});
        const Op root = Change(4, 2, {}, {Bytes{0xA5, 0x5A, 1, 2}, Bytes(4, 0)});
        const Op child =
            Change(0, 3, {TopKey(0x130, 0, 0x800), Key(0x110, Bytes{0x30, 0, 1, 0, 'l', 0, 'o', 0, 'g', 0})}, {});
        // Then changes to an extent table made in another row.
        auto extents = [](uint32_t type, uint32_t flags, std::vector<Bytes> fields) {
            return ExtentChange(0x130, 0x800, 0x80, type, flags, std::move(fields));
        };
        const Bytes data = Data({{create, root},
                                 {child},
                                 {extents(0, 1, {}), extents(8, 0, {U64s({0, 16})}),
                                  extents(7, 0, {U64s({4, 8}), Bytes(4)}),
                                  extents(23, 2, {U64s({0, 16}), Bytes{1}, Bytes(4)})}});
        if (!Save(dir + "/formatted-log-applied.seed", logPage(data))) return false;
    }
    // Root data written into rows of the root directory that hold no
    // table (its own row, its index root): the replay reads their values
    // as a table's root.
    for (const auto& [name, key, type] : {std::tuple{"self", Bytes{0x10, 0, 0, 0}, 4u},
                                          std::tuple{"index-root", Bytes{0x90, 0, 0, 0, '$', 0, 'I', 0, '3', 0, '0', 0},
                                                     16u}}) {
        Op op;
        op.type = type;
        op.flags = 3;
        op.generation = 9;
        op.keys = {TopKey(0x130, 0, 0x600), Key(0x110, key)};
        op.fields = {Bytes{0xA5, 0x5A, 1, 2}, Bytes(4, 0)};
        const Bytes data = Data({{op}});
        Header h;
        h.generation = 0;
        h.lsn = 1;
        h.checksums = false;
        if (!Save(dir + "/formatted-log-row-not-a-table-" + name + ".seed",
                  PagePatches(kLogPagePatch, Record(h, data), 176 + data.size())))
            return false;
    }
    // Control copy 0 changed without sealing: its checksum no longer holds.
    const Bytes damaged = {uint8_t(0x40 | kLogControlPatch), 200, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF};
    return Save(dir + "/formatted-log-control-damaged.seed", damaged);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s folder [volume-folder]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (argc == 3 && !VolumeSeeds(argv[2])) return 1;
    uint8_t guid[16];
    std::memset(guid, 0x5C, 16);
    {
        // A complete group, then one whose keys overlap.
        Bytes data;
        for (const Bytes& d : {Data({{Write(0x700, 4, 3, false)}}), OverlappingKeys(1500, 2000)}) AppendFramed(data, d);
        if (!Save(dir + "/data/data-overlapping-keys", data)) return 1;
    }
    for (int variant = 0; variant < 6; ++variant) {
        // Log data: records behind their u32 lengths.
        Bytes data;
        const auto groups = Groups(variant);
        for (const auto& g : groups) AppendFramed(data, Data({g}));
        if (!Save(dir + "/data/data-" + std::to_string(variant), data)) return 1;
        // An image: control copies at pages 0 and 1, a 16-page area behind.
        const uint32_t pages = 16;
        Bytes image((2 + pages) * kPage, 0);
        Control c;
        c.sequence = 3;
        c.firstPage = 2;
        c.endPage = 2 + pages;
        c.tail = c.head = Lsn(0, 1);
        std::memcpy(c.guid, guid, 16);
        c.generation = 3;
        c.flags = variant == 2 ? 0 : 1;
        const Bytes p = ControlPage(c, refslogfuzz::kSignature);
        std::memcpy(image.data(), p.data(), kPage);
        std::memcpy(image.data() + kPage, p.data(), kPage);
        LogWriter w(&image, 2 * kPage, pages, refslogfuzz::kSignature, guid, 4, Lsn(0, 1), variant != 2);
        for (int round = 0; round < 3; ++round)
            for (const auto& g : groups) w.Append(Data({g}), variant == 1 ? 3 : 0);
        if (!Save(dir + "/records/image-" + std::to_string(variant), image)) return 1;
        if (variant == 0) {
            // Both control copies damaged: the mount searches the area for records.
            image[0] ^= 0xFF;
            image[kPage] ^= 0xFF;
            if (!Save(dir + "/records/image-nocontrol", image)) return 1;
            data.push_back(0);   // odd length: the data target damages its copies
            if (!Save(dir + "/data/data-nocontrol", data)) return 1;
        }
    }
    return 0;
}
