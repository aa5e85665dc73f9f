// The attribute getter the kernel and service-controller logons give the plug-ins,
// for the plug-in tests: a heap copy of the text in the first result, its length
// in the second.
#pragma once
#include <cstdlib>
#include <cstring>

namespace sectest {

inline int textGetter(int, void* data, void* r1, void* r2)
{
    if (r1 == nullptr || r2 == nullptr) {
        return 1;
    }
    *static_cast<char**>(r1) = nullptr;
    *static_cast<int*>(r2) = 0;
    if (data == nullptr) {
        return 1;
    }
    *static_cast<char**>(r1) = strdup(static_cast<const char*>(data));
    *static_cast<int*>(r2) = static_cast<int>(strlen(static_cast<const char*>(data)));
    return 0;
}

} // namespace sectest
