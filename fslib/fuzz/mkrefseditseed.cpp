// Writes a seed of fuzz_refs_edit whose root is an inner node: a level-1
// root (clusters 1-4) whose first row leads to a leaf of u64 keys (clusters
// 5-8) and whose keyless last row to clusters past the image, schema 0x150.
// The leaf's reference carries a CRC-64 over the block header the target
// writes, so the tree reads as it is, and the target's cuts meet a parent of
// two rows. Run once by hand:
//   mkrefseditseed <file>
#include <cstdio>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsschema.h"
#include "refs_fuzz_tree.h"

using namespace VORN;

namespace {

using refsfuzz::kNode;
constexpr uint8_t kPick150 = refsfuzz::EditSchemaIndex(0x150);
static_assert(kPick150 != 0xFF);

bool Place(uint8_t* block, uint32_t index, const CmsRow& row, uint16_t flags) {
    std::vector<uint8_t> record(RefsRowRecordSize(row, false));
    RefsBuildRowRecord(row, false, 0, 0, record.data());
    return RefsNodePlaceRecord(block, kNode, index, record.data(), uint32_t(record.size()), flags, false) == api::OK;
}

// The block header the target gives node n.
void Header(uint8_t* block, uint32_t n) {
    const uint64_t addresses[4] = {1 + 4 * n, 2 + 4 * n, 3 + 4 * n, 4 + 4 * n};
    const uint64_t sequence[2] = {};
    RefsWriteBlockHeader(block, REFS_NODE_SIGNATURE, 0, refsfuzz::kVolumeSignature, sequence, addresses, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s file\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> image(4096 + 2 * kNode, 0);
    refsfuzz::Stage stage(image);
    const uint8_t* schema = stage.schemas.Find(0x150);
    if (!schema || !stage.ok) return 1;
    constexpr uint32_t kRows = 40;
    std::vector<uint8_t> leaf(kNode, 0), root(kNode, 0);
    Header(leaf.data(), 1);
    RefsInitNodeBody(leaf.data(), kNode, 0, 0);
    for (uint32_t i = 0; i < kRows; ++i) {
        uint8_t key[8], value[8];
        api::PutLe64(key, 10 * (i + 1));
        api::PutLe64(value, 1000 * (i + 1));
        if (!Place(leaf.data(), i, {8, key, 8, value}, 0)) return 1;
    }
    // The leaf's reference, and one to clusters 9-12, which nothing holds.
    uint8_t references[2][104] = {};
    uint32_t referenceBytes[2];
    for (uint32_t r = 0; r < 2; ++r) {
        RefsNodeLocation where{};
        for (uint32_t i = 0; i < 4; ++i) where.addresses[i] = where.physical[i] = 5 + 4 * r + i;
        where.clusters = 4;
        referenceBytes[r] =
            RefsMakePageReference(&stage.volume, where, leaf.data(), REFS_CHECKSUM_CRC64, references[r]);
    }

    Header(root.data(), 0);
    const uint32_t rootData = RefsSchemaWord(schema, 28);
    api::PutLe32(root.data() + REFS_BODY, REFS_ROOT_HEADER_SIZE + rootData);
    api::PutLe16(root.data() + REFS_BODY + 4, REFS_ROOT_HEADER_SIZE);
    api::PutLe16(root.data() + REFS_BODY + 8, REFS_ROOT_IN_USE);
    api::PutLe32(root.data() + REFS_BODY + 12, 0x150);
    api::PutLe32(root.data() + REFS_BODY + 16, 0x150);
    api::PutLe16(root.data() + REFS_BODY + 20, 2);
    api::PutLe64(root.data() + REFS_BODY + 32, kRows);
    const CmsNewRoot layout{kNode - REFS_BODY, REFS_ROOT_HEADER_SIZE + rootData, 1, false, nullptr, 0, kNode,
                            &stage.volume.checksum};
    if (RefsInitRootIndex(root.data(), kNode, layout)) return 1;
    root[REFS_BODY + REFS_ROOT_HEADER_SIZE + rootData + 13] |= REFS_NODE_INNER;
    uint8_t separator[8];
    api::PutLe64(separator, 10 * kRows);
    if (!Place(root.data(), 0, {8, separator, referenceBytes[0], references[0]}, 0) ||
        !Place(root.data(), 1, {0, nullptr, referenceBytes[1], references[1]}, REFS_ROW_END))
        return 1;

    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    bool ok = std::fwrite(root.data(), 1, kNode, f) == kNode && std::fwrite(leaf.data(), 1, kNode, f) == kNode &&
              std::fputc(kPick150, f) != EOF;
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : 1;
}
