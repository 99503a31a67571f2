// ReFS object-table values: every row value of a node image (the real
// object-table page among the seeds), and the input itself as one value,
// read in either form; a value that reads is written in our long form and
// must read back the same.
#include <cstring>
#include <vector>
#include "fslib/refsbnode.h"
#include "fslib/refsobjecttable.h"

namespace {

using namespace VORN;

const RefsChecksumVolume kVolume{12, 14, 2};

bool Within(const uint8_t* p, uint64_t n, const uint8_t* base, uint64_t size) {
    return p >= base && n <= size && uint64_t(p - base) <= size - n;
}

void Check(const uint8_t* value, uint32_t length) {
    RefsObjectValue v;
    if (RefsParseObjectValue(&kVolume, value, length, &v)) return;
    if (!Within(v.reference, v.referenceLength, value, length) ||
        (v.dataLength && !Within(v.data, v.dataLength, value, length)))
        __builtin_trap();
    std::vector<uint8_t> ours(RefsObjectValueSize(v.dataLength));
    if (RefsBuildObjectValue(v.reference, v.referenceLength, v.kept, v.data, v.dataLength, ours.data())) return;
    RefsObjectValue back;
    if (RefsParseObjectValue(&kVolume, ours.data(), uint32_t(ours.size()), &back) || back.kept != v.kept ||
        back.dataLength != v.dataLength || back.referenceLength != v.referenceLength ||
        std::memcmp(back.reference, v.reference, v.referenceLength) ||
        (v.dataLength && std::memcmp(back.data, v.data, v.dataLength)))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the bytes given, so that reads past them are caught.
    std::vector<uint8_t> input(data, data + size);
    Check(input.data(), static_cast<uint32_t>(size < 4096 ? size : 4096));
    CmsNodeView node;
    if (RefsParseNode(input.data(), input.size(), &node)) return 0;
    for (uint32_t i = 0; i < node.count && i < 4096; ++i) {
        CmsNodeRow row;
        if (RefsNodeRowAt(node, i, false, &row)) continue;
        std::vector<uint8_t> value(row.view.value, row.view.value + row.view.valueLength);
        Check(value.data(), uint32_t(value.size()));
    }
    return 0;
}
