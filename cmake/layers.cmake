# Layers and what each may include. Every layer's headers are reachable only
# through its own include root, `<build>/layers/<layer>`, which holds one
# link `<layer>` -> `src/<layer>`. A target gets that root only by linking the
# layer's target, so an `#include "shell/..."` in a target that does not link
# quillmere::shell fails to build instead of compiling by accident.
#
#   main (engine, window app) -> upscaler -> imaging, platform -> common
#   shell -> platform
#
# qm_layer_root(<target> <layer> <PUBLIC|PRIVATE|INTERFACE>) gives <target> the root
# of <layer> and passes it on to whatever links <target>.
function(qm_layer_root target layer visibility)
    set(root ${PROJECT_BINARY_DIR}/layers/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
    target_include_directories(${target} ${visibility} ${root})
endfunction()
