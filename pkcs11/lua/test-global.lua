-- The first slot driver: it has no slots and watches for globals the program leaves behind.

define_module("test-global", function()
    local driver = {type = "test-global"}
    local known = {}

    function driver:initialize()
        known = {}
        for name in pairs(_G) do
            known[name] = true
        end
        return CKR.OK
    end

    function driver:finalize()
        local found = false
        for name in pairs(_G) do
            if not known[name] then
                log.output("_G:", name)
                found = true
            end
        end
        return found and CKR.GENERAL_ERROR or CKR.OK
    end

    p11.register_slot_driver(driver)
    return driver
end)

-- A driver with no slots of its own; no module of this build registers it.
define_module("slot-soft", function()
    local driver = {type = "soft-token", name = "soft-token"}
    function driver:initialize() return CKR.OK end
    function driver:finalize() end
    p11.register_slot_driver(driver)
    return driver
end)
