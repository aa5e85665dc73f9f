// Fuzz target: proxy.conf: the load through the first look-up, the logical-line
// reader with and without comments, and the line parser. Bytes: flags (bit 0 the
// comment switch of the direct reader pass), the host to look up (up to a NUL), a
// port word, then the file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "naming/proxy.h"

namespace {

std::string path;

void checkError(const char* text)
{
    if (text != nullptr) {
        fuzz::check(strlen(text) < static_cast<size_t>(proxyErrTextSize));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    setenv("VAK_CONFDIR", dir.c_str(), 1);
    path = dir + "/proxy.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const std::vector<char> host = in.text(256);
    const int port = static_cast<int>(in.word());
    fuzz::writeFile(path, in.p, in.n);

    resetProxyTable_();
    char* proxyHost = nullptr;
    int proxyPort = -1;
    char* err = nullptr;
    int rc = getProxyInfo_(host.data(), port, &proxyHost, &proxyPort, &err);
    if (rc == 0) {
        fuzz::check(err == nullptr);
        fuzz::check(proxyHost != nullptr ? proxyPort >= 1 && proxyPort <= 65535 : proxyPort == 0);
    } else {
        fuzz::check(rc == -1 && proxyHost == nullptr);
        checkError(err);
    }
    free(err);
    char* last = nullptr;
    getProxyError_(&last);
    checkError(last);
    free(last);

    // The reader and the parser directly, line by line.
    FILE* f = fopen(path.c_str(), "r");
    fuzz::check(f != nullptr);
    char* buf = nullptr;
    int bufSize = 0;
    int lines = 0;
    char* readErr = nullptr;
    while (char* line = readProxyConfLine_(f, &lines, flags & 1, &buf, &bufSize, &readErr)) {
        fuzz::check(static_cast<int>(strlen(line)) < bufSize);
        char* parseErr = nullptr;
        proxyEntry* e = parseProxyLine_(line, &parseErr);
        if (e != nullptr) {
            fuzz::check(parseErr == nullptr);
            fuzz::check(1 <= e->low && e->low <= e->high && e->high <= 65535);
            fuzz::check(1 <= e->proxyLow && e->proxyLow <= e->proxyHigh && e->proxyHigh <= 65535);
            fuzz::check(e->high - e->low == e->proxyHigh - e->proxyLow);
            fuzz::check(strlen(e->realHost) <= 63 && strlen(e->proxyHost) <= 63);
            proxyEntry** one = static_cast<proxyEntry**>(malloc(sizeof(proxyEntry*)));
            one[0] = e;
            freeProxyTable_(one, 1);
        } else {
            checkError(parseErr);
            free(parseErr);
        }
    }
    free(readErr);
    free(buf);
    fclose(f);
    resetProxyTable_();
    return 0;
}
