// Fuzz target: the task-file reader. One file is read into the four tables
// (with or without keeping removals), each table is listed sorted, and the
// tables are written out with writeTaskFile_ and read back. Bytes: the control
// byte (bit 0 keeps removals; bit 1 sets the separator ZOR_TRS to ':'), then
// the file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/tasks.h"
#include "base/util/hash.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"

namespace {

struct tables {
    taskTable t[4] = {};   // local removals, remote removals, local adds, remote adds
    tables()
    {
        for (auto& one : t) {
            if (h_initTab_(&one, 0) != 0) {
                abort();
            }
        }
    }
    ~tables()
    {
        for (auto& one : t) {
            h_freeTab_(&one, nullptr);
        }
    }
    int read(const std::string& path, int keep)
    {
        return readTaskFile_(path.c_str(), &t[0], &t[1], &t[2], &t[3], keep);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    if ((ctl & 2) != 0) {
        setenv("ZOR_TRS", ":", 1);
    } else {
        unsetenv("ZOR_TRS");
    }
    const std::string path = fuzz::tempDir() + "/zor.task";
    fuzz::writeFile(path, in.p, in.n);
    tables first;
    (void)first.read(path, ctl & 1);

    for (auto& one : first.t) {
        char** list = nullptr;
        const int n = listTasks_(&list, &one, 1);
        fuzz::check(n == one.numEnts && list != nullptr && list[n] == nullptr);
        for (int i = 0; i < n; ++i) {
            fuzz::check(strlen(list[i]) <= static_cast<size_t>(taskEntryMax));
            fuzz::check(i == 0 || strcmp(list[i - 1], list[i]) <= 0);
        }
    }

    const std::string out = fuzz::tempDir() + "/written.task";
    fuzz::check(writeTaskFile_(out.c_str(), &first.t[0], &first.t[1], &first.t[2], &first.t[3]) == 0);
    tables again;
    (void)again.read(out, 1);
    freeTaskLists_();
    return 0;
}
