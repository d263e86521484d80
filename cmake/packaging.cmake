# The Debian package, made by CPack from the install rules of install.cmake:
#
#   cmake --build <build> && cd <build> && cpack -G DEB
#
# gives quillmere-upscaler_<version>_<arch>.deb installing under /usr. The
# runtime dependencies come from dpkg-shlibdeps (Debian's dpkg-dev) over every
# program in the package, the neural upscaler included; what it cannot see
# (the Vulkan drivers the upscaler loads at run time) is named here.
include_guard(GLOBAL)
include(install)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-upscaler)
set(CPACK_PACKAGE_VERSION ${QM_APP_VERSION})
set(CPACK_PACKAGE_VENDOR "${QM_APP_NAME}")
set(CPACK_PACKAGE_CONTACT "${QM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Enlarge photos and artwork into large square images")
# Each item is one line of the control file's extended description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "${QM_APP_NAME} enlarges photographs and artwork two or four times with"
    "the neural upscaler Real-ESRGAN (realesrgan-ncnn-vulkan) on the graphics"
    "card, or with an exact tiled Lanczos3 enlargement on the processor when"
    "no graphics support is found. The result can be fitted into a square of"
    "3000 to 9500 pixels, for cover art, and written as JPEG or PNG; single"
    "images and whole batches."
    "."
    "The package also holds quillmere-engine, which runs the same engine from"
    "the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The control files get the modes dpkg and lintian expect.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The models are weights that barely compress: xz makes the package 3 % smaller
# than gzip and takes twenty times as long.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)

if(TARGET neural_engine)
    # The upscaler links libvulkan (shlibdeps names libvulkan1) and reaches the
    # graphics drivers through it at run time: any Vulkan driver will do, and
    # Mesa's include a software one, so the upscaler also works without a
    # graphics card.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mesa-vulkan-drivers | vulkan-icd")
    # vulkaninfo lets the program tell a usable graphics card from none.
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "vulkan-tools")
endif()

include(CPack)
