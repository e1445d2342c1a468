-- The token classes the PC/SC slot driver may give a card: class number -> class module, and the
-- mask of the enabled ones (a class is used when all its bits are in the mask). 0x400 is the
-- class family, 0x1 the CNS-profile cards; the driver's other numbers (0x402, 0x404, 0x480,
-- 0x500) have no class here and stay disabled.

package.preload["tokens_table"] = function()
    return {
        active_tokens = {[0x401] = require("token-qv")},
        active_tokens_mask = bin.flags(0x401),
    }
end
