// Identifiers of new redo logs. Records name the log they belong to, so a
// record an earlier log left in the area must never pass for one of a new
// log's: every log made gets an identifier no other log shares. The clock
// alone repeats (it may count whole seconds), so a salt drawn once per
// process from the system's random source and a count of the identifiers
// made join it; the mix is a bijection, so distinct counts stay distinct.
#include <sys/random.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include "api/byteorder.h"
#include "fslib/refslog.h"

namespace VORN {

namespace {

std::atomic<uint64_t> g_made{0};

// A bijection of 64-bit values that spreads every input bit.
uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t Salt() {
    static const uint64_t salt = [] {
        uint64_t s = 0;
        // Without a random source the process id and a randomised address
        // still tell processes apart.
        if (getentropy(&s, sizeof(s)) != 0)
            s = Mix(uint64_t(reinterpret_cast<uintptr_t>(&g_made)) ^ (uint64_t(getpid()) << 32));
        return s;
    }();
    return salt;
}

} // namespace

void RefsNewLogIdentifier(api::ITime* time, uint8_t out[16]) {
    const uint64_t clock = time ? time->GetTime() : 0;
    const uint64_t salt = Salt();
    const uint64_t made = g_made.fetch_add(1, std::memory_order_relaxed);
    api::PutLe64(out, Mix(salt + made));
    api::PutLe64(out + 8, Mix(clock ^ Mix(~salt)));
}

} // namespace VORN
