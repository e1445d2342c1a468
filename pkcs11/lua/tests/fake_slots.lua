-- A stand-in for the PC/SC slot driver, loaded through P11_MAINLUA by the engine's tests: it runs
-- the module's compiled program (P11_LUAC), then takes the place of slot-pcsc.
--
-- Three slots; cards in slots 0 and 2, each with a certificate, an RSA key pair (the private key
-- signs and deciphers through bignum.powmod with the key of FAKE_KEY: lines n=, e=, d= in hex)
-- and PIN counters (user "1234", SO "87654321", three tries). Every token call is appended to
-- FAKE_LOG as one line; FAKE_CONTROL holds lines "pull <slot>" for pulled cards, "fail create"
-- to make the next object creation fail, "raise verify" for a card failure in verify_pin.

assert(loadfile(os.getenv("P11_LUAC")))()

local function lines_of(path)
    local out = {}
    local file = path and io.open(path, "r")
    if file then
        for line in file:lines() do
            out[#out + 1] = line
        end
        file:close()
    end
    return out
end

local function control(word)
    for _, line in ipairs(lines_of(os.getenv("FAKE_CONTROL"))) do
        if line == word then
            return true
        end
    end
    return false
end

local function record(...)
    local path = os.getenv("FAKE_LOG")
    if not path then
        return
    end
    local parts = {}
    for i = 1, select("#", ...) do
        parts[i] = tostring((select(i, ...)))
    end
    local file = assert(io.open(path, "a"))
    file:write(table.concat(parts, " "), "\n")
    file:close()
end

local function hexify(s)
    return (string.gsub(s, ".", function(c)
        return string.format("%02x", string.byte(c))
    end))
end

local key = {}
for _, line in ipairs(lines_of(os.getenv("FAKE_KEY"))) do
    local name, value = string.match(line, "^(%a)=(%x+)$")
    if name then
        key[name] = value
    end
end
local function unhex(h)
    return (string.gsub(h, "%x%x", function(d)
        return string.char(tonumber(d, 16))
    end))
end
local modulus = key.n and unhex(key.n) or ""
local function raw_key(name)
    return bignum.create("0x" .. key[name])
end

local function read_file(path)
    local file = path and io.open(path, "rb")
    if not file then
        return ""
    end
    local data = file:read("*a")
    file:close()
    return data
end

local Token = {}
Token.__index = Token

local function bool(v) return eCK.BBOOL(v) end

local function new_token(slotID)
    local class = eCK.OBJECT_CLASS
    local rsa = eCK.KEY_TYPE(CKK.RSA)
    local objects = {
        [1] = {[CKA.CLASS] = class(CKO.CERTIFICATE), [CKA.TOKEN] = bool(true),
               [CKA.PRIVATE] = bool(false), [CKA.LABEL] = "Fake certificate", [CKA.ID] = "\1",
               [CKA.CERTIFICATE_TYPE] = eCK.CERTIFICATE_TYPE(CKC.X_509),
               [CKA.VALUE] = read_file(os.getenv("FAKE_CERT"))},
        [2] = {[CKA.CLASS] = class(CKO.PUBLIC_KEY), [CKA.TOKEN] = bool(true),
               [CKA.PRIVATE] = bool(false), [CKA.LABEL] = "Fake key", [CKA.ID] = "\1",
               [CKA.KEY_TYPE] = rsa, [CKA.MODULUS] = modulus, [CKA.VERIFY] = bool(true),
               [CKA.PUBLIC_EXPONENT] = unhex(key.e or "")},
        [3] = {[CKA.CLASS] = class(CKO.PRIVATE_KEY), [CKA.TOKEN] = bool(true),
               [CKA.PRIVATE] = bool(true), [CKA.LABEL] = "Fake key", [CKA.ID] = "\1",
               [CKA.KEY_TYPE] = rsa, [CKA.MODULUS] = modulus, [CKA.SIGN] = bool(true),
               [CKA.DECRYPT] = bool(true), [CKA.SENSITIVE] = bool(true),
               [CKA.PUBLIC_EXPONENT] = unhex(key.e or ""), [CKA.PRIVATE_EXPONENT] = -1},
    }
    return setmetatable({slotID = slotID, objects = objects, next_handle = 4, user_pin = "1234",
                         so_pin = "87654321", tries = {[CKU.USER] = 3, [CKU.SO] = 3}}, Token)
end

function Token:valid()
    return not self.pulled and not control("pull " .. self.slotID)
end

function Token:get_info()
    local unavailable = CK.UNAVAILABLE_INFORMATION
    return {label = "Fake token " .. self.slotID, manufacturerID = "nexafil", model = "fake",
            serialNumber = "FAKE000" .. self.slotID,
            flags = CKF.LOGIN_REQUIRED + CKF.USER_PIN_INITIALIZED + CKF.TOKEN_INITIALIZED,
            ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = unavailable,
            ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = unavailable,
            ulMaxPinLen = 8, ulMinPinLen = 4, ulTotalPublicMemory = unavailable,
            ulFreePublicMemory = unavailable, ulTotalPrivateMemory = unavailable,
            ulFreePrivateMemory = unavailable, hardwareVersion = {major = 1, minor = 0},
            firmwareVersion = {major = 1, minor = 0}, utcTime = ""}
end

function Token:get_mechanisms()
    return {[CKM.RSA_PKCS] = {ulMinKeySize = 1024, ulMaxKeySize = 2048,
                              flags = CKF.HW + CKF.SIGN + CKF.DECRYPT}}
end

function Token:begin_transaction()
    record("begin", self.slotID)
end

function Token:end_transaction()
    record("end", self.slotID)
end

function Token:verify_pin(pin, userType)
    record("verify_pin", self.slotID, userType)
    if control("raise verify") then
        error("card failure")
    end
    local kind = userType == CKU.CONTEXT_SPECIFIC and CKU.USER or userType
    if self.tries[kind] == 0 then
        return CKR.PIN_LOCKED
    end
    local expected = kind == CKU.SO and self.so_pin or self.user_pin
    if pin ~= expected then
        self.tries[kind] = self.tries[kind] - 1
        return self.tries[kind] == 0 and CKR.PIN_LOCKED or CKR.PIN_INCORRECT
    end
    self.tries[kind] = 3
    self.verified = kind
    return CKR.OK
end

function Token:unverify_pin()
    record("unverify_pin", self.slotID)
    self.verified = nil
end

function Token:change_pin(old, new)
    record("change_pin", self.slotID)
    if old ~= self.user_pin then
        return CKR.PIN_INCORRECT
    end
    self.user_pin = new
    return CKR.OK
end

function Token:reset_pin(pin)
    record("reset_pin", self.slotID)
    self.user_pin = pin
    self.tries[CKU.USER] = 3
    return CKR.OK
end

local function matches(self, h, template)
    for kind, wanted in pairs(template) do
        local rv, value = self:get_attribute_value(h, kind)
        if rv ~= CKR.OK or value ~= wanted then
            return false
        end
    end
    return true
end

function Token:get_item(state, showPrivate, template)
    for h = state.next or 1, self.next_handle - 1 do
        local object = self.objects[h]
        if object and (showPrivate or object[CKA.PRIVATE] ~= bool(true)) and
            matches(self, h, template) then
            state.next = h + 1
            return h
        end
    end
    state.next = self.next_handle
    return 0
end

function Token:get_attribute_value(h, kind, onlySize)
    local object = self.objects[h]
    if not object then
        return CKR.OBJECT_HANDLE_INVALID
    end
    local value = object[kind]
    if value == nil then
        return CKR.ATTRIBUTE_TYPE_INVALID
    end
    if type(value) == "number" then
        return CKR.ATTRIBUTE_SENSITIVE
    end
    if onlySize then
        return CKR.OK, #value
    end
    return CKR.OK, value
end

function Token:create_object(template)
    record("create_object", self.slotID)
    if control("fail create") and not self.failed_create then
        self.failed_create = true
        return CKR.DEVICE_MEMORY
    end
    local object = {}
    for kind, value in pairs(template) do
        object[kind] = value
    end
    object[CKA.PRIVATE] = object[CKA.PRIVATE] or bool(false)
    local h = self.next_handle
    self.next_handle = h + 1
    self.objects[h] = object
    return CKR.OK, h
end

function Token:destroy_object(h)
    record("destroy_object", self.slotID, h)
    if not self.objects[h] then
        return CKR.OBJECT_HANDLE_INVALID
    end
    self.objects[h] = nil
    return CKR.OK
end

local function key_bytes(bytes)
    return string.rep("\0", #modulus - #bytes) .. bytes
end

local function private_op(self, h, input)
    if h ~= 3 then
        return CKR.KEY_HANDLE_INVALID
    end
    if self.verified ~= CKU.USER then
        return CKR.USER_NOT_LOGGED_IN
    end
    local result = bignum.powmod(bignum.create(input, true), raw_key("d"), raw_key("n"), true)
    return CKR.OK, key_bytes(result)
end

function Token:sign_buffer(h, mechanism, data, space)
    record("sign_buffer", self.slotID, mechanism.mechanism, hexify(data), tostring(space))
    if mechanism.mechanism ~= CKM.RSA_PKCS then
        return CKR.MECHANISM_INVALID
    end
    local padding = #modulus - #data - 3
    if padding < 8 then
        return CKR.DATA_LEN_RANGE
    end
    return private_op(self, h, "\0\1" .. string.rep("\255", padding) .. "\0" .. data)
end

function Token:decrypt_buffer(h, mechanism, data, space)
    record("decrypt_buffer", self.slotID, mechanism.mechanism, tostring(space))
    local rv, block = private_op(self, h, data)
    if rv ~= CKR.OK then
        return rv
    end
    local plain = string.match(block, "^%z\2[^%z]+%z(.*)$")
    if not plain then
        return CKR.ENCRYPTED_DATA_INVALID
    end
    return CKR.OK, plain
end

local Slot = {}
Slot.__index = Slot

function Slot:present()
    return self.card and not control("pull " .. self.id)
end

function Slot:get_info()
    local flags = CKF.REMOVABLE_DEVICE + CKF.HW_SLOT
    if self:present() then
        flags = flags + CKF.TOKEN_PRESENT
    end
    return {slotDescription = "Fake reader " .. self.id, manufacturerID = "nexafil",
            flags = flags, hardwareVersion = {major = 1, minor = 0},
            firmwareVersion = {major = 1, minor = 0}}
end

function Slot:_get_token()
    if not self:present() then
        if self.token then
            self.token.pulled = true
        end
        self.token = nil
        return nil
    end
    self.token = self.token or new_token(self.id)
    return self.token
end

function Slot:get_token_info()
    local token = self:_get_token()
    if not token then
        return CKR.OK, nil
    end
    return CKR.OK, token:get_info()
end

function Slot:event_occurred()
    local present = self:present() and true or false
    local changed = present ~= self.seen
    self.seen = present
    return changed
end

local driver = {type = "fake-pcsc"}

function driver:initialize(manager)
    if control("fail driver") then
        return CKR.DEVICE_ERROR
    end
    for id = 0, 2 do
        local slot = setmetatable({id = id, card = id ~= 1}, Slot)
        slot.seen = slot:present() and true or false
        manager.slots_insert(slot)
        slot:_get_token()
    end
    return CKR.OK
end

function driver:finalize()
    return CKR.OK
end

package.loaded["slot-pcsc"] = driver
