/*
 * Turns numeric codes into fixed English texts, and reads numbers back out of strings: a limit's
 * index from its name and a port from an address. The plain lookups share one pattern, a range
 * check and then an index into a constant table, with a fallback text rather than null for a
 * number outside the range. Close reasons arrive as a bit mask instead, so their texts are joined
 * in one static buffer that each call rewrites. The host-name comparison stands apart and uses no
 * table.
 */
#include "grid/support/core/errtext.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "grid/support/core/libcore.h"

namespace {

// The position of a text is its error number, so a new text goes at the end; one put in the middle
// would shift the meaning of the numbers after it. The array length is puxErrTextCount, which has
// to grow along with the list: too many texts do not compile, and too few leave null pointers at
// the end that the range checks would let through.
const char* const errTexts[puxErrTextCount] = {
    "",  // 0
    "Bad arguments for APIs",  // 1
    "Cannot allocate memory",  // 2
    "XDR encode/decode error",  // 3
    "Allocation does not exist or cannot be used by client",  // 4
    "API or service is not implemented",  // 5
    "Activity does not exist",  // 6
    "WEX host is not container execution host",  // 7
    "Obsolete status update",  // 8
    "Unexpected status update",  // 9
    "Wex is unreachable",  // 10
    "Failed to create a new process",  // 11
    "Unrecognized user",  // 12
    "Bad protocol message",  // 13
    "Failed to deliver signal to container, please retry",  // 14
    "No container id can be used now",  // 15
    "Container has already finished",  // 16
    "Container is being signalled",  // 17
    "Host is unknown or unresolved",  // 18
    "Unregistered client",  // 19
    "Execution resource does not belong to the allocation",  // 20
    "Host is unavailable",  // 21
    "Container id already in use",  // 22
    "No allocation id can be used now",  // 23
    "Recoverable client name in use",  // 24
    "The cluster is not responding",  // 25
    "A socket operation has failed",  // 26
    "Operation timed out",  // 27
    "A thread operation has failed",  // 28
    "No such resource group",  // 29
    "No such consumer",  // 30
    "System error",  // 31
    "Unknown event",  // 32
    "Incorrect file format",  // 33
    "The end of pux status or event file",  // 34
    "Specified path exists, but is not a directory",  // 35
    "Host is closed",  // 36
    "Wex fails to start container",  // 37
    "Bad resource requirement specification",  // 38
    "Bad numeric range specified",  // 39
    "No such client",  // 40
    "Bad syntax in vak.conf",  // 41
    "Bad configuration environment",  // 42
    "Authentication failed",  // 43
    "You do not have the user privileges to perform this action",  // 44
    "Not logged on",  // 45
    "Not well-formed XML",  // 46
    "Invalid XML document",  // 47
    "No such parameter",  // 48
    "Security library initialization failed",  // 49
    "Already authenticated",  // 50
    "No such user name in VAK database",  // 51
    "User name is in use",  // 52
    "User is not granted the role",  // 53
    "Consumer has allocation request",  // 54
    "Consumer already exists",  // 55
    "Consumer belongs to wrong resource group",  // 56
    "Invalid policy configuration",  // 57
    "No execution user defined ",  // 58
    "Consumer hierarchy is not consistent with server-side configuration",  // 59
    "Bad time window configuration",  // 60
    "Bad ownership configuration",  // 61
    "Parent of target consumer does not exist",  // 62
    "Bad resource distribution request",  // 63
    "Recover in processing",  // 64
    "Not a leaf node",  // 65
    "Authentication failed, credential expired",  // 66
    "Authentication failed, because the clock settings of the client host and management host differ",  // 67
    "Authentication failed, unknown user",  // 68
    "Default cluster administrator cannot be deleted",  // 69
    "QEV operation failed, please refer to daemon log files for details",  // 70
    "Cluster administrator role cannot be removed from default cluster administrator",  // 71
    "User name length exceeded limit",  // 72
    "Password length exceeded limit",  // 73
    "Must log on as cluster administrator",  // 74
    "File operation failed",  // 75
    "Consumer not found in resource group",  // 76
    "Policy tree does not exist",  // 77
    "Resource group does not exist",  // 78
    "Resource group already exists",  // 79
    "A current or pending allocation uses this resource group",  // 80
    "Consumer name already exists",  // 81
    "Host(s) not in the blocked list of the allocation",  // 82
    "LOST_AND_FOUND is reserved for system use, no operation is allowed on this resource group",  // 83
    "SSL server certificate authentication fail",  // 84
    "SSL configuration error",  // 85
    "SSL API failed",  // 86
    "The request is refused because puxkd only allow SSL connection",  // 87
    "The consumer is not a leaf consumer in the resource distribution tree associated with the specified resource group",  // 88
    "SSL is not implemented",  // 89
    "Cannot create a consumer named LOST_AND_FOUND. This name is a keyword reserved for internal system use. Create a consumer with a different name.",  // 90
    "The host has an invalid host priority. You can only activate a host with a priority within the established range",  // 91
    "Switching from anonymous session to logged on session is not permitted. Unregister the client and logon again",  // 92
    "While in simplified workload execution mode, the execution user should be null or the cluster administrator OS account.",  // 93
    "The resource requirement contains invalid (dynamic resource) requirements for resource group.",  // 94
    "The user group doesn't exist",  // 95
    "The name is already used by other another user group",  // 96
    "Bad name specified for user group",  // 97
    "The user is already group's member",  // 98
    "The user is not a member of the group",  // 99
    "Security plugin error",  // 100
    "Security plugin doesn't support this function",  // 101
    "Invalid scheduler decision ID",  // 102
    "No such plugin",  // 103
    "The specified function is not implemnented by plugin",  // 104
    "The input formula is not valid.",  // 105
    "Allocation release request is refused: The system cannot release more slots than are currently free. The slots may already be recalled by VAK",  // 106
    "Duplicate event",  // 107
    "Group is not granted the role",  // 108
    "Allocation diagnose failed in scheduler",  // 109
    "Allocation is idle, requested max is zero",  // 110
    "Invalid consumer name.The consumer name cannot exceed 40 characters and  must be a valid character string.Invalid characters are: \"<>&?|*:/",  // 111
    "The role is already defined",  // 112
    "No such role",  // 113
    "Authorization libraray initialization failed",  // 114
    "You cannot change the policy parameter configuration from non-exclusive to exclusive or from exclusive to non-exclusive while workload is running.",  // 115
    "Multiple hosts found in blocked list of the allocation for one or more of the specified host names. Specify host name with fully qualified domain name",  // 116
    "Thread local storage not properly initialized",  // 117
    "The result of the API call is not ready becuase it is in a chunk",  // 118
    "pux_startchunk was not properly called",  // 119
    "A comment is required for this operation",  // 120
    "CLUSTER_ADMIN has been restricted from user privilege",  // 121
    "CLUSTER_USER_ADMIN cannot be CONSUMER_ADMIN|CONSUMER_USER at the same time",  // 122
    "A CLUSTER_USER_ADMIN cannot administer users with CLUSTER_ADMIN or CLUSTER_USER_ADMIN roles; therefore, the user delete operation failed. To delete the user, first unassign the role of CLUSTER_USER_ADMIN by logging on with CLUSTER_ADMIN without restriction, and then try to delete the user again",  // 123
    "Host must be in the following state to be removed: Host previously joined the cluster dynamically; Host is closed or unavailable; Host has no workload. To clean up workload in a host, try closing it with reclaim",  // 124
    "Host is being removed from the cluster",  // 125
    "Slots alert event is disabled. The value was set successfully but will not take effect unless VAK_MINIMUM_SLOTS_ALERT=Y in vak.conf",  // 126
    "This operation can only be performed on a host that has dynamically joined the cluster",  // 127
    "This operation cannot be performed on a host that is open",  // 128
    "The host has running workload",  // 129
    "Failed to get cluster admins",  // 130
    "The read-only admin cannot perform this operation",  // 131
    "You cannot assign other roles to a read-only user",  // 132
    "You cannot assign the read-only role to a user account that was granted other roles",  // 133
    "The specified agent ID is not valid",  // 134
    "The specified instance ID is not valid",  // 135
    "No such topology namespace",  // 136
    "Security library loading failed. Possible reasons: <1> wrong VAK_SEC_PLUGIN was set <2> the specified security library has a problem. Check the VAK_SEC_PLUGIN set in vak.conf or set by env",  // 137
    "The requested operation is partially successful",  // 138
    "Host(s) already in the blocked list of the allocation",  // 139
    "Consumer Administrator does not have permission to update priority of root consumer",  // 140
    "Consumer Administrator does not have permission to update sharing policy of root consumer",  // 141
    "Consumer Administrator does not have permission to update lending policy of root consumer",  // 142
    "Consumer Administrator does not have permission to update borrowing policy of root consumer",  // 143
};

// Indexed by limit number for pux_strrlimit. The order has to match the values in rlimitTable, or
// a name turned into a number and back would come out as a different name.
const char* const rlimitNames[] = {
    "PUX_RLIMIT_CPU", "PUX_RLIMIT_FSIZE", "PUX_RLIMIT_DATA", "PUX_RLIMIT_STACK",
    "PUX_RLIMIT_CORE", "PUX_RLIMIT_RSS", "PUX_RLIMIT_NOFILE", "PUX_RLIMIT_AS",
};
// Bounds both the index into rlimitNames and the search of rlimitTable, so a new limit needs an
// entry in each table and a higher count here.
constexpr int rlimitCount = 8;

// The same names with their values, ended by a row without a name.
struct rlimitRow {
    // Null marks the end row.
    const char* name;
    // What pux_rlimitindex returns for the name; it equals the name's position in rlimitNames.
    int value;
};
// The search stops at the end row before comparing it, so its null name never reaches strcmp.
const rlimitRow rlimitTable[] = {
    {"PUX_RLIMIT_CPU", 0}, {"PUX_RLIMIT_FSIZE", 1}, {"PUX_RLIMIT_DATA", 2},
    {"PUX_RLIMIT_STACK", 3}, {"PUX_RLIMIT_CORE", 4}, {"PUX_RLIMIT_RSS", 5},
    {"PUX_RLIMIT_NOFILE", 6}, {"PUX_RLIMIT_AS", 7}, {nullptr, -1},
};

// The state number is the index here and in the next two tables. Their range checks take the
// length from the array itself, so adding a name at the end is enough to extend one.
const char* const containerStates[] = {"NULL", "START", "RUN", "SUSPEND", "FINISH", "UNKNOWN", "ZOMBIE"};
const char* const hostStatus[] = {"OK", "UNAVAIL", "CLOSED", "REMOVED", "INACTIVE"};
const char* const state4Names[] = {"NULL", "IDLE", "RESTORING", "CLEANUP"};

// One row for each known bit of a close mask, as a mask can hold several reasons at once.
struct closeReason {
    // A single bit, tested against the mask on its own.
    uint32_t bit;
    const char* text;
};
// The row order is the order of the texts in the result, and it is not numeric: 0x80000000 and
// 0x40000000 come before 0x2000. Moving a row changes the text callers see. A bit without a row,
// such as 0x8, adds nothing to the result.
const closeReason closeReasons[] = {
    {0x1, "Qev is unavailable"},
    {0x2, "Wex is unavailable"},
    {0x4, "Wex hangs or cannot start"},
    {0x10, "Host is locked by cluster administrator"},
    {0x20, "Host is locked by time window"},
    {0x40, "Host is locked by master"},
    {0x80, "Host is locked due to no cpu"},
    {0x100, "Host is busy due to load and workload was not reclaimed "},
    {0x200, "Cluster administrator closed the host but workload was not reclaimed"},
    {0x400, "Host removed from cluster"},
    {0x800, "Cluster administrator closed the host and the workload was reclaimed"},
    {0x1000, "Harvesting agent closed the host and the host was reclaimed"},
    {0x80000000, "Host is being removed from the cluster"},
    {0x40000000, "Host is being restarted"},
    {0x2000, "Closed by harvesting agent due to CPU utilization above threshold"},
    {0x4000, "Closed by harvesting agent due to close process running"},
    {0x8000, "Host is closed due to authentication failed. Check puxkd and wex log for details"},
};

// Indexed by the reason number, so the order is fixed and new reasons go at the end. The range
// check follows the array length.
const char* const failReasons[] = {
    "None",  // 0
    "No memory on wex",  // 1
    "Failed to create container process on the execution host. Resource is unavailable or privilege is not granted",  // 2
    "Failed to change container process group id",  // 3
    "Failed to set up container environment variables",  // 4
    "Failed to set container resource limits",  // 5
    "Execution username or password is incorrect. Either wrong information is provided or the execution host is not set up properly",  // 6
    "Failed to change activity execution directory",  // 7
    "Terminated by SIGKILL",  // 8
    "Unknown",  // 9
    "Failed to reach wex",  // 10
    "Wex doesn't synchronize with puxkd",  // 11
    "Execution host is not a pux host",  // 12
    "Allocation doesn't exist",  // 13
    "Execution host is not allocated",  // 14
    "Client doesn't exist",  // 15
    "Wex failed to start container",  // 16
    "Execution command does not exist",  // 17
    "Command cannot be executed",  // 18
    "Terminated by job controller",  // 19
    "Terminated by SIGKILL, job controller does not exist or failed",  // 20
    "Failed to set container priority",  // 21
};

// Holds the last result of pux_strclosereasons. It is one buffer for the whole process, without a
// lock, so a caller that needs the text beyond the next call has to copy it.
char closeReasonBuf[1024];

// Host names compare with 'A'..'Z' folded, as the host-name hash folds them.
inline char foldAscii(char ch)
{
    // Only the 26 ASCII capitals change, whatever the locale; digits, '-', '.' and bytes above 127
    // come back as they are.
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// Deduces the element count from the array's type at compile time. A pointer does not match the
// parameter, so it cannot be used by mistake on an array that has decayed.
template <typename T, int N>
constexpr int countOf(T (&)[N])
{
    return N;
}

} // namespace

// The result points at constant text that stays valid and must not be freed. Number 0 is inside
// the range and gives an empty string, not the fallback.
const char* pux_strerror(int number)
{
    if (number < 0 || number >= puxErrTextCount)
        return "Unknown VAK error";
    return errTexts[number];
}

// Prints the text for the current pux_errno with a full stop and a newline, after "prefix: " when
// the prefix is neither null nor empty. With prefix "open" and error 2 the line is "open: Cannot
// allocate memory."; error -1 without a prefix gives "Unknown PUX error -1." The return value is
// that of the last fprintf, so it does not count the prefix, and it is negative when that write
// fails.
int pux_perror(const char* prefix)
{
    int rc = 0;
    if (prefix != nullptr && prefix[0] != '\0')
        rc = std::fprintf(stderr, "%s: ", prefix);
    // Read once into a local, so that the range test, the index and the printed number all use the
    // same value.
    const int err = pux_errno;
    if (err >= 0 && err < puxErrTextCount)
        rc = std::fprintf(stderr, "%s.\n", errTexts[err]);
    else
        rc = std::fprintf(stderr, "Unknown PUX error %d.\n", err);
    return rc;
}

const char* pux_strrlimit(int index)
{
    if (index < 0 || index >= rlimitCount)
        return "unknown limit";
    return rlimitNames[index];
}

// The reverse of pux_strrlimit: "PUX_RLIMIT_CORE" gives 4, and 4 gives that name back. The match
// is exact, including case and the prefix, so "CORE" gives -1, as a null name does.
int pux_rlimitindex(const char* name)
{
    if (name == nullptr)
        return -1;
    for (int i = 0; i < rlimitCount && rlimitTable[i].name != nullptr; ++i)
        if (std::strcmp(rlimitTable[i].name, name) == 0)
            return rlimitTable[i].value;
    return -1;
}

const char* pux_strcontainerstate(int state)
{
    if (state < 0 || state >= countOf(containerStates))
        return "unknown state";
    return containerStates[state];
}

const char* pux_strhoststatus(int status)
{
    if (status < 0 || status >= countOf(hostStatus))
        return "UNKNOWN";
    return hostStatus[status];
}

// Joins the texts of the set bits with "; ". For mask 0x3 the first text brings used to 18, the
// separator and the second text bring it to 38, and the result is "Qev is unavailable; Wex is
// unavailable".
const char* pux_strclosereasons(uint32_t mask)
{
    size_t used = 0;
    // Emptied first, so that a mask without known bits does not leave the previous call's text in
    // the buffer.
    closeReasonBuf[0] = '\0';
    for (const closeReason& r : closeReasons) {
        if ((mask & r.bit) == 0)
            continue;
        // Writes at the current end, over the previous terminator, and passes only the space that
        // is left. The separator depends on used, not on the row number, so the first text found
        // gets none wherever its row stands.
        const int n = std::snprintf(closeReasonBuf + used, sizeof closeReasonBuf - used, "%s%s",
                                    used == 0 ? "" : "; ", r.text);
        if (n < 0)
            break;
        // snprintf returns the length the text would have had uncut, so after a cut used can pass
        // the end of the buffer.
        used += static_cast<size_t>(n);
        // Stopping here matters because the next sizeof closeReasonBuf - used would wrap around to
        // a huge size. The cut text is still terminated. All the present texts together stay below
        // 800 characters, so the limit is reached only if the table grows.
        if (used >= sizeof closeReasonBuf) {
            used = sizeof closeReasonBuf - 1;
            break;
        }
    }
    // Zero means that no row matched: the mask was 0 or held only bits without a text.
    return used != 0 ? closeReasonBuf : "None";
}

const char* pux_strfailreason(int reason)
{
    if (reason < 0 || reason >= countOf(failReasons))
        return "UNKNOWN REASON";
    return failReasons[reason];
}

const char* pux_strstate4(int state)
{
    if (state < 0 || state >= countOf(state4Names))
        return "unknown state";
    return state4Names[state];
}

// Returns 1 when the names are equal or one is the other cut off at a dot, and 0 otherwise or when
// either is null or empty. "node1" matches "NODE1.lab" but not "node12", and "node1.lab" does not
// match "node1.dev", because both go on after the dot and differ there.
int equalShortHostName(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0')
        return 0;
    // Over the shorter length the names agree without regard to case; where the
    // shorter one ends, the other ends too or goes on with a '.'.
    size_t i = 0;
    // The plain comparison comes first, so folding is done only for characters that differ. The
    // loop ends with at least one name at its terminator.
    for (; a[i] != '\0' && b[i] != '\0'; ++i)
        if (a[i] != b[i] && foldAscii(a[i]) != foldAscii(b[i]))
            return 0;
    // At most one name still has characters left here, so a '.' can only belong to the longer one.
    // This is what keeps "node1" and "node12" apart: the rest of the longer name starts with '2'.
    return (a[i] == '\0' || a[i] == '.') && (b[i] == '\0' || b[i] == '.') ? 1 : 0;
}

// Takes the number after the first ':' of the address, or the fallback when the address is null or
// has no colon. Kind 0 returns that number and kind 1 the number plus 3; any other kind gives -1.
// For "hostA:7000" the results are 7000 and 7003, and with "hostA" and fallback 5000 they are 5000
// and 5003.
int portFromAddress(const char* address, int kind, int fallback)
{
    // Wider than int, so that a number too large for int can be held and limited below instead of
    // being cut to its low bits.
    long long value = fallback;
    const char* colon = address != nullptr ? std::strchr(address, ':') : nullptr;
    if (colon != nullptr) {
        // Only the first 63 characters after the colon count.
        char digits[64];
        std::snprintf(digits, sizeof digits, "%s", colon + 1);
        // Parsing stops at the first character that is not part of a number, so "7000/x" gives
        // 7000. A colon with no number behind it gives 0, not the fallback.
        value = std::strtoll(digits, nullptr, 10);
        // strtoll stops at the limits of long long when the digits overflow it, so even a very
        // long number ends at INT_MAX, or at INT_MIN when negative.
        if (value > INT_MAX)
            value = INT_MAX;
        if (value < INT_MIN)
            value = INT_MIN;
    }
    if (kind == 0)
        return static_cast<int>(value);
    // The limit is tested before the addition, so the sum stays within int: 2147483645 and above
    // give INT_MAX, while 2147483644 still gets its full 3.
    if (kind == 1)
        return value > INT_MAX - 3 ? INT_MAX : static_cast<int>(value + 3);
    return -1;
}
