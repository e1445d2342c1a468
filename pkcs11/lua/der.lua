-- The der library's one-level parser and builder with the ASN.1 constants the program uses, a
-- reader of RSA public keys and of the X.509 certificate fields the tokens need.

local der_library = _LOADED["der"]

define_module("der", function()
    local M = der_library

    M.CLASS_UNIVERSAL = 0
    M.CLASS_APPLICATION = 64
    M.CLASS_CONTEXTSPECIFIC = 128
    M.CLASS_PRIVATE = 192
    M.CONSTRUCTED = 32
    M.INTEGER = 2
    M.BIT_STRING = 3
    M.SEQUENCE = 48

    function M.CONTEXT(x)
        return M.CLASS_CONTEXTSPECIFIC + M.CONSTRUCTED + x
    end

    local function strip_zeros(s)
        return (string.gsub(s, "^%z+", ""))
    end

    function M.parseRSASubjectPublicKeyInfo(spki)
        local outer = M.parse(spki)[1]
        assert(outer and outer.tag == M.SEQUENCE)
        local parts = M.parse(outer.value)
        assert(parts[1] and parts[1].tag == M.SEQUENCE)
        assert(parts[2] and parts[2].tag == M.BIT_STRING)
        local bits = parts[2].value
        assert(string.byte(bits, 1) == 0)
        local key = M.parse(string.sub(bits, 2))[1]
        assert(key and key.tag == M.SEQUENCE)
        local numbers = M.parse(key.value)
        assert(numbers[1] and numbers[1].tag == M.INTEGER)
        assert(numbers[2] and numbers[2].tag == M.INTEGER)
        return strip_zeros(numbers[1].value), strip_zeros(numbers[2].value)
    end

    local PARSE_ERROR = "X509 certificate parse error"

    local function expect(condition)
        if not condition then
            error(PARSE_ERROR, 3)
        end
    end

    local function tags_are(elements, first, tags)
        for i, tag in ipairs(tags) do
            local element = elements[first + i - 1]
            if not element or element.tag ~= tag then
                return false
            end
        end
        return true
    end

    -- The version element, when there is one, is taken off the front of the TBS elements.
    local function version_of(tbs)
        if tbs[1].tag ~= M.CONTEXT(0) then
            return "\1"
        end
        local inner = M.parse(tbs[1].value)
        expect(#inner == 1 and inner[1].tag == M.INTEGER)
        table.remove(tbs, 1)
        return inner[1].value
    end

    function M.parse_x509cer(cert)
        local outer = M.parse(cert)
        expect(#outer == 1 and outer[1].tag == M.SEQUENCE)
        local parts = M.parse(outer[1].value)
        expect(#parts == 3 and tags_are(parts, 1, {M.SEQUENCE, M.SEQUENCE, M.BIT_STRING}))
        local tbs = M.parse(parts[1].value)
        expect(#tbs >= 6 and #tbs <= 10)
        local record = {version = version_of(tbs)}
        local S = M.SEQUENCE
        expect(tags_are(tbs, 1, {M.INTEGER, S, S, S, S, S}))
        record.serialNumber = tbs[1].value
        record.signature = M.build(S, tbs[2].value)
        record.issuer = M.build(S, tbs[3].value)
        record.validity = M.build(S, tbs[4].value)
        record.subject = M.build(S, tbs[5].value)
        record.subjectPublicKeyInfo = M.build(S, tbs[6].value)
        record.signatureAlgorithm = parts[2].value
        record.signatureValue = parts[3].value
        local ok, n, e = pcall(M.parseRSASubjectPublicKeyInfo, record.subjectPublicKeyInfo)
        if ok then
            record.modulus, record.pubexp = n, e
        end
        return record
    end

    return M
end)
