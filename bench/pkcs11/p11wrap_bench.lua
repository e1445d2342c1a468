-- Drives softhsm2 (arg[1]) through p11wrap: arg[2] "find" runs arg[3] rounds of find_objects and
-- get_attribute_value (the modulus), "sign" arg[3] RSA-2048 sign_buffer calls; prints the hex of
-- the last modulus or signature.
local library, mode, rounds = arg[1], arg[2], tonumber(arg[3])
local lib = p11wrap.load(library)
local _, slots = lib:get_slot_list(true)
local _, session = lib:open_session(slots[1])
assert(lib:login(session, CKU.USER, "123456") == 0)
local last
if mode == "find" then
    for _ = 1, rounds do
        local rv, found = lib:find_objects(session, {[CKA.LABEL] = "benchkey",
                                                     [CKA.CLASS] = eCK.ULONG(CKO.PUBLIC_KEY)})
        assert(rv == 0 and #found == 1)
        rv, last = lib:get_attribute_value(session, found[1], CKA.MODULUS)
        assert(rv == 0)
    end
else
    local _, keys = lib:find_objects(session, {[CKA.LABEL] = "benchkey",
                                               [CKA.CLASS] = eCK.ULONG(CKO.PRIVATE_KEY)})
    for i = 1, rounds do
        local rv
        rv, last = lib:sign_buffer(session, keys[1], {mechanism = CKM.SHA256_RSA_PKCS},
                                   "benchmark data", 256)
        assert(rv == 0)
    end
end
print((string.gsub(last, ".", function(c) return string.format("%02x", string.byte(c)) end)))
lib:close(true)
