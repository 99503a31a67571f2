// Requests come from peers: any bytes, as a received message of any size,
// get a reply record and never a read past the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "machrs/helper.h"

namespace {

struct Service : machrs::Helper_server {
    using Helper_server::Helper_server;
    mach_port_t openSession() override { return MACH_PORT_NULL; }
};
struct Session : machrs::HelperSession_server {
    using HelperSession_server::HelperSession_server;
    void destroyHelper() override {}
    void convertVolume(const char* a, const char* b, machrs::send_right, machrs::send_right) override {
        volatile size_t n = strlen(a) + strlen(b);
        (void)n;
    }
    void cancelOperation() override {}
    void createRecoveryMedia(const char* d, machrs::send_right) override {
        volatile size_t n = strlen(d);
        (void)n;
    }
};
struct Delegate : machrs::HelperDelegate_server {
    using HelperDelegate_server::HelperDelegate_server;
    void setProgressStatus(const char* t) override {
        volatile size_t n = strlen(t);
        (void)n;
    }
    void setProgressPercents(double) override {}
    void setProgressResult(int, const char* t) override {
        volatile size_t n = strlen(t);
        (void)n;
    }
};

template <typename Server>
void run(size_t requestSize, const uint8_t* data, size_t size) {
    static Server server{machrs::receive_right()};
    // The message exactly as large as received: a buffer of its own size, so
    // that any read past it is caught.
    size_t n = std::min(size, requestSize - 52);
    if (n < 24) return;
    n &= ~size_t(3);
    std::vector<uint8_t> request(data, data + n);
    auto* h = reinterpret_cast<mach_msg_header_t*>(request.data());
    h->msgh_size = uint32_t(n);
    alignas(8) uint8_t reply[2080] = {};
    auto* r = reinterpret_cast<mach_msg_header_t*>(reply);
    r->msgh_id = mach_msg_id_t(uint32_t(h->msgh_id) + 100u);
    r->msgh_size = 28;
    server.dispatch(h, r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: run<Service>(76, data + 1, size - 1); break;
    case 1: run<Session>(2224, data + 1, size - 1); break;
    default: run<Delegate>(1108, data + 1, size - 1); break;
    }
    return 0;
}
