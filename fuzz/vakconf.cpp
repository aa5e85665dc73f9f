// Fuzz target: the vak.conf reader. The file is read into a table of keys with
// readVakConf (no registry key exists in the private state root), its logical
// lines are read again with comments off, and the section reader walks it.
// Bytes: the control byte (bit 0 the section reader, bit 1 the header must name
// every key), then the file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "grid/support/conf/vakconf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    setenv("ZORWIN_ROOT", (dir + "/zorwin").c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("VAK_ENVDIR", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    const std::string path = fuzz::tempDir() + "/vak.conf";
    fuzz::writeFile(path, in.p, in.n);

    vakConfParam tab[] = {{"VAK_TOP", nullptr},          {"VAK_LOGDIR", nullptr}, {"VAK_KD_PORT", nullptr},
                          {"VAK_CLUSTER_ID", nullptr}, {"A", nullptr},          {nullptr, nullptr}};
    readVakConf(path.c_str(), tab);
    for (const vakConfParam* row = tab; row->name != nullptr; ++row) {
        fuzz::check(row->value == nullptr || strlen(row->value) <= in.n);
    }
    freeParamTab(tab);

    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    char* buf = nullptr;
    int bufSize = 0;
    int lines = 0;
    while (char* line = readConfLine(f, &lines, 0, &buf, &bufSize)) {
        fuzz::check(static_cast<int>(strlen(line)) < bufSize);
        char* key = nullptr;
        char* value = nullptr;
        parseConfLine(line, &key, &value);
    }
    free(buf);
    if ((ctl & 1) != 0) {
        rewind(f);
        int lineNum = 0;
        sectionKey keys[] = {{"NAME", nullptr, -1}, {"MODEL", nullptr, -1}, {nullptr, nullptr, -1}};
        if (findBeginLine(f, &lineNum) != nullptr) {
            char* header = readSectionLine(f, &lineNum, 1);
            if (header != nullptr && matchHeaderLine(keys, header, (ctl & 2) != 0 ? 1 : 0) != 0) {
                while (char* line = readSectionLine(f, &lineNum, 1)) {
                    if (isSectionEnd(line, "vak.conf", lineNum, "hosts") != 0) {
                        break;
                    }
                    readValueLine(keys, line);
                }
            }
        }
        for (sectionKey* k = keys; k->name != nullptr; ++k) {
            free(k->value);
        }
    }
    fclose(f);
    return 0;
}
