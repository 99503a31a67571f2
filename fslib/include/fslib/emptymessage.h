// A message sink that does nothing: front ends put one in place when their
// caller passes none, so no operation has to test for a missing sink. It
// answers 0 everywhere: questions are answered "no", a stop is never asked for.
// Sinks that care about a few calls derive from it and override those.
#pragma once
#include "api/message.h"

namespace VORN {

class CEmptyMessage : public api::IMessage {
public:
    CEmptyMessage() = default;
    virtual ~CEmptyMessage() = default;

    uint32_t Begin(const char* fmt, ...) override API_PRINTF(2, 3);
    uint32_t End() override;
    uint32_t SetTotal(uint32_t level, const uint64_t* total, const char* fmt, ...) override API_PRINTF(4, 5);
    uint64_t GetTotal() override;
    void SetPos(const uint64_t* position) override;
    uint64_t GetPos() override;
    void AddPos(const uint64_t* amount) override;
    uint32_t GetPercent() override;
    uint32_t Reserved8() override;
    uint32_t Print(uint32_t level, const char* fmt, ...) override API_PRINTF(3, 4);
    uint32_t Ask(uint32_t type, const char* fmt, ...) override API_PRINTF(3, 4);
    uint32_t Reserved11() override;
    bool IsBreak(uint8_t clear) override;
    void Release() override;
};

} // namespace VORN
