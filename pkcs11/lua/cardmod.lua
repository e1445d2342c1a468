-- The entry points of a smart-card card module in the shape of the Windows minidriver interface,
-- served from the objects of the card's token: key containers, the small file system of cardid,
-- cardapps, cardcf and mscp (cmapfile, one certificate file per container), PIN authentication,
-- signing and decryption. A host that loads the program calls `initialize` with its own PC/SC
-- context and card handle, then the Card* functions, under the lock of the PKCS#11 entry points;
-- every entry point answers a PC/SC status code.

define_module("cardmod", function()
    local utility = require("utility")

    local M = {}
    local SCARD = {
        SCARD_S_SUCCESS = 0,
        SCARD_E_UNEXPECTED = 0x8010001F,
        SCARD_E_NO_KEY_CONTAINER = 0x80100030,
        SCARD_W_WRONG_CHV = 0x8010006B,
        SCARD_W_CHV_BLOCKED = 0x8010006C,
        SCARD_E_FILE_NOT_FOUND = 0x80100024,
        -- WinSCard's own value, not pcsc-lite's alias of SCARD_E_UNEXPECTED.
        SCARD_E_UNSUPPORTED_FEATURE = 0x80100022,
        SCARD_E_DIR_NOT_FOUND = 0x80100023,
        SCARD_E_INVALID_PARAMETER = 0x80100004,
        SCARD_W_SECURITY_VIOLATION = 0x8010006A,
    }
    M.scard_errors = SCARD
    for name, value in pairs(SCARD) do
        M[name] = value
    end
    local S = SCARD

    M.AT_KEYEXCHANGE, M.AT_SIGNATURE = 1, 2
    M.CRYPT_NOHASHOID = 0x1
    M.emt = {OperationOk = 0, OperationFailed = 1, PinIncorrect = 8, PinLocked = 9,
             PinDeactivated = 10, PinLocked2 = 11, PukIncorrect = 16, PukLocked = 17}

    local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
    local DEFAULT_EXPONENT = "\1\0\1"
    local NAME_CHARS, RECORD_SIZE = 40, 86
    local NON_DEFAULT_IDS = {DS0 = true, DS1 = true, DS2 = true, Sign_Keypair0 = true}

    local function trace(...)
        log.output("--LUA: cardmod:", ...)
    end

    local function class(c)
        return eCK.OBJECT_CLASS(c)
    end

    ---------------------------------------------------------------------------------------------
    -- Slot manager and state

    M.slot_mgr = {}
    local function reset_slot_mgr()
        M.slot_mgr.nextSlotID, M.slot_mgr.slots = 0, {}
    end
    function M.slot_mgr.slots_insert(slot)
        local id = M.slot_mgr.nextSlotID
        M.slot_mgr.slots[id] = slot
        M.slot_mgr.nextSlotID = id + 1
        return id, slot
    end
    reset_slot_mgr()
    M.state = {}
    local state = M.state
    local plugin_ran = false

    local function reset_state()
        state = {time = os.time()}
        M.state = state
    end

    local function token()
        return state.slot and state.slot.token
    end

    -- Before initialize (or after finalize) the token-bound entry points answer
    -- SCARD_E_UNEXPECTED, and the container ones SCARD_E_NO_KEY_CONTAINER.

    -- Runs fn(token, ...) inside a card transaction; an error is raised again once it ended.
    local function in_transaction(fn, ...)
        local t = token()
        t:begin_transaction()
        local results = {pcall(fn, t, ...)}
        t:end_transaction()
        if not results[1] then
            error(results[2], 0)
        end
        return unpack(results, 2, table.maxn(results))
    end

    ---------------------------------------------------------------------------------------------
    -- Helpers on objects and texts

    function M._unicodize(s)
        return (string.gsub(s, ".", "%0\0"))
    end

    function M._deunicodize(s)
        return (string.gsub(s, "(.).?", "%1"))
    end

    local function template_of(cka_id, cka_class, cka_label, cka_application)
        if cka_id == nil and cka_class == nil and cka_label == nil and cka_application == nil then
            error("cardmod: an object search needs an attribute", 3)
        end
        return {[CKA.ID] = cka_id, [CKA.CLASS] = cka_class and class(cka_class),
                [CKA.LABEL] = cka_label, [CKA.APPLICATION] = cka_application}
    end

    local function find(t, template, private)
        local found, search = {}, {}
        while true do
            local h = t:get_item(search, private, template)
            if not h or h == 0 then
                return found
            end
            found[#found + 1] = h
        end
    end

    function M._find_by_id(t, cka_id, cka_class, cka_label, cka_application, private)
        return find(t, template_of(cka_id, cka_class, cka_label, cka_application), private)
    end

    local function class_op(t, name)
        local mt = getmetatable(t)
        local methods = mt and mt.__index
        return type(methods) == "table" and methods[name] or nil
    end

    function M._delete_by_id(t, cka_id, cka_class, cka_label, cka_application)
        local found = find(t, template_of(cka_id, cka_class, cka_label, cka_application), true)
        local destroy = class_op(t, "destroy_object")
        if #found > 0 and not destroy then
            error("cardmod: the token cannot destroy objects", 2)
        end
        for i = #found, 1, -1 do
            destroy(t, found[i])
        end
        return #found
    end

    function M._set_new_id(t, cka_id_old, cka_class, cka_id_new)
        local found = find(t, template_of(cka_id_old, cka_class), true)
        local set = class_op(t, "set_attribute_value")
        if #found > 0 and not set then
            error("cardmod: the token cannot change objects", 2)
        end
        for _, h in ipairs(found) do
            local rv = set(t, h, {[CKA.ID] = cka_id_new})
            if rv ~= CKR.OK then
                return rv
            end
        end
        return CKR.OK
    end

    local function attribute(t, h, kind)
        local rv, value = t:get_attribute_value(h, kind)
        if rv ~= CKR.OK or type(value) ~= "string" then
            return nil, rv
        end
        return value
    end

    function M._decode_cmapfile(data)
        local records = {}
        for at = 1, #data - RECORD_SIZE + 1, RECORD_SIZE do
            local name = M._deunicodize(string.sub(data, at, at + 2 * NAME_CHARS - 1))
            records[#records + 1] = {name = (string.gsub(name, "%z+$", "")),
                                     flags = string.byte(data, at + 2 * NAME_CHARS)}
        end
        return records
    end

    local function container_name(id)
        local name = string.sub(utility.asciify(id), 1, 38)
        if string.sub(name, -1) == "%" then
            return string.sub(name, 1, -2)
        elseif string.sub(name, -2, -2) == "%" then
            return string.sub(name, 1, -3)
        end
        return name
    end

    ---------------------------------------------------------------------------------------------
    -- Containers from the token's certificates and public keys

    local function self_signed(parsed)
        return parsed.issuer == parsed.subject
    end

    local function candidates(t)
        local list, by_id = {}, {}
        for _, h in ipairs(M._find_by_id(t, nil, CKO.CERTIFICATE)) do
            local id = attribute(t, h, CKA.ID)
            if id and not by_id[id] then
                by_id[id] = {id = id, cert_handle = h}
                list[#list + 1] = by_id[id]
            end
        end
        if t.slow_card then
            return list
        end
        for _, h in ipairs(M._find_by_id(t, nil, CKO.PUBLIC_KEY)) do
            local id = attribute(t, h, CKA.ID)
            if id then
                if not by_id[id] then
                    by_id[id] = {id = id}
                    list[#list + 1] = by_id[id]
                end
                by_id[id].pub_handle = by_id[id].pub_handle or h
            end
        end
        return list
    end

    -- Modulus and exponent of a candidate with a certificate; nothing for a certificate that does
    -- not parse or a self-signed one that does not count.
    local function key_of_certificate(t, candidate)
        local value = attribute(t, candidate.cert_handle, CKA.VALUE)
        local ok, parsed = pcall(require("der").parse_x509cer, value or "")
        if not ok then
            trace("unparsable certificate for", utility.asciify(candidate.id))
            return
        end
        if self_signed(parsed) and state.cfg.cspallowselfsigned ~= "true" and
            #M._find_by_id(t, candidate.id, CKO.PUBLIC_KEY) == 0 then
            return
        end
        return parsed.modulus, parsed.pubexp or DEFAULT_EXPONENT, value
    end

    local function key_of_public_key(t, candidate)
        return attribute(t, candidate.pub_handle, CKA.MODULUS),
               attribute(t, candidate.pub_handle, CKA.PUBLIC_EXPONENT) or DEFAULT_EXPONENT
    end

    local function is_default(id, default_id)
        if id == default_id then
            return true
        end
        return string.byte(default_id, -1) == 0 and id == string.sub(default_id, 1, -2)
    end

    function M._get_all_containers(t)
        local containers = {}
        local default_id = state.default_id
        for _, candidate in ipairs(candidates(t)) do
            local modulus, exponent, cert
            if candidate.cert_handle then
                modulus, exponent, cert = key_of_certificate(t, candidate)
            else
                modulus, exponent = key_of_public_key(t, candidate)
            end
            if modulus and modulus ~= "" and exponent and exponent ~= "" then
                containers[#containers + 1] = {id = candidate.id, name = container_name(candidate.id),
                                               modulus = modulus, pubexp = exponent, cert = cert,
                                               default = is_default(candidate.id, default_id)}
            end
        end
        return containers
    end

    local function choose_default(containers)
        for _, c in ipairs(containers) do
            if c.default then
                return
            end
        end
        if #containers == 0 then
            return
        end
        for _, c in ipairs(containers) do
            if c.cert and w32.is_smartlogon_cert(c.cert) then
                c.default = true
                return
            end
        end
        for _, c in ipairs(containers) do
            if not NON_DEFAULT_IDS[c.id] then
                c.default = true
                return
            end
        end
        containers[1].default = true
    end

    local function default_id(t)
        local found = M._find_by_id(t, nil, CKO.DATA, state.default_container_data_obj)
        for _, h in ipairs(found) do
            local value = attribute(t, h, CKA.VALUE)
            if value then
                return value
            end
        end
        return "SmartLogon"
    end

    ---------------------------------------------------------------------------------------------
    -- Start and end

    local function reader_of(hcard)
        local status = hcard:status()
        return status and status.reader
    end

    -- The containers of the token, its default among them (initialisation's last steps).
    function M._load_containers(t)
        if state.cfg.fastread == "true" then
            t.slow_card = true
        end
        state.default_container_data_obj = t.default_container_data_obj or
                                               utility.default_container_data_obj
        state.cardid = t:get_info().serialNumber
        state.default_id = default_id(t)
        local containers = M._get_all_containers(t)
        choose_default(containers)
        state.containers = containers
    end

    function M.initialize(context, hcard)
        reset_slot_mgr()
        reset_state()
        state.cfg = utility.parse_cfg(modules.modulepath() .. ".conf") or {}
        state.request_plugin_valid = w32.request_plugin_valid() and true or false
        if not plugin_ran then
            plugin_ran = true
            utility.run_file(modules.modulepath() .. ".interop.plugin")
        end
        local driver = require("slot-pcsc")
        driver:initialize(M.slot_mgr, context, hcard)
        state.driver = driver
        local reader = reader_of(hcard)
        for _, slot in pairs(M.slot_mgr.slots) do
            if slot.reader_name == reader then
                state.slot = slot
            end
        end
        if not state.slot then
            trace("initialize(): no slot for the card's reader")
            return S.SCARD_E_UNEXPECTED
        end
        local t = state.slot:_get_token()
        if not t or not pcall(function() return t.get_info end) then
            log.output("cardmod.initialize(): token was not present or detection failed!")
            return S.SCARD_E_UNEXPECTED
        end
        in_transaction(M._load_containers)
        state.initialized = true
        return S.SCARD_S_SUCCESS
    end

    -- The caller's card handle stays the caller's: the slot driver's end does not disconnect it.
    function M.finalize()
        if state.initialized and state.driver then
            state.slot.token = nil
            state.driver:finalize()
        end
        reset_slot_mgr()
        reset_state()
        return S.SCARD_S_SUCCESS
    end

    ---------------------------------------------------------------------------------------------
    -- PINs

    local USER_TYPES = {admin = CKU.SO, user = CKU.USER}

    function M.CardAuthenticatePin(userId, Pin)
        if not state.initialized then
            return S.SCARD_E_UNEXPECTED
        end
        local userType = USER_TYPES[userId]
        if not userType or type(Pin) ~= "string" then
            return S.SCARD_E_INVALID_PARAMETER
        end
        local rv = in_transaction(function(t)
            return t:verify_pin(Pin, userType)
        end)
        if rv == CKR.PIN_INCORRECT then
            return S.SCARD_W_WRONG_CHV
        elseif rv == CKR.PIN_LOCKED then
            if state.request_plugin_valid and state.cfg.cspalertblockedpin == "true" then
                w32.show_message(M.emt.PinLocked2)
            end
            return S.SCARD_W_CHV_BLOCKED
        elseif rv ~= CKR.OK then
            return S.SCARD_E_UNEXPECTED
        end
        -- Only a user PIN is kept for the key's own logins: a PUK is never sent as a key PIN.
        state.userType = userType
        state.pin = userType == CKU.USER and Pin or nil
        return S.SCARD_S_SUCCESS
    end

    function M.CardDeauthenticate(userId, Flags)
        if state.initialized then
            in_transaction(function(t)
                t:unverify_pin()
            end)
        end
        state.userType, state.pin = nil, nil
        return S.SCARD_S_SUCCESS
    end

    ---------------------------------------------------------------------------------------------
    -- Containers

    local function container(index)
        return type(index) == "number" and state.containers and state.containers[index + 1]
    end

    local function logged_in()
        return state.userType == CKU.USER
    end

    function M.CardGetContainerInfo(ContainerIndex, Flags)
        local c = container(ContainerIndex)
        if not c or c.deleted or not c.modulus or not c.pubexp then
            return S.SCARD_E_NO_KEY_CONTAINER
        end
        return S.SCARD_S_SUCCESS, c.modulus, c.pubexp
    end

    local function writable(t)
        return class_op(t, "create_object") and class_op(t, "generate_key_pair") and
                   class_op(t, "set_attribute_value")
    end

    local function ds_slot_count(t)
        local ds = t.ds_info
        local objects = ds and ds.ds_objects
        if not objects then
            return 0
        end
        return #(objects.o1024 or {}) + #(objects.o2048 or {})
    end

    local function id_in_use(id)
        for _, c in ipairs(state.containers) do
            if c.id == id and not c.deleted then
                return true
            end
        end
        return false
    end

    -- Id, name and label of a new container, and whether its key deciphers.
    local function new_identity(t, index, keySpec)
        local placeholder = state.containers[index + 1]
        if placeholder then
            local name = placeholder.name ~= "" and placeholder.name or nil
            return name or "unnamed_id", name or "unnamed", name or "unnamed", true
        end
        if keySpec == M.AT_SIGNATURE then
            for i = 0, ds_slot_count(t) - 1 do
                local id = "DS" .. i
                if not id_in_use(id) then
                    return id, id, id, false
                end
            end
        end
        local id = w32.gen_random(8)
        return id, utility.asciify(id), nil, true
    end

    local KEY_COMPONENTS = {{"modulus", CKA.MODULUS}, {"publicExponent", CKA.PUBLIC_EXPONENT},
                            {"privateExponent", CKA.PRIVATE_EXPONENT}, {"prime1", CKA.PRIME_1},
                            {"prime2", CKA.PRIME_2}, {"exponent1", CKA.EXPONENT_1},
                            {"exponent2", CKA.EXPONENT_2}, {"coefficient", CKA.COEFFICIENT}}

    local function key_templates(index, id, label, decrypt)
        local private = {[CKA.CLASS] = class(CKO.PRIVATE_KEY), [CKA.KEY_TYPE] = eCK.KEY_TYPE(CKK.RSA),
                         [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = TRUE, [CKA.DECRYPT] = eCK.BBOOL(decrypt),
                         [CKA.SIGN] = TRUE, [CKA.MODIFIABLE] = TRUE,
                         [CKA.LABEL] = label or ("CSP priv Key " .. index), [CKA.ID] = id}
        local public = {[CKA.CLASS] = class(CKO.PUBLIC_KEY), [CKA.KEY_TYPE] = eCK.KEY_TYPE(CKK.RSA),
                        [CKA.TOKEN] = TRUE, [CKA.PRIVATE] = FALSE, [CKA.ENCRYPT] = TRUE,
                        [CKA.VERIFY] = TRUE, [CKA.MODIFIABLE] = TRUE,
                        [CKA.LABEL] = label or ("CSP pub Key " .. index), [CKA.ID] = id}
        return private, public
    end

    local function import_key(t, keyData, private, public)
        for _, pair in ipairs(KEY_COMPONENTS) do
            private[pair[2]] = keyData[pair[1]]
        end
        public[CKA.MODULUS], public[CKA.PUBLIC_EXPONENT] = keyData.modulus, keyData.publicExponent
        local rv, hPrivate = t:create_object(private)
        if rv ~= CKR.OK then
            return S.SCARD_E_UNSUPPORTED_FEATURE
        end
        rv = t:create_object(public)
        if rv ~= CKR.OK then
            pcall(t.destroy_object, t, hPrivate)
            return S.SCARD_E_UNSUPPORTED_FEATURE
        end
        return S.SCARD_S_SUCCESS, keyData.modulus, keyData.publicExponent
    end

    local function generate_key(t, keySize, private, public)
        public[CKA.MODULUS_BITS] = eCK.ULONG(keySize)
        local rv, _, hPrivate = t:generate_key_pair({mechanism = CKM.RSA_PKCS_KEY_PAIR_GEN},
                                                    public, private)
        if rv ~= CKR.OK then
            return S.SCARD_E_UNEXPECTED
        end
        return S.SCARD_S_SUCCESS, attribute(t, hPrivate, CKA.MODULUS),
               attribute(t, hPrivate, CKA.PUBLIC_EXPONENT) or DEFAULT_EXPONENT
    end

    local function create_container(t, index, keySpec, keySize, keyData)
        if not writable(t) then
            return S.SCARD_E_UNSUPPORTED_FEATURE
        end
        local id, name, label, decrypt = new_identity(t, index, keySpec)
        local private, public = key_templates(index, id, label, decrypt)
        local status, modulus, exponent
        if keyData then
            status, modulus, exponent = import_key(t, keyData, private, public)
        else
            status, modulus, exponent = generate_key(t, keySize, private, public)
        end
        if status == S.SCARD_S_SUCCESS then
            state.containers[index + 1] = {id = id, name = name, modulus = modulus,
                                           pubexp = exponent, created = true}
        end
        return status
    end

    function M.CardCreateContainer(ContainerIndex, Flags, keySpec, keySize, keyData)
        if not logged_in() then
            return S.SCARD_W_SECURITY_VIOLATION
        end
        keySize = math.max(tonumber(keySize) or 0, 1024)
        local containers = state.containers or {}
        local at = type(ContainerIndex) == "number" and containers[ContainerIndex + 1]
        if not (at and at.deleted) and ContainerIndex ~= #containers then
            return S.SCARD_E_NO_KEY_CONTAINER
        end
        return in_transaction(create_container, ContainerIndex, keySpec, keySize, keyData)
    end

    -- The container of a key operation, or the status that ends it.
    local function key_container(index)
        local c = container(index)
        if not c or c.deleted then
            return S.SCARD_E_NO_KEY_CONTAINER
        end
        if not logged_in() then
            return S.SCARD_W_SECURITY_VIOLATION
        end
        return S.SCARD_S_SUCCESS, c
    end

    local function private_key(t, c)
        return M._find_by_id(t, c.id, CKO.PRIVATE_KEY, nil, nil, true)[1]
    end

    -- A PKCS#1 block of the container's length (type 1 or 2, FF bytes as padding); nil when the
    -- data leave fewer than eight of them.
    local function padded_block(kind, data, size)
        if #data > size - 11 then
            return nil
        end
        return "\0" .. kind .. string.rep("\255", size - 3 - #data) .. "\0" .. data
    end

    local MECHANISM = {mechanism = CKM.RSA_PKCS}

    -- A key operation; a key that wants its own login gets the stored user PIN once. A PIN the
    -- card refuses there is forgotten at once, never sent again.
    local function with_key_login(t, fn, h, data, size)
        local rv, result = fn(t, h, MECHANISM, data, size)
        if rv ~= CKR.USER_NOT_LOGGED_IN or not state.pin then
            return rv, result
        end
        rv = t:verify_pin(state.pin, CKU.CONTEXT_SPECIFIC)
        if rv == CKR.PIN_INCORRECT or rv == CKR.PIN_LOCKED then
            state.pin = nil
            return rv
        end
        if rv ~= CKR.OK then
            return rv
        end
        return fn(t, h, MECHANISM, data, size)
    end

    local function refused_pin_status(rv)
        if rv == CKR.PIN_INCORRECT then
            return S.SCARD_W_WRONG_CHV
        elseif rv == CKR.PIN_LOCKED then
            return S.SCARD_W_CHV_BLOCKED
        end
        return S.SCARD_E_UNEXPECTED
    end

    local function sign(t, c, data)
        local h = private_key(t, c)
        if not h then
            return S.SCARD_E_UNEXPECTED
        end
        local rv, signature = with_key_login(t, t.sign_buffer, h, data, #c.modulus)
        if rv ~= CKR.OK then
            return refused_pin_status(rv)
        end
        return S.SCARD_S_SUCCESS, signature
    end

    function M.SignData(ContainerIndex, data, KeySpec, SigningFlags, HashAlg)
        local status, c = key_container(ContainerIndex)
        if status ~= S.SCARD_S_SUCCESS then
            return status
        end
        if type(data) ~= "string" then
            return S.SCARD_E_INVALID_PARAMETER
        end
        if (tonumber(SigningFlags) or 0) % 2 == M.CRYPT_NOHASHOID then
            data = padded_block("\1", data, #c.modulus)
            if not data then
                return S.SCARD_E_INVALID_PARAMETER
            end
        end
        local signature
        status, signature = in_transaction(sign, c, data)
        if status ~= S.SCARD_S_SUCCESS then
            return status
        end
        if type(notify) == "table" and type(notify.addcert) == "function" and c.cert then
            notify.addcert(state.slot.reader_name, c.cert)
        end
        return S.SCARD_S_SUCCESS, signature
    end

    local function decrypt(t, c, data)
        local h = private_key(t, c)
        if not h then
            return S.SCARD_E_UNEXPECTED
        end
        local size = #c.modulus
        local rv, text = with_key_login(t, t.decrypt_buffer, h, data, size)
        if rv ~= CKR.OK then
            return refused_pin_status(rv)
        end
        local block = padded_block("\2", text, size)
        if not block then
            return S.SCARD_E_UNEXPECTED
        end
        return S.SCARD_S_SUCCESS, block
    end

    function M.RSADecrypt(ContainerIndex, data, KeySpec)
        local status, c = key_container(ContainerIndex)
        if status ~= S.SCARD_S_SUCCESS then
            return status
        end
        if type(data) ~= "string" then
            return S.SCARD_E_INVALID_PARAMETER
        end
        return in_transaction(decrypt, c, data)
    end

    function M.CardDeleteContainer(ContainerIndex, Reserved)
        local status, c = key_container(ContainerIndex)
        if status ~= S.SCARD_S_SUCCESS then
            return status
        end
        return in_transaction(function(t)
            if not class_op(t, "destroy_object") then
                return S.SCARD_E_UNSUPPORTED_FEATURE
            end
            M._delete_by_id(t, c.id)
            c.deleted = true
            return S.SCARD_S_SUCCESS
        end)
    end

    function M.CardQueryKeySizes(KeySpec, Flags)
        if not state.initialized then
            return S.SCARD_E_UNEXPECTED
        end
        local entry = in_transaction(function(t)
            return t:get_mechanisms()[CKM.RSA_PKCS_KEY_PAIR_GEN]
        end)
        local minimum = entry and entry.ulMinKeySize or 1024
        local maximum = entry and entry.ulMaxKeySize or 1024
        return S.SCARD_S_SUCCESS, minimum, maximum, math.min(maximum - minimum, 1024)
    end

    ---------------------------------------------------------------------------------------------
    -- Files

    local function le16(n)
        n = n % 65536
        return string.char(n % 256, math.floor(n / 256))
    end

    function M._format_cardcf(ver_id, pin_fresh, numeric_value)
        local low = le16(numeric_value)
        return string.char(ver_id, pin_fresh) .. low .. low .. low
    end

    local function cmap_record(c)
        local flags = 0
        if not c.deleted then
            flags = c.default and 3 or 1
        end
        local name = M._unicodize(string.sub(c.name or "", 1, NAME_CHARS))
        local bits = c.modulus and not c.deleted and #c.modulus * 8 or 0
        return name .. string.rep("\0", 2 * NAME_CHARS - #name) .. string.char(flags, 0) ..
                   le16(bits) .. le16(bits)
    end

    local function cmapfile()
        local records = {}
        for i, c in ipairs(state.containers) do
            records[i] = cmap_record(c)
        end
        return table.concat(records)
    end

    -- The index of a "ksc"/"kxc" name: two decimal digits, as the listing writes them.
    local function certificate_index(name)
        local digits = string.match(name, "^k[sx]c(%d%d)$")
        return digits and tonumber(digits, 10)
    end

    local function certificate_container(name)
        local index = certificate_index(name)
        return index and container(index)
    end

    local function read_certificate(name)
        local c = certificate_container(name)
        if not c or c.deleted then
            return S.SCARD_E_FILE_NOT_FOUND
        end
        if c.cert then
            return S.SCARD_S_SUCCESS, c.cert
        end
        return in_transaction(function(t)
            local h = M._find_by_id(t, c.id, CKO.CERTIFICATE)[1]
            if not h then
                return S.SCARD_E_FILE_NOT_FOUND
            end
            local rv, value = t:get_attribute_value(h, CKA.VALUE)
            if rv ~= CKR.OK then
                return rv
            end
            c.cert = value
            return S.SCARD_S_SUCCESS, value
        end)
    end

    local ROOT_FILES = {
        cardid = function() return state.cardid end,
        cardapps = function() return "mscp\0\0\0\0" end,
        cardcf = function() return M._format_cardcf(1, 1, state.time) end,
    }

    function M.CardReadFile(DirectoryName, FileName, Flags)
        if not state.initialized then
            return S.SCARD_E_UNEXPECTED
        end
        local dir, name = string.lower(DirectoryName or ""), string.lower(FileName or "")
        if dir == "" then
            local file = ROOT_FILES[name]
            if not file then
                return S.SCARD_E_FILE_NOT_FOUND
            end
            return S.SCARD_S_SUCCESS, file()
        end
        if dir ~= "mscp" then
            return S.SCARD_E_FILE_NOT_FOUND
        end
        if name == "cmapfile" then
            return S.SCARD_S_SUCCESS, cmapfile()
        end
        return read_certificate(name)
    end

    local function rename(t, c, name)
        local rv = M._set_new_id(t, c.id, nil, name)
        if rv ~= CKR.OK then
            trace("cmapfile: renaming failed:", rv)
            return
        end
        c.id, c.name, c.renamed = name, name, true
    end

    local function write_cmapfile(t, data)
        for i, record in ipairs(M._decode_cmapfile(data)) do
            local c = state.containers[i]
            if not c or c.deleted then
                state.containers[i] = {name = record.name, id = record.name, deleted = true}
            elseif c.created and not c.renamed and record.name ~= c.name then
                rename(t, c, record.name)
            end
        end
        return S.SCARD_S_SUCCESS
    end

    local function certificate_template(c, index, value, parsed)
        local der = require("der")
        local label = c.id
        if utility.asciify(c.id) ~= c.id then
            label = "CSP cert " .. index
        end
        return {[CKA.CLASS] = class(CKO.CERTIFICATE),
                [CKA.CERTIFICATE_TYPE] = eCK.CERTIFICATE_TYPE(CKC.X_509), [CKA.TOKEN] = TRUE,
                [CKA.PRIVATE] = FALSE, [CKA.MODIFIABLE] = TRUE, [CKA.ID] = c.id,
                [CKA.LABEL] = label, [CKA.VALUE] = value, [CKA.SUBJECT] = parsed.subject,
                [CKA.ISSUER] = parsed.issuer,
                [CKA.SERIAL_NUMBER] = der.build(der.INTEGER, parsed.serialNumber)}
    end

    local function make_default(t, c)
        local name = state.default_container_data_obj
        local ok = pcall(M._delete_by_id, t, nil, CKO.DATA, name)
        if not ok then
            return
        end
        local rv = t:create_object({[CKA.TOKEN] = TRUE, [CKA.CLASS] = class(CKO.DATA),
                                    [CKA.LABEL] = name, [CKA.APPLICATION] = name,
                                    [CKA.VALUE] = c.id})
        if rv == CKR.OK then
            for _, other in ipairs(state.containers) do
                other.default = false
            end
            c.default = true
        end
    end

    -- The data are parsed before anything is deleted; when the new certificate cannot be made,
    -- the old ones are written back.
    local function write_certificate(t, c, index, data)
        local ok, parsed = pcall(require("der").parse_x509cer, data)
        if not ok or not class_op(t, "create_object") then
            return S.SCARD_E_UNEXPECTED
        end
        local old = {}
        for _, h in ipairs(M._find_by_id(t, c.id, CKO.CERTIFICATE)) do
            local value = attribute(t, h, CKA.VALUE)
            local fine, oldParsed = pcall(require("der").parse_x509cer, value or "")
            if fine then
                local template = certificate_template(c, index, value, oldParsed)
                template[CKA.LABEL] = attribute(t, h, CKA.LABEL) or template[CKA.LABEL]
                old[#old + 1] = template
            end
        end
        pcall(M._delete_by_id, t, c.id, CKO.CERTIFICATE)
        local created, rv = pcall(t.create_object, t, certificate_template(c, index, data, parsed))
        if not created or rv ~= CKR.OK then
            trace("certificate creation failed:", rv)
            for _, template in ipairs(old) do
                pcall(t.create_object, t, template)
            end
            return S.SCARD_E_UNEXPECTED
        end
        c.cert = data
        if w32.is_smartlogon_cert(data) then
            make_default(t, c)
        end
        return S.SCARD_S_SUCCESS
    end

    function M.CardWriteFile(DirectoryName, FileName, Flags, Data)
        if not state.initialized then
            return S.SCARD_E_UNEXPECTED
        end
        local dir, name = string.lower(DirectoryName or ""), string.lower(FileName or "")
        if dir == "" then
            if name ~= "cardcf" then
                return S.SCARD_E_FILE_NOT_FOUND
            end
            state.time = state.time + 2
            w32.sleep(250)
            return S.SCARD_S_SUCCESS
        end
        if dir ~= "mscp" then
            return S.SCARD_E_DIR_NOT_FOUND
        end
        if type(Data) ~= "string" then
            return S.SCARD_E_INVALID_PARAMETER
        end
        if name == "cmapfile" then
            return in_transaction(write_cmapfile, Data)
        end
        local c = certificate_container(name)
        if not c then
            return S.SCARD_E_FILE_NOT_FOUND
        end
        return in_transaction(write_certificate, c, certificate_index(name), Data)
    end

    local function known_file(dir, name)
        if dir == "" then
            return name == "cardcf"
        end
        return name == "cmapfile" or string.match(name, "^k[sx]c") ~= nil
    end

    local function file_entry(DirectoryName, FileName, missing)
        local dir, name = string.lower(DirectoryName or ""), string.lower(FileName or "")
        if dir ~= "" and dir ~= "mscp" then
            return S.SCARD_E_DIR_NOT_FOUND
        end
        return known_file(dir, name) and S.SCARD_S_SUCCESS or missing
    end

    function M.CardCreateFile(DirectoryName, FileName, InitialCreationSize, AccessCondition)
        return file_entry(DirectoryName, FileName, S.SCARD_E_UNEXPECTED)
    end

    function M.CardDeleteFile(DirectoryName, FileName, InitialCreationSize, AccessCondition)
        return file_entry(DirectoryName, FileName, S.SCARD_E_FILE_NOT_FOUND)
    end

    function M.CardEnumFiles(DirectoryName, Flags)
        local dir = string.lower(DirectoryName or "")
        if dir == "" then
            return S.SCARD_S_SUCCESS, {"cardid", "cardapps", "cardcf"}
        end
        if dir ~= "mscp" then
            return S.SCARD_E_FILE_NOT_FOUND
        end
        local names = {"cmapfile"}
        for i, c in ipairs(state.containers or {}) do
            if c.cert and not c.deleted then
                names[#names + 1] = string.format("ksc%02d", i - 1)
                names[#names + 1] = string.format("kxc%02d", i - 1)
            end
        end
        return S.SCARD_S_SUCCESS, names
    end

    function M.CardGetFileInfo(DirectoryName, FileName, Flags)
        local status, contents = M.CardReadFile(DirectoryName, FileName, Flags)
        if status ~= S.SCARD_S_SUCCESS then
            return status
        end
        return S.SCARD_S_SUCCESS, #contents, 1
    end

    cardmod = M
    return M
end)
