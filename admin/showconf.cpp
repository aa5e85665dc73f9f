// The configuration display of the administration command: showconf qev.
#include "admin/showconf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "admin/cmdtab.h"
#include "admin/framework.h"
#include "base/conf/cmdinit.h"
#include "base/log/errors.h"
#include "comm/qev/conflist.h"
#include "comm/qev/info.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "comm/wire/header.h"
#include "naming/ns.h"

// The list ends at its null entry, so a new name goes before that entry; the count of 39 in the
// header has to follow any change.
const char* const qevHiddenParams[] = {
    "ZOR_CONF_RETRY_INT",
    "ZOR_CONF_RETRY_MAX",
    "ZOR_DEBUG_QEV",
    "ZOR_DYNAMIC_HOST_TIMEOUT",
    "ZOR_DYNAMIC_HOST_UPDATE_CLUSTER_FILE",
    "ZOR_DYNAMIC_HOST_WAIT_TIME",
    "ZOR_ZQEV_BLOCKTIME",
    "ZOR_ZQEV_BLOCKTIME_LP",
    "ZOR_ZQEV_DEBUG_LP",
    "ZOR_ZQEV_DIR",
    "ZOR_ZQEV_RESTARTS_LP",
    "ZOR_QEV_CONNTIMEOUT",
    "ZOR_QEV_IGNORE_CHECKSUM",
    "ZOR_QEV_RECVTIMEOUT",
    "ZOR_LOCAL_RESOURCES",
    "ZOR_KUG_CPUTIMECHECK",
    "ZOR_KUG_CRAY_SHMEM",
    "ZOR_KUG_INFODIR",
    "ZOR_KUG_NICEOFF",
    "ZOR_KUG_NPROC",
    "ZOR_KUG_SGI_NOSHMEM",
    "ZOR_KUG_SLEEPTIME",
    "ZOR_KUG_SLEEPTIME_UPDATE",
    "ZOR_KUG_TRACE",
    "ZOR_TIME_QEV",
    "ZOR_TIME_KUG",
    "ZOR_CLUSTER_ID",
    "ZOR_ENABLE_DUALCORE",
    "ZOR_GET_CONF",
    "ZOR_GETCONF_MAX",
    "ZOR_HOST_ADDR_RANGE",
    "ZOR_HOST_CACHE_DISABLE",
    "ZOR_QEV_DEBUG",
    "ZOR_QEV_PORT",
    "ZOR_MASTER_LIST",
    "ZOR_KX_ALLOW_ADDRESS_MAPPING",
    "ZOR_RSH",
    "ZOR_RSH_ONLY",
    "ZOR_STRIP_DOMAIN",
    nullptr,
};

const char* const qevNeverShownParams[] = {"ZOR_PROCESS_TRACKING", "ZOR_LINUX_CGROUP_ACCT", nullptr};

namespace {

// The host-information option of the configuration display's look-ups.
inline constexpr int showConfHostOptions = QEV_HOSTOPT_20;
// The build stops if the constant stops being 32, so the option value used by the look-ups below
// cannot change unnoticed.
static_assert(showConfHostOptions == 32);

const char prefix[] = "zradmin showconf qev";

// What the walk needs of a host record, copied before the first request.
struct confHost {
    std::string name;
    bool server;
    bool vnode;
};

// `kind` goes directly before the bracketed name, so "client host" and "host1" end the message as
// "client host<host1>". It goes to standard error, apart from the listings.
void cannotGetParams(const char* kind, const char* host)
{
    std::fprintf(stderr, "Cannot get parameter information from zor.conf or vak.conf for QEV from %s<%s>\n", kind,
                 host);
}

// One host's listing: its list asked for, indexed, thinned out, sorted and
// printed. 0, -1 when the list could not be had, -2 when it could not be sorted.
int showOneHost(const char* host)
{
    confParamList list{};
    // A failed call leaves nothing to free, because getQevConfParams releases a half-decoded list
    // itself.
    if (getQevConfParams(&list, host) < 0)
        return -1;
    hTab tab{};
    if (loadConfParamTab(&list, &tab) < 0) {
        freeConfParamList(&list);
        return -1;
    }
    (void)removeConfParams(qevHiddenParams, &tab, 1);
    (void)removeConfParams(qevNeverShownParams, &tab, 0);
    // Sorting comes after both removals, so `count` covers just the parameters left to print.
    int count = 0;
    confParamEntry** sorted = sortConfParams(&tab, &count);
    if (sorted == nullptr) {
        // noFree leaves the entries alone when the table goes; the list is then freed by its own
        // routine. The success path adds a plain free of the sorted array, and only after
        // printing.
        h_freeTab_(&tab, noFree);
        freeConfParamList(&list);
        return -2;
    }
    std::printf("QEV configuration for host <%s> at %s", host, list.timeStamp != nullptr ? list.timeStamp : "");
    printConfParams(sorted, count);
    std::printf("\n");
    // Flushed per host, so this listing is out before a message about a later host reaches
    // standard error.
    std::fflush(stdout);
    h_freeTab_(&tab, noFree);
    freeConfParamList(&list);
    std::free(sorted);
    return 0;
}

}  // namespace

int showConf(int argc, char** argv)
{
    if (argv == nullptr || zr::optind >= argc)
        return -2;
    const int sub = adminCmdIndex(argv[zr::optind], showConfSubCmds);
    if (sub == 0) {
        // Steps past the sub-command word: for "zradmin showconf qev hostA" the index goes from 2
        // to 3, and showConfQev finds hostA there.
        ++zr::optind;
        return showConfQev(argc, argv);
    }
    // "dok" has no listing; unknown words neither.
    return -2;
}

// Works in three stages: the local host must be a server, the arguments become host records, then
// each copied record is walked. Virtual nodes are passed over silently and client hosts get a
// message, but neither changes the result; a host whose listing fails makes it -1.
int showConfQev(int argc, char** argv)
{
    const char* local = zr_getmyhostname2();
    if (local == nullptr) {
        zr_perror("zr_getmyhostname2");
        return -1;
    }
    std::string localName(local);

    // The query takes writable char pointers, hence the local copy of the name; it also serves as
    // the default host further down, so it must not be changed in between.
    char* only[] = {localName.data()};
    int count = 0;
    const hostInfo* me = zr_gethostinfo("-", &count, only, 1, showConfHostOptions);
    if (me == nullptr || count < 1) {
        // A reply without a record is no result: there is no record to read.
        if (me != nullptr && zrerrno == 0)
            zrerrno = ZRE_UNKWN_HOST;
        zr_perror("zr_gethostinfo()");
        return -1;
    }
    if (me->isServer == 0) {
        std::fprintf(stderr, "%s: You cannot run zradmin on client host <%s>\n", prefix, localName.c_str());
        return -1;
    }

    // No host argument gives 0, which selects the local host.
    const int nargs = argc > zr::optind ? argc - zr::optind : 0;
    const hostInfo* hosts = nullptr;
    count = 0;
    // "all" is special only as the sole argument; in "all hostB" it is looked up as an ordinary
    // name.
    if (nargs == 1 && std::strcmp(argv[zr::optind], "all") == 0) {
        hosts = zr_gethostinfo("-:server", &count, nullptr, 0, showConfHostOptions);
    } else {
        const char* cluster = zr_getclustername();
        if (cluster == nullptr) {
            zr_perror("zr_getclustername()");
            return -1;
        }
        // Holds pointers only, into argv or localName, both of which outlive the query.
        std::vector<char*> names;
        if (nargs == 0) {
            names.push_back(localName.data());
        } else {
            for (int i = zr::optind; i < argc; ++i) {
                // The local cluster's own name passes and is handed to the query like a host name.
                // Any other cluster name ends the command before a single listing is printed.
                if (isClusterName_(argv[i]) == 1 && std::strcmp(argv[i], cluster) != 0) {
                    std::fprintf(stderr, "%s: <%s> is a remote cluster name.\n", prefix, argv[i]);
                    return -1;
                }
                names.push_back(argv[i]);
            }
        }
        hosts = zr_gethostinfo("-", &count, names.data(), static_cast<int>(names.size()), showConfHostOptions);
    }
    if (hosts == nullptr || count < 1) {
        std::fprintf(stderr, "%s: Bad host name.\n", prefix);
        return -1;
    }

    // The records live until the next host query; keep what the walk needs.
    std::vector<confHost> walk;
    // Both the reserve and the name copies can throw; no host has been asked for its parameters by
    // then.
    try {
        walk.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            walk.push_back({hosts[i].hostName, hosts[i].isServer != 0, isVnodeHost_(&hosts[i]) != 0});
    } catch (const std::bad_alloc&) {
        zrerrno = ZRE_NO_MEM;
        zr_perror("zr_gethostinfo()");
        return -1;
    }

    int status = 0;
    for (const auto& h : walk) {
        if (h.vnode)
            continue;
        if (!h.server) {
            cannotGetParams("client host", h.name.c_str());
            continue;
        }
        const int rc = showOneHost(h.name.c_str());
        if (rc < 0) {
            cannotGetParams("host", h.name.c_str());
            // The failure sticks while the walk goes on to the next host; only -2, a failed sort,
            // ends the walk early.
            status = -1;
            if (rc == -2)
                return -1;
        }
    }
    return status;
}

int getQevConfParams(confParamList* list, const char* host)
{
    if (list == nullptr || host == nullptr) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    // Cleared before anything can fail, so the clean-up after a partial decode meets null pointers
    // rather than stray values.
    std::memset(list, 0, sizeof *list);

    ZORHeader hdr{};
    initCmdHdr_(&hdr);
    hdr.opCode = QEV_PARAM_LIST;
    char message[hdrBufSize];
    XDR enc;
    xdrmem_create(&enc, message, sizeof message, XDR_ENCODE);
    if (!encodeZorMsg_(&enc, nullptr, &hdr, nullptr, 0, nullptr)) {
        xdr_destroy(&enc);
        zrerrno = ZRE_BAD_XDR;
        return -1;
    }
    // The encoded length, not the buffer size, is what gets sent; it must be read before the
    // stream is destroyed.
    const int length = static_cast<int>(xdr_getpos(&enc));
    xdr_destroy(&enc);

    char* body = nullptr;
    VAKHeader reply{};
    const int got = cmdCallQEV_(host, message, length, &body, &reply);
    if (got < 0)
        return -1;
    // Set on success too, so zrerrno then holds QEVE_OK and no older error remains.
    zrerrno = reply.opCode;
    if (reply.opCode != QEVE_OK) {
        std::free(body);
        return -1;
    }
    // Stands in for a missing body: the decoder gets a valid address with length 0, so any read
    // fails as a decode error instead of touching a null pointer.
    char empty[4] = {0, 0, 0, 0};
    XDR dec;
    xdrmem_create(&dec, body != nullptr ? body : empty, body != nullptr ? static_cast<u_int>(got) : 0,
                  XDR_DECODE);
    const bool ok = xdr_confParamList(&dec, list, &reply) != 0;
    xdr_destroy(&dec);
    std::free(body);
    if (!ok) {
        zrerrno = ZRE_BAD_XDR;
        // A decode can stop halfway; what it had already allocated is released here, so the caller
        // frees the list only after a 0.
        freeXdrObj_(xdr_confParamList, list, &reply);
        return -1;
    }
    return 0;
}
