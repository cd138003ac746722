#pragma once
#include <filesystem>
#include <string>

namespace opforge {

namespace fs = std::filesystem;

// "~" and "~/..." become the home directory, "~user" and "~user/..." that
// user's home directory; an unknown user or anything else is unchanged.
fs::path expand_user(const std::string& text);

// Absolute, lexically normal path (no symlink resolution).
fs::path absolute_path(const fs::path& path);

// Absolute path with symbolic links resolved as far as the path exists.
fs::path resolved_path(const fs::path& path);

// The two name the same file: equal once links are resolved, or hard links
// to one file.
bool same_file(const fs::path& first, const fs::path& second);

// The path as text with forward slashes, the form shown to users and stored.
std::string display_path(const fs::path& path);

// Directory holding the running executable (symbolic links resolved).
fs::path executable_directory();

// Writes text to a temporary file beside `path` and renames it into place, so
// readers never see half a file. The temporary file has an unpredictable
// name and is created exclusively without following links; a link at `path`
// itself is replaced, never written through.
void write_file_atomically(const fs::path& path, const std::string& text);

// Whole file as bytes; raises FileNotFoundError, or RuntimeError also for
// anything but a regular file (a FIFO is never waited on).
std::string read_text_file(const fs::path& path);

}  // namespace opforge
