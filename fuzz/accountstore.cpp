// Fuzz target: the account store reader of the stand-in, with its local-account
// and computer lines, and a logon against what it read. The bytes become the
// store file "accounts" under a private state root; a store that loads must
// give every local account a name.
#include <cstdlib>
#include <string>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "win/accounts.h"
#include "win/handle.h"
#include "win/logon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const std::string& dir = fuzz::tempDir();
    fuzz::writeFile(dir + "/accounts", in.p, in.n);
    setenv("ZORWIN_ROOT", dir.c_str(), 1);
    win::accountStore store;
    if (win::loadAccountStore_(&store) == win::ERROR_SUCCESS) {
        fuzz::check(store.computers.size() == store.computerDomains.size());
        for (const auto& l : store.locals) {
            fuzz::check(!l.name.empty());
            win::HANDLE tok = nullptr;
            if (win::LogonUserA(l.name.c_str(), l.host.empty() ? "." : l.host.c_str(), "fuzz-pw", 4, 0, &tok))
                win::CloseHandle(tok);
        }
    }
    return 0;
}
