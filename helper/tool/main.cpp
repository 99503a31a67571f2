// The privileged helper program.
#include "helper/Entry.h"

int main(int argc, char** argv) {
    helper::Jobs jobs;
    // The conversion driver and the recovery worker plug in here.
    return helper::helperMain(argc, argv, jobs);
}
