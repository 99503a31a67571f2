// The privileged helper program.
#include "helper/Driver.h"
#include "helper/Entry.h"
#include "helper/Recovery.h"

// Jobs carries both job functions into helperMain, whose return value becomes the exit status.
int main(int argc, char** argv) {
    helper::Jobs jobs;
    jobs.convert = helper::conversionDriver();
    jobs.recovery = helper::recoveryMediaThread;
    return helper::helperMain(argc, argv, jobs);
}
