/*
 * Writes a gzip-compressed tar archive to a file through libarchive. The constructor opens the
 * file, begin_file writes the header of each regular member, write feeds exactly that member's
 * size in bytes, and close ends the archive. Each failure throws RuntimeError carrying
 * libarchive's message.
 */
#include "opforge/upload/tar_gz_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

void TarGzWriter::Free::operator()(archive* handle) const { archive_write_free(handle); }

TarGzWriter::TarGzWriter(const fs::path& path) : handle_(archive_write_new()), path_(path) {
  if (!handle_) throw RuntimeError("Failed to create an archive writer");
  // pax only where ustar cannot hold a name; gzip at level 6, as `gzip` uses.
  if (archive_write_set_format_pax_restricted(handle_.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(handle_.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(handle_.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(handle_.get(), 64 * 1024) != ARCHIVE_OK ||
      archive_write_open_filename(handle_.get(), path.c_str()) != ARCHIVE_OK) {
    // fail throws, and the already built handle_ is freed by its deleter as the constructor
    // unwinds.
    fail("open");
  }
}

TarGzWriter::~TarGzWriter() = default;

void TarGzWriter::fail(const std::string& what) const {
  // libarchive may have no message, which gives "unknown error".
  const char* reason = handle_ ? archive_error_string(handle_.get()) : nullptr;
  throw RuntimeError(fmt::format("Failed to {} archive {}: {}", what, display_path(path_),
                                 reason != nullptr ? reason : "unknown error"));
}

void TarGzWriter::begin_file(const std::string& name, std::int64_t size, std::time_t modified) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Every member is a regular file with mode 0644 and a whole-second modification time.
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), modified, 0);
  // A warning (a name not in the locale's character set) still writes the
  // member, with its name as raw bytes.
  if (archive_write_header(handle_.get(), entry.get()) < ARCHIVE_WARN) fail(fmt::format("add {} to", name));
}

void TarGzWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A call may take fewer bytes than given, so the loop feeds the rest; a result of 0 or below
    // counts as failure.
    const la_ssize_t written = archive_write_data(handle_.get(), bytes.data(), bytes.size());
    if (written <= 0) fail("write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TarGzWriter::close() {
  // As with headers, a warning on finishing is accepted, and only worse results throw.
  if (archive_write_close(handle_.get()) < ARCHIVE_WARN) fail("finish");
}

}  // namespace opforge
