// The message sink (service id 0xFB04): long operations report progress, print
// lines, ask yes/no questions and poll for a request to stop through it.
#pragma once
#include <cstdint>
#include "api/log.h"

namespace api {

// Question type of Ask: a yes/no question.
inline constexpr uint32_t MSG_ASK_YESNO = 4;
// Answer of Ask meaning yes; every other answer means no.
inline constexpr uint32_t MSG_ANSWER_YES = 6;

// Print levels used by the libraries.
inline constexpr uint32_t MSG_PRINT_PROGRESS = 0; // progress titles
inline constexpr uint32_t MSG_PRINT_RESULT = 1;   // result and summary lines

class IMessage {
public:
    // Starts an operation; the title may be null.
    virtual uint32_t Begin(const char* fmt, ...) API_PRINTF(2, 3) = 0;                      // 0
    virtual uint32_t End() = 0;                                                             // 1
    // Sets the total amount of work, shows the text and resets the position to 0.
    virtual uint32_t SetTotal(uint32_t level, const uint64_t* total, const char* fmt, ...)
        API_PRINTF(4, 5) = 0;                                                               // 2
    virtual uint64_t GetTotal() = 0;                                                        // 3
    virtual void SetPos(const uint64_t* position) = 0;                                      // 4
    virtual uint64_t GetPos() = 0;                                                          // 5
    virtual void AddPos(const uint64_t* amount) = 0;                                        // 6
    // Position x 100 / total, at most 100.
    virtual uint32_t GetPercent() = 0;                                                      // 7
    virtual uint32_t Reserved8() = 0;                                                       // 8
    virtual uint32_t Print(uint32_t level, const char* fmt, ...) API_PRINTF(3, 4) = 0;      // 9
    // MSG_ANSWER_YES means yes.
    virtual uint32_t Ask(uint32_t type, const char* fmt, ...) API_PRINTF(3, 4) = 0;         // 10
    virtual uint32_t Reserved11() = 0;                                                      // 11
    // True when the user asked to stop; with clear set the request is cleared as it is read.
    virtual bool IsBreak(uint8_t clear) = 0;                                                // 12
    virtual void Release() = 0;                                                             // 13
protected:
    ~IMessage() = default;
};

} // namespace api
