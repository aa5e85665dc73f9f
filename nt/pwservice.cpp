// Password-pipe clients of the password registration.
#include "nt/pwservice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/conf/confenv.h"
#include "base/log/errors.h"
#include "base/util/strutil.h"
#include "nt/eventlog.h"
#include "nt/identity.h"
#include "nt/pwcipher.h"

namespace {

constexpr int passwdQueryType = 30;
constexpr int passwdSetType = 3;
constexpr int serviceFoundOther = 31;   // a type-30 result that ends the search like success

// Kept by readClusterIdEnv_ for passwdServiceName_. The flag beside it tells an id that was read
// as empty from one that was never read.
char clusterId[pwServiceTextSize] = "";
int clusterIdRead = 0;

// Cuts the text to the buffer and terminates it; a null or zero-sized buffer is skipped, so
// callers pass their `msg` on unchecked.
void say(char* msg, int size, const char* text)
{
    if (msg != nullptr && size > 0)
        std::snprintf(msg, static_cast<size_t>(size), "%s", text);
}

// The cluster user name: given, split and joined again; else the caller's.
// 0, or -1 with the message written.
int clusterUser(const char* user, char* out, bool currentViaHelper, char* msg, int size)
{
    if (user != nullptr) {
        char account[pwServiceTextSize];
        char domain[pwServiceTextSize];
        if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
            say(msg, size,
                "Invalid user name. The name should be domain_name\\user_name for a domain account, or "
                ".\\user_name for a local account.");
            return -1;
        }
        if (getZORUserByName_(account, domain, out, pwServiceTextSize) != 0) {
            say(msg, size, "Cannot form ZOR user name.");
            return -1;
        }
        return 0;
    }
    // This way also refuses an empty name and one too long for `out`; the branch after it goes by
    // the return value of getZORUser_ alone.
    if (currentViaHelper) {
        char current[512];
        if (getCurrentZorUser_(current, sizeof current) != 0 || current[0] == '\0' ||
            copyBounded_(out, current, pwServiceTextSize) != 0) {
            say(msg, size, "Unable to get current user.");
            return -1;
        }
        return 0;
    }
    if (getZORUser_(out, pwServiceTextSize) != 0) {
        say(msg, size, "Unabel to get current user name.");
        return -1;
    }
    return 0;
}

// Type 30 for `user` to this host, then to the hosts of ZOR_SERVER_HOSTS in
// turn, until one answers 0 or 31. 0 with the answering host (empty for this
// host) and the reply; else -1 with the last result's message.
int queryServices(const char* service, const char* user, char* host, char* reply, char* msg, int size)
{
    // Cleared before the first request, so that an answer from this host leaves it empty, which
    // sendSet takes to mean this host.
    host[0] = '\0';
    reply[0] = '\0';
    int rc = passwdServiceRequest_(nullptr, service, passwdQueryType, user, reply);
    if (rc == 0 || rc == serviceFoundOther)
        return 0;
    const char* list = confValueOrEnv_("ZOR_SERVER_HOSTS");
    if (list != nullptr) {
        std::string hosts = list;
        size_t pos = 0;
        while (pos < hosts.size()) {
            // Skips runs of spaces: "a  b " gives a, then b, and the trailing space ends the loop
            // without another request.
            const size_t start = hosts.find_first_not_of(' ', pos);
            if (start == std::string::npos)
                break;
            size_t end = hosts.find(' ', start);
            if (end == std::string::npos)
                end = hosts.size();
            const std::string name = hosts.substr(start, end - start);
            pos = end;
            // Emptied for each host, so that text from an earlier host cannot end up in the
            // message for this one.
            reply[0] = '\0';
            rc = passwdServiceRequest_(name.c_str(), service, passwdQueryType, user, reply);
            if (rc == 0 || rc == serviceFoundOther) {
                std::snprintf(host, pwServiceTextSize, "%s", name.c_str());
                return 0;
            }
        }
    }
    // rc and reply belong to the last host tried, or to this host when the list is undefined or
    // blank.
    passwdServiceErrorText_(rc, reply, msg, size);
    return -1;
}

// Type 3 with "user text1 text2" to `host` (empty: this host). 0, or -1 with
// the message.
int sendSet(const char* service, const char* host, const char* user, const char* text1, const char* text2,
            char* msg, int size)
{
    char request[pwServiceReplySize + 1];
    // A request that does not fit is never sent; result 12 is used locally to give the caller the
    // bad-parameter message.
    if (formatBounded_(request, sizeof request, "%s %s %s", user, text1, text2) != 0) {
        passwdServiceErrorText_(12, nullptr, msg, size);
        return -1;
    }
    char reply[pwServiceReplySize] = "";
    const int rc = passwdServiceRequest_(host[0] != '\0' ? host : nullptr, service, passwdSetType, request, reply);
    if (rc != 0) {
        passwdServiceErrorText_(rc, reply, msg, size);
        return -1;
    }
    return 0;
}

} // namespace

// Takes the third field only when the second is 8: "30 8 ABC" gives "ABC", while "30 5 ABC" or a
// null reply gives the empty text, which callers read as no stored password. The literal width
// 1023 needs `word` to hold at least 1024 bytes.
void passwdReplyStoredText_(const char* reply, char* out, int size)
{
    out[0] = '\0';
    int kind = 0;
    int status = 0;
    char word[pwServiceReplySize];
    if (reply != nullptr && std::sscanf(reply, "%d %d %1023s", &kind, &status, word) == 3 && status == 8)
        std::snprintf(out, static_cast<size_t>(size), "%s", word);
}

const char* passwdServiceName_()
{
    // The result lives in this static buffer and is overwritten by the next call, so a caller that
    // keeps it must copy it, as syncPasswdViaService_ does.
    static char name[pwServiceTextSize + 8];
    // Once an id has been read it is used even when empty, giving plain "qev" without falling back
    // to the configuration or environment.
    const char* id = clusterIdRead != 0 ? clusterId : confValueOrEnv_("ZOR_CLUSTER_ID");
    if (id != nullptr && id[0] != '\0')
        std::snprintf(name, sizeof name, "qev-%.127s", id);
    else
        std::snprintf(name, sizeof name, "qev");
    return name;
}

int getCurrentZorUser_(char* buf, int len)
{
    if (buf == nullptr || len < 1)
        return -1;
    // Emptied first; the caller in clusterUser also treats an empty name as a failure.
    buf[0] = '\0';
    return getZORUser_(buf, len) != 0 ? -1 : 0;
}

int readClusterIdEnv_()
{
    // With ZOR_ENVDIR unset nothing is read, and an id kept from an earlier call stays in force.
    const char* dir = std::getenv("ZOR_ENVDIR");
    if (dir == nullptr)
        return -1;
    confParam table[] = {{"ZOR_CLUSTER_ID", nullptr}, {nullptr, nullptr}};
    const int rc = initenv_(table, dir);
    if (rc == 0) {
        std::snprintf(clusterId, sizeof clusterId, "%s", table[0].value != nullptr ? table[0].value : "");
        clusterIdRead = 1;
    }
    // The value is a heap string owned by this table. It is freed whatever initenv_ returned,
    // since freeing null does nothing.
    std::free(table[0].value);
    return rc < 0 ? -1 : 0;
}

// Uses the same directory variable as the cluster id; when it is unset, the cipher switch is left
// as it was.
int readPasswdCipherEnv_()
{
    const char* dir = std::getenv("ZOR_ENVDIR");
    if (dir == nullptr)
        return -1;
    return readPasswdCipher_(dir) != 0 ? -1 : 0;
}

void passwdServiceErrorText_(int result, const char* reply, char* buf, int size)
{
    if (buf == nullptr || size <= 0)
        return;
    const char* text = nullptr;
    switch (result) {
    case 6:
        if (reply != nullptr && std::strlen(reply) > 3) {
            // The search starts at the fourth character, past a two-digit number and its blank:
            // "30 5 No such user" is searched from "5 No such user" and gives "Error: No such
            // user". The length test above keeps the start inside the reply.
            const char* blank = std::strchr(reply + 3, ' ');
            if (blank != nullptr && blank[1] != '\0') {
                std::snprintf(buf, static_cast<size_t>(size), "Error: %s", blank + 1);
                return;
            }
        }
        break;
    case 7:
        text = "Unknown request.";
        break;
    case 9:
        text = "Cannot connect to ZOR service.";
        break;
    case 10:
        text = "Failed in sending/receiving message.";
        break;
    case 11:
        text = "Protocol error with ZOR service.";
        break;
    case 12:
        text = "Bad request parameter.";
        break;
    default:
        break;
    }
    // A result 6 without usable detail also ends here and gives "Failed with error 6."
    if (text != nullptr)
        std::snprintf(buf, static_cast<size_t>(size), "%s", text);
    else
        std::snprintf(buf, static_cast<size_t>(size), "Failed with error %d.", result);
}

// Sets the service name and user, finds the host that answers for that user, and sends the change
// to that same host. The query must come first, because its reply also supplies the old text that
// goes with the new one.
int setPasswdViaService_(const char* user, const char* newPasswd, char* msg, int size)
{
    if (msg != nullptr && size > 0)
        msg[0] = '\0';
    if (readClusterIdEnv_() != 0) {
        say(msg, size, "Unable to obtain ZOR environment.");
        return -1;
    }
    const char* service = passwdServiceName_();
    char zorUser[pwServiceTextSize];
    if (clusterUser(user, zorUser, false, msg, size) != 0)
        return -1;

    char host[pwServiceTextSize];
    char reply[pwServiceReplySize];
    if (queryServices(service, zorUser, host, reply, msg, size) != 0)
        return -1;
    char oldText[pwServiceTextSize];
    passwdReplyStoredText_(reply, oldText, sizeof oldText);

    if (newPasswd == nullptr) {
        say(msg, size, "Failed to encrypt password.");
        return -1;
    }
    char* newText = encryptPasswd_(newPasswd);
    if (newText == nullptr) {
        say(msg, size, "Failed to encrypt password.");
        return -1;
    }
    int rc = 0;
    // 64 characters are four DES blocks of 16; one more block would make 80.
    if (std::strlen(newText) > 64) {
        // The text of a password over 31 characters does not fit the stored
        // field; it is refused rather than cut.
        zrerrno = ZRE_BAD_ARGS;
        passwdServiceErrorText_(12, nullptr, msg, size);
        rc = -1;
    } else if (oldText[0] != '\0' && std::strcmp(oldText, newText) == 0) {
        // Equal texts mean equal passwords, so the stored one need not be decrypted, and no
        // request is sent.
        say(msg, size, "The new password is the same as old one.");
        rc = -1;
    } else {
        // With no stored text known, the new text is sent in both places, so the request keeps its
        // three fields.
        rc = sendSet(service, host, zorUser, newText, oldText[0] != '\0' ? oldText : newText, msg, size);
    }
    // Reached by all three branches, so the encoded text is released on refusal as well.
    std::free(newText);
    return rc;
}

// Sends the stored password back to the host it came from, without decrypting it.
int syncPasswdViaService_(const char* user, char* msg, int size)
{
    if (msg != nullptr && size > 0)
        msg[0] = '\0';
    // Zeroed, so `second` stays empty and resendPasswdService_ works from the stored text alone.
    passwdServiceRecord rec{};
    if (readClusterIdEnv_() != 0) {
        say(msg, size, "Unable to obtain ZOR environment.");
        return -1;
    }
    std::snprintf(rec.service, sizeof rec.service, "%s", passwdServiceName_());
    if (clusterUser(user, rec.user, true, msg, size) != 0)
        return -1;
    if (queryPasswdService_(&rec, msg, size) != 0)
        return -1;
    return resendPasswdService_(&rec, msg, size);
}

// Fills `host` and `stored` from a record whose `service` and `user` are already set, and leaves
// `second` untouched. It returns 0 even when the reply held no stored text; resendPasswdService_
// catches that case.
int queryPasswdService_(passwdServiceRecord* rec, char* msg, int size)
{
    char reply[pwServiceReplySize];
    if (queryServices(rec->service, rec->user, rec->host, reply, msg, size) != 0)
        return -1;
    passwdReplyStoredText_(reply, rec->stored, sizeof rec->stored);
    return 0;
}

int resendPasswdService_(passwdServiceRecord* rec, char* msg, int size)
{
    const bool haveStored = rec->stored[0] != '\0';
    const bool haveSecond = rec->second[0] != '\0';
    if (!haveStored && !haveSecond) {
        say(msg, size, "Unable to obtain password from ZOR database.");
        return -1;
    }
    // With both texts the request carries second, then stored; with just one of them, that text
    // goes in both places.
    const char* one = haveSecond ? rec->second : rec->stored;
    const char* two = haveSecond && haveStored ? rec->stored : one;
    return sendSet(rec->service, rec->host, rec->user, one, two, msg, size);
}

// Afterwards passwdServiceName_ looks the id up through confValueOrEnv_ again, until the next
// readClusterIdEnv_.
void resetPasswdService_()
{
    clusterId[0] = '\0';
    clusterIdRead = 0;
}
