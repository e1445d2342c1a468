-- The store of PKCS#11 session objects: objects made with CKA_TOKEN false live here, in memory,
-- behind the same token interface as a card's objects. No card, no cryptography.

define_module("token-session", function()
    local utility = require("utility")

    local M = {name = "token_session"}
    M.mechanisms = {[CKM.RSA_PKCS] = {flags = CKF.DECRYPT + CKF.SIGN}}
    local mt = {__index = M}

    local FIRST_HANDLE = 11001
    local TRUE = eCK.BBOOL(true)
    local FALSE = eCK.BBOOL(false)

    local info
    local function token_info()
        if not info then
            local unavailable = CK.UNAVAILABLE_INFORMATION
            info = {
                label = "nexafil session token",
                manufacturerID = "nexafil",
                model = "",
                serialNumber = "0000000000000001",
                flags = CKF.TOKEN_INITIALIZED + CKF.USER_PIN_INITIALIZED,
                ulMaxSessionCount = CK.EFFECTIVELY_INFINITE,
                ulSessionCount = unavailable,
                ulMaxRwSessionCount = CK.EFFECTIVELY_INFINITE,
                ulRwSessionCount = unavailable,
                ulMaxPinLen = 8,
                ulMinPinLen = 1,
                ulTotalPublicMemory = unavailable,
                ulFreePublicMemory = unavailable,
                ulTotalPrivateMemory = unavailable,
                ulFreePrivateMemory = unavailable,
                hardwareVersion = {major = 0, minor = 0},
                firmwareVersion = {major = 0, minor = 0},
                utcTime = "0000000000000000",
            }
        end
        return info
    end

    function M.new_token()
        return setmetatable({mechanisms = utility.clone_table(M.mechanisms)}, mt)
    end

    function M:objects_table()
        if not self.objects then
            self.objects = {min_index = FIRST_HANDLE, max_index = FIRST_HANDLE - 1}
        end
        return self.objects
    end

    function M:valid() return true end
    function M:get_info() return token_info() end
    function M:get_mechanisms() return self.mechanisms end
    function M:begin_transaction() end
    function M:end_transaction() end

    -- Only the user type is remembered: a PIN is kept nowhere in the program.
    function M:verify_pin(pin, userType)
        self.user_type = userType
        return CKR.OK
    end

    function M:unverify_pin()
        self.user_type = nil
    end

    local function unsupported(name)
        return function()
            log.output("token-session:" .. name .. "(): unsupported!")
            return CKR.FUNCTION_FAILED
        end
    end
    M.change_pin = unsupported("change_pin")
    M.reset_pin = unsupported("reset_pin")
    M.sign_buffer = unsupported("sign_buffer")
    M.decrypt_buffer = unsupported("decrypt_buffer")

    local function strip_zeros(s)
        return (string.gsub(s, "^%z+", ""))
    end

    local function matches(self, h, template)
        for kind, wanted in pairs(template) do
            local rv, value = self:get_attribute_value(h, kind)
            if rv ~= CKR.OK then
                return false
            end
            if kind == CKA.SERIAL_NUMBER and type(value) == "string" and type(wanted) == "string" then
                value, wanted = strip_zeros(value), strip_zeros(wanted)
            end
            if value ~= wanted then
                return false
            end
        end
        return true
    end
    -- Token classes compare their objects the same way.
    M.matches = matches

    function M:get_item(state, showPrivate, template)
        local objects = self:objects_table()
        for h = state.lastobj or objects.min_index, objects.max_index do
            local object = objects[h]
            if object then
                local private = object[CKA.PRIVATE]
                local visible = private == FALSE or (private == TRUE and showPrivate)
                if visible and matches(self, h, template) then
                    state.lastobj = h + 1
                    return h
                end
            end
        end
        state.lastobj = objects.max_index + 1
        return 0
    end

    function M:get_attribute_value(h, kind, onlySize)
        local object = self:objects_table()[h]
        if type(h) ~= "number" or h < FIRST_HANDLE or not object then
            return CKR.OBJECT_HANDLE_INVALID
        end
        local value = object[kind]
        if value == nil then
            log.output("get_attribute_value(): object", h, "doesn't define sepcified attribute",
                       kind)
            return CKR.ATTRIBUTE_TYPE_INVALID
        end
        if type(value) == "function" then
            local rv
            rv, value = value(self, h, kind, onlySize)
            if rv ~= CKR.OK then
                return rv
            end
        elseif type(value) == "number" then
            return CKR.ATTRIBUTE_SENSITIVE
        end
        if onlySize and type(value) == "string" then
            return CKR.OK, #value
        end
        return CKR.OK, value
    end

    -- Attributes of the standard range only; vendor attributes are dropped.
    local function copy_attributes(object, template)
        for kind, value in pairs(template) do
            if kind >= CKA.CLASS and kind <= CKA.ALWAYS_AUTHENTICATE then
                object[kind] = value
            end
        end
    end

    -- Objects made without CKA_PRIVATE are public, except keys that are private by nature.
    local function default_private(template)
        local class = template[CKA.CLASS]
        return class == eCK.OBJECT_CLASS(CKO.PRIVATE_KEY) or class == eCK.OBJECT_CLASS(CKO.SECRET_KEY)
    end

    function M:create_object(template)
        local objects = self:objects_table()
        local object = {}
        copy_attributes(object, template)
        if object[CKA.PRIVATE] == nil then
            object[CKA.PRIVATE] = eCK.BBOOL(default_private(template))
        end
        local h = objects.max_index + 1
        objects.max_index = h
        objects[h] = object
        return CKR.OK, h
    end

    local function known(self, h)
        return type(h) == "number" and h >= FIRST_HANDLE and self:objects_table()[h] ~= nil
    end

    function M:set_attribute_value(h, template)
        if not known(self, h) then
            log.output("set_attribute_value(): specified handle invalid: " .. tostring(h))
            return CKR.OBJECT_HANDLE_INVALID
        end
        copy_attributes(self:objects_table()[h], template)
        return CKR.OK
    end

    function M:destroy_object(h)
        log.output("token-session:destroy_object(): " .. tostring(h))
        if not known(self, h) then
            log.output("destroy_object(): invalid handle!")
            return CKR.OBJECT_HANDLE_INVALID
        end
        self:objects_table()[h] = nil
        return CKR.OK
    end

    function M:get_object_size(h)
        if not known(self, h) then
            return CKR.OBJECT_HANDLE_INVALID
        end
        return CKR.OK, -1
    end

    return M
end)
