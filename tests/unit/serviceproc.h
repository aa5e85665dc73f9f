// Ending the service processes a case started: they run as daemons (init is
// their parent), so the case cannot wait for them as for a child.
#pragma once
#include <chrono>
#include <csignal>

#include "tests/unit/pollfor.h"
#include "win/svcdb.h"

namespace testutil {

// Ends the service process that `st` records (its pid and start time, as the
// service database keeps them) if it still runs, and waits up to 10 s until it
// has ended (gone, or a zombie). A service that has reported its stop is
// still on its way out and can still write into the case's state root, so the
// case's directory cannot be removed before. True when it has ended; a state without a start
// time names no process the case started.
inline bool endServiceProcess(const win::serviceState& st)
{
    if (st.pid <= 0 || st.startTime == 0)
        return true;
    if (win::serviceProcessAlive_(st))
        ::kill(st.pid, SIGKILL);
    return pollFor([&] { return !win::serviceProcessAlive_(st); }, std::chrono::milliseconds(10000));
}

}  // namespace testutil
