# Writes the compiled Lua program INPUT as the C source OUTPUT defining p11lua and p11lua_len.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "/* The module's Lua program, compiled by luac5.1 at build time. */\n"
  "#include <stddef.h>\n\n"
  "__attribute__((visibility(\"default\"))) const unsigned char p11lua[] = {\n    ${bytes}\n};\n"
  "__attribute__((visibility(\"default\"))) const size_t p11lua_len = sizeof p11lua;\n")
