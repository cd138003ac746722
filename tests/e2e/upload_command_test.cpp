/*
 * Runs upload-optimize through the built binary against a local UploadServer. It checks input
 * validation (exit 2), and a good upload through OPFORGE_OPTIMIZE_UPLOAD_URL that leaves the
 * workspace unchanged and the temporary directory empty. It also checks the error when that
 * variable is unset, and that SIGINT during an upload the server never answers exits 130 and
 * removes the archive. The upload tests point TMPDIR at a private TempDir, so holds_nothing can
 * tell whether an archive was created or left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "opforge/process/child_process.hpp"
#include "support/test_support.hpp"
#include "support/upload_server.hpp"
#include "support/upload_workspace_fixture.hpp"
#include "support/workspace_snapshot.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::run_opforge;
using testing::RunOptions;
using testing::TempDir;
using testing::UploadServer;
using testing::UploadServerMode;

// True when the directory has no entries, judged by comparing a fresh iterator with the end
// iterator; a missing directory makes the iterator constructor throw.
bool holds_nothing(const fs::path& directory) { return fs::directory_iterator(directory) == fs::directory_iterator(); }

TEST(UploadCommand, InputMustBeAnExistingDirectory) {
  TempDir dir;
  testing::write_file(dir / "file.txt", "x");
  // A missing path and a regular file get distinct messages, and both exit 2.
  const auto missing = run_opforge({"upload-optimize", "-i", (dir / "nope").string()});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("opforge: error: Input path does not exist: " + (dir / "nope").string()),
            std::string::npos)
      << missing.err;
  const auto file = run_opforge({"upload-optimize", "-i", (dir / "file.txt").string()});
  EXPECT_EQ(file.exit_code, 2);
  EXPECT_NE(file.err.find("opforge: error: Input path must be a directory: " + (dir / "file.txt").string()),
            std::string::npos)
      << file.err;
}

TEST(UploadCommand, UploadsThroughTheConfiguredAddressAndChangesNothing) {
  TempDir dir;
  TempDir tmp;
  const fs::path ws = testing::make_upload_workspace(dir.path());
  const auto before = testing::workspace_snapshot(ws);
  UploadServer server(UploadServerMode::GOOD);
  RunOptions options;
  // Redirecting TMPDIR puts the archive in tmp, so its removal after the upload can be checked.
  options.env = {{"OPFORGE_OPTIMIZE_UPLOAD_URL", server.base_url()}, {"TMPDIR", tmp.path().string()}};
  const auto result = run_opforge({"upload-optimize", "-i", ws.string(), "--verbose"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The result goes to standard output; the --verbose progress line goes to standard error, as the
  // next check shows.
  EXPECT_EQ(result.out, "Uploaded ws -> /store/ws.tar.gz\n  UID: srv-uid\n  Timestamp: 20260101T000000Z\n");
  EXPECT_TRUE(result.err.starts_with("Packaging 20 files (")) << result.err;
  // Exactly one request reached the server.
  EXPECT_EQ(server.received().size(), 1U);
  // An equal snapshot shows that packaging and uploading altered nothing in the workspace.
  EXPECT_EQ(testing::workspace_snapshot(ws), before);
  EXPECT_TRUE(holds_nothing(tmp.path()));

  // Listing the variable in unset drops it even when the test process inherited it, and erasing it
  // from env keeps it from being set again. Without the URL the command exits 1 with its message
  // on standard error.
  options.unset = {"OPFORGE_OPTIMIZE_UPLOAD_URL"};
  options.env.erase("OPFORGE_OPTIMIZE_UPLOAD_URL");
  const auto unset = run_opforge({"upload-optimize", "-i", ws.string()}, options);
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.err,
            "Upload error: OPFORGE_OPTIMIZE_UPLOAD_URL is not set. Set this environment variable to the upload "
            "server endpoint.\n");
}

TEST(UploadCommand, InterruptDuringAStalledUploadExits130AndRemovesTheArchive) {
  TempDir dir;
  TempDir tmp;
  const fs::path ws = testing::make_upload_workspace(dir.path());
  // NEVER_ANSWER keeps the upload pending, so the signal arrives while the archive is still being
  // sent.
  UploadServer server(UploadServerMode::NEVER_ANSWER);
  SpawnOptions spawn;
  // Here the address comes from --url rather than the environment variable.
  spawn.argv = {testing::opforge_binary().string(), "upload-optimize", "-i", ws.string(), "--url", server.base_url()};
  EnvironmentMap environment = current_environment();
  environment["TMPDIR"] = tmp.path().string();
  spawn.environment = environment;
  spawn.stdout_mode = StreamMode::null;
  spawn.stderr_mode = StreamMode::null;
  ChildProcess upload = spawn_process(spawn);
  // Polls every 5 ms, for up to 30 s, until the client has connected.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // ASSERT ends the test if no connection came, since the interrupt would then test nothing.
  ASSERT_EQ(server.connections(), 1);
  EXPECT_FALSE(holds_nothing(tmp.path()));  // the archive exists while it is sent
  ::kill(upload.pid(), SIGINT);
  // The child gets 10 s to handle SIGINT. The expected 130 is 128 plus SIGINT's number 2, the
  // usual shell convention.
  const std::optional<ChildOutcome> outcome = upload.wait_for(Seconds(10));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome_return_code(*outcome), 130);
  // The archive that existed during the send is gone after the interrupt.
  EXPECT_TRUE(holds_nothing(tmp.path()));
}

}  // namespace
}  // namespace opforge
