// Fuzz target: the directory's operating-system file of a computer. The input is
// the file <root>/hosts/hostnt/operatingsystem, read through the computer object
// of "WinNT://hostnt"; a text it gives is one line of at most the file's bytes.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "win/directory.h"

namespace {

std::string osFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string root = fuzz::tempDir() + "/zorwin";
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/hosts").c_str(), 0755);
    mkdir((root + "/hosts/hostnt").c_str(), 0755);
    fuzz::writeFile(root + "/accounts", "computer hostnt\n", 16);
    osFile = root + "/hosts/hostnt/operatingsystem";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::writeFile(osFile, data, size);
    void* obj = nullptr;
    fuzz::check(win::SUCCEEDED(win::ADsGetObject("WinNT://hostnt", win::IID_IADsComputer, &obj)));
    auto* computer = static_cast<win::IADsComputer*>(obj);
    win::BSTR text = nullptr;
    if (win::SUCCEEDED(computer->get_OperatingSystem(&text))) {
        fuzz::check(text != nullptr && std::strlen(text) <= size && std::strchr(text, '\n') == nullptr);
    }
    win::SysFreeString(text);
    computer->Release();
    return 0;
}
