// The console target's inputs must not depend on what ran before them in
// the process (the fuzzer runs thousands in one): a firmware variable or a
// model left over from the last input would make a crash it finds
// unreproducible. Each input runs alone in a process of its own, then all in
// one process in their order, in the reverse order, and each twice in a row:
// every run must print the same console output and end the same way.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fuzz/console_run.h"

namespace {

void add_inputs(const std::string& path, std::vector<std::string>* names)
{
    if (DIR* d = opendir(path.c_str())) {
        std::vector<std::string> found;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                found.push_back(path + "/" + e->d_name);
        closedir(d);
        std::sort(found.begin(), found.end());
        names->insert(names->end(), found.begin(), found.end());
    } else if (access(path.c_str(), R_OK) == 0) {
        names->push_back(path);
    } // a scratch folder not made yet: nothing found there

}

ConsoleRun run(const std::string& keys)
{
    return run_console(reinterpret_cast<const uint8_t*>(keys.data()), keys.size());
}

// the outcome of the input run in a fresh process: nothing ran before it
bool run_alone(const std::string& keys, ConsoleRun* outcome)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        ConsoleRun r = run(keys);
        ssize_t n = write(pipe_fds[1], &r, sizeof r);
        _exit(n == ssize_t(sizeof r) ? 0 : 1);
    }
    close(pipe_fds[1]);
    ssize_t n = child > 0 ? read(pipe_fds[0], outcome, sizeof *outcome) : -1;
    close(pipe_fds[0]);
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    return n == ssize_t(sizeof *outcome) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++)
        add_inputs(argv[i], &names);
    std::vector<std::string> keys;
    for (const std::string& n : names) {
        std::ifstream f(n, std::ios::binary);
        keys.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (keys.empty()) {
        std::fprintf(stderr, "console_replay: no inputs\n");
        return 2;
    }
    std::vector<ConsoleRun> first(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
        if (!run_alone(keys[i], &first[i])) {
            std::fprintf(stderr, "console_replay: %s: the run on its own failed\n", names[i].c_str());
            return 2;
        }
    int bad = 0;
    auto check = [&](size_t i, const ConsoleRun& again, const char* when) {
        if (again == first[i])
            return;
        std::fprintf(stderr, "console_replay: %s: another outcome %s (halt %d, %llu bytes, hash %016llx; first %d, %llu, %016llx)\n",
                     names[i].c_str(), when, again.code, (unsigned long long)again.sent, (unsigned long long)again.hash,
                     first[i].code, (unsigned long long)first[i].sent, (unsigned long long)first[i].hash);
        bad++;
    };
    for (size_t i = 0; i < keys.size(); i++)
        check(i, run(keys[i]), "after the inputs before it");
    for (size_t i = keys.size(); i-- > 0;)
        check(i, run(keys[i]), "after the inputs that follow it");
    for (size_t i = 0; i < keys.size(); i++) {
        check(i, run(keys[i]), "after the inputs before it, again");
        check(i, run(keys[i]), "right after itself");
    }
    std::printf("console_replay: %zu inputs, each alone and four times in one process: %s\n", keys.size(),
                bad ? "outcomes differ" : "the same outcome");
    return bad ? 1 : 0;
}
