// Directory tree copy, file deletion and the "." / ".." name test.
#pragma once

// Copies the contents of the tree at source into the existing directory
// destination, creating sub-directories and copying files with copy_file.
// 1 when the whole tree was copied, -1 on the first failure; error_msg holds
// the outcome either way. Directory links are not descended into.
int tq_copy_directory(const char* source, const char* destination, char* error_msg);

// Deletes one file; 1, or -1 with the system's error code in error_msg.
int tq_delete_file(const char* path, char* error_msg);

// 1 when name is exactly "." or "..", else 0.
int is_dot_entry(const char* name);
