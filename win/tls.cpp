// Thread-local storage slots over pthread keys.
#include "win/tls.h"

#include <pthread.h>

#include <mutex>
#include <set>

#include "win/lasterror.h"

namespace win {

namespace {

// Hands out pthread keys as slot indexes and keeps the set of keys in use, so that an index never
// allocated or already freed gets error 87 instead of being passed to pthread. keysLock guards the
// set.
std::mutex keysLock;
std::set<DWORD>& liveKeys()
{
    static std::set<DWORD> keys;
    return keys;
}

bool isLive(DWORD index)
{
    std::lock_guard<std::mutex> guard(keysLock);
    return liveKeys().count(index) != 0;
}

} // namespace

DWORD TlsAlloc()
{
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        SetLastError(8);  // ERROR_NOT_ENOUGH_MEMORY
        return TLS_OUT_OF_INDEXES;
    }
    std::lock_guard<std::mutex> guard(keysLock);
    liveKeys().insert(static_cast<DWORD>(key));
    return static_cast<DWORD>(key);
}

void* TlsGetValue(DWORD index)
{
    if (!isLive(index)) {
        SetLastError(87);
        return nullptr;
    }
    // Cleared on success, since a null result can also be the slot's value.
    SetLastError(0);
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, void* value)
{
    if (!isLive(index) || pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
        SetLastError(87);
        return 0;
    }
    return 1;
}

BOOL TlsFree(DWORD index)
{
    {
        std::lock_guard<std::mutex> guard(keysLock);
        // Taken out of the set before the key is deleted: in the other order, TlsAlloc could
        // receive the same key number again and have its new entry erased here.
        if (liveKeys().erase(index) == 0) {
            SetLastError(87);
            return 0;
        }
    }
    pthread_key_delete(static_cast<pthread_key_t>(index));
    return 1;
}

} // namespace win
