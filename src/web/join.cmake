# vozad.js: the runtime's factory, then the page's side:
#   cmake -DCORE=vozad_core.js -DPAGE=vozad_page.js -DOUT=vozad.js -P join.cmake
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(READ ${CORE} core)
file(READ ${PAGE} page)
file(WRITE ${OUT}.tmp "${core}\n${page}")
file(RENAME ${OUT}.tmp ${OUT})
