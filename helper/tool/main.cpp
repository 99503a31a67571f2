// The privileged helper program.
#include "helper/Entry.h"
#include "helper/Recovery.h"

int main(int argc, char** argv) {
    helper::Jobs jobs;
    // The conversion driver and the recovery worker plug in here.
    jobs.recovery = helper::recoveryMediaThread;
    return helper::helperMain(argc, argv, jobs);
}
