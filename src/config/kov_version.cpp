/*
 * Scans at most TQ_KOV_VERSION_LINES lines of an open definitions file for the version mark and
 * copies what follows it, cut at the line end and at TQ_KOV_VERSION_MAX characters.
 */
#include "config/kov_version.h"

#include "config/installation_files.h"

#include <cstring>

tq_kov_read tq_read_kov_version_lines(std::FILE* kov, char* line, std::size_t line_size,
                                      char* version) {
    const char* found = nullptr;
    for (int i = 0; i < TQ_KOV_VERSION_LINES && found == nullptr; ++i) {
        // A file that ends before the mark is seen is a read_error, not not_found.
        if (std::fgets(line, static_cast<int>(line_size), kov) == nullptr) {
            return tq_kov_read::read_error;
        }
        found = std::strstr(line, TQ_KOV_VERSION_MARK);
    }
    if (found == nullptr) {
        return tq_kov_read::not_found;
    }
    found += std::strlen(TQ_KOV_VERSION_MARK);
    std::size_t n = std::strcspn(found, "\r\n");
    if (n > TQ_KOV_VERSION_MAX) {
        n = TQ_KOV_VERSION_MAX;
    }
    std::memcpy(version, found, n);
    version[n] = '\0';
    return tq_kov_read::found;
}
