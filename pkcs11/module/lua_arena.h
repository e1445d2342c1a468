// Lua states whose memory comes from an arena of their own. Blocks of up to 512 bytes (most of a
// Lua state: strings, tables, closures, small arrays) are cut from 32 KiB pages that the state
// owns and kept on free lists by size; larger blocks come from malloc, and blocks of 4 MiB and more
// (a downloaded body, a file's contents) are mappings of their own: they grow and shrink with
// mremap instead of being copied, and the last one freed is kept, wiped, for the next large block
// of about its size, so that a block made again and again costs no page fault per 4 KiB. A caller
// may hand over a large block it has filled, which the state takes as its next new block of that
// exact size: a downloaded body so becomes a Lua string in place. A state's churn so stays inside
// its own pages, which go back to the process heap whole when it closes: a host that starts and
// stops the module again and again does not see its heap fragment.
#pragma once

#include <lua.hpp>

#include <stddef.h>

namespace nexa {

class LuaArena {
public:
    LuaArena() = default;
    ~LuaArena();
    LuaArena(const LuaArena&) = delete;
    LuaArena& operator=(const LuaArena&) = delete;

    // The lua_Alloc function of a state whose user data is the arena. Shrinking never fails.
    static void* Allocate(void* arena, void* block, size_t oldSize, size_t newSize);

    // Takes over length bytes mapped at area, whose first sizeof(Mapping) bytes become its head and
    // whose block follows: given out as it is for the first new block of exactly blockSize bytes
    // (kMappedFrom or more) asked for, and for no other. One taken over before is settled first.
    void takeOver(void* area, size_t length, size_t blockSize);
    // Whether the block taken over was given out; one that was not goes back to the kernel.
    bool settle();
    // From now on a mapped block freed goes back to the kernel at once instead of being wiped and
    // kept: the state is closing.
    void closing() { closing_ = true; }

private:
    static constexpr size_t kGranule = 16;
    static constexpr size_t kLargest = 512;
    static constexpr size_t kPageSize = 32 * 1024;

public:
    // Blocks of this size and more are mappings of their own.
    static constexpr size_t kMappedFrom = size_t(4) << 20;

private:
    // Kept at the end of every page, so that the pages can be freed when the arena goes.
    struct PageTail {
        unsigned char* start;
        size_t size;
        PageTail* next;
    };
    struct FreeBlock {
        FreeBlock* next;
    };

    static size_t classOf(size_t size) { return (size + kGranule - 1) / kGranule; }
    void* take(size_t size);
    void give(void* block, size_t size);
    PageTail* addPage(unsigned char* start, size_t size);
    // A malloc block shrunk to a small size when no page could be had: it becomes a page whose
    // first block it is.
    void* adopt(void* block, size_t oldSize, size_t newSize);

    // Heads every mapped block; the block follows it. The arena lists its mappings, so that a
    // mapped block is known as one at any size (one that could not move when it shrank stays).
    struct alignas(16) Mapping {
        Mapping* next;
        size_t length;
    };

    // A new block from a mapping, or from malloc or the pages when small: null without memory.
    void* fresh(size_t size);
    // The kept mapping when it fits a block of length mapped bytes, else null (one that does not
    // fit goes back to the kernel); nothing is kept afterwards.
    Mapping* spareFor(size_t length);
    static Mapping* newMapping(size_t length);
    Mapping* mappingOf(void* block);
    void unlink(Mapping* mapping);
    void* map(size_t size);
    void* resizeMapped(Mapping* mapping, size_t oldSize, size_t newSize);
    void unmap(Mapping* mapping);
    void keep(Mapping* mapping, size_t size);

    FreeBlock* free_[kLargest / kGranule + 1] = {};
    PageTail* pages_ = nullptr;
    Mapping* mappings_ = nullptr;
    Mapping* spare_ = nullptr;
    Mapping* takenOver_ = nullptr;
    size_t takenOverSize_ = 0;
    bool takenOverOut_ = false;
    unsigned char* cursor_ = nullptr;
    unsigned char* end_ = nullptr;
    bool closing_ = false;
};

// A new Lua state over an arena of its own, with the usual panic message; null without memory.
lua_State* NewArenaState();
// Closes a state made by NewArenaState and frees its arena.
void CloseArenaState(lua_State* L);

}  // namespace nexa
