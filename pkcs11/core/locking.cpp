/*
 * Keeps lock routines in a fixed table of atomic pointers, where null marks an empty slot. Changes
 * to the table are serialised by a mutex, while calls read it without one, so a routine may itself
 * use the registry without deadlock.
 */
#include "pkcs11/core/locking.h"

#include <atomic>
#include <mutex>

namespace {

constexpr int kSlots = 10;
std::atomic<locking_routine> g_routines[kSlots];
std::mutex g_registerMutex;

}  // namespace

extern "C" {

int locking_register(locking_routine routine) {
    std::lock_guard<std::mutex> lock(g_registerMutex);
    for (int slot = 0; slot < kSlots; ++slot) {
        const locking_routine current = g_routines[slot].load();
        if (current == routine)
            return slot;
        if (current == nullptr) {
            g_routines[slot].store(routine);
            return slot;
        }
    }
    return -1;
}

int locking_unregister(int slot) {
    if (slot < 0 || slot >= kSlots)
        return -1;
    std::lock_guard<std::mutex> lock(g_registerMutex);
    g_routines[slot].store(nullptr);
    return slot;
}

int locking_call(int slot, int flag) {
    if (slot < 0 || slot >= kSlots)
        return -1;
    // Loaded once, so that another thread emptying the slot after the test cannot make this call
    // go through null.
    const locking_routine routine = g_routines[slot].load();
    if (routine == nullptr)
        return -1;
    routine(flag);
    return slot;
}

}  // extern "C"
