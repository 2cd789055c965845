# Turns a text file into a C++ source holding it as a character array:
#   cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -DHEADER=include -P tools/embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include \"${HEADER}\"\nconst char ${NAME}[] = {\n${bytes}0};\nconst u32 ${NAME}len = ${len}u;\n")
