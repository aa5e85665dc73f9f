// Test child of the process-start tests. Controlled by environment variables so
// that its arguments are free for the test's argument table:
//   ZRCHILD_OUT=<file>   record argv, environment, working directory and open
//                        descriptors, user and group ids into <file>
//   ZRCHILD_ECHO=<text>  write <text> to standard output (ZRCHILD_ECHO_ERR: error)
//   ZRCHILD_SLEEP=<ms>   sleep before exiting
//   ZRCHILD_EXIT=<code>  exit with <code> (default 0)
// Without ZRCHILD_OUT, the first argument may name the record file instead
// ("-o <file>"). Record lines: "arg <hex>", "env <hex>", "cwd <hex>", "fd <n>", "uid <n>", "gid <n>";
// texts are written as hexadecimal bytes so that any argument survives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

void putHex(FILE* f, const char* tag, const char* text)
{
    std::fprintf(f, "%s ", tag);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        std::fprintf(f, "%02x", *p);
    std::fputc('\n', f);
}

void record(const char* path, int argc, char** argv)
{
    // Descriptors first, before the record file adds one.
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            int fd = std::atoi(e->d_name);
            if (fd != own)
                fds += "fd " + std::to_string(fd) + "\n";
        }
        closedir(d);
    }
    FILE* f = std::fopen(path, "w");
    if (f == nullptr)
        std::exit(120);
    for (int i = 0; i < argc; ++i)
        putHex(f, "arg", argv[i]);
    for (char** e = environ; *e != nullptr; ++e)
        putHex(f, "env", *e);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        putHex(f, "cwd", cwd);
    std::fputs(fds.c_str(), f);
    std::fprintf(f, "uid %u\ngid %u\n", static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    const char* out = std::getenv("ZRCHILD_OUT");
    if (out == nullptr && argc > 2 && std::strcmp(argv[1], "-o") == 0)
        out = argv[2];
    if (out != nullptr && *out != '\0')
        record(out, argc, argv);
    if (const char* text = std::getenv("ZRCHILD_ECHO")) {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    if (const char* text = std::getenv("ZRCHILD_ECHO_ERR")) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    if (const char* ms = std::getenv("ZRCHILD_SLEEP"))
        usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    const char* code = std::getenv("ZRCHILD_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}
