#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <numeric>

#include "opforge/core/environment.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/output_sink.hpp"
#include "opforge/upload/auto_upload.hpp"
#include "opforge/upload/upload_command.hpp"
#include "support/test_support.hpp"
#include "support/upload_server.hpp"
#include "support/upload_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::UploadServer;
using testing::UploadServerMode;
using testing::write_file;

struct Member {
  std::string name;
  bool regular = false;
  std::string bytes;
};

// The members of a tar.gz held in memory, in archive order.
std::vector<Member> unpack(const std::string& archive_bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  EXPECT_EQ(archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()), ARCHIVE_OK);
  std::vector<Member> members;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    Member member{archive_entry_pathname(entry), archive_entry_filetype(entry) == AE_IFREG, {}};
    char buffer[8192];
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
      member.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    members.push_back(std::move(member));
  }
  return members;
}

// Sets a variable for one test (unset when `value` is absent) and puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), saved_(get_env(name_)) {
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      set_env(name_, *value);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// Every test uploads the collection fixture with its own temporary
// directory, which must hold no archive afterwards whatever happened.
class UploadTransfer : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run upload(const std::string& url, bool verbose = false) {
    StringSink out;
    StringSink err;
    const UploadCommand command{.workspace = workspace_, .url = url, .verbose = verbose, .dry_run = false,
                                .limits = kShortLimits};
    const int code = run_upload_command(command, out, err);
    return {code, out.text(), err.text()};
  }

  static constexpr TransferLimits kShortLimits{.connect_seconds = 5, .stall_seconds = 1};
  TempDir dir_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv no_address_{"OPFORGE_OPTIMIZE_UPLOAD_URL", std::nullopt};
  fs::path workspace_ = testing::make_upload_workspace(dir_.path());
};

TEST_F(UploadTransfer, EachServerAnswerGivesItsLineAndStatus) {
  struct Case {
    UploadServerMode mode;
    int code;
    std::string err;  // exact, or a prefix when it ends in "..."
  };
  const std::string identity =
      R"("upload_uid": "srv-uid", "upload_timestamp": "20260101T000000Z", "workspace_name": "ws", "workspace_slug": "srv-slug")";
  const std::vector<Case> cases = {
      {UploadServerMode::GOOD, 0, ""},
      {UploadServerMode::OK_FALSE, 1,
       "Upload failed: Upload rejected by server: ok=false. Response: {\"ok\": false, \"stored_path\": \"/store/x\"}\n"},
      {UploadServerMode::OK_AS_TEXT, 1,
       "Upload failed: Upload rejected by server: ok=false. Response: {\"ok\": \"true\", \"stored_path\": \"/store/x\"}\n"},
      {UploadServerMode::NO_STORED_PATH, 1,
       "Upload failed: Upload response missing stored_path. Response: {\"ok\": true, " + identity + "}\n"},
      {UploadServerMode::SERVER_ERROR, 1, "Upload failed: Upload failed (HTTP 500): disk full\n"},
      {UploadServerMode::NOT_JSON, 1, "Upload error: Upload response is not a JSON object: <html>stored</html>\n"},
      {UploadServerMode::REDIRECT, 1, "Upload failed: Upload failed (HTTP 302): moved\n"},
      {UploadServerMode::HUGE_ANSWER, 1,
       "Upload failed: Upload failed (HTTP 500): " + std::string(1024 * 1024, 'x') + "\n"},
      {UploadServerMode::CLOSE_AT_ONCE, 1, "Upload failed: Upload failed: ..."},
      {UploadServerMode::NEVER_ANSWER, 1, "Upload failed: Upload failed: Operation too slow..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    UploadServer server(c.mode);
    const auto started = std::chrono::steady_clock::now();
    const Run run = upload(server.base_url());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.code, c.code);
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(run.err.starts_with(c.err.substr(0, c.err.size() - 3))) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n") && run.err.find('\n') == run.err.size() - 1) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(run.out, c.code == 0 ? "Uploaded ws -> /store/ws.tar.gz\n" : "");
  }
}

TEST_F(UploadTransfer, SendsTheHeadersAndAnArchiveThatMatchesItsManifest) {
  UploadServer server(UploadServerMode::GOOD);
  const Run run = upload(server.base_url() + "/uploads/", /*verbose=*/true);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "Uploaded ws -> /store/ws.tar.gz\n  UID: srv-uid\n  Timestamp: 20260101T000000Z\n");

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/uploads");
  EXPECT_EQ(request.header("content-type"), "application/gzip");
  EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.header("x-opforge-workspace-name"), "ws");
  EXPECT_EQ(request.header("x-opforge-workspace-slug"), "ws");
  EXPECT_EQ(request.header("x-opforge-manifest-version"), "1");
  EXPECT_EQ(request.headers.count("expect"), 0U);

  const std::vector<Member> members = unpack(request.body);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(members.back().name, "_upload/manifest.json");
  const Json manifest = parse_json(members.back().bytes);
  EXPECT_EQ(manifest["upload_uid"], request.header("x-opforge-upload-uid"));
  EXPECT_EQ(manifest["upload_timestamp"], request.header("x-opforge-upload-timestamp"));
  EXPECT_EQ(request.header("x-opforge-upload-uid").size(), 32U);

  std::vector<std::string> names;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i + 1 < members.size(); ++i) {
    const Member& member = members[i];
    EXPECT_TRUE(member.regular) << member.name;
    EXPECT_FALSE(member.name.starts_with("/")) << member.name;
    EXPECT_EQ(member.name.find(".."), std::string::npos) << member.name;
    EXPECT_EQ(member.bytes.find("outside"), std::string::npos) << member.name;
    EXPECT_EQ(member.bytes, testing::read_file(workspace_ / member.name)) << member.name;
    names.push_back(member.name);
    bytes += member.bytes.size();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(manifest["included_files"].get<std::vector<std::string>>(), names);
  EXPECT_EQ(manifest["file_count"], names.size());
  EXPECT_EQ(manifest["total_bytes"], bytes);
  EXPECT_EQ(manifest["excluded_entries"].size(), 4U);
  EXPECT_EQ(run.err, fmt::format("Packaging {} files ({} bytes)...\nUploading {} bytes to {}/uploads...\n",
                                 names.size(), bytes, request.body.size(), server.base_url()));
}

TEST_F(UploadTransfer, SecretsInLogsArriveMaskedAtTheSameLength) {
  const std::string key = "sk-test-0123456789abcdef";
  const ScopedEnv secret("OPFORGE_TEST_API_KEY", key);
  const std::string log = "model said " + key + "\nand again:" + key;
  write_file(workspace_ / "opforge-logs" / "run1" / "show-output.log", log);
  write_file(workspace_ / "opt-note.md", "notes are not logs: " + key);
  UploadServer server(UploadServerMode::GOOD);
  // The password of the address is never shown.
  const std::string address = "http://user:hunter2hunter2@" + server.base_url().substr(7);
  const Run run = upload(address, /*verbose=*/true);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("http://user:***@127.0.0.1"), std::string::npos) << run.err;

  std::map<std::string, std::string> by_name;
  for (auto& member : unpack(server.received().at(0).body)) by_name[member.name] = member.bytes;
  const std::string masked = by_name.at("opforge-logs/run1/show-output.log");
  EXPECT_EQ(masked, "model said " + std::string(key.size(), '*') + "\nand again:" + std::string(key.size(), '*'));
  EXPECT_EQ(by_name.at("opt-note.md"), "notes are not logs: " + key);
}

TEST_F(UploadTransfer, HttpsNeedsTheCertificateAuthorityOfTheServer) {
  const auto tls = testing::make_throwaway_certificate(dir_.path());
  const ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  const ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  UploadServer server(UploadServerMode::GOOD, tls);
  const Run refused = upload(server.base_url());
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("Upload failed: Upload failed: ")) << refused.err;
  EXPECT_TRUE(server.received().empty());

  const ScopedEnv authority("SSL_CERT_FILE", tls.certificate.string());
  const Run accepted = upload(server.base_url());
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(server.received().size(), 1U);
}

TEST_F(UploadTransfer, RefusedBeforeAnyTraffic) {
  UploadServer server(UploadServerMode::GOOD);
  const Run missing = upload("");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "Upload error: OPFORGE_OPTIMIZE_UPLOAD_URL is not set. Set this environment variable to the upload "
            "server endpoint.\n");

  const fs::path odd = dir_ / "bad\x1b[2Jname";
  write_file(odd / "opt-round-1" / "summary.md", "s\n");
  workspace_ = odd;
  const Run control = upload(server.base_url());
  EXPECT_EQ(control.code, 1);
  EXPECT_EQ(control.err, "Upload error: Workspace name contains control characters: bad^[[2Jname\n");

  workspace_ = dir_ / "nowhere";
  EXPECT_EQ(upload(server.base_url()).err,
            "Upload error: Workspace path does not exist or is not a directory: " + workspace_.string() + "\n");
  EXPECT_TRUE(server.received().empty());
}

TEST_F(UploadTransfer, DryRunShowsWhatWouldGoAndSendsNothing) {
  const ScopedEnv secret("OPFORGE_TEST_TOKEN", "tok-0123456789");
  write_file(workspace_ / "opforge-logs" / "run1" / "show-output.log", "tok-0123456789 tok-0123456789\n");
  UploadServer server(UploadServerMode::GOOD);
  StringSink out;
  StringSink err;
  const UploadCommand command{.workspace = workspace_, .url = server.base_url(), .verbose = false, .dry_run = true,
                              .limits = kShortLimits};
  EXPECT_EQ(run_upload_command(command, out, err), 0);
  EXPECT_EQ(err.text(), "");
  const std::string text = out.text();
  for (const std::string expected :
       {"Dry run: nothing is sent from " + workspace_.string() + "\n", std::string("Included files (20):\n"),
        std::string("  relu.py (26 bytes)\n"), std::string("Excluded entries (4):\n"),
        std::string("  opt-round-2/perf.zip: excluded file extension\n"),
        std::string("  opforge-logs/run1/show-output.log: 2 occurrence(s) of $OPFORGE_TEST_TOKEN\n"),
        "Upload address: " + server.base_url() + "/uploads\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("tok-0123456789"), std::string::npos);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(UploadTransfer, TheOptimizeHookReportsInsteadOfRaising) {
  const WorkspaceUploadHook hook = auto_upload_hook(kShortLimits);
  StringSink diagnostics;
  const AutoUploadOutcome skipped = hook(workspace_, false, diagnostics);
  EXPECT_EQ(skipped.status, AutoUploadStatus::NO_ADDRESS);
  // Without an address the workspace is not read, so nothing in it can fail.
  EXPECT_EQ(hook(workspace_ / "missing", false, diagnostics).status, AutoUploadStatus::NO_ADDRESS);
  EXPECT_EQ(diagnostics.text(), "");

  UploadServer good(UploadServerMode::GOOD);
  {
    const ScopedEnv address("OPFORGE_OPTIMIZE_UPLOAD_URL", good.base_url());
    const AutoUploadOutcome uploaded = hook(workspace_, true, diagnostics);
    EXPECT_EQ(uploaded.status, AutoUploadStatus::UPLOADED);
    EXPECT_EQ(uploaded.detail, "/store/ws.tar.gz");
    EXPECT_TRUE(diagnostics.text().starts_with("Packaging 20 files")) << diagnostics.text();
  }
  UploadServer dead(UploadServerMode::CLOSE_AT_ONCE);
  const ScopedEnv address("OPFORGE_OPTIMIZE_UPLOAD_URL", dead.base_url());
  const AutoUploadOutcome failed = hook(workspace_, false, diagnostics);
  EXPECT_EQ(failed.status, AutoUploadStatus::FAILED);
  EXPECT_TRUE(failed.detail.starts_with("Upload failed: ")) << failed.detail;
  EXPECT_EQ(good.received().size(), 1U);
}

}  // namespace
}  // namespace opforge
