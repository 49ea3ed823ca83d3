#include "platform/common/program_lookup.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace platform_common {

int failure_code(int err) {
    return err > 1 ? -err : -1000 - err;
}

bool ends_with_exe(const std::string& name) {
    static constexpr char exe[] = ".exe";
    constexpr std::size_t n = sizeof exe - 1;
    if (name.size() <= n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(name[name.size() - n + i]);
        if (std::tolower(c) != exe[i]) {
            return false;
        }
    }
    return true;
}

std::string find_program(const std::string& name, const program_lookup& how) {
    std::vector<std::string> names{name};
    if (!ends_with_exe(name)) {
        names.push_back(name + ".exe");
    } else if (how.also_without_exe) {
        names.push_back(name.substr(0, name.size() - 4));
    }
    if (name.find_first_of(how.path_marks) != std::string::npos) {
        for (const auto& candidate : names) {
            if (how.is_program(candidate)) {
                return candidate;
            }
        }
        return {};
    }
    std::vector<std::string> dirs{"."};
    const char* path_env = std::getenv("PATH");
    std::string list = path_env ? path_env : "";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(how.list_separator, start);
        if (end == std::string::npos) {
            end = list.size();
        }
        if (end > start) {
            dirs.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    for (const auto& dir : dirs) {
        for (const auto& candidate : names) {
            std::string full = dir;
            full += how.dir_separator;
            full += candidate;
            if (how.is_program(full)) {
                return full;
            }
        }
    }
    return {};
}

} // namespace platform_common
