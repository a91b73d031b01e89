// The console target's inputs must not depend on what ran before them in
// the process (the fuzzer runs thousands in one): a firmware variable or a
// model left over from the last input would make a crash it finds
// unreproducible. The inputs given run in their order (the first on its own),
// then in the reverse order, then each twice in a row: every run
// must print the same console output and end the same way.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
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
    // the first input of the first pass runs on its own: a fresh process
    std::vector<ConsoleRun> first;
    for (const std::string& k : keys)
        first.push_back(run(k));
    int bad = 0;
    auto check = [&](size_t i, const ConsoleRun& again, const char* when) {
        if (again == first[i])
            return;
        std::fprintf(stderr, "console_replay: %s: another outcome %s (halt %d, %llu bytes, hash %016llx; first %d, %llu, %016llx)\n",
                     names[i].c_str(), when, again.code, (unsigned long long)again.sent, (unsigned long long)again.hash,
                     first[i].code, (unsigned long long)first[i].sent, (unsigned long long)first[i].hash);
        bad++;
    };
    for (size_t i = keys.size(); i-- > 0;)
        check(i, run(keys[i]), "after the inputs that follow it");
    for (size_t i = 0; i < keys.size(); i++) {
        check(i, run(keys[i]), "after the inputs before it");
        check(i, run(keys[i]), "right after itself");
    }
    std::printf("console_replay: %zu inputs, each four times: %s\n", keys.size(), bad ? "outcomes differ" : "the same outcome");
    return bad ? 1 : 0;
}
