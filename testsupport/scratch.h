// A scratch folder for one test (a GoogleTest fixture), removed afterwards
// with everything in it, with small file helpers.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace testsupport {

// Removes a path, with everything under it, when it goes out of scope (the
// end of a test, or of the process for a static one).
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : m_path(std::move(path)) {}
    ~RemovedAtEnd() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec); // never follows links
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    std::string m_path;
};

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/bc-scratch-XXXXXX";
        ASSERT_NE(::mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec); // never follows links
    }
    std::string at(const std::string& rel) const { return dir + "/" + rel; }
    void write(const std::string& rel, const std::string& text) const { std::ofstream(at(rel)) << text; }
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
public:
    // A shell command's standard output and, when asked, its wait status.
    static std::string run(const std::string& cmd, int* status = nullptr) {
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = ::pclose(p);
        if (status) *status = rc;
        return out;
    }

protected:
    std::string dir;
};

} // namespace testsupport
