-- The program's module loader. Every module of the program is entered in the loaded-modules table
-- under its name as a marker that carries the module's body; the first require of the name runs
-- the body and keeps its result. Names the program does not define go to the interpreter's own
-- require, which also finds the modules entered in package.preload.

_LOADED = package.loaded

local TOBELOADED = "__TOBELOADED__"
local interpreter_require = require
_LOADED["__interpreter_require"] = interpreter_require

-- Enters the body of a program module under its name, over whatever a library left there.
function define_module(name, body)
    _LOADED[name] = {magic = TOBELOADED, loadfn = body}
end

function require(name)
    local entry = _LOADED[name]
    if entry == nil then
        return interpreter_require(name)
    end
    if type(entry) == "table" and entry.magic == TOBELOADED and type(entry.loadfn) == "function" then
        local result = entry.loadfn(name)
        if result == false then
            return false
        end
        if result == nil then
            result = true
        end
        _LOADED[name] = result
        return result
    end
    return entry
end
