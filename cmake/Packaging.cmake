# Install rules, used as they are by the Debian package (debian/rules) and by
#
#   cmake --install build/release --prefix /usr/local      (or DESTDIR=... cmake --install ...)
#
# which lays out: bin/tarnwick, share/man/man1/tarnwick.1.gz,
# lib/systemd/system/tarnwick@.service, share/bash-completion/completions/tarnwick, and in
# share/doc/tarnwick the example settings
# (examples/nginx-access.conf), the state file's format (state-file.md) and the licence
# (copyright). The unit names the binary under the prefix in force when installing, so a prefix
# given to `cmake --install` is honoured. The unit reads its instances' settings from
# /etc/tarnwick whatever the prefix (systemd looks for units under /usr/local too, but the
# settings of a service belong in /etc), so an install into /usr or /usr/local makes that folder.
#
#   cmake -P build/release/uninstall.cmake      (with the install's DESTDIR, if it had one)
#
# removes what the last install laid out, then the folders it made that are empty by then: the
# project's own always, shared ones (such as lib/systemd/system under /usr/local) only where an
# install made them. The state and log folders are systemd's (StateDirectory=, LogsDirectory=).

include(GNUInstallDirs)

find_program(TARNWICK_GZIP gzip REQUIRED)

set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})

# Compressed as Debian wants it: best compression, no name or time stamp inside.
add_custom_command(
    OUTPUT ${packaging_out}/tarnwick.1.gz
    COMMAND ${TARNWICK_GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/tarnwick.1 > tarnwick.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/man/tarnwick.1
    WORKING_DIRECTORY ${packaging_out}
    COMMENT "Compressing the manual page"
    VERBATIM)
add_custom_target(tarnwick_documents ALL DEPENDS ${packaging_out}/tarnwick.1.gz)

set(TARNWICK_UNIT_DIR lib/systemd/system
    CACHE STRING "Where the systemd unit goes, relative to the installation prefix")

# Relocations read-only once loaded, as Debian builds its own binaries.
target_link_options(tarnwick PRIVATE LINKER:-z,relro LINKER:-z,now)

set(TARNWICK_SETTINGS_DIR /etc/tarnwick)
# Before anything is laid out: the folders this install makes, for the uninstall script; then
# the settings folder.
configure_file(${PROJECT_SOURCE_DIR}/cmake/install_folders.cmake.in
    ${PROJECT_BINARY_DIR}/install_folders.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_folders.cmake)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_out}/tarnwick.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tarnwick.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnwick)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nginx-access.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/state-file.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The unit is written when installing, once the prefix is known, straight to its place: two
# installs at once into different prefixes must not share a file.
install(CODE "
    set(installed \"\${CMAKE_INSTALL_PREFIX}/${TARNWICK_UNIT_DIR}/tarnwick@.service\")
    set(unit \"\$ENV{DESTDIR}\${installed}\")
    set(TARNWICK_BINARY_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarnwick\")
    set(TARNWICK_EXAMPLE_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\")
    message(STATUS \"Installing: \${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tarnwick@.service.in\" \"\${unit}\" @ONLY)
    # The manifest lists paths without DESTDIR, as cmake --install does for its own files.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${installed}\")
")

configure_file(${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake.in ${PROJECT_BINARY_DIR}/uninstall.cmake
    @ONLY)

# The service test reads the installed unit and example configuration.
if(TARGET service_tests)
    target_compile_definitions(service_tests PRIVATE
        TARNWICK_UNIT_PATH="${TARNWICK_UNIT_DIR}/tarnwick@.service"
        TARNWICK_EXAMPLE_PATH="${CMAKE_INSTALL_DOCDIR}/examples/nginx-access.conf")
    add_dependencies(service_tests tarnwick_documents)
endif()
