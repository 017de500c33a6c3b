# Install rules and packages. Linux: the Debian package through CPack
# (scripts/package.sh deb). Windows: a folder that the NSIS installer and the
# zip are made from (scripts/build-windows.sh --package).
set(TARVEX_PACKAGE_NAME tarvex-firmware-update)
# Packaging builds the packaged programs only, not the tests as well.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(TARVEX_PUBLISHER "Tarvex")
set(TARVEX_PACKAGE_MAINTAINER "Tarvex <firmware@tarvex.com>"
    CACHE STRING "Maintainer field of the Debian package")

# Directories made by the installation: 755 whatever the umask of the builder.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(tarvex_programs mcuload)
foreach(program tarvex-flash-firmware tarvex-update tarvex-station tarvex-sim)
  # The window and tarvex-update need wxWidgets, tarvex-update also SQLite.
  if(TARGET ${program})
    list(APPEND tarvex_programs ${program})
  endif()
endforeach()

if(WIN32)
  # One flat folder: what the installer puts under Program Files and the zip holds.
  install(TARGETS ${tarvex_programs} RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
  return()
endif()

include(GNUInstallDirs)
set(tarvex_docdir ${CMAKE_INSTALL_DATADIR}/doc/${TARVEX_PACKAGE_NAME})
install(TARGETS ${tarvex_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET tarvex-flash-firmware)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tarvex-flash-firmware.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # The code-drawn green lamp of the Windows icon, at the sizes that icon holds.
  foreach(size 16 32 48)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/icons/${size}x${size}/tarvex-flash-firmware.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

if(TARGET tarvex-station)
  # Its menu entry reads the station file the plant's engineers put in place.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tarvex-station.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

# The record server's tables, which the database's owner runs once
# (docs/plant-record.md).
if(TARGET record)
  install(FILES ${PROJECT_SOURCE_DIR}/record/record-schema.sql
          DESTINATION ${CMAKE_INSTALL_DATADIR}/${TARVEX_PACKAGE_NAME})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright
              ${PROJECT_SOURCE_DIR}/packaging/linux/README.Debian
        DESTINATION ${tarvex_docdir})

# Debian wants compressed man pages and changelog, made without time stamps so
# that two builds give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(tarvex_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${tarvex_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/packaging/linux/changelog > ${tarvex_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/changelog
  VERBATIM)
set(tarvex_package_files ${tarvex_changelog})
install(FILES ${tarvex_changelog} DESTINATION ${tarvex_docdir})

# Man pages, written in Markdown (docs/man/PROGRAM.1.md) and made into pages
# with pandoc at build time. Without pandoc (a developer's build) there are
# none, and none installed; the packaging tools include it.
find_program(PANDOC_PROGRAM pandoc)
if(PANDOC_PROGRAM AND NOT CMAKE_CROSSCOMPILING)
  set(tarvex_man_pages "")
  foreach(program ${tarvex_programs})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.md)
    if(NOT EXISTS ${source})
      # The test docs_tests fails on it as well.
      message(WARNING "${program} has no man page: write ${source}")
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/packaging/man/${program}.1)
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
      COMMAND ${PANDOC_PROGRAM} --standalone --from markdown --to man
              "--metadata=footer:Tarvex Firmware Update ${PROJECT_VERSION}" --output ${page}
              ${source}
      COMMAND ${GZIP_PROGRAM} -9nf ${page}
      DEPENDS ${source}
      VERBATIM)
    list(APPEND tarvex_package_files ${page}.gz)
    list(APPEND tarvex_man_pages ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()
# Everything the installation needs beyond the programs.
add_custom_target(package-files ALL DEPENDS ${tarvex_package_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARVEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${TARVEX_PUBLISHER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Tarvex laser-diode drivers")
# CPack puts the summary first and indents these lines.
set(CPACK_PACKAGE_DESCRIPTION
    "The window tarvex-flash-firmware updates the firmware of a Tarvex laser-diode
driver device through its serial port and the STM32 USART boot loader: open
a firmware image (Intel HEX or raw binary), choose the port, connect and
update. It erases, writes and verifies the flash, and can keep the device's
settings and calibration.

Also included: tarvex-update, which updates many units at once and keeps a
record of each; tarvex-station, the station window of a production line,
one tile per fixture; mcuload, a command-line client of the STM32 USART boot
loader; and tarvex-sim, a simulated device on a pseudo-terminal.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVEX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tarvex-sim loads the emulator for code that a host starts in the simulated
# chip's RAM (the RAM flasher) at run time, where shlibdeps cannot see it;
# without it everything else of the simulator works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libunicorn2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
