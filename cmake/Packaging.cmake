# Install rules and the Debian package.
#
#   cmake --install build/release --prefix /usr/local      (or DESTDIR=... cmake --install ...)
#   cpack --config build/release/CPackConfig.cmake     (writes build/release/package/*.deb)
#
# lays out: bin/tarnwick, share/man/man1/tarnwick.1.gz, lib/systemd/system/tarnwick@.service,
# share/bash-completion/completions/tarnwick, and in share/doc/tarnwick the example settings
# (examples/nginx-access.conf), copyright (the licence) and changelog.gz. The unit names the binary under the
# prefix in force when installing, so a prefix given to `cmake --install` is honoured.

include(GNUInstallDirs)

find_program(TARNWICK_GZIP gzip REQUIRED)

set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})

# Compressed as Debian wants them: best compression, no name or time stamp inside.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${packaging_out}/changelog @ONLY)
add_custom_command(
    OUTPUT ${packaging_out}/tarnwick.1.gz ${packaging_out}/changelog.gz
    COMMAND ${TARNWICK_GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/tarnwick.1 > tarnwick.1.gz
    COMMAND ${TARNWICK_GZIP} -9nc changelog > changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/tarnwick.1 ${packaging_out}/changelog
    WORKING_DIRECTORY ${packaging_out}
    COMMENT "Compressing the manual page and the changelog"
    VERBATIM)
add_custom_target(tarnwick_documents ALL
    DEPENDS ${packaging_out}/tarnwick.1.gz ${packaging_out}/changelog.gz)

set(TARNWICK_UNIT_DIR lib/systemd/system
    CACHE STRING "Where the systemd unit goes, relative to the installation prefix")

# Relocations read-only once loaded, as Debian builds its own binaries.
target_link_options(tarnwick PRIVATE LINKER:-z,relro LINKER:-z,now)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_out}/tarnwick.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarnwick.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnwick)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nginx-access.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${packaging_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The unit is written when installing, once the prefix is known, straight to its place: two
# installs at once into different prefixes must not share a file.
install(CODE "
    set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARNWICK_UNIT_DIR}/tarnwick@.service\")
    set(TARNWICK_BINARY_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwick\")
    set(TARNWICK_EXAMPLE_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tarnwick@.service.in\" \"\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "tarnwick maintainers <maintainers@users.noreply.c-seed-c9e0d6b0.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "append each new line of a log to another file, delayed")
set(CPACK_PACKAGE_DESCRIPTION
    "tarnwick follows a growing text file and appends every line added to it to a
second file a fixed number of seconds after the line was read: a time-shifted,
durable copy of a log. It follows the log across rotation, records how far it
got so that a restart relays every line exactly once, and ships a sandboxed
systemd template unit, tarnwick@.service, one instance per relayed file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package and its staging tree stay in the build folder, wherever cpack runs.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

# The service test reads the installed unit and example configuration.
if(TARGET service_tests)
    target_compile_definitions(service_tests PRIVATE
        TARNWICK_UNIT_PATH="${TARNWICK_UNIT_DIR}/tarnwick@.service"
        TARNWICK_EXAMPLE_PATH="${CMAKE_INSTALL_DOCDIR}/examples/nginx-access.conf")
    add_dependencies(service_tests tarnwick_documents)
endif()
