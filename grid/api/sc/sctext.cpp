// Texts of the service-controller client: error texts and name tables.
#include "grid/api/sc/sctext.h"

#include <cstdio>

// Maps the client's numbers to static English texts by position in constant tables. The error
// texts sit in two tables, one for the low numbers and one for those from 100, and vaksc_strerror
// picks the table and covers the gap between them. The name functions share one bounds-checked
// lookup, which gives a fallback text for a number outside the table. Of the functions here,
// vaksc_perror alone reads the shared vaksc_errno; the others depend on their arguments only.
int vaksc_errno = 0;

namespace {

// The fallback of vaksc_strerror, which carries no number; vaksc_perror has a text of its own with
// the number for values outside 0 to 103.
constexpr const char kUnknown[] = "Unknown VAK serivce controller error";

// Where text 41 points for the schema of a service definition.
#define VAKSC_SCHEMA_ADDRESS "https://vak.invalid/schemas/service-definition.xsd"

// Numbers 0 to 103; the slots without a text of their own read kUnknown.
constexpr const char* kErrors[] = {
    "",
    "Bad arguments for APIs",
    "No memory",
    "VAKSC XDR error",
    "Service not implemented yet",
    "Service already exists",
    "Service does not exist",
    "Service is in DEALLOCATING state",
    "VAKSC does not respond",
    "System errors, use errno",
    "Socket operation has failed",
    "Operation timed out",
    "Cannot contact VAK master",
    "Authentication failed",
    "Not logged on as cluster admin",
    "Not authenticated",
    "Security libraray initialization failed",
    "Authentication failed, credential expired",
    "Bad protocol message",
    "Already authenticated",
    "Authentication failed, the clock settings of the client hostand management host differ",
    "Authentication failed, unknown user",
    "This service failed to register. The XML format for the file is invalid",
    "There was a problem creating this service profile. Try again",
    "No such service instance of specified service",
    "No such allocated resource of specified service",
    "Create thread error",
    "Has already subscribed to notification",
    "Conflict flags to control instance",
    "service does not have allocation",
    "Host was not in the block list of the service alloc",
    "Can not unblock host from service alloc",
    "SSL server certificate authentication fail",
    "SSL configuration error",
    "SSL API failed",
    "Changes are not permitted for some service profile parameters",
    "This service is being removed from the directory of services",
    "You have specified an invalid ControlWaitPeriod duration, or you have not defined the JobController. "
    "You must define both the ControlWaitPeriod and the JobController",
    "You have specified an invalid MinInstances or MaxInstances value. The values for MinInstances and "
    "MaxInstances must be greater than 0. The specifed value for MaxInstances must not be less than MinInstances",
    "You have not properly defined the Attribute name in the ActivityDescription section. You must define the "
    "Attribute name as 'hostType'",
    "You have not properly defined the Attribute type in the ActivityDescription section. You must define the "
    "Attribute type as 'xsd:string'",
    "You have not defined the ResourceType in the ResourceSpecification according to the schema. You must align "
    "the ResourceType with the schema, as defined here: " VAKSC_SCHEMA_ADDRESS,
    "You have specified an invalid Rlimit integer value. The value must be greater than 0 and less than "
    "9223372036854775807",
    "You have specified an invalid Rlimit type. You must define the Rlimit type as 'soft' or 'hard'",
    "You have specified an invalid Rlimit name. You must define Rlimit as CPU, FSIZE, DATA, STACK, CORE,  RSS, "
    "NOFILE, or VMEM",
    "You have specified an invalid Dependency type. You must define the Dependency type as 'OnStart'",
    "You have not specified a value in the Dependency section. You must specify a service name",
    "You have specified an invalid integer value. The value must be greater than 0 and less than 2147483647",
    "You have added an Activity Name. Currently, your input will be overwritten by a system default value",
    "You have not specified a value in Attribute of Activity Description section. You must specify an VAK host "
    "type or 'all'",
    "You have specified an incorrect version of the service",
    "You have specified an invalid Exit Value. The value must not be 0 and be greater than -2147483648, less "
    "than 2147483647",
    "Cannot realloc allocation for the specified service",
    "The service with STARTED or ALLOCATING state can be frozen",
    "The service with FROZEN state can be unfrozen",
    "Fail to update status",
    "Fail to migrate host for service with frozen state",
    "Fail to migrate the host because there are service instances with HOLD state on the host",
    "Fail to migrate host because all service instances are in FINSIH state on the host",
    "The other host has failed the application too many times. Please try 5 minutes later",
};
// Number of the first entry of kTail; vaksc_strerror subtracts it to get the index.
constexpr int kFirstTail = 100;
// Entry i is the text of number 100 + i, so the empty first entry must stay to keep 101 to 103 in
// place.
constexpr const char* kTail[] = {
    "",
    "Not enough service instances were specified to reduce MaxInstances.",
    "Not enough slots can be freed to reduce MaxInstances. MaxInstancesPerSlot service instances on the same "
    "host must be released to free a slot.",
    "Service must be in ALLOCATING or STARTED state.",
};
// Derived from the table: 100 + 4 entries - 1 = 103. A text appended to kTail moves this limit by
// itself, but the assertion on 103 must then change too.
constexpr int kLastKnown = kFirstTail + static_cast<int>(sizeof kTail / sizeof kTail[0]) - 1;
// A text's position is its number, so one added or dropped in the middle renumbers those after it.
// The assertion catches a changed count, also when a lost comma joins two neighbouring literals
// into one, but not two texts that changed places.
static_assert(sizeof kErrors / sizeof kErrors[0] == 60, "the texts 0 to 59");
static_assert(kLastKnown == 103, "the texts up to 103");

// Takes the table by reference to an array so that N is deduced from it; the bound then follows
// the table when a name is added.
template <int N>
const char* named(const char* const (&names)[N], int index, const char* outside)
{
    // The index is signed and comes from the caller, so both ends are tested before the access.
    // With the 8 names of kStates, 7 gives "FROZEN", while 8 and -1 give `outside`.
    return index >= 0 && index < N ? names[index] : outside;
}

constexpr const char* kStates[] = {"DEFINED", "INIT", "ALLOCATING", "STARTED", "DEALLOCATING",
                                   "ERROR", "HANG", "FROZEN"};
constexpr const char* kStartTypes[] = {"AUTOMATIC", "MANUAL"};
// The first entry is the word "NULL" as text, not a null pointer.
constexpr const char* kInstanceStates[] = {"NULL", "START", "RUN", "SUSPEND", "FINISH",
                                           "UNKNOWN", "HANG", "ERROR", "HOLD"};
// Must stay parallel to kControlsDone: action 1 is "migrate" here and "migrated" there.
constexpr const char* kControls[] = {"restart", "migrate", "kill"};
constexpr const char* kControlsDone[] = {"restarted", "migrated", "killed"};

}  // namespace

// The result is never null, so callers can hand it straight to a %s.
const char* vaksc_strerror(int e)
{
    // 60 to 99 have no text of their own; 60 and 61 read as the others.
    constexpr int known = static_cast<int>(sizeof kErrors / sizeof kErrors[0]);
    if (e >= 0 && e < known)
        return kErrors[e];
    // Number 102, for instance, reads kTail[2].
    if (e >= kFirstTail && e <= kLastKnown)
        return kTail[e - kFirstTail];
    // Reached by negative numbers, by 60 to 99 and by those above 103.
    return kUnknown;
}

void vaksc_perror(const char* prefix)
{
    if (prefix != nullptr && prefix[0] != '\0')
        fprintf(stderr, "%s: ", prefix);
    // Read once, so that the range test and the printed text refer to the same number.
    const int e = vaksc_errno;
    // The numbers 60 to 99 pass this test as well and print the fallback of vaksc_strerror,
    // without their number.
    if (e >= 0 && e <= kLastKnown)
        fprintf(stderr, "%s\n", vaksc_strerror(e));
    else
        fprintf(stderr, "Unknown VAK service controller error %d\n", e);
}

const char* vaksc_strstate(int state)
{
    return named(kStates, state, "unknown state");
}

const char* vaksc_strstarttype(int type)
{
    return named(kStartTypes, type, "unknown service start type");
}

const char* vaksc_strinstancestate(int state)
{
    return named(kInstanceStates, state, "unknown state");
}

const char* vaksc_strcontrol(int action, unsigned done)
{
    // Only bit 0 of `done` counts: with action 0, a `done` of 2 still gives "restart" and 3 gives
    // "restarted".
    return (done & 1u) != 0 ? named(kControlsDone, action, "unknown state") : named(kControls, action, "unknown state");
}
