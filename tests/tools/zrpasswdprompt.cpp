// Test driver of the password prompt: prints "Password: ", reads the word with
// getPasswdNoEcho into a buffer of argv[1] bytes (default 64), prints
// "got <word>", then reads one more line with the terminal as it was and prints
// "then <line>", so the test sees that echo came back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/util/cliutil.h"

int main(int argc, char** argv)
{
    const int size = argc > 1 ? std::atoi(argv[1]) : 64;
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1));
    std::fputs("Password: ", stdout);
    std::fflush(stdout);
    if (getPasswdNoEcho(buf.data(), size) != 0)
        return 2;
    std::printf("got <%s>\n", buf.data());
    std::fflush(stdout);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        std::printf("then <%s>\n", line);
    }
    return 0;
}
