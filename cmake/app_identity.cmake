# The application's identity for packaging, read from the program's own
# constants so that it has one source: QM_APP_ID (the reverse-domain
# identifier naming the desktop entry, icons and metainfo), QM_APP_NAME,
# QM_APP_VERSION, and QM_RESOURCE_FOLDER (the folder under <prefix>/lib where
# the installed program looks for its models). No include guard: it only sets
# variables, and each directory that includes it needs them in its own scope.
function(_qm_read_constant out_var file name fallback)
    set(value "${fallback}")
    if(EXISTS ${file})
        file(STRINGS ${file} lines REGEX "constexpr std::string_view ${name} = \"[^\"]*\";")
        if(lines MATCHES "${name} = \"([^\"]*)\"")
            set(value "${CMAKE_MATCH_1}")
        endif()
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endif()
    set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

_qm_read_constant(QM_APP_ID ${PROJECT_SOURCE_DIR}/src/main/app_config.hpp
    identifier io.github.quillmere.Upscaler)
_qm_read_constant(QM_APP_NAME ${PROJECT_SOURCE_DIR}/src/main/app_config.hpp
    product_name "Quillmere Upscaler")
_qm_read_constant(QM_APP_VERSION ${PROJECT_SOURCE_DIR}/src/main/app_config.hpp
    version ${PROJECT_VERSION})
_qm_read_constant(QM_RESOURCE_FOLDER ${PROJECT_SOURCE_DIR}/src/platform/app_handle.hpp
    resource_folder_name quillmere-upscaler)
