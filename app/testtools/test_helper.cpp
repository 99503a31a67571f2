// The helper program with a scripted conversion driver, for the tests. The
// container name picks the script:
//   "disk-ok"      two status lines, progress, success
//   "disk-slow"    progress until cancelled (ends with the break status)
//   "disk-flood"   thousands of progress messages, then success
//   anything else  fails as an unknown container
// A cancel flag set before the start ends the job at the first break query.
#include <unistd.h>
#include <cstdlib>
#include <system_error>
#include "helper/Entry.h"

namespace {

class Vorn : public std::error_category {
public:
    const char* name() const noexcept override { return "VORN"; }
    std::string message(int) const override { return "VORN error"; }
};
const Vorn kVorn;

void script(const std::string& container, const std::string&, std::atomic<uint8_t>* cancel,
            const helper::ConversionCallback& cb) {
    auto progress = [&](double f) {
        mcom::Optional<double> v(f);
        cb(&v, nullptr, nullptr);
    };
    auto broken = [&] {
        if (*cancel) throw std::system_error(std::error_code(int(0xA0001028), kVorn), "Operation was cancelled.");
    };
    if (container == "disk-ok") {
        broken();
        cb(nullptr, "Preparing", nullptr);
        cb(nullptr, nullptr, "log line one");
        progress(0.5);
        cb(nullptr, "Converting", nullptr);
        progress(1.0);
        return;
    }
    if (container == "disk-slow") {
        for (int i = 0; i < 300; ++i) {
            broken();
            progress(i / 300.0);
            usleep(10000);
        }
        return;
    }
    if (container == "disk-flood") {
        cb(nullptr, "Flooding", nullptr);
        for (int i = 0; i < 20000; ++i) progress(i / 20000.0);
        return;
    }
    throw std::system_error(std::error_code(int(0xA0001001), kVorn),
                            "Did not find physical partition for the container.");
}

} // namespace

int main(int argc, char** argv) {
    helper::Jobs jobs;
    jobs.convert = script;
    jobs.progressTimeoutMs = 200;
    jobs.resultTimeoutMs = 500;
    return helper::helperMain(argc, argv, jobs);
}
