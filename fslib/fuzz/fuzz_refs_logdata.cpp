// ReFS redo log data: the blocks, operations, keys and fields of each record
// are walked, then the records are written as a log and replayed onto B+
// tables made on first open; table 0x700 holds an extent table (key 1, schema
// 0x120) with two rows for the stream operations, and two container records
// translate virtual clusters. Input: records of log
// data, each behind its u32 length; an input of odd length damages both
// control copies, so the mount looks for records in the area instead. The
// seeds are logs the tests' writer made (mkrefslogseed).
#include <algorithm>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refslogdata.h"
#include "fslib/refsstream.h"
#include "refs_log_fuzz.h"
#include "refs_log_host.h"

namespace {

using namespace VORN;

void Walk(const uint8_t* data, uint32_t length) {
    uint32_t offset = 0, number = 0;
    RefsLogBlock block;
    while (RefsNextLogBlock(data, length, &offset, &number, &block)) {
        if (block.body < data || block.body + block.length > data + length) __builtin_trap();
        uint32_t at = 0;
        RefsLogOp op;
        while (RefsNextLogOp(block, &at, &op)) {
            if (op.at + op.size > block.body + block.length) __builtin_trap();
            for (uint32_t i = 0; i < 64; ++i) {
                const uint8_t* p;
                uint32_t n;
                if (!RefsLogOpKey(op, i, &p, &n) && (p < op.at || p + n > op.at + op.size)) __builtin_trap();
                if (!RefsLogOpField(op, i, &p, &n) && (p < op.at || p + n > op.at + op.size)) __builtin_trap();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using refslogfuzz::kPage;
    constexpr uint32_t kAreaPages = 12;
    constexpr uint64_t kFirst = 4 * kPage;
    std::vector<std::vector<uint8_t>> records;
    for (size_t at = 0; at + 4 <= size && records.size() < refslogfuzz::kMaxRecords;) {
        const size_t length = std::min<size_t>(api::GetLe32(data + at), size - at - 4);
        records.emplace_back(data + at + 4, data + at + 4 + length);
        at += 4 + length;
    }
    for (const auto& r : records) Walk(r.data(), uint32_t(r.size()));

    refslogtest::Env env;
    if (!env.Start(kFirst + kAreaPages * kPage, refslogfuzz::kSignature)) return 0;
    env.host.maxTables = 8;
    for (uint64_t id = 0x700; id < 0x740; id += 0x10) env.host.objectLsns[id] = 0;
    // Container records for virtual clusters 7 and 8 (the second flagged 4).
    env.host.containers[7] = {{400, 3}, 0};
    env.host.containers[8] = {{600, 3}, 4};
    {
        CmsTable* t;
        CmsBPlusTable* b;
        refslogtest::Bytes name = refslogtest::U64s({0x700});
        (void)env.host.Open(env.tr.get(), name, true, &t, &b);
        name.push_back('/');
        const refslogtest::Bytes key = refslogtest::U64s({1});
        name.insert(name.end(), key.begin(), key.end());
        if (env.host.Open(env.tr.get(), name, true, &t, &b, 0x120) == api::OK) {
            CmsStream seed(&env.mm, t, &env.streams, true, 0);
            (void)seed.InsertExtentRows(env.tr.get(), {0, 8}, 40, 0, true, false, false, nullptr);
            (void)seed.InsertExtentRows(env.tr.get(), {10, 4}, 60, 0, false, false, false, nullptr);
            (void)env.tr->Commit();
        }
    }
    uint8_t guid[16];
    std::memset(guid, 0x5C, 16);
    refslogtest::Control c;
    c.sequence = 3;
    c.firstPage = kFirst / kPage;
    c.endPage = c.firstPage + kAreaPages;
    c.tail = c.head = refslogtest::Lsn(0, 1);
    std::memcpy(c.guid, guid, 16);
    c.generation = 3;
    c.flags = 1;
    const refslogtest::Bytes page = refslogtest::ControlPage(c, refslogfuzz::kSignature);
    std::memcpy(env.dev->Memory().data() + kPage, page.data(), kPage);
    std::memcpy(env.dev->Memory().data() + 2 * kPage, page.data(), kPage);
    if (size & 1)
        for (uint64_t copy : {kPage, 2 * kPage}) env.dev->Memory()[copy] ^= 0xFF;
    refslogtest::LogWriter w(&env.dev->Memory(), kFirst, kAreaPages, refslogfuzz::kSignature, guid, 4,
                             refslogtest::Lsn(0, 1));
    uint32_t used = 1;
    for (const auto& r : records) {
        const uint32_t pages = uint32_t((176 + r.size() + kPage - 1) / kPage);
        if (used + pages > kAreaPages) break;
        w.Append(r);
        used += pages;
    }
    {
        CLogRefs log(&env.host);
        (void)log.Open(env.tr.get(), true, kFirst / kPage, kAreaPages, 1, 2, refslogtest::Lsn(0, 1));
    }
    env.Stop();
    return 0;
}
