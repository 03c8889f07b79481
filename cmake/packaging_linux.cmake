# The Debian packages, made by CPack from the install() rules of two components:
#   vellowen          the command line (bin/vellowen), the window's page (also served by
#                     `watch --web`), the systemd user unit, the manual page, bash completion
#   vellowen-desktop  the window application (lib/vellowen/vellowen-window), its menu entry, icon
#                     and AppStream metadata; depends on vellowen of the same version
# Their Depends come from dpkg-shlibdeps. ./scripts/package configures the "package" preset (an
# optimised build installed under /usr) and runs `cpack -G DEB`.
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(APP_ID org.vellowen.Vellowen)
file(MAKE_DIRECTORY ${PACKAGING_OUT})
# Folders made by the install are 0755 whatever the umask of the machine that builds them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The manual page and the changelog, compressed as Debian keeps them (no name or time in the
# header, so the same sources give the same bytes).
set(PACKAGE_GENERATED)
foreach(doc vellowen.1 changelog)
  add_custom_command(OUTPUT ${PACKAGING_OUT}/${doc}.gz
    COMMAND gzip -9n -c ${PACKAGING_DIR}/${doc} > ${PACKAGING_OUT}/${doc}.gz
    DEPENDS ${PACKAGING_DIR}/${doc}
    VERBATIM)
  list(APPEND PACKAGE_GENERATED ${PACKAGING_OUT}/${doc}.gz)
endforeach()

# The icon in the hicolor theme: the SVG, and PNGs of the usual sizes rendered from it.
set(ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
foreach(size ${ICON_SIZES})
  set(png ${PACKAGING_OUT}/icons/${size}x${size}/${APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGING_OUT}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${PACKAGING_DIR}/vellowen.svg -o ${png}
    DEPENDS ${PACKAGING_DIR}/vellowen.svg
    VERBATIM)
  list(APPEND PACKAGE_GENERATED ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
add_custom_target(vellowen_package_files ALL DEPENDS ${PACKAGE_GENERATED})

# vellowen
install(FILES ${PACKAGING_OUT}/vellowen.1.gz DESTINATION share/man/man1 COMPONENT cli)
install(FILES ${PACKAGING_DIR}/vellowen.service DESTINATION lib/systemd/user COMPONENT cli)
install(FILES ${PACKAGING_DIR}/vellowen.bash-completion DESTINATION share/bash-completion/completions
  RENAME vellowen COMPONENT cli)
# vellowen-desktop
install(FILES ${PACKAGING_DIR}/${APP_ID}.desktop DESTINATION share/applications COMPONENT desktop)
install(FILES ${PACKAGING_DIR}/${APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT desktop)
install(FILES ${PACKAGING_DIR}/vellowen.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME ${APP_ID}.svg COMPONENT desktop)
# Each package its copyright and changelog.
foreach(component cli desktop)
  if(component STREQUAL cli)
    set(package vellowen)
  else()
    set(package vellowen-desktop)
  endif()
  install(FILES ${PACKAGING_DIR}/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION share/doc/${package}
    COMPONENT ${component})
endforeach()

# CPack builds nothing itself: ./scripts/package builds the programs the packages hold first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellowen)
set(CPACK_PACKAGE_VENDOR Vellowen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vellowen developers <packages@vellowen.org>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL cli desktop)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME vellowen)
# The update check loads libcurl when it first fetches (dpkg-shlibdeps sees only linked libraries);
# CURLOPT_PROTOCOLS_STR needs 7.85.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME vellowen-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "vellowen (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_CLI_DESCRIPTION "continuous mirror backup of folders to another drive
Vellowen keeps a one-way mirror of chosen folders, or single files, on
another drive, a network share or any folder, as plain files in the same
tree shape. Overwritten files keep their previous versions and deleted
files are held for a number of days.
.
This package holds the command line: one backup pass, the state of every
backup, and continuous backing up without a window (also as the systemd
user service vellowen.service). It needs no desktop libraries.")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "window application of the Vellowen backup
Vellowen keeps a one-way mirror of chosen folders, or single files, on
another drive, a network share or any folder, as plain files in the same
tree shape.
.
This package holds the window application with its tray icon: set
backups up with advice on the destination, see their state, back up at
once, pause, browse the mirror and restore any stored version or deleted
file.")
include(CPack)
