// Whole-process timer of the benchmarks: runs each given command the same number
// of times, interleaved (A B A B ...), after one warm-up run each, with standard
// input, output and error on the null device, and prints per command one JSON
// line: label, runs, minimum and median wall time in microseconds, the median
// processor time (user and system, the run's own and its waited-for children's,
// which waits in the run queue of a loaded machine do not inflate), the largest
// peak resident size of a run in KiB, the last exit code and how many runs exited
// with another code than the first run.
// Usage: bench_proc RUNS --cmd LABEL PROGRAM [ARG...] [--cmd LABEL PROGRAM [ARG...]]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string label;
    std::vector<char*> argv;
    std::vector<double> us;
    std::vector<double> cpuUs;
    long maxRssKib = 0;
    int firstExit = -1;
    int lastExit = -1;
    int otherExits = 0;
};

double nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// One run of `c`; false when it could not be started.
bool runOnce(Command& c, bool record)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const double start = nowUs();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, c.argv[0], &fa, nullptr, c.argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "bench_proc: cannot start %s: %s\n", c.argv[0], std::strerror(rc));
        return false;
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return false;
    const double took = nowUs() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!record)
        return true;
    c.us.push_back(took);
    c.cpuUs.push_back(static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec));
    c.maxRssKib = std::max(c.maxRssKib, ru.ru_maxrss);
    if (c.firstExit < 0)
        c.firstExit = code;
    else if (code != c.firstExit)
        ++c.otherExits;
    c.lastExit = code;
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || std::strcmp(argv[2], "--cmd") != 0) {
        std::fprintf(stderr, "usage: %s RUNS --cmd LABEL PROGRAM [ARG...] [--cmd ...]\n", argv[0]);
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    if (runs < 1 || runs > 100000) {
        std::fprintf(stderr, "%s: RUNS must be 1 to 100000\n", argv[0]);
        return 2;
    }
    std::vector<Command> cmds;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cmd") == 0) {
            if (i + 2 >= argc) {
                std::fprintf(stderr, "%s: --cmd needs a label and a program\n", argv[0]);
                return 2;
            }
            cmds.emplace_back();
            cmds.back().label = argv[++i];
            continue;
        }
        cmds.back().argv.push_back(argv[i]);
    }
    for (auto& c : cmds) {
        if (c.argv.empty()) {
            std::fprintf(stderr, "%s: --cmd %s has no program\n", argv[0], c.label.c_str());
            return 2;
        }
        c.argv.push_back(nullptr);
        if (!runOnce(c, false))
            return 1;
    }
    for (long r = 0; r < runs; ++r)
        for (auto& c : cmds)
            if (!runOnce(c, true))
                return 1;
    for (auto& c : cmds) {
        std::vector<double> v = c.us;
        std::sort(v.begin(), v.end());
        std::printf("{\"label\": \"%s\", \"runs\": %zu, \"min_us\": %.1f, \"median_us\": %.1f, "
                    "\"median_cpu_us\": %.1f, \"max_rss_kib\": %ld, \"exit\": %d, \"other_exits\": %d}\n",
                    c.label.c_str(), v.size(), v.front(), median(v), median(c.cpuUs), c.maxRssKib, c.lastExit,
                    c.otherExits);
    }
    return 0;
}
