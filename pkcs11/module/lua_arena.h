// Lua states whose memory comes from an arena of their own. Blocks of up to 512 bytes (most of a
// Lua state: strings, tables, closures, small arrays) are cut from 32 KiB pages that the state
// owns and kept on free lists by size; larger blocks come from malloc. A state's churn so stays
// inside its own pages, which go back to the process heap whole when it closes: a host that
// starts and stops the module again and again does not see its heap fragment.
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

private:
    static constexpr size_t kGranule = 16;
    static constexpr size_t kLargest = 512;
    static constexpr size_t kPageSize = 32 * 1024;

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

    FreeBlock* free_[kLargest / kGranule + 1] = {};
    PageTail* pages_ = nullptr;
    unsigned char* cursor_ = nullptr;
    unsigned char* end_ = nullptr;
};

// A new Lua state over an arena of its own, with the usual panic message; null without memory.
lua_State* NewArenaState();
// Closes a state made by NewArenaState and frees its arena.
void CloseArenaState(lua_State* L);

}  // namespace nexa
