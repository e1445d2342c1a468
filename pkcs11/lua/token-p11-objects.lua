-- Attribute templates of the objects of the Full-P11 file system, and the parts every template
-- of the token class shares. A template maps CKA_ types to PKCS#11 encodings (eCK), texts, the
-- populater (the value is read from the card on first use) or -1 (a private-key component that
-- is never revealed). Every call builds a new table: objects never share values.

package.preload["token-p11-objects"] = function()
    local M = {}

    local function bool(v) return eCK.BBOOL(v) end

    local function common(class, private, modifiable)
        return {
            [CKA.CLASS] = eCK.OBJECT_CLASS(class),
            [CKA.TOKEN] = bool(true),
            [CKA.PRIVATE] = bool(private),
            [CKA.MODIFIABLE] = bool(modifiable),
        }
    end

    -- An X.509 certificate; label and id are the caller's.
    function M.certificate(pop, modifiable)
        local t = common(CKO.CERTIFICATE, false, modifiable)
        t[CKA.CERTIFICATE_TYPE] = eCK.CERTIFICATE_TYPE(CKC.X_509)
        t[CKA.TRUSTED] = bool(true)
        t[CKA.CERTIFICATE_CATEGORY] = eCK.ULONG(1)
        t[CKA.START_DATE] = ""
        t[CKA.END_DATE] = ""
        t[CKA.SUBJECT] = pop
        t[CKA.ISSUER] = pop
        t[CKA.SERIAL_NUMBER] = pop
        t[CKA.VALUE] = pop
        t[CKA.URL] = ""
        t[CKA.HASH_OF_SUBJECT_PUBLIC_KEY] = ""
        t[CKA.HASH_OF_ISSUER_PUBLIC_KEY] = ""
        t[CKA.JAVA_MIDP_SECURITY_DOMAIN] = eCK.ULONG(0)
        return t
    end

    local function rsaKey(class, private, modifiable)
        local t = common(class, private, modifiable)
        t[CKA.KEY_TYPE] = eCK.KEY_TYPE(CKK.RSA)
        t[CKA.START_DATE] = ""
        t[CKA.END_DATE] = ""
        t[CKA.SUBJECT] = ""
        t[CKA.DERIVE] = bool(false)
        t[CKA.KEY_GEN_MECHANISM] = eCK.MECHANISM_TYPE(CKM.RSA_PKCS_KEY_PAIR_GEN)
        return t
    end

    -- An RSA public key; label and id are the caller's.
    function M.public_key(pop, modifiable)
        local t = rsaKey(CKO.PUBLIC_KEY, false, modifiable)
        for _, a in ipairs({CKA.LOCAL, CKA.VERIFY_RECOVER, CKA.WRAP}) do t[a] = bool(false) end
        for _, a in ipairs({CKA.ENCRYPT, CKA.VERIFY, CKA.TRUSTED}) do t[a] = bool(true) end
        t[CKA.MODULUS] = pop
        t[CKA.MODULUS_BITS] = pop
        t[CKA.PUBLIC_EXPONENT] = pop
        return t
    end

    -- An RSA private key, usable only after login; label, id and the flags that differ between
    -- the file systems are the caller's.
    function M.private_key(pop, modifiable, isLocal, decrypt, alwaysAuthenticate)
        local t = rsaKey(CKO.PRIVATE_KEY, true, modifiable)
        t[CKA.LOCAL] = bool(isLocal)
        t[CKA.DECRYPT] = bool(decrypt)
        t[CKA.ALWAYS_AUTHENTICATE] = bool(alwaysAuthenticate)
        for _, a in ipairs({CKA.SENSITIVE, CKA.SIGN, CKA.ALWAYS_SENSITIVE, CKA.NEVER_EXTRACTABLE}) do
            t[a] = bool(true)
        end
        for _, a in ipairs({CKA.SIGN_RECOVER, CKA.UNWRAP, CKA.EXTRACTABLE, CKA.WRAP_WITH_TRUSTED}) do
            t[a] = bool(false)
        end
        t[CKA.MODULUS] = pop
        t[CKA.PUBLIC_EXPONENT] = pop
        for _, a in ipairs({CKA.PRIVATE_EXPONENT, CKA.PRIME_1, CKA.PRIME_2, CKA.EXPONENT_1,
                            CKA.EXPONENT_2, CKA.COEFFICIENT}) do
            t[a] = -1
        end
        return t
    end

    -- A data object; label, application and object id are the caller's.
    function M.data_object(pop)
        local t = common(CKO.DATA, false, true)
        t[CKA.VALUE] = pop
        return t
    end

    -- Every attribute named is read from the card.
    local function populated(t, pop, ...)
        for _, a in ipairs({...}) do t[a] = pop end
        return t
    end

    function M.GetP11CertTemplate(pop)
        return populated(M.certificate(pop, true), pop, CKA.LABEL, CKA.ID)
    end

    function M.GetP11PubKeyTemplate(pop)
        return populated(M.public_key(pop, true), pop, CKA.LABEL, CKA.ID)
    end

    function M.GetP11PrivKeyTemplate(pop)
        return populated(M.private_key(pop, true, true, true, false), pop, CKA.LABEL, CKA.ID,
                         CKA.MODULUS_BITS)
    end

    function M.GetP11DataTemplate(pop)
        return populated(M.data_object(pop), pop, CKA.LABEL, CKA.APPLICATION, CKA.OBJECT_ID)
    end

    return M
end
