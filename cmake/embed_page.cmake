# Build-time embedding of the page and the window icon: a small host tool
# (embed_page_tool.cpp, GLib for SHA-256 and Base64, libspng for the icon)
# turns each into a generated source, so the program reads nothing from disk
# at start and the page's inline-script hash always matches the page.
#
#   qm_embed_page(<out_var> <page.html> <namespace> <function>)
#   qm_embed_icon(<out_var> <picture.png> <namespace> <function>)
# Each sets <out_var> to the generated source for add_executable/add_library.
include_guard(GLOBAL)

pkg_check_modules(QM_EMBED_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(qm_embed ${CMAKE_CURRENT_LIST_DIR}/embed_page_tool.cpp)
target_link_libraries(qm_embed PRIVATE quillmere::options PkgConfig::QM_EMBED_GLIB PkgConfig::SPNG)

function(qm_embed_generate out_var mode input namespace function)
    get_filename_component(input_abs ${input} ABSOLUTE)
    string(MAKE_C_IDENTIFIER "${namespace}_${function}" stem)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
        COMMAND qm_embed ${mode} ${input_abs} ${output} ${namespace} ${function}
        DEPENDS qm_embed ${input_abs}
        COMMENT "Embedding ${input}"
        VERBATIM)
    set(${out_var} ${output} PARENT_SCOPE)
endfunction()

function(qm_embed_page out_var page namespace function)
    qm_embed_generate(source page ${page} ${namespace} ${function})
    set(${out_var} ${source} PARENT_SCOPE)
endfunction()

function(qm_embed_icon out_var picture namespace function)
    qm_embed_generate(source icon ${picture} ${namespace} ${function})
    set(${out_var} ${source} PARENT_SCOPE)
endfunction()
