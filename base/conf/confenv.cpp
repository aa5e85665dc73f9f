// Configuration environment: the parameter tables, their readers and initenv_.
#include "base/conf/confenv.h"

#include <cstdlib>
#include <cstring>

#include "base/log/errors.h"

confParam confEnvParams[CONF_ENV_ROWS + 1] = {
#define ZR_CONF_ROW_ENTRY(name) {#name, nullptr},
    ZR_CONF_ENV_ROWS(ZR_CONF_ROW_ENTRY)
#undef ZR_CONF_ROW_ENTRY
    {nullptr, nullptr},
};

confParam sudoersParams[SUDOERS_ROWS + 1] = {
#define ZR_CONF_ROW_ENTRY(name) {#name, nullptr},
    ZR_SUDOERS_ROWS(ZR_CONF_ROW_ENTRY)
#undef ZR_CONF_ROW_ENTRY
    {nullptr, nullptr},
};

const char* const regParamNames[] = {
    "ZOR_SERVERDIR", "ZOR_BINDIR", "ZOR_LIBDIR",  "ZOR_GLOBAL_ADMIN_GROUP", "ZOR_LOCAL_ADMIN_GROUP",
    "ZOR_TMPDIR",    "ZOR_USE_JQM", "ZOR_CONFDIR", "ZOR_LOGDIR",            "VAK_SERVERDIR",
    "VAK_BINDIR",    "VAK_LIBDIR",  "VAK_TMPDIR",  "VAK_LOGDIR",            nullptr,
};

const char* const vakOnlyParams[] = {
    "VAK_PREDEFINED_RESOURCES",      "VAK_WORKDIR",       "VAK_DAEMONS_CPUS",
    "VAK_DEFINE_NCPUS",              "VAK_SLAVE_CTRL_REMOTE_HOST", "VAK_KUG_SWAP_REPORT",
    "VAK_DISABLE_UNRESOLVABLE_HOST", "VAK_ESQEV_TIMEOUT", "VAK_ENABLE_AUTO_DAEMON_SHUTDOWN",
    nullptr,
};

int vakModeFlags[2] = {1, 1};
char confErrFile[confErrFileSize] = "";
int confErrLine = 0;
preferredIPMaskList* zrPreferredIPMasks = nullptr;
char* zrStripDomainsCopy = nullptr;

int setParamValue_(const char* name, const char* value, confParam* table)
{
    return putParamValue_(name, value, table, 1);
}

int putParamValue_(const char* name, const char* value, confParam* table, int replace)
{
    if (name == nullptr || table == nullptr)
        return 1;
    for (confParam* row = table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) != 0)
            continue;
        if (row->value != nullptr && replace == 0)
            continue;
        char* copy = strdup(value != nullptr ? value : "");
        if (copy == nullptr) {
            zrerrno = ZRE_NO_MEM;
            return 0;
        }
        std::free(row->value);
        row->value = copy;
    }
    return 1;
}

int setEnvParamValue_(const char* name, const char* value, confParam* table)
{
    return setParamValue_(name, value, table != nullptr ? table : confEnvParams);
}

int isConfParam_(const char* name, const confParam* table)
{
    if (name == nullptr || table == nullptr)
        return 0;
    for (const confParam* row = table; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0)
            return 1;
    }
    return 0;
}

int isVakOnlyParam_(const char* name)
{
    if (name == nullptr)
        return 0;
    for (const char* const* p = vakOnlyParams; *p != nullptr; ++p) {
        if (std::strcmp(*p, name) == 0)
            return 1;
    }
    return 0;
}

int mirrorParam_(char** a, char** b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    if (*b != nullptr) {
        char* copy = strdup(*b);
        if (copy == nullptr)
            return -1;
        std::free(*a);
        *a = copy;
    } else if (*a != nullptr) {
        char* copy = strdup(*a);
        if (copy == nullptr)
            return -1;
        *b = copy;
    }
    return 0;
}

// The readers follow in the next change; until then the start-up reports an
// internal error.
int initenv_(confParam*, const char*)
{
    zrerrno = ZRE_INTERNAL;
    return -1;
}
