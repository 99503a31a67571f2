// The launchctl stand-in: only "bootout system/<label>", forwarded to the
// launchd stand-in.
#include <cstdio>
#include <cstring>
#include <string>
#include "platform/launchd.h"

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "bootout") != 0) {
        fprintf(stderr, "usage: launchctl bootout system/<label>\n");
        return 1;
    }
    int rc = platform::launchd::sendRequest(std::string("bootout ") + argv[2]);
    if (rc) {
        fprintf(stderr, "Boot-out failed: %d: %s\n", rc, strerror(rc));
        return rc == ESRCH ? 3 : 1;
    }
    return 0;
}
