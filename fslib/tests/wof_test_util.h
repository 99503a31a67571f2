// WOF-compressed file data for tests: chunks from wimlib's encoders (whose
// file resources share the layout) or plain ones, laid out as a
// "WofCompressedData" stream.
#pragma once
#include <algorithm>
#include <string>
#include <vector>
#include "codec_test_util.h"

namespace woftest {

using Bytes = std::vector<uint8_t>;

// The chunks wimlib wrote for data (empty when it is missing).
inline std::vector<Bytes> Chunks(const Bytes& data, const char* compress, uint32_t chunkSize) {
    codectest::TempDir dir;
    codectest::WriteFile(dir.File("src"), data);
    const std::string wim = dir.File("x.wim");
    if (dir.Run("mkdir '" + dir.File("in") + "' && mv '" + dir.File("src") + "' '" + dir.File("in/f") +
                "' && wimlib-imagex capture '" + dir.File("in") + "' '" + wim + "' --compress=" + compress +
                " --chunk-size=" + std::to_string(chunkSize) + " >/dev/null 2>&1") != 0)
        return {};
    std::vector<Bytes> out;
    for (const auto& c : codectest::WimFileChunks(codectest::ReadFile(wim), data.size())) out.push_back(c.data);
    return out;
}

// A stream: the offsets of chunks 1.. counted from the table's end (width
// bytes each), then the chunks.
inline Bytes Layout(const std::vector<Bytes>& chunks, uint32_t width = 4) {
    Bytes table, body;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i)
            for (uint32_t b = 0; b < width; ++b) table.push_back(uint8_t(uint64_t{body.size()} >> (8 * b)));
        body.insert(body.end(), chunks[i].begin(), chunks[i].end());
    }
    table.insert(table.end(), body.begin(), body.end());
    return table;
}

inline Bytes Stream(const Bytes& data, const char* compress, uint32_t chunkSize) {
    const std::vector<Bytes> chunks = Chunks(data, compress, chunkSize);
    return chunks.empty() ? Bytes{} : Layout(chunks);
}

// Chunks of chunkSize plain bytes each (the last one shorter).
inline std::vector<Bytes> Plain(const Bytes& data, uint32_t chunkSize) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < data.size(); at += chunkSize)
        out.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + chunkSize));
    return out;
}

} // namespace woftest
