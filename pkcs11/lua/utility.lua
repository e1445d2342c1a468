-- Helpers the whole program leans on: configuration files, tables, a serialiser for traces, the
-- loader of trusted interop code and the per-token attribute cache.

define_module("utility", function()
    local M = {}
    local settings = require("build-settings")

    local function hex_of(s)
        return require("hex").hexify(s)
    end

    M.default_container_data_obj = "default_container"
    M.cache_can_use = w32.cache_can_use

    function M.asciify(s)
        s = string.gsub(s, "%%([0-9A-F][0-9A-F])", "%%25%1")
        return (string.gsub(s, "[^%%]", function(c)
            local b = string.byte(c)
            if b < 32 or b > 127 or b == 92 then
                return string.format("%%%02X", b)
            end
        end))
    end

    function M.unasciify(s)
        return (string.gsub(s, "%%([0-9A-F][0-9A-F])", function(d)
            return string.char(tonumber(d, 16))
        end))
    end

    function M.clone_table(t)
        local copy = {}
        for k, v in pairs(t) do
            copy[k] = type(v) == "table" and M.clone_table(v) or v
        end
        return copy
    end

    function M.merge_tables(t1, t2)
        local merged = {}
        for k, v in pairs(t1) do
            merged[k] = v
        end
        for k, v in pairs(t2) do
            merged[k] = v
        end
        return merged
    end

    local function quote(s)
        local quoted = string.format("%q", s)
        return (string.gsub(quoted, "[^ -~]", function(c)
            return string.format("\\%03d", string.byte(c))
        end))
    end

    function M.repr(x)
        if x == nil then
            return "nil"
        end
        local refs, count = {}, 0
        local value
        local function key_text(k)
            if type(k) == "string" and string.match(k, "^[%a_][%w_]*$") then
                return k
            end
            if type(k) == "table" and not refs[k] then
                return value(k)
            end
            return "[" .. value(k) .. "]"
        end
        value = function(v)
            local kind = type(v)
            if kind == "number" then
                return string.format("%g", v)
            elseif kind == "string" then
                return quote(v)
            elseif kind == "table" then
                if refs[v] then
                    return string.format("<ref#%d>", refs[v])
                end
                refs[v] = count
                count = count + 1
                local parts = {}
                for k, item in pairs(v) do
                    parts[#parts + 1] = key_text(k) .. "=" .. value(item)
                end
                return "{" .. table.concat(parts, ", ") .. "}"
            end
            return "<" .. tostring(v) .. ">"
        end
        return value(x)
    end

    local start_names = {}
    for name in string.gmatch(
        "string xpcall CKO CKC tostring gcinfo CKK loadlib os unpack CK require getfenv " ..
            "setmetatable next _TRACEBACK assert der tonumber io rawequal collectgarbage " ..
            "getmetatable p11 CKF CKS bin _LOADED rawset CKM newproxy CKU coroutine CKR log math " ..
            "pcsc pcall debug __pow type table eCK print _G CKA rawget loadstring _VERSION dofile " ..
            "setfenv pairs ipairs error loadfile arg load select module package", "%S+") do
        start_names[name] = true
    end

    function M.list_g()
        local names = {}
        for name in pairs(_G) do
            if not start_names[name] then
                names[#names + 1] = tostring(name)
            end
        end
        table.sort(names)
        return names
    end

    function M.g_eval(fn)
        local before = {}
        for name in pairs(_G) do
            before[name] = true
        end
        local result = fn()
        local created = {}
        for name in pairs(_G) do
            if not before[name] then
                created[#created + 1] = name
            end
        end
        return result, created
    end

    local function unhex(h)
        return (string.gsub(h, "%x%x", function(d)
            return string.char(tonumber(d, 16))
        end))
    end

    -- The 24-byte key of a setting: the configuration's 48 hex digits, else the build's.
    local function key_setting(name, default_hex)
        local text = M.parse_cfg(modules.modulepath() .. ".conf")[name]
        if text and #text == 48 and not string.find(text, "%X") then
            return unhex(text)
        end
        return unhex(default_hex)
    end

    function M.load_trusted_code(content)
        log.output("load_trusted_code: src len is:", content and #content or 0)
        local ok, code, kind = pcall(function()
            local prefix = settings.trusted_prefix
            if string.sub(content, 1, #prefix) == prefix then
                return string.sub(content, #prefix + 1), "MTC"
            end
            local marker = unhex(settings.trusted_marker)
            local at = string.find(content, marker, 1, true)
            if not at then
                error("no marker")
            end
            local key = key_setting("interopkey", settings.interop_key)
            local plain = sm.des3_dec(key, string.sub(content, at + #marker))
            return string.sub(plain, 9), "DES3"
        end)
        if not ok then
            log.output("load_trusted_code: ERROR:", code)
            return
        end
        log.output("load_trusted_code: code len:", #code, "type:", kind)
        return code, kind
    end

    function M.load_trusted_file(path)
        log.output("load_trusted_file: loading:", path)
        local content = modules.read_owned_file(path)
        if not content then
            log.output("load_trusted_file: unable to open file")
            return
        end
        return M.load_trusted_code(content)
    end

    function M.run_file(path)
        local code = M.load_trusted_file(path)
        if not code then
            return false
        end
        log.output("utility.run_file: external code loaded")
        local chunk = loadstring(code, path)
        if not chunk then
            return false
        end
        log.output("utility.run_file: external code parsed")
        local ok, err = pcall(chunk)
        if not ok then
            log.output("utility.run_file: external code error:", err)
        end
        log.output("utility.run_file: external code launched")
        return true
    end

    function M.parse_cfg(path)
        log.output("utility.parse_cfg(): config file:", path)
        local cfg = {}
        local file = io.open(path, "r")
        if not file then
            log.output("utility.parse_cfg(): unable to open config file")
            return cfg
        end
        for line in file:lines() do
            log.output("utility.parse_cfg(): line:", line)
            for key, value in string.gmatch(line, "([_%w]+)=([%p%w]+)") do
                cfg[string.lower(key)] = value
            end
        end
        file:close()
        return cfg
    end

    function M.LV_get(buf, offset, nfields, sizes)
        local values = {}
        local at = offset + 1
        for i = 1, nfields do
            local size = (sizes and sizes[i]) or 2
            local length = 0
            for j = 0, size - 1 do
                length = length * 256 + string.byte(buf, at + j)
            end
            at = at + size
            values[i] = string.sub(buf, at, at + length - 1)
            at = at + length
        end
        return values
    end

    local function entry_key(serialNumber, id)
        local mk = key_setting("cachekey", settings.cache_key)
        return sm.des3_mac(mk, serialNumber) .. sm.des3_mac(mk, id) ..
                   sm.des3_mac(mk, serialNumber .. id)
    end

    function M.cache_write(serialNumber, id, value)
        local enc_id, enc_value = "", ""
        if id then
            local key = entry_key(serialNumber, id)
            enc_id, enc_value = sm.des3_enc(key, id), sm.des3_enc(key, value)
        end
        log.output(string.format("utility.cache_write(%s, %s)", serialNumber,
                                 id and hex_of(id) or "<none>"))
        local res = w32.cache_write(serialNumber, hex_of(enc_id), hex_of(enc_value))
        log.output("utility.cache_write(): res=", res)
        return res
    end

    function M.cache_read(serialNumber, id)
        local key = entry_key(serialNumber, id)
        local enc_id = hex_of(sm.des3_enc(key, id))
        local found = w32.cache_read(serialNumber, enc_id)
        log.output(string.format("utility.cache_read(%s, %s)", serialNumber, hex_of(id)))
        if found then
            local value = sm.des3_dec(key, unhex(found))
            log.output("utility.cache_read(): FOUND")
            return value
        end
        log.output("utility.cache_read(): MISS")
        return nil
    end

    return M
end)
