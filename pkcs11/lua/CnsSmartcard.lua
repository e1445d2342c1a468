-- Commands of the national services card (CNS) and of cards with its file system and a digital
-- signature (DS) application, as ISO/IEC 7816-4 APDUs over a card handle of the pcsc library,
-- with the DS application's secure messaging. Status words other than the ones a command accepts
-- are that command's error: no GET RESPONSE is sent, no command is resent with another length.

define_module("CnsSmartcard", function()
    local rsa = require("rsa")
    local Common = require("CnsSmartcardCommon")
    local hexf, hexify = Common.hexf, Common.hexify
    local newError = Common.CnsSmartcardError.new

    local M = {}
    local mt = {}
    M.mt = mt
    mt.__index = mt

    M.BSO_CNS_PIN, M.BSO_CNS_PUK, M.BSO_DS_PIN, M.BSO_DS_PUK = 0x10, 0x11, 0x1A, 0x1B
    M.MAX_TRANSMIT_BUFFER_SIZE = Common.MAX_TRANSMIT_BUFFER_SIZE
    M.fileTypes = Common.fileTypes

    local PIN_SIZE = 8
    local SW_OK, SW_WARNING = "\144\0", "\98\130"
    local SW_NO_INFO, SW_BLOCKED = "\111\0", "\105\131"
    local MF = "\63\0"
    local SELECT_MF_ANY = hexf("00A4000000")

    local function trace(text, apdu) -- an APDU's text only when the line may be written
        return log.active() and log.output(apdu and text .. Common.loggable_apdu(apdu) or text)
    end

    local raise, status_of, data_of = Common.raise, Common.status_of, Common.data_of

    local function accepts(sw, ...)
        for _, good in ipairs({...}) do
            if sw == good then
                return true
            end
        end
        return false
    end

    function M.new(card)
        local self = setmetatable({card = card, last_sw = "", use_0c_flag = false,
                                   is_incard = false}, mt)
        self.BSO_CNS_PIN, self.BSO_CNS_PUK = M.BSO_CNS_PIN, M.BSO_CNS_PUK
        self.BSO_DS_PIN, self.BSO_DS_PUK = M.BSO_DS_PIN, M.BSO_DS_PUK
        return self
    end

    -- File information: one-byte tags and lengths; the value of 62 (or 6F) is read the same way.
    -- A record that runs past the end of what came is refused.
    function M.parse_tlv(tlv_struct)
        local records, at = {}, 1
        while at <= #tlv_struct do
            local tag, length = string.byte(tlv_struct, at, at + 1)
            if not length or at + 1 + length > #tlv_struct then
                error("file information record past its end", 2)
            end
            records[tag] = string.sub(tlv_struct, at + 2, at + 1 + length)
            at = at + 2 + length
        end
        return records
    end

    local function word(value)
        if not value or #value < 2 then
            return nil
        end
        return string.byte(value, 1) * 256 + string.byte(value, 2)
    end

    function M.parse_fci(fci)
        local records = M.parse_tlv(fci)
        local template = records[0x62] or records[0x6F]
        if template then
            records = M.parse_tlv(template)
        end
        local info = {}
        info.size = word(records[0x80]) or word(records[0x81])
        if records[0x82] and #records[0x82] > 0 then
            info.filetype = string.byte(records[0x82], 1)
            info.options = records[0x82]
        end
        info.fid_n = word(records[0x83])
        info.fid = records[0x83]
        info.flags = records[0x85]
        info.ac = records[0x86]
        info.sm = records[0x87] or records[0xCB]
        return info
    end

    function mt:transmit(apdu)
        local response, code = self.card:transmit(apdu)
        if not response then
            self.last_sw = ""
            raise("", string.format("transmit error: 0x%x", code or 0), 2)
        end
        self.last_sw = status_of(response)
        return response
    end

    function mt:begin_transaction()
        self.card:begintransaction()
    end

    function mt:end_transaction()
        self.card:endtransaction(0)
    end

    function mt:valid()
        local status, code = self.card:status()
        if not status then
            trace("CnsSmartcard:valid(): status() error " .. string.format("0x%08X", code or 0))
            return false
        end
        if status.protocol == 0 or not status.atr or status.atr == "" then
            trace("CnsSmartcard:valid(): card removed?")
            return false
        end
        return true
    end

    -- One SELECT; the caller settles what its status means.
    local function select_once(self, path, getinfos, relative)
        local p1 = relative and 0 or 8
        local p2 = (self.use_0c_flag and not getinfos) and 0x0C or 0
        local le = getinfos and "\0" or ""
        if path == nil or path == 0x3F00 or path == MF then
            local response = self:transmit(hexf("00A40000023F00"))
            if self.last_sw == SW_NO_INFO then
                trace("select(MF): using different select method")
                response = self:transmit(SELECT_MF_ANY)
            end
            return response
        end
        if type(path) == "number" then
            local id = string.char(math.floor(path / 256), path % 256)
            return self:transmit(string.char(0, 0xA4, p1, p2, 2) .. id .. le)
        end
        if string.sub(path, 1, 2) == MF then
            path = string.sub(path, 3)
        end
        local response = self:transmit(string.char(0, 0xA4, p1, p2, #path) .. path .. le)
        if path == "" and self.last_sw == SW_NO_INFO then
            trace("select(MF-P): using different select method")
            response = self:transmit(SELECT_MF_ANY)
        end
        return response
    end

    function mt:select(path, getinfos, relative)
        local response = select_once(self, path, getinfos, relative)
        if self.last_sw == SW_NO_INFO and not self.use_0c_flag then
            self.use_0c_flag = true
            trace("select(): using different select method")
            response = select_once(self, path, getinfos, relative)
        end
        if self.last_sw ~= SW_OK then
            raise(self.last_sw, "select Error", 2)
        end
        if getinfos and #response > 2 then
            local ok, info = pcall(M.parse_fci, data_of(response))
            if not ok then
                raise(self.last_sw, "select Error: " .. info, 2)
            end
            return info
        end
    end

    function mt:get_random(ammount)
        local response = self:transmit(string.char(0, 0x84, 0, 0, ammount))
        local random = data_of(response)
        if self.last_sw ~= SW_OK or #random ~= ammount then
            raise(self.last_sw, "get_random Error", 2)
        end
        return random
    end

    function mt:set_random(random_data)
        local response = self:transmit(string.char(0x80, 0x86, 0, 0, #random_data) .. random_data)
        if response ~= SW_OK then
            raise(self.last_sw, "set_random Error", 2)
        end
    end

    -- The host random handed to the card after its own challenge was asked: the answer's MAC
    -- starts from the first, the command's from the second.
    local function exchange_randoms(self)
        local host = sm.gen_random(8)
        local challenge = self:get_random(8)
        self:set_random(host)
        return host, challenge
    end

    -- A protected answer: a status word alone as it came; data only when their MAC checks. Data
    -- that cannot be unwrapped are no card data: the status word alone goes on.
    local function unwrap(self, name, response, apdu, host, sm_enc, sm_sig)
        if #response == 2 then
            return response
        end
        local sw = self.last_sw
        if not accepts(sw, SW_OK, SW_WARNING) then
            trace(name .. "(): Error " .. hexify(sw))
            raise(sw, name .. " Error", 3)
        end
        local data, payload, mac_ok = sm.sm_decode(response, apdu, host, sm_enc, sm_sig)
        if payload and not mac_ok then
            raise(sw, name .. " Error: response data MAC not valid", 3)
        end
        if payload then
            return data .. sw
        end
        trace(name .. "(): Warning, SM response data was not decoded...")
        return sw
    end

    function mt:sm_transmit(plain_apdu, sm_enc, sm_sig)
        if not (sm_enc and sm_sig) then
            return self:transmit(plain_apdu)
        end
        trace("sm_transmit(): sending SM apdu; plain:", plain_apdu)
        local host, challenge = exchange_randoms(self)
        local response = self:transmit(sm.sm_encode(plain_apdu, challenge, sm_enc, sm_sig))
        return unwrap(self, "sm_transmit", response, plain_apdu, host, sm_enc, sm_sig)
    end

    function mt:sm_transmit_out(plain_apdu, net_le, sm_enc_out, sm_sig_out)
        if not (sm_enc_out and sm_sig_out) then
            return self:transmit(plain_apdu)
        end
        trace("sm_transmit_out(): sending SM apdu; plain:", plain_apdu)
        local host = exchange_randoms(self)
        local cla = string.byte(plain_apdu, 1)
        local command = string.char(cla - cla % 16 + 0x0C) .. string.sub(plain_apdu, 2)
        if net_le then
            command = command .. string.char(net_le)
        end
        local response = self:transmit(command)
        return unwrap(self, "sm_transmit_out", response, plain_apdu, host, sm_enc_out, sm_sig_out)
    end

    function mt:delete_file(fid, forcethisdf)
        local head = forcethisdf and hexf("00E40900") or hexf("00E40000")
        if type(fid) == "number" then
            self:transmit(head .. hexf("02%H", fid))
        else
            self:transmit(head .. hexf("%P", fid))
        end
        if self.last_sw ~= SW_OK then
            raise(self.last_sw, "delete_file Error", 2)
        end
    end

    function mt:read_binary(offset, size, sm_enc, sm_sig, sig_enc_input)
        local command = string.char(0, 0xB0, math.floor(offset / 256), offset % 256)
        local response
        if not sig_enc_input and (sm_enc or sm_sig) then
            response = self:sm_transmit_out(command, size, sm_enc, sm_sig)
        else
            response = self:sm_transmit(command .. string.char(size), sm_enc, sm_sig)
        end
        local sw = status_of(response)
        if not accepts(sw, SW_OK, SW_WARNING) then
            raise(sw, "read_binary Error", 2)
        end
        return data_of(response), sw
    end

    function mt:read_record(rec, mode, size, sm_enc, sm_sig, sig_enc_input)
        mode, size = mode or 4, size or 0
        local response
        if sig_enc_input then
            response = self:sm_transmit(string.char(0, 0xB2, rec, mode, size), sm_enc, sm_sig)
        else
            if sm_enc and sm_sig and size > 0 then
                size = size + 21
                if size > 255 then
                    size = 0
                end
            end
            response = self:sm_transmit_out(string.char(0, 0xB2, rec, mode, size), nil, sm_enc,
                                            sm_sig)
        end
        local sw = status_of(response)
        if not accepts(sw, SW_OK, SW_WARNING) then
            raise(sw, "read_record Error", 2)
        end
        return data_of(response)
    end

    -- Chunks are taken for what came (more than asked is dropped); 6282 or an empty chunk ends
    -- the read with what came so far.
    local function read_chunks(self, offset, size, chunk_size, ask, ...)
        local parts, got = {}, 0
        while got < size do
            local want = math.min(chunk_size, size - got)
            local data, sw = self:read_binary(offset + got, ask(want), ...)
            data = string.sub(data, 1, want)
            parts[#parts + 1] = data
            got = got + #data
            if #data == 0 or sw == SW_WARNING then
                break
            end
        end
        return table.concat(parts)
    end

    function mt:mread_binary(offset, size, sm_enc, sm_sig, sig_enc_input)
        return read_chunks(self, offset, size, Common.MAX_TRANSMIT_BUFFER_SIZE, function(want)
            return want
        end, sm_enc, sm_sig, sig_enc_input)
    end

    function mt:sm_mread_binary(offset, size, sm_enc, sm_sig, sig_enc_input)
        return read_chunks(self, offset, size, Common.MAX_TRANSMIT_BUFFER_SIZE, function()
            return 0
        end, sm_enc, sm_sig, sig_enc_input)
    end

    local MAX_RECORD = 255

    function mt:read_public_key(path_key, sm_enc, sm_sig, sig_enc_input)
        if not path_key then
            trace("read_public_key(): Warning, using default path, 3F003F01")
            path_key = hexf("3F003F01")
        end
        local info = self:select(path_key, true) or {}
        if info.sm and string.sub(info.sm, 1, 2) == "\255\255" and not sig_enc_input then
            trace("read_public_key(): disabling SM")
            sm_enc, sm_sig = nil, nil
        end
        local modulus, exponent
        for rec = 1, MAX_RECORD do
            local ok, record = pcall(self.read_record, self, rec, nil, nil, sm_enc, sm_sig,
                                     sig_enc_input)
            if not ok then
                trace("read_public_key(): error:" .. tostring(record))
                break
            end
            local kind = string.byte(record, 1)
            if kind == 0x10 then
                modulus = string.sub(record, 5)
            elseif kind == 0x11 then
                exponent = string.sub(record, 5)
            end
        end
        trace("read_public_key(): mod/exp:" .. hexify(modulus or "") .. "/" ..
              hexify(exponent or ""))
        return modulus, exponent
    end

    function mt:read_x509_certificate(path_cert, offset, sm_enc, sm_sig)
        if not path_cert then
            trace("read_x509_certificate(): Warning, using default path, 3F0011001101")
            path_cert = hexf("3F0011001101")
        end
        offset = offset or 0
        local info = self:select(path_cert, true) or {}
        local conditions = info.sm
        local use_sm = conditions and ((sm_enc and string.byte(conditions, 1) ~= 0xFF) or
                                       (sm_sig and string.byte(conditions, 2) ~= 0xFF))
        local read_head, read_rest
        if use_sm then
            trace("read_x509_certificate(): using SM")
            read_head, read_rest = self.sm_mread_binary, self.sm_mread_binary
        else
            trace("read_x509_certificate(): using plain text")
            read_head, read_rest = self.read_binary, self.mread_binary
            sm_enc, sm_sig = nil, nil
        end
        local bad = "CnsSmartcard read_x509_certificate Error: bad certificate"
        local head = string.sub(read_head(self, offset, 4, sm_enc, sm_sig), 1, 4)
        if #head < 4 or string.sub(head, 1, 2) ~= "\48\130" then
            error(bad, 2)
        end
        local length = string.byte(head, 3) * 256 + string.byte(head, 4)
        local body = read_rest(self, offset + 4, length, sm_enc, sm_sig)
        if #body < length then
            error(bad, 2)
        end
        return head .. body
    end

    function mt:read_serial_number()
        self:select(hexf("3F0010001002"))
        return self:read_binary(0, 16)
    end

    -- Authentication answers: 0 done, 1 failed (63xx), 2 blocked (6983); others are errors.
    local function auth_result(self, name, level)
        local sw = self.last_sw
        if sw == SW_BLOCKED then
            return 2, "Authentication blocked"
        end
        if string.byte(sw, 1) == 0x63 then
            return 1, "Authentication failed"
        end
        if sw == SW_OK then
            return 0, "Authentication succeeded"
        end
        raise(sw, name .. " Error", level + 1)
    end

    local function reference(name, bso, backtracking)
        if type(bso) ~= "number" or bso < 0 or bso > 127 or bso % 1 ~= 0 then
            error("CnsSmartcard " .. name .. " Error: bad BSO number", 3)
        end
        return backtracking and bso + 0x80 or bso
    end

    local function padded_pin(pin)
        return pin .. string.rep("\255", PIN_SIZE - #pin)
    end

    -- PINs are at most 8 bytes on the card: a longer one is refused before anything is sent, so
    -- that no part of it is taken for the whole.
    local function check_pins(method, ...)
        for i = 1, select("#", ...) do
            local pin = select(i, ...)
            if pin and #pin > PIN_SIZE then
                error("CnsSmartcard " .. method .. " Error: wrong PIN size", 3)
            end
        end
    end

    local function ext_auth(self, name, bso, backtracking, random_len, respond)
        local p2 = reference(name, bso, backtracking)
        local challenge = self:get_random(random_len or 8)
        self:transmit(hexf("0082%B%B%P", 0, p2, respond(challenge)))
        return auth_result(self, name, 2)
    end

    function mt:des3_ext_auth(bso, des3_key, backtracking, random_len)
        return ext_auth(self, "des3_ext_auth", bso, backtracking, random_len, function(challenge)
            return sm.des3_mac(des3_key, challenge)
        end)
    end

    function mt:rsa_ext_auth(bso, rsa_key, backtracking, random_len)
        return ext_auth(self, "rsa_ext_auth", bso, backtracking, random_len, function(challenge)
            return rsa.encrypt(challenge, rsa_key.n, rsa_key.e, rsa_key.d)
        end)
    end

    local function pin_command(self, name, ins, p1, bso, data, backtracking, sm_enc, sm_sig)
        local p2 = reference(name, bso, backtracking)
        self:sm_transmit(string.char(0, ins, p1, p2, #data) .. data, sm_enc, sm_sig)
        return auth_result(self, name, 3)
    end

    function mt:sm_verify(bso, pin, backtracking, sm_enc, sm_sig)
        return pin_command(self, "sm_verify", 0x20, 0, bso, padded_pin(pin), backtracking, sm_enc,
                           sm_sig)
    end

    function mt:verify(bso, pin, backtracking)
        return self:sm_verify(bso, pin, backtracking)
    end

    function mt:sm_change(bso, oldPin, newPin, backtracking, sm_enc, sm_sig)
        local p1 = oldPin and 0 or 1
        local data = (oldPin and padded_pin(oldPin) or "") .. padded_pin(newPin)
        return pin_command(self, "sm_change", 0x24, p1, bso, data, backtracking, sm_enc, sm_sig)
    end

    function mt:sm_reset_retry_counter(bso, Puk, newPin, backtracking, sm_enc, sm_sig)
        local p1 = (Puk and 0 or 2) + (newPin and 0 or 1)
        local data = (Puk and padded_pin(Puk) or "") .. (newPin and padded_pin(newPin) or "")
        local p2 = reference("sm_reset_retry_counter", bso, backtracking)
        local apdu = data == "" and hexf("002C%B%B", p1, p2) or
                         hexf("002C%B%B%P", p1, p2, data)
        self:sm_transmit(apdu, sm_enc, sm_sig)
        return auth_result(self, "sm_reset_retry_counter", 2)
    end

    function mt:verify_pin_cns(pin, ispuk, check)
        check_pins("verify_pin_cns", pin)
        local bso = ispuk and M.BSO_CNS_PUK or M.BSO_CNS_PIN
        if check then
            trace("sm_verify(): checking pin status...")
            self:transmit(hexf("002000%B00", bso))
            if self.last_sw == SW_OK then
                return 0, "Authentication succeeded"
            end
        end
        return self:sm_verify(bso, pin, false)
    end

    function mt:verify_pin_ds(pin, sm_enc, sm_sig, ispuk)
        check_pins("verify_pin_ds", pin)
        local bso = ispuk and M.BSO_DS_PUK or M.BSO_DS_PIN
        return self:sm_verify(bso, pin, true, sm_enc, sm_sig)
    end

    function mt:change_pin_cns(oldPin, newPin, ispuk)
        check_pins("change_pin_cns", oldPin, newPin)
        return self:sm_change(ispuk and M.BSO_CNS_PUK or M.BSO_CNS_PIN, oldPin, newPin, false)
    end

    function mt:change_pin_ds(oldPin, newPin, sm_enc, sm_sig, ispuk)
        check_pins("change_pin_ds", oldPin, newPin)
        return self:sm_change(ispuk and M.BSO_DS_PUK or M.BSO_DS_PIN, oldPin, newPin, true, sm_enc,
                              sm_sig)
    end

    function mt:reset_pin_cns(Puk, newPin)
        check_pins("reset_pin_cns", Puk, newPin)
        local code, text = self:verify_pin_cns(Puk, true)
        if code ~= 0 then
            return code, text
        end
        return self:sm_reset_retry_counter(M.BSO_CNS_PIN, Puk, newPin, false)
    end

    function mt:reset_pin_ds(Puk, newPin, sm_enc, sm_sig, sm_use_enc, sm_use_sig)
        check_pins("reset_pin_ds", Puk, newPin)
        local enc, sig = sm_enc, sm_sig
        if sm_use_enc and sm_use_sig then
            enc, sig = sm_use_enc, sm_use_sig
        end
        local code, text = self:verify_pin_ds(Puk, enc, sig, true)
        if code ~= 0 then
            return code, text
        end
        return self:sm_reset_retry_counter(M.BSO_DS_PIN, Puk, newPin, true, sm_enc, sm_sig)
    end

    local prepare_key = Common.prepare_key

    function mt:rsa_cns(data, path, id)
        prepare_key(self, path, id, "01", 0xB8, true)
        local response = self:transmit(hexf("002A8086%P80", "\0" .. data))
        if self.last_sw ~= SW_OK then
            raise(self.last_sw, "rsa_cns error", 2)
        end
        return data_of(response)
    end

    function mt:cds_cns(data, path, id, sm_enc, sm_sig, pin)
        prepare_key(self, path, id, "10", 0xB6, false)
        if pin and self:verify_pin_ds(pin, sm_enc, sm_sig) ~= 0 then
            raise(self.last_sw, "contextual pin verify error", 2)
        end
        local le = (sm_enc or sm_sig) and 0xFF or 0x80
        local response = self:sm_transmit(hexf("002A9E9A%P%B", data, le), sm_enc, sm_sig)
        local sw = status_of(response)
        -- A status word alone (also what is left of an answer that could not be unwrapped) is
        -- no signature.
        if not accepts(sw, SW_OK, SW_WARNING) or #response <= 2 then
            raise(sw, "cds_cns error", 2)
        end
        return data_of(response)
    end

    -- The writing commands share this card object.
    local writing = _LOADED["CnsSmartcard_w"] and require("CnsSmartcard_w")
    if type(writing) == "table" then
        for name, method in pairs(writing) do
            if type(name) == "string" and string.sub(name, 1, 2) ~= "__" then
                mt[name] = method
            end
        end
    end

    return M
end)
