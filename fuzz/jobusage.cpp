// Fuzz target: the job usage a control-pipe server sends: the 4-byte length
// word, then the record; the client's checks of the length against the
// record's own counts and the decode into a jRusage.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nt/ctlpipe.h"
#include "nt/rusage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    int32_t len;
    std::memcpy(&len, data, 4);
    // An exact heap copy of what arrived, so that a read past it is caught.
    std::vector<char> record(data + 4, data + size);
    jRusage ru{};
    if (decodeUsageMessage_(len, record.data(), static_cast<int>(record.size()), &ru) != 0) {
        if (ru.pidInfo != nullptr || ru.pgid != nullptr)
            std::abort();  // a failed decode leaves nothing allocated
        return 0;
    }
    if (ru.npids < 0 || ru.npgids < 0 || 36 + 16 * static_cast<int64_t>(ru.npids) + 4 * static_cast<int64_t>(ru.npgids) != len)
        std::abort();
    std::free(ru.pidInfo);
    std::free(ru.pgid);
    return 0;
}
