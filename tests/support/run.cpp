/*
 * Runs a program for a test with its standard streams tied to files in the caller's folder, and
 * hands back its exit status and what it wrote. The run call writes the input file, spawns the
 * child, waits for it, reads the output files back and then removes them. A counter shared by all
 * calls, together with the process id, keeps the file names of different runs apart.
 */
#include "run.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fatcheck {

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

Outcome run(const std::vector<std::string>& argv, const std::string& work_dir,
            const std::string& input, bool merged)
{
    static std::atomic<unsigned> counter{0};
    std::string base = work_dir + "/run" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in_path, std::ios::binary).write(input.data(), std::streamsize(input.size()));

    // posix_spawn, not fork: copying a sanitizer-sized address space per run is slow
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A duplicated descriptor shares one file offset, so writes to either stream follow each other
    // instead of overwriting.
    if (merged)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Outcome r;
    pid_t pid = -1;
    // With no arguments args[0] would be the closing null, so the spawn is skipped.
    int spawned = argv.empty() ? EINVAL
                               : ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit code and gives -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out_path);
        r.err = merged ? "" : slurp(err_path);
    } else {
        r.err = (argv.empty() ? std::string("(nothing)") : argv[0]) + ": cannot run: " + std::strerror(spawned);
    }
    ::unlink(in_path.c_str());
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    return r;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

} // namespace fatcheck
