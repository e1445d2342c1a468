-- Raw RSA with PKCS#1 v1.5 padding in software, for the card's external authentication and for
-- checking what a card computed. Keys come as their components: a big number, or hexadecimal text.
-- Every result of a power is exactly k bytes, k being the length of the modulus without leading
-- zero bytes.

define_module("rsa", function()
    local hex = require("hex")
    local hexf, hex_text = hex.hexf, hex.hexify
    local M = {}

    -- Type 1 needs three bytes of framing, type 2 also eight random ones.
    local BT01_OVERHEAD = 3
    local BT02_OVERHEAD = 11

    local function strip_zeros(s)
        return (string.gsub(s, "^%z+", ""))
    end

    -- A component as the power takes it: a big number as it is, hexadecimal text as its bytes
    -- (an odd count of digits, as in "10001", read with a leading 0).
    local function component(x)
        if type(x) == "string" then
            return hexf(#x % 2 == 1 and "0" .. x or x)
        end
        return x
    end

    -- The modulus and its length in bytes.
    local function modulus(n)
        if type(n) == "string" then
            local bytes = strip_zeros(component(n))
            return bytes, #bytes
        end
        return n, bignum.sizeof(n)
    end

    local function pad_block(data, k, blockType, overhead, filler)
        if #data > k - overhead then
            error(string.format("data of %d bytes too long for a %d-byte key", #data, k), 3)
        end
        return "\0" .. blockType .. filler(k - 3 - #data) .. "\0" .. data
    end

    function M.pkcs1_bt01_pad(data, k)
        return pad_block(data, k, "\1", BT01_OVERHEAD, function(count)
            return string.rep("\255", count)
        end)
    end

    function M.pkcs1_bt02_pad(data, k)
        return pad_block(data, k, "\2", BT02_OVERHEAD, function(count)
            return (string.gsub(sm.gen_random(count), "%z", "\1"))
        end)
    end

    function M.pkcs1_unpad(block)
        if string.byte(block, 1) ~= 0 then
            error("invlaid padding:" .. hex_text(block), 2)
        end
        local blockType = string.byte(block, 2)
        if blockType ~= 1 and blockType ~= 2 then
            error("invlaid padding" .. hex_text(block), 2)
        end
        local separator = string.find(block, "\0", 3, true)
        if not separator then
            return
        end
        return string.sub(block, separator + 1)
    end

    function M._pad(s, len)
        if #s >= len then
            return s
        end
        return string.rep("\0", len - #s) .. s
    end

    function M.bn_gen_key(bits, pubexp)
        return bignum.rsa_gen_key(bits, pubexp)
    end

    -- N and D take the modulus length, E its own, the CRT components half the modulus length
    -- rounded up: a component that is merely shorter is left-padded, a longer one is an error.
    function M.gen_key(bits, pubexp)
        local results = {bignum.rsa_gen_key(bits, pubexp)}
        local len = results[9]
        local half = math.ceil(len / 2)
        local widths = {len, nil, len, half, half, half, half, half}
        local texts = {}
        for i = 1, 8 do
            local digits = bignum.tostring(results[i], 16, true)
            if #digits % 2 == 1 then
                digits = "0" .. digits
            end
            local width = widths[i] or #digits / 2
            if #digits > 2 * width then
                error("invalid len:" .. #digits, 2)
            end
            texts[i] = string.rep("00", width - #digits / 2) .. digits
        end
        return unpack(texts, 1, 8)
    end

    local function power(block, exponent, n, k)
        return M._pad(bignum.powmod(block, component(exponent), n, true), k)
    end

    -- With d a private-key operation on a type 1 block (a signature), else a public-key one on a
    -- type 2 block.
    function M.encrypt(data, n, e, d)
        local n_value, k = modulus(n)
        if d then
            return power(M.pkcs1_bt01_pad(data, k), d, n_value, k)
        end
        return power(M.pkcs1_bt02_pad(data, k), e, n_value, k)
    end

    function M.decrypt(data, n, e, d)
        local n_value, k = modulus(n)
        if type(n) ~= "string" then
            k = math.max(k, #data)
        end
        if bignum.le(n_value, data, true) then
            error("data out of range for the key", 2)
        end
        return M.pkcs1_unpad(power(data, d or e, n_value, k))
    end

    return M
end)
