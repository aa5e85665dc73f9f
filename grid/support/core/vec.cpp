/*
 * Grows, shifts and shrinks one heap block made of a header and its elements. Both appends go
 * through the insertion, which reserves room before it moves anything. Growing may move the block,
 * so functions that can grow take the address of the caller's pointer and the others take the
 * pointer itself. Removing and clearing lower the count but keep the capacity.
 */
#include "grid/support/core/vec.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t vecFirstCapacity = 10;

char* dataOf(vecHeader* h)
{
    return reinterpret_cast<char*>(h + 1);
}

} // namespace

void* vecCreate(int elemSize)
{
    if (elemSize != static_cast<int>(sizeof(void*)))
        return nullptr;
    vecHeader* h = static_cast<vecHeader*>(
        std::malloc(sizeof(vecHeader) + static_cast<size_t>(vecFirstCapacity) * sizeof(void*)));
    if (h == nullptr)
        return nullptr;
    *h = vecHeader{vecFirstCapacity, 0, elemSize, 0};
    return h + 1;
}

int vecReserve(void** array)
{
    vecHeader* h = vecHead(*array);
    if (h->count < h->capacity)
        return 0;
    // Doubling a larger capacity would overflow int32_t.
    if (h->capacity > INT32_MAX / 2)
        return -1;
    const int32_t capacity = h->capacity * 2;
    vecHeader* bigger = static_cast<vecHeader*>(std::realloc(
        h, sizeof(vecHeader) + static_cast<size_t>(capacity) * static_cast<size_t>(h->elemSize)));
    // A failed realloc leaves the old block valid, so the caller's pointer still holds.
    if (bigger == nullptr)
        return -1;
    bigger->capacity = capacity;
    *array = bigger + 1;
    return 0;
}

int vecInsertAt(void** array, const void* source, int index)
{
    if (vecReserve(array) != 0)
        return -1;
    // Fetched after the reserve, since the block may have moved.
    vecHeader* h = vecHead(*array);
    if (index < 0 || index > h->count)
        return -1;
    const size_t size = static_cast<size_t>(h->elemSize);
    char* data = dataOf(h);
    // With 3 elements of 8 bytes and index 1, 16 bytes move from offset 8 to offset 16; at index
    // == count nothing moves.
    std::memmove(data + (static_cast<size_t>(index) + 1) * size, data + static_cast<size_t>(index) * size,
                 static_cast<size_t>(h->count - index) * size);
    std::memcpy(data + static_cast<size_t>(index) * size, source, size);
    return ++h->count;
}

int vecAppend(void** array, void* value)
{
    return vecInsertAt(array, &value, vecCount(*array));
}

int vecAppendCopy(void** array, const void* source)
{
    return vecInsertAt(array, source, vecCount(*array));
}

int vecRemoveAt(void* array, int index)
{
    vecHeader* h = vecHead(array);
    if (index < 0 || index >= h->count)
        return -1;
    const size_t size = static_cast<size_t>(h->elemSize);
    char* data = dataOf(h);
    // The ranges overlap, hence memmove; removing the last element moves 0 bytes.
    std::memmove(data + static_cast<size_t>(index) * size, data + (static_cast<size_t>(index) + 1) * size,
                 static_cast<size_t>(h->count - index - 1) * size);
    return --h->count;
}

int vecCount(void* array)
{
    return vecHead(array)->count;
}

void vecClear(void* array)
{
    vecHead(array)->count = 0;
}

int vecFree(void* array)
{
    if (array != nullptr)
        std::free(vecHead(array));
    return 0;
}
