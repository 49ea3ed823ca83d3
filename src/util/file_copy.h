// Copy of one file with retries on opening, keeping the source's times.
#pragma once

// The destination argument is the path of the file to write.
inline constexpr int TQ_COPY_PLAIN = 0;
// The destination argument is a directory; the file keeps its base name.
inline constexpr int TQ_COPY_INTO_DIRECTORY = 1;

// Copies source to destination byte for byte. 1 on success; -1 with the
// reason in error_msg (8192 characters and the terminating zero). Opening
// either file is tried five times, 500 ms apart; the failed tries but the
// last are logged.
int copy_file(const char* source, const char* destination, int mode, char* error_msg);

struct tq_file_status;
// copy_file for a caller that has just looked at the source (the tree
// copy's walk): source_status is taken as the source's own status, which
// is then not looked up again; nullptr makes it copy_file.
int copy_file_with_status(const char* source, const char* destination, int mode,
                          const tq_file_status* source_status, char* error_msg);
