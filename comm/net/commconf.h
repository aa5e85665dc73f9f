// The socket layer's configuration hooks and its error step: what the socket
// creation (comm/net/socket) and the transfers and waits (comm/net/sockio) read
// from the configuration and the command start-up, and how a failing socket
// call leaves its error. Both modules use it; neither calls the other for it.
#pragma once

// ---- Configuration ----

// What this layer reads from the configuration and the command start-up. Each
// default is a direct call into the base library; tests replace a member to set
// a switch without a configuration. A null member keeps its default.
struct commConfHooks {
    // The value of a configuration key, or null when unset. Default: the
    // configuration table once the first configuration read filled it, else the
    // process environment (confValueOrEnv_).
    const char* (*confValue)(const char* key);
    // The configuration's switches: IPv6 support, non-privileged local ports,
    // and the privileged-port override and force. Default: ipv6Enabled_,
    // nonPrivilegedPorts, privPortOverride_ and privPortForce_.
    int (*ipv6Enabled)();
    int (*nonPrivilegedPorts)();
    int (*privPortOverride)();
    int (*privPortForce)();
    // The process-wide reserved-port mode of the daemon clients. Default: the
    // command start-up's flag (zrReservedPortMode).
    int (*reservedPortMode)();
};
// Replaces the members (null: all defaults).
void setCommConfHooks_(const commConfHooks* hooks);
// The members in force (defaults filled in).
const commConfHooks* commConf_();

// Maps a Linux errno to its Winsock code and leaves it in errno and the last
// error; returns the code.
int setSockErr_(int err);
