-- The engine's shared state: the global tables p11 and C, the registered slot drivers, the slots
-- and the sessions with their numbering.

define_module("p11-core", function()
    p11 = {
        slot_drivers = {},
        info = {
            cryptokiVersion = {major = 2, minor = 20},
            manufacturerID = "nexafil srl",
            flags = bin.flags(0),
            libraryDescription = "nexafil PKCS#11",
            libraryVersion = {major = 1, minor = 1},
        },
        slots = {},
        nextSlotID = 0,
        sessions = {},
        nextHSession = 3001,
        -- The login role of each slot (CKU_USER or CKU_SO), shared by all its sessions.
        roles = {},
    }
    C = {}

    function p11.register_slot_driver(driver)
        table.insert(p11.slot_drivers, driver)
    end

    function p11.slots_insert(slot)
        local slotID = p11.nextSlotID
        p11.nextSlotID = slotID + 1
        p11.slots[slotID] = slot
        return slotID, slot
    end

    function p11.slots_get(slotID)
        local slot = p11.slots[slotID]
        if not slot then
            log.output("p11.slots_get(): specified slot invalid:", slotID)
            return CKR.SLOT_ID_INVALID
        end
        return CKR.OK, slot
    end

    function p11.slots_get_token(slotID)
        local rv, slot = p11.slots_get(slotID)
        if rv ~= CKR.OK then
            return rv
        end
        local token = slot:_get_token()
        if not token then
            return CKR.TOKEN_NOT_PRESENT
        end
        return CKR.OK, token
    end

    function p11.sessions_insert(session)
        local h = p11.nextHSession
        p11.nextHSession = h + 1
        p11.sessions[h] = session
        return h, session
    end

    -- Every open session of the slot: handle -> record.
    function p11.slot_sessions(slotID)
        local found = {}
        for h, s in pairs(p11.sessions) do
            if s ~= "closed" and s.slotID == slotID then
                found[h] = s
            end
        end
        return found
    end

    function p11.sessions_get(hSession)
        local s = p11.sessions[hSession]
        if s == nil then
            return CKR.SESSION_HANDLE_INVALID
        end
        if s == "closed" then
            return CKR.SESSION_CLOSED
        end
        -- The token found valid goes back too: the caller need not ask the card again.
        local slot = p11.slots[s.slotID]
        if slot and slot.token and slot.token:valid() then
            return CKR.OK, s, slot.token
        end
        log.output("p11.sessions_get(): token was removed, session not anymore valid:", hSession)
        for h in pairs(p11.slot_sessions(s.slotID)) do
            p11.sessions[h] = "closed"
        end
        p11.roles[s.slotID] = nil
        return CKR.DEVICE_REMOVED
    end

    function p11.remove_closed_sessions()
        for h, s in pairs(p11.sessions) do
            if s == "closed" then
                log.output("p11.remove_closed_sessions(): session removed:", h)
                p11.sessions[h] = nil
            end
        end
    end

    function p11.get_sessions_count(slotID)
        local count = 0
        for _ in pairs(p11.slot_sessions(slotID)) do
            count = count + 1
        end
        return count
    end

    function p11.validate_token(token)
        if not token then
            return false
        end
        if not token:valid() then
            p11.handle_wrapper:remove_internal_handle(nil, token)
            return false
        end
        return true
    end

    return true
end)
