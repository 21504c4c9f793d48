# The Debian package: "cpack -G DEB" in the build folder (or the "package"
# target) makes kelvra_VERSION_ARCH.deb from what "cmake --install" puts in
# place. Its dependencies come from dpkg-shlibdeps: the Qt, ICU and OpenSSL
# runtime packages that the programs are linked with.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvra maintainers <maintainers@users.noreply.c-seed-716dfb37.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep a local folder tree in step with an FTP server")
set(CPACK_PACKAGE_INSTALL_DIRECTORY kelvra)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION
  "Kelvra keeps a local folder tree (a working copy) in step with a folder
tree on a plain FTP server. It snapshots each side, shows what changed
since that side's last transfer as a check list, and applies the checked
entries: check-out downloads, creates folders and deletes locally,
check-in uploads, creates folders and deletes on the server.

The package holds the desktop program kelvra (Qt 6) and its command-line
twin kelvra-cli.")
include(CPack)
