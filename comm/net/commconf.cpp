// The socket layer's configuration hooks and its error step.
#include "comm/net/commconf.h"

#include <cerrno>

#include "base/conf/cmdinit.h"
#include "base/conf/confenv.h"
#include "base/conf/master.h"
#include "naming/ns.h"
#include "win/lasterror.h"

namespace {

// The process-wide reserved-port flag of the command start-up.
int reservedPortFlag() { return zrReservedPortMode != 0 ? 1 : 0; }

// Builds a fresh set on each call, so the defaults stay available to setCommConfHooks_ after
// members have been replaced.
commConfHooks defaults()
{
    commConfHooks h;
    h.confValue = confValueOrEnv_;
    h.ipv6Enabled = ipv6Enabled_;
    h.nonPrivilegedPorts = nonPrivilegedPorts;
    h.privPortOverride = privPortOverride_;
    h.privPortForce = privPortForce_;
    h.reservedPortMode = reservedPortFlag;
    return h;
}

commConfHooks confHooks = defaults();

} // namespace

// ---- Configuration hooks ----

void setCommConfHooks_(const commConfHooks* hooks)
{
    commConfHooks d = defaults();
    if (hooks == nullptr) {
        confHooks = d;
        return;
    }
    // Works on a copy, so the caller's struct is left unchanged. Gaps are filled from the
    // defaults, not from the hooks in force: replacing only ipv6Enabled and then, in a second
    // call, only confValue puts ipv6Enabled back to its default.
    commConfHooks h = *hooks;
    if (h.confValue == nullptr) h.confValue = d.confValue;
    if (h.ipv6Enabled == nullptr) h.ipv6Enabled = d.ipv6Enabled;
    if (h.nonPrivilegedPorts == nullptr) h.nonPrivilegedPorts = d.nonPrivilegedPorts;
    if (h.privPortOverride == nullptr) h.privPortOverride = d.privPortOverride;
    if (h.privPortForce == nullptr) h.privPortForce = d.privPortForce;
    if (h.reservedPortMode == nullptr) h.reservedPortMode = d.reservedPortMode;
    confHooks = h;
}

// The address stays the same across replacements, so a kept pointer sees later hooks.
const commConfHooks* commConf_() { return &confHooks; }

// ---- Errors ----

int setSockErr_(int err)
{
    // From here errno no longer holds a Linux value, so callers must test for codes such as
    // EADDRNOTAVAIL first, as resvConnect_ does, and must not map the result again.
    int w = static_cast<int>(win::errnoToWsaError(err));
    win::WSASetLastError(w);
    errno = w;
    return w;
}
