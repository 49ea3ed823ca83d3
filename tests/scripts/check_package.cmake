# Makes the Windows package with cpack in a scratch folder and checks what the
# ZIP holds: exactly tq_client.exe, client_windows.ini and INSTALL.txt in one
# top folder; the exe is this build's own and an x86-64 Windows program; the
# ini is the commented example and the notes are the project's, both with
# CRLF line ends; the notes say where the ini goes, how to start and end the
# client and what log.txt shows.
#
# cmake -DBUILD_DIR=<windows build> -DSOURCE_DIR=<source> -P check_package.cmake
foreach(var BUILD_DIR SOURCE_DIR)
    if(NOT ${var})
        message(FATAL_ERROR "check_package: -D${var}=... is missing")
    endif()
endforeach()

set(failures "")
macro(fail text)
    string(APPEND failures "  ${text}\n")
endmacro()

set(scratch ${BUILD_DIR}/tests/scripts/package-check)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch}/unpacked)

execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -B ${scratch}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(zip ${scratch}/tq_client-win64.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
    message(FATAL_ERROR "cpack did not make ${zip} (exit ${rc}):\n${out}")
endif()

# What the archive lists, directories aside.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} RESULT_VARIABLE rc
                OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list ${zip}: ${err}")
endif()
string(STRIP "${listing}" listing)
string(REPLACE "\n" ";" listing "${listing}")
list(FILTER listing EXCLUDE REGEX "/$")
list(SORT listing)
set(expected tq_client-win64/INSTALL.txt tq_client-win64/client_windows.ini
             tq_client-win64/tq_client.exe)
if(NOT listing STREQUAL expected)
    fail("the archive holds [${listing}], expected [${expected}]")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${scratch}/unpacked
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${zip}: ${err}")
endif()
set(top ${scratch}/unpacked/tq_client-win64)

# The exe: the one this build made, a PE image for x86-64 (the "PE\0\0"
# signature at the offset that the DOS header gives, machine 0x8664).
set(exe ${top}/tq_client.exe)
if(EXISTS ${exe})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${exe} ${BUILD_DIR}/tq_client.exe
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        fail("tq_client.exe differs from ${BUILD_DIR}/tq_client.exe")
    endif()
    file(READ ${exe} dos LIMIT 64 HEX)
    string(SUBSTRING "${dos}" 0 4 mz)
    # e_lfanew: four bytes at offset 0x3c, little endian.
    string(SUBSTRING "${dos}" 120 8 lfanew)
    string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" lfanew "${lfanew}")
    math(EXPR pe_offset "0x${lfanew}")
    file(READ ${exe} pe OFFSET ${pe_offset} LIMIT 6 HEX)
    if(NOT mz STREQUAL "4d5a" OR NOT pe STREQUAL "504500006486")
        fail("tq_client.exe is not an x86-64 Windows program (header ${mz}, PE at ${pe_offset}: ${pe})")
    endif()
endif()

# The texts: the sources with every line feed turned into CR LF. (file(READ)
# drops carriage returns, so the bytes are counted in hex.)
function(byte_count file byte result)
    file(READ ${file} hex HEX)
    string(REGEX MATCHALL ".." bytes "${hex}")
    list(FILTER bytes INCLUDE REGEX "^${byte}$")
    list(LENGTH bytes n)
    set(${result} ${n} PARENT_SCOPE)
endfunction()
function(check_text packed source)
    if(NOT EXISTS ${packed})
        return()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files --ignore-eol ${packed} ${source}
                    RESULT_VARIABLE rc)
    byte_count(${source} 0a source_lf)
    byte_count(${source} 0d source_cr)
    byte_count(${packed} 0a packed_lf)
    byte_count(${packed} 0d packed_cr)
    if(NOT rc EQUAL 0)
        set(failures "${failures}  ${packed} is not ${source}\n" PARENT_SCOPE)
    elseif(NOT source_cr EQUAL 0 OR NOT packed_lf EQUAL source_lf OR NOT packed_cr EQUAL source_lf)
        set(failures "${failures}  ${packed}: ${packed_lf} line feeds, ${packed_cr} carriage \
returns; expected ${source_lf} of each\n" PARENT_SCOPE)
    endif()
endfunction()
check_text(${top}/client_windows.ini ${SOURCE_DIR}/examples/client_windows.ini)
check_text(${top}/INSTALL.txt ${SOURCE_DIR}/packaging/INSTALL.txt)

# The example ini sets every section the client needs.
if(EXISTS ${top}/client_windows.ini)
    file(READ ${top}/client_windows.ini ini)
    foreach(key "call parameter" "path velk engine" "files to copy before begin test mono"
                "pathes to scan" "save logfile to" "save false positives to" "server ip"
                "server port" "korvex path" "scanner name")
        string(FIND "${ini}" "\n[${key}]\n" at)
        if(at EQUAL -1)
            fail("client_windows.ini has no [${key}] header line")
        endif()
    endforeach()
endif()

# The notes answer the questions of the person installing it.
if(EXISTS ${top}/INSTALL.txt)
    file(READ ${top}/INSTALL.txt notes)
    foreach(phrase "working directory" "client_windows.ini" "tq_client.exe" "log.txt"
                   "[server ip]" "[server port]" "Ctrl+C" "taskkill /PID")
        string(FIND "${notes}" "${phrase}" at)
        if(at EQUAL -1)
            fail("INSTALL.txt does not mention \"${phrase}\"")
        endif()
    endforeach()
endif()

if(failures)
    message(FATAL_ERROR "the Windows package is not as it should be:\n${failures}")
endif()
message(STATUS "package ok: ${zip}")
