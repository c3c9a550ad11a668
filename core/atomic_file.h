// Replaces a file's content as one step: the new content goes to a temporary file in
// the same folder, is flushed to the disk and renamed over the old file, so a crash or
// power cut leaves either the old or the new file, never a half-written one.
#pragma once

#include <string>
#include <sys/types.h>

// Writes content to path with the given permission bits; false (old file untouched)
// when any step fails.
bool replace_file_atomically(const std::string& path, const std::string& content, mode_t mode);
