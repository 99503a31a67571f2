// Captures the unified log lines of one test into a temporary file.
#pragma once
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "platform/oslog.h"

class LogCapture {
public:
    LogCapture() {
        char path[] = "/tmp/mcomlogXXXXXX";
        int fd = mkstemp(path);
        // mkstemp creates the file and fills in its name. Only the name is needed from here on, so
        // the descriptor is closed.
        if (fd >= 0) close(fd);
        path_ = path;
        platform::oslog::setCaptureFile(path_);
    }
    ~LogCapture() {
        platform::oslog::setCaptureFile("");
        unlink(path_.c_str());
    }
    std::string text() const {
        // Opened afresh on each call, so a test can ask repeatedly and see the lines written so
        // far.
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};
