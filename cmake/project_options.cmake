# Two interface targets linked into every target of ours: shared compile
# options, and the warnings we hold our own code to.
add_library(quillmere_options INTERFACE)
add_library(quillmere::options ALIAS quillmere_options)
target_compile_features(quillmere_options INTERFACE cxx_std_20)

add_library(quillmere_warnings INTERFACE)
add_library(quillmere::warnings ALIAS quillmere_warnings)
target_compile_options(quillmere_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough)

option(QM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QM_SANITIZE)
    target_compile_options(quillmere_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(quillmere_options INTERFACE -fsanitize=address,undefined)
endif()
