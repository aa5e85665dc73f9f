// vec: a growable array of pointer-sized elements whose header (capacity,
// count, element size) sits just before the data; callers hold the data
// address. Capacity starts at 10 and doubles. Kernel request results and
// request chunks are vecs. Not locked; failures show in the results.
#pragma once
#include <cstdint>

struct vecHeader {
    int32_t capacity;
    int32_t count;
    int32_t elemSize;
    int32_t pad;  // keeps the data aligned for pointers
};

// The header of an array.
inline vecHeader* vecHead(void* array)
{
    return static_cast<vecHeader*>(array) - 1;
}

// A new array of capacity 10; null when out of memory or when `elemSize` is not
// the size of a pointer (the only element size this library stores).
void* vecCreate(int elemSize);
// Makes room for one more element: doubles the block when full. 0, or -1 (the
// array unchanged) when the larger block cannot be had.
int vecReserve(void** array);
// Copies the element at `source` to `index` (0 .. count), moving the elements
// from there up; returns the new count, -1 for a bad index or no memory. The
// array may move: *array is updated.
int vecInsertAt(void** array, const void* source, int index);
// Appends the pointer value itself / a copy of the element at `source`.
int vecAppend(void** array, void* value);
int vecAppendCopy(void** array, const void* source);
// Removes the element at `index`; the new count, or -1 for a bad index.
int vecRemoveAt(void* array, int index);
int vecCount(void* array);
void vecClear(void* array);
// Frees the block (null allowed); returns 0.
int vecFree(void* array);
