/*
 * Turns the engine's message calls into lines on stderr and progress callbacks, and reads
 * cancellation from a flag the caller owns. Texts are formatted first and then printed as whole
 * lines. Position changes all pass through move, which decides whether the callback hears of them.
 * A callback carries either a status text with an empty fraction or a fraction with a null text.
 * SetTotal has to come before the positions, because without a total no fraction is reported.
 */
#include "helper/Message.h"
#include <cstdarg>
#include <cstdio>
#include <string>
#include "mcom/strings.h"

namespace helper {

namespace {

void toStderr(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
}

} // namespace

Message::Message(std::atomic<uint8_t>* cancel, Progress progress)
    : m_cancel(cancel), m_progress(std::move(progress)) {}

uint32_t Message::Begin(const char* fmt, ...) {
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        std::string text = mcom::formatString(fmt, args);
        va_end(args);
        toStderr(text);
    }
    return 1;
}

uint32_t Message::End() { return 0; }

uint32_t Message::SetTotal(uint32_t, const uint64_t* total, const char* fmt, ...) {
    // A null total keeps the former one; the text still goes out and the position still returns to
    // 0.
    if (total) m_total = *total;
    std::string text;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        text = mcom::formatString(fmt, args);
        va_end(args);
    }
    toStderr(text);
    mcom::Optional<double> none;
    if (m_progress) m_progress(&none, text.c_str());
    move(0);
    return 1;
}

uint64_t Message::GetTotal() { return m_total; }

void Message::SetPos(const uint64_t* position) {
    if (position) move(*position);
}

uint64_t Message::GetPos() { return m_position; }

void Message::AddPos(const uint64_t* amount) {
    if (amount) move(m_position + *amount);
}

uint32_t Message::GetPercent() {
    if (m_total == 0) return 0;
    double percent = double(m_position) * 100.0 / double(m_total);
    // Truncated and capped: 2 of 3 gives 66, and a position past the total gives 100.
    return percent >= 100.0 ? 100 : uint32_t(uint64_t(percent));
}

uint32_t Message::Reserved8() { return 0; }

uint32_t Message::Print(uint32_t, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = fmt ? mcom::formatString(fmt, args) : std::string();
    va_end(args);
    toStderr(text);
    return 0;
}

uint32_t Message::Ask(uint32_t, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = fmt ? mcom::formatString(fmt, args) : std::string();
    va_end(args);
    toStderr("Message Box: " + text);
    // Nobody is asked: the question is printed and answered with yes, so the call does not wait
    // for input.
    return api::MSG_ANSWER_YES;
}

uint32_t Message::Reserved11() { return 0; }

bool Message::IsBreak(uint8_t clear) {
    if (!m_cancel) return false;
    // Read and cleared in one step: a request arriving in between is kept.
    return (clear ? m_cancel->exchange(0, std::memory_order_relaxed) : m_cancel->load(std::memory_order_relaxed)) != 0;
}

// Fits only an object made with new.
void Message::Release() { delete this; }

void Message::move(uint64_t position) {
    uint64_t old = m_position;
    m_position = position;
    if (m_total == 0) return;
    double before = double(old) / double(m_total);
    double now = double(position) / double(m_total);
    // Reports a step back, or a jump of more than half a percent over the position just before.
    // With a total of 1000, 100 to 104 stays silent and 100 to 106 reports 0.106.
    if (now < before || now > before + 0.005) {
        mcom::Optional<double> fraction(now);
        if (m_progress) m_progress(&fraction, nullptr);
    }
}

} // namespace helper
