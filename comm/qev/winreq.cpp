// The Windows-only QEV requests over the QEV client's transport.
#include "comm/qev/winreq.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "comm/net/channel.h"
#include "comm/net/chansock.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "comm/wire/codecs.h"
#include "comm/wire/qev_cluster.h"
#include "comm/wire/qev_host.h"
#include "naming/ns.h"
#include "naming/sockaddr.h"

namespace {

// Limit in milliseconds for the one TCP connect of this code, in qevGetWindowsHosts_.
constexpr int masterConnectMs = 5000;
// isWindowsType compares with these names by exact, case-sensitive match, so a host type must be
// spelled as here to reach the host list.
const char* const windowsTypes[] = {"NTX86", "NTX64", "NTIA64"};

// Null and empty text both count as missing. The request functions test this before they touch
// ports or channels, so a refused call changes nothing.
bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

// Refuses null pointers only; an empty string passes as a valid element. The check has to come
// before stringCopies, since strdup must not be given null.
bool allGiven(char** array, int count)
{
    if (array == nullptr)
        return false;
    for (int i = 0; i < count; ++i) {
        if (array[i] == nullptr)
            return false;
    }
    return true;
}

// Heap copies of `count` strings, freed with the object.
struct stringCopies {
    std::vector<char*> items;
    bool ok = true;
    stringCopies(char** from, int count)
    {
        // Stops at the first copy that fails. The copies already made stay in items, so the
        // destructor still frees them.
        for (int i = 0; i < count && ok; ++i) {
            char* c = strdup(from[i]);
            ok = c != nullptr;
            if (ok)
                items.push_back(c);
        }
        // With the error code set here, a caller only has to test ok and return -1.
        if (!ok)
            zrerrno = ZRE_NO_MEM;
    }
    ~stringCopies()
    {
        for (char* c : items)
            std::free(c);
    }
    // The array is borrowed: a request body built on it is valid only while this object lives, so
    // the object must outlast the exchange.
    char** data() { return items.data(); }
};

// VAK_QEV_PORT takes a copy of `port` (the first read of the configuration
// comes first, so that it does not find the row set); then the client's ports
// are set up again so the port reaches the requests. 0 or -1.
//
// The set-up makes ZOR_QEV_PORT and VAK_QEV_PORT agree, the ZOR value winning
// outside VAK mode, so after one call ZOR_QEV_PORT holds the first port given.
// Unless zor.conf (or the environment) configured ZOR_QEV_PORT itself, it
// takes the port too, so that every call's port takes effect.
int usePort(const char* port)
{
    // -1 until the first call has looked, then 0 or 1 for the rest of the process.
    static int zorPortConfigured = -1;
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    // This look must come before the loop below stores a port in the row. Done later, it would
    // take the port of an earlier call for a configured one, and later ports would no longer reach
    // ZOR_QEV_PORT.
    if (zorPortConfigured < 0)
        zorPortConfigured = confEnvParams[ZOR_QEV_PORT].value != nullptr ? 1 : 0;
    for (int row : {VAK_QEV_PORT, ZOR_QEV_PORT}) {
        if (row == ZOR_QEV_PORT && zorPortConfigured == 1)
            break;
        // Copied before the old value is freed, so that running out of memory leaves the row with
        // its previous value.
        char* copy = strdup(port);
        if (copy == nullptr) {
            zrerrno = ZRE_NO_MEM;
            return -1;
        }
        // The table owns its values as heap strings, so a value put here must come from malloc or
        // strdup.
        std::free(confEnvParams[row].value);
        confEnvParams[row].value = copy;
    }
    return initQevPorts_();
}

// Request 26 to `host`: the master's name, address and TCP port.
int askMaster(const char* host, hostNameAddr* master)
{
    // Cleared first, so the record holds no stray stack bytes before the reply is decoded into it.
    std::memset(master, 0, sizeof *master);
    return callQev_(QEV_GET_HOST_ADDR, static_cast<qevNoBody*>(nullptr), nullptr, master, xdr_hostNameAddr, host, 0,
                    nullptr);
}

// Adapter: the typed callQev_ wants a decoder with a header parameter, which xdr_stringBuf does
// not have and does not need.
bool_t stringBufReply(XDR* xdrs, stringBuf* sb, VAKHeader*) { return xdr_stringBuf(xdrs, sb); }

// Steps common to 20 to 23: the port, the master, then the body to it.
template <typename Body>
int sendToMaster(const char* host, const char* port, int code, Body* body,
                 bool_t (*encode)(XDR*, Body*, VAKHeader*))
{
    // The port comes first because askMaster already sends its request through the ports set up
    // here.
    if (usePort(port) != 0)
        return -1;
    hostNameAddr master;
    if (askMaster(host, &master) != 0)
        return -1;
    // Only the name from the answer is used here, as the target. With flags 0 the request goes
    // over UDP and waits for a reply, so 0 means that the master answered.
    return callQev_(code, body, encode, static_cast<qevNoBody*>(nullptr), nullptr, master.hostName, 0, nullptr);
}

// A null type, which the caller passes for an index out of range, gives false.
bool isWindowsType(const char* type)
{
    for (const char* t : windowsTypes) {
        if (type != nullptr && std::strcmp(type, t) == 0)
            return true;
    }
    return false;
}

// The resolved address of `name` (the first of the client's family when there
// is one), or false.
bool resolve(const char* name, struct sockaddr_storage* out)
{
    struct addrinfo* list = ns_getAddrinfoByName_(name);
    if (list == nullptr)
        return false;
    const struct addrinfo* pick = nullptr;
    for (const struct addrinfo* p = list; p != nullptr; p = p->ai_next) {
        // An address larger than the storage is skipped, since the copy below takes ai_addrlen
        // bytes.
        if (p->ai_addr == nullptr || p->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        // The first usable entry is taken at once and replaced at most once, by the first entry of
        // the client's family. For an IPv4 client and the list IPv6, IPv4, IPv4 the second entry
        // wins.
        if (pick == nullptr || (p->ai_family == qevClient_.family && pick->ai_family != qevClient_.family))
            pick = p;
    }
    if (pick != nullptr) {
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, pick->ai_addr, pick->ai_addrlen);
    }
    // Freed only after the copy, because pick points into this list.
    ns_freeAddrinfo_(list);
    return pick != nullptr;
}

struct sockaddr* sa(struct sockaddr_storage& s) { return reinterpret_cast<struct sockaddr*>(&s); }

} // namespace

int qevReqNameValueList_(const char* host, const char* port, int count, char** names, char** values)
{
    if (!given(host) || !given(port) || count <= 0 || !allGiven(names, count) || !allGiven(values, count))
        return -1;
    // The copies live until the function returns, so they cover the whole exchange in
    // sendToMaster, which encodes from them.
    stringCopies n(names, count);
    stringCopies v(values, count);
    if (!n.ok || !v.ok)
        return -1;
    nameValueList body{count, n.data(), v.data()};
    return sendToMaster(host, port, QEV_SET_NAME_VALUES, &body, xdr_nameValueList);
}

int qevReqStringList_(const char* host, const char* port, int count, char** strings)
{
    if (!given(host) || !given(port) || count <= 0 || !allGiven(strings, count))
        return -1;
    stringCopies s(strings, count);
    if (!s.ok)
        return -1;
    stringList body{count, s.data()};
    return sendToMaster(host, port, QEV_SET_STRINGS, &body, xdr_stringList);
}

int qevReqNamedValueList_(const char* host, const char* port, const char* name, int count, char** names,
                          char** values)
{
    if (!given(host) || !given(port) || !given(name) || count <= 0 || !allGiven(names, count) ||
        !allGiven(values, count))
        return -1;
    stringCopies n(names, count);
    stringCopies v(values, count);
    char* nameCopy = strdup(name);
    // One exit for three possible failures: the two array holders free themselves, and freeing a
    // null nameCopy does nothing.
    if (!n.ok || !v.ok || nameCopy == nullptr) {
        std::free(nameCopy);
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    namedValueList body{nameCopy, count, n.data(), v.data()};
    const int rc = sendToMaster(host, port, QEV_SET_NAMED_VALUES, &body, xdr_namedValueList);
    std::free(nameCopy);
    return rc;
}

int qevReqString_(const char* host, const char* port, const char* string)
{
    if (!given(host) || !given(port) || !given(string))
        return -1;
    char* copy = strdup(string);
    if (copy == nullptr) {
        zrerrno = ZRE_NO_MEM;
        return -1;
    }
    stringArg body{copy};
    // The result is kept in rc so that the copy can be freed once the exchange has finished with
    // it.
    const int rc = sendToMaster(host, port, QEV_SET_STRING, &body, xdr_stringArg);
    std::free(copy);
    return rc;
}

int qevReqGetString_(const char* host, const char* port, char* buf, int len)
{
    if (!given(host) || !given(port) || buf == nullptr || len <= 0)
        return -1;
    if (usePort(port) != 0)
        return -1;
    hostNameAddr master;
    if (askMaster(host, &master) != 0)
        return -1;
    // The decoder writes straight into the caller's buffer, at most len - 1 characters and the
    // terminator.
    stringBuf sb{buf, len};
    // The text is asked of the given host, not of the master; the lookup above only decides
    // whether the call goes on.
    return callQev_(QEV_GET_STRING, static_cast<qevNoBody*>(nullptr), nullptr, &sb, stringBufReply, host, 0,
                    nullptr);
}

int qevGetWindowsHosts_(const char* host, const char* port, char* buf, int len)
{
    if (!given(host) || !given(port) || buf == nullptr || len <= 0)
        return -1;
    if (usePort(port) != 0)
        return -1;
    hostNameAddr master;
    if (askMaster(host, &master) != 0)
        return -1;
    qevClient_.master = master;

    struct sockaddr_storage addr;
    if (!resolve(master.hostName, &addr))
        return -1;
    struct sockaddr_storage& dgram = qevClient_.addr[QEV_MASTER];
    // The family is compared first, so sockaddr_cmpaddr only sees two addresses of the same
    // family.
    if (addr.ss_family != dgram.ss_family ||
        sockaddr_cmpaddr(reinterpret_cast<const struct sockaddr*>(&addr), sa(dgram)) != 0) {
        // The master moved: its datagram and TCP channels lead to the old one.
        closeQevChan_(QEV_MASTER);
        closeQevChan_(QEV_TCP);
    }
    // The datagram port has to be read before the next line overwrites the address, because the
    // resolved address does not carry it. A negative result is stored as port 0.
    const int dgramPort = sockaddr_getport(sa(dgram));
    dgram = addr;
    sockaddr_setport(sa(dgram), dgramPort < 0 ? 0 : dgramPort);
    qevClient_.addr[QEV_TCP] = addr;
    // The TCP port comes from the master's own answer, unlike the datagram port, which is carried
    // over.
    sockaddr_setport(sa(qevClient_.addr[QEV_TCP]), master.port);
    qevMasterKnown = 1;

    // A channel kept from an earlier call is dropped even when the master has not moved, so the
    // request below always runs on a new connection.
    closeQevChan_(QEV_TCP);
    const int chan = chanClientSockExt_(addr.ss_family, SOCK_STREAM, 0, 1);
    if (chan < 0)
        return -1;
    // Stored before the connect, so that closeQevChan_ can find and close the channel when the
    // connect fails.
    qevChans_[QEV_TCP] = chan;
    if (chanConnectExt_(chan, sa(qevClient_.addr[QEV_TCP]), masterConnectMs) != 0) {
        struct sockaddr_storage& tcp = qevClient_.addr[QEV_TCP];
        // The family is saved across the clearing, so the reset address still has a valid family
        // when sockaddr_setspecial gets it.
        const sa_family_t family = tcp.ss_family;
        std::memset(&tcp, 0, sizeof tcp);
        tcp.ss_family = family;
        sockaddr_setspecial(sa(tcp), 2);
        closeQevChan_(QEV_TCP);
        return -1;
    }

    // The host records hold only an index into these type names, so the tables must live as long
    // as the loop that reads the records.
    nameTables tables{};
    hostInfoReply reply{};
    reply.tables = &tables;
    // The null host together with QEV_TCP_ROAD selects the master, and QEV_KEEP_TCP leaves the
    // channel open for the caller's next requests.
    if (callQev_(QEV_HOST_INFO_ALL, static_cast<qevNoBody*>(nullptr), nullptr, &reply, xdr_hostInfoReply, nullptr,
                 QEV_TCP_ROAD | QEV_KEEP_TCP, nullptr) != 0)
        return -1;

    // The buffer is cleared only now, so a failure before this point leaves the caller's old
    // content in place.
    std::memset(buf, 0, static_cast<size_t>(len));
    size_t used = 0;
    for (int i = 0; i < reply.nHosts; ++i) {
        const shortHInfo& h = reply.hosts[i];
        const int t = h.typeIndex;
        // The index comes from the reply, so it is checked against the number of types received
        // and against the size of the array before use.
        const char* type = t >= 0 && t < tables.nTypes && t < maxHostTypes ? tables.typeNames[t] : nullptr;
        if (!isWindowsType(type))
            continue;
        // Bounded by the field size, so a name that fills its field without a terminator is not
        // read past its end.
        const size_t nameLen = strnlen(h.hostName, sizeof h.hostName);
        // The 2 stands for the separating blank and the terminator. With 5 characters in place and
        // a name of 5 to add, 5 + 5 + 2 = 12 bytes are needed.
        if (static_cast<size_t>(len) < used + nameLen + 2)
            return -1;
        if (used > 0)
            buf[used++] = ' ';
        std::memcpy(buf + used, h.hostName, nameLen);
        used += nameLen;
        // Terminated after each name, so the text is complete when a later name does not fit and
        // the function returns -1.
        buf[used] = '\0';
    }
    return 0;
}
