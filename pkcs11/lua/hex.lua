-- Hexadecimal text, and a small format language that builds APDUs and records from hex text.

define_module("hex", function()
    local M = {}

    function M.get_digit(c)
        if type(c) ~= "string" or not string.match(c, "^%x$") then
            return nil
        end
        return tonumber(c, 16)
    end

    function M.reverse(s)
        if not s then
            error("invalid string")
        end
        return string.reverse(s)
    end

    -- Bytes of the number n, most significant first, in count bytes.
    local function number_bytes(n, count)
        local out = {}
        for i = count - 1, 0, -1 do
            out[#out + 1] = string.char(math.floor(n / 256 ^ i) % 256)
        end
        return table.concat(out)
    end

    local function ordered(bytes, little)
        return little and string.reverse(bytes) or bytes
    end

    function M.hexf(format, ...)
        local args = {...}
        local nargs = select("#", ...)
        assert(#format % 2 == 0, "len of first hex parameter must be even.")
        local out, used, little = {}, 0, false
        for i = 1, #format, 2 do
            local a, b = string.sub(format, i, i), string.sub(format, i + 1, i + 1)
            if a ~= "%" then
                local hi, lo = M.get_digit(a), M.get_digit(b)
                assert(hi and lo, "bad char in format string.")
                out[#out + 1] = string.char(hi * 16 + lo)
            else
                assert(used < nargs, "not enought arguments.")
                local c = string.lower(b)
                if b == ">" or b == "<" then
                    little = b == "<"
                else
                    used = used + 1
                    local v = args[used]
                    if c == "b" then
                        out[#out + 1] = string.char(v)
                    elseif c == "h" then
                        out[#out + 1] = ordered(string.char(math.floor(v / 256), v % 256), little)
                    elseif c == "l" then
                        out[#out + 1] = ordered(number_bytes(v, 4), little)
                    elseif c == "p" then
                        out[#out + 1] = string.char(#v) .. v
                    elseif c == "s" then
                        out[#out + 1] = v
                    else
                        assert(false, "bad char in format string.")
                    end
                end
            end
        end
        return table.concat(out)
    end

    -- Each byte as two upper-case hex digits, by table in the string library (no Lua call a
    -- byte); M.byte_of goes back.
    local digits_of, byte_of = {}, {}
    for n = 0, 255 do
        local c, text = string.char(n), string.format("%02X", n)
        digits_of[c], byte_of[text] = text, c
    end
    M.byte_of = byte_of

    function M.hexify(s)
        return (string.gsub(s, ".", digits_of))
    end

    function M.h2i(s)
        return tonumber(s, 16)
    end

    function M.tohex8(n)
        return string.format("0x%08X", n)
    end

    return M
end)
