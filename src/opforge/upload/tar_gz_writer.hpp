#pragma once
// A gzip-compressed tar file written member by member, owning its libarchive
// handle. Members are regular files whose size is known before their bytes.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct archive;

namespace opforge {

namespace fs = std::filesystem;

class TarGzWriter {
 public:
  explicit TarGzWriter(const fs::path& path);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Starts a member; exactly `size` bytes must follow through write().
  void begin_file(const std::string& name, std::int64_t size, std::time_t modified);
  void write(std::string_view bytes);
  // Writes the end of the archive and flushes the compressor; raises
  // RuntimeError on any failure.
  void close();

 private:
  [[noreturn]] void fail(const std::string& what) const;

  struct Free {
    void operator()(archive* handle) const;
  };
  std::unique_ptr<archive, Free> handle_;
  fs::path path_;
};

}  // namespace opforge
