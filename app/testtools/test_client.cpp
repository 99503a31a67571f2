// A stand-in application for the tests: makes a HelperClient and runs one
// operation, printing what reaches its delegate, one line each:
//   attached | error <domain> <code> <description>
//   status: <text> | percent: <fraction> | result: nil | result: <domain> <code> <description>
// Usage: test_client attach [hold]            (hold: keep the session until stdin closes)
//        test_client convert <container> <backstore> <log file> [cancel-first|hang|twice]
// (twice: a second conversion at once, then a cancel)
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include "app/helperclient.h"
#include "mcom/cf.h"
#include "platform/dispatch.h"

namespace {

std::string describe(CFErrorRef error) {
    mcom::CFRef<CFStringRef> text = mcom::CFRef<CFStringRef>::adopt(CFErrorCopyDescription(error));
    return mcom::toStdString(CFErrorGetDomain(error)) + " " + std::to_string(CFErrorGetCode(error)) + " " +
           mcom::toStdString(text.get());
}

struct Printer : app::HelperProgressDelegate {
    void setHelperProgressStatus(const std::string& s) override { printf("status: %s\n", s.c_str()); }
    void setHelperProgressPercents(double f) override { printf("percent: %.3f\n", f); }
    void setHelperProgressResult(CFErrorRef e) override {
        printf("result: %s\n", e ? describe(e).c_str() : "nil");
        ++results;
    }
    int results = 0;
};

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) return 2;
    std::string mode = argv[1];
    app::Error error;
    std::unique_ptr<app::HelperClient> client;
    // Made away from the main thread, as the application does.
    std::thread([&] { client = app::HelperClient::attachWithError(&error); }).join();
    if (!client) {
        printf("error %s\n", describe(error.get()).c_str());
        return 1;
    }
    printf("attached\n");
    if (mode == "attach") {
        if (argc > 2 && strcmp(argv[2], "hold") == 0) {
            char c;
            while (read(0, &c, 1) > 0) {
            }
        }
        return 0;
    }
    if (mode != "convert" || argc < 5) return 2;
    std::string how = argc > 5 ? argv[5] : "";
    int log = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto printer = std::make_shared<Printer>();
    if (how == "cancel-first") client->cancelOperation();
    int expected = 1;
    dispatch_async(dispatch_get_main_queue(), [&] {
        client->convertVolume(argv[2], argv[3], log, printer);
        if (how == "twice") {
            client->convertVolume(argv[2], argv[3], log, printer);
            client->cancelOperation();
            expected = 2;
        }
        if (how == "hang") {
            // An application that stops reading its messages.
            printf("hanging\n");
            pause();
        }
    });
    platform::dispatch::runMainUntil([&] { return printer->results >= expected; }, 60000);
    close(log);
    return 0;
}
