// The privileged helper program.
#include "helper/Driver.h"
#include "helper/Entry.h"

int main(int argc, char** argv) {
    helper::Jobs jobs;
    jobs.convert = helper::conversionDriver();
    // The recovery worker plugs in here.
    return helper::helperMain(argc, argv, jobs);
}
