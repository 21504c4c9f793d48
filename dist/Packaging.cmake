# The Debian packages: "cpack -G DEB" in the build folder (or the "package"
# target) makes one package per install component from what "cmake
# --install" puts in place:
#   kelvra-cli_VERSION_ARCH.deb  the engine in kelvra-cli, its manual page and
#                                bash completion; no Qt, so a server needs
#                                no desktop stack
#   kelvra_VERSION_ARCH.deb      the desktop program kelvra, its desktop
#                                entry, icon and AppStream metadata; depends
#                                on kelvra-cli of the same version
# The runtime libraries each depends on come from dpkg-shlibdeps; the
# programs are built with Debian's hardening flags (KELVRA_DEB_BUILDFLAGS in
# the top CMakeLists.txt).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvra maintainers <maintainers@users.noreply.c-seed-716dfb37.example>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kelvra)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvra)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A component's CPACK_COMPONENT_X_DEPENDS becomes "kelvra-cli (= VERSION)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(kelvra_about
  "Kelvra keeps a local folder tree (a working copy) in step with a folder
tree on a plain FTP server. It snapshots each side, shows what changed
since that side's last transfer as a check list, and applies the checked
entries: check-out downloads, creates folders and deletes locally,
check-in uploads, creates folders and deletes on the server.")

set(CPACK_COMPONENTS_ALL cli)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME kelvra-cli)
set(CPACK_COMPONENT_CLI_DESCRIPTION
  "keep a local folder tree in step with an FTP server (command line)
${kelvra_about}

This package holds the command-line program kelvra-cli, for a terminal, a
script or a server without a desktop.")

if(KELVRA_BUILD_UI)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kelvra)
  set(CPACK_COMPONENT_DESKTOP_DEPENDS cli)
  set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
    "keep a local folder tree in step with an FTP server (desktop)
${kelvra_about}

This package holds the desktop program kelvra (Qt 6); its command-line twin
is in kelvra-cli.")
endif()
include(CPack)
