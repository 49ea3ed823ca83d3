/*
 * Wraps libzip so the tests can look inside bundles read-only. Each public function opens the
 * archive again through open_zip, which owns it in a unique_ptr whose deleter discards it, so
 * every return path closes it. Failures come back as nullopt, with libzip's message in why when
 * the caller passed one.
 */
#include "zip_reader.h"

#include <zip.h>

#include <memory>

namespace tq_serve_test {

namespace {

struct Closer {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, Closer>;

Archive open_zip(const std::filesystem::path& zip, std::string* why) {
    int code = 0;
    Archive archive(zip_open(zip.c_str(), ZIP_RDONLY, &code));
    if (!archive && why != nullptr) {
        zip_error_t error;
        // zip_open reports a failure only as a number, so it is turned into libzip's message
        // through a temporary zip_error_t that is freed right after.
        zip_error_init_with_code(&error, code);
        *why = zip_error_strerror(&error);
        zip_error_fini(&error);
    }
    return archive;
}

} // namespace

std::optional<std::vector<ZipEntry>> zip_entries(const std::filesystem::path& zip,
                                                 std::string* why) {
    Archive archive = open_zip(zip, why);
    if (!archive) {
        return std::nullopt;
    }
    std::vector<ZipEntry> out;
    const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t k = 0; k < n; ++k) {
        zip_stat_t st;
        zip_stat_init(&st);
        // If any one entry cannot be stat'ed, the whole listing fails rather than returning part
        // of it.
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(k), 0, &st) != 0) {
            if (why != nullptr) {
                *why = zip_strerror(archive.get());
            }
            return std::nullopt;
        }
        // -1 marks an entry whose stat carries no valid encryption method, so it cannot be
        // mistaken for a real method value.
        out.push_back({st.name, (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0
                                    ? static_cast<int>(st.encryption_method)
                                    : -1});
    }
    return out;
}

std::optional<std::string> zip_read(const std::filesystem::path& zip, const std::string& name,
                                    const std::optional<std::string>& password, std::string* why) {
    Archive archive = open_zip(zip, why);
    if (!archive) {
        return std::nullopt;
    }
    auto failed = [&](zip_file_t* file) -> std::optional<std::string> {
        if (why != nullptr) {
            *why = file != nullptr ? zip_file_strerror(file) : zip_strerror(archive.get());
        }
        if (file != nullptr) {
            zip_fclose(file);
        }
        return std::nullopt;
    };
    zip_file_t* file = password
                           ? zip_fopen_encrypted(archive.get(), name.c_str(), 0, password->c_str())
                           : zip_fopen(archive.get(), name.c_str(), 0);
    if (file == nullptr) {
        return failed(nullptr);
    }
    std::string out;
    char buffer[65536];
    // Bounded by the entry's size: a read either gives bytes or ends.
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            return failed(file);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return out;
}

// Gives the constant to tests that do not include zip.h.
int zip_aes_256() {
    return ZIP_EM_AES_256;
}

} // namespace tq_serve_test
