-- Commands that change a national services card: binary files and records, files with their
-- access and secure-messaging conditions, RSA key objects and their components, on-card key-pair
-- generation, and the private-key operations of 2048-bit keys, whose data pass through a
-- temporary file. The card module copies these methods into its own table: they run on its card
-- objects and use its transmit, sm_transmit, select, delete_file and read commands.

define_module("CnsSmartcard_w", function()
    local hex = require("hex")
    local Common = require("CnsSmartcardCommon")
    local hexf = Common.hexf
    local raise, status_of, data_of = Common.raise, Common.status_of, Common.data_of
    local fileTypes = Common.fileTypes
    local CHUNK = Common.MAX_TRANSMIT_BUFFER_SIZE

    local M = {}

    local SW_OK, SW_WRONG_LENGTH, SW_WRONG_DATA = "\144\0", "\103\0", "\106\128"
    local TEMP_SIZE = 256
    local MAX_LC = 255

    local function trace(text)
        log.output(text)
    end

    -- Tag, one length byte and value for every tag the table holds, in ascending tag order.
    function M.build_tlv(dict)
        local out = {}
        for tag = 0, 255 do
            local value = dict[tag]
            if value then
                if #value > 255 then
                    error("build_tlv(): value of tag " .. tag .. " too long", 2)
                end
                out[#out + 1] = string.char(tag, #value) .. value
            end
        end
        return table.concat(out)
    end

    -- A file id as two bytes: from a number, four hex digits or two bytes; nil for anything else.
    function M.fid2bin(fid)
        if type(fid) == "number" and fid >= 0 and fid <= 0xFFFF and fid % 1 == 0 then
            return hexf("%H", fid)
        end
        if type(fid) == "string" then
            if #fid == 2 then
                return fid
            end
            if string.match(fid, "^%x%x%x%x$") then
                return hexf(fid)
            end
        end
        return nil
    end

    -- One condition byte: a number, a byte as it is, or two hex digits.
    function M.ac2bin(value)
        if type(value) == "number" and value >= 0 and value <= 255 and value % 1 == 0 then
            return string.char(value)
        end
        if type(value) == "string" and #value == 1 then
            return value
        end
        if type(value) == "string" and string.match(value, "^%x%x$") then
            return hexf(value)
        end
        error("invalid access condition: " .. tostring(value), 3)
    end

    -- Condition bytes from named values: each entry of the layout is a list of the names one
    -- byte may be given by (false: a byte that is always FF).
    local function condition_bytes(named, layout)
        local out = {}
        for i, names in ipairs(layout) do
            local value
            for _, name in ipairs(names or {}) do
                if value == nil then
                    value = named[name]
                end
            end
            out[i] = value == nil and "\255" or M.ac2bin(value)
        end
        return table.concat(out)
    end

    local function padded_to(bytes, padto)
        bytes = bytes .. string.rep("\255", padto - #bytes)
        return string.sub(bytes, 1, padto)
    end

    local FILE_AC = {{"read", "ac1"}, {"update", "ac2"}, {"append", "ac3"},
                     {"deactivate", "ac4"}, {"activate", "ac5"}, {"erase", "delete", "ac6"},
                     {"admin", "ac7"}, {"create", "ac8"}, {"ac9"}, {"terminate", "ac10"}}
    local FILE_SM = {{"read_out_enc"}, {"read_out_sig"}, {"update_enc"}, {"update_sig"},
                     {"append_enc"}, {"append_sig"}, false, false, false, false, false, false,
                     {"admin_enc"}, {"admin_sig"}, false, false, false, false, false, false,
                     false, false, {"read_in_enc"}, {"read_in_sig"}}
    local KEY_AC = {{"use", "ac1"}, {"change", "ac2"}, {"unblock", "ac3"}, {"deactivate", "ac4"},
                    {"activate", "ac5"}, {"delete", "ac6"}, {"generate", "ac7"}, {"ac8"},
                    {"ac9"}, {"terminate", "ac10"}}
    local KEY_SM = {{"use_in_enc"}, {"use_in_sig"}, {"change_enc"}, {"change_sig"},
                    {"unblock_enc"}, {"unblock_sig"}, false, false, false, false, false, false,
                    false, false, {"use_out_enc"}, {"use_out_sig"}}

    -- Access conditions (tag 86) of a file: padto bytes, 9 by default.
    function M.file_ac(info, padto)
        padto = padto or 9
        if info.aac then
            return padded_to(condition_bytes(info.aac, FILE_AC), padto)
        end
        return info.ac or string.rep("\255", padto)
    end

    -- Secure-messaging conditions (tag CB) of a file; nil when it has none.
    function M.file_sm(info)
        if info.asm then
            return condition_bytes(info.asm, FILE_SM)
        end
        return info.sm
    end

    function M.key_ac(info)
        if info.aac then
            return padded_to(condition_bytes(info.aac, KEY_AC), 7)
        end
        return info.ac or string.rep("\255", 7)
    end

    function M.key_sm(info)
        if info.asm then
            return condition_bytes(info.asm, KEY_SM)
        end
        return info.sm
    end

    -- A key number as one byte: a number, a one-byte string or hex text.
    local function key_number(kid)
        local n = kid ~= nil and Common.key_id(kid)
        if type(n) ~= "number" or n < 0 or n > 127 or n % 1 ~= 0 then
            error("invalid key id: " .. tostring(kid), 3)
        end
        return n
    end

    local function with_data(head, data, text)
        if #data > MAX_LC then
            error(text .. ": data too long for one command", 3)
        end
        return head .. string.char(#data) .. data
    end

    -- Sends under the given keys and raises the command's text unless the card answers 9000.
    local function command_ok(self, apdu, text, sm_enc, sm_sig)
        local response = self:sm_transmit(apdu, sm_enc, sm_sig)
        local sw = status_of(response)
        if sw ~= SW_OK then
            raise(sw, text, 3)
        end
        return data_of(response)
    end

    function M:update_binary(offset, data, sm_enc, sm_sig)
        local apdu = with_data(hexf("00D6%H", offset), data, "update_binary Error")
        command_ok(self, apdu, "update_binary Error", sm_enc, sm_sig)
    end

    function M:update_record(recnum, mode, data, sm_enc, sm_sig)
        local apdu = with_data(hexf("00DC%B%B", recnum, mode), data, "update_record Error")
        command_ok(self, apdu, "update_record Error", sm_enc, sm_sig)
    end

    function M:append_record(data, sm_enc, sm_sig)
        local apdu = with_data(hexf("00E20000"), data, "append_record Error")
        command_ok(self, apdu, "append_record Error", sm_enc, sm_sig)
    end

    function M:mupdate_binary(offset, data, sm_enc, sm_sig)
        for at = 1, #data, CHUNK do
            self:update_binary(offset + at - 1, string.sub(data, at, at + CHUNK - 1), sm_enc,
                               sm_sig)
        end
    end

    local function file_options(file_info)
        if file_info.options then
            return file_info.options
        end
        local kind = file_info.filetype
        if kind == fileTypes.RecordFixed or kind == fileTypes.RecordCyclic then
            return hexf("%B00%B", kind, file_info.record_size or 0)
        end
        return hexf("%B0000", kind)
    end

    -- The file's information when it is there (relative selection), nil when not.
    local function existing(self, fid)
        local ok, info = pcall(self.select, self, fid, true, true)
        if ok then
            return info or {}
        end
    end

    function M:create_file(file_info, delete, sm_enc, sm_sig, no_fail_on_exists)
        if not file_info.fid or not file_info.filetype then
            error("create_file(): missing required parameter: fid, filetype", 2)
        end
        local fid = M.fid2bin(file_info.fid)
        if not fid then
            error("create_file(): File ID not valid", 2)
        end
        local size = file_info.size or 0
        local padto = 9
        if file_info.parent then
            local ok, parent = pcall(self.select, self, file_info.parent, true, false)
            if ok and parent and parent.ac then
                padto = math.max(9, #parent.ac)
            end
        end
        if delete then
            pcall(self.delete_file, self, fid, padto == 10)
        end
        if no_fail_on_exists then
            local info = existing(self, fid)
            if info and info.size and info.size >= size then
                trace("create_file(): specified file already exists, reusing")
                return
            end
            if info then
                trace("create_file(): specified file already exists and isn't large enough")
                raise("\0\0", "create_file(): specified file already exists and isn't large enough",
                      2)
            end
        end
        local fcp = M.build_tlv({
            [file_info.filetype == fileTypes.DF and 0x81 or 0x80] = hexf("%H", size),
            [0x82] = file_options(file_info),
            [0x83] = fid,
            [0x85] = "\1",
            [0x86] = M.file_ac(file_info, padto),
            [0xCB] = M.file_sm(file_info),
        })
        local data = M.build_tlv({[0x62] = fcp})
        command_ok(self, with_data(hexf("00E00000"), data, "create_file Error"),
                   "create_file Error", sm_enc, sm_sig)
    end

    local function key_object(kid, part, algorithm, ac, sm)
        return M.build_tlv({
            [0x83] = hexf("%B%B", part, kid),
            [0x85] = hexf("%B00%B0FFFFF0008", part == 0x20 and 0x22 or 0x02, algorithm),
            [0x86] = ac,
            [0xCB] = sm,
            [0x8F] = hexf("8100") .. string.rep("\255", 128),
        })
    end

    function M:create_rsa_bso(rsa_info, sm_enc, sm_sig)
        if rsa_info.modulus then
            rsa_info.key_bits = 8 * #rsa_info.modulus
        end
        local bits = rsa_info.key_bits
        if not bits then
            error("moduls nor key_bits was specified, unknown key size", 2)
        end
        local kid = key_number(rsa_info.kid)
        local algorithm
        if bits > 1024 then
            algorithm = rsa_info.pso_dec and 0x0A or 0x8A
        else
            algorithm = rsa_info.pso_dec and 0x0C or 0x88
        end
        local ac, sm = M.key_ac(rsa_info), M.key_sm(rsa_info)
        for _, part in ipairs({{0x20, "mod"}, {0x21, "exp"}}) do
            local tlv = key_object(kid, part[1], algorithm, ac, sm)
            command_ok(self, hexf("00DA016E%P", tlv), "put_data_oci_" .. part[2] .. " Error",
                       sm_enc, sm_sig)
            if bits > 1024 then
                command_ok(self, hexf("B0DF%B%B", part[1], kid), "extend_bso_" .. part[2] ..
                           " Error", sm_enc, sm_sig)
            end
        end
    end

    local function length_prefixed(value)
        return string.char(#value + 1) .. "\0" .. value
    end

    function M:change_rsa_bso(kid, modulus, exponent, sm_enc, sm_sig)
        if not (modulus and exponent) then
            return
        end
        local ref = 0x80 + key_number(kid)
        local head = hexf("902420%B", ref)
        local response = self:sm_transmit(with_data(head, modulus, "change_key_data_mod Error"),
                                          sm_enc, sm_sig)
        local sw = status_of(response)
        local form = function(value)
            return value
        end
        if sw == SW_WRONG_LENGTH or sw == SW_WRONG_DATA then
            trace("change_rsa_bso(): using CCMS encoded data...")
            form = length_prefixed
            response = self:sm_transmit(with_data(head, form(modulus), "change_key_data_mod Error"),
                                        sm_enc, sm_sig)
            sw = status_of(response)
        end
        if sw ~= SW_OK then
            raise(sw, "change_key_data_mod Error", 2)
        end
        command_ok(self, with_data(hexf("902421%B", ref), form(exponent), "change_key_data_exp Error"),
                   "change_key_data_exp Error", sm_enc, sm_sig)
    end

    -- A component as a field of size bytes: left-padded with zero bytes, never cut.
    local function field(value, size)
        assert(type(value) == "string" and #value <= size, "invalid parameters")
        return string.rep("\0", size - #value) .. value
    end

    function M:change_rsa_crt(kid, p, q, qmodp, dmodp1, dmodq1, pubexp, sm_enc, sm_sig)
        assert(kid and p and q and qmodp and dmodp1 and dmodq1 and pubexp, "invalid parameters")
        local ref = 0x80 + key_number(kid)
        local parts = {
            {0x20, 0x0000, field(p, 128), "mod1"},
            {0x20, 0x0080, field(q, 128), "mod2"},
            {0x21, 0x0000, field(qmodp, 128), "qmodp"},
            {0x21, 0x0080, field(dmodp1, 128), "dmodp1"},
            {0x21, 0x0100, field(dmodq1, 128), "dmodq1"},
            {0x21, 0x0180, field(pubexp, 8), "pubexp"},
        }
        for _, part in ipairs(parts) do
            command_ok(self, hexf("9024%B%B%P", part[1], ref, hexf("%H", part[2]) .. part[3]),
                       "change_key_data_" .. part[4] .. " Error", sm_enc, sm_sig)
        end
    end

    function M:generate_key_pair(kid, tlvId, pub_exp_bits, sm_enc, sm_sig)
        local id = key_number(kid)
        local fid = M.fid2bin(tlvId)
        if not fid then
            error("generate_key_pair(): File ID not valid", 2)
        end
        pub_exp_bits = pub_exp_bits or 0
        local sw = SW_WRONG_LENGTH
        if not self.is_incard then
            self:select(fid, false, true)
            local short = hexf("0046000006%B%B%S0000", 0x20, id, fid)
            if pub_exp_bits > 16 then
                short = hexf("0046000008%B%B%S0000%H", 0x20, id, fid, pub_exp_bits)
            end
            sw = status_of(self:sm_transmit(short, sm_enc, sm_sig))
        end
        if sw == SW_WRONG_LENGTH then
            sw = status_of(self:sm_transmit(hexf("0046000008%B%B%S00000000", 0x20, id, fid), sm_enc,
                                            sm_sig))
        end
        if sw ~= SW_OK then
            raise(sw, "generate_key_pair Error", 2)
        end
    end

    -- Selects the temporary file in the key's folder; creates it when asked and it is missing.
    local function temporary_file(self, name, temp, create_temp_fid)
        if pcall(self.select, self, temp, false, true) then
            return
        end
        if create_temp_fid then
            self:create_file({fid = temp, filetype = fileTypes.Binary, size = TEMP_SIZE,
                              aac = {read = 0, update = 0, delete = 0, admin = 0}})
        else
            trace(name .. "(): unable to select tmp file:" .. hex.hexify(temp))
        end
    end

    -- Overwrites the temporary file with zero bytes; a failure is no reason to stop.
    local function wipe(self, temp, sm_enc, sm_sig)
        if pcall(self.select, self, temp, false, true) then
            pcall(self.mupdate_binary, self, 0, string.rep("\0", TEMP_SIZE), sm_enc, sm_sig)
        end
    end

    -- The private-key operation on the temporary file: the result read back (with read), the
    -- file wiped on every way out once the card has been asked, also when the read fails.
    local function operate_on_file(self, name, pso, temp, read, keep_result, sm_enc, sm_sig)
        local ok, result = pcall(function()
            local sw = status_of(self:transmit(pso .. "\2" .. temp))
            if sw ~= SW_OK then
                raise(sw, name .. " error", 2)
            end
            self:select(temp, false, true)
            local out = read()
            if #out ~= TEMP_SIZE then
                raise(self.last_sw, name .. " error", 2)
            end
            return out
        end)
        if not ok or not keep_result then
            wipe(self, temp, sm_enc, sm_sig)
        end
        if not ok then
            error(result, 0)
        end
        return result
    end

    local function temp_id(temp_fid)
        local temp = M.fid2bin(temp_fid)
        assert(temp, "invalid temporary file id")
        return temp
    end

    function M:rsa_2048(data, path, id, temp_fid, create_temp_fid)
        local temp = temp_id(temp_fid)
        assert(type(data) == "string" and #data == TEMP_SIZE, "data must be 256 bytes")
        Common.prepare_key(self, path, id, "01", 0xB8, false)
        temporary_file(self, "rsa_2048", temp, create_temp_fid)
        self:mupdate_binary(0, data)
        return operate_on_file(self, "rsa_2048", hexf("002A8086"), temp, function()
            return self:mread_binary(0, TEMP_SIZE)
        end, false)
    end

    function M:cds_2048(data, path, id, temp_fid, create_temp_fid, sm_enc, sm_sig, pin,
                        overwrite_signature)
        local temp = temp_id(temp_fid)
        assert(type(data) == "string" and #data <= TEMP_SIZE - 11, "data too long")
        Common.prepare_key(self, path, id, "10", 0xB6, false)
        temporary_file(self, "cds_2048", temp, create_temp_fid)
        local length = #data > 127 and hexf("81%B", #data) or string.char(#data)
        self:mupdate_binary(0, "\154" .. length .. data, sm_enc, sm_sig)
        if pin and self:verify_pin_ds(pin, sm_enc, sm_sig) ~= 0 then
            raise(self.last_sw, "contextual pin verify error", 2)
        end
        return operate_on_file(self, "cds_2048", hexf("002A9E9A"), temp, function()
            return self:sm_mread_binary(0, TEMP_SIZE, sm_enc, sm_sig, true)
        end, not overwrite_signature, sm_enc, sm_sig)
    end

    return M
end)
