-- The PC/SC slot driver: one slot per reader the service lists at initialisation, presence
-- tracking for slot events, connection to an inserted card and the choice of the card's token
-- class by probing its file system.

define_module("slot-pcsc", function()
    local tokens_table = require("tokens_table")
    local CnsSmartcard = require("CnsSmartcard")
    local hexf = require("CnsSmartcardCommon").hexf

    local driver = {type = "slot-pcsc", token_types = tokens_table.active_tokens,
                    _active_tokens_mask = tokens_table.active_tokens_mask, slots = {}}
    local mt = {}
    mt.__index = mt
    driver.mt = mt
    setmetatable(driver, mt)

    local CLASS_CNS, CLASS_OBERTHUR, CLASS_GEMALTO = 0x401, 0x402, 0x404
    local CLASS_CNS_ONLY = 0x480
    local PRESENT = bin.flags(pcsc.SCARD_STATE_PRESENT)
    -- Context answers after the service went away: the context is dead for good.
    local DEAD_CONTEXT = {[0x8010001D] = true, [0x8010001E] = true}

    driver.files_detect_table = {
        {files = {"3F0010001003", "3F0014008100"}, fs = "cns_incard"},
        {files = {"3F0010001003", "3F0014009101"}, fs = "cns_gemalto"},
        {files = {"3F0010001003", "3F0014009002"}, fs = "cns_oberthur"},
        {files = {"3F008100"}, fs = "ds_incard"},
        {files = {"3F0010001003", "3F002FFF"}, fs = "cns_incard"},
        {files = {"3F002FFF"}, fs = "cns_incard"},
        {files = {"3F0014008100"}, fs = "ds_incard"},
        {files = {"3F0010001003"}, fs = "cns"},
    }

    local function enabled(class)
        return (bin.flags(class) - driver._active_tokens_mask).asnumber == 0
    end

    local function code_text(code)
        return string.format("0x%08X", code or 0)
    end

    function driver.hcard_valid(hcard)
        local status, code = hcard:status()
        if not status then
            log.output("--LUA: hcard_valid(): status() error", code_text(code))
            return false
        end
        if status.protocol == 0 or not status.atr or status.atr == "" then
            log.output("--LUA: hcard_valid(): card removed? status=", status.state, status.protocol)
            return false
        end
        return true
    end

    function driver._file_exist(card, file_path)
        local ok, err = pcall(card.select, card, hexf(file_path), false)
        if not ok then
            log.output("--LUA: _file_exist() error:", err)
            return 0
        end
        return 1
    end

    local function walk_table(card)
        local seen = {}
        local function exists(path)
            if seen[path] == nil then
                seen[path] = driver._file_exist(card, path) == 1
            end
            return seen[path]
        end
        for _, row in ipairs(driver.files_detect_table) do
            log.output("--LUA: _detect_fs(): trying " .. row.fs)
            local all = true
            for _, path in ipairs(row.files) do
                if not exists(path) then
                    all = false
                    break
                end
            end
            if all then
                log.output("--LUA: _detect_fs(): detected fs", row.fs)
                return row.fs
            end
        end
        log.output("--LUA: _detect_fs(): unknown fs")
        return "unknown"
    end

    -- With held, the caller holds a transaction on the card already.
    function driver._detect_fs(hcard, held)
        local card = CnsSmartcard.new(hcard)
        if not held then
            card:begin_transaction()
        end
        local ok, fs = pcall(walk_table, card)
        if not held then
            pcall(card.end_transaction, card)
        end
        if not ok then
            log.output("--LUA: _detect_fs(): error", fs)
            return "unknown"
        end
        return fs
    end

    -- The class of a card: its number and whether it is the CNS-only mode.
    local function choose_class(fs)
        if enabled(CLASS_CNS_ONLY) then
            if fs == "cns_gemalto" or fs == "cns_oberthur" or fs == "cns_incard" or fs == "cns" then
                return CLASS_CNS_ONLY, true
            end
            error("--LUA: s.dummytoken_mt:__index(): CNS ONLY mode: unsupported token")
        end
        if enabled(CLASS_CNS) and (fs == "cns_incard" or fs == "ds_incard" or fs == "cns") then
            return CLASS_CNS
        elseif enabled(CLASS_OBERTHUR) and fs == "cns_oberthur" then
            return CLASS_OBERTHUR
        elseif enabled(CLASS_GEMALTO) and fs == "cns_gemalto" then
            return CLASS_GEMALTO
        end
        log.output("--LUA: s.dummytoken_mt:__index(): unsupported token")
        error("unsupported token")
    end

    -- An unclassified token: the first access to a missing field classifies it.
    local dummytoken_mt = {}

    local function classify(token, held)
        local class, cns_only = choose_class(driver._detect_fs(rawget(token, "hcard"), held))
        local module = driver.token_types[class]
        if not module or not module.mt then
            log.output("--LUA: s.dummytoken_mt:__index(): unsupported token")
            error("unsupported token")
        end
        if cns_only then
            token.cns_only = true
        end
        setmetatable(token, module.mt)
        token:initialize()
        token.initialized = true
    end

    function dummytoken_mt.__index(token, key)
        classify(token)
        return token[key]
    end

    local function new_dummy(hcard, slot)
        return setmetatable({initialized = false, hcard = hcard, slotID = slot.slotID,
                             reader_name = slot.reader_name}, dummytoken_mt)
    end

    local slot_mt = {}
    slot_mt.__index = slot_mt

    function slot_mt:context()
        return self.pcsc_ctx or driver.ctx
    end

    -- A context that the service no longer knows (it was restarted) is replaced; true when it was.
    local function renew_context(slot, code)
        if not DEAD_CONTEXT[code] or driver.pre_ctx then
            return false
        end
        local ctx = pcsc.establishcontext(pcsc.SCOPE_USER)
        if not ctx then
            return false
        end
        log.output("--LUA: slot-pcsc: renewed the context of", slot.reader_name)
        if slot.pcsc_ctx then
            slot.pcsc_ctx = ctx
        else
            driver.ctx = ctx
        end
        return true
    end

    local function drop_token(slot)
        local token = slot.token
        slot.token = nil
        if rawget(token, "initialized") and token.finalize then
            pcall(token.finalize, token)
        end
        pcall(token.hcard.disconnect, token.hcard, pcsc.SCARD_LEAVE_CARD)
    end

    -- A card is looked for once more through a context just renewed: the restarted service sees it.
    local function connect(slot)
        local atr, code = slot:context():getatr(slot.reader_name, true)
        if not atr and renew_context(slot, code) then
            atr, code = slot:context():getatr(slot.reader_name, true)
        end
        local ctx = slot:context()
        if not atr then
            log.output("--LUA: slot-pcsc: no smartcard in reader", slot.reader_name)
            return
        end
        log.output("--LUA: slot-pcsc: (re)connecting...")
        local hcard
        hcard, code = ctx:connect(slot.reader_name)
        if not hcard then
            hcard, code = ctx:connect(slot.reader_name, pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx)
        end
        if not hcard then
            log.output("--LUA: slot-pcsc: _get_token: connect() error: ", code_text(code))
            return
        end
        if not driver.hcard_valid(hcard) then
            log.output("--LUA: slot-pcsc: _get_token: connect() error: invalid handle?")
            hcard:disconnect(pcsc.SCARD_LEAVE_CARD)
            return
        end
        -- Each engine call brackets its token operation in a transaction; most calls are answered
        -- from the token's caches, and the service is then not asked for a lock.
        hcard:defertransactions(true)
        slot.token = new_dummy(hcard, slot)
    end

    function slot_mt:_get_token()
        if self.token and not driver.hcard_valid(self.token.hcard) then
            log.output("--LUA: detectd invalid token...")
            drop_token(self)
        end
        if not self.token then
            connect(self)
        end
        return self.token
    end

    function slot_mt:get_info()
        local flags = CKF.REMOVABLE_DEVICE + CKF.HW_SLOT
        if self:_get_token() then
            flags = flags + CKF.TOKEN_PRESENT
        end
        return {slotDescription = string.sub(self.reader_name, 1, 64), manufacturerID = "unknown",
                flags = flags, hardwareVersion = {major = 0, minor = 0},
                firmwareVersion = {major = 0, minor = 0}}
    end

    function slot_mt:get_token_info()
        local token = self:_get_token()
        if not token then
            return CKR.TOKEN_NOT_PRESENT, nil
        end
        -- The first information of a card classifies it, in the same transaction.
        local unclassified = getmetatable(token) == dummytoken_mt
        local info
        local ok, err = pcall(function()
            if unclassified then
                token.hcard:begintransaction()
            else
                token:begin_transaction()
            end
            local fine, result = pcall(function()
                if unclassified then
                    classify(token, true)
                end
                return token:get_info()
            end)
            if unclassified then
                token.hcard:endtransaction(0)
            else
                token:end_transaction()
            end
            if not fine then
                error(result, 0)
            end
            info = result
        end)
        if not ok or not info then
            log.output("--LUA: slot-pcsc: get_token_info(): token not recognized:", err)
            return CKR.TOKEN_NOT_RECOGNIZED, nil
        end
        return CKR.OK, info
    end

    local function read_state(slot)
        local state, code = slot:context():get_state(slot.reader_name)
        if not state then
            renew_context(slot, code)
        end
        return state
    end

    function slot_mt:event_occurred()
        if not self.fold_state then
            local first = read_state(self)
            if not first then
                return false
            end
            self.fold_state = bin.flags(first)
        end
        local now = read_state(self)
        if not now then
            return false
        end
        local before = (self.fold_state * PRESENT).asbool
        self.fold_state = bin.flags(now)
        return (self.fold_state * PRESENT).asbool ~= before
    end

    function mt:new(reader_name)
        return setmetatable({reader_name = reader_name}, slot_mt)
    end

    local function own_context(slot)
        log.output("--LUA: slot-pcsc: acquiring slot specific context...")
        local ctx, code = pcsc.establishcontext(pcsc.SCOPE_USER)
        if not ctx then
            log.output("--LUA: slot-pcsc: establishcontext() error:", code_text(code))
        end
        slot.pcsc_ctx = ctx
    end

    function mt:initialize(slot_mgr, pre_ctx, pre_hcard)
        self.slots = {}
        local pre_reader
        if pre_ctx then
            log.output("--LUA: slot-pcsc:initialize(): using pre established context...")
            self.ctx, self.pre_ctx = pre_ctx, true
            if pre_hcard then
                local status = pre_hcard:status()
                pre_reader = status and status.reader
            end
        else
            local ctx, code = pcsc.establishcontext(pcsc.SCOPE_USER)
            if not ctx then
                log.output("--LUA: slot-pcsc: establishcontext() error:", code_text(code))
                return CKR.OK
            end
            self.ctx, self.pre_ctx = ctx, false
        end
        local readers = self.ctx:listreaders()
        if not readers or #readers == 0 then
            log.output("--LUA: slot-pcsc: no readers...")
            return CKR.OK
        end
        for _, name in ipairs(readers) do
            local slot = self:new(name)
            table.insert(self.slots, slot)
            slot.slotID = slot_mgr.slots_insert(slot)
            if not self.pre_ctx then
                own_context(slot)
            end
            if pre_hcard and name == pre_reader then
                slot.token = new_dummy(pre_hcard, slot)
            end
        end
        if _etokens then
            log.output("--LUA: slot-pcsc: ovverriding default active tokens with:", _etokens)
            self._active_tokens_mask = bin.flags(tonumber(_etokens, 16) or 0)
        end
        log.output("--LUA: slot-pcsc: active tokens:", self._active_tokens_mask.asnumber)
        return CKR.OK
    end

    function mt:finalize()
        for _, slot in ipairs(self.slots) do
            if slot.token then
                pcall(slot.token.hcard.disconnect, slot.token.hcard, pcsc.SCARD_LEAVE_CARD)
                slot.token = nil
            end
            if slot.pcsc_ctx then
                slot.pcsc_ctx:release()
                slot.pcsc_ctx = nil
            end
        end
        if self.ctx and not self.pre_ctx then
            self.ctx:release()
        end
        self.ctx, self.slots = nil, {}
        return CKR.OK
    end

    return driver
end)
