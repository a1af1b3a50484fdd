# Writes OUT, a C++ source defining NAME (the bytes of IN) and NAME_len.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR len "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n"
     "extern const unsigned char ${NAME}[] = {\n${bytes}0};\n"
     "extern const unsigned long ${NAME}_len = ${len};\n")
