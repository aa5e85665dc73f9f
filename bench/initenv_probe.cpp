// In-process timer of the configuration read: the first initenv_ of the process
// (zor.conf found through ZOR_ENVDIR, the registry, the host-name service start),
// or, with --split FILE..., the raw read and line split of the same files that is
// its limit. Prints "ns N" with the time of that one call and exits 0 (1 when
// initenv_ failed).
// Usage: bench_initenv [--split FILE...]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/conf/confenv.h"
#include "bench/split.h"

namespace {

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--split") == 0) {
        const long long start = nowNs();
        long words = 0;
        for (int i = 2; i < argc; ++i) {
            const long n = splitFile(argv[i]);
            if (n < 0) {
                std::fprintf(stderr, "bench_initenv: cannot read %s\n", argv[i]);
                return 1;
            }
            words += n;
        }
        const long long took = nowNs() - start;
        std::printf("ns %lld words %ld\n", took, words);
        return 0;
    }
    const long long start = nowNs();
    const int rc = initenv_(nullptr, nullptr);
    const long long took = nowNs() - start;
    std::printf("ns %lld rc %d\n", took, rc);
    return rc == 0 ? 0 : 1;
}
