// Reading files whose code the module's program may run.
#pragma once

struct lua_State;

// modules.read_owned_file(path) -> the file's bytes, or nil and a reason. Only a regular file,
// not reached through a symbolic link, owned by root or by the user running the module and not
// writable by group or others is read; the checks are made on the open file.
int luaReadOwnedFile(lua_State* L);
