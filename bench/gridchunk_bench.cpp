// Kernel request chunks over loopback to the fake kernel daemon
// (tests/peers/fakepuxkd.py with its request handlers): 1000 container starts
// queued in one chunk and sent as one request 206, beside the same 1000 starts
// sent one request each (request 14, reply 15). ZOR_BENCH_GRIDCHUNK_STARTS sets
// another count (the smoke run takes 50).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "grid/api/kernel/chunk.h"
#include "grid/api/kernel/containerreq.h"
#include "grid/api/kernel/puxconn.h"

namespace {

// atoi gives 0 for text that is no number, so an unset variable, "abc", "0" and "-5" all lead to
// 1000, while "50" gives 50.
int startCount()
{
    const char* env = std::getenv("ZOR_BENCH_GRIDCHUNK_STARTS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : 1000;
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The fake kernel on 127.0.0.2 and a connection to it, for the whole run.
class Fake {
public:
    // A failed step returns early with h still null, which setUp turns into a skipped run. The
    // object counts as constructed even then, so the destructor still clears away whatever was
    // made.
    Fake()
    {
        char tmpl[] = "/tmp/gridchunk.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir_ = tmpl;
        writeText(dir_ + "/hosts", "127.0.0.2 kda\n");
        writeText(dir_ + "/puxkd.json",
                  R"({"port": 0, "masters": [{"name": "kda", "addr": "127.0.0.2"}], "handlers": ["puxkd_requests"]})");
        const std::string ready = dir_ + "/ready";
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0)
                dup2(devnull, 1);
            const std::string prog = std::string(ZOR_PEERS_DIR) + "/fakepuxkd.py";
            const std::string script = dir_ + "/puxkd.json", log = dir_ + "/puxkd.log";
            execl(ZOR_PYTHON, ZOR_PYTHON, prog.c_str(), "--script", script.c_str(), "--log", log.c_str(),
                   "--ready-file", ready.c_str(), "--max-time", "1800", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit keeps the child from running the parent's exit
            // handlers and flushing its copied stdio buffers.
            _exit(127);
        }
        int port = 0;
        // Up to 500 tries 20 ms apart, about 10 s. The file must read like "ready 40123"; a
        // missing file, another first word or no number puts port back to 0, so the loop goes on.
        for (int i = 0; i < 500 && port == 0; ++i) {
            std::ifstream in(ready);
            std::string word;
            if (in >> word >> port && word == "ready")
                break;
            port = 0;
            usleep(20000);
        }
        if (port == 0)
            return;
        // The port is known only now, so vak.conf is written after the wait; it and the variables
        // must be in place before pux_openconf.
        writeText(dir_ + "/vak.conf", "VAK_MASTER_LIST=kda\nVAK_KD_PORT=" + std::to_string(port) +
                                          "\nVAK_CONNECT_TIMEOUT=5\nVAK_READ_TIMEOUT=30\n");
        mkdir((dir_ + "/tmp").c_str(), 0700);
        setenv("VAK_CONFDIR", dir_.c_str(), 1);
        setenv("VAK_ENVDIR", dir_.c_str(), 1);
        setenv("TEMP", (dir_ + "/tmp").c_str(), 1);
        h = pux_openconf(nullptr);
        // A handle whose chunk set-up failed is closed and cleared, so h is either ready for both
        // benchmarks or null.
        if (h != nullptr && pux_initchunk(h) != 0) {
            pux_close(h);
            h = nullptr;
        }
    }
    // The connection goes first, then the child is stopped and reaped, and only then are its files
    // removed. rmdir takes only an empty directory, so a new file written to dir_ must join the
    // list below.
    ~Fake()
    {
        if (h != nullptr)
            pux_close(h);
        // pid_ is -1 when no child was forked, and kill with -1 would signal every process it may
        // reach.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            for (const char* f : {"/hosts", "/puxkd.json", "/puxkd.log", "/ready", "/vak.conf"})
                unlink((dir_ + f).c_str());
            rmdir((dir_ + "/tmp").c_str());
            rmdir(dir_.c_str());
        }
    }
    puxHandle* h = nullptr;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

Fake& fake()
{
    // Built on the first call and destroyed at exit, so one daemon serves both benchmarks, however
    // often the library calls them to settle its iteration count.
    static Fake f;
    return f;
}

// One container start; 0, -1 (118 inside a chunk).
int startOne(puxHandle* h, containerSpec* spec)
{
    startContainerReq arg{};
    arg.text1 = const_cast<char*>("alloc-1");
    arg.text2 = const_cast<char*>("alice");
    arg.text3 = const_cast<char*>("");
    arg.spec = spec;
    char* id = nullptr;
    const int rc = pux_startcontainer(h, &arg, &id);
    free(id);
    return rc;
}

// The connection and a containerSpec for a benchmark's run; null (the run
// skipped) when the fake kernel did not start.
puxHandle* setUp(benchmark::State& state, containerSpec** spec)
{
    // The first call starts the fake kernel, outside the timed loops. On success the caller owns
    // *spec and releases it with freeContainerSpec; on a null return *spec is untouched.
    puxHandle* h = fake().h;
    if (h == nullptr) {
        state.SkipWithError("the fake kernel did not start");
        return nullptr;
    }
    *spec = newContainerSpec();
    (*spec)->first = strdup("run.sh");
    state.counters["starts"] = startCount();
    return h;
}

void BM_ContainerStartsOneRequestEach(benchmark::State& state)
{
    containerSpec* spec = nullptr;
    puxHandle* h = setUp(state, &spec);
    if (h == nullptr)
        return;
    const int n = startCount();
    for (auto _ : state)
        for (int i = 0; i < n; ++i)
            if (startOne(h, spec) != 0)
                state.SkipWithError("a start failed");
    freeContainerSpec(spec);
}

void BM_ContainerStartsInOneChunk(benchmark::State& state)
{
    containerSpec* spec = nullptr;
    puxHandle* h = setUp(state, &spec);
    if (h == nullptr)
        return;
    const int n = startCount();
    for (auto _ : state) {
        if (pux_startchunk(h) != 0) {
            state.SkipWithError("pux_startchunk failed");
            break;
        }
        for (int i = 0; i < n; ++i)
            if (startOne(h, spec) != -1 || pux_errno != 118)
                state.SkipWithError("a start was not queued");
        chunkResult** res = nullptr;
        int count = 0;
        // The order of the tests matters: res[n - 1] is read only once count == n has held, for
        // 1000 starts res[999].
        if (pux_endchunk(h, &res, &count) != 0 || count != n || res[n - 1]->data == nullptr) {
            state.SkipWithError("pux_endchunk failed");
            break;
        }
        pux_freechunkresults(res, count);
    }
    freeContainerSpec(spec);
}

}  // namespace

// Wall time, since the fake kernel's share of the work runs in another process and is missing from
// this one's CPU time.
BENCHMARK(BM_ContainerStartsOneRequestEach)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerStartsInOneChunk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
