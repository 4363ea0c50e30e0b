// The engine's log lines of one test, written to a file in a temporary
// folder; text() gives what has been logged so far.
#pragma once
#include <string>

#include "frame/log.h"
#include "support/testutil.h"

namespace kvtest {

class LogCapture {
public:
    LogCapture() : path_(dir_.file("run.log")) { openLog(path_.c_str(), 0, 1); }
    ~LogCapture() { closeLog(); }
    std::string text() {
        closeLog();
        std::string t = readWholeFile(path_);
        openLog(path_.c_str(), 0, 1);
        return t;
    }

private:
    TempDir dir_;
    std::string path_;
};

}  // namespace kvtest
