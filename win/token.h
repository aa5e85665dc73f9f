// Token objects of the stand-in layer, shared by the security calls (process and
// thread tokens, their queries) and the logon calls (logon tokens, duplication,
// impersonation, starts as another user). Layer-internal.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "win/accounts.h"
#include "win/handle.h"

namespace win {

struct tokenObject : kernelObject {
    sidBytes user;
    std::vector<sidBytes> groups;
    DWORD logonType = 0;        // 0 for a process token, else the LogonUserA type
    DWORD sessionId = 0;        // TokenSessionId
    bool hasIds = false;        // the Linux identity below is known
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> gids; // supplementary groups
    std::string home;           // the account's home directory ("" unknown)
    std::string profile;        // its profile directory ("" none)
    int waitFd() override { return -1; }
    bool tryAcquire() override { return false; }
};

// The calling thread's impersonation token (empty: the thread acts as the process).
std::shared_ptr<tokenObject>& threadToken_();

} // namespace win
