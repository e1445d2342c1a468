-- A stand-in for the module's "tokend" for the tests of the token-daemon interface, loaded through
-- TOKEND_LUA. Its answers come from the table fake, which the test's own program (run after this
-- file) changes; every call is appended to the file named by TOKEND_TEST_RECORD, one line each.
-- It never records a PIN: it records whether one came and its length. (Escapes in Lua texts are
-- decimal.)

local record_path = os.getenv("TOKEND_TEST_RECORD")

local function hex_of(text)
    return (text:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function describe(value)
    if value == nil then
        return "nil"
    elseif type(value) == "table" then
        return value[1]
    elseif type(value) == "string" then
        return "s" .. #value .. ":" .. hex_of(value)
    end
    return tostring(value)
end

function record(name, ...)
    if not record_path then
        return
    end
    local parts = { name }
    for i = 1, select("#", ...) do
        parts[#parts + 1] = describe((select(i, ...)))
    end
    local file = assert(io.open(record_path, "a"))
    file:write(table.concat(parts, " "), "\n")
    file:close()
end

local function pin_seen(pin)
    return { pin == nil and "nopin" or "pin" .. #pin }
end

local modulus = string.rep("\177", 256)

fake = {
    initialize = 0,
    serial = "FAKE0000SERIAL01",
    serial_rv = 0,
    items = {
        { Cert = "\48\130\1\10cert-one", Modulus = modulus, PubExp = "\1\0\1", keyHandle = 1,
          AlwaysAuthenticate = 0 },
        { Cert = "\48\130\1\10cert-two", Modulus = string.rep("\200", 128), PubExp = "\3",
          keyHandle = 2, AlwaysAuthenticate = 1 },
    },
    items_rv = 0,
    -- The answers of sign and decrypt: a function of (index, data) giving status and text.
    sign = function(index, data)
        local item = fake.items[index]
        if not item then
            return 0x82, nil
        end
        return 0, ("S"):rep(#item.Modulus - #data) .. data
    end,
    decrypt = function(index, data)
        return 0, data:reverse()
    end,
    pin_rv = 0,
}

tokend = {}

function tokend.initialize(reader)
    record("initialize", reader)
    return fake.initialize
end

function tokend.finalize()
    record("finalize")
    return 0
end

function tokend.getserial()
    record("getserial")
    return fake.serial_rv, fake.serial
end

function tokend.getitems()
    record("getitems")
    return fake.items_rv, fake.items
end

local function size_of(index)
    local item = fake.items[index]
    return item and item.Modulus and #item.Modulus or 128
end

-- Sign and decrypt: a size query answers the modulus length, else fake's function answers.
local function operation(name)
    return function(pin, index, data, only_size)
        record(name, pin_seen(pin), index, data, only_size)
        if only_size then
            return 0, size_of(index)
        end
        return fake[name](index, data)
    end
end

tokend.sign = operation("sign")
tokend.decrypt = operation("decrypt")

function tokend.verifypin(pin, pin_id)
    record("verifypin", pin_seen(pin), pin_id)
    return fake.pin_rv
end

function tokend.unverifypin()
    record("unverifypin")
    return 0
end

function tokend.changepin(pin_id, old_pin, new_pin)
    record("changepin", pin_id, pin_seen(old_pin), pin_seen(new_pin))
    return fake.pin_rv
end

package.loaded.tokend = tokend

-- The test's changes, as Lua text in TOKEND_TEST_SCRIPT.
local script = os.getenv("TOKEND_TEST_SCRIPT")
if script then
    assert(loadstring(script, "=test script"))()
end
