-- The Lua side of the token-daemon interface: a Lua state of its own per token, without the
-- PKCS#11 engine, that serves one card over the PC/SC slot driver. It collects once the card's
-- certificates that can serve as keychain items and signs, decrypts and handles PINs through the
-- slot's token object. Every function answers a status (a number of CKR) first.

define_module("tokend", function()
    local hex = require("hex")
    local der = require("der")
    local slot_pcsc = require("slot-pcsc")

    tokend = {all_objects = {}, state = {}, eOk = CKR.OK, eError = CKR.GENERAL_ERROR,
              eConnect = CKR.TOKEN_NOT_PRESENT}

    local function trace(...)
        log.output("--LUA: tokend", ...)
    end

    local function new_slot_mgr()
        local mgr = {slots = {}, nextSlotID = 0}
        function mgr.slots_insert(slot)
            local slotID = mgr.nextSlotID
            mgr.nextSlotID = slotID + 1
            mgr.slots[slotID] = slot
            return slotID, slot
        end
        return mgr
    end
    tokend.slot_mgr = new_slot_mgr()

    -- The results of fn(...) run between the token's begin_transaction and end_transaction; an
    -- error anywhere in it is traced with the function's name and answered eError.
    local function token_call(name, token, fn, ...)
        local args, nargs = {...}, select("#", ...)
        local results = {pcall(function()
            token:begin_transaction()
            local inner = {pcall(fn, unpack(args, 1, nargs))}
            pcall(token.end_transaction, token)
            if not inner[1] then
                error(inner[2], 0)
            end
            return unpack(inner, 2, table.maxn(inner))
        end)}
        if not results[1] then
            trace(name .. "(): error:", tostring(results[2]))
            return tokend.eError
        end
        return unpack(results, 2, table.maxn(results))
    end

    local function current_token()
        local slot = tokend.state.slot
        return slot and slot:_get_token()
    end

    function tokend._find_by_id(token, class, id)
        local template = {[CKA.TOKEN] = eCK.BBOOL(true)}
        if class then
            template[CKA.CLASS] = eCK.ULONG(class)
        end
        if id then
            template[CKA.ID] = id
        end
        trace("._find_by_id(): looking for:", class or "any class", id and hex.hexify(id) or "any id")
        local found, search_state = {}, {}
        while true do
            local h = token:get_item(search_state, true, template)
            if not h or h == 0 then
                return found
            end
            table.insert(found, h)
        end
    end

    local function attribute(token, h, kind)
        local rv, value = token:get_attribute_value(h, kind)
        if rv ~= CKR.OK or type(value) ~= "string" then
            return nil
        end
        return value
    end

    local RSA_ENCRYPTION = "\6\9\42\134\72\134\247\13\1\1\1"

    -- The item of a certificate, or nil when it cannot serve: unreadable, not parsing,
    -- self-signed, or without an RSA public key.
    local function item_of(token, h, always_value)
        local id, cert = attribute(token, h, CKA.ID), attribute(token, h, CKA.VALUE)
        if not id or not cert then
            return nil
        end
        trace(".initialize(): CERT ID:", hex.hexify(id))
        local ok, parsed = pcall(der.parse_x509cer, cert)
        if not ok or parsed.subject == parsed.issuer or not parsed.modulus or not parsed.pubexp or
            not string.find(parsed.subjectPublicKeyInfo, RSA_ENCRYPTION, 1, true) then
            return nil
        end
        local always = always_value(h, id)
        return {Cert = cert, Id = id, Modulus = parsed.modulus, PubExp = parsed.pubexp,
                AlwaysAuthenticate = always and string.byte(always, 1) or 0}
    end

    local function collect_items(token, slot)
        tokend.state.slot = slot
        local caps = token.capabilities or {}
        if not caps.private_attributes_readable then
            trace(".initialize(): !!WARNING!! This token don't support public readable " ..
                  "attributes for private objects")
        end
        if not caps.always_authenticate_on_cert then
            trace(".initialize(): !!WARNING!! This token don't declares cka_always_authenticate " ..
                  " on certificate")
        end
        local function always_value(h, id)
            if caps.always_authenticate_on_cert then
                return attribute(token, h, CKA.ALWAYS_AUTHENTICATE)
            end
            if caps.private_attributes_readable then
                local key = tokend._find_by_id(token, CKO.PRIVATE_KEY, id)[1]
                if key then
                    trace(".initialize(): RELATED PRIVKEY FOUND:", key)
                    return attribute(token, key, CKA.ALWAYS_AUTHENTICATE)
                end
            end
        end
        for _, h in ipairs(tokend._find_by_id(token, CKO.CERTIFICATE, nil)) do
            local item = item_of(token, h, always_value)
            if item then
                table.insert(tokend.all_objects, item)
                item.keyHandle = #tokend.all_objects
            end
        end
        return tokend.eOk
    end

    local function first_reader()
        local ctx = pcsc.establishcontext(pcsc.SCOPE_USER)
        if not ctx then
            return nil
        end
        local readers = ctx:listreaders()
        ctx:release()
        return readers and readers[1]
    end

    local function find_slot(name)
        for _, slot in pairs(tokend.slot_mgr.slots) do
            if slot.reader_name == name then
                return slot
            end
        end
    end

    function tokend.initialize(readerName)
        trace(".initialize(): enter")
        tokend.all_objects, tokend.state, tokend.slot_mgr = {}, {}, new_slot_mgr()
        slot_pcsc:initialize(tokend.slot_mgr)
        if readerName == nil or readerName == "" then
            readerName = first_reader()
            trace(".initialize(): no reader specified, using:", tostring(readerName))
        end
        local slot = readerName and find_slot(readerName)
        if not slot then
            trace(".initialize(): exit, unexpected error")
            return tokend.eError
        end
        if not slot:get_info().flags[CKF.TOKEN_PRESENT] then
            trace(".initialize(): no smartcard in reader")
            return tokend.eConnect
        end
        local token = slot:_get_token()
        local rv = token_call("initialize", token, collect_items, token, slot)
        trace(".initialize(): exit")
        return rv
    end

    function tokend.finalize()
        pcall(slot_pcsc.finalize, slot_pcsc)
        tokend.slot_mgr, tokend.state = new_slot_mgr(), {}
        return tokend.eOk
    end

    function tokend.getitems()
        return tokend.eOk, tokend.all_objects
    end

    function tokend.getserial()
        local token = current_token()
        if not token then
            return tokend.eConnect
        end
        return token_call("getserial", token, function()
            return tokend.eOk, token:get_info().serialNumber
        end)
    end

    -- The first private key with the item's CKA_ID, or nil.
    local function private_key(token, item, name)
        local key = tokend._find_by_id(token, CKO.PRIVATE_KEY, item.Id)[1]
        if not key then
            trace("." .. name .. "(): NO PRIVKEY FOUND for ID:", hex.hexify(item.Id))
        end
        return key
    end

    -- The logins the caller made with tokend.verifypin and has not ended: user type -> true. An
    -- operation without a PIN of its own is refused here, before the card, unless its login is
    -- in force (no PIN try is spent on the card). A context-specific login serves one signature.
    local function logged_in(userType)
        return tokend.state.logins ~= nil and tokend.state.logins[userType] == true
    end

    local function set_login(userType, value)
        tokend.state.logins = tokend.state.logins or {}
        tokend.state.logins[userType] = value
    end

    -- The operation with a PIN verified for it alone: whatever way it ends, the PIN is
    -- unverified again. Without a PIN, the caller's login of that user type.
    local function with_pin(token, pin, userType, key, name, operation)
        if pin == nil then
            if not logged_in(userType) then
                trace("." .. name .. "(): no login in force")
                return CKR.USER_NOT_LOGGED_IN
            end
            if userType == CKU.CONTEXT_SPECIFIC then
                set_login(userType, nil)
            end
            return operation()
        end
        local rv = token:verify_pin(pin, userType, key)
        if rv ~= nil and rv ~= CKR.OK then
            trace("." .. name .. "(): verify pin error:", rv)
            return rv
        end
        local results = {pcall(operation)}
        token:unverify_pin()
        tokend.state.logins = nil
        if not results[1] then
            error(results[2], 0)
        end
        return unpack(results, 2, table.maxn(results))
    end

    local MECHANISM = {mechanism = CKM.RSA_PKCS, param = ""}

    local function item_at(index, name)
        trace("." .. name .. "(): enter, index:", tostring(index))
        local item = type(index) == "number" and tokend.all_objects[index]
        if not item then
            return nil, CKR.OBJECT_HANDLE_INVALID
        end
        local token = current_token()
        if not token then
            return nil, tokend.eConnect
        end
        return item, nil, token
    end

    -- A size query needs no card: the length of the item's modulus, 128 without one.
    local function modulus_size(item)
        return item.Modulus and #item.Modulus or 128
    end

    -- The user type a key's signature needs: context-specific when it asks for its PIN every time.
    local function signing_user(token, key)
        local always = attribute(token, key, CKA.ALWAYS_AUTHENTICATE)
        return (always and string.byte(always, 1) ~= 0) and CKU.CONTEXT_SPECIFIC or CKU.USER
    end

    -- The card operation of the item's private key under its login (or the call's PIN).
    local function on_key(name, user_of, operate)
        return function(token, item, pin, data)
            local key = private_key(token, item, name)
            if not key then
                return CKR.KEY_HANDLE_INVALID
            end
            local userType, verifyKey = user_of(token, key)
            return with_pin(token, pin, userType, verifyKey, name, function()
                return operate(token, key, data)
            end)
        end
    end

    local sign_on_card = on_key("sign", function(token, key)
        return signing_user(token, key), key
    end, function(token, key, data)
        return token:sign_buffer(key, MECHANISM, data, 1024)
    end)

    local decrypt_on_card = on_key("decrypt", function()
        return CKU.USER, 0
    end, function(token, key, data)
        return token:decrypt_buffer(key, MECHANISM, data, #data)
    end)

    -- A key operation of the daemon: a size query answers the item's modulus length without the
    -- card; else the operation runs on the card as one token call.
    local function key_operation(name, on_card)
        return function(pin, index, data, onlySize)
            local item, rv, token = item_at(index, name)
            if not item then
                return rv
            end
            if onlySize or data == nil then
                trace("." .. name .. "(): only size:", modulus_size(item))
                return tokend.eOk, modulus_size(item)
            end
            local status, result = token_call(name, token, on_card, token, item, pin, data)
            trace("." .. name .. "(): exit:", status)
            return status, result
        end
    end

    tokend.sign = key_operation("sign", sign_on_card)
    tokend.decrypt = key_operation("decrypt", decrypt_on_card)

    local function user_type(pinId)
        if pinId == nil or pinId == 0 or pinId == 1 then
            return CKU.USER
        end
        return CKU.CONTEXT_SPECIFIC
    end

    function tokend.verifypin(pin, pinId)
        local token = current_token()
        if not token then
            return tokend.eConnect
        end
        local userType = user_type(pinId)
        local rv = token_call("verifypin", token, token.verify_pin, token, pin, userType) or
                   tokend.eOk
        set_login(userType, rv == CKR.OK or nil)
        trace(".verifypin(): exit:", rv)
        return rv
    end

    function tokend.unverifypin()
        local token = current_token()
        if not token then
            return tokend.eConnect
        end
        tokend.state.logins = nil
        return token_call("unverifypin", token, token.unverify_pin, token) or tokend.eOk
    end

    -- The card layer's answers to a change of one PIN.
    local CHANGE_ANSWERS = {[0] = CKR.OK, [1] = CKR.PIN_INCORRECT, [2] = CKR.PIN_LOCKED,
                            [-1] = CKR.GENERAL_ERROR, [CKR.PIN_LEN_RANGE] = CKR.PIN_LEN_RANGE}

    local function change_one(token, pinId, oldPin, newPin)
        local change
        if pinId == 1 then
            change = token.change_pin1
        elseif pinId == 2 then
            change = token.change_pin2
        else
            return tokend.eError
        end
        local answer = change(token, oldPin, newPin)
        return CHANGE_ANSWERS[answer] or CKR.GENERAL_ERROR
    end

    local function change_on_card(token, pinId, oldPin, newPin)
        if token.change_pin1 and token.change_pin2 then
            trace(".changepin(): token supports changing single PIN")
            return change_one(token, pinId, oldPin, newPin)
        end
        trace(".changepin(): token support changing al PINs")
        return token:change_pin(oldPin, newPin)
    end

    function tokend.changepin(pinId, oldPin, newPin)
        trace(".changepin(): enter, PIN:", tostring(pinId))
        local token = current_token()
        if not token then
            return tokend.eConnect
        end
        local rv = token_call("changepin", token, change_on_card, token, pinId, oldPin, newPin)
        return rv or tokend.eOk
    end

    return tokend
end)
