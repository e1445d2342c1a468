/*
 * Supplies the memory of a Lua state and wipes freed blocks that stay in the process. Allocate
 * sorts requests by size: small ones are cut from pages and recycled through one free list per
 * size class, middle ones come from malloc, and large ones get a mapping of their own that can
 * grow by remapping. One freed mapping is kept for reuse, and a mapping filled elsewhere can be
 * handed in and claimed by the next matching request. NewArenaState ties an arena to a state, and
 * CloseArenaState must be used to end both, in the right order.
 */
#include "pkcs11/module/lua_arena.h"

#include "pkcs11/bindings/lua_userdata.h"
#include "primitives/large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
// The casts keep the arguments used, so builds without the sanitizer give no warnings about them.
#define ARENA_POISON(address, size) ((void)(address), (void)(size))
#define ARENA_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace nexa {

namespace {

// Freed memory of the Lua state is wiped first: it may have held a PIN or a key.
void wipeAndFree(void* block, size_t size) {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    if (block)
        explicit_bzero(block, size);
    free(block);
}

// Rounds up to whole pages, which works because page sizes are powers of two: with 4096, a size of
// 5000 becomes 8192. Callers limit the size first so that the sum cannot wrap.
size_t mappedLength(size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (size + page - 1) & ~(page - 1);
}

}  // namespace

// Middle-sized malloc blocks are on no list here, so the Lua state must already have returned
// them.
LuaArena::~LuaArena() {
    settle();
    while (mappings_)
        unmap(mappings_);
    if (spare_)
        munmap(spare_, spare_->length);
    for (PageTail* tail = pages_; tail;) {
        // The tail lies inside the page it describes, so the link is read before the page is
        // freed.
        PageTail* next = tail->next;
        ARENA_UNPOISON(tail->start, tail->size);
        wipeAndFree(tail->start, tail->size);
        tail = next;
    }
}

// Records the area in a tail placed at its end, at the last aligned offset that fits. If the tail
// takes 24 bytes aligned to 8, an area of 1001 bytes has it at offset 976.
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
        // The link must be readable before it can be followed. Afterwards only the requested size
        // is opened, so a write into the rounding space behind it is still reported.
        ARENA_UNPOISON(block, sizeof(FreeBlock));
        free_[sizeClass] = block->next;
        ARENA_UNPOISON(block, size);
        return block;
    }
    const size_t bytes = sizeClass * kGranule;
    // What is left of the old page is not used again; it is released with the page in the
    // destructor.
    if (size_t(end_ - cursor_) < bytes) {
        auto* page = static_cast<unsigned char*>(malloc(kPageSize));
        if (!page)
            return nullptr;
        cursor_ = page;
        // The page's usable part ends where its tail begins, so blocks cannot overwrite the
        // record.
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
    // Wiping comes before the link is stored, because the link occupies the block's first bytes.
    explicit_bzero(block, size);
    ARENA_UNPOISON(block, sizeof(FreeBlock));
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = free_[sizeClass];
    free_[sizeClass] = freed;
    ARENA_POISON(block, sizeClass * kGranule);
}

void* LuaArena::fresh(size_t size) {
    if (size <= kLargest)
        return take(size);
    return size >= kMappedFrom ? map(size) : malloc(size);
}

// Mapped blocks are recognised by address and not by size, because a shrink that found no other
// memory can leave a small block in its mapping.
LuaArena::Mapping* LuaArena::mappingOf(void* block) {
    for (Mapping* mapping = mappings_; mapping; mapping = mapping->next)
        if (mapping + 1 == block)
            return mapping;
    return nullptr;
}

// Walks the links themselves, so the first entry needs no special case. A mapping that is not
// listed changes nothing.
void LuaArena::unlink(Mapping* mapping) {
    for (Mapping** link = &mappings_; *link; link = &(*link)->next)
        if (*link == mapping) {
            *link = mapping->next;
            return;
        }
}

// Pages leaving the process with munmap or mremap are not wiped: the kernel clears them before
// any other use, and nothing of them stays readable here.
LuaArena::Mapping* LuaArena::spareFor(size_t length) {
    Mapping* mapping = spare_;
    spare_ = nullptr;
    // The spare is used only if it is large enough and at most a sixteenth too long: for 160
    // pages, one of 160 to 170 serves, and one of 171 is given back.
    if (mapping && (mapping->length < length || mapping->length - length > length / 16)) {
        munmap(mapping, mapping->length);
        mapping = nullptr;
    }
    return mapping;
}

LuaArena::Mapping* LuaArena::newMapping(size_t length) {
    void* area = primitives::mapLargeAnonymous(length, false);
    if (!area)
        return nullptr;
    auto* mapping = static_cast<Mapping*>(area);
    mapping->length = length;
    return mapping;
}

void* LuaArena::map(size_t size) {
    // Leaves room for the header and the rounding to be added without overflow.
    if (size > SIZE_MAX / 2)
        return nullptr;
    const size_t length = mappedLength(size + sizeof(Mapping));
    Mapping* mapping = spareFor(length);
    if (!mapping)
        mapping = newMapping(length);
    if (!mapping)
        return nullptr;
    mapping->next = mappings_;
    mappings_ = mapping;
    // The block starts directly behind its header, which is how mappingOf finds it again.
    return mapping + 1;
}

// Takes ownership of a mapping whose first bytes are reserved for the header written here. It
// waits, outside the list of mappings, until Allocate hands it out or settle releases it.
void LuaArena::takeOver(void* area, size_t length, size_t blockSize) {
    // The code that prepares such mappings has its own constants for the header size and the
    // threshold; building fails if the two sides drift apart.
    static_assert(lua::kLargeBlockHead == sizeof(Mapping) && lua::kLargeBlockFrom == kMappedFrom);
    settle();
    auto* mapping = static_cast<Mapping*>(area);
    mapping->next = nullptr;
    mapping->length = length;
    takenOver_ = mapping;
    takenOverSize_ = blockSize;
}

// Ends an offer and tells whether Lua claimed the block. A claimed mapping is already on the list
// and belongs to the state, so only an unclaimed one is unmapped.
bool LuaArena::settle() {
    const bool taken = takenOverOut_;
    if (takenOver_ && !taken)
        munmap(takenOver_, takenOver_->length);
    takenOver_ = nullptr;
    takenOverSize_ = 0;
    takenOverOut_ = false;
    return taken;
}

void* LuaArena::resizeMapped(Mapping* mapping, size_t oldSize, size_t newSize) {
    if (newSize == 0) {
        keep(mapping, oldSize);
        return nullptr;
    }
    if (newSize < kMappedFrom) {
        if (void* moved = fresh(newSize)) {
            memcpy(moved, mapping + 1, oldSize < newSize ? oldSize : newSize);
            unmap(mapping);
            return moved;
        }
        // Shrinking never fails: the block stays in its mapping.
        if (newSize + sizeof(Mapping) > mapping->length)
            return nullptr;
        // After a failed move the block may be smaller than its mapping and now be growing, so
        // there is a tail to wipe only in a real shrink.
        if (newSize < oldSize)
            explicit_bzero(reinterpret_cast<unsigned char*>(mapping + 1) + newSize,
                           oldSize - newSize);
        return mapping + 1;
    }
    if (newSize > SIZE_MAX / 2)
        return nullptr;
    const size_t length = mappedLength(newSize + sizeof(Mapping));
    if (newSize < oldSize) {
        auto* block = reinterpret_cast<unsigned char*>(mapping + 1);
        // Wipes just the part that stays mapped; pages beyond the new length leave with mremap.
        explicit_bzero(block + newSize, std::min(oldSize, length - sizeof(Mapping)) - newSize);
    }
    if (length == mapping->length)
        return mapping + 1;
    // The mapping may move, which would leave its neighbour's link pointing at the old address. It
    // is taken off the list first and put back in front, whether or not mremap succeeds.
    unlink(mapping);
    const size_t before = mapping->length;
    void* moved = mremap(mapping, before, length, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
        mapping = static_cast<Mapping*>(moved);
        mapping->length = length;
    }
    mapping->next = mappings_;
    mappings_ = mapping;
    if (moved != MAP_FAILED)
        return mapping + 1;
    // When growth fails, the old block is still whole and listed, as Lua expects after a null
    // result.
    if (newSize > oldSize)
        return nullptr;
    // A shrink that could not give its pages back stays whole, its tail wiped.
    auto* block = reinterpret_cast<unsigned char*>(mapping + 1);
    explicit_bzero(block + newSize, oldSize - newSize);
    return block;
}

void LuaArena::unmap(Mapping* mapping) {
    unlink(mapping);
    munmap(mapping, mapping->length);
}

// A freed mapping is wiped and kept for the next large block of about its size, whose pages are
// then in place already; the one kept before goes back to the kernel. While the state closes no
// block follows: the mapping goes back at once, unwiped like every page that leaves.
void LuaArena::keep(Mapping* mapping, size_t size) {
    if (closing_) {
        unmap(mapping);
        return;
    }
    unlink(mapping);
    explicit_bzero(mapping + 1, size);
    if (spare_)
        munmap(spare_, spare_->length);
    spare_ = mapping;
}

// Turns a malloc block into an arena page with the shrunken block at its start. The rest is wiped
// before addPage writes the tail there. From then on the block is recycled by size class, and the
// memory itself is freed by the destructor.
void* LuaArena::adopt(void* block, size_t oldSize, size_t newSize) {
    explicit_bzero(static_cast<unsigned char*>(block) + newSize, oldSize - newSize);
    addPage(static_cast<unsigned char*>(block), oldSize);
    return block;
}

void* LuaArena::Allocate(void* ud, void* block, size_t oldSize, size_t newSize) {
    auto* arena = static_cast<LuaArena*>(ud);
    // The first new block of exactly the announced size receives the prepared mapping. It joins
    // the list, so later resizes and the final free treat it like other mappings.
    if (!block && arena->takenOver_ && !arena->takenOverOut_ && newSize == arena->takenOverSize_) {
        Mapping* mapping = arena->takenOver_;
        arena->takenOverOut_ = true;
        mapping->next = arena->mappings_;
        arena->mappings_ = mapping;
        return mapping + 1;
    }
    // Must come before the decisions by size, since a small size does not prove that a block lies
    // in an arena page.
    if (block && arena->mappings_)
        if (Mapping* mapping = arena->mappingOf(block))
            return arena->resizeMapped(mapping, oldSize, newSize);
    const bool wasSmall = oldSize <= kLargest, small = newSize <= kLargest;
    if (newSize == 0) {
        if (block && wasSmall)
            arena->give(block, oldSize);
        else
            wipeAndFree(block, oldSize);
        return nullptr;
    }
    if (!block)
        return arena->fresh(newSize);
    // Blocks are cut to the full size of their class, so growing within it needs no move.
    if (wasSmall && small && classOf(oldSize) == classOf(newSize)) {
        if (newSize < oldSize)
            explicit_bzero(static_cast<unsigned char*>(block) + newSize, oldSize - newSize);
        ARENA_UNPOISON(block, newSize);
        return block;
    }
    void* moved = arena->fresh(newSize);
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

// Lua calls this for an error outside a protected call and ends the process when it returns. The
// type is checked because an error value need not be a string.
int panic(lua_State* L) {
    fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
            lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "no message");
    return 0;
}

// Reads back the pointer given to lua_newstate. The cast is unchecked, so the state must come from
// NewArenaState.
LuaArena* arenaOf(lua_State* L) {
    void* arena = nullptr;
    lua_getallocf(L, &arena);
    return static_cast<LuaArena*>(arena);
}

void adoptLarge(lua_State* L, void* mapping, size_t length, size_t blockSize) {
    arenaOf(L)->takeOver(mapping, length, blockSize);
}

bool settleLarge(lua_State* L) {
    return arenaOf(L)->settle();
}

constexpr nexa::lua::LargeBlocks kLargeBlocks = {adoptLarge, settleLarge};

// Has the form of a C function for Lua so that lua_cpcall can run it and turn an error, such as
// lack of memory, into a return code.
int offerLargeBlocks(lua_State* L) {
    nexa::lua::OfferLargeBlocks(L, &kLargeBlocks);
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
    if (lua_cpcall(L, offerLargeBlocks, nullptr) != 0) {
        CloseArenaState(L);
        return nullptr;
    }
    return L;
}

// The arena is fetched first because the state is gone after lua_close. Setting the closing mark
// beforehand stops freed mappings from being kept, and the arena is deleted last because lua_close
// frees its blocks through it.
void CloseArenaState(lua_State* L) {
    LuaArena* arena = arenaOf(L);
    arena->closing();
    lua_close(L);
    delete arena;
}

}  // namespace nexa
