// Running a program from a test: argv as given (no shell), standard input
// from a string, its output caught in files of a folder the test owns.
#ifndef VOBO_TESTS_SUPPORT_RUN_H
#define VOBO_TESTS_SUPPORT_RUN_H

#include <string>
#include <vector>

namespace fatcheck {

struct Outcome {
    int status = -1; // exit status; -1 when the program did not exit normally or did not start
    std::string out;
    std::string err; // empty with `merged`: both streams are in `out`, in the order written
};

// Runs argv[0] (searched in PATH) in the test's environment. `work_dir`
// holds its input and output files while it runs.
Outcome run(const std::vector<std::string>& argv, const std::string& work_dir,
            const std::string& input = "", bool merged = false);

std::vector<std::string> lines(const std::string& text);

} // namespace fatcheck

#endif
