// Fuzz target: the conditional configuration reader. The file is parsed with
// zr_getconf, its conditions are given values, and its lines are read back
// with comments on or off, or only the first few before the result is freed.
// Bytes: the control byte (bits 0-3 the values of the conditions, taken in
// turn; bit 4 comments on; bit 5 double-byte mode; bit 6 stop after three
// lines), then the file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/condconf.h"
#include "base/log/syslog.h"
#include "base/util/mbtext.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    setenv("ZORWIN_ROOT", (dir + "/zorwin").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    // The directive messages are not what is looked at here.
    setLogMask_(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    const std::string path = fuzz::tempDir() + "/cond.conf";
    fuzz::writeFile(path, in.p, in.n);
    setMultiByteMode_((ctl & 0x20) != 0 ? 1 : 0);

    condConf* conf = zr_getconf(path.c_str());
    if (conf == nullptr) {
        return 0;
    }
    for (int i = 0; i < conf->nConditions; ++i) {
        fuzz::check(conf->conditions[i] != nullptr && conf->values[i] == 0);
        conf->values[i] = (ctl >> (i % 4)) & 1;
    }
    const int comments = (ctl & 0x10) != 0 ? 1 : 0;
    const size_t maxLines = (ctl & 0x40) != 0 ? 3 : static_cast<size_t>(-1);
    int last = 0;
    size_t n = 0;
    for (;;) {
        if (n >= maxLines) {
            break;
        }
        int number = -1;
        char* line = getNextLineC_conf(conf, &number, comments);
        if (line == nullptr) {
            break;
        }
        // The walk goes through the file in order: line numbers only grow,
        // and never past the file's line count.
        fuzz::check(number > last && static_cast<size_t>(number) <= in.n + 1);
        fuzz::check(strlen(line) <= in.n);
        last = number;
        ++n;
    }
    if (n < maxLines) {
        fuzz::check(getNextLine_conf(conf, comments) == nullptr);
    }
    freeCondConf(conf);
    setMultiByteMode_(0);
    return 0;
}
