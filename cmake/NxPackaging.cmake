# The Debian package: `cpack -G DEB` in the build folder (after the build) makes
# nembrix_<version>_amd64.deb with the system layout of NxInstall.cmake under /usr. Its run-time
# dependencies are computed from the binaries by dpkg-shlibdeps (dpkg-dev).
set(NX_PACKAGE_MAINTAINER "VornAudio <nembrix@vornaudio.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nembrix)
set(CPACK_PACKAGE_VENDOR VornAudio)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio effect plug-in whose instances share their audio (VST3, CLAP)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Nembrix is an audio effect plug-in for Linux hosts, as a VST3 module and a
CLAP plug-in. All its instances on one machine find each other through shared
memory and exchange their dry audio. An instance in RECV mode builds a phantom
layer from its own signal and its peers' audio: a harmonic cloud, grains with
tempo-synced echoes and a resonant spectral wash, blended on an XY pad between
four characters and added on top of the dry track.
.
The package holds /usr/lib/vst3/Nembrix.vst3, /usr/lib/clap/Nembrix.clap, the
offline renderer nembrix-render, the session viewer nembrix-peers and the user
manual.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # nembrix_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files are owned by root whoever builds the package; directories and files get the usual modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package is made from this build's install rules only (no other project's).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
# Every binary is stripped in the package (the install rules strip when asked to).
set(CPACK_STRIP_FILES ON)
# CPack adds postinst and postrm scripts that run ldconfig for any shared object below /usr/lib, here
# /usr/lib/clap/Nembrix.clap, which is no library the dynamic linker knows. The package needs no
# maintainer scripts: they are taken out of the built package again.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/NxDebNoScripts.cmake)
include(CPack)
