// A message sink for the tests: a break request and the answer to questions
// are set by the test; the questions asked are recorded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "api/message.h"

namespace itetest {

class AskSink : public api::IMessage {
public:
    uint32_t Begin(const char*, ...) override { return 0; }
    uint32_t End() override { return 0; }
    uint32_t SetTotal(uint32_t, const uint64_t*, const char*, ...) override { return 0; }
    uint64_t GetTotal() override { return 0; }
    void SetPos(const uint64_t*) override {}
    uint64_t GetPos() override { return 0; }
    void AddPos(const uint64_t*) override {}
    uint32_t GetPercent() override { return 0; }
    uint32_t Reserved8() override { return 0; }
    uint32_t Print(uint32_t, const char*, ...) override { return 0; }
    uint32_t Ask(uint32_t type, const char* fmt, ...) override {
        asked.push_back(std::to_string(type) + ":" + fmt);
        return answer;
    }
    uint32_t Reserved11() override { return 0; }
    bool IsBreak(uint8_t) override { return requested; }
    void Release() override {}
    bool requested = false;
    uint32_t answer = 7;
    std::vector<std::string> asked;
};

} // namespace itetest
