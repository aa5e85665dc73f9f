// Fuzz target: the access ACL attribute that the walk of what zradmin runs or
// loads (the configuration checker, the grid shell, the logon plug-in) reads
// from each directory on the way and from the file. The whole input is
// the attribute, decoded from an exact heap copy (a read past it is caught). A
// blob whose length is no whole number of entries, or whose version is not 2,
// is no ACL: it must count as write for others.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nt/safepath.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto* copy = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(copy, data, size);
    const bool othersWrite = aclLetsOthersWrite(copy, size);
    const bool wellFramed = size >= 4 && (size - 4) % 8 == 0 && copy[0] == 2 && copy[1] == 0 && copy[2] == 0 &&
                            copy[3] == 0;
    if (!wellFramed)
        fuzz::check(othersWrite);
    std::free(copy);
    return 0;
}
