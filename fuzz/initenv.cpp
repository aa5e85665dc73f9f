// Fuzz target: initenv_ over a zor.conf (and the vak.conf and the master's
// configuration text it may go on to). The input holds up to three texts
// separated by a line "%%": zor.conf, vak.conf, and the text the master QEV
// answers a configuration fetch with (absent: the fetch fails). The first
// byte's bit 0 makes this host fetch its configuration from the master.
//
// The process's first initenv_ reads a fixed configuration once; every input
// then goes through the later calls' path, which reads the files afresh into
// the caller's table, and the values read pass through the preferred-IP mask
// parser the first call applies.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "fuzz/fuzzutil.h"
#include "fuzz/tempdir.h"
#include "naming/ipmask.h"

namespace {

std::string fetched;
bool fetchAnswers = false;

int fakeFetch(const char*, char** text)
{
    *text = nullptr;
    if (!fetchAnswers) {
        zrerrno = ZRE_NO_CAL;
        return -1;
    }
    if (!fetched.empty()) {
        *text = strdup(fetched.c_str());
    }
    return 0;
}

void noSleep(int) {}

// The next text of the input, up to a line "%%" or the end.
std::string nextPart(std::string& rest, bool* found)
{
    const size_t at = rest.find("\n%%\n");
    *found = at != std::string::npos;
    std::string part = rest.substr(0, at);
    rest = *found ? rest.substr(at + 4) : std::string();
    return part;
}

confParam table[CONF_ENV_ROWS + 1];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string& dir = fuzz::tempDir();
    const std::string root = dir + "/zorwin";
    setenv("ZORWIN_ROOT", root.c_str(), 1);
    setenv("ZOR_ENVDIR", dir.c_str(), 1);
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string conf = "ZOR_CONFDIR=" + dir + "\nZOR_SERVERDIR=" + dir + "\nZOR_ENABLE_VAK=N\n";
    fuzz::writeFile(dir + "/zor.conf", conf.data(), conf.size());
    static const confFetchService fetch = {fakeFetch};
    registerConfFetch_(&fetch);
    setConfSleepFn_(noSleep);
    if (initenv_(nullptr, nullptr) != 0) {
        abort();
    }
    for (int i = 0; i < CONF_ENV_ROWS; ++i) {
        table[i].name = confEnvParams[i].name;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in{data, size};
    const uint8_t ctl = in.byte();
    std::string rest(reinterpret_cast<const char*>(in.p), in.n);
    bool more = false;
    const std::string zor = nextPart(rest, &more);
    const std::string vak = more ? nextPart(rest, &more) : std::string();
    fetchAnswers = more;
    fetched = more ? rest : std::string();

    const std::string& dir = fuzz::tempDir();
    fuzz::writeFile(dir + "/zor.conf", zor.data(), zor.size());
    fuzz::writeFile(dir + "/vak.conf", vak.data(), vak.size());
    vakModeFlags[0] = 1;
    vakModeFlags[1] = 1;
    const bool fromMaster = (ctl & 1) != 0;
    setParamValue_("ZOR_GET_CONF", fromMaster ? "QEV" : nullptr, confEnvParams);
    setParamValue_("VAK_GET_CONF", fromMaster ? "QEV" : nullptr, confEnvParams);
    setParamValue_("ZOR_SERVER_HOSTS", fromMaster ? "hostA" : nullptr, confEnvParams);
    if (!fromMaster) {
        // An unset row is null; setParamValue_ stores "" for a null value.
        for (int row : {ZOR_GET_CONF, VAK_GET_CONF, ZOR_SERVER_HOSTS}) {
            free(confEnvParams[row].value);
            confEnvParams[row].value = nullptr;
        }
    }

    const int rc = initenv_(table, nullptr);
    fuzz::check(rc == 0 || rc == -1);
    if (rc == 0) {
        preferredIPMaskList* masks = nullptr;
        if (parsePreferredIPMaskList_(table[VAK_PREFERRED_IP_MASK].value, &masks) == 0 && masks != nullptr) {
            freePreferredIPMaskList_(masks);
        }
    }
    for (int i = 0; i < CONF_ENV_ROWS; ++i) {
        free(table[i].value);
        table[i].value = nullptr;
    }
    return 0;
}
