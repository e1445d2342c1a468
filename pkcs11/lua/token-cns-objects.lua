-- Attribute templates of the objects of the CNS file system and of the signature (DS)
-- application's key slots; the DS functions take the slot index, appended to texts in decimal.
-- Fields in lower case belong to the token class (file paths, key data), not to PKCS#11.

package.preload["token-cns-objects"] = function()
    local P11 = require("token-p11-objects")
    local M = {}

    local function labelled(t, label, id, alwaysAuthenticate)
        t[CKA.LABEL] = label
        t[CKA.ID] = id
        t[CKA.ALWAYS_AUTHENTICATE] = eCK.BBOOL(alwaysAuthenticate)
        return t
    end

    function M.GetCNSCertTemplate(pop)
        local t = labelled(P11.certificate(pop, false), "CNS User Certificate", "CNS0", false)
        t.path = "11001101"
        return t
    end

    function M.GetDSCertTemplate(pop, i)
        return labelled(P11.certificate(pop, false), "DS User Certificate" .. i, "DS" .. i, true)
    end

    function M.GetCNSPubKeyTemplate(pop)
        local t = labelled(P11.public_key(pop, false), "CNS User Public Key", "CNS0", false)
        t.path = "3F01"
        return t
    end

    function M.GetDSPubKeyTemplate(pop, i)
        return labelled(P11.public_key(pop, false), "DS User Public Key" .. i, "DS" .. i, true)
    end

    -- No CKA_MODULUS_BITS on these keys: the card's key size is fixed by its profile (key_bits).
    function M.GetCNSPrivKeyTemplate(pop)
        local t = labelled(P11.private_key(pop, false, false, true, false), "CNS User Private Key",
                           "CNS0", false)
        t.path = ""
        t.kid = 1
        t.pso_dec = true
        t.related_public_key = "3F01"
        t.key_bits = 1024
        t.broadcast_sign_message = "WM_CNS_SIGN"
        return t
    end

    -- The label has a blank before the index, unlike the certificate's and the public key's.
    function M.GetDSPrivKeyTemplate(pop, i)
        return labelled(P11.private_key(pop, false, true, false, true), "DS User Private Key " .. i,
                        "DS" .. i, true)
    end

    function M.GetCNSPDATATemplate(pop)
        local t = P11.data_object(pop)
        t[CKA.LABEL] = "PDATA"
        t[CKA.APPLICATION] = "PDATA"
        t[CKA.OBJECT_ID] = "PDATA"
        t.path = "11001102"
        return t
    end

    return M
end
