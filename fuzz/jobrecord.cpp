// Fuzz target: the job-object record reader (the text of <state root>/jobs/NAME).
// A record that reads back is written out again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "win/jobobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    win::jobRecord rec;
    if (!win::parseJobRecord_(std::string_view(reinterpret_cast<const char*>(data), size), &rec))
        return 0;
    if (rec.assigned.size() > 65536)
        std::abort();
    win::jobRecord again;
    if (!win::parseJobRecord_(win::formatJobRecord_(rec), &again) || again.assigned.size() != rec.assigned.size() ||
        again.limitFlags != rec.limitFlags)
        std::abort();
    for (size_t i = 0; i < rec.assigned.size(); ++i)
        if (again.assigned[i].pid != rec.assigned[i].pid || again.assigned[i].startTime != rec.assigned[i].startTime)
            std::abort();
    return 0;
}
