-- The module's PKCS#11 engine as far as it goes for now: it names the library and offers no
-- slots, so every call about a slot or a session is refused the way PKCS#11 refuses a bad id.

-- The library p11 registered itself as loaded; the engine module of the same name takes its place.
package.loaded["p11"] = nil

package.preload["p11"] = function()
    C = {}

    local info = {
        cryptokiVersion = {major = 2, minor = 20},
        manufacturerID = "nexafil srl",
        flags = bin.flags(0),
        libraryDescription = "nexafil PKCS#11",
        libraryVersion = {major = 1, minor = 1},
    }

    function C.Initialize() return CKR.OK end
    function C.Finalize() return CKR.OK end
    function C.GetInfo() return CKR.OK, info end

    function C.GetSlotList(tokenPresent, onlyCount)
        if onlyCount then return CKR.OK, 0 end
        return CKR.OK, {}
    end

    function C.GetSlotEvent() return CKR.NO_EVENT end

    local function noSlot() return CKR.SLOT_ID_INVALID end
    for _, name in ipairs({"GetSlotInfo", "GetTokenInfo", "GetMechanismInfo", "OpenSession",
                           "CloseAllSessions"}) do
        C[name] = noSlot
    end

    local function noSession() return CKR.SESSION_HANDLE_INVALID end
    for _, name in ipairs({"CloseSession", "GetSessionInfo", "Login", "Logout", "SetPIN", "InitPIN",
                           "CreateObject", "DestroyObject", "GetObjectSize", "GetAttributeValue",
                           "SetAttributeValue", "FindObjectsInit", "FindObjects", "FindObjectsFinal",
                           "SignInit", "Sign", "SignUpdate", "SignFinal", "DecryptInit", "Decrypt",
                           "DigestInit", "Digest", "DigestUpdate", "DigestFinal",
                           "GenerateKeyPair"}) do
        C[name] = noSession
    end
    return true
end
