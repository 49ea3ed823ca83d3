// What both implementations of the platform layer share: the reading of a
// failed start and the program look-up of the command interpreter. No system
// header here; each implementation passes in what it asks of its system.
#pragma once

#include <string>

namespace platform_common {

// -1 is what the scan status reads as "no exit code yet"; nothing that
// comes out of a start may read so. A start or a wait that fails gives the
// system's error number negated (-2: no such program); error numbers that
// would not lie below -1 become -1000 less the number.
int failure_code(int err);

// True when name ends in ".exe" (in any case) after a name of its own.
bool ends_with_exe(const std::string& name);

// How one system looks programs up.
struct program_lookup {
    char list_separator;    // between the directories of PATH
    char dir_separator;     // between a directory and a name
    const char* path_marks; // a name holding one of these is a path: no search
    bool also_without_exe;  // "x.exe" is also found as "x"
    bool (*is_program)(const std::string& path);
};

// Finds a program as cmd.exe does: a name that is a path as it stands,
// otherwise the working directory first, then each directory of PATH; each
// with the name as given, then with ".exe" added (or taken away where the
// system allows it). Empty when nothing is found.
std::string find_program(const std::string& name, const program_lookup& how);

} // namespace platform_common
