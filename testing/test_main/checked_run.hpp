// The run of a test program's tests under the checks every test program keeps (see checked_run.cpp).
// The shared main is only this; a program with a main of its own (one that first becomes another
// program when started so) hands its tests here, so that they are judged as every other program's.
#pragma once

namespace quelby::testing {

// Initialises Google Test from the command line, runs every test under the checks and ends the
// process with the run's verdict, as the project's programs end.
[[noreturn]] void run_checked_tests(int& argc, char** argv);

}  // namespace quelby::testing
