// The operator's command for the dead-air alarm: a program and its arguments,
// run without a shell on raise and on clear.
//
// Thread: start_alarm_command may be called from the interface thread; it
// returns at once and the command runs, is waited for and reaped on a
// detached thread of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrova {

// Runs argv[0] (searched on PATH when it has no slash) with the rest as its
// arguments, each passed as one argument. Its output is discarded; a command
// still running after `limit` is killed. Failures go to the log as
// "[Alarma] ..." lines. An empty list runs nothing.
void start_alarm_command(std::vector<std::string> argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kestrova
