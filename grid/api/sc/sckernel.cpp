// The locator's question to the kernel: where the service controller runs.
#include "grid/api/sc/scconn.h"

#include "grid/support/conf/vaklog.h"

int scAskKernel_(char** text)
{
    static const char fname[] = "scLocate";
    *text = nullptr;
    logMessage(LOG_ERR, "%s: no kernel client in this library", fname);
    vaksc_errno = vakscErrKernel;
    return -1;
}
