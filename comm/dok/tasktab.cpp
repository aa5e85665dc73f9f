// The DOK client's task table.
#include "comm/dok/tasktab.h"

#include "base/log/errors.h"
#include "nt/posix.h"

namespace {

// Chains caller-owned records through their own next field, so inserting allocates nothing. A lost
// connection leaves its records linked with socket -1, by which taskFind_ tells a lost task from
// an unknown one.
remoteTask* taskTable[taskTableBuckets];

int bucketOf(int taskId)
{
    int b = taskId % taskTableBuckets;
    // The remainder of a negative id is zero or negative: -1 % 23 is -1, which becomes bucket 22.
    return b < 0 ? b + taskTableBuckets : b;
}

} // namespace

int taskInsert_(remoteTask* task)
{
    if (task == nullptr || task->taskId <= 0) {
        zrerrno = ZRE_BAD_ARGS;
        return -1;
    }
    int b = bucketOf(task->taskId);
    // Pushed at the front without a check for duplicates, so the newest record of an id is the one
    // found.
    task->next = taskTable[b];
    taskTable[b] = task;
    return 0;
}

void taskRemove_(remoteTask* task)
{
    if (task == nullptr)
        return;
    for (remoteTask** p = &taskTable[bucketOf(task->taskId)]; *p != nullptr; p = &(*p)->next) {
        // Compares addresses, not ids, so another record with the same id stays linked.
        if (*p == task) {
            *p = task->next;
            task->next = nullptr;
            return;
        }
    }
}

remoteTask* taskFind_(int taskId)
{
    for (remoteTask* t = taskTable[bucketOf(taskId)]; t != nullptr; t = t->next) {
        if (t->taskId == taskId) {
            if (t->sock == -1) {
                zrerrno = ZRE_LOSTCON;
                return nullptr;
            }
            return t;
        }
    }
    zrerrno = ZRE_NO_SUCH_CHILD;
    return nullptr;
}

void taskMarkLost_(int sock)
{
    for (remoteTask* bucket : taskTable) {
        for (remoteTask* t = bucket; t != nullptr; t = t->next) {
            if (t->sock == sock)
                t->sock = -1;
        }
    }
}

int callWith2_(void* a, void* b, int (*fn)(void*, void*))
{
    return fn != nullptr ? fn(a, b) : -1;
}

int blockSig_(int signo)
{
    zr::sigset_t set;
    zr::sigemptyset(&set);
    zr::sigaddset(&set, signo);
    return zr::sigprocmask(2, &set, nullptr);
}
