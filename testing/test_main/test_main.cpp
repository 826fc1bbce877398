// The main of every test program that has none of its own: its tests run under the checks every
// test program keeps.
#include "testing/test_main/checked_run.hpp"

int main(int argc, char** argv) { quelby::testing::run_checked_tests(argc, argv); }
