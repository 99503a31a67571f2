/*
 * Chooses what the helper binary does from its command line: with no argument it serves its Mach
 * port, otherwise it runs one command and returns an exit status. Serving and converting both take
 * the actual work from the Jobs passed in. A system error becomes one line on stderr and status 1,
 * and arguments that fit no command give 2.
 */
#include "helper/Entry.h"
#include <cstdio>
#include <cstring>
#include "helper/Removal.h"
#include "platform/dispatch.h"

namespace helper {

namespace {

void printError(const std::system_error& e) {
    fprintf(stderr, "error: %s: %s\n", e.code().category().name(), e.what());
}

int serve(const Jobs& jobs) {
    machrs::receive_right right;
    try {
        right = machrs::checkIn(kHelperLabel);
    } catch (const std::system_error& e) {
        printError(e);
        return 1;
    }
    Helper helper(std::move(right), jobs, dispatch_get_main_queue());
    helper.attach(dispatch_get_main_queue());
    // dispatch_main never returns, so helper stays alive in this frame until the process ends and
    // no return value is needed.
    dispatch_main();
}

int convert(const char* container, const char* backstore, const Jobs& jobs) {
    std::atomic<uint8_t> cancel{0};
    ConversionCallback callback = [](const mcom::Optional<double>*, const char* status, const char*) {
        if (status) fprintf(stderr, "-- %s\n", status);
    };
    try {
        if (!jobs.convert) throw std::system_error(std::make_error_code(std::errc::function_not_supported));
        jobs.convert(container, backstore, &cancel, callback);
        return 0;
    } catch (const std::system_error& e) {
        printError(e);
        return 1;
    }
}

} // namespace

int helperMain(int argc, const char* const* argv, const Jobs& jobs) {
    if (argc <= 1) return serve(jobs);
    if (strcmp(argv[1], "destroy-helper") == 0) {
        destroyHelper();
        return 0;
    }
    if (strcmp(argv[1], "convert") == 0 && argc == 4) return convert(argv[2], argv[3], jobs);
    return 2;
}

} // namespace helper
