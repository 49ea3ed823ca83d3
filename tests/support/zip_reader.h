// Opens the release bundles in the tests with libzip, as the definitions
// team would: the names of the entries, how each is encrypted, and an
// entry's bytes with a password.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tq_serve_test {

struct ZipEntry {
    std::string name;
    int encryption = 0; // libzip's ZIP_EM_... of the entry
};

// The entries of the zip, in their order; nullopt when it is no zip (why:
// what libzip says).
std::optional<std::vector<ZipEntry>> zip_entries(const std::filesystem::path& zip,
                                                 std::string* why = nullptr);
// An entry read whole with the password (none: without one); nullopt when
// it cannot be read (a wrong password, no such entry), why says so.
std::optional<std::string> zip_read(const std::filesystem::path& zip, const std::string& name,
                                    const std::optional<std::string>& password,
                                    std::string* why = nullptr);
// libzip's value of an entry encrypted with AES-256.
int zip_aes_256();

} // namespace tq_serve_test
