// Fuzz target: the neutral terminal-mode record of a remote task. The whole
// input is the stream. A record that decodes holds only the local masks the
// tables name.
#include "comm/wire/dok_task.h"
#include "fuzz/fuzzutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    fuzz::Stream s(in);
    ttyMode t{};
    if (ttyModeDecode_(&s.xdrs, &t) == 1) {
        fuzz::check((t.iflag & ~0x7ffu) == 0);
        fuzz::check((t.oflag & ~0x73u) == 0);
        fuzz::check((t.cflag & ~0xff00u) == 0);
        fuzz::check((t.lflag & ~0x8040059eu) == 0);
        fuzz::check(size >= 23 * 4);
    }
    return 0;
}
