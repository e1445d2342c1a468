-- The table of the object handles a PKCS#11 caller sees: external handle -> {handle = internal
-- handle, data = the token that owns it}. An index keyed by data and internal handle makes wrapping
-- independent of the number of objects.

define_module("handle_wrapper", function()
    local M = {}
    local mt = {__index = M}
    M.mt = mt

    local function show(h)
        return h == nil and "<nil>" or tostring(h)
    end

    -- A trace line from format and its values (each as show gives it), built only when it may
    -- be written.
    local function trace(format, ...)
        if not log.active() then
            return
        end
        local values = {...}
        for i = 1, select("#", ...) do
            values[i] = show(values[i])
        end
        log.output(string.format(format, unpack(values, 1, select("#", ...))))
    end

    function M:init_objects(first_value)
        if self.objects then
            return
        end
        self.first_value = first_value or 1001
        self.last_value = self.first_value + 2 ^ 30
        self.objects_next = self.first_value
        self.objects = {}
        self.by_data = setmetatable({}, {__mode = "k"})
    end

    function M:alloc_object_handle()
        self:init_objects()
        local candidate = self.objects_next
        if candidate < self.last_value and self.objects[candidate] == nil then
            self.objects_next = candidate + 1
            return candidate
        end
        for h = self.first_value, self.last_value do
            if self.objects[h] == nil then
                self.objects_next = h + 1
                return h
            end
        end
    end

    local function index_of(self, data)
        local key = data == nil and self or data
        local index = self.by_data[key]
        if not index then
            index = {}
            self.by_data[key] = index
        end
        return index
    end

    function M:wrap_handle(hInternal, data)
        self:init_objects()
        if hInternal == nil or hInternal == 0 then
            trace("Invalid internalHandle '%s'", hInternal)
            return 0
        end
        local index = index_of(self, data)
        local existing = index[hInternal]
        if existing and self.objects[existing] then
            trace("Existing internalHandle '%s'->'%s'", hInternal, existing)
            return existing
        end
        local h = self:alloc_object_handle()
        if not h then
            return 0
        end
        self.objects[h] = {handle = hInternal, data = data}
        index[hInternal] = h
        trace("New internalHandle '%s'->'%s'", hInternal, h)
        return h
    end

    function M:unwrap_handle(hExternal)
        self:init_objects()
        if hExternal == nil or hExternal == 0 then
            trace("Invalid externalHandle '%s'", hExternal)
            return 0
        end
        local record = self.objects[hExternal]
        if record then
            trace("externalHandle '%s'->'%s'", hExternal, record.handle)
            return record.handle, record.data
        end
        trace("Unknown externalHandle '%s'", hExternal)
        return 0, nil
    end

    local function forget(self, hExternal, record)
        self.objects[hExternal] = nil
        local index = self.by_data[record.data == nil and self or record.data]
        if index and index[record.handle] == hExternal then
            index[record.handle] = nil
        end
    end

    function M:remove_internal_handle(hInternal, data)
        self:init_objects()
        local removed
        local matches = {}
        for h, record in pairs(self.objects) do
            if record.data == data and (hInternal == nil or record.handle == hInternal) then
                matches[#matches + 1] = h
            end
        end
        for _, h in ipairs(matches) do
            forget(self, h, self.objects[h])
            removed = h
        end
        return removed
    end

    function M:remove_external_handle(hExternal)
        self:init_objects()
        local record = self.objects[hExternal]
        if not record then
            return nil, nil
        end
        forget(self, hExternal, record)
        return record.handle, record.data
    end

    function M.new_wrapper(first_value)
        local wrapper = setmetatable({}, mt)
        wrapper:init_objects(first_value)
        return wrapper
    end

    return M
end)
