// A counting allocator for the benchmarks that report heap blocks: in builds
// without the sanitizers it replaces malloc, calloc and realloc with calls that
// count each block taken and pass it to the C library's allocator. Include it
// in exactly one source of a benchmark program; `allocCount` is the count and
// `kCounting` says whether it counts (the sanitizer build counts nothing).
#pragma once
#include <atomic>
#include <cstddef>

namespace {

std::atomic<long> allocCount{0};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* malloc(size_t n) noexcept
{
    allocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) noexcept
{
    allocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) noexcept
{
    allocCount.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) noexcept
{
    __libc_free(p);
}
}
constexpr bool kCounting = true;
#else
constexpr bool kCounting = false;
#endif
