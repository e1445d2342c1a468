-- A program for the module's tests, loaded through P11_MAINLUA: it runs the module's compiled
-- program (P11_LUAC) with the global _etokens taken from TOKEN_ETOKENS (when set). Once the first
-- slot's token information was asked, it runs the Lua chunks of the file TOKEN_CASES (one a line)
-- with the global `token` the token of that slot (nil without one). The results of each chunk go
-- to TOKEN_RESULTS as one line: its values joined by commas, a table as {its array part}, an
-- error as "error: <message>".

_etokens = os.getenv("TOKEN_ETOKENS")
assert(loadfile(os.getenv("P11_LUAC")))()

local function show(value)
    if type(value) ~= "table" then
        return tostring(value)
    end
    local parts = {}
    for i, v in ipairs(value) do
        parts[i] = show(v)
    end
    return "{" .. table.concat(parts, ",") .. "}"
end

local function pack(...)
    return {n = select("#", ...), ...}
end

local function run(chunk)
    local results = pack(pcall(assert(loadstring(chunk, "=case"))))
    if not results[1] then
        return "error: " .. tostring(results[2])
    end
    local parts = {}
    for i = 2, results.n do
        parts[#parts + 1] = show(results[i])
    end
    return table.concat(parts, ",")
end

local function run_cases(slot)
    token = slot.token
    if not os.getenv("TOKEN_RESULTS") then
        return
    end
    local out = assert(io.open(os.getenv("TOKEN_RESULTS"), "w"))
    for chunk in io.lines(os.getenv("TOKEN_CASES")) do
        out:write(run(chunk), "\n")
    end
    out:close()
end

-- The cases run after the first slot's first token information.
local driver = require("slot-pcsc")
local initialize = driver.initialize

function driver:initialize(...)
    local rv = initialize(self, ...)
    local first = self.slots[1]
    local slot_mt = first and getmetatable(first).__index
    if slot_mt and not slot_mt.cases_hooked then
        local get_token_info = slot_mt.get_token_info
        slot_mt.cases_hooked = true
        function slot_mt:get_token_info(...)
            local results = pack(get_token_info(self, ...))
            if self == first and not first.cases_run then
                first.cases_run = true
                run_cases(first)
            end
            return unpack(results, 1, results.n)
        end
    end
    return rv
end
