-- The module's PKCS#11 engine: the functions of the table C over the slot drivers, slots, tokens
-- and session-object stores of the program.

-- The library p11 registered itself as loaded; the engine module of the same name takes its place.
define_module("p11", function()
    local utility = require("utility")
    require("p11-core")
    require("test-global")
    local handle_wrapper = require("handle_wrapper")
    local token_session = require("token-session")
    PKCS11_INITIALIZED = false

    local interop_path = modules.modulepath() .. ".interop.plugin"
    local interop_run = false
    local hex = require("hex")

    local function unhex(h)
        return (string.gsub(h, "%x%x", function(d)
            return string.char(tonumber(d, 16))
        end))
    end
    local prefixes = {
        sha1 = unhex("3021300906052b0e03021a05000414"),
        sha256 = unhex("3031300d060960864801650304020105000420"),
        sha384 = unhex("3041300d060960864801650304020205000430"),
        sha512 = unhex("3051300d060960864801650304020305000440"),
    }

    local tokens_table = require("tokens_table")
    local mask = tokens_table.active_tokens_mask
    local function has_bits(bits)
        return (bin.flags(bits) - mask).asnumber == 0
    end
    if has_bits(1024) then
        log.output("--LUA: registering PCSC slots")
        p11.register_slot_driver(require("slot-pcsc"))
    end
    if has_bits(512) then
        log.output("--LUA: registering HSM slots")
        p11.register_slot_driver(require("slot-hsm"))
    end

    local function hash_table()
        return {
            [CKM.SHA1_RSA_PKCS] = {md = "sha1", prefix = prefixes.sha1, underlying = CKM.RSA_PKCS},
            [CKM.SHA256_RSA_PKCS] = {md = "sha256", prefix = prefixes.sha256, underlying = CKM.RSA_PKCS},
            [CKM.SHA384_RSA_PKCS] = {md = "sha384", prefix = prefixes.sha384, underlying = CKM.RSA_PKCS},
            [CKM.SHA512_RSA_PKCS] = {md = "sha512", prefix = prefixes.sha512, underlying = CKM.RSA_PKCS},
        }
    end
    local hash_mechanisms = hash_table()
    local digests = {[CKM.SHA_1] = "sha1", [CKM.SHA256] = "sha256", [CKM.SHA384] = "sha384",
                     [CKM.SHA512] = "sha512"}
    local digest_order = {CKM.SHA_1, CKM.SHA256, CKM.SHA384, CKM.SHA512}

    p11.handle_wrapper = handle_wrapper.new_wrapper(1001)

    ---------------------------------------------------------------------------------------------
    -- Start and stop

    function C.Initialize()
        log.output("--LUA: C.Initialize: initialized=", PKCS11_INITIALIZED)
        if PKCS11_INITIALIZED then
            return CKR.OK
        end
        for i, driver in ipairs(p11.slot_drivers) do
            log.output("--LUA: Initialize#" .. i .. " " .. tostring(driver.type))
            local rv = driver:initialize(p11)
            if rv ~= CKR.OK then
                return rv
            end
        end
        if not interop_run then
            interop_run = true
            utility.run_file(interop_path)
        end
        p11.sessions = {}
        p11.roles = {}
        p11.handle_wrapper = handle_wrapper.new_wrapper(1001)
        p11.cfg = utility.parse_cfg(modules.modulepath() .. ".conf")
        if p11.cfg.nohashmechanisms == "true" then
            log.output("--LUA: C.Initialize: disabling internal hash mechanisms")
            hash_mechanisms = {}
        end
        PKCS11_INITIALIZED = true
        return CKR.OK
    end

    function C.Finalize()
        log.output("--LUA: C.Finalize: initialized=", PKCS11_INITIALIZED)
        if not PKCS11_INITIALIZED then
            return CKR.OK
        end
        for i = #p11.slot_drivers, 1, -1 do
            local driver = p11.slot_drivers[i]
            log.output("--LUA: Finalize#" .. i .. " " .. tostring(driver.type))
            log.output("--LUA: Finalize result:", driver:finalize())
        end
        p11.sessions = {}
        p11.roles = {}
        p11.handle_wrapper = handle_wrapper.new_wrapper(1001)
        PKCS11_INITIALIZED = false
        return CKR.OK
    end

    ---------------------------------------------------------------------------------------------
    -- Common steps

    local RO_STATES = {[CKS.RO_PUBLIC_SESSION] = true, [CKS.RO_USER_FUNCTIONS] = true}
    local USER_STATES = {[CKS.RO_USER_FUNCTIONS] = true, [CKS.RW_USER_FUNCTIONS] = true}

    local function is_rw(session)
        return session.flags[CKF.RW_SESSION] and true or false
    end

    -- A session's state follows the slot's login role and its own read-write flag.
    local function state_for(session, role)
        if role == CKU.SO then
            return CKS.RW_SO_FUNCTIONS
        elseif role == CKU.USER then
            return is_rw(session) and CKS.RW_USER_FUNCTIONS or CKS.RO_USER_FUNCTIONS
        end
        return is_rw(session) and CKS.RW_PUBLIC_SESSION or CKS.RO_PUBLIC_SESSION
    end

    local function set_role(slotID, role)
        p11.roles[slotID] = role
        for _, s in pairs(p11.slot_sessions(slotID)) do
            s.state = state_for(s, role)
        end
    end

    local function shows_user(session)
        return USER_STATES[session.state] == true
    end

    -- Runs fn between the token's begin_transaction and end_transaction; an error is raised
    -- again once the transaction ended.
    local function transaction_ended(token, ok, ...)
        token:end_transaction()
        if not ok then
            error((...), 0)
        end
        return ...
    end

    local function token_call(token, fn, ...)
        token:begin_transaction()
        return transaction_ended(token, pcall(fn, ...))
    end

    local function session_of(hSession)
        return p11.sessions_get(hSession)
    end

    -- A session's token that its session check has just found valid is not asked again: one
    -- status request to the card a call.
    local function token_gone(session, checked)
        if rawequal(session.token, checked) or p11.validate_token(session.token) then
            return false
        end
        C.CloseAllSessions(session.slotID)
        return true
    end

    -- The session and, when its token is still there, CKR_OK.
    local function checked_session(hSession)
        local rv, s, checked = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if token_gone(s, checked) then
            return CKR.DEVICE_REMOVED
        end
        return CKR.OK, s
    end

    -- Optional token operations are looked up in the token's class.
    local function class_op(owner, name)
        local mt = getmetatable(owner)
        local class = mt and mt.__index
        if type(class) == "table" then
            return class[name]
        end
        return nil
    end

    local function template_table(template)
        local t = {}
        for i = template:getcount(), 1, -1 do
            local a = template[i]
            t[a.type] = a.value
        end
        return t
    end

    local SECRET_TYPES = {[CKA.VALUE] = true, [CKA.PRIVATE_EXPONENT] = true, [CKA.PRIME_1] = true,
                          [CKA.PRIME_2] = true, [CKA.EXPONENT_1] = true, [CKA.EXPONENT_2] = true,
                          [CKA.COEFFICIENT] = true}

    local RULE = string.rep("=", 59)
    -- The template's attributes in the trace (nothing is built while no trace is written).
    function C.__debug_template(template)
        if not log.active() then
            return CKR.OK
        end
        log.output(RULE)
        for i = 1, template:getcount() do
            local a = template[i]
            local value = a.value
            local shown
            if value == nil then
                shown = "<NULL>"
            elseif SECRET_TYPES[a.type] then
                shown = "<" .. #value .. " bytes>"
            else
                shown = hex.hexify(value)
            end
            log.output(string.format(">>>[0x%08X]==>0x%08X,\"%s\",%d", i, a.type, shown,
                                     a.value_len))
        end
        log.output(RULE)
        return CKR.OK
    end

    local TRUE = eCK.BBOOL(true)
    local FALSE = eCK.BBOOL(false)

    local function is_private(owner, h)
        local rv, value = owner:get_attribute_value(h, CKA.PRIVATE, false)
        return rv == CKR.OK and value == TRUE
    end

    -- The internal handle and owner behind an external handle; nothing for an unknown one.
    local function unwrapped(hObject, name)
        local h, owner = p11.handle_wrapper:unwrap_handle(hObject)
        if h == 0 or owner == nil then
            log.output(name .. "(): object handle invalid:", hObject)
            return nil
        end
        return h, owner
    end

    -- The object behind an external handle: its internal handle and owner, or a failure code.
    -- Private objects exist for a session only while it shows a user login.
    local function object_of(session, hObject, name)
        local h, owner = unwrapped(hObject, name)
        if not h then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if not shows_user(session) and token_call(owner, is_private, owner, h) then
            log.output(name .. "(): private object without a login:", hObject)
            return CKR.OBJECT_HANDLE_INVALID
        end
        return CKR.OK, h, owner
    end

    -- The checked session and the object behind an external handle, or a failure code.
    local function session_object(hSession, hObject, name)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local h, owner
        rv, h, owner = object_of(s, hObject, name)
        if rv ~= CKR.OK then
            return rv
        end
        return CKR.OK, s, h, owner
    end

    ---------------------------------------------------------------------------------------------
    -- Library, slots, mechanisms

    function C.GetInfo()
        log.output("--LUA: C.GetInfo")
        return CKR.OK, p11.info
    end

    function C.GetSlotList(tokenPresent, getOnlyCount)
        log.output("--LUA: C.GetSlotList", tokenPresent, getOnlyCount)
        local ids = {}
        for id, slot in pairs(p11.slots) do
            if not tokenPresent or slot:get_info().flags[CKF.TOKEN_PRESENT] then
                ids[#ids + 1] = id
            end
        end
        table.sort(ids)
        return CKR.OK, ids
    end

    function C.GetSlotInfo(slotID)
        log.output("--LUA: C.GetSlotInfo", slotID)
        local rv, slot = p11.slots_get(slotID)
        if rv ~= CKR.OK then
            return rv
        end
        return CKR.OK, slot:get_info()
    end

    function C.GetTokenInfo(slotID)
        log.output("--LUA: C.GetTokenInfo", slotID)
        local rv, slot = p11.slots_get(slotID)
        if rv ~= CKR.OK then
            return rv
        end
        local info
        rv, info = slot:get_token_info()
        if rv ~= CKR.OK then
            return rv
        end
        if not info then
            return CKR.TOKEN_NOT_PRESENT
        end
        return CKR.OK, info
    end

    function C.GetMechanismList(slotID, getOnlyCount)
        log.output("--LUA: C.GetMechanismList", slotID, getOnlyCount)
        local rv, token = p11.slots_get_token(slotID)
        if rv ~= CKR.OK then
            return rv
        end
        local mechanisms = token:get_mechanisms()
        if not mechanisms then
            return CKR.TOKEN_NOT_PRESENT
        end
        local list = {}
        for kind in pairs(mechanisms) do
            list[#list + 1] = kind
        end
        for _, kind in ipairs(digest_order) do
            if not mechanisms[kind] then
                list[#list + 1] = kind
            end
        end
        for kind, entry in pairs(hash_mechanisms) do
            if not mechanisms[kind] and mechanisms[entry.underlying] then
                list[#list + 1] = kind
            end
        end
        log.output("--LUA: C.GetMechanismList: resulting mechanisms list:",
                   table.concat(list, ","))
        return CKR.OK, list
    end

    local function flags_of(entry)
        local flags = entry and entry.flags
        if type(flags) == "number" then
            return bin.flags(flags)
        end
        return flags or bin.flags(0)
    end

    function C.GetMechanismInfo(slotID, kind)
        log.output("--LUA: C.GetMechanismInfo", slotID, kind)
        local rv, token = p11.slots_get_token(slotID)
        if rv ~= CKR.OK then
            return rv
        end
        if digests[kind] then
            return CKR.OK, {flags = CKF.DIGEST, ulMinKeySize = 0, ulMaxKeySize = 0}
        end
        local mechanisms = token:get_mechanisms()
        if not mechanisms then
            return CKR.TOKEN_NOT_PRESENT
        end
        local rsa = mechanisms[CKM.RSA_PKCS]
        if rsa and hash_mechanisms[kind] and not mechanisms[kind] then
            return CKR.OK, {flags = CKF.HW + CKF.SIGN,
                            ulMinKeySize = rsa.ulMinKeySize or 0,
                            ulMaxKeySize = rsa.ulMaxKeySize or 0}
        end
        local entry = mechanisms[kind]
        if entry then
            return CKR.OK, {flags = flags_of(entry), ulMinKeySize = entry.ulMinKeySize or 0,
                            ulMaxKeySize = entry.ulMaxKeySize or 0}
        end
        log.output("--LUA: C.GetMechanismInfo: mechanism type not found")
        return CKR.MECHANISM_INVALID
    end

    ---------------------------------------------------------------------------------------------
    -- Sessions

    function C._DetectLoggedOnUser(slotID)
        local role = p11.roles[slotID]
        if not role then
            return
        end
        for h, s in pairs(p11.slot_sessions(slotID)) do
            return role, s
        end
    end

    local ALLOWED_FLAGS = CKF.SERIAL_SESSION + CKF.RW_SESSION + CKF.EXCLUSIVE_SESSION

    function C.OpenSession(slotID, flags)
        log.output("--LUA: C.OpenSession", slotID, flags)
        p11.remove_closed_sessions()
        if (flags - ALLOWED_FLAGS).asnumber ~= 0 then
            log.output("--LUA: C.OpenSession() invalid flags")
            return CKR.ARGUMENTS_BAD
        end
        if not flags[CKF.SERIAL_SESSION] then
            return CKR.SESSION_PARALLEL_NOT_SUPPORTED
        end
        local rv, slot = p11.slots_get(slotID)
        if rv ~= CKR.OK then
            return rv
        end
        local info
        rv, info = slot:get_token_info()
        if rv ~= CKR.OK then
            return rv
        end
        -- The token that has just given its information: the card is not asked again.
        local token = slot.token
        if not info or not token then
            return CKR.TOKEN_NOT_PRESENT
        end
        local role, sibling = C._DetectLoggedOnUser(slotID)
        local session = {slotID = slotID, flags = flags, ulDeviceError = 0, token = token,
                         objects = {}}
        if role == CKU.SO and not is_rw(session) then
            return CKR.SESSION_READ_WRITE_SO_EXISTS
        end
        session.state = state_for(session, role)
        session.session_token = sibling and sibling.session_token or token_session.new_token()
        return CKR.OK, (p11.sessions_insert(session))
    end

    local function destroy_session_objects(session)
        for _, hExternal in ipairs(session.objects) do
            local h, store = p11.handle_wrapper:unwrap_handle(hExternal)
            if store then
                store:destroy_object(h)
            end
            p11.handle_wrapper:remove_external_handle(hExternal)
        end
        session.objects = {}
    end

    local function log_out_token(token, message)
        log.output(message)
        pcall(token.unverify_pin, token)
    end

    function C.CloseSession(hSession)
        log.output("--LUA: C.CloseSession", hSession)
        local rv, s = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        p11.sessions[hSession] = "closed"
        if p11.validate_token(s.token) and p11.get_sessions_count(s.slotID) == 0 then
            p11.roles[s.slotID] = nil
            log_out_token(s.token, "CloseSession(): last session closed, logging out from token")
        end
        destroy_session_objects(s)
        return CKR.OK
    end

    function C.CloseAllSessions(slotID)
        log.output("CloseAllSessions")
        for h, s in pairs(p11.slot_sessions(slotID)) do
            p11.sessions[h] = "closed"
            destroy_session_objects(s)
        end
        p11.roles[slotID] = nil
        local rv, token = p11.slots_get_token(slotID)
        if rv == CKR.OK and p11.validate_token(token) then
            log_out_token(token, "CloseAllSessions(): logging out from token")
        end
        return CKR.OK
    end

    function C.GetSessionInfo(hSession)
        log.output("--LUA: C.GetSessionInfo", hSession)
        local rv, s = session_of(hSession)
        return rv, s
    end

    function C.GetSlotEvent()
        for id, slot in pairs(p11.slots) do
            local event = class_op(slot, "event_occurred")
            if event and event(slot) then
                log.output("--LUA: C.GetSlotEvent(): event on slot: " .. id)
                return CKR.OK, id
            end
        end
        return CKR.NO_EVENT
    end

    ---------------------------------------------------------------------------------------------
    -- Login and PINs (the PINs themselves are never traced)

    local USER_TYPES = {[CKU.SO] = true, [CKU.USER] = true, [CKU.CONTEXT_SPECIFIC] = true}

    local function has_ro_session(slotID)
        for _, s in pairs(p11.slot_sessions(slotID)) do
            if not is_rw(s) then
                return true
            end
        end
        return false
    end

    function C.Login(hSession, userType, pin)
        log.output("--LUA: C.Login", hSession, userType, "pin length", pin and #pin or 0)
        if not USER_TYPES[userType] then
            return CKR.USER_TYPE_INVALID
        end
        local rv, s, checked = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if userType == CKU.CONTEXT_SPECIFIC and not s.sign_state and not s.decrypt_state then
            return CKR.OPERATION_NOT_INITIALIZED
        end
        if token_gone(s, checked) then
            return CKR.DEVICE_REMOVED
        end
        local role = p11.roles[s.slotID]
        if userType == CKU.SO and role == CKU.USER then
            log.output("C.Login(): unable to login SO user: USER already logged")
            return CKR.SESSION_EXISTS
        end
        if userType == CKU.USER and role == CKU.SO then
            log.output("C.Login(): unable to login USER: SO already logged")
            return CKR.SESSION_READ_WRITE_SO_EXISTS
        end
        if userType == CKU.SO and role == nil and has_ro_session(s.slotID) then
            return CKR.SESSION_READ_ONLY_EXISTS
        end
        local ok, result = pcall(token_call, s.token, s.token.verify_pin, s.token, pin, userType)
        if not ok then
            log.output("C.Login(): verify_pin() error:", result)
            error(result, 0)
        end
        if result ~= CKR.OK then
            return result
        end
        if userType == CKU.CONTEXT_SPECIFIC then
            return CKR.OK
        end
        if role == userType then
            return CKR.USER_ALREADY_LOGGED_IN
        end
        set_role(s.slotID, userType)
        log.output(userType == CKU.SO and "C.Login() Logged on as SO" or
                       (is_rw(s) and "C.Login() Logged on as USER RW" or
                           "C.Login() Logged on as USER RO"))
        return CKR.OK
    end

    function C.Logout(hSession)
        log.output("--LUA: C.Logout", hSession)
        local rv, s, checked = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if not p11.roles[s.slotID] then
            return CKR.USER_NOT_LOGGED_IN
        end
        set_role(s.slotID, nil)
        if token_gone(s, checked) then
            return CKR.DEVICE_REMOVED
        end
        token_call(s.token, s.token.unverify_pin, s.token)
        return CKR.OK
    end

    function C.SetPIN(hSession, oldPin, newPin)
        log.output("--LUA: C.SetPIN", hSession, "pin lengths", oldPin and #oldPin or 0,
                   newPin and #newPin or 0)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if not p11.roles[s.slotID] then
            rv = C.Login(hSession, CKU.USER, oldPin)
            if rv ~= CKR.OK then
                return rv
            end
        end
        return token_call(s.token, s.token.change_pin, s.token, oldPin, newPin)
    end

    function C.InitPIN(hSession, pin)
        log.output("--LUA: C.InitPIN", hSession, "pin length", pin and #pin or 0)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if s.state ~= CKS.RW_SO_FUNCTIONS then
            return CKR.USER_NOT_LOGGED_IN
        end
        return token_call(s.token, s.token.reset_pin, s.token, pin)
    end

    ---------------------------------------------------------------------------------------------
    -- Objects

    function C.FindObjectsInit(hSession, template)
        log.output("--LUA: C.FindObjectsInit", hSession)
        C.__debug_template(template)
        local rv, s, checked = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        s.find_objects_state = nil
        if token_gone(s, checked) then
            return CKR.DEVICE_REMOVED
        end
        s.find_objects_state = {session_token_state = {}, token_state = {},
                                template = template_table(template)}
        return CKR.OK
    end

    function C.FindObjects(hSession, max)
        log.output("--LUA: C.FindObjects", hSession, max)
        local rv, s, checked = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local search = s.find_objects_state
        if not search then
            return CKR.OPERATION_NOT_INITIALIZED
        end
        if token_gone(s, checked) then
            return CKR.DEVICE_REMOVED
        end
        local showPrivate = shows_user(s)
        local found = {}
        local store, token = s.session_token, s.token
        while #found < max do
            local h = store:get_item(search.session_token_state, showPrivate, search.template)
            if h == 0 then
                break
            end
            found[#found + 1] = p11.handle_wrapper:wrap_handle(h, store)
        end
        if #found < max then
            token_call(token, function()
                while #found < max do
                    local h = token:get_item(search.token_state, showPrivate, search.template)
                    if h == 0 then
                        break
                    end
                    found[#found + 1] = p11.handle_wrapper:wrap_handle(h, token)
                end
            end)
        end
        if log.active() then
            log.output("--LUA: C.FindObjects: found", #found, table.concat(found, ","))
        end
        return CKR.OK, found
    end

    function C.FindObjectsFinal(hSession)
        log.output("--LUA: C.FindObjectsFinal", hSession)
        local rv, s = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if not s.find_objects_state then
            return CKR.OPERATION_NOT_INITIALIZED
        end
        s.find_objects_state = nil
        return CKR.OK
    end

    local function container_name(token)
        return token.default_container_data_obj or utility.default_container_data_obj
    end

    -- The data object that names the default container, as (internal handle) or 0.
    local function container_marker(owner)
        local template = {[CKA.TOKEN] = TRUE, [CKA.CLASS] = eCK.OBJECT_CLASS(CKO.DATA),
                          [CKA.LABEL] = container_name(owner)}
        return owner:get_item({}, false, template), template
    end

    local function is_default_container(owner, h)
        local rv, id = owner:get_attribute_value(h, CKA.ID, false)
        if rv ~= CKR.OK then
            log.output("--LUA: C._IsDefaultContainer: get_attribute_value error: ", rv)
            return rv
        end
        local marker = container_marker(owner)
        if marker ~= 0 then
            local got, value = owner:get_attribute_value(marker, CKA.VALUE, false)
            if got == CKR.OK and value == id then
                return CKR.OK
            end
        end
        return CKR.CANCEL
    end

    function C._IsDefaultContainer(hSession, hObject)
        local h, owner = unwrapped(hObject, "C._IsDefaultContainer")
        if not h then
            return CKR.OBJECT_HANDLE_INVALID
        end
        return is_default_container(owner, h)
    end

    -- Replaces the marker data object; when the new one cannot be made, the old one comes back.
    local function set_default_container(owner, h)
        local rv, id = owner:get_attribute_value(h, CKA.ID, false)
        if rv ~= CKR.OK then
            log.output("--LUA: C._SetDefaultContainer: get_attribute_value error: ", rv)
            return rv
        end
        local marker, template = container_marker(owner)
        local name = template[CKA.LABEL]
        local old
        if marker ~= 0 then
            local got, value = owner:get_attribute_value(marker, CKA.VALUE, false)
            old = got == CKR.OK and value or nil
            rv = owner:destroy_object(marker)
            if rv ~= CKR.OK then
                log.output("--LUA: C._SetDefaultContainer: destroy_object error: ", rv)
                return rv
            end
        end
        local function marker_for(value)
            return {[CKA.TOKEN] = TRUE, [CKA.CLASS] = eCK.OBJECT_CLASS(CKO.DATA),
                    [CKA.LABEL] = name, [CKA.APPLICATION] = name, [CKA.VALUE] = value}
        end
        local ok, created = pcall(owner.create_object, owner, marker_for(id))
        if ok and created == CKR.OK then
            return CKR.OK
        end
        if old then
            log.output("--LUA: C._SetDefaultContainer: creation failed, restoring the old marker")
            owner:create_object(marker_for(old))
        end
        if not ok then
            error(created, 0)
        end
        return created
    end

    function C._SetDefaultContainer(hSession, hObject)
        local h, owner = unwrapped(hObject, "C._SetDefaultContainer")
        if not h then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if not class_op(owner, "create_object") or not class_op(owner, "destroy_object") then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        return token_call(owner, set_default_container, owner, h)
    end

    local function read_attributes(hSession, s, owner, h, template)
        local result = CKR.OK
        for i = 1, template:getcount() do
            local a = template[i]
            local kind = a.type
            if kind == CKA.DEFAULT_CONTAINER then
                if a.value == nil then
                    a.value_len = 1
                elseif a.value_len < 1 then
                    a.value_len = -1
                    result = CKR.BUFFER_TOO_SMALL
                else
                    a.value = eCK.BBOOL(is_default_container(owner, h) == CKR.OK)
                end
            elseif a.value == nil then
                local rv, size = owner:get_attribute_value(h, kind, true)
                if rv == CKR.OK then
                    a.value_len = type(size) == "string" and #size or size
                else
                    result = rv
                    a.value_len = -1
                end
            else
                local rv, value = owner:get_attribute_value(h, kind, false)
                if rv ~= CKR.OK then
                    result = rv
                    a.value_len = -1
                elseif #value > a.value_len then
                    result = CKR.BUFFER_TOO_SMALL
                    a.value_len = -1
                else
                    a.value = value
                end
            end
        end
        return result
    end

    function C.GetAttributeValue(hSession, hObject, template)
        log.output("--LUA: C.GetAttributeValue", hSession, hObject)
        C.__debug_template(template)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if template:getcount() == 1 and template[1].type == CKA.DEFAULT_CONTAINER_NAME then
            local a, name = template[1], container_name(s.token)
            if a.value == nil then
                a.value_len = #name
            elseif a.value_len < #name then
                a.value_len = -1
                return CKR.BUFFER_TOO_SMALL
            else
                a.value = name
            end
            return CKR.OK
        end
        local h, owner
        rv, h, owner = object_of(s, hObject, "C.GetAttributeValue")
        if rv ~= CKR.OK then
            return rv
        end
        rv = token_call(owner, read_attributes, hSession, s, owner, h, template)
        C.__debug_template(template)
        return rv
    end

    function C.SetAttributeValue(hSession, hObject, template)
        log.output("--LUA: C.SetAttributeValue", hSession, hObject)
        C.__debug_template(template)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if RO_STATES[s.state] then
            return CKR.SESSION_READ_ONLY
        end
        local h, owner
        rv, h, owner = object_of(s, hObject, "C.SetAttributeValue")
        if rv ~= CKR.OK then
            return rv
        end
        local t = template_table(template)
        if t[CKA.DEFAULT_CONTAINER] == TRUE then
            return C._SetDefaultContainer(hSession, hObject)
        end
        local set = class_op(owner, "set_attribute_value")
        if not set then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        return token_call(owner, set, owner, h, t)
    end

    function C.CreateObject(hSession, template)
        log.output("--LUA: C.CreateObject", hSession)
        C.__debug_template(template)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if RO_STATES[s.state] then
            return CKR.SESSION_READ_ONLY
        end
        local t = template_table(template)
        if t[CKA.CLASS] == nil then
            log.output("--LUA: C.CreateObject(): object class not specified")
            return CKR.TEMPLATE_INCOMPLETE
        end
        local owner = s.token
        local session_object = t[CKA.TOKEN] == FALSE
        if session_object then
            log.output("--LUA: C.CreateObject(): SESSION OBJECT")
            owner = s.session_token
        end
        local create = class_op(owner, "create_object")
        if not create then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        local h
        rv, h = token_call(owner, create, owner, t)
        if rv ~= CKR.OK then
            return rv
        end
        local hExternal = p11.handle_wrapper:wrap_handle(h, owner)
        if session_object then
            table.insert(s.objects, hExternal)
        end
        return rv, hExternal
    end

    function C.DestroyObject(hSession, hObject)
        log.output("--LUA: C.DestroyObject", hSession, hObject)
        local rv, s, h, owner = session_object(hSession, hObject, "C.DestroyObject")
        if rv ~= CKR.OK then
            return rv
        end
        local destroy = class_op(owner, "destroy_object")
        if not destroy then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        if RO_STATES[s.state] then
            return CKR.SESSION_READ_ONLY
        end
        -- An object the token refused to destroy keeps its handle.
        local ok, result = pcall(token_call, owner, destroy, owner, h)
        if not ok then
            error(result, 0)
        end
        if result ~= CKR.OK then
            return result
        end
        p11.handle_wrapper:remove_external_handle(hObject)
        for i, hExternal in ipairs(s.objects) do
            if hExternal == hObject then
                table.remove(s.objects, i)
                break
            end
        end
        return result
    end

    function C.GetObjectSize(hSession, hObject)
        log.output("--LUA: C.GetObjectSize", hSession, hObject)
        local rv, s, h, owner = session_object(hSession, hObject, "C.GetObjectSize")
        if rv ~= CKR.OK then
            return rv
        end
        local size = class_op(owner, "get_object_size")
        if not size then
            return CKR.OK, -1
        end
        return size(owner, h)
    end

    function C.GenerateKeyPair(hSession, mechanism, pubTemplate, privTemplate)
        log.output("--LUA: C.GenerateKeyPair", hSession, mechanism.mechanism)
        C.__debug_template(pubTemplate)
        C.__debug_template(privTemplate)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if RO_STATES[s.state] then
            return CKR.SESSION_READ_ONLY
        end
        local pub, priv = template_table(pubTemplate), template_table(privTemplate)
        if pub[CKA.TOKEN] == FALSE or priv[CKA.TOKEN] == FALSE then
            log.output("--LUA: C.GenerateKeyPair(): SESSION key pair generation not supported!")
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        local token = s.token
        local generate = class_op(token, "generate_key_pair")
        if not generate then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        local hPub, hPriv
        rv, hPub, hPriv = token_call(token, generate, token, mechanism, pub, priv)
        if rv ~= CKR.OK then
            return rv
        end
        local ePriv = p11.handle_wrapper:wrap_handle(hPriv, token)
        local ePub = p11.handle_wrapper:wrap_handle(hPub, token)
        return rv, ePub, ePriv
    end

    ---------------------------------------------------------------------------------------------
    -- Signing, decryption, digests. An operation ends only with a result that fits the caller's
    -- space; otherwise the whole result goes back and the C side answers with the length needed.

    local function fits(result, space)
        return type(result) == "string" and space ~= nil and #result <= space
    end

    local function copy_mechanism(mechanism)
        return {mechanism = mechanism.mechanism, parameter = mechanism.parameter}
    end

    local function begin_key_operation(hSession, mechanism, hKey, name)
        local rv, s = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local h, owner = p11.handle_wrapper:unwrap_handle(hKey)
        if h == 0 or owner == nil then
            log.output(name .. "(): object handle invalid:", hKey)
            return CKR.OBJECT_HANDLE_INVALID
        end
        if not shows_user(s) and token_call(owner, is_private, owner, h) then
            log.output(name .. "(): private key without a login:", hKey)
            return CKR.USER_NOT_LOGGED_IN
        end
        return CKR.OK, s, {state = {}, key = h, token = owner, mechanism = copy_mechanism(mechanism)}
    end

    function C.SignInit(hSession, mechanism, hKey)
        log.output("--LUA: C.SignInit", hSession, mechanism.mechanism, hKey)
        local rv, s, op = begin_key_operation(hSession, mechanism, hKey, "C.SignInit")
        if rv ~= CKR.OK then
            return rv
        end
        local kind = mechanism.mechanism
        local listed = op.token:get_mechanisms() or {}
        local hashed = hash_mechanisms[kind]
        if not listed[kind] and not hashed then
            log.output("C.SignInit(): specified mechanism type is not handled")
            return CKR.MECHANISM_INVALID
        end
        if hashed then
            op.md_obj = md[hashed.md]()
            op.oid_string = hashed.prefix
            op.actual_mechanism = hashed.underlying
        end
        s.sign_state = op
        return CKR.OK
    end

    local function operation_ready(op)
        return op and op.key and op.mechanism and op.token
    end

    -- A token that finds the caller's space too small is asked for the size; the result then
    -- goes back whole (the C side answers CKR_BUFFER_TOO_SMALL and the length) or, as a number
    -- beyond the space, as that many bytes that are never copied.
    local function too_small(op, operation, mechanism, data, space)
        local rv, result = token_call(op.token, operation, op.token, op.key, mechanism, data, nil)
        if rv ~= CKR.OK then
            return CKR.BUFFER_TOO_SMALL
        end
        if type(result) == "number" and result > space then
            result = string.rep("\0", result)
        end
        if type(result) ~= "string" or #result <= space then
            return CKR.BUFFER_TOO_SMALL
        end
        return CKR.OK, result
    end

    -- The token's signature over data; the operation ends when the signature fits the space.
    local function finish_signature(s, mechanism, data, space, name)
        local op = s.sign_state
        local rv, result = token_call(op.token, op.token.sign_buffer, op.token, op.key, mechanism,
                                      data, space)
        if rv == CKR.BUFFER_TOO_SMALL and space then
            return too_small(op, op.token.sign_buffer, mechanism, data, space)
        end
        if rv ~= CKR.OK then
            return rv
        end
        if space == nil and type(result) == "string" then
            return CKR.OK, #result
        end
        if fits(result, space) then
            log.output("--LUA: C." .. name .. "(): signature returned, resetting sign state...")
            s.sign_state = nil
        end
        return CKR.OK, result
    end

    local function sign_session(hSession, name)
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if not operation_ready(s.sign_state) then
            log.output("--LUA: C." .. name .. "(): OPERATION_NOT_INITIALIZED")
            return CKR.OPERATION_NOT_INITIALIZED
        end
        return CKR.OK, s
    end

    function C.Sign(hSession, data, space)
        if log.active() then
            log.output("--LUA: C.Sign", hSession, #data, hex.hexify(string.sub(data, 1, 128)), space)
        end
        local rv, s = sign_session(hSession, "Sign")
        if rv ~= CKR.OK then
            return rv
        end
        local op = s.sign_state
        local mechanism = copy_mechanism(op.mechanism)
        local hashed = hash_mechanisms[mechanism.mechanism]
        local listed = op.token:get_mechanisms() or {}
        if hashed and listed[hashed.underlying] then
            log.output("--LUA: C.Sign(): HASH DATA mechanism, hashing actual data...")
            local ctx = md[hashed.md]()
            ctx:update(data)
            data = hashed.prefix .. ctx:final()
            mechanism.mechanism = hashed.underlying
        end
        return finish_signature(s, mechanism, data, space, "Sign")
    end

    function C.SignUpdate(hSession, part)
        if log.active() then
            log.output("--LUA: C.SignUpdate", hSession, #part, hex.hexify(string.sub(part, 1, 32)))
        end
        local rv, s = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local op = s.sign_state
        if not operation_ready(op) then
            return CKR.OPERATION_NOT_INITIALIZED
        end
        if not op.md_obj then
            log.output("--LUA: C.SignUpdate(): md_obj not set!")
            return CKR.FUNCTION_FAILED
        end
        op.md_obj:update(part)
        log.output("--LUA: C.SignUpdate(): part successfully digested!")
        return CKR.OK
    end

    function C.SignFinal(hSession, space)
        log.output("--LUA: C.SignFinal", hSession, space)
        local rv, s = sign_session(hSession, "SignFinal")
        if rv ~= CKR.OK then
            return rv
        end
        local op = s.sign_state
        if not op.md_obj then
            log.output("--LUA: C.SignFinal(): md_obj not set!")
            return CKR.FUNCTION_FAILED
        end
        op.digest = op.digest or op.md_obj:final()
        local mechanism = copy_mechanism(op.mechanism)
        mechanism.mechanism = op.actual_mechanism
        return finish_signature(s, mechanism, (op.oid_string or "") .. op.digest, space,
                                "SignFinal")
    end

    function C.DecryptInit(hSession, mechanism, hKey)
        log.output("--LUA: C.DecryptInit", hSession, mechanism.mechanism, hKey)
        local rv, s, op = begin_key_operation(hSession, mechanism, hKey, "C.DecryptInit")
        if rv ~= CKR.OK then
            return rv
        end
        s.decrypt_state = op
        return CKR.OK
    end

    function C.Decrypt(hSession, data, space)
        if log.active() then
            log.output("--LUA: C.Decrypt", hSession, hex.hexify(data), space)
        end
        local rv, s = checked_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local op = s.decrypt_state
        if not operation_ready(op) then
            log.output("--LUA: C.Decrypt(): OPERATION_NOT_INITIALIZED")
            return CKR.OPERATION_NOT_INITIALIZED
        end
        local result
        if op.cached_result and op.cached_data == data then
            result = op.cached_result
        else
            rv, result = token_call(op.token, op.token.decrypt_buffer, op.token, op.key,
                                    copy_mechanism(op.mechanism), data, space)
            if rv == CKR.BUFFER_TOO_SMALL and space then
                rv, result = too_small(op, op.token.decrypt_buffer, copy_mechanism(op.mechanism),
                                       data, space)
            end
            if rv ~= CKR.OK then
                return rv
            end
        end
        if type(result) ~= "string" then
            return CKR.OK, result
        end
        if not fits(result, space) then
            op.cached_data, op.cached_result = data, result
            return CKR.OK, space == nil and #result or result
        end
        s.decrypt_state = nil
        return CKR.OK, result
    end

    -- DigestInit takes the type as a number or as its CK_ULONG encoding.
    local function mechanism_type(kind)
        if type(kind) == "number" then
            return kind
        end
        for number in pairs(digests) do
            if eCK.ULONG(number) == kind then
                return number
            end
        end
    end

    function C.DigestInit(hSession, mechanism)
        local kind = type(mechanism) == "table" and mechanism.mechanism or mechanism
        log.output("--LUA: C.DigestInit", hSession, kind)
        local rv, s = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local number = mechanism_type(kind)
        local name = number and digests[number]
        if not name then
            return CKR.MECHANISM_INVALID
        end
        s.digest_state = {mechanism = number, ctx = md[name]()}
        return CKR.OK
    end

    local function digest_session(hSession)
        local rv, s = session_of(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        if not s.digest_state then
            return CKR.OPERATION_NOT_INITIALIZED
        end
        return CKR.OK, s
    end

    function C.DigestUpdate(hSession, part)
        local rv, s = digest_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        s.digest_state.ctx:update(part)
        return CKR.OK
    end

    local function digest_result(s, result, space, name)
        if space == nil then
            return CKR.OK, #result
        end
        if fits(result, space) then
            log.output("--LUA: C." .. name .. "(): digest returned, resetting state...")
            s.digest_state = nil
        end
        return CKR.OK, result
    end

    function C.DigestFinal(hSession, space)
        local rv, s = digest_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local op = s.digest_state
        op.cached_result = op.cached_result or op.ctx:final()
        return digest_result(s, op.cached_result, space, "DigestFinal")
    end

    function C.Digest(hSession, data, space)
        local rv, s = digest_session(hSession)
        if rv ~= CKR.OK then
            return rv
        end
        local op = s.digest_state
        if not (op.cached_result and op.cached_data == data) then
            op.ctx:reset()
            op.ctx:update(data)
            op.cached_data, op.cached_result = data, op.ctx:final()
        end
        return digest_result(s, op.cached_result, space, "Digest")
    end

    return true
end)
