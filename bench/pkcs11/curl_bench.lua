-- Fetches arg[1] once through perform with a Lua write callback (arg[2] "perform") or through
-- url_post ("post") and prints the byte count; with arg[3] the body is also written to that file.
local url, mode, copy = arg[1], arg[2], arg[3]
local out = copy and io.open(copy, "wb")
local count = 0
if mode == "perform" then
    local c = curl.new()
    c:setopt(curl.OPT_URL, url)
    c:setopt(curl.OPT_BUFFERSIZE, 512 * 1024)
    c:setopt(curl.OPT_WRITEFUNCTION, function(_, s)
        count = count + #s
        if out then out:write(s) end
        return #s
    end)
    assert(c:perform())
    c:close()
else
    local ok, body = curl.url_post(url)
    assert(ok, body)
    count = #body
    if out then out:write(body) end
end
if out then out:close() end
print(count)
