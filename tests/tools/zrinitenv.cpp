// Runs the configuration start-up in a process of its own and prints what it read.
//
//   zrinitenv [-d dir] [-t KEY,KEY...] [-n calls]
//
//   -d dir   the directory argument of initenv_
//   -t keys  a caller's table with these rows, passed to the last call
//   -n N     calls initenv_ N times (later calls without a table)
//
// Output, one item a line: "call <i>: result=<rc> zrerrno=<n>" for each call, then
// "confErrFile=", "confErrLine=", "vakModeFlags=<w0> <w1>", every set row of the
// main table as "KEY=value", of the sudoers table as "sudoers KEY=value" and of the
// caller's table as "table KEY=value".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/errors.h"

namespace {

void printRows(const char* prefix, const confParam* table)
{
    for (const confParam* row = table; row->name != nullptr; ++row) {
        if (row->value != nullptr)
            std::printf("%s%s=%s\n", prefix, row->name, row->value);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* dir = nullptr;
    int calls = 1;
    std::vector<std::string> keys;
    int opt;
    while ((opt = ::getopt(argc, argv, "d:t:n:")) != -1) {
        switch (opt) {
        case 'd':
            dir = optarg;
            break;
        case 't': {
            std::string list = optarg;
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = list.find(',', start);
                const std::string key = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                                    : comma - start);
                if (!key.empty())
                    keys.push_back(key);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            break;
        }
        case 'n':
            calls = std::atoi(optarg);
            break;
        default:
            std::fprintf(stderr, "usage: zrinitenv [-d dir] [-t KEY,...] [-n calls]\n");
            return 2;
        }
    }

    std::vector<confParam> table;
    for (const std::string& k : keys)
        table.push_back({k.c_str(), nullptr});
    table.push_back({nullptr, nullptr});

    for (int i = 1; i <= calls; ++i) {
        const int rc = initenv_(i == calls && !keys.empty() ? table.data() : nullptr, dir);
        std::printf("call %d: result=%d zrerrno=%d\n", i, rc, zrerrno);
    }
    std::printf("confErrFile=%s\n", confErrFile);
    std::printf("confErrLine=%d\n", confErrLine);
    std::printf("vakModeFlags=%d %d\n", vakModeFlags[0], vakModeFlags[1]);
    printRows("", confEnvParams);
    printRows("sudoers ", sudoersParams);
    printRows("table ", table.data());
    for (confParam& row : table)
        std::free(row.value);
    return 0;
}
