# Every third-party library comes from the system (Debian's -dev packages,
# installed by scripts/setup.sh). A missing one stops the configuration and
# names the package that brings it: nothing is left out quietly.
find_package(PkgConfig)
if(NOT PkgConfig_FOUND)
    message(FATAL_ERROR "pkg-config not found: install pkg-config (bash scripts/setup.sh installs everything the build needs)")
endif()

# qm_require_modules(<prefix> <debian package> <pkg-config module>...) makes
# PkgConfig::<prefix> or stops with the package to install.
macro(qm_require_modules prefix debian_package)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${ARGN})
    if(NOT ${prefix}_FOUND)
        message(FATAL_ERROR "${ARGN} (pkg-config) not found: install ${debian_package} "
                            "(bash scripts/setup.sh installs everything the build needs)")
    endif()
endmacro()

# qm_require_package(<name> <debian package> [find_package arguments...]).
macro(qm_require_package name debian_package)
    find_package(${name} ${ARGN} QUIET)
    if(NOT ${name}_FOUND)
        message(FATAL_ERROR "${name} (CMake package) not found: install ${debian_package} "
                            "(bash scripts/setup.sh installs everything the build needs)")
    endif()
endmacro()

qm_require_package(Threads "build-essential")
qm_require_package(nlohmann_json "nlohmann-json3-dev" 3.10)
qm_require_package(ZLIB "zlib1g-dev")
qm_require_modules(SPNG libspng-dev spng)
qm_require_modules(TURBOJPEG libturbojpeg0-dev libturbojpeg)
qm_require_modules(WEBP libwebp-dev libwebp libwebpdemux)
qm_require_modules(HWY libhwy-dev libhwy)
qm_require_modules(DEFLATE libdeflate-dev libdeflate)
qm_require_modules(LCMS2 liblcms2-dev lcms2)
qm_require_modules(GIO libglib2.0-dev gio-2.0 gio-unix-2.0)
