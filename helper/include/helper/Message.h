// The job's message sink: status texts and progress go to the driver's
// callback, every question is answered yes, other messages go to standard
// error, and the break query reads the session's cancel flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include "api/message.h"
#include "mcom/Optional.h"

namespace helper {

class Message : public api::IMessage {
public:
    // A fraction (empty with a status text) and a status text (or null).
    using Progress = std::function<void(const mcom::Optional<double>* fraction, const char* text)>;

    // cancel: the session's flag, written from another thread.
    Message(std::atomic<uint8_t>* cancel, Progress progress);
    virtual ~Message() = default;

    uint32_t Begin(const char* fmt, ...) override API_PRINTF(2, 3);
    uint32_t End() override;
    uint32_t SetTotal(uint32_t level, const uint64_t* total, const char* fmt, ...) override API_PRINTF(4, 5);
    uint64_t GetTotal() override;
    void SetPos(const uint64_t* position) override;
    uint64_t GetPos() override;
    void AddPos(const uint64_t* amount) override;
    // With a total of 0 the percentage is 0.
    uint32_t GetPercent() override;
    uint32_t Reserved8() override;
    uint32_t Print(uint32_t level, const char* fmt, ...) override API_PRINTF(3, 4);
    uint32_t Ask(uint32_t type, const char* fmt, ...) override API_PRINTF(3, 4);
    uint32_t Reserved11() override;
    bool IsBreak(uint8_t clear) override;
    void Release() override;

private:
    // Stores position; reports its fraction when it went back or moved on by
    // more than 0.005 of the total since the position before this call. A
    // total of 0 reports nothing.
    void move(uint64_t position);

    std::atomic<uint8_t>* m_cancel;
    Progress m_progress;
    uint64_t m_position = 0;
    uint64_t m_total = 100;
};

} // namespace helper
