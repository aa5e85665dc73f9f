// Fuzz target: the service database's file readers. The input is a service's
// state file (flag bit 0 clear) or its definition file (bit 0 set), written
// into a fresh database and read by the service control calls (the manager,
// the service found by name, its status, and a start of a definition that does
// not parse or names no program, which must fail; nothing is ever run). A state that parses is formatted
// and parsed again and must come back unchanged. Bytes: the flags, the file.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "win/service.h"
#include "win/svcdb.h"

using namespace win;

namespace {

std::string dbDir;

bool same(const serviceState& a, const serviceState& b)
{
    return a.state == b.state && a.pid == b.pid && a.startTime == b.startTime && a.controls == b.controls &&
           a.win32Exit == b.win32Exit && a.specificExit == b.specificExit && a.checkPoint == b.checkPoint &&
           a.waitHint == b.waitHint && a.reports == b.reports && a.args == b.args;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string root = fuzz::tempDir() + "/zorwin";
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    mkdir(root.c_str(), 0755);
    dbDir = root + "/services";
    mkdir(dbDir.c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t flags = in.byte();
    const std::string_view text(reinterpret_cast<const char*>(in.p), in.n);
    const bool definition = (flags & 1) != 0;
    if (definition) {
        serviceDefinition d;
        if (parseServiceDefinition_(text, &d) == ERROR_SUCCESS) {
            fuzz::check(d.args.size() <= serviceArgLimit);
        }
        fuzz::writeFile(dbDir + "/QEV.service", in.p, in.n);
        fuzz::writeFile(dbDir + "/QEV.state", reinterpret_cast<const uint8_t*>("state=1\n"), 8);
    } else {
        serviceState st;
        if (parseServiceState_(text, &st) == ERROR_SUCCESS) {
            serviceState back;
            fuzz::check(parseServiceState_(formatServiceState_(st), &back) == ERROR_SUCCESS && same(st, back));
        }
        fuzz::writeFile(dbDir + "/QEV.service", reinterpret_cast<const uint8_t*>("image=/nonexistent/qev\n"), 23);
        fuzz::writeFile(dbDir + "/QEV.state", in.p, in.n);
    }

    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    fuzz::check(m != nullptr);
    SC_HANDLE s = OpenServiceA(m, "qev", SERVICE_QUERY_STATUS | (definition ? SERVICE_START : 0));
    fuzz::check(s != nullptr);
    SERVICE_STATUS ss{};
    if (QueryServiceStatus(s, &ss)) {
        fuzz::check(ss.dwCurrentState >= SERVICE_STOPPED && ss.dwCurrentState <= SERVICE_PAUSED);
    }
    if (definition) {
        // A definition that does not parse or names no program never starts;
        // one that names a program is not started here, so nothing ever runs.
        serviceDefinition d;
        if (parseServiceDefinition_(text, &d) != ERROR_SUCCESS || d.image.empty()) {
            fuzz::check(!StartServiceA(s, 0, nullptr));
        }
    }
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    return 0;
}
