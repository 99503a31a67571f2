// ReFS v3 rows of files and directories: every row of a node image (the
// real root directory page among the seeds) and every row of a table kept
// in one of its values goes through each row reader; the input itself is
// also read as one value. What reads must build back to the same bytes.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/refsbnode.h"
#include "fslib/refsnode.h"
#include "fslib/refsfile.h"
#include "fslib/refsobjectrows.h"

namespace {

using namespace VORN;

void ReadValue(CRefsEntry* entry, const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t length) {
    // Exact copies, so that reads past either are caught.
    std::vector<uint8_t> k(key, key + keyLength), v(value, value + length);
    (void)entry->Parse(k.data(), keyLength, v.data(), length, 0x600, 0);
    const uint8_t* record = nullptr;
    uint32_t recordLength = 0;
    RefsStdInfo info;
    if (!RefsValueStdInfo(v.data(), length, &record, &recordLength) &&
        !RefsGetStdInfo(record, recordLength, &info)) {
        uint8_t again[REFS_STDINFO_SIZE];
        RefsPutStdInfo(info, again);
        if (std::memcmp(again, record, REFS_STDINFO_SIZE)) __builtin_trap();
    }
    RefsDirLink link;
    if (!RefsGetDirLink(v.data(), length, &link)) {
        uint8_t again[REFS_DIRLINK_SIZE];
        RefsPutDirLink(link, again);
        if (std::memcmp(again, v.data(), REFS_DIRLINK_SIZE)) __builtin_trap();
    }
    RefsIdRow id;
    if (!RefsParseIdValue(v.data(), length, &id) && !id.redirect) {
        if (id.name < v.data() || id.name + 2 * id.units > v.data() + length) __builtin_trap();
    }
    RefsNameLink nl;
    if (!RefsGetNameLink(v.data(), length, &nl)) {
        std::vector<uint8_t> again(RefsNameLinkValueSize(nl.units));
        RefsPutNameLink(nl, again.data());
        RefsNameLink back;
        if (RefsGetNameLink(again.data(), uint32_t(again.size()), &back) || back.units != nl.units ||
            back.parentId != nl.parentId || std::memcmp(back.name, nl.name, 2 * nl.units))
            __builtin_trap();
    }
    RefsDataSizes sizes;
    (void)RefsParseDataAttribute(v.data(), length, &sizes);
    RefsNameKeyView kv;
    (void)RefsParseNameKey(k.data(), keyLength, &kv);
    uint64_t fileNumber = 0, dirId = 0;
    (void)RefsEntryId(k.data(), keyLength, v.data(), length, 0x600, &fileNumber, &dirId);
    // A value read as a file's data: the link text stays inside its buffer.
    char text[64];
    uint64_t textLength = 0;
    RefsLinkText(v.data(), length, text, sizeof(text), &textLength);
    if (textLength >= sizeof(text) || text[textLength]) __builtin_trap();
}

void ReadNode(CRefsEntry* entry, const uint8_t* block, size_t size, int depth) {
    CmsNodeView node;
    if (RefsParseNode(block, size, &node)) return;
    for (uint32_t i = 0; i < node.count && i < 4096; ++i) {
        RefsIndexEntry e;
        if (RefsIndexEntryAt(block, size, i, &e)) continue;
        ReadValue(entry, block + e.keyAt, e.keyLength, block + e.valueAt, e.valueLength);
        if (depth == 0 && e.valueLength) {
            // A table kept in the value: read as the B+ code reads such a root.
            std::vector<uint8_t> inner(REFS_BODY, 0);
            inner.insert(inner.end(), block + e.valueAt, block + e.valueAt + e.valueLength);
            ReadNode(entry, inner.data(), inner.size(), 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm{nullptr, 0};
    CRefsEntry entry(&mm);
    std::vector<uint8_t> input(data, data + size);
    const uint32_t length = uint32_t(size < 0x20000 ? size : 0x20000);
    const uint32_t keyLength = length < 64 ? length / 2 : 32;
    ReadValue(&entry, input.data(), keyLength, input.data() + keyLength, length - keyLength);
    ReadNode(&entry, input.data(), input.size(), 0);
    return 0;
}
