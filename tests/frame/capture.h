// Captures what the engine writes to standard output (file descriptor 1)
// while the object lives; text() ends the capture and returns it.
#pragma once
#include <cstdio>
#include <string>
#include <unistd.h>

#include "support/testutil.h"

class StdoutCapture {
public:
    StdoutCapture() : file_(dir_.file("stdout")) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        FILE* f = std::fopen(file_.c_str(), "wb");
        int fd = ::dup(::fileno(f));
        std::fclose(f);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutCapture() { restore(); }
    std::string text() {
        restore();
        return kvtest::readWholeFile(file_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    kvtest::TempDir dir_;
    std::string file_;
    int saved_ = -1;
};
