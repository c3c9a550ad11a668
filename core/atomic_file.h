// Replaces a file's content as one step: the new content goes to a temporary file in
// the same folder, is flushed to the disk and renamed over the old file, so a crash or
// power cut leaves either the old or the new file, never a half-written one.
#pragma once

#include <string>
#include <sys/types.h>

// Writes content to path with the given permission bits; false (old file untouched)
// when any step fails.
bool replace_file_atomically(const std::string& path, const std::string& content, mode_t mode);

// Removes the temporary files that writes of path left behind when they were killed
// before the rename (path + ".tmp" + six characters, in path's folder); their number.
// Run only when no write of path can be under way (at start).
int remove_leftover_temporaries(const std::string& path);
