#include <ctime>
#include <new>
#include "core/timemgr.h"

namespace core {

uint64_t TimeManager::FromUnixSeconds(int64_t seconds) {
    return static_cast<uint64_t>(seconds) * api::FILETIME_PER_SECOND + api::FILETIME_UNIX_EPOCH;
}

uint64_t TimeManager::GetTime() { return FromUnixSeconds(static_cast<int64_t>(time(nullptr))); }

int32_t TimeManager::GetTimeZoneBias() {
    const int32_t cached = m_bias.load(std::memory_order_relaxed);
    if (cached != -1) return cached;
    // The time-of-day zone record is always zero on this C library; the
    // broken-down local time carries the real offset (east of UTC, seconds).
    tzset();
    const time_t now = time(nullptr);
    struct tm local{};
    int32_t bias = 0;
    if (localtime_r(&now, &local)) bias = static_cast<int32_t>(-local.tm_gmtoff / 60);
    m_bias.store(bias, std::memory_order_relaxed);
    return bias;
}

void TimeManager::Release() { delete this; }

api::status_t CreateTimeManager(api::ITime** out) {
    if (!out) return api::ERR_INVALIDARG;
    auto* t = new (std::nothrow) TimeManager();
    if (!t) return api::ERR_NOMEMORY;
    *out = t;
    return api::OK;
}

} // namespace core
