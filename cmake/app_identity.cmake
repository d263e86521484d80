# The application's identity for packaging, read from the program's own
# constants so that it has one source: QM_APP_ID (the reverse-domain
# identifier naming the desktop entry, icons and metainfo), QM_APP_NAME and
# QM_RESOURCE_FOLDER (the folder under <prefix>/lib where the installed
# program looks for its models). QM_APP_VERSION is the project's version
# (project() in the top CMakeLists.txt), which the program itself gets as
# QM_VERSION (src/main/CMakeLists.txt). A constant that cannot be found stops
# the configuration: a package under a wrong name is worse than none. No
# include guard: it only sets variables, and each directory that includes it
# needs them in its own scope.
function(_qm_read_constant out_var file name)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "app_identity: ${file} is missing; it should define ${name}")
    endif()
    file(STRINGS ${file} lines REGEX "constexpr std::string_view ${name} = \"[^\"]*\";")
    if(NOT lines MATCHES "${name} = \"([^\"]*)\"")
        message(FATAL_ERROR "app_identity: no `constexpr std::string_view ${name} = \"...\";` in ${file}")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

_qm_read_constant(QM_APP_ID ${PROJECT_SOURCE_DIR}/src/main/app_config.hpp identifier)
_qm_read_constant(QM_APP_NAME ${PROJECT_SOURCE_DIR}/src/main/app_config.hpp product_name)
_qm_read_constant(QM_RESOURCE_FOLDER ${PROJECT_SOURCE_DIR}/src/platform/app_handle.hpp
    resource_folder_name)
set(QM_APP_VERSION ${PROJECT_VERSION})
