// A message sink for the tests: a break request and the answer to questions
// are set by the test; the questions asked are recorded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "api/message.h"
#include "fslib/emptymessage.h"

namespace itetest {

class AskSink : public VORN::CEmptyMessage {
public:
    uint32_t Ask(uint32_t type, const char* fmt, ...) override {
        asked.push_back(std::to_string(type) + ":" + fmt);
        return answer;
    }
    bool IsBreak(uint8_t) override { return requested; }
    bool requested = false;
    uint32_t answer = 7;
    std::vector<std::string> asked;
};

} // namespace itetest
