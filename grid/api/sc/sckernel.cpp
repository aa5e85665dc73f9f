// The locator's question to the kernel: where the service controller runs.
// A short kernel session from vak.conf asks for the clients registered as
// "VAK_SERVICE_CONTROLLER" and is closed again.
#include <cstdlib>
#include <cstring>

#include "grid/api/kernel/puxconn.h"
#include "grid/api/kernel/queryreq.h"
#include "grid/api/sc/scconn.h"
#include "grid/support/conf/vaklog.h"
#include "grid/support/xdr/svcrec.h"

int scAskKernel_(char** text)
{
    static const char fname[] = "scLocate";
    *text = nullptr;
    puxHandle* h = pux_openconf(nullptr);
    if (h == nullptr) {
        logMessage(LOG_ERR, "%s: pux_openconf() failed, %M", fname);
        vaksc_errno = vakscErrKernel;
        return -1;
    }
    clientInfo* clients = nullptr;
    const int count = pux_queryclients(h, "VAK_SERVICE_CONTROLLER", &clients);
    pux_close(h);
    const char* third = count > 0 && clients != nullptr ? clients[0].text3 : nullptr;
    const bool named = third != nullptr && third[0] != '\0';
    if (named)
        *text = strdup(third);
    if (count > 0)
        pux_freeclients(&clients, count);
    if (!named) {
        logMessage(LOG_ERR, "%s: the kernel knows no service controller", fname);
        vaksc_errno = vakscErrNoAnswer;
        return -1;
    }
    if (*text == nullptr) {
        vaksc_errno = vakscErrNoMem;
        return -1;
    }
    return 0;
}
