// The token-user stamp: a value that changes whenever what names the calling
// thread's token user changes: the process token's user is set or cleared, the
// process token is refused or allowed again, the thread's own token or its
// impersonation begins or ends, or the process's effective uid (the account the
// process token stands for while no user is set) changes. The identity cache of
// the system layer compares stamps instead of opening and reading the token for
// every request; the token calls of this layer record their changes here.
#pragma once
#include <cstdint>

namespace win {

struct tokenUserStamp {
    uint64_t process = 0;  // changes of the process token
    uint64_t thread = 0;   // changes of the calling thread's token
    uint32_t euid = 0;
    bool operator==(const tokenUserStamp&) const = default;
};

// The calling thread's stamp now.
tokenUserStamp tokenUserStamp_();
// The same with the effective uid the caller has read itself.
tokenUserStamp tokenUserStampFor_(uint32_t euid);
// Records a change of the process token (its user, its refusal).
void processTokenChanged_();
// Records a change of the calling thread's token (its own user, an impersonation
// or its end).
void threadTokenChanged_();

} // namespace win
