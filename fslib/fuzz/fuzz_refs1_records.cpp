// ReFS v1 records read from disk: schema records, checksum descriptors and
// the data they cover, rows and object-table values, and the root record
// chain of a root area. Each is read from its own allocation of the input's
// size, so a read past it is caught; every answer must stay inside the bytes
// given.
#include <cstdlib>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1objtable.h"
#include "fslib/refs1page.h"
#include "fslib/refs1schema.h"
#include "fslib/refs1table.h"
#include "fuzzinput.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace VORN;
    fuzzsupport::Input in{data, size};
    const uint16_t type = uint16_t(in.Take(2));
    const std::vector<uint8_t> bytes(in.data, in.data + in.size);
    const uint32_t n = uint32_t(bytes.size());
    const uint8_t* p = bytes.data();

    CmsSchemaDesc1 desc;
    if (RefsReadSchemaRecord1(p, n, &desc) == api::OK) {
        static_cast<void>(RefsCheckSchema1(desc));
        RefsFixUpSchema1(&desc, 1);
    }
    // A descriptor that passes may be verified over the data behind it.
    if (n >= REFS1_CHECKSUM_HEADER) {
        const uint32_t room = n < 64 ? n : 64;
        const uint32_t covered = n - room;
        if (RefsCheckChecksumInfo1(p, room, covered) == api::OK) {
            uint32_t first = 0, bad = 0;
            static_cast<void>(RefsChecksumMethod1(p[2])->Verify(p + room, covered, 0, p, &first, &bad));
            Check(bad <= covered);
        }
    }
    CmsRow row;
    if (RefsParseRow1(p, n, &row)) {
        Check(row.key >= p && row.key + row.keyLength <= p + n);
        Check(row.value >= p && row.value + row.valueLength <= p + n);
        // An object-table value: its head must claim no more than the row holds.
        if (RefsCheckObjectValue1(row) == api::OK)
            Check(uint64_t{api::GetLe32(row.value + 12)} + REFS1_OBJECT_HEAD <= row.valueLength);
    }
    const int64_t at = RefsFindRootRecord1(p, n, type);
    Check(at < 0 || uint64_t(at) + REFS1_ROOT_RECORD + REFS1_INDEX_HEADER <= n);
    if (n >= 8) static_cast<void>(RefsCheckPageHeader1(p, 0));
    return 0;
}
