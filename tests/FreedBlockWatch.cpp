/*
 * Replaces the global operator new and delete so tests can watch the heap. While a
 * TFreedBlockWatch is alive, every released block is searched over its usable size for the watched
 * bytes, and each match is counted. While a TLargestBlockWatch is alive, the largest requested
 * size is kept. Each watch arms and disarms shared atomics, and only one of each kind may be alive
 * at a time.
 */
#include "FreedBlockWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Plain storage: the hooks below must not allocate.
char gNeedle[256];
std::size_t gNeedleSize = 0;
std::atomic<bool> gArmed{false};
std::atomic<int> gHits{0};
std::atomic<bool> gSizing{false};
std::atomic<std::size_t> gLargest{0};

// The compare-exchange loop only raises the maximum: with 64 stored, a request of 100 stores 100,
// and a request of 32 changes nothing.
void* Allocate(std::size_t size)
{
    if (gSizing.load(std::memory_order_acquire)) {
        std::size_t seen = gLargest.load(std::memory_order_relaxed);
        while (size > seen && !gLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {}
    }
    // A zero-size request asks malloc for 1 byte, so a null result always means failure and raises
    // bad_alloc.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void Release(void* p) noexcept
{
    if (!p) return;
    // The usable size: the block as asked for, and with glibc's malloc possibly some bytes more.
    if (gArmed.load(std::memory_order_acquire) && ::memmem(p, ::malloc_usable_size(p), gNeedle, gNeedleSize))
        gHits.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The library's nothrow forms (std::stable_sort's buffer) would come from its own operator new and reach the
// free below: they are replaced too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Goes through the single-object nothrow form, so array requests also return null instead of
// raising.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace testsupport {

TFreedBlockWatch::TFreedBlockWatch(std::string_view needle)
{
    // The watched bytes must fit gNeedle, and a second watch raises while one is armed, because
    // all watches share the one global needle.
    if (needle.empty() || needle.size() > sizeof gNeedle || gArmed.load())
        throw std::logic_error("TFreedBlockWatch: 1 to 256 bytes, one watch at a time");
    std::memcpy(gNeedle, needle.data(), needle.size());
    gNeedleSize = needle.size();
    gHits.store(0);
    gArmed.store(true, std::memory_order_release);
}

TFreedBlockWatch::~TFreedBlockWatch()
{
    gArmed.store(false, std::memory_order_release);
    // Disarms before clearing, so no release reads a half-cleared needle.
    std::memset(gNeedle, 0, sizeof gNeedle);
}

int TFreedBlockWatch::Hits() const { return gHits.load(); }

TLargestBlockWatch::TLargestBlockWatch()
{
    if (gSizing.load()) throw std::logic_error("TLargestBlockWatch: one watch at a time");
    gLargest.store(0);
    gSizing.store(true, std::memory_order_release);
}

TLargestBlockWatch::~TLargestBlockWatch() { gSizing.store(false, std::memory_order_release); }

std::size_t TLargestBlockWatch::Largest() const { return gLargest.load(); }

} // namespace testsupport
