-- Definitions shared by the national services card's reading and writing commands.

define_module("CnsSmartcardCommon", function()
    local hex = require("hex")
    local M = {}

    M.hexify = hex.hexify
    local hexify, byte_of = hex.hexify, hex.byte_of

    -- hex.hexf; a text without arguments (a path, a fixed command) is converted by table, and a
    -- short one kept: the card layer asks for the same few paths on every listing and probe.
    local KEPT_DIGITS = 32
    local constants = {}
    function M.hexf(format, ...)
        if select("#", ...) > 0 then
            return hex.hexf(format, ...)
        end
        local bytes = constants[format]
        if bytes then
            return bytes
        end
        if #format % 2 == 0 and not string.find(format, "%X") then
            bytes = string.gsub(string.upper(format), "..", byte_of)
        else
            bytes = hex.hexf(format)
        end
        if #format <= KEPT_DIGITS then
            constants[format] = bytes
        end
        return bytes
    end
    local hexf = M.hexf

    M.MAX_TRANSMIT_BUFFER_SIZE = 220
    M.fileTypes = {DF = 0x38, Binary = 1, RecordFixed = 2, RecordTLV = 5, RecordCyclic = 6}

    M.CnsSmartcardError = {}

    -- The text of a failed command: its own text and the status word (empty when none came).
    function M.CnsSmartcardError.new(sw, msg)
        return msg .. " ;sw=" .. hexify(sw or "")
    end

    -- The commands whose data are secrets (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
    -- and key components under class 90): only their header may be written anywhere.
    function M.loggable_apdu(apdu)
        local ins = string.byte(apdu, 2)
        if #apdu > 4 and (ins == 0x20 or ins == 0x24 or ins == 0x2C) then
            return hexify(string.sub(apdu, 1, 4)) .. " (data not shown)"
        end
        return hexify(apdu)
    end

    -- Raises the text of a failed command at the level of the caller's caller (level 1: the
    -- function that calls this one).
    function M.raise(sw, text, level)
        error(M.CnsSmartcardError.new(sw, text), (level or 1) + 1)
    end

    -- The status word of a response, empty when it is shorter than one.
    function M.status_of(response)
        if #response < 2 then
            return ""
        end
        return string.sub(response, -2)
    end

    function M.data_of(response)
        return string.sub(response, 1, math.max(#response - 2, 0))
    end

    -- A key id as one byte: two hex digits of text, a number, or a one-byte string.
    function M.key_id(id, default)
        id = id or default
        if type(id) == "number" or #id == 1 then
            return type(id) == "number" and id or string.byte(id)
        end
        return hex.h2i(id)
    end

    local SW_OK, SW_WRONG_LENGTH = "\144\0", "\103\0"

    -- Selects the key's folder (hex text) when given and sets the security environment of the
    -- key for the template (B8 deciphering, B6 signing). With restore_retry a RESTORE answered
    -- 6700 is sent once more and that answer is taken too.
    function M.prepare_key(self, data_path, id, default, template, restore_retry)
        if data_path then
            self:select(hexf(data_path))
        end
        local kid = M.key_id(id, default)
        local restore = hexf("0022F303")
        self:transmit(restore)
        if restore_retry and self.last_sw == SW_WRONG_LENGTH then
            self:transmit(restore)
        end
        local restored = self.last_sw == SW_OK or (restore_retry and self.last_sw == SW_WRONG_LENGTH)
        if not restored then
            M.raise(self.last_sw, "MSE restore Error", 3)
        end
        self:transmit(hexf("0022F1%B038301%B", template, kid))
        if self.last_sw ~= SW_OK then
            M.raise(self.last_sw, "MSE set Error", 3)
        end
    end

    return M
end)
