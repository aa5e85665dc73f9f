// The baseline process of the whole-process figures: the least a program can do
// for the same work. It execs, reads each named file whole and splits it into
// lines and first words (the raw split a configuration reader cannot beat),
// optionally starts one program and waits for it (the configuration checker), and
// optionally sends the control datagram to COUNT consecutive loopback addresses,
// one fresh socket each, waiting for each reply. With --cache it reads a hosts
// file into a std::unordered_map of the same names: every name of a line (a
// range such as n[1-4] expanded to its names), lowered, mapped to the line's
// addresses.
// Usage: bench_bare [--read FILE]... [--cache HOSTS] [--spawn PROGRAM ARG]
//                   [--send FIRST COUNT PORT]
// Exit 0; 1 when a file cannot be read, the program not started or a reply is
// missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/split.h"

extern char** environ;

namespace {

int spawnAndWait(char* prog, char* arg)
{
    char* argv[] = {prog, arg, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void putWord(unsigned char* p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

// The restart request as the command sends it: a 16-byte header and a 36-byte
// authentication record (uid, gid, user ".\root", kind, an empty credential, options).
size_t restartDatagram(unsigned char* out, uint16_t ref)
{
    static const unsigned char body[36] = {
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 6,  '.', '\\', 'r', 'o', 'o', 't', 0, 0,
        0, 0, 0, 0,  0, 0, 0, 4,  0, 0, 0, 0,  0, 0, 0, 1,
    };
    putWord(out, (50u << 16) | ref);
    putWord(out + 4, 26u << 24);
    putWord(out + 8, sizeof body);
    putWord(out + 12, 0);
    std::memcpy(out + 16, body, sizeof body);
    return 16 + sizeof body;
}

// One request and its reply per address; false when a reply does not come.
bool sendAll(const char* firstText, long count, int port)
{
    in_addr first{};
    if (inet_pton(AF_INET, firstText, &first) != 1)
        return false;
    unsigned char out[64];
    unsigned char in[2048];
    for (long i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i));
        const size_t len = restartDatagram(out, static_cast<uint16_t>(i + 1));
        bool ok = sendto(fd, out, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(len);
        pollfd pfd{fd, POLLIN, 0};
        ok = ok && poll(&pfd, 1, 1000) == 1;
        ok = ok && recv(fd, in, sizeof in, 0) >= 16;
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// The names a hosts-file word stands for: itself, or for prefix[a-b,c] the
// prefix with each number of the list.
void namesOf(const std::string& word, std::vector<std::string>& out)
{
    out.clear();
    const size_t open = word.find('[');
    if (open == std::string::npos || word.back() != ']') {
        out.push_back(word);
        return;
    }
    const std::string prefix = word.substr(0, open);
    const char* p = word.c_str() + open + 1;
    while (*p != ']' && *p != '\0') {
        char* end = nullptr;
        const long lo = std::strtol(p, &end, 10);
        if (end == p)
            break;  // no number: the list ends
        long hi = lo;
        if (*end == '-')
            hi = std::strtol(end + 1, &end, 10);
        for (long n = lo; n <= hi; ++n)
            out.push_back(prefix + std::to_string(n));
        p = *end == ',' ? end + 1 : end;
    }
}

// The cache of --cache, made at its first use.
std::unordered_map<std::string, std::vector<in_addr>>* theCache = nullptr;

// The hosts file read into the cache of its names; the count of names, or -1.
long cacheFile(const char* path, std::unordered_map<std::string, std::vector<in_addr>>& cache)
{
    std::vector<char> buf;
    if (!readWhole(path, buf))
        return -1;
    buf.push_back('\0');
    long names = 0;
    std::vector<std::string> expanded;
    char* save = nullptr;
    for (char* line = strtok_r(buf.data(), "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        if (char* hash = std::strchr(line, '#'))
            *hash = '\0';
        char* words = nullptr;
        const char* addrText = strtok_r(line, " \t", &words);
        in_addr addr{};
        if (addrText == nullptr || inet_pton(AF_INET, addrText, &addr) != 1)
            continue;
        for (char* w = strtok_r(nullptr, " \t", &words); w != nullptr; w = strtok_r(nullptr, " \t", &words)) {
            for (char* c = w; *c != '\0'; ++c)
                *c = static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
            namesOf(w, expanded);
            for (const auto& n : expanded) {
                cache[n].push_back(addr);
                ++names;
            }
        }
    }
    return names;
}

}  // namespace

int main(int argc, char** argv)
{
    long words = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
            const long n = splitFile(argv[++i]);
            if (n < 0) {
                std::fprintf(stderr, "bench_bare: cannot read %s\n", argv[i]);
                return 1;
            }
            words += n;
        } else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) {
            // Left to the exit, as the command leaves its caches (no destructor
            // walk); held by a global, so that a leak check sees it reachable.
            if (theCache == nullptr)
                theCache = new std::unordered_map<std::string, std::vector<in_addr>>;
            const long n = cacheFile(argv[++i], *theCache);
            if (n < 0) {
                std::fprintf(stderr, "bench_bare: cannot read %s\n", argv[i]);
                return 1;
            }
            words += n;
        } else if (std::strcmp(argv[i], "--spawn") == 0 && i + 2 < argc) {
            if (spawnAndWait(argv[i + 1], argv[i + 2]) < 0) {
                std::fprintf(stderr, "bench_bare: cannot run %s\n", argv[i + 1]);
                return 1;
            }
            i += 2;
        } else if (std::strcmp(argv[i], "--send") == 0 && i + 3 < argc) {
            if (!sendAll(argv[i + 1], std::strtol(argv[i + 2], nullptr, 10),
                         static_cast<int>(std::strtol(argv[i + 3], nullptr, 10)))) {
                std::fprintf(stderr, "bench_bare: a reply did not come\n");
                return 1;
            }
            i += 3;
        } else {
            std::fprintf(stderr, "usage: bench_bare [--read FILE]... [--cache HOSTS] [--spawn PROGRAM ARG] "
                                 "[--send FIRST COUNT PORT]\n");
            return 2;
        }
    }
    std::printf("%ld\n", words);
    return 0;
}
