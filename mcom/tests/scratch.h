// A scratch folder of one test, removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "platform/copyfile.h"

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/mcomtestXXXXXX";
        // mkdtemp replaces the X's in place, so t must be a writable array, and dir is taken from
        // it only afterwards.
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { removefile(dir.c_str(), nullptr, REMOVEFILE_RECURSIVE); }
    std::string at(const std::string& rel) const { return dir + "/" + rel; }
    // The temporary stream closes at the end of the statement, so the text is in the file when
    // write returns.
    void write(const std::string& rel, const std::string& text) const { std::ofstream(at(rel)) << text; }
    std::string read(const std::string& rel) const {
        std::ifstream in(at(rel));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};
