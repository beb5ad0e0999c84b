// The program's allocation of the buffers of TLS connections: every
// allocation of more than 16 KiB and at most 17 KiB, made through C++'s new
// (the TLS stream's record buffers) or through the TLS library's own
// allocator (its BIO pairs and record buffers), takes a block of the
// program's BlockPool; everything else goes to malloc as always. So the
// memory those buffers held can go back to the system block by block once
// they are free (MemoryReturner), whatever else the heap holds.
//
// The sanitizer builds leave allocation to their own runtime, which must
// see every block to check it.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/blockpool.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KWQ_OWN_BLOCK_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KWQ_OWN_BLOCK_ALLOCATION 0
#endif
#endif
#ifndef KWQ_OWN_BLOCK_ALLOCATION
#define KWQ_OWN_BLOCK_ALLOCATION 1
#endif

#if KWQ_OWN_BLOCK_ALLOCATION

namespace {

// Room for 400,000 blocks (7 GiB of address space, no memory until used):
// more than the buffers of the tunnels the descriptors allow.
constexpr std::size_t kPoolBlocks = 400000;

// Made on the first allocation, before any static object of the program
// (which may allocate in its constructor), and never destroyed: blocks may
// be freed until the very end of the process.
kwq::BlockPool& pool() {
    static kwq::BlockPool* const instance = [] {
        alignas(kwq::BlockPool) static unsigned char storage[sizeof(kwq::BlockPool)];
        auto* made = new (storage) kwq::BlockPool(kPoolBlocks);
        kwq::BlockPool::setProgram(made);
        return made;
    }();
    return *instance;
}

void* allocate(std::size_t size) {
    if (kwq::BlockPool::serves(size))
        if (void* block = pool().allocate()) return block;
    return std::malloc(size == 0 ? 1 : size);
}

void release(void* p) {
    if (p == nullptr) return;
    kwq::BlockPool* const blocks = kwq::BlockPool::program();
    if (blocks != nullptr && blocks->owns(p)) {
        blocks->deallocate(p);
        return;
    }
    std::free(p);
}

void* mustAllocate(std::size_t size) {
    for (;;) {
        if (void* p = allocate(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

// The TLS library's allocator.
void* sslMalloc(std::size_t size, const char*, int) { return allocate(size); }

// A block that must grow beyond its size moves to malloc; anything else
// stays where it is.
void* sslRealloc(void* p, std::size_t size, const char*, int) {
    if (p == nullptr) return allocate(size);
    if (size == 0) {
        release(p);
        return nullptr;
    }
    kwq::BlockPool* const blocks = kwq::BlockPool::program();
    if (blocks == nullptr || !blocks->owns(p)) return std::realloc(p, size);
    if (size <= kwq::BlockPool::kBlockSize) return p;
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, kwq::BlockPool::kBlockSize);
    blocks->deallocate(p);
    return moved;
}

void sslFree(void* p, const char*, int) { release(p); }

// Before every static object of the program (the TLS library's
// initialisation among them allocates): the library takes its allocator
// only before its first allocation.
__attribute__((constructor(101))) void installAllocation() {
    pool();
    CRYPTO_set_mem_functions(&sslMalloc, &sslRealloc, &sslFree);
}

}  // namespace

void* operator new(std::size_t size) { return mustAllocate(size); }
void* operator new[](std::size_t size) { return mustAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
