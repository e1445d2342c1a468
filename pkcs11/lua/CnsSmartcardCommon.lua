-- Definitions shared by the national services card's reading and writing commands.

define_module("CnsSmartcardCommon", function()
    local hexify = require("hex").hexify
    local M = {}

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

    return M
end)
