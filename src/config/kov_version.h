// The definitions version in the header of the definitions file: the pure
// reading of an open file, shared by the client (which opens the staged
// file) and the controller (which watches the staging folder's copy).
#pragma once

#include <cstddef>
#include <cstdio>

// A version text keeps at most this many characters.
inline constexpr std::size_t TQ_KOV_VERSION_MAX = 29;

enum class tq_kov_read {
    found,      // version holds the text
    read_error, // the file ended (or a read failed) before the version line
    not_found,  // none of the first TQ_KOV_VERSION_LINES lines holds the mark
};

// Reads at most TQ_KOV_VERSION_LINES lines of kov, stopping at the first that
// contains TQ_KOV_VERSION_MARK, and copies what follows the mark up to the
// first carriage return, line feed or the end of the line (at most
// TQ_KOV_VERSION_MAX characters) into version (TQ_KOV_VERSION_MAX + 1
// bytes). line is scratch space of line_size bytes; a longer line is read as
// the next line.
tq_kov_read tq_read_kov_version_lines(std::FILE* kov, char* line, std::size_t line_size,
                                      char* version);
