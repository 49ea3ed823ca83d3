# The Windows package: a ZIP with tq_client.exe, the commented example
# configuration and the installation notes for a test machine, the two text
# files with Windows line ends. Built with `cpack --preset windows` (or
# scripts/package, which builds the client first) into
# <build dir>/tq_client-win64.zip.

# Packaging installs only what was built already; it never starts a build of
# everything (the tests included) on its own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS tq_client RUNTIME DESTINATION .)
# The texts byte for byte, only with CRLF line ends (Notepad on older
# Windows shows a file with bare line feeds as one long line).
foreach(text examples/client_windows.ini packaging/INSTALL.txt)
    get_filename_component(name ${text} NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${text})
    file(READ ${PROJECT_SOURCE_DIR}/${text} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    file(WRITE ${CMAKE_BINARY_DIR}/package-files/${name} "${content}")
    install(FILES ${CMAKE_BINARY_DIR}/package-files/${name} DESTINATION .)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tq_client)
set(CPACK_PACKAGE_VENDOR "tq_client developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Test-farm client for Windows test machines")
set(CPACK_PACKAGE_FILE_NAME tq_client-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
