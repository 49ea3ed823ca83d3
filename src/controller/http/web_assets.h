// The dashboard's files (HTML, CSS, JavaScript, icon), compiled into the
// program from src/controller/http/web by cmake/embed_files.cmake, so the
// server needs no files beside it and the page always matches the API.
#pragma once

#include <cstddef>
#include <string_view>

namespace tqc {

struct EmbeddedFile {
    std::string_view url; // "/", "/js/main.js", ...
    std::string_view content_type;
    std::string_view body;
};

extern const EmbeddedFile embedded_files[];
extern const std::size_t embedded_file_count;

// The file served at url, or nullptr.
inline const EmbeddedFile* find_embedded_file(std::string_view url) {
    for (std::size_t i = 0; i < embedded_file_count; ++i) {
        if (embedded_files[i].url == url) {
            return &embedded_files[i];
        }
    }
    return nullptr;
}

} // namespace tqc
