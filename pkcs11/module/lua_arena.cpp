#include "pkcs11/module/lua_arena.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Under AddressSanitizer the arena's free space stays poisoned, so that a write past a block or
// into a freed one is still reported.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ARENA_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ARENA_POISON(address, size) ((void)(address), (void)(size))
#define ARENA_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace nexa {

namespace {

// Freed memory of the Lua state is wiped first: it may have held a PIN or a key.
void wipeAndFree(void* block, size_t size) {
    if (block)
        explicit_bzero(block, size);
    free(block);
}

}  // namespace

LuaArena::~LuaArena() {
    for (PageTail* tail = pages_; tail;) {
        PageTail* next = tail->next;
        ARENA_UNPOISON(tail->start, tail->size);
        wipeAndFree(tail->start, tail->size);
        tail = next;
    }
}

LuaArena::PageTail* LuaArena::addPage(unsigned char* start, size_t size) {
    auto* tail =
        reinterpret_cast<PageTail*>(start + ((size - sizeof(PageTail)) & ~(alignof(PageTail) - 1)));
    ARENA_UNPOISON(start, size);
    tail->start = start;
    tail->size = size;
    tail->next = pages_;
    pages_ = tail;
    return tail;
}

void* LuaArena::take(size_t size) {
    const size_t sizeClass = classOf(size);
    if (FreeBlock* block = free_[sizeClass]) {
        ARENA_UNPOISON(block, sizeof(FreeBlock));
        free_[sizeClass] = block->next;
        ARENA_UNPOISON(block, size);
        return block;
    }
    const size_t bytes = sizeClass * kGranule;
    if (size_t(end_ - cursor_) < bytes) {
        auto* page = static_cast<unsigned char*>(malloc(kPageSize));
        if (!page)
            return nullptr;
        cursor_ = page;
        end_ = reinterpret_cast<unsigned char*>(addPage(page, kPageSize));
        ARENA_POISON(cursor_, size_t(end_ - cursor_));
    }
    void* block = cursor_;
    cursor_ += bytes;
    ARENA_UNPOISON(block, size);
    return block;
}

void LuaArena::give(void* block, size_t size) {
    const size_t sizeClass = classOf(size);
    explicit_bzero(block, size);
    ARENA_UNPOISON(block, sizeof(FreeBlock));
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = free_[sizeClass];
    free_[sizeClass] = freed;
    ARENA_POISON(block, sizeClass * kGranule);
}

void* LuaArena::adopt(void* block, size_t oldSize, size_t newSize) {
    explicit_bzero(static_cast<unsigned char*>(block) + newSize, oldSize - newSize);
    addPage(static_cast<unsigned char*>(block), oldSize);
    return block;
}

void* LuaArena::Allocate(void* ud, void* block, size_t oldSize, size_t newSize) {
    auto* arena = static_cast<LuaArena*>(ud);
    const bool wasSmall = oldSize <= kLargest, small = newSize <= kLargest;
    if (newSize == 0) {
        if (block && wasSmall)
            arena->give(block, oldSize);
        else
            wipeAndFree(block, oldSize);
        return nullptr;
    }
    if (!block)
        return small ? arena->take(newSize) : malloc(newSize);
    if (wasSmall && small && classOf(oldSize) == classOf(newSize)) {
        if (newSize < oldSize)
            explicit_bzero(static_cast<unsigned char*>(block) + newSize, oldSize - newSize);
        ARENA_UNPOISON(block, newSize);
        return block;
    }
    void* moved = small ? arena->take(newSize) : malloc(newSize);
    if (!moved) {
        if (newSize > oldSize)
            return nullptr;
        // Shrinking must not fail: a small block stays where it is (it is larger than its new
        // class asks), and so does a malloc block that stays large (it is freed with free); a
        // malloc block that becomes small becomes a page of the arena.
        if (wasSmall)
            return block;
        if (!small) {
            explicit_bzero(static_cast<unsigned char*>(block) + newSize, oldSize - newSize);
            return block;
        }
        return arena->adopt(block, oldSize, newSize);
    }
    memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
    if (wasSmall)
        arena->give(block, oldSize);
    else
        wipeAndFree(block, oldSize);
    return moved;
}

namespace {

int panic(lua_State* L) {
    fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
            lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "no message");
    return 0;
}

}  // namespace

lua_State* NewArenaState() {
    auto* arena = new (std::nothrow) LuaArena;
    if (!arena)
        return nullptr;
    lua_State* L = lua_newstate(LuaArena::Allocate, arena);
    if (!L) {
        delete arena;
        return nullptr;
    }
    lua_atpanic(L, panic);
    return L;
}

void CloseArenaState(lua_State* L) {
    void* arena = nullptr;
    lua_getallocf(L, &arena);
    lua_close(L);
    delete static_cast<LuaArena*>(arena);
}

}  // namespace nexa
