-- The token class of CNS-profile cards, as far as it goes for now: its name, so that the class
-- table loads; the slot driver finds no operations on it yet.

package.preload["token-qv"] = function()
    return {name = "token_cns"}
end
