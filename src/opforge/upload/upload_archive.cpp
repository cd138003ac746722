/*
 * Packs the collected files into a gzip tar through TarGzWriter and reports which secrets were
 * masked in show-output logs. Each file is reopened and checked to still be the regular file with
 * the device and inode recorded at collection. It is then streamed in 1 MiB pieces, through a
 * SecretMasker when it is a log. The manifest is written last and close() finishes the archive.
 * scan_logs_for_secrets follows the same open-and-stream path with a sink that discards the bytes,
 * so its counts match what packing would mask.
 */
#include "opforge/upload/upload_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unique_fd.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/upload/tar_gz_writer.hpp"

namespace opforge {
namespace {

// Size of the reusable read buffer and the most bytes asked for in one read.
constexpr std::size_t kPiece = 1024 * 1024;

struct OpenedFile {
  UniqueFd fd;
  std::int64_t size = 0;
  std::time_t modified = 0;
};

// Opens without blocking (a FIFO put in place of a log never holds us) and
// refuses anything that is not a regular file by now.
OpenedFile open_regular(const IncludedFile& file) {
  UniqueFd fd(::open(file.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    throw RuntimeError(fmt::format("Failed to read {}: {}", file.member, std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) throw RuntimeError(fmt::format("Not a regular file: {}", file.member));
  // Compared against the identity recorded at collection, so a different file now found at the
  // same source path is refused instead of packed.
  if (static_cast<std::uint64_t>(status.st_dev) != file.device ||
      static_cast<std::uint64_t>(status.st_ino) != file.inode) {
    throw RuntimeError(fmt::format("Replaced while the upload was packed: {}", file.member));
  }
  // The size from fstat becomes the size declared in the tar header, and stream_file then emits
  // exactly that many bytes.
  return {std::move(fd), static_cast<std::int64_t>(status.st_size), status.st_mtime};
}

// Hands the file's bytes in pieces to `take`, masked when it is a log; a
// file that shrank meanwhile is padded with zero bytes, one that grew is cut,
// so exactly `opened.size` bytes go out.
template <typename Take>
void stream_file(const IncludedFile& file, OpenedFile& opened, SecretMasker* masker, Take take) {
  std::string piece(kPiece, '\0');
  std::int64_t left = opened.size;
  while (left > 0) {
    throw_if_interrupted();
    // Never asks for more than is left, so a file that grew contributes only its first opened.size
    // bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kPiece));
    ssize_t got = ::read(opened.fd.get(), piece.data(), want);
    // An interrupted read is retried, and the interrupt check at the top of the loop runs again
    // first.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw RuntimeError(fmt::format("Failed to read {}: {}", file.member, std::strerror(errno)));
    // End of file came before the promised size, so the rest is sent as zeros. Example: a file
    // declared at 12 bytes that now holds 10 gives 10 read bytes, then a 2-byte zero piece.
    if (got == 0) {
      std::memset(piece.data(), 0, want);
      got = static_cast<ssize_t>(want);
    }
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    // With a masker, whatever push returns is handed on. After the loop, finish() hands on its
    // remainder.
    take(masker != nullptr ? masker->push(bytes) : bytes);
    left -= got;
  }
  if (masker != nullptr) take(masker->finish());
}

void note_masked(std::vector<MaskedSecret>& masked, const IncludedFile& file, const std::vector<SecretValue>& secrets,
                 const SecretMasker& masker) {
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // Only secrets found at least once in this file are recorded, one entry per secret and file.
    // counts() is indexed like secrets.
    if (masker.counts()[i] > 0) masked.push_back({file.member, secrets[i].variable, masker.counts()[i]});
  }
}

}  // namespace

std::vector<MaskedSecret> write_upload_archive(const fs::path& path, const CollectedUpload& collected,
                                               const std::string& manifest_text,
                                               const std::vector<SecretValue>& secrets) {
  std::vector<MaskedSecret> masked;
  TarGzWriter writer(path);
  for (const IncludedFile& file : collected.included_files) {
    throw_if_interrupted();
    OpenedFile opened = open_regular(file);
    writer.begin_file(file.member, opened.size, opened.modified);
    // Only show-output logs are masked, and only when there is at least one secret to look for.
    const bool mask = file.show_output_log && !secrets.empty();
    // A fresh masker for each file keeps its counts to that file alone.
    SecretMasker masker(secrets);
    stream_file(file, opened, mask ? &masker : nullptr, [&](std::string_view bytes) { writer.write(bytes); });
    if (mask) note_masked(masked, file, secrets, masker);
  }
  // The manifest goes last and takes the current time as its modification time.
  writer.begin_file(kManifestMember, static_cast<std::int64_t>(manifest_text.size()), std::time(nullptr));
  writer.write(manifest_text);
  writer.close();
  return masked;
}

std::vector<MaskedSecret> scan_logs_for_secrets(const CollectedUpload& collected,
                                                const std::vector<SecretValue>& secrets) {
  std::vector<MaskedSecret> masked;
  // With no secrets nothing can be masked, so no file is opened.
  if (secrets.empty()) return masked;
  for (const IncludedFile& file : collected.included_files) {
    if (!file.show_output_log) continue;
    OpenedFile opened = open_regular(file);
    SecretMasker masker(secrets);
    stream_file(file, opened, &masker, [](std::string_view) {});
    note_masked(masked, file, secrets, masker);
  }
  return masked;
}

}  // namespace opforge
