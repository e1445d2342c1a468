// Registry of lock routines through which the C bindings release the module's global lock
// around blocking calls (1 = take the lock, 0 = release it).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*locking_routine)(int flag);

/* Slot 0..9 of the routine (the slot it already has, or the first empty one); -1 when full. */
int locking_register(locking_routine routine);
/* Empties the slot; returns it, or -1 for a number outside 0..9. */
int locking_unregister(int slot);
/* Calls the slot's routine with flag; returns the slot, or -1 for a bad or empty slot. */
int locking_call(int slot, int flag);

#ifdef __cplusplus
}
#endif
