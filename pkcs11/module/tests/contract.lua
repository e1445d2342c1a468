-- A stand-in for the module's Lua engine, loaded through P11_MAINLUA by the tests of the PKCS#11
-- front end. It answers every function of the table C with plausible values and records what it
-- receives, one line per call, in the file named by P11_TEST_RECORD:
--   <Name> <argument> <argument> ...
-- with numbers in decimal, booleans and nil as words, strings as s:<hex>, flag words as f:<hex>,
-- mechanisms as m:<type>:s:<hex parameter> and templates as t:<count>,<type>=<length>=<hex value>...
--
-- A test changes the answers through the global table TEST, set by gStartCode or by the Lua text
-- in P11_TEST_SCRIPT before the engine loads:
--   TEST.once[name]    answers the next call of C[name] instead, once
--   TEST.answers[name] answers every call of C[name] instead
--   TEST.patch[name]   answers the next call of C[name] with its usual table, these fields replaced
--   TEST.setup()       runs after C is built (it may replace C itself)
--   TEST.eventAfter, TEST.eventSlot: GetSlotEvent reports slot eventSlot after eventAfter polls

local recordPath = os.getenv("P11_TEST_RECORD")
local flagsMeta = getmetatable(bin.flags(0))

local function hex(s)
    return (string.gsub(s, ".", function(c) return string.format("%02x", string.byte(c)) end))
end

local function encode(v)
    local kind = type(v)
    if kind == "number" then
        if v == math.floor(v) and math.abs(v) < 2^53 then return string.format("%.0f", v) end
        return string.format("%.17g", v)
    elseif kind == "string" then
        return "s:" .. hex(v)
    elseif kind == "table" then
        return "m:" .. encode(v.mechanism) .. ":" .. encode(v.parameter)
    elseif kind == "userdata" then
        if getmetatable(v) == flagsMeta then return "f:" .. v.ashex end
        local parts = {"t:" .. v:getcount()}
        for i = 1, v:getcount() do
            local a = v[i]
            parts[#parts + 1] = string.format("%.0f=%.0f=%s", a.type, a.value_len,
                                              a.value and hex(a.value) or "nil")
        end
        return table.concat(parts, ",")
    end
    return tostring(v)
end

local function record(name, ...)
    if not recordPath then return end
    local parts = {name}
    for i = 1, select("#", ...) do parts[#parts + 1] = encode((select(i, ...))) end
    local file = assert(io.open(recordPath, "a"))
    file:write(table.concat(parts, " "), "\n")
    file:close()
end

local script = os.getenv("P11_TEST_SCRIPT")
if script then assert(loadstring(script, "=P11_TEST_SCRIPT"))() end

-- The library p11 registered itself as loaded; the engine module of the same name takes its place.
package.loaded["p11"] = nil

package.preload["p11"] = function()
    TEST = TEST or {}
    C = {}

    local unavailable = CK.UNAVAILABLE_INFORMATION
    local slots = {
        [0] = {
            info = {slotDescription = "Contract reader A", manufacturerID = "nexafil srl",
                    flags = CKF.TOKEN_PRESENT + CKF.REMOVABLE_DEVICE + CKF.HW_SLOT,
                    hardwareVersion = {major = 1, minor = 2}, firmwareVersion = {major = 3, minor = 4}},
            token = {label = "Contract token with a long label", manufacturerID = "nexafil srl",
                     model = "contract", serialNumber = "0123456789ABCDEF",
                     flags = CKF.RNG + CKF.LOGIN_REQUIRED + CKF.USER_PIN_INITIALIZED + CKF.TOKEN_INITIALIZED,
                     ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = unavailable,
                     ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = unavailable,
                     ulMaxPinLen = 8, ulMinPinLen = 4,
                     ulTotalPublicMemory = unavailable, ulFreePublicMemory = unavailable,
                     ulTotalPrivateMemory = unavailable, ulFreePrivateMemory = unavailable,
                     hardwareVersion = {major = 5, minor = 6}, firmwareVersion = {major = 7, minor = 8},
                     utcTime = ""},
        },
        [1] = {
            info = {slotDescription = "Contract reader B", manufacturerID = "nexafil srl",
                    flags = CKF.REMOVABLE_DEVICE + CKF.HW_SLOT,
                    hardwareVersion = {major = 1, minor = 2}, firmwareVersion = {major = 3, minor = 4}},
        },
    }
    local objects = {
        [1001] = {size = 1234, attributes = {[CKA.CLASS] = eCK.ULONG(CKO.CERTIFICATE),
                                             [CKA.LABEL] = "Contract certificate", [CKA.ID] = "\1\2"}},
        [1002] = {size = -1, attributes = {[CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY), [CKA.ID] = "\1\2"}},
    }
    local sessions, nextSession = {}, 3001
    local polls = 0

    local function session(h)
        local s = sessions[h]
        if not s then return CKR.SESSION_HANDLE_INVALID end
        return CKR.OK, s
    end

    function C.Initialize() record("Lock", global_lock_id) return CKR.OK end
    function C.Finalize() return CKR.OK end

    function C.GetInfo()
        return CKR.OK, {cryptokiVersion = {major = 2, minor = 20}, manufacturerID = "nexafil srl",
                        flags = bin.flags(0), libraryDescription = "contract program",
                        libraryVersion = {major = 1, minor = 1}}
    end

    function C.GetSlotList(tokenPresent, onlyCount)
        local ids = tokenPresent and {0} or {0, 1}
        if onlyCount then return CKR.OK, #ids end
        return CKR.OK, ids
    end

    function C.GetSlotInfo(slotID)
        local slot = slots[slotID]
        if not slot then return CKR.SLOT_ID_INVALID end
        return CKR.OK, slot.info
    end

    function C.GetTokenInfo(slotID)
        local slot = slots[slotID]
        if not slot then return CKR.SLOT_ID_INVALID end
        if not slot.token then return CKR.TOKEN_NOT_PRESENT end
        return CKR.OK, slot.token
    end

    function C.GetMechanismInfo(slotID, mechanism)
        if not slots[slotID] then return CKR.SLOT_ID_INVALID end
        return CKR.OK, {ulMinKeySize = 1024, ulMaxKeySize = 2048, flags = CKF.SIGN + CKF.HW}
    end

    function C.OpenSession(slotID, flags)
        local slot = slots[slotID]
        if not slot then return CKR.SLOT_ID_INVALID end
        if not slot.token then return CKR.TOKEN_NOT_PRESENT end
        local h = nextSession
        nextSession = nextSession + 1
        local state = flags[CKF.RW_SESSION] and CKS.RW_PUBLIC_SESSION or CKS.RO_PUBLIC_SESSION
        sessions[h] = {slotID = slotID, state = state, flags = flags, ulDeviceError = 0}
        return CKR.OK, h
    end

    function C.CloseSession(h)
        if not sessions[h] then return CKR.SESSION_HANDLE_INVALID end
        sessions[h] = nil
        return CKR.OK
    end

    function C.CloseAllSessions(slotID)
        for h, s in pairs(sessions) do
            if s.slotID == slotID then sessions[h] = nil end
        end
        return CKR.OK
    end

    -- ulDeviceError tells how many times GetSlotEvent was polled.
    function C.GetSessionInfo(h)
        local rv, s = session(h)
        if rv ~= CKR.OK then return rv end
        s.ulDeviceError = polls
        return CKR.OK, s
    end

    function C.Login(h, userType, pin)
        local rv, s = session(h)
        if rv ~= CKR.OK then return rv end
        if pin == "0000" then return CKR.PIN_INCORRECT end
        s.state = s.flags[CKF.RW_SESSION] and CKS.RW_USER_FUNCTIONS or CKS.RO_USER_FUNCTIONS
        return CKR.OK
    end

    function C.Logout(h)
        local rv, s = session(h)
        if rv ~= CKR.OK then return rv end
        s.state = s.flags[CKF.RW_SESSION] and CKS.RW_PUBLIC_SESSION or CKS.RO_PUBLIC_SESSION
        return CKR.OK
    end

    function C.SetPIN(h) return (session(h)) end
    function C.InitPIN(h) return (session(h)) end

    function C.CreateObject(h, template)
        local rv = session(h)
        if rv ~= CKR.OK then return rv end
        return CKR.OK, 1003
    end

    function C.DestroyObject(h) return (session(h)) end

    function C.GetObjectSize(h, object)
        local rv = session(h)
        if rv ~= CKR.OK then return rv end
        if not objects[object] then return CKR.OBJECT_HANDLE_INVALID end
        return CKR.OK, objects[object].size
    end

    -- Lengths for attributes without a buffer, values into buffers that hold them.
    function C.GetAttributeValue(h, object, template)
        local rv = session(h)
        if rv ~= CKR.OK then return rv end
        if not objects[object] then return CKR.OBJECT_HANDLE_INVALID end
        for i = 1, template:getcount() do
            local a = template[i]
            local value = objects[object].attributes[a.type]
            if value == nil then
                a.value_len = -1
                rv = CKR.ATTRIBUTE_TYPE_INVALID
            elseif a.value == nil then
                a.value_len = #value
            elseif a.value_len < #value then
                a.value_len = -1
                rv = CKR.BUFFER_TOO_SMALL
            else
                a.value = value
            end
        end
        return rv
    end

    function C.SetAttributeValue(h, object, template)
        return (session(h))
    end

    function C.FindObjectsInit(h, template)
        local rv, s = session(h)
        if rv ~= CKR.OK then return rv end
        s.found = {1001, 1002}
        return CKR.OK
    end

    function C.FindObjects(h, max)
        local rv, s = session(h)
        if rv ~= CKR.OK then return rv end
        if not s.found then return CKR.OPERATION_NOT_INITIALIZED end
        local out = {}
        while #out < max and #s.found > 0 do out[#out + 1] = table.remove(s.found, 1) end
        return CKR.OK, out
    end

    function C.FindObjectsFinal(h)
        local rv, s = session(h)
        if rv ~= CKR.OK then return rv end
        s.found = nil
        return CKR.OK
    end

    -- Operations keep their state until the caller has had the whole result: the space is never
    -- compared with the result, so a short buffer is the host's to report.
    local function begin(kind)
        return function(h)
            local rv, s = session(h)
            if rv ~= CKR.OK then return rv end
            s[kind] = {input = ""}
            return CKR.OK
        end
    end
    local function update(kind)
        return function(h, part)
            local rv, s = session(h)
            if rv ~= CKR.OK then return rv end
            if not s[kind] then return CKR.OPERATION_NOT_INITIALIZED end
            s[kind].input = s[kind].input .. part
            return CKR.OK
        end
    end
    local function result(kind, s, output, space)
        if space == nil then return CKR.OK, #output end
        if space >= #output then s[kind] = nil end
        return CKR.OK, output
    end
    local function single(kind, prefix)
        return function(h, data, space)
            local rv, s = session(h)
            if rv ~= CKR.OK then return rv end
            if not s[kind] then return CKR.OPERATION_NOT_INITIALIZED end
            return result(kind, s, prefix .. data, space)
        end
    end
    local function final(kind, prefix)
        return function(h, space)
            local rv, s = session(h)
            if rv ~= CKR.OK then return rv end
            if not s[kind] then return CKR.OPERATION_NOT_INITIALIZED end
            return result(kind, s, prefix .. s[kind].input, space)
        end
    end

    C.SignInit = begin("sign")
    C.Sign = single("sign", "signature of ")
    C.SignUpdate = update("sign")
    C.SignFinal = final("sign", "signature of ")
    C.DecryptInit = begin("decrypt")
    C.Decrypt = single("decrypt", "plain text of ")
    C.DigestInit = begin("digest")
    C.Digest = single("digest", "digest of ")
    C.DigestUpdate = update("digest")
    C.DigestFinal = final("digest", "digest of ")

    function C.GenerateKeyPair(h, mechanism, public, private)
        local rv = session(h)
        if rv ~= CKR.OK then return rv end
        return CKR.OK, 1101, 1102
    end

    function C.GetSlotEvent()
        polls = polls + 1
        if TEST.eventAfter and polls > TEST.eventAfter then return CKR.OK, TEST.eventSlot end
        return CKR.NO_EVENT
    end

    for name, answer in pairs(TEST.answers or {}) do C[name] = answer end
    for name, answer in pairs(TEST.once or {}) do
        local usual, used = C[name], false
        C[name] = function(...)
            if used then return usual(...) end
            used = true
            return answer(...)
        end
    end
    for name, fields in pairs(TEST.patch or {}) do
        local usual, used = C[name], false
        C[name] = function(...)
            local rv, answer = usual(...)
            if used or type(answer) ~= "table" then return rv, answer end
            used = true
            local copy = {}
            for k, v in pairs(answer) do copy[k] = v end
            for k, v in pairs(fields) do copy[k] = v end
            return rv, copy
        end
    end
    -- Every call is recorded with exactly the arguments the host passed.
    for name, answer in pairs(C) do
        C[name] = function(...)
            record(name, ...)
            return answer(...)
        end
    end
    if TEST.setup then TEST.setup() end
    return true
end
