-- A program for the call-rate benchmark: one slot with a token, sessions and their information,
-- nothing else.
package.loaded["p11"] = nil

package.preload["p11"] = function()
    C = {}
    local sessions, nextSession = {}, 3001
    local token = {label = "benchmark", manufacturerID = "nexafil srl", model = "benchmark",
                   serialNumber = "1", flags = CKF.TOKEN_INITIALIZED,
                   ulMaxSessionCount = 0, ulSessionCount = 0, ulMaxRwSessionCount = 0,
                   ulRwSessionCount = 0, ulMaxPinLen = 8, ulMinPinLen = 4,
                   ulTotalPublicMemory = 0, ulFreePublicMemory = 0, ulTotalPrivateMemory = 0,
                   ulFreePrivateMemory = 0, hardwareVersion = {major = 1, minor = 0},
                   firmwareVersion = {major = 1, minor = 0}, utcTime = ""}

    function C.Initialize() return CKR.OK end
    function C.Finalize() return CKR.OK end
    function C.GetSlotList(tokenPresent, onlyCount)
        if onlyCount then return CKR.OK, 1 end
        return CKR.OK, {0}
    end
    function C.GetTokenInfo(slotID)
        if slotID ~= 0 then return CKR.SLOT_ID_INVALID end
        return CKR.OK, token
    end
    function C.OpenSession(slotID, flags)
        if slotID ~= 0 then return CKR.SLOT_ID_INVALID end
        local h = nextSession
        nextSession = nextSession + 1
        sessions[h] = {slotID = 0, state = CKS.RO_PUBLIC_SESSION, flags = flags, ulDeviceError = 0}
        return CKR.OK, h
    end
    function C.GetSessionInfo(h)
        local s = sessions[h]
        if not s then return CKR.SESSION_HANDLE_INVALID end
        return CKR.OK, s
    end
    function C.CloseSession(h)
        if not sessions[h] then return CKR.SESSION_HANDLE_INVALID end
        sessions[h] = nil
        return CKR.OK
    end
    return true
end
