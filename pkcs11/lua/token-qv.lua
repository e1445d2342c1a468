-- The token class of CNS-profile cards: the national services card file system, the digital
-- signature (DS) application and the Full-P11 object store of a card, presented as one token.
-- This file holds the class table, initialisation, the probes of the three file systems, the
-- token information, the mechanisms, transactions and the CNS PIN.

package.preload["token-qv"] = function()
    -- The card layer and helpers are taken on first use: the class table also loads without them.
    local common
    local function hexf(...)
        common = common or require("CnsSmartcardCommon")
        return common.hexf(...)
    end
    local function hexify(s) return require("hex").hexify(s) end

    local M = {name = "token_cns"}
    local mt = {}
    mt.__index = mt
    M.mt = mt

    M.OBJ_IDS = {PDATA_LABEL = "PDATA", CNS0_LABEL = "CNS0", CNS0_ID = "CNS0", DS_LABEL = "DS",
                 DS_ID = "DS"}
    M.emt = {OperationOk = 0, OperationFailed = 1, PinIncorrect = 8, PinLocked = 9,
             PinDeactivated = 10, PukIncorrect = 16, PukLocked = 17}
    M.MaxKSize, M.MinKSize = 1024, 1024
    M.DS_FS_VERSION_2_0 = 0x20
    M.capabilities = {private_attributes_readable = false, always_authenticate_on_cert = true}
    M.mechanisms = {
        [CKM.RSA_PKCS_KEY_PAIR_GEN] = {ulMinKeySize = 1024, ulMaxKeySize = 1024,
                                       flags = CKF.HW + CKF.GENERATE_KEY_PAIR},
        [CKM.RSA_PKCS] = {ulMinKeySize = 1024, ulMaxKeySize = 1024,
                          flags = CKF.HW + CKF.DECRYPT + CKF.SIGN},
        [CKM.RSA_X_509] = {ulMinKeySize = 1024, ulMaxKeySize = 1024,
                           flags = CKF.HW + CKF.DECRYPT + CKF.SIGN},
    }

    local MAX_PIN = 8
    local SW_OK = "\144\0"

    local function copy(t)
        local out = {}
        for k, v in pairs(t) do
            out[k] = type(v) == "table" and copy(v) or v
        end
        return out
    end

    local function trace(...)
        log.output("--LUA: token-qv:", ...)
    end

    -- A probe step: a missing file or a card error leaves the default and is only logged.
    local function step(what, fn, ...)
        local ok, err = pcall(fn, ...)
        if not ok then
            trace(what .. ": " .. tostring(err))
        end
        return ok
    end

    function mt:initialize()
        self.capabilities = copy(M.capabilities)
        self.cns_hcard = require("CnsSmartcard").new(self.hcard)
        self.request_plugin_valid = w32.request_plugin_valid() and true or false
        local cfg = require("utility").parse_cfg(modules.modulepath() .. ".conf") or {}
        if cfg.dspiniscnspin == nil and not self.request_plugin_valid then
            log.output("Oberthur token initialize(): no plugin and dspiniscnspin unset: " ..
                       "forcing dspiniscnspin=true")
            cfg.dspiniscnspin = "true"
        end
        cfg.dspinusegui = string.lower(cfg.dspinusegui or "true")
        cfg.dspiniscnspin = string.lower(cfg.dspiniscnspin or "false")
        cfg.hidecachedspincheck = string.lower(cfg.hidecachedspincheck or "false")
        self.cfg = cfg
        self.check_box_visible = cfg.hidecachedspincheck ~= "true" and 0 or nil
        self.default_container_data_obj = "ROZUvodiRuded"
        self.mechanisms = copy(M.mechanisms)
    end

    function mt:begin_transaction()
        self.cns_hcard:begin_transaction()
    end

    function mt:end_transaction()
        self.cns_hcard:end_transaction()
    end

    function mt:valid()
        return self.cns_hcard:valid()
    end

    ---------------------------------------------------------------------------------------------
    -- Probes

    local function first_byte(card, path)
        card:select(hexf(path))
        local data = card:read_binary(0, 1)
        return string.byte(data) or -1
    end

    function mt:add_info_cns()
        local card, info = self.cns_hcard, self.info
        local cns = {cert_valid = false, key_valid = false, pdata_valid = false,
                     cns_key_prefix = "3F00"}
        step("serial", function()
            card:select(hexf("3F0010001003"))
            info.serialNumber = card:read_binary(0, 16)
        end)
        cns.cns_fs_valid = info.serialNumber ~= nil
        self.cns_info = cns
        step("HPC DF", function()
            card:select(hexf("3F001700"))
            cns.cns_key_prefix = "3F001700"
            info.label = "CNS-HPC"
        end)
        step("certificate", function()
            cns.cert_valid = first_byte(card, "3F0011001101") == 0x30
        end)
        step("PDATA", function()
            local b = first_byte(card, "3F0011001102")
            cns.pdata_valid = b ~= 0x00 and b ~= 0xFF and b ~= -1
        end)
        step("public key", function()
            card:select(hexf(cns.cns_key_prefix .. "3F01"))
            local record = card:read_record(1, 4, 3)
            local b1, b3 = string.byte(record, 1), string.byte(record, 3)
            cns.key_valid = (b1 == 0x10 or b1 == 0x11) and b3 ~= nil and b3 ~= 0xFF
        end)
    end

    -- The DS main file: version, two status bytes and one slot state of three bytes per slot.
    local function parse_ds_main(data)
        local version, status1, status2 = string.byte(data, 1, 3)
        local n1024, n2048 = 3, 0
        if version >= M.DS_FS_VERSION_2_0 then
            n1024, n2048 = math.floor(status2 / 16), status2 % 16
        end
        local count = n1024 + n2048
        if #data < 3 * (1 + count) then
            return nil
        end
        local objects = {o1024 = {}, o2048 = {}, DS_MAX_INDEX = count - 1}
        for i = 0, count - 1 do
            local at = 4 + 3 * i
            local state = {string.byte(data, at, at + 2)}
            table.insert(i < n1024 and objects.o1024 or objects.o2048, state)
        end
        return {ds_version = version, ds_status1 = bin.flags(status1),
                ds_status2 = bin.flags(status2), ds_objects = objects,
                use_sm = status1 % 2 == 1, alw_verify_pin = math.floor(status1 / 2) % 2 == 1}
    end

    local function ds_root(card)
        if step("DS root 1400", card.select, card, hexf("3F0014008100")) then
            return "3F001400", false
        end
        if step("DS on the MF", card.select, card, hexf("3F008100")) then
            trace("DS app on ROOT. Forcing explicit test on change_pin")
            return "3F00", true
        end
    end

    function mt:add_info_ds()
        if self.cns_only then
            return
        end
        local card = self.cns_hcard
        local root, explicit = ds_root(card)
        if not root then
            return
        end
        local ok, data = pcall(card.read_binary, card, 0, 32)
        if not ok or #data < 12 then
            trace("DS main file unreadable or short")
            return
        end
        local ds = parse_ds_main(data)
        if not ds then
            trace("DS main file shorter than its slots")
            return
        end
        ds.path_root, ds.changepin_explicit_test = root, explicit
        ds.ds_sig_path = root .. "8110"
        if ds.use_sm then
            ds.sm_enc, ds.sm_sig = sm.sm_ask_keys(0), sm.sm_ask_keys(1)
        end
        ds.pin_initialized = true
        self.info.ulMaxPinLen, self.info.ulMinPinLen = 8, 5
        self.ds_info = ds
        step("DS PIN state", function()
            card:select(hexf(ds.ds_sig_path))
            local response = card:sm_transmit(hexf("0020009A00"), ds.sm_enc, ds.sm_sig)
            local sw = string.sub(response, -2)
            if sw ~= SW_OK and string.byte(sw, 1) ~= 0x63 then
                trace("DS PIN is NOT initialized")
                ds.pin_initialized = false
            elseif string.byte(sw, 1) == 0x63 and string.byte(sw, 2) < 0xC0 then
                ds.pin_initialized = false
            end
        end)
    end

    local function bits(word, count, from, out)
        for i = 0, count - 1 do
            out[from + i] = math.floor(word / 2 ^ i) % 2 == 1
        end
    end

    function mt:add_info_p11()
        if self.cns_only then
            return
        end
        local card = self.cns_hcard
        trace("probing Fullp11 fileSystem...")
        local ok, data = pcall(function()
            card:select(hexf("3F002FFF0000"))
            return card:read_binary(0, 64)
        end)
        if not ok or #data < 64 then
            trace("no Full-P11 file system")
            return
        end
        local b = {string.byte(data, 1, 64)}
        local p11 = {
            oat_t = b[3] + b[4] * 0x100 + b[5] * 0x10000 + b[6] * 0x1000000,
            bat_t = b[7] + b[8] * 0x100,
            bat2048_t = b[11],
            oat2_t = b[12] + b[13] * 0x100 + b[14] * 0x10000 + b[64] * 0x1000000,
            fs_flags_f = b[63],
            obj_table = {}, bso_table = {}, bso2048_table = {},
        }
        p11.TokenNeedInit = p11.fs_flags_f % 2 == 1
        p11.PinNeedInit = math.floor(p11.fs_flags_f / 2) % 2 == 1
        p11.support2048old = math.floor(p11.fs_flags_f / 16) % 2 == 1
        trace("Full-P11 flags:", p11.fs_flags_f)
        bits(p11.oat_t, 32, 0, p11.obj_table)
        bits(p11.oat2_t, 32, 32, p11.obj_table)
        bits(p11.bat_t, 16, 0, p11.bso_table)
        bits(p11.bat2048_t, 8, 0, p11.bso2048_table)
        self.p11_info = p11
    end

    ---------------------------------------------------------------------------------------------
    -- Token information

    local function new_info()
        local unavailable = CK.UNAVAILABLE_INFORMATION
        -- No CKF_RNG: the module has no random number service for callers.
        return {label = "CNS", manufacturerID = "N/A", model = "CNS",
                flags = CKF.LOGIN_REQUIRED + CKF.TOKEN_INITIALIZED,
                ulMaxSessionCount = CK.EFFECTIVELY_INFINITE, ulSessionCount = 0,
                ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE, ulRwSessionCount = unavailable,
                ulMaxPinLen = 8, ulMinPinLen = 1, ulTotalPublicMemory = 31988,
                ulFreePublicMemory = unavailable, ulTotalPrivateMemory = 780,
                ulFreePrivateMemory = unavailable, hardwareVersion = {major = 0, minor = 0},
                firmwareVersion = {major = 0, minor = 0}, utcTime = "0000000000000000"}
    end

    local function identify(self)
        local card, info = self.cns_hcard, self.info
        card:transmit(hexf("B0FD000051"))
        if card.last_sw == SW_OK then
            info.manufacturerID = "ST Incard"
            card.is_incard = true
        end
        card:transmit(hexf("00CA01800A"))
        self.support2048new = card.last_sw == SW_OK and card.is_incard
        if not self.support2048new then
            return
        end
        local ds = self.ds_info
        if not ds then
            info.model = "Q&V"
        elseif #ds.ds_objects.o2048 > 0 then
            info.model = "Q&V DS/2048"
        else
            info.model = "Q&V DS"
        end
        info.ulTotalPublicMemory, info.ulTotalPrivateMemory = 0x10000, 32768
        for _, mechanism in pairs(self.mechanisms) do
            mechanism.ulMaxKeySize = 2048
        end
    end

    local function gdo_serial(card)
        card:select(hexf("3F002F02"))
        local data = card:read_binary(18, 8)
        if #data == 8 then
            return string.upper(hexify(data))
        end
    end

    local function first_info(self)
        self.info = new_info()
        self:add_info_cns()
        self:add_info_ds()
        self:add_info_p11()
        identify(self)
        local info = self.info
        if not self.cns_info.cns_fs_valid then
            if self.ds_info then
                info.label = "DS Crypto Smart Card"
            elseif self.p11_info then
                info.label = "FFS-PKCS11 Crypto Smart Card"
            end
            if not self.cns_only then
                local ok, serial = pcall(gdo_serial, self.cns_hcard)
                info.serialNumber = ok and serial or nil
            end
        end
        info.serialNumber = info.serialNumber or "0000000000000000"
    end

    function mt:get_info()
        if not self.info then
            first_info(self)
        end
        local info = self.info
        local pin_ready = not (self.ds_info and not self.ds_info.pin_initialized)
        info.flags = M.pin_flags(self, info.flags - CKF.USER_PIN_INITIALIZED)
        if pin_ready then
            info.flags = info.flags + CKF.USER_PIN_INITIALIZED
        end
        return info
    end

    -- The key sizes follow the card's identification, which the first token information makes.
    function mt:get_mechanisms()
        self:get_info()
        if self.cns_only then
            self.mechanisms[CKM.RSA_PKCS_KEY_PAIR_GEN] = nil
        end
        return self.mechanisms
    end

    ---------------------------------------------------------------------------------------------
    -- Objects: the CNS and DS objects, listed from the control files, read on first use

    local MIN_HANDLE = 11001

    local function ulong(n)
        return eCK.ULONG(n)
    end

    local function is_class(object, class)
        return object[CKA.CLASS] == eCK.OBJECT_CLASS(class)
    end

    -- The lazy attributes a populater fills: every attribute whose value is the populater.
    local function fill(object, populater, values)
        for kind, value in pairs(object) do
            if value == populater then
                object[kind] = values[kind] or ""
            end
        end
        object.populated = true
    end

    function M.get_certificate(token, h, kind, onlysize)
        local object = token.attributes[h]
        if not is_class(object, CKO.CERTIFICATE) then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        local card = token.cns_hcard
        local ds = token.ds_info or {}
        local value = card:read_x509_certificate(hexf(object.path), 0, ds.sm_enc, ds.sm_sig)
        local der = require("der")
        local parsed = der.parse_x509cer(value)
        fill(object, M.get_certificate,
             {[CKA.VALUE] = value, [CKA.SUBJECT] = parsed.subject, [CKA.ISSUER] = parsed.issuer,
              [CKA.SERIAL_NUMBER] = der.build(der.INTEGER, parsed.serialNumber)})
        return CKR.OK, object[kind]
    end

    local function strip_zeros(s)
        return (string.gsub(s, "^%z+", ""))
    end

    -- A key over 1024 bits is a binary file: 256 bytes of modulus and 8 of exponent (the modulus
    -- in pieces: one short command cannot ask for 256 bytes).
    local function read_key(card, path, bits, ds)
        if bits > 1024 then
            card:select(hexf(path))
            local modulus = card:mread_binary(0, 256)
            local exponent = card:read_binary(256, 8)
            return modulus, strip_zeros(exponent)
        end
        return card:read_public_key(hexf(path), ds.sm_enc, ds.sm_sig)
    end

    function M.get_public_key(token, h, kind, onlysize)
        local object = token.attributes[h]
        local path = object.related_public_key
        if not path and is_class(object, CKO.PUBLIC_KEY) then
            path = object.path
        end
        local values = {}
        if path then
            local sm_keys = object.iscns and {} or token.ds_info or {}
            local ok, modulus, exponent = pcall(read_key, token.cns_hcard, path,
                                                object.key_bits or 1024, sm_keys)
            if not ok then
                trace("get_public_key(): " .. tostring(modulus))
                return CKR.DEVICE_ERROR
            end
            if modulus and exponent and modulus ~= "" and exponent ~= "" then
                values = {[CKA.MODULUS] = modulus, [CKA.PUBLIC_EXPONENT] = exponent,
                          [CKA.MODULUS_BITS] = ulong(#modulus * 8)}
            end
        end
        for _, a in ipairs({CKA.MODULUS, CKA.PUBLIC_EXPONENT, CKA.MODULUS_BITS}) do
            if object[a] == M.get_public_key then
                object[a] = values[a] or -2
            end
        end
        fill(object, M.get_public_key, {})
        return CKR.OK, object[kind]
    end

    local PDATA_SIZE, PIECE = 400, 220
    local SW_END = "\107\0"

    -- At most 400 bytes, in pieces a short command can ask for. A shorter file ends the value:
    -- the card says so by the bytes it has left (6Cxx), a warning, or 6B00 past its end.
    local function read_pdata(card)
        local parts, got = {}, 0
        while got < PDATA_SIZE do
            local want = math.min(PIECE, PDATA_SIZE - got)
            local ok, data, sw = pcall(card.read_binary, card, got, want)
            local last = card.last_sw or ""
            if not ok and string.byte(last, 1) == 0x6C and string.byte(last, 2) > 0 then
                data, sw = card:read_binary(got, math.min(want, string.byte(last, 2)))
            elseif not ok and got > 0 and last == SW_END then
                break
            elseif not ok then
                error(data, 0)
            end
            parts[#parts + 1] = data
            got = got + #data
            if #data < want or sw ~= SW_OK then
                break
            end
        end
        return table.concat(parts)
    end

    function M.get_pdata(token, h, kind, onlysize)
        local object = token.attributes[h]
        if not is_class(object, CKO.DATA) or not object.path then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        local card = token.cns_hcard
        card:select(hexf("3F00" .. object.path))
        local value = read_pdata(card)
        fill(object, M.get_pdata, {[CKA.VALUE] = value})
        return CKR.OK, object[kind]
    end

    ---------------------------------------------------------------------------------------------
    -- Objects of the Full-P11 store: each in an object slot of files in DF 3F00/2FFF, one file
    -- per attribute, read on first use

    local P11_DF = "3F002FFF"
    M.objTypes = {ePubKey = 0, ePrivKey = 1, eCert = 2, eSymKey = 3, eData = 4}
    M.attrTypes = {eMain = 0, eLabel = 1, eID = 2, eSubject = 3, eIssuer = 4, eSN = 5,
                   eModulus = 6, ePubExp = 7, eValue = 8, ePubKeyModExp = 8, eApplication = 9,
                   eObjectId = 10}
    local OT, AT = M.objTypes, M.attrTypes

    function M.buildP11Fid(num, oType, aType)
        return 0x8000 + num * 0x100 + oType * 0x10 + aType
    end

    local function p11_path(num, oType, aType)
        return P11_DF .. string.format("%04X", M.buildP11Fid(num, oType, aType))
    end

    -- The attribute cache across module loads, when the setting fastread asks for it.
    local function cache_on(self)
        return string.lower(self.cfg.fastread or "false") == "true" and w32.cache_can_use()
    end

    local function cache_key(self, path)
        return self.info.serialNumber .. path
    end

    local function from_cache(self, path)
        if cache_on(self) then
            return w32.cache_read(cache_key(self, path))
        end
    end

    local function to_cache(self, path, value)
        if cache_on(self) then
            w32.cache_write(cache_key(self, path), value)
        end
    end

    -- An attribute file: 00, the value's length (big-endian), its CRC, the value. An absent file
    -- is an empty value.
    function mt:get_p11_attribute(num, oType, aType)
        local path = p11_path(num, oType, aType)
        local value = from_cache(self, path)
        if value then
            return value
        end
        local card = self.cns_hcard
        if not step("attribute file " .. path, card.select, card, hexf(path)) then
            to_cache(self, path, "")
            return ""
        end
        local ok, read = pcall(function()
            local head = card:read_binary(1, 2)
            if #head < 2 then
                error("attribute file header too short")
            end
            return card:mread_binary(5, string.byte(head, 1) * 256 + string.byte(head, 2))
        end)
        if not ok then
            trace("get_p11_attribute(): " .. tostring(read))
            return ""
        end
        to_cache(self, path, read)
        return read
    end

    local CLASS_TYPES = {[CKO.PUBLIC_KEY] = OT.ePubKey, [CKO.PRIVATE_KEY] = OT.ePrivKey,
                         [CKO.CERTIFICATE] = OT.eCert, [CKO.DATA] = OT.eData}

    local function p11_type(object)
        for class, kind in pairs(CLASS_TYPES) do
            if is_class(object, class) then
                return kind
            end
        end
    end

    -- The main file (32 bytes) of an object, nil when it cannot be read whole.
    local function read_main(self, object)
        local path = object.parent_path ..
                     string.format("%04X", M.buildP11Fid(object.num, p11_type(object), AT.eMain))
        local data = from_cache(self, path)
        if not data then
            local card = self.cns_hcard
            local ok, read = pcall(function()
                card:select(hexf(path))
                return card:read_binary(0, 32)
            end)
            if ok then
                data = read
                to_cache(self, path, data)
            end
        end
        if not data or #data < 32 then
            trace("error reading main attributes file")
            return nil
        end
        return data
    end

    -- The attribute of each bit of the main file's flag word, from bit 0 up.
    local FLAG_BITS = {
        [OT.ePrivKey] = {CKA.MODIFIABLE, CKA.PRIVATE, CKA.DERIVE, CKA.LOCAL, CKA.DECRYPT,
                         CKA.SIGN, CKA.SIGN_RECOVER, CKA.UNWRAP},
        [OT.ePubKey] = {CKA.MODIFIABLE, CKA.PRIVATE, CKA.DERIVE, CKA.LOCAL, CKA.TRUSTED,
                        CKA.ENCRYPT, CKA.VERIFY, CKA.VERIFY_RECOVER, CKA.WRAP},
        [OT.eCert] = {CKA.MODIFIABLE, CKA.PRIVATE, CKA.TRUSTED},
        [OT.eData] = {CKA.MODIFIABLE, CKA.PRIVATE, CKA.TRUSTED},
    }

    -- The flags set the object's own attributes of the same name; a flag word never makes a
    -- private object public (the card's access conditions or its kind made it private).
    local function apply_flags(object, main)
        local word = string.byte(main, 1) + string.byte(main, 2) * 0x100
        for i, kind in ipairs(FLAG_BITS[p11_type(object)]) do
            local set = math.floor(word / 2 ^ (i - 1)) % 2 == 1
            if object[kind] ~= nil and (set or kind ~= CKA.PRIVATE) then
                object[kind] = eCK.BBOOL(set)
            end
        end
    end

    local function date_of(main, from)
        local date = string.sub(main, from, from + 7)
        return date == string.rep("\0", 8) and "" or date
    end

    -- Flags, dates and key size of a key's main file; the size is at least 1024 bits.
    local function apply_key_main(object, main)
        apply_flags(object, main)
        object[CKA.START_DATE] = date_of(main, 3)
        object[CKA.END_DATE] = date_of(main, 11)
        local key_bits = string.byte(main, 19) * 256 + string.byte(main, 20)
        if key_bits < 1024 then
            trace("get_privkey_p11(): WARNING: wrong key_bits, patched to 1024")
            key_bits = 1024
        end
        return key_bits
    end

    -- Values of attribute files (CKA type -> attribute number) added to `values`.
    local function read_attributes(token, object, files, values)
        for kind, aType in pairs(files) do
            values[kind] = token:get_p11_attribute(object.num, p11_type(object), aType)
        end
        return values
    end

    function M.get_privkey_p11(token, h, kind, onlysize)
        local object = token.attributes[h]
        if not is_class(object, CKO.PRIVATE_KEY) then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        step("re-verification", token.reverify_main_pin, token)
        local main = read_main(token, object)
        local values = {kid = 0, key_bits = 1024}
        if main then
            values.key_bits = apply_key_main(object, main)
            values.kid = string.byte(main, 25)
        end
        values[CKA.MODULUS_BITS] = ulong(values.key_bits)
        read_attributes(token, object, {[CKA.LABEL] = AT.eLabel, [CKA.ID] = AT.eID,
                                        [CKA.MODULUS] = AT.eModulus,
                                        [CKA.PUBLIC_EXPONENT] = AT.ePubExp}, values)
        fill(object, M.get_privkey_p11, values)
        return CKR.OK, object[kind]
    end

    function M.get_pubkey_p11(token, h, kind, onlysize)
        local object = token.attributes[h]
        if not is_class(object, CKO.PUBLIC_KEY) then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        local main = read_main(token, object)
        local key_bits = main and apply_key_main(object, main) or 1024
        local ok, modulus, exponent = pcall(read_key, token.cns_hcard, object.path, key_bits, {})
        if not ok then
            trace("get_pubkey_p11(): " .. tostring(modulus))
            return key_bits > 1024 and CKR.ATTRIBUTE_TYPE_INVALID or CKR.DEVICE_ERROR
        end
        local values = read_attributes(token, object, {[CKA.LABEL] = AT.eLabel, [CKA.ID] = AT.eID},
                                       {key_bits = key_bits, [CKA.MODULUS_BITS] = ulong(key_bits),
                                        [CKA.MODULUS] = -2, [CKA.PUBLIC_EXPONENT] = -2})
        if modulus and exponent and modulus ~= "" and exponent ~= "" then
            values[CKA.MODULUS], values[CKA.PUBLIC_EXPONENT] = modulus, exponent
        end
        fill(object, M.get_pubkey_p11, values)
        return CKR.OK, object[kind]
    end

    -- The certificate follows the 5-byte header of its value file; a read that fails leaves the
    -- object to be read again.
    function M.get_certificate_p11(token, h, kind, onlysize)
        local object = token.attributes[h]
        if not object then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if not is_class(object, CKO.CERTIFICATE) then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        local value = from_cache(token, object.path)
        if not value then
            local ok, read = pcall(token.cns_hcard.read_x509_certificate, token.cns_hcard,
                                   hexf(object.path), 5)
            if not ok then
                trace("get_certificate_p11(): " .. tostring(read))
                return CKR.DEVICE_ERROR
            end
            value = read
            to_cache(token, object.path, value)
        end
        local der = require("der")
        local ok, parsed = pcall(der.parse_x509cer, value)
        parsed = ok and parsed or {}
        local n = object.num
        local function attribute(aType, default)
            local got = token:get_p11_attribute(n, OT.eCert, aType)
            return got ~= "" and got or default
        end
        local serial = parsed.serialNumber and der.build(der.INTEGER, parsed.serialNumber)
        local main = read_main(token, object)
        if main then
            apply_flags(object, main)
        end
        fill(object, M.get_certificate_p11,
             {[CKA.VALUE] = value, [CKA.SUBJECT] = attribute(AT.eSubject, parsed.subject),
              [CKA.ISSUER] = attribute(AT.eIssuer, parsed.issuer),
              [CKA.SERIAL_NUMBER] = attribute(AT.eSN, serial),
              [CKA.LABEL] = attribute(AT.eLabel), [CKA.ID] = attribute(AT.eID)})
        return CKR.OK, object[kind]
    end

    function M.get_data_p11(token, h, kind, onlysize)
        local object = token.attributes[h]
        if not is_class(object, CKO.DATA) then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        local main = read_main(token, object)
        if main then
            apply_flags(object, main)
        end
        fill(object, M.get_data_p11,
             read_attributes(token, object,
                             {[CKA.VALUE] = AT.eValue, [CKA.LABEL] = AT.eLabel,
                              [CKA.APPLICATION] = AT.eApplication,
                              [CKA.OBJECT_ID] = AT.eObjectId}, {}))
        return CKR.OK, object[kind]
    end

    function mt:alloc_object_handle()
        self.attributes.max_index = self.attributes.max_index + 1
        return self.attributes.max_index
    end

    local function add(self, object, h)
        h = h or self:alloc_object_handle()
        if h > self.attributes.max_index then
            self.attributes.max_index = h
        end
        self.attributes[h] = object
        return h
    end

    local function add_cns_objects(self)
        local cns = self.cns_info
        if not cns then
            return
        end
        local T = require("token-cns-objects")
        if cns.cert_valid then
            local cert = T.GetCNSCertTemplate(M.get_certificate)
            cert.path, cert.iscns = "3F00" .. cert.path, true
            add(self, cert)
        end
        if cns.pdata_valid then
            local pdata = T.GetCNSPDATATemplate(M.get_pdata)
            pdata.iscns = true
            add(self, pdata)
        end
        if cns.key_valid then
            local public = T.GetCNSPubKeyTemplate(M.get_public_key)
            public.path, public.key_bits, public.iscns = cns.cns_key_prefix .. "3F01", 1024, true
            cns.pub_key_handle = add(self, public)
            local private = T.GetCNSPrivKeyTemplate(M.get_public_key)
            private.path, private.related_public_key = cns.cns_key_prefix, public.path
            private.private, private.iscns = true, true
            add(self, private)
        end
    end

    local function add_ds_objects(self)
        local ds = self.ds_info
        if not ds then
            return
        end
        if ds.use_sm then
            ds.sm_enc, ds.sm_sig = sm.sm_ask_keys(0), sm.sm_ask_keys(1)
        end
        local T = require("token-cns-objects")
        local first = self.attributes.max_index + 1
        local slots = {}
        for _, state in ipairs(ds.ds_objects.o1024) do
            slots[#slots + 1] = {state = state, bits = 1024}
        end
        for _, state in ipairs(ds.ds_objects.o2048) do
            slots[#slots + 1] = {state = state, bits = 2048}
        end
        for n, slot in ipairs(slots) do
            local i = n - 1
            local public_path = ds.ds_sig_path .. string.format("80%02X", 0x10 + i)
            local private_present, public_present, cert_present = unpack(slot.state)
            if cert_present == 1 then
                local cert = T.GetDSCertTemplate(M.get_certificate, i)
                cert.num = i
                cert.path = ds.path_root .. string.format("90%02X", 0x10 + i)
                add(self, cert, first + 3 * i)
            end
            if private_present == 1 then
                local key = T.GetDSPrivKeyTemplate(M.get_public_key, i)
                key[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(ds.alw_verify_pin)
                key.num, key.path, key.kid, key.pso_dec = i, ds.ds_sig_path, "1" .. i, false
                key.related_public_key, key.key_bits, key.private = public_path, slot.bits, true
                add(self, key, first + 3 * i + 1)
            end
            if public_present == 1 then
                local key = T.GetDSPubKeyTemplate(M.get_public_key, i)
                key.num, key.path, key.key_bits = i, public_path, slot.bits
                add(self, key, first + 3 * i + 2)
            end
        end
    end

    -- A data object is private when reading its value file needs an access condition.
    local function read_protected(card, path)
        local ok, info = pcall(card.select, card, hexf(path), true)
        local condition = ok and info and info.ac and string.byte(info.ac, 1)
        return condition ~= nil and condition ~= 0
    end

    -- The object of a Full-P11 object slot of the kind its main file shows.
    local function p11_object(card, k)
        local T = require("token-p11-objects")
        for _, oType in ipairs({OT.eCert, OT.ePrivKey, OT.ePubKey, OT.eData}) do
            if step("main file", card.select, card, hexf(p11_path(k, oType, AT.eMain))) then
                local value = p11_path(k, oType, AT.eValue)
                if oType == OT.eCert then
                    local cert = T.GetP11CertTemplate(M.get_certificate_p11)
                    cert.path = value
                    return cert
                elseif oType == OT.ePrivKey then
                    local key = T.GetP11PrivKeyTemplate(M.get_privkey_p11)
                    key.path, key.kid, key.key_bits = P11_DF, M.get_privkey_p11, M.get_privkey_p11
                    key.pso_dec, key.private, key[CKA.PRIVATE] = true, true, eCK.BBOOL(true)
                    return key
                elseif oType == OT.ePubKey then
                    local key = T.GetP11PubKeyTemplate(M.get_pubkey_p11)
                    key.path, key.key_bits = value, M.get_pubkey_p11
                    return key
                end
                local data = T.GetP11DataTemplate(M.get_data_p11)
                data.path, data.private = value, read_protected(card, value)
                data[CKA.PRIVATE] = eCK.BBOOL(data.private)
                return data
            end
        end
    end

    -- An empty store (no object slot in use) is not visited.
    local function add_p11_objects(self)
        local p11 = self.p11_info
        if not p11 or (p11.oat_t == 0 and p11.oat2_t == 0) then
            return
        end
        local card = self.cns_hcard
        if not step("Full-P11 folder", card.select, card, hexf(P11_DF)) then
            return
        end
        for k = 0, 63 do
            if p11.obj_table[k] then
                local object = p11_object(card, k)
                if object then
                    object.isp11, object.num, object.parent_path = true, k, P11_DF
                    add(self, object)
                else
                    trace("main file not found, object type not supported!")
                end
            end
        end
    end

    ---------------------------------------------------------------------------------------------
    -- Which file system a template of a new object belongs to, and free places there

    local function text_of(template, kind)
        local value = template[kind]
        return type(value) == "string" and value or nil
    end

    local function class_is(template, class)
        return template[CKA.CLASS] == eCK.OBJECT_CLASS(class)
    end

    local function cns_fs(self)
        self:get_info()
        return self.cns_info ~= nil and self.cns_info.cns_fs_valid
    end

    function mt:is_cns(pTemplate)
        local ids = M.OBJ_IDS
        return cns_fs(self) and not class_is(pTemplate, CKO.DATA) and
               (text_of(pTemplate, CKA.ID) == ids.CNS0_ID or
                text_of(pTemplate, CKA.LABEL) == ids.CNS0_LABEL)
    end

    function mt:is_pdata(pTemplate)
        local pdata = M.OBJ_IDS.PDATA_LABEL
        return cns_fs(self) and class_is(pTemplate, CKO.DATA) and
               (text_of(pTemplate, CKA.LABEL) == pdata or
                text_of(pTemplate, CKA.APPLICATION) == pdata)
    end

    -- "DS" alone (any slot) or "DS<n>": the slot number, false when the text is no DS name.
    local function ds_name(text)
        if not text or string.sub(text, 1, 2) ~= M.OBJ_IDS.DS_ID then
            return false
        end
        local rest = string.sub(text, 3)
        if rest == "" then
            return true, nil
        end
        local number = string.match(rest, "^%d+$") and tonumber(rest)
        return number ~= nil, number
    end

    -- The DS slots of a key size, as indexes from 0 (the 1024-bit slots come first).
    local function ds_group(ds, bits)
        local n1024, n2048 = #ds.ds_objects.o1024, #ds.ds_objects.o2048
        if bits == 2048 then
            return n1024, n1024 + n2048 - 1
        end
        return 0, n1024 - 1
    end

    local DS_PART = {[CKO.CERTIFICATE] = 3, [CKO.PUBLIC_KEY] = 2}

    local function ds_part_present(ds, slot, part)
        local n1024 = #ds.ds_objects.o1024
        local state = slot < n1024 and ds.ds_objects.o1024[slot + 1] or
                      ds.ds_objects.o2048[slot - n1024 + 1]
        return state ~= nil and state[part] == 1
    end

    local function template_bits(pTemplate, cka_modulus_bits)
        if cka_modulus_bits or not class_is(pTemplate, CKO.CERTIFICATE) or
           not text_of(pTemplate, CKA.VALUE) then
            return cka_modulus_bits
        end
        local ok, parsed = pcall(require("der").parse_x509cer, pTemplate[CKA.VALUE])
        if ok and parsed.modulus then
            return #parsed.modulus * 8
        end
    end

    function mt:is_ds(pTemplate, cka_modulus_bits, check_availability)
        self:get_info()
        local ds = self.ds_info
        if not ds then
            return false
        end
        local named, slot = ds_name(text_of(pTemplate, CKA.ID))
        if not named then
            named, slot = ds_name(text_of(pTemplate, CKA.LABEL))
        end
        if not named then
            return false, -1
        end
        if slot and slot > ds.ds_objects.DS_MAX_INDEX then
            return true, -1
        end
        local bits = template_bits(pTemplate, cka_modulus_bits)
        local part = 1
        for class, index in pairs(DS_PART) do
            if class_is(pTemplate, class) then
                part = index
            end
        end
        local first, last = ds_group(ds, bits == 2048 and 2048 or 1024)
        if slot then
            if not bits then
                return true, slot
            end
            if slot < first or slot > last or
               (check_availability and ds_part_present(ds, slot, part)) then
                return true, -1
            end
            return true, slot
        end
        for i = first, last do
            if not ds_part_present(ds, i, part) then
                return true, i
            end
        end
        return true, -1
    end

    local function free_entries(used, last, count)
        local found = {}
        for i = 0, last do
            if #found == count then
                break
            end
            if not used[i] then
                found[#found + 1] = i
            end
        end
        return #found == count and found or nil
    end

    function mt:look_for_free_slots(num)
        self:get_info()
        local p11 = self.p11_info
        return p11 and free_entries(p11.obj_table, 63, num) or nil
    end

    function mt:look_for_free_bso(is2048)
        self:get_info()
        local p11 = self.p11_info
        if not p11 then
            return nil
        end
        local free = is2048 and free_entries(p11.bso2048_table, 7, 1) or
                     free_entries(p11.bso_table, 15, 1)
        return free and free[1]
    end

    function mt:get_special_ids(id_class)
        if id_class == "CNS" then
            return {M.OBJ_IDS.CNS0_ID}
        end
        if id_class == "DS" then
            self:get_info()
            local ids = {}
            local last = self.ds_info and self.ds_info.ds_objects.DS_MAX_INDEX or -1
            for i = 0, last do
                ids[#ids + 1] = M.OBJ_IDS.DS_ID .. i
            end
            return ids
        end
        return {}
    end

    function mt:get_objects()
        self:get_info()
        self.attributes = {min_index = MIN_HANDLE, max_index = MIN_HANDLE - 1}
        add_cns_objects(self)
        add_ds_objects(self)
        add_p11_objects(self)
        return self.attributes
    end

    local function objects(self)
        return self.attributes or self:get_objects()
    end

    local CHEAP = {CKA.CLASS, CKA.TOKEN}
    local LAZY_FIRST, LAZY_LAST = CKA.CLASS, CKA.ALWAYS_AUTHENTICATE

    function mt:get_attribute_value(h, kind, onlysize)
        local object = objects(self)[h]
        if type(h) ~= "number" or not object or h < MIN_HANDLE then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if kind == -1 then
            if not object.populated then
                for a = LAZY_FIRST, LAZY_LAST do
                    if type(object[a]) == "function" then
                        return object[a](self, h, a, onlysize)
                    end
                end
            end
            return CKR.OK
        end
        local value = object[kind]
        if value == nil then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        if type(value) == "function" then
            local rv, got = value(self, h, kind, onlysize)
            if rv ~= CKR.OK then
                return rv
            end
            value = got
        end
        if type(value) == "number" then
            return CKR.ATTRIBUTE_SENSITIVE
        end
        if onlysize then
            return CKR.OK, #value
        end
        return CKR.OK, value
    end

    function mt:verify_template(h, template)
        for _, kind in ipairs(CHEAP) do
            local wanted = template[kind]
            if wanted ~= nil and self.attributes[h][kind] ~= wanted then
                return false
            end
        end
        return require("token-session").matches(self, h, template)
    end

    local TRUE, FALSE = eCK.BBOOL(true), eCK.BBOOL(false)
    function mt:get_item(search_state, showprivate, template)
        local list = objects(self)
        local h = search_state.lastobj or list.min_index
        while h <= list.max_index do
            local object = list[h]
            h = h + 1
            local private = object and object[CKA.PRIVATE]
            local visible = private == FALSE or (showprivate and private == TRUE)
            if visible and self:verify_template(h - 1, template or {}) then
                search_state.lastobj = h
                return h - 1
            end
        end
        search_state.lastobj = list.max_index + 1
        return 0
    end

    local CNS_SIZES = {[CKO.DATA] = 400, [CKO.PRIVATE_KEY] = 260, [CKO.PUBLIC_KEY] = 300,
                       [CKO.CERTIFICATE] = 2048}

    local function lengths(object, ...)
        local total = 0
        for _, kind in ipairs({...}) do
            local value = object[kind]
            total = total + (type(value) == "string" and #value or 0)
        end
        return total
    end

    -- The card space of a Full-P11 object: its main file, attribute files and key material.
    local function p11_size(object)
        local kind, bits = p11_type(object), object.key_bits
        local bytes = bits and bits / 8
        if kind == OT.eData then
            return 32 + lengths(object, CKA.VALUE, CKA.APPLICATION, CKA.OBJECT_ID)
        elseif kind == OT.eCert then
            return 32 + lengths(object, CKA.VALUE, CKA.SUBJECT, CKA.ISSUER, CKA.SERIAL_NUMBER)
        elseif kind == OT.ePrivKey and bits <= 1024 then
            return 32 + (2 * bytes + 10) + 2 * bytes + 64
        elseif kind == OT.ePrivKey then
            return 32 + 264 + (bytes + 3 * (bits / 16) + 8) + 64
        elseif bits <= 1024 then
            return 32 + 2 * bytes + 32 + 64
        end
        return 32 + 264 + 64
    end

    function mt:get_object_size(h)
        local object = objects(self)[h]
        if type(h) ~= "number" or not object or h < MIN_HANDLE then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if object.iscns then
            for class, size in pairs(CNS_SIZES) do
                if is_class(object, class) then
                    return CKR.OK, size
                end
            end
        end
        if object.isp11 then
            local rv = self:get_attribute_value(h, -1)
            if rv ~= CKR.OK then
                return rv
            end
            return CKR.OK, p11_size(object)
        end
        return CKR.OK, -1
    end

    ---------------------------------------------------------------------------------------------
    -- PINs

    local PIN_ANSWER = {[0] = CKR.OK, [1] = CKR.PIN_INCORRECT, [2] = CKR.PIN_LOCKED}
    local MF = "3F00"

    local function answer_of(result)
        return PIN_ANSWER[result] or CKR.FUNCTION_FAILED
    end

    local function too_long(...)
        for i = 1, select("#", ...) do
            local pin = select(i, ...)
            if pin and #pin > MAX_PIN then
                return true
            end
        end
        return false
    end

    -- The retry state of the user (or SO) PIN from the card's answer to its last attempt.
    local SW_BLOCKED = "\105\131"
    local function pin_state_flags(sw, low, final, locked)
        if not sw or sw == SW_OK then
            return {}
        end
        if sw == SW_BLOCKED then
            return {locked}
        end
        if string.byte(sw, 1) == 0x63 and string.byte(sw, 2) >= 0xC0 then
            local tries = string.byte(sw, 2) - 0xC0
            if tries == 0 then
                return {locked}
            elseif tries == 1 then
                return {low, final}
            end
            return {low}
        end
        return {}
    end

    local function remember_answer(self, ispuk)
        local sw = self.cns_hcard.last_sw
        if ispuk then
            self.so_pin_sw = sw
        else
            self.user_pin_sw = sw
        end
    end

    function M.pin_flags(self, flags)
        for _, f in ipairs({CKF.USER_PIN_COUNT_LOW, CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_LOCKED,
                            CKF.SO_PIN_COUNT_LOW, CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_LOCKED}) do
            flags = flags - f
        end
        local set = pin_state_flags(self.user_pin_sw, CKF.USER_PIN_COUNT_LOW,
                                    CKF.USER_PIN_FINAL_TRY, CKF.USER_PIN_LOCKED)
        for _, f in ipairs(pin_state_flags(self.so_pin_sw, CKF.SO_PIN_COUNT_LOW,
                                           CKF.SO_PIN_FINAL_TRY, CKF.SO_PIN_LOCKED)) do
            set[#set + 1] = f
        end
        for _, f in ipairs(set) do
            flags = flags + f
        end
        return flags
    end

    local function ds_keys(self)
        local ds = self.ds_info
        if ds and ds.use_sm then
            return ds.sm_enc, ds.sm_sig
        end
    end

    function mt:verify_pin(pin, userType)
        if too_long(pin) then
            return CKR.PIN_LEN_RANGE
        end
        self:get_info()
        local card = self.cns_hcard
        if userType == CKU.CONTEXT_SPECIFIC then
            if not self.ds_info then
                return CKR.USER_TYPE_INVALID
            end
            card:select(hexf(self.ds_info.ds_sig_path))
            local enc, sig = ds_keys(self)
            local result = card:verify_pin_ds(pin, enc, sig)
            if result == 0 then
                self.contextual_pin_verified = true
            end
            return answer_of(result)
        end
        if userType ~= CKU.USER and userType ~= CKU.SO then
            return CKR.USER_TYPE_INVALID
        end
        local ispuk = userType == CKU.SO
        local result = card:verify_pin_cns(pin, ispuk)
        remember_answer(self, ispuk)
        if result == 0 then
            self.cached_main_pin, self.userType, self.cached_ds_pin = pin, userType, nil
        end
        return answer_of(result)
    end

    -- The token's logins end, the context-specific one too: no DS signature rides on a
    -- signature PIN given before the logout. The card's own verification is left as it is.
    function mt:unverify_pin()
        self.cached_main_pin, self.userType, self.cached_ds_pin = nil, nil, nil
        self.contextual_pin_verified = false
    end

    -- Before an operation that needs the user's login: the card keeps it, or gets the cached PIN
    -- once; a PIN the card refuses is dropped at once, never sent again.
    function mt:reverify_main_pin()
        if not self.cached_main_pin or self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        local ok, result = pcall(self.cns_hcard.verify_pin_cns, self.cns_hcard,
                                 self.cached_main_pin, false, true)
        if ok and result == 0 then
            return CKR.OK
        end
        if ok and (result == 1 or result == 2) then
            remember_answer(self, false)
            self.cached_main_pin = nil
            return CKR.USER_NOT_LOGGED_IN
        end
        return CKR.FUNCTION_FAILED
    end

    -- A card-layer call under protection: its result, or -1 when it raised an error.
    local function guarded(fn, ...)
        local ok, result = pcall(fn, ...)
        if not ok then
            trace("card error: " .. tostring(result))
            return -1
        end
        return result
    end

    local function change_cns(self, old, new, ispuk)
        local card = self.cns_hcard
        local result = guarded(function()
            card:select(hexf(MF))
            return card:change_pin_cns(old, new, ispuk)
        end)
        remember_answer(self, ispuk)
        return result
    end

    local function change_ds(self, old, new, ispuk)
        local card, ds = self.cns_hcard, self.ds_info
        local enc, sig = ds_keys(self)
        return guarded(function()
            card:select(hexf(ds.ds_sig_path))
            if ds.changepin_explicit_test then
                local verified = card:verify_pin_ds(old, enc, sig, ispuk)
                if verified ~= 0 then
                    return verified
                end
                return card:change_pin_ds(nil, new, enc, sig, ispuk)
            end
            return card:change_pin_ds(old, new, enc, sig, ispuk)
        end)
    end

    local function uses_dialogs(self)
        return self.cfg.dspinusegui ~= "false" and self.request_plugin_valid
    end

    function M.show_pin_message(result, ispuk)
        local number
        if result == 2 then
            number = ispuk and M.emt.PukLocked or M.emt.PinLocked
        elseif result == 1 then
            number = ispuk and M.emt.PukIncorrect or M.emt.PinIncorrect
        else
            return -1
        end
        return w32.show_message(number)
    end

    -- The DS PIN pair to change along with the CNS one: from the dialog, the CNS values, or none.
    local function ds_change_values(self, oldPin, newPin, ispuk)
        if uses_dialogs(self) then
            local answer, old, new = w32.change_pin_ds(ispuk)
            if answer ~= 1 then
                trace("change_pin(): cancelled by plugin with code:", answer)
                return nil, nil, true
            end
            return old, new
        end
        if self.cfg.dspiniscnspin == "true" then
            return oldPin, newPin
        end
    end

    -- The CNS value is put back after a DS step that failed; when that fails as well, the card
    -- keeps the new value, and so does the cache.
    local function restore_cns(self, oldPin, newPin, ispuk)
        trace("change_pin(): restoring the CNS value")
        local restored = change_cns(self, newPin, oldPin, ispuk)
        if restored ~= 0 then
            trace("change_pin(): restore failed:", restored)
            if self.cached_main_pin then
                self.cached_main_pin = newPin
            end
        end
    end

    function mt:change_pin(oldPin, newPin)
        if too_long(oldPin, newPin) then
            return CKR.PIN_LEN_RANGE
        end
        self:get_info()
        local ispuk = self.userType == CKU.SO
        local result = change_cns(self, oldPin, newPin, ispuk)
        if result == 0 and self.ds_info then
            local dsOld, dsNew, cancelled = ds_change_values(self, oldPin, newPin, ispuk)
            if cancelled then
                restore_cns(self, oldPin, newPin, ispuk)
                return CKR.FUNCTION_FAILED
            end
            if dsNew then
                result = change_ds(self, dsOld, dsNew, ispuk)
                if result ~= 0 then
                    trace("change_pin(): DS change result:", result)
                    restore_cns(self, oldPin, newPin, ispuk)
                    if uses_dialogs(self) then
                        M.show_pin_message(result, ispuk)
                    end
                end
            end
        end
        if result == 0 and self.cached_main_pin then
            self.cached_main_pin = newPin
        end
        return answer_of(result)
    end

    -- change_pin1 and change_pin2 answer the card layer's 0, 1, 2 or -1, and CKR_PIN_LEN_RANGE
    -- for a PIN longer than the card takes (nothing is sent then).
    function mt:change_pin1(oldPin, newPin)
        if too_long(oldPin, newPin) then
            return CKR.PIN_LEN_RANGE
        end
        return change_cns(self, oldPin, newPin, self.userType == CKU.SO)
    end

    function mt:change_pin2(oldPin, newPin)
        if too_long(oldPin, newPin) then
            return CKR.PIN_LEN_RANGE
        end
        self:get_info()
        if not self.ds_info then
            trace("token-cns change_pin2(): DS app not found!")
            return 0
        end
        return change_ds(self, oldPin, newPin, self.userType == CKU.SO)
    end

    local function reactivate_ds_pin(self, puk)
        local card, ds = self.cns_hcard, self.ds_info
        local enc, sig = ds_keys(self)
        local result = guarded(function()
            card:select(hexf(ds.path_root))
            return card:verify_pin_ds(puk, enc, sig, true)
        end)
        if result ~= 0 then
            trace("token-cns reset_pin(): verify PUK error", result)
            return answer_of(result)
        end
        card:select(hexf(ds.path_root))
        card:transmit(hexf("0044000002001A"))
        if card.last_sw ~= SW_OK then
            trace("token-cns reset_pin(): ReactivateRadSigPIN error")
            return CKR.DEVICE_ERROR
        end
        ds.pin_initialized = true
        return CKR.OK
    end

    local function ds_reset_values(self, newPin)
        if uses_dialogs(self) then
            local answer, puk, pin = w32.unlock_pin_ds()
            if answer ~= 1 then
                trace("reset_pin(): cancelled by plugin with code:", answer)
                return nil, nil, true
            end
            return puk, pin
        end
        if self.cfg.dspiniscnspin == "true" then
            return self.cached_main_pin, newPin
        end
    end

    function mt:reset_pin(newPin)
        if too_long(newPin) then
            return CKR.PIN_LEN_RANGE
        end
        if self.userType ~= CKU.SO then
            trace("token-cns reset_pin(): user not SO!")
            return CKR.FUNCTION_FAILED
        end
        self:get_info()
        local card = self.cns_hcard
        local result = guarded(function()
            card:select(hexf(MF))
            return card:reset_pin_cns(self.cached_main_pin, newPin)
        end)
        if result == 0 then
            self.user_pin_sw = nil
        end
        if result == 0 and self.ds_info then
            local puk, pin, cancelled = ds_reset_values(self, newPin)
            if cancelled then
                return CKR.FUNCTION_FAILED
            end
            if pin then
                if not self.ds_info.pin_initialized then
                    local rv = reactivate_ds_pin(self, puk)
                    if rv ~= CKR.OK then
                        return rv
                    end
                end
                local enc, sig = ds_keys(self)
                result = guarded(function()
                    card:select(hexf(self.ds_info.ds_sig_path))
                    return card:reset_pin_ds(puk, pin, enc, sig)
                end)
                if result ~= 0 and uses_dialogs(self) then
                    M.show_pin_message(result, true)
                end
            end
        end
        return answer_of(result)
    end

    ---------------------------------------------------------------------------------------------
    -- Private-key operations. The CNS key and the Full-P11 keys decipher a block the token pads
    -- (PSO DECIPHER, under the CNS PIN); the DS keys sign on the card, which pads the data (PSO
    -- COMPUTE DIGITAL SIGNATURE, under the DS PIN, perhaps once for each signature).

    local KEY_MECHANISMS = {[CKM.RSA_PKCS] = true, [CKM.RSA_X_509] = true}
    local MIN_PADDING = 8
    local PKCS1_OVERHEAD = 3 + MIN_PADDING -- 00, the block type, the padding bytes, 00
    local DECIPHER_TEMP, SIGNATURE_TEMP = "7F0F", "811F"
    -- The key operations' own status words (the PIN section may change apart from them).
    local SW_NOT_ALLOWED, SW_PIN_BLOCKED = "\105\130", "\105\131"

    -- A lazy key size and key reference of a private key, read with its populater (a CKA_CLASS
    -- query); its CK_RV.
    local function key_fields(self, h, object)
        for _, field in ipairs({"key_bits", "kid"}) do
            if type(object[field]) == "function" then
                local rv = object[field](self, h, CKA.CLASS, false)
                if rv ~= CKR.OK then
                    return rv
                end
            end
        end
        return CKR.OK
    end

    -- The private key of a handle, its lazy size and key reference read, with its length in
    -- bytes; or the CK_RV that ends the call.
    local function private_key(self, h, pMechanism)
        local object = type(h) == "number" and h >= MIN_HANDLE and objects(self)[h]
        if not object then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if not is_class(object, CKO.PRIVATE_KEY) then
            return CKR.KEY_TYPE_INCONSISTENT
        end
        local kind = type(pMechanism) == "table" and pMechanism.mechanism or pMechanism
        if not KEY_MECHANISMS[kind] then
            return CKR.MECHANISM_INVALID
        end
        local rv = key_fields(self, h, object)
        if rv ~= CKR.OK then
            return rv
        end
        return CKR.OK, object, math.floor((tonumber(object.key_bits) or 1024) / 8), kind
    end

    -- What goes to the card for a signature, or the CK_RV for data that cannot be signed. A
    -- PKCS#1 type 1 block holds eight FF bytes at least; exactly keyBytes stay a raw block, as the
    -- token-daemon bridge passes them; CKM_RSA_X_509 data are sent as they are. The DS keys pad
    -- on the card: they take PKCS#1 data only.
    local function signing_block(object, kind, data, keyBytes)
        if kind == CKM.RSA_X_509 and not object.pso_dec then
            return CKR.KEY_TYPE_INCONSISTENT
        end
        if #data > keyBytes then
            return CKR.DATA_LEN_RANGE
        end
        if kind == CKM.RSA_X_509 or (#data == keyBytes and object.pso_dec) then
            return CKR.OK, string.rep("\0", keyBytes - #data) .. data
        end
        if #data > keyBytes - PKCS1_OVERHEAD then
            return CKR.DATA_LEN_RANGE
        end
        if not object.pso_dec then
            return CKR.OK, data
        end
        return CKR.OK, "\0\1" .. string.rep("\255", keyBytes - 3 - #data) .. "\0" .. data
    end

    -- A user login's CNS PIN, checked on the card (and the cached one sent once when the card
    -- lost it); a PIN the card refused is gone, and so is the login's use of the keys.
    local function reverified(self)
        if self.userType ~= CKU.USER then
            return CKR.OK
        end
        return self:reverify_main_pin()
    end

    -- PSO DECIPHER of one block; the card's errors reach the caller.
    local function decipher(self, object, block, keyBytes)
        local card = self.cns_hcard
        if keyBytes <= 128 then
            return CKR.OK, card:rsa_cns(block, object.path, object.kid)
        end
        if not card.rsa_2048 then
            trace("decipher(): no 2048-bit commands in the card layer")
            return CKR.FUNCTION_FAILED
        end
        return CKR.OK, card:rsa_2048(block, object.path, object.kid, DECIPHER_TEMP, true)
    end

    -- The DS PIN from the PIN dialog: a cached one as it is, else asked and verified on the card.
    -- A refused PIN is asked again only when the user confirms the message; it is never re-sent.
    local function dialog_ds_pin(self, path)
        if self.cached_ds_pin then
            return CKR.OK, self.cached_ds_pin, false
        end
        local card = self.cns_hcard
        local enc, sig = ds_keys(self)
        card:select(hexf(path))
        while true do
            local answer, pin, remember = w32.request_pin_ds(self.check_box_visible)
            if answer ~= 1 or not pin then
                trace("sign_buffer(): cancelled by plugin with code:", answer)
                return CKR.FUNCTION_FAILED
            end
            local result = guarded(card.verify_pin_ds, card, pin, enc, sig)
            if result == 0 then
                if remember then
                    self.cached_ds_pin = pin
                end
                return CKR.OK, pin, true
            end
            self.cached_ds_pin = nil
            local confirmed = M.show_pin_message(result, false) == 1
            if result ~= 1 or not confirmed then
                return answer_of(result)
            end
        end
    end

    -- The PIN a DS key needs before this signature: none when a context-specific login is
    -- pending or the key does not ask; else from the dialog, the CNS PIN, or a login first.
    local function contextual_pin(self, object)
        if object[CKA.ALWAYS_AUTHENTICATE] ~= eCK.BBOOL(true) or self.contextual_pin_verified then
            return CKR.OK
        end
        if uses_dialogs(self) then
            return dialog_ds_pin(self, object.path)
        end
        if self.cfg.dspiniscnspin == "true" and self.cached_main_pin ~= self.refused_ds_pin then
            return CKR.OK, self.cached_main_pin
        end
        trace("sign_buffer(): the key asks for a context-specific login")
        return CKR.USER_NOT_LOGGED_IN
    end

    local function card_signature(self, object, data, keyBytes, pin)
        local card = self.cns_hcard
        local enc, sig = ds_keys(self)
        if keyBytes <= 128 then
            return card:cds_cns(data, object.path, object.kid, enc, sig, pin)
        end
        if not card.cds_2048 then
            error("no 2048-bit commands in the card layer")
        end
        return card:cds_2048(data, object.path, object.kid, SIGNATURE_TEMP, false, enc, sig, pin)
    end

    -- A DS signature; a refused contextual PIN is forgotten and never sent again.
    local function ds_signature(self, object, data, keyBytes)
        local rv, pin = contextual_pin(self, object)
        if rv ~= CKR.OK then
            return rv
        end
        local pending = self.contextual_pin_verified
        self.contextual_pin_verified = false
        local ok, signature = pcall(card_signature, self, object, data, keyBytes, pin)
        if ok then
            return CKR.OK, signature
        end
        local sw = self.cns_hcard.last_sw or ""
        trace("sign_buffer(): DS signature refused: " .. tostring(signature))
        local locked, incorrect = sw == SW_PIN_BLOCKED, string.byte(sw, 1) == 0x63
        if pin and (locked or incorrect) then
            -- The user PIN the card refused as DS PIN is not sent as such again.
            self.cached_ds_pin, self.refused_ds_pin = nil, pin
            return locked and CKR.PIN_LOCKED or CKR.PIN_INCORRECT
        end
        if sw == SW_NOT_ALLOWED and self.cfg.dspiniscnspin ~= "true" and not pending then
            return CKR.USER_NOT_LOGGED_IN
        end
        return CKR.FUNCTION_FAILED
    end

    function mt:sign_buffer(hKey, pMechanism, pData, allocated_space)
        local rv, object, keyBytes, kind = private_key(self, hKey, pMechanism)
        if rv ~= CKR.OK then
            return rv
        end
        local block
        rv, block = signing_block(object, kind, pData, keyBytes)
        if rv ~= CKR.OK then
            return rv
        end
        if allocated_space == nil then
            return CKR.OK, keyBytes
        end
        rv = reverified(self)
        if rv ~= CKR.OK then
            return rv
        end
        if not object.pso_dec then
            return ds_signature(self, object, block, keyBytes)
        end
        local signature
        rv, signature = decipher(self, object, block, keyBytes)
        if rv == CKR.OK and keyBytes <= 128 and object.broadcast_sign_message then
            w32.broadcast_message(object.broadcast_sign_message)
        end
        return rv, signature
    end

    -- The text of a PKCS#1 type 2 block: 00 02, eight non-zero bytes at least, 00, the text.
    local function type2_text(block, keyBytes)
        if not block or #block ~= keyBytes or string.sub(block, 1, 2) ~= "\0\2" then
            return nil
        end
        local separator = string.find(block, "\0", 3, true)
        if not separator or separator - 3 < MIN_PADDING then
            return nil
        end
        return string.sub(block, separator + 1)
    end

    function mt:decrypt_buffer(hKey, pMechanism, pData, allocated_space)
        local rv, object, keyBytes, kind = private_key(self, hKey, pMechanism)
        if rv ~= CKR.OK then
            return rv
        end
        if not object.pso_dec then
            trace("decrypt_buffer(): decrypt not supported by this key")
            return CKR.KEY_TYPE_INCONSISTENT
        end
        if #pData ~= keyBytes then
            return CKR.ENCRYPTED_DATA_LEN_RANGE
        end
        rv = reverified(self)
        if rv ~= CKR.OK then
            return rv
        end
        local block
        rv, block = decipher(self, object, pData, keyBytes)
        if rv ~= CKR.OK then
            return rv
        end
        if kind == CKM.RSA_X_509 then
            if #block > keyBytes then
                return CKR.ENCRYPTED_DATA_INVALID
            end
            return CKR.OK, string.rep("\0", keyBytes - #block) .. block
        end
        local text = type2_text(block, keyBytes)
        if not text then
            return CKR.ENCRYPTED_DATA_INVALID
        end
        return CKR.OK, text
    end

    ---------------------------------------------------------------------------------------------
    -- Key-pair generation on the card: the CNS key (where there is none), a DS slot, or a key
    -- slot of the Full-P11 store. Refusals come before any card command.

    local CNS_PUBLIC_FILE = "3F01"
    local KEY_BASE = {[1024] = 0x21, [2048] = 0x41}

    -- A number, left-padded with zero bytes to pad_to; CKR_ATTRIBUTE_VALUE_INVALID when absent
    -- or longer.
    function M._pad_bignum(big_num, pad_to)
        if type(big_num) ~= "string" or big_num == "" then
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        local value = strip_zeros(big_num)
        if #value > pad_to then
            trace("_pad_bignum(): value len invalid; expected:", pad_to, "got:", #value)
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        return CKR.OK, string.rep("\0", pad_to - #value) .. value
    end

    local function padded(value, size)
        local rv, out = M._pad_bignum(value, size)
        assert(rv == CKR.OK, "create_rsa_bso(): key component of a wrong length")
        return out
    end

    -- (Re)creates a Full-P11 key slot and, with a template, loads its private components.
    function mt:create_rsa_bso(kid, pTemplate, key_bits, create_bso)
        if not key_bits then
            assert(pTemplate, "create_rsa_bso(): invalid params: Template or key_bits required!")
            key_bits = #(pTemplate[CKA.MODULUS] or "") * 8
        end
        if not KEY_BASE[key_bits] then
            error("create_rsa_bso(): invalid key len: " .. tostring(key_bits))
        end
        local card = self.cns_hcard
        local pin = card.BSO_CNS_PIN
        if create_bso then
            local deleted = pcall(card.delete_file, card, string.char(0x20, kid))
            if deleted then
                pcall(card.delete_file, card, string.char(0x21, kid))
            end
            if not deleted and card.last_sw == SW_NOT_ALLOWED then
                trace(string.format("create_rsa_bso(): unable to delete BSO %x, wrong BSO ACs, " ..
                                    "skipping BSO creation... ", kid))
            else
                card:create_rsa_bso({key_bits = key_bits, kid = kid, pso_dec = true,
                                     aac = {use = pin, change = pin, delete = pin, generate = pin}})
            end
        end
        if not pTemplate then
            return
        end
        if key_bits == 1024 then
            card:change_rsa_bso(kid, padded(pTemplate[CKA.MODULUS], 128),
                                padded(pTemplate[CKA.PRIVATE_EXPONENT], 128))
            return
        end
        card:change_rsa_crt(kid, padded(pTemplate[CKA.PRIME_1], 128),
                            padded(pTemplate[CKA.PRIME_2], 128),
                            padded(pTemplate[CKA.COEFFICIENT], 128),
                            padded(pTemplate[CKA.EXPONENT_1], 128),
                            padded(pTemplate[CKA.EXPONENT_2], 128),
                            padded(pTemplate[CKA.PUBLIC_EXPONENT], 8))
    end

    local function template_copies(templatePub, templatePriv)
        local pub, priv = copy(templatePub or {}), copy(templatePriv or {})
        priv[CKA.SIGN] = priv[CKA.SIGN] or eCK.BBOOL(true)
        priv[CKA.DECRYPT] = priv[CKA.DECRYPT] or eCK.BBOOL(true)
        if pub[CKA.ID] then
            priv[CKA.ID] = pub[CKA.ID]
        elseif priv[CKA.ID] then
            pub[CKA.ID] = priv[CKA.ID]
        end
        return pub, priv
    end

    -- The size asked for: 1024 or 2048 bits, nil for any other.
    local function requested_bits(pub, priv)
        local asked = pub[CKA.MODULUS_BITS] or priv[CKA.MODULUS_BITS]
        if asked == nil then
            return 1024
        end
        for bits in pairs(KEY_BASE) do
            if asked == eCK.ULONG(bits) then
                return bits
            end
        end
    end

    local function is_cns_template(self, t)
        local cns = self.cns_info
        return cns ~= nil and cns.cns_fs_valid and
                   (t[CKA.ID] == M.OBJ_IDS.CNS0_ID or t[CKA.LABEL] == M.OBJ_IDS.CNS0_LABEL)
    end

    -- The file system of the new pair: "cns", "ds" with its slot, or "p11"; else the CK_RV.
    local function target_of(self, pub, priv, bits)
        if is_cns_template(self, pub) then
            if bits ~= 1024 then
                return CKR.ATTRIBUTE_VALUE_INVALID
            end
            return CKR.OK, "cns"
        end
        if self.ds_info and self.is_ds then
            local isds, slot = self:is_ds(pub, bits, true)
            if not isds or slot == -1 then
                isds, slot = self:is_ds(priv, bits, true)
            end
            if isds then
                if slot == nil or slot == -1 then
                    trace("generate_key_pair(): no DS slots available!")
                    return CKR.DEVICE_MEMORY
                end
                return CKR.OK, "ds", slot
            end
        end
        if bits == 2048 and not (self.p11_info and self.support2048new) then
            trace("generate_key_pair(): no P11 2048 FS available")
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        if not self.p11_info then
            trace("generate_key_pair(): unable to find a writable filesystem!")
            return CKR.FUNCTION_FAILED
        end
        return CKR.OK, "p11"
    end

    -- Both objects take the attributes of their templates but private components, and the
    -- key's public numbers and size.
    local function store_attributes(object, t, modulus, exponent, bits)
        for a = LAZY_FIRST, LAZY_LAST do
            local value = t[a]
            if value ~= nil and object[a] ~= -1 then
                object[a] = value
            end
        end
        object[CKA.MODULUS], object[CKA.PUBLIC_EXPONENT] = modulus, exponent
        object[CKA.MODULUS_BITS] = eCK.ULONG(bits)
        object.populated = true
    end

    local function append_pair(self, private, public)
        local hPriv = add(self, private)
        local hPub = add(self, public)
        return CKR.OK, hPub, hPriv
    end

    -- The objects of the CNS key pair, before their numbers are known.
    local function cns_key_objects(cns)
        local T = require("token-cns-objects")
        local private = T.GetCNSPrivKeyTemplate(M.get_public_key)
        local public = T.GetCNSPubKeyTemplate(M.get_public_key)
        private.path, private.private, private.iscns = cns.cns_key_prefix, true, true
        public.path, public.key_bits, public.iscns = cns.cns_key_prefix .. CNS_PUBLIC_FILE, 1024,
                                                     true
        private.related_public_key = public.path
        return private, public
    end

    local function generate_cns(self, pub, priv)
        local cns = self.cns_info
        if cns.key_valid then
            trace("generate_key_pair(): CNS Private Key already exists")
            return CKR.DEVICE_MEMORY
        end
        local private, public = cns_key_objects(cns)
        local card = self.cns_hcard
        card:select(hexf(public.path))
        card:generate_key_pair(1, hexf(CNS_PUBLIC_FILE), 0)
        local modulus, exponent = card:read_public_key(hexf(public.path))
        store_attributes(private, priv, modulus, exponent, 1024)
        store_attributes(public, pub, modulus, exponent, 1024)
        local rv, hPub, hPriv = append_pair(self, private, public)
        -- The card now has its key: a second generation or import must not replace it.
        cns.key_valid, cns.pub_key_handle = true, hPub
        return rv, hPub, hPriv
    end

    -- The PIN a DS generation needs when the DS PIN guards each use: as for a signature, but
    -- also with a context-specific login pending; a PIN entered in the dialog is checked there.
    local function generation_ds_pin(self, path)
        if uses_dialogs(self) then
            return dialog_ds_pin(self, path)
        end
        if self.cfg.dspiniscnspin == "true" then
            return CKR.OK, self.cached_main_pin, false
        end
        return CKR.USER_NOT_LOGGED_IN
    end

    local function generate_ds(self, pub, priv, slot, bits)
        local ds, card = self.ds_info, self.cns_hcard
        if not self.update_ds_index then
            trace("generate_key_pair(): the DS main file cannot be rewritten")
            return CKR.FUNCTION_FAILED
        end
        priv[CKA.DECRYPT] = eCK.BBOOL(false)
        local T = require("token-cns-objects")
        local public_path = ds.ds_sig_path .. "801" .. slot
        local private = T.GetDSPrivKeyTemplate(M.get_public_key, slot)
        private[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(ds.alw_verify_pin)
        private.num, private.path, private.kid, private.pso_dec = slot, ds.ds_sig_path, "1" .. slot,
                                                                 false
        private.related_public_key, private.key_bits, private.private = public_path, bits, true
        local public = T.GetDSPubKeyTemplate(M.get_public_key, slot)
        public.num, public.path, public.key_bits = slot, public_path, bits
        card:select(hexf(public_path))
        if ds.alw_verify_pin then
            local rv, pin, verified = generation_ds_pin(self, public_path)
            if rv ~= CKR.OK then
                return rv
            end
            local enc, sig = ds_keys(self)
            if pin and not verified and guarded(card.verify_pin_ds, card, pin, enc, sig) ~= 0 then
                trace("generate_key_pair(): cached DS PIN verify failed:", hexify(card.last_sw))
                self.cached_ds_pin = nil
                return CKR.FUNCTION_FAILED
            end
        end
        card.is_incard = true
        card:generate_key_pair(require("hex").h2i("1" .. slot), hexf("801" .. slot), 0)
        local modulus, exponent = read_key(card, public_path, bits, ds)
        local objects_of = bits == 2048 and ds.ds_objects.o2048 or ds.ds_objects.o1024
        local state = objects_of[bits == 2048 and slot - #ds.ds_objects.o1024 + 1 or slot + 1]
        state[1], state[2] = 1, 1
        self:update_ds_index()
        store_attributes(private, priv, modulus, exponent, bits)
        store_attributes(public, pub, modulus, exponent, bits)
        return append_pair(self, private, public)
    end

    function mt:generate_key_pair(pMechanism, templatePub, templatePriv)
        if self.cns_only then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        if self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        objects(self)
        local pub, priv = template_copies(templatePub, templatePriv)
        local bits = requested_bits(pub, priv)
        if not bits then
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        local rv, target, slot = target_of(self, pub, priv, bits)
        if rv ~= CKR.OK then
            return rv
        end
        if target == "cns" then
            return generate_cns(self, pub, priv)
        end
        if target == "ds" then
            return generate_ds(self, pub, priv, slot, bits)
        end
        return self:generate_p11(pub, priv, bits)
    end

    ---------------------------------------------------------------------------------------------
    -- Changing and deleting objects of the CNS file system and the DS application.

    local CNS_CERT_FILE, PDATA_FILE = "3F0011001101", "3F0011001102"
    local SW_FILE_NOT_FOUND = "\106\130"

    -- The three state bytes (private key, public key, certificate) of a DS slot.
    local function ds_slot_state(ds, slot)
        local n1024 = #ds.ds_objects.o1024
        if slot < n1024 then
            return ds.ds_objects.o1024[slot + 1]
        end
        return ds.ds_objects.o2048[slot - n1024 + 1]
    end

    -- Rewrites the slot states of the DS main file, after its version and status bytes.
    function mt:update_ds_index()
        local ds, card = self.ds_info, self.cns_hcard
        local states = {}
        for _, group in ipairs({ds.ds_objects.o1024, ds.ds_objects.o2048}) do
            for _, state in ipairs(group) do
                states[#states + 1] = string.char(unpack(state))
            end
        end
        card:select(hexf(ds.path_root .. "8100"))
        card:update_binary(3, table.concat(states))
    end

    -- A change on the card: CKR_OK, else the refusal as CKR_USER_NOT_LOGGED_IN when the card
    -- asks for a PIN (6982) or CKR_FUNCTION_FAILED; a file already gone counts as deleted.
    local function card_change(self, what, fn)
        local card = self.cns_hcard
        local ok, err = pcall(fn, card)
        if ok or (card.last_sw == SW_FILE_NOT_FOUND and what == "delete") then
            return CKR.OK
        end
        trace("destroy_object(): the card refused to " .. what .. ": " .. tostring(err))
        return card.last_sw == SW_NOT_ALLOWED and CKR.USER_NOT_LOGGED_IN or CKR.FUNCTION_FAILED
    end

    -- A DS slot part (1 private key, 2 public key, 3 certificate) marked free in the main file;
    -- the memory state follows the card only once the card took it.
    local function free_ds_part(self, object, part)
        local state = ds_slot_state(self.ds_info, object.num)
        local before = state[part]
        state[part] = 0
        local rv = card_change(self, "update", function()
            self:update_ds_index()
        end)
        if rv ~= CKR.OK then
            state[part] = before
        end
        return rv
    end

    local function destroy_cns(self, object)
        local cns = self.cns_info
        if is_class(object, CKO.CERTIFICATE) then
            return card_change(self, "update", function(card)
                card:select(hexf(CNS_CERT_FILE))
                card:update_binary(0, string.rep("\0", 16))
                cns.cert_valid = false
            end)
        end
        if is_class(object, CKO.PRIVATE_KEY) then
            return card_change(self, "update", function(card)
                card:select(hexf(cns.cns_key_prefix .. CNS_PUBLIC_FILE))
                card:update_record(1, 4, "\16\130" .. string.rep("\255", 130))
                card:update_record(2, 4, "\17\5" .. string.rep("\255", 5))
                cns.key_valid, cns.pub_key_handle = false, nil
            end)
        end
        if is_class(object, CKO.DATA) then
            return card_change(self, "update", function(card)
                card:select(hexf(PDATA_FILE))
                card:update_binary(0, "\0")
                cns.pdata_valid = false
            end)
        end
        return CKR.OK
    end

    local function destroy_ds(self, object)
        if is_class(object, CKO.CERTIFICATE) then
            local rv = card_change(self, "delete", function(card)
                card:select(hexf(object.path))
                card:delete_file(hexf(string.sub(object.path, -4)))
            end)
            return rv == CKR.OK and free_ds_part(self, object, 3) or rv
        end
        return free_ds_part(self, object, is_class(object, CKO.PUBLIC_KEY) and 2 or 1)
    end

    -- The occupancy word of count table entries from from on.
    local function table_word(used, count, from)
        local word = 0
        for i = count - 1, 0, -1 do
            word = word * 2 + (used[from + i] and 1 or 0)
        end
        return word
    end

    local function little_endian(word, count)
        local out = {}
        for i = 1, count do
            out[i] = string.char(word % 256)
            word = math.floor(word / 256)
        end
        return table.concat(out)
    end

    -- Writes the occupancy tables of the Full-P11 store into its information file.
    function mt:write_p11_indexes()
        local p11, card = self.p11_info, self.cns_hcard
        local words = {oat_t = table_word(p11.obj_table, 32, 0),
                       oat2_t = table_word(p11.obj_table, 32, 32),
                       bat_t = table_word(p11.bso_table, 16, 0),
                       bat2048_t = table_word(p11.bso2048_table, 8, 0)}
        for name, word in pairs(words) do
            if p11[name] ~= word then
                trace(string.format("write_p11_indexes(): %s %08X -> %08X", name, p11[name], word))
                p11[name] = word
            end
        end
        card:select(hexf(P11_DF .. "0000"))
        card:update_binary(2, little_endian(words.oat_t, 4) .. little_endian(words.bat_t, 2))
        card:update_binary(10, string.char(words.bat2048_t) .. little_endian(words.oat2_t, 3))
        card:update_binary(63, string.char(math.floor(words.oat2_t / 0x1000000)))
    end

    -- The files of a Full-P11 object by class, the main file last.
    local P11_FILES = {
        [CKO.CERTIFICATE] = {OT.eCert, {AT.eValue, AT.eLabel, AT.eID, AT.eSubject, AT.eIssuer,
                                        AT.eSN}},
        [CKO.PUBLIC_KEY] = {OT.ePubKey, {AT.eValue, AT.eLabel, AT.eID, AT.eSubject}},
        [CKO.PRIVATE_KEY] = {OT.ePrivKey, {AT.eLabel, AT.eID, AT.eSubject, AT.eModulus,
                                           AT.ePubExp}},
        [CKO.DATA] = {OT.eData, {AT.eLabel, AT.eObjectId, AT.eApplication, AT.eValue}},
    }

    local function delete_p11_file(self, fid)
        return card_change(self, "delete", function(card)
            card:select(hexf(P11_DF))
            card:delete_file(hexf(string.format("%04X", fid)))
        end)
    end

    -- A Full-P11 object leaves the card before its slots are freed: the key objects of a private
    -- key first, then its files, the main file last. A refusal leaves object and tables as they
    -- were.
    local function destroy_p11(self, h, object)
        local kind
        for class, files in pairs(P11_FILES) do
            if is_class(object, class) then
                kind = files
            end
        end
        if not kind then
            return CKR.FUNCTION_FAILED
        end
        local p11 = self.p11_info
        local kid, key_bits
        if kind[1] == OT.ePrivKey then
            local rv = key_fields(self, h, object)
            if rv ~= CKR.OK then
                return rv
            end
            kid, key_bits = object.kid, tonumber(object.key_bits) or 1024
            for _, part in ipairs({0x21, 0x20}) do
                local rv = card_change(self, "delete", function(card)
                    card:select(hexf(P11_DF))
                    card:delete_file(string.char(part, kid))
                end)
                if rv ~= CKR.OK then
                    return rv
                end
            end
        end
        local fids = {}
        for _, attribute in ipairs(kind[2]) do
            fids[#fids + 1] = M.buildP11Fid(object.num, kind[1], attribute)
        end
        fids[#fids + 1] = M.buildP11Fid(object.num, kind[1], AT.eMain)
        for _, fid in ipairs(fids) do
            local rv = delete_p11_file(self, fid)
            if rv ~= CKR.OK then
                return rv
            end
        end
        p11.obj_table[object.num] = false
        if kid then
            if key_bits > 1024 then
                p11.bso2048_table[kid - KEY_BASE[2048]] = false
            else
                p11.bso_table[kid - KEY_BASE[1024]] = false
            end
        end
        return card_change(self, "update", function()
            self:write_p11_indexes()
        end)
    end

    function mt:destroy_object(h)
        if self.cns_only then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        local rv = reverified(self)
        if rv ~= CKR.OK then
            return rv
        end
        local object = type(h) == "number" and objects(self)[h]
        if not object then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if object.isp11 then
            rv = destroy_p11(self, h, object)
        elseif object.iscns then
            rv = destroy_cns(self, object)
        elseif object.num and self.ds_info then
            rv = destroy_ds(self, object)
        else
            trace("destroy_object(): nothing to delete on the card")
        end
        if rv == CKR.OK then
            self.attributes[h] = nil
        end
        return rv
    end

    -- The attributes an object of each class may change.
    local CHANGEABLE = {
        [CKO.PRIVATE_KEY] = {CKA.ID, CKA.LABEL, CKA.SUBJECT, CKA.START_DATE, CKA.END_DATE,
                             CKA.MODIFIABLE, CKA.DECRYPT, CKA.SIGN},
        [CKO.CERTIFICATE] = {CKA.ID, CKA.LABEL, CKA.SUBJECT, CKA.ISSUER, CKA.SERIAL_NUMBER,
                             CKA.MODIFIABLE, CKA.TRUSTED},
        [CKO.PUBLIC_KEY] = {CKA.ID, CKA.LABEL, CKA.SUBJECT, CKA.MODIFIABLE, CKA.START_DATE,
                            CKA.END_DATE},
        [CKO.DATA] = {CKA.OBJECT_ID, CKA.LABEL, CKA.APPLICATION, CKA.VALUE, CKA.MODIFIABLE},
    }

    local function changeable(object, pTemplate)
        for class, allowed in pairs(CHANGEABLE) do
            if is_class(object, class) then
                local set = {}
                for _, a in ipairs(allowed) do
                    set[a] = true
                end
                for a in pairs(pTemplate) do
                    if not set[a] then
                        return false
                    end
                end
                return true
            end
        end
        return false
    end

    -- CNS and DS objects change in memory only; what may change is what the class allows.
    function mt:set_attribute_value(h, pTemplate)
        if self.cns_only then
            return CKR.TOKEN_WRITE_PROTECTED
        end
        local object = type(h) == "number" and objects(self)[h]
        if not object then
            return CKR.OBJECT_HANDLE_INVALID
        end
        if object.private and self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        if not changeable(object, pTemplate) then
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        if object.isp11 then
            return self:set_p11_attributes(h, object, pTemplate)
        end
        for a, value in pairs(pTemplate) do
            object[a] = value
        end
        return CKR.OK
    end

    ---------------------------------------------------------------------------------------------
    -- Writing objects: files with the access conditions of their kind, attribute files, main
    -- files, and the creation of certificates, keys and data objects on the three file systems.

    -- Access conditions of a file the token makes: a public file is open to all, a private one
    -- asks for the CNS PIN to change it (and to read it, when readable only with the PIN).
    local function file_conditions(card, is_public, pin_only_readable)
        if is_public then
            return {read = 0, update = 0, append = 0, delete = 0}
        end
        local pin = card.BSO_CNS_PIN
        return {read = pin_only_readable and pin or 0, update = pin, append = pin, delete = pin}
    end

    function mt:create_file(finfo, is_public, delete, pin_only_readable)
        local info = copy(finfo)
        info.aac = info.aac or {}
        for name, condition in pairs(file_conditions(self.cns_hcard, is_public, pin_only_readable)) do
            if info.aac[name] == nil then
                info.aac[name] = condition
            end
        end
        self.cns_hcard:create_file(info, delete ~= false)
    end

    local function file_types()
        return require("CnsSmartcardCommon").fileTypes
    end

    function mt:create_p11_file(value, fid, is_public, pin_only_readable)
        if pin_only_readable then
            trace("create_p11_file(): creating PIN only readable file")
        end
        local card = self.cns_hcard
        card:select(hexf(P11_DF))
        self:create_file({fid = fid, filetype = file_types().Binary, size = #value,
                          parent = hexf(P11_DF)}, is_public, true, pin_only_readable)
        card:mupdate_binary(0, value)
    end

    function mt:set_p11_attribute(num, oType, aType, value, is_public, pin_only_readable)
        local fid = M.buildP11Fid(num, oType, aType)
        if value == nil or value == "" then
            step("deleting attribute file", function()
                local card = self.cns_hcard
                card:select(hexf(P11_DF))
                card:delete_file(hexf("%H", fid))
            end)
            return
        end
        local content = "\0" .. hexf("%H", #value) .. bin.crc16(value, true) .. value
        self:create_p11_file(content, fid, is_public, pin_only_readable)
    end

    function mt:update_append_record(path, num, val)
        local card = self.cns_hcard
        card:select(hexf(path))
        local exists = pcall(card.read_record, card, num, 4, 3)
        if exists then
            card:update_record(num, 4, val)
        else
            card:append_record(val)
        end
    end

    local function is_true(t, kind)
        return t[kind] == eCK.BBOOL(true)
    end

    local function flag_word(t, oType)
        local word = 0
        for i, kind in ipairs(FLAG_BITS[oType]) do
            if is_true(t, kind) then
                word = word + 2 ^ (i - 1)
            end
        end
        return string.char(word % 256, math.floor(word / 256))
    end

    local function date8(value)
        value = type(value) == "string" and value or ""
        return string.sub(value .. string.rep("\0", 8), 1, 8)
    end

    local function key_main(t, oType, key_bits, kind_byte, link)
        local main = flag_word(t, oType) .. date8(t[CKA.START_DATE]) .. date8(t[CKA.END_DATE]) ..
                     hexf("%H", key_bits) .. string.char(kind_byte) .. hexf("2FFF") .. link
        return main .. string.rep("\0", 32 - #main)
    end

    function mt:pubkey_serialize_mainfile(obj, num, key_bits)
        return key_main(obj, OT.ePubKey, key_bits, 0,
                        hexf("%H", M.buildP11Fid(num, OT.ePubKey, AT.eValue)))
    end

    function mt:privkey_serialize_mainfile(obj, kid, key_bits)
        return key_main(obj, OT.ePrivKey, key_bits, 3, hexf("%H", kid))
    end

    function mt:cert_serialize_mainfile(obj, num)
        local main = flag_word(obj, OT.eCert) .. string.rep("\0", 19) .. hexf("2FFF") ..
                     hexf("%H", M.buildP11Fid(num, OT.eCert, AT.eMain))
        return main .. string.rep("\0", 32 - #main)
    end

    function mt:data_serialize_mainfile(obj)
        return flag_word(obj, OT.eData) .. string.rep("\0", 30)
    end

    local PRIVATE_PARTS = {[CKA.PRIVATE_EXPONENT] = true, [CKA.PRIME_1] = true,
                           [CKA.PRIME_2] = true, [CKA.EXPONENT_1] = true, [CKA.EXPONENT_2] = true,
                           [CKA.COEFFICIENT] = true, [CKA.PRIME] = true, [CKA.SUBPRIME] = true,
                           [CKA.BASE] = true}

    function M._is_private_attribute(kind)
        return PRIVATE_PARTS[kind] == true
    end

    -- The caller's template completed with the byte-string defaults of a Full-P11 template.
    local function working_copy(pTemplate, defaults)
        local work = copy(pTemplate)
        for a = LAZY_FIRST, LAZY_LAST do
            if work[a] == nil and type(defaults[a]) == "string" then
                work[a] = defaults[a]
            end
        end
        return work
    end

    -- The new object takes the caller's attributes but private components; it is listed under a
    -- new handle, its slot marked and the information file rewritten.
    local function record_p11(self, object, work, num)
        for a = LAZY_FIRST, LAZY_LAST do
            if work[a] ~= nil and not PRIVATE_PARTS[a] then
                object[a] = work[a]
            end
        end
        object.isp11, object.num, object.parent_path = true, num, P11_DF
        self.p11_info.obj_table[num] = true
        self:write_p11_indexes()
        return CKR.OK, add(self, object)
    end

    local function free_slot(self)
        local free = self:look_for_free_slots(1)
        return free and free[1]
    end

    -- A free key slot of the store for a key of bits, or nil (traced for the caller, what).
    local function free_key_slot(self, bits, what)
        local slot = self:look_for_free_bso(bits == 2048)
        if not slot then
            trace(what .. "(): no more BSO ids available")
        end
        return slot
    end

    -- The store's private-key object of a key in the key slot, and the key's id.
    local function p11_private_key(slot, bits)
        local object = require("token-p11-objects").GetP11PrivKeyTemplate(M.get_privkey_p11)
        local kid = slot + KEY_BASE[bits]
        object.path, object.kid, object.key_bits = P11_DF, kid, bits
        object.private, object.pso_dec = true, true
        return object, kid
    end

    local function bits_of(pTemplate)
        return #strip_zeros(pTemplate[CKA.MODULUS] or "") * 8
    end

    local function key_record(tag, value)
        return string.char(tag, #value + 2, #value + 1, 0) .. value
    end

    -- The two records of a 1024-bit public-key file: modulus (tag 10) and exponent (tag 11).
    local function write_key_records(self, path, modulus, exponent)
        self:update_append_record(path, 1, key_record(0x10, modulus))
        self:update_append_record(path, 2, key_record(0x11, exponent))
    end

    local function key_sizes_rv(self, bits, on_cns)
        if bits ~= 1024 and bits ~= 2048 then
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        if bits == 2048 and (on_cns or not (self.p11_info and self.support2048new)) then
            return CKR.ATTRIBUTE_VALUE_INVALID
        end
        return CKR.OK
    end

    function mt:create_object_pubkey(pTemplate)
        if not (pTemplate[CKA.MODULUS] and pTemplate[CKA.PUBLIC_EXPONENT]) then
            return CKR.TEMPLATE_INCOMPLETE
        end
        local cns = self:is_cns(pTemplate)
        if cns and self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        if self:is_ds(pTemplate) then
            trace("create_object_pubkey(): unable to import on the DS filesystem!")
            return CKR.TEMPLATE_INCONSISTENT
        end
        local bits = bits_of(pTemplate)
        local rv = key_sizes_rv(self, bits, cns)
        if rv ~= CKR.OK then
            return rv
        end
        if cns then
            if self.cns_info.key_valid and self.cns_info.pub_key_handle then
                return CKR.OK, self.cns_info.pub_key_handle
            end
            trace("create_object_pubkey(): CNS Public Key cannot be imported before private key")
            return CKR.DEVICE_MEMORY
        end
        if not self.p11_info then
            return CKR.FUNCTION_FAILED
        end
        local num = free_slot(self)
        if not num then
            return CKR.DEVICE_MEMORY
        end
        local T = require("token-p11-objects")
        local object = T.GetP11PubKeyTemplate(M.get_pubkey_p11)
        local work = working_copy(pTemplate, object)
        work[CKA.LOCAL] = eCK.BBOOL(false)
        local modulus, exponent = strip_zeros(pTemplate[CKA.MODULUS]),
                                  strip_zeros(pTemplate[CKA.PUBLIC_EXPONENT])
        local fid = M.buildP11Fid(num, OT.ePubKey, AT.eValue)
        object.path, object.private, object.key_bits = p11_path(num, OT.ePubKey, AT.eValue), false,
                                                       bits
        local card = self.cns_hcard
        card:select(hexf(P11_DF))
        if bits == 1024 then
            self:create_file({fid = fid, filetype = file_types().RecordTLV,
                              size = #modulus + #exponent + 32, parent = hexf(P11_DF)}, true)
            write_key_records(self, object.path, modulus, exponent)
        else
            local padded_exponent
            rv, padded_exponent = M._pad_bignum(exponent, 8)
            if rv ~= CKR.OK then
                return rv
            end
            self:create_p11_file(modulus .. padded_exponent, fid, true)
        end
        self:write_p11_public_files(num, work, bits)
        work[CKA.MODULUS], work[CKA.PUBLIC_EXPONENT] = modulus, exponent
        work[CKA.MODULUS_BITS] = eCK.ULONG(bits)
        return record_p11(self, object, work, num)
    end

    local function import_cns_key(self, pTemplate)
        local cns = self.cns_info
        if cns.key_valid then
            trace("create_object_privkey(): CNS Private Key already exists")
            return CKR.DEVICE_MEMORY
        end
        local private, public = cns_key_objects(cns)
        local modulus, exponent = strip_zeros(pTemplate[CKA.MODULUS]),
                                  strip_zeros(pTemplate[CKA.PUBLIC_EXPONENT])
        self.cns_hcard:select(hexf(private.path))
        self:create_rsa_bso(1, pTemplate, 1024, false)
        write_key_records(self, public.path, modulus, exponent)
        local id = pTemplate[CKA.ID] or M.OBJ_IDS.CNS0_ID
        store_attributes(private, {[CKA.ID] = id}, modulus, exponent, 1024)
        store_attributes(public, {[CKA.ID] = id}, modulus, exponent, 1024)
        cns.pub_key_handle = add(self, public)
        cns.key_valid = true
        return CKR.OK, add(self, private)
    end

    function mt:create_object_privkey(pTemplate)
        if self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        if not (pTemplate[CKA.MODULUS] and pTemplate[CKA.PUBLIC_EXPONENT] and
                pTemplate[CKA.PRIVATE_EXPONENT]) then
            return CKR.TEMPLATE_INCOMPLETE
        end
        if self:is_ds(pTemplate) then
            trace("create_object_privkey(): cannot import DS private keys!")
            return CKR.TEMPLATE_INCONSISTENT
        end
        local cns = self:is_cns(pTemplate)
        local bits = bits_of(pTemplate)
        local rv = key_sizes_rv(self, bits, cns)
        if rv ~= CKR.OK then
            return rv
        end
        if cns then
            return import_cns_key(self, pTemplate)
        end
        if not self.p11_info then
            return CKR.FUNCTION_FAILED
        end
        local num = free_slot(self)
        if not num then
            trace("create_object_privkey(): no more objects id available")
            return CKR.DEVICE_MEMORY
        end
        local slot = free_key_slot(self, bits, "create_object_privkey")
        if not slot then
            return CKR.DEVICE_MEMORY
        end
        local object, kid = p11_private_key(slot, bits)
        local work = working_copy(pTemplate, object)
        work[CKA.LOCAL] = eCK.BBOOL(false)
        self.cns_hcard:select(hexf(P11_DF))
        self:create_rsa_bso(kid, pTemplate, bits, true)
        self:write_p11_private_files(num, work, kid, bits)
        if bits == 2048 then
            self.p11_info.bso2048_table[slot] = true
        else
            self.p11_info.bso_table[slot] = true
        end
        work[CKA.MODULUS_BITS] = eCK.ULONG(bits)
        return record_p11(self, object, work, num)
    end

    -- The main file and attribute files of a Full-P11 public key, all public.
    function mt:write_p11_public_files(num, work, bits)
        self:set_p11_attribute(num, OT.ePubKey, AT.eLabel, work[CKA.LABEL], true)
        self:set_p11_attribute(num, OT.ePubKey, AT.eID, work[CKA.ID], true)
        self:set_p11_attribute(num, OT.ePubKey, AT.eSubject, work[CKA.SUBJECT], true)
        self:create_p11_file(self:pubkey_serialize_mainfile(work, num, bits),
                             M.buildP11Fid(num, OT.ePubKey, AT.eMain), true)
    end

    -- The main file and attribute files of a Full-P11 private key, all private.
    function mt:write_p11_private_files(num, work, kid, bits)
        self:create_p11_file(self:privkey_serialize_mainfile(work, kid, bits),
                             M.buildP11Fid(num, OT.ePrivKey, AT.eMain), false)
        for kind, aType in pairs({[CKA.LABEL] = AT.eLabel, [CKA.ID] = AT.eID,
                                  [CKA.MODULUS] = AT.eModulus,
                                  [CKA.PUBLIC_EXPONENT] = AT.ePubExp,
                                  [CKA.SUBJECT] = AT.eSubject}) do
            self:set_p11_attribute(num, OT.ePrivKey, aType, work[kind], false)
        end
    end

    local function parsed_certificate(value)
        local der = require("der")
        local ok, parsed = pcall(der.parse_x509cer, value)
        if not ok then
            trace("create_object_certificate(): the certificate cannot be parsed, stored as is")
            return {}
        end
        return {[CKA.SUBJECT] = parsed.subject, [CKA.ISSUER] = parsed.issuer,
                [CKA.SERIAL_NUMBER] = parsed.serialNumber and
                    der.build(der.INTEGER, parsed.serialNumber)}
    end

    local function certificate_object(object, value, parsed)
        object[CKA.VALUE] = value
        for kind, got in pairs(parsed) do
            if type(object[kind]) ~= "string" or object[kind] == "" then
                object[kind] = got
            end
        end
        return object
    end

    local function create_cns_certificate(self, value, parsed)
        local card = self.cns_hcard
        card:select(hexf(CNS_CERT_FILE))
        card:mupdate_binary(0, value)
        self.cns_info.cert_valid = true
        local T = require("token-cns-objects")
        local cert = T.GetCNSCertTemplate(M.get_certificate)
        cert.path, cert.iscns = "3F00" .. cert.path, true
        return CKR.OK, add(self, certificate_object(cert, value, parsed))
    end

    local function create_ds_certificate(self, value, parsed, slot)
        local ds, card = self.ds_info, self.cns_hcard
        local pin = card.BSO_CNS_PIN
        local T = require("token-cns-objects")
        local cert = T.GetDSCertTemplate(M.get_certificate, slot)
        local fid = string.format("90%02X", 0x10 + slot)
        cert.num, cert.path = slot, ds.path_root .. fid
        local ok, info = pcall(card.select, card, hexf(cert.path), true)
        if not ok or not (info and info.ac and string.byte(info.ac, 6) == 0xFF) then
            card:select(hexf(ds.path_root))
            self:create_file({fid = fid, filetype = file_types().Binary, size = #value,
                              parent = hexf(ds.path_root),
                              aac = {read = 0, update = pin, delete = pin}}, false)
        end
        card:mupdate_binary(0, value)
        ds_slot_state(ds, slot)[3] = 1
        self:update_ds_index()
        return CKR.OK, add(self, certificate_object(cert, value, parsed))
    end

    local function create_p11_certificate(self, pTemplate, value, parsed)
        local num = free_slot(self)
        if not num then
            trace("create_object_certificate(): no more space available")
            return CKR.DEVICE_MEMORY
        end
        local T = require("token-p11-objects")
        local object = T.GetP11CertTemplate(M.get_certificate_p11)
        local work = working_copy(pTemplate, object)
        for kind, got in pairs(parsed) do
            work[kind] = work[kind] or got
        end
        object.path = p11_path(num, OT.eCert, AT.eValue)
        self:create_p11_file(self:cert_serialize_mainfile(work, num),
                             M.buildP11Fid(num, OT.eCert, AT.eMain), false)
        for kind, aType in pairs({[CKA.VALUE] = AT.eValue, [CKA.LABEL] = AT.eLabel,
                                  [CKA.ID] = AT.eID, [CKA.SUBJECT] = AT.eSubject,
                                  [CKA.ISSUER] = AT.eIssuer, [CKA.SERIAL_NUMBER] = AT.eSN}) do
            self:set_p11_attribute(num, OT.eCert, aType, work[kind], true)
        end
        return record_p11(self, object, work, num)
    end

    function mt:create_object_certificate(pTemplate)
        local value = pTemplate[CKA.VALUE]
        if type(value) ~= "string" or value == "" then
            trace("create_object_certificate(): VALUE not specified!")
            return CKR.TEMPLATE_INCOMPLETE
        end
        local cns = self:is_cns(pTemplate)
        local ds, slot = self:is_ds(pTemplate, nil, true)
        if (cns or ds) and self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        if ds and not cns and (slot == nil or slot == -1) then
            trace("create_object_certificate(): no DS slots available")
            return CKR.DEVICE_MEMORY
        end
        local parsed = parsed_certificate(value)
        if cns then
            return create_cns_certificate(self, value, parsed)
        end
        if ds then
            return create_ds_certificate(self, value, parsed, slot)
        end
        return create_p11_certificate(self, pTemplate, value, parsed)
    end

    local function create_pdata(self, pTemplate)
        local cns = self.cns_info
        if cns.pdata_valid then
            trace("create_object_data(): CNS PDATA already exists")
            return CKR.DEVICE_MEMORY
        end
        local value = pTemplate[CKA.VALUE]
        if type(value) ~= "string" or value == "" then
            value = "\48\0"
        end
        local card = self.cns_hcard
        card:select(hexf(PDATA_FILE))
        card:mupdate_binary(0, value)
        cns.pdata_valid = true
        local T = require("token-cns-objects")
        local pdata = T.GetCNSPDATATemplate(M.get_pdata)
        pdata.iscns, pdata[CKA.VALUE] = true, pTemplate[CKA.VALUE] or value
        return CKR.OK, add(self, pdata)
    end

    function mt:create_object_data(pTemplate)
        local pdata = self:is_pdata(pTemplate)
        if pdata and self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        if pdata then
            return create_pdata(self, pTemplate)
        end
        local num = free_slot(self)
        if not num then
            trace("create_object_data(): not enough objects id available")
            return CKR.DEVICE_MEMORY
        end
        local T = require("token-p11-objects")
        local object = T.GetP11DataTemplate(M.get_data_p11)
        local work = working_copy(pTemplate, object)
        local private = is_true(pTemplate, CKA.PRIVATE)
        if private and self.userType ~= CKU.USER then
            return CKR.USER_NOT_LOGGED_IN
        end
        work[CKA.PRIVATE] = eCK.BBOOL(private)
        object.private, object.path = private, p11_path(num, OT.eData, AT.eValue)
        self:create_p11_file(self:data_serialize_mainfile(work),
                             M.buildP11Fid(num, OT.eData, AT.eMain), not private)
        for kind, aType in pairs({[CKA.LABEL] = AT.eLabel, [CKA.APPLICATION] = AT.eApplication,
                                  [CKA.OBJECT_ID] = AT.eObjectId}) do
            self:set_p11_attribute(num, OT.eData, aType, work[kind], not private)
        end
        self:set_p11_attribute(num, OT.eData, AT.eValue, work[CKA.VALUE], not private, private)
        return record_p11(self, object, work, num)
    end

    -- A pair in the Full-P11 store: two object slots and a key slot, refused before any command
    -- when the store has none free; the card generates into the new key slot and writes the
    -- public key into the public object's value file.
    function mt:generate_p11(pub, priv, bits)
        local slots = self:look_for_free_slots(2)
        if not slots then
            trace("generate_key_pair(): no more objects id available")
            return CKR.DEVICE_MEMORY
        end
        local key_slot = free_key_slot(self, bits, "generate_key_pair")
        if not key_slot then
            return CKR.DEVICE_MEMORY
        end
        local private, kid = p11_private_key(key_slot, bits)
        local public = require("token-p11-objects").GetP11PubKeyTemplate(M.get_pubkey_p11)
        local value_fid = M.buildP11Fid(slots[2], OT.ePubKey, AT.eValue)
        public.path, public.key_bits, public.private = p11_path(slots[2], OT.ePubKey, AT.eValue),
                                                       bits, false
        local wpriv, wpub = working_copy(priv, private), working_copy(pub, public)
        wpriv[CKA.LOCAL], wpub[CKA.LOCAL] = eCK.BBOOL(true), eCK.BBOOL(true)
        local card = self.cns_hcard
        card:select(hexf(P11_DF))
        if bits == 1024 then
            self:create_file({fid = value_fid, filetype = file_types().RecordTLV, size = 288,
                              parent = hexf(P11_DF)}, true)
        else
            self:create_file({fid = value_fid, filetype = file_types().Binary, size = 264,
                              parent = hexf(P11_DF)}, true)
        end
        card:select(hexf(P11_DF))
        self:create_rsa_bso(kid, nil, bits, true)
        card:generate_key_pair(kid, hexf("%H", value_fid), 0)
        local modulus, exponent = read_key(card, public.path, bits, {})
        for _, work in ipairs({wpriv, wpub}) do
            work[CKA.MODULUS], work[CKA.PUBLIC_EXPONENT] = modulus, exponent
        end
        self:write_p11_private_files(slots[1], wpriv, kid, bits)
        self:write_p11_public_files(slots[2], wpub, bits)
        local p11 = self.p11_info
        p11.obj_table[slots[1]], p11.obj_table[slots[2]] = true, true
        if bits == 2048 then
            p11.bso2048_table[key_slot] = true
        else
            p11.bso_table[key_slot] = true
        end
        self:write_p11_indexes()
        for _, pair in ipairs({{private, wpriv, slots[1]}, {public, wpub, slots[2]}}) do
            local object, work = pair[1], pair[2]
            store_attributes(object, work, modulus, exponent, bits)
            object.isp11, object.num, object.parent_path = true, pair[3], P11_DF
        end
        return append_pair(self, private, public)
    end

    local CREATORS = {[CKO.PUBLIC_KEY] = "create_object_pubkey",
                      [CKO.PRIVATE_KEY] = "create_object_privkey",
                      [CKO.CERTIFICATE] = "create_object_certificate",
                      [CKO.DATA] = "create_object_data"}

    function mt:create_object(pTemplate)
        if self.cns_only then
            trace("create_object(): CNS only Token, cannot create objects")
            return CKR.TOKEN_WRITE_PROTECTED
        end
        local rv = reverified(self)
        if rv ~= CKR.OK then
            return rv
        end
        objects(self)
        if not (self:is_cns(pTemplate) or self:is_ds(pTemplate) or self.p11_info) then
            trace("create_object(): unable to find a writable filesystem!")
            return CKR.FUNCTION_FAILED
        end
        for class, method in pairs(CREATORS) do
            if class_is(pTemplate, class) then
                return self[method](self, pTemplate)
            end
        end
        return CKR.ATTRIBUTE_VALUE_INVALID
    end

    -- The attribute files a change rewrites, by class.
    local CHANGED_FILES = {
        [CKO.PRIVATE_KEY] = {[CKA.LABEL] = AT.eLabel, [CKA.ID] = AT.eID,
                             [CKA.SUBJECT] = AT.eSubject},
        [CKO.CERTIFICATE] = {[CKA.LABEL] = AT.eLabel, [CKA.ID] = AT.eID,
                             [CKA.SUBJECT] = AT.eSubject, [CKA.ISSUER] = AT.eIssuer,
                             [CKA.SERIAL_NUMBER] = AT.eSN},
        [CKO.PUBLIC_KEY] = {[CKA.LABEL] = AT.eLabel, [CKA.ID] = AT.eID,
                            [CKA.SUBJECT] = AT.eSubject},
        [CKO.DATA] = {[CKA.LABEL] = AT.eLabel, [CKA.OBJECT_ID] = AT.eObjectId,
                      [CKA.APPLICATION] = AT.eApplication, [CKA.VALUE] = AT.eValue},
    }

    -- The main file of an object with its new attributes, and whether its files are public.
    local function changed_main(self, object, new)
        local oType = p11_type(object)
        if oType == OT.ePrivKey then
            return self:privkey_serialize_mainfile(new, object.kid, object.key_bits), false
        elseif oType == OT.eCert then
            return self:cert_serialize_mainfile(new, object.num), true
        elseif oType == OT.ePubKey then
            return self:pubkey_serialize_mainfile(new, object.num, object.key_bits), true
        end
        return self:data_serialize_mainfile(new), not object.private
    end

    -- A Full-P11 object's change is written to the card first: its main file, then the files
    -- of the attributes changed (an empty value removes its file); then it shows in memory.
    function mt:set_p11_attributes(h, object, pTemplate)
        local rv = reverified(self)
        if rv ~= CKR.OK then
            return rv
        end
        rv = self:get_attribute_value(h, -1)
        if rv ~= CKR.OK then
            return rv
        end
        rv = is_class(object, CKO.PRIVATE_KEY) and key_fields(self, h, object) or CKR.OK
        if rv ~= CKR.OK then
            return rv
        end
        local new = {}
        for a = LAZY_FIRST, LAZY_LAST do
            local value = pTemplate[a]
            if value == nil then
                value = object[a]
            end
            new[a] = type(value) == "string" and value or nil
        end
        local main, is_public = changed_main(self, object, new)
        local oType = p11_type(object)
        self:create_p11_file(main, M.buildP11Fid(object.num, oType, AT.eMain), is_public)
        local files = CHANGED_FILES[CKO.DATA]
        for class, named in pairs(CHANGED_FILES) do
            if is_class(object, class) then
                files = named
            end
        end
        for a, value in pairs(pTemplate) do
            if files[a] then
                local pin_only = oType == OT.eData and a == CKA.VALUE and object.private
                self:set_p11_attribute(object.num, oType, files[a], value, is_public, pin_only)
            end
        end
        for a, value in pairs(pTemplate) do
            object[a] = value
        end
        return CKR.OK
    end

    return M
end
