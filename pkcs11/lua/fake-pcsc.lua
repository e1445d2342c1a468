-- A stand-in for the pcsc library over readers and cards described in Lua tables, so that the
-- program's card code runs without a PC/SC service. Its card answers the selection of the
-- serial-number and certificate files of a national services card, READ BINARY on them and
-- VERIFY of the CNS PIN. Whoever drives the simulation fills `readers` and may set injected
-- errors; no module of the program loads this one.

define_module("fake-pcsc", function()
    local hex = require("hex")
    local Common = require("CnsSmartcardCommon")
    local hexf = hex.hexf

    local M = {readers = {}}
    local FAILURE = 0xBC614E
    local MF = hexf("3F00")
    local FILES = {[hexf("10001002")] = "serialnumber", [hexf("11001101")] = "certificate"}
    local FIELDS = {serialnumber = "serial", certificate = "certificate"}
    local SW_OK, SW_NO_FILE, SW_NO_SELECTION = hexf("9000"), hexf("FF01"), hexf("FF02")
    local SW_UNKNOWN, SW_WRONG_PIN, SW_BLOCKED = hexf("FFFF"), hexf("6300"), hexf("6983")
    local CNS_PIN = 0x10
    local PIN_PAD = "\255"

    local context_mt, card_mt = {}, {}
    context_mt.__index, card_mt.__index = context_mt, card_mt
    M.context_mt, M.card_mt = context_mt, card_mt

    function M.establishcontext()
        if M.establishcontext_error then
            return nil, M.establishcontext_error
        end
        return setmetatable({released = false}, context_mt)
    end

    function context_mt:listreaders()
        if M.listreaders_error then
            return nil, M.listreaders_error
        end
        local names = {}
        for _, reader in ipairs(M.readers) do
            names[#names + 1] = reader.name
        end
        return names
    end

    function context_mt:release()
        if self.release_error then
            return nil, self.release_error
        end
        if self.released then
            return nil, FAILURE
        end
        self.released = true
        return true
    end

    local function reader_named(name)
        for _, reader in ipairs(M.readers) do
            if reader.name == name then
                return reader
            end
        end
    end

    function context_mt:connect(reader_name)
        if self.connect_error then
            return nil, self.connect_error
        end
        local reader = reader_named(reader_name)
        if self.released or not reader or not reader.inserted then
            return nil, FAILURE
        end
        local card = setmetatable({info = reader, disconnected = false, sessionvalid = true},
                                  card_mt)
        reader.connections = reader.connections or {}
        table.insert(reader.connections, card)
        return card
    end

    -- The three failures every card call shares, after its own injected error.
    local function card_failure(card, injected)
        if injected then
            return injected
        end
        if card.disconnected or not card.sessionvalid or not card.info.inserted then
            return FAILURE
        end
    end

    function card_mt:status()
        local failure = card_failure(self, self.status_error)
        if failure then
            return nil, failure
        end
        return {state = "?", protocol = "?", atr = "?"}
    end

    function card_mt:disconnect()
        if self.disconnect_error then
            return nil, self.disconnect_error
        end
        if self.disconnected then
            return nil, FAILURE
        end
        self.disconnected = true
        return true
    end

    -- SELECT by path from the master file: P2 00 or 0C, the path with or without 3F00, an Le.
    local function select_file(card, command)
        local length = string.byte(command, 5)
        local path = length and string.sub(command, 6, 5 + length)
        local rest = length and #command - 5 - length
        if not path or #path ~= length or (rest ~= 0 and rest ~= 1) or length % 2 == 1 then
            return SW_NO_FILE
        end
        if string.sub(path, 1, 2) == MF then
            path = string.sub(path, 3)
        end
        local file = FILES[path]
        if not file then
            return SW_NO_FILE
        end
        card.has_selected = file
        return SW_OK
    end

    local function read_binary(card, command)
        if not card.has_selected then
            return SW_NO_SELECTION
        end
        local high, low, length = string.byte(command, 3, 5)
        local offset = high * 256 + low
        local content = card.info[FIELDS[card.has_selected]] or ""
        return string.sub(content, offset + 1, offset + (length or 0)) .. SW_OK
    end

    -- The PIN data as the reader's PIN: the length byte then the PIN, padded with FF or not.
    local function pin_matches(reader, command)
        local length = string.byte(command, 5)
        local data = string.sub(command, 6)
        if not reader.pin or length ~= #data then
            return false
        end
        return (string.gsub(data, PIN_PAD .. "+$", "")) == reader.pin
    end

    -- VERIFY of the CNS PIN. Without data it asks whether the PIN is verified and costs no try.
    local function verify(card, command)
        local reader = card.info
        local counter = reader.retry_counter or 3
        if counter == 0 then
            return SW_BLOCKED
        end
        if #command <= 5 and (string.byte(command, 5) or 0) == 0 then
            return reader.logged_in and SW_OK or SW_WRONG_PIN
        end
        if pin_matches(reader, command) then
            reader.retry_counter, reader.logged_in = 3, true
            return SW_OK
        end
        reader.retry_counter, reader.logged_in = counter - 1, false
        return SW_WRONG_PIN
    end

    local function answer(card, command)
        local head = string.sub(command, 1, 4)
        if string.sub(head, 1, 3) == hexf("00A408") and
            (string.byte(head, 4) == 0 or string.byte(head, 4) == 0x0C) then
            return select_file(card, command)
        end
        if string.sub(head, 1, 2) == hexf("00B0") and #command >= 4 then
            return read_binary(card, command)
        end
        if head == hexf("002000%B", CNS_PIN) then
            return verify(card, command)
        end
        return SW_UNKNOWN
    end

    function card_mt:transmit(buffer)
        local failure = card_failure(self, self.transmit_error)
        if failure then
            return nil, failure
        end
        log.output(":::fakepcsc:transmit =>", Common.loggable_apdu(buffer))
        return answer(self, buffer)
    end

    return M
end)
