#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/upload/upload_address.hpp"
#include "opforge/upload/upload_archive.hpp"
#include "opforge/upload/upload_collection.hpp"
#include "opforge/upload/upload_identity.hpp"
#include "opforge/upload/upload_manifest.hpp"
#include "support/test_support.hpp"
#include "support/upload_workspace_fixture.hpp"

namespace opforge {
namespace {

using testing::TempDir;
using testing::write_file;

std::vector<std::string> members(const CollectedUpload& collected) {
  std::vector<std::string> names;
  for (const auto& file : collected.included_files) names.push_back(file.member);
  return names;
}

TEST(UploadCollection, FollowsTheRulesInOrderAndKeepsEverythingOutsideOut) {
  TempDir dir;
  const fs::path ws = testing::make_upload_workspace(dir.path());
  const CollectedUpload collected = collect_workspace_upload_files(ws);

  EXPECT_EQ(members(collected), (std::vector<std::string>{
                                    "bench_relu.py",
                                    "opt_relu.py",
                                    "relu.py",
                                    "test_relu.py",
                                    "opt-note.md",
                                    "learned_lessons.md",
                                    "baseline/state.json",
                                    "kernel_perf.txt",
                                    "opt-round-1/opt_relu.py",
                                    "opt-round-1/attempts.md",
                                    "opt-round-1/summary.md",
                                    "opt-round-1/round-state.json",
                                    "opt-round-1/perf-analysis.md",
                                    "opt-round-1/opt_relu_perf.txt",
                                    "opt-round-1/extra.py",
                                    "opt-round-1/helper.py",
                                    "opt-round-2/round-state.json",
                                    "opt-round-2/opt_relu.py",
                                    "opforge-logs/run1/show-output-batch-1-5-r1.log",
                                    "opforge-logs/run1/show-output.log",
                                }));
  EXPECT_EQ(collected.excluded_entries,
            (std::vector<ExcludedEntry>{
                {"baseline/PROF_1/relu.py", "under excluded directory"},
                {"opt-round-2/agent-session-1.json", "excluded file type"},
                {"opt-round-2/perf.zip", "excluded file extension"},
                {"opforge-logs/run1/PROF_1/show-output.log", "under excluded directory"},
            }));
  ASSERT_TRUE(collected.operator_file.has_value());
  EXPECT_EQ(collected.operator_file->filename(), "relu.py");
  for (const auto& file : collected.included_files) {
    EXPECT_EQ(file.show_output_log, file.member.starts_with("opforge-logs/")) << file.member;
  }
}

TEST(UploadCollection, BaselinePathsThatLeaveTheWorkspaceAreDropped) {
  TempDir dir;
  const fs::path ws = testing::make_upload_workspace(dir.path());
  write_file(dir / "outside.py", "secret code\n");
  for (const std::string escape : {(dir / "outside.py").string(), std::string("../../outside.py")}) {
    SCOPED_TRACE(escape);
    write_file(ws / "baseline" / "state.json",
               dumps_state_file(Json::object({{"baseline_operator", escape}, {"perf_artifact", escape}})));
    const CollectedUpload collected = collect_workspace_upload_files(ws);
    for (const auto& file : collected.included_files) {
      EXPECT_EQ(file.member.find("outside"), std::string::npos) << file.member;
    }
    for (const auto& entry : collected.excluded_entries) {
      EXPECT_EQ(entry.path.find("outside"), std::string::npos) << entry.path;
    }
  }
}

TEST(UploadCollection, AFileReplacedByALinkAfterCollectionIsNeverPacked) {
  TempDir dir;
  const fs::path ws = testing::make_upload_workspace(dir.path());
  write_file(dir / "outside.txt", "not for upload\n");
  const CollectedUpload collected = collect_workspace_upload_files(ws);
  const auto note = std::find_if(collected.included_files.begin(), collected.included_files.end(),
                                 [](const IncludedFile& file) { return file.member == "opt-note.md"; });
  ASSERT_NE(note, collected.included_files.end());
  fs::remove(ws / "opt-note.md");
  fs::create_symlink(dir / "outside.txt", ws / "opt-note.md");

  try {
    (void)write_upload_archive(dir / "upload.tar.gz", collected, "{}", {});
    FAIL() << "packed a file that was replaced by a link";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Replaced while the upload was packed: opt-note.md");
  }
}

TEST(UploadCollection, WhatCountsAsAnOptimizeWorkspace) {
  TempDir dir;
  write_file(dir / "only-round" / "opt-round-1" / "summary.md", "s\n");
  EXPECT_EQ(members(collect_workspace_upload_files(dir / "only-round")),
            std::vector<std::string>{"opt-round-1/summary.md"});

  write_file(dir / "plain" / "relu.py", "x\n");
  write_file(dir / "plain" / "opt-round-1", "a file, not a round\n");
  const auto refused = [](const fs::path& path) {
    try {
      (void)collect_workspace_upload_files(path);
    } catch (const ValueError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused(dir / "plain"), "Directory does not look like an optimize workspace: " + (dir / "plain").string());
  EXPECT_EQ(refused(dir / "missing"), "Workspace path does not exist: " + (dir / "missing").string());
  EXPECT_EQ(refused(dir / "plain" / "relu.py"),
            "Workspace path is not a directory: " + (dir / "plain" / "relu.py").string());
}

TEST(UploadCollection, ExclusionReasons) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opt-round-1/ir/kernel.py", "under excluded directory"},
      {"a/__pycache__/m.py", "under excluded directory"},
      {"opforge-logs/ASCEND_PROFILER_OUTPUT/show-output.log", "under excluded directory"},
      {"x/mindstudio_profiler_output/y.md", "under excluded directory"},
      {"extra-info/a.md", "under excluded directory"},
      {"opt-verify/verify-1/state.json", "under excluded directory"},
      {"PROF_000001/data.tar.gz", "under excluded directory"},
      {"model.pt", "excluded file extension"},
      {"a.tar", "excluded file extension"},
      {"a.tgz", "excluded file extension"},
      {"a.zip", "excluded file extension"},
      {"a.tar.gz", "excluded file extension"},
      {"opforge-logs/r/agent-sessions.jsonl", "excluded file type"},
      {"opforge-logs/r/agent-session-3.json", "excluded file type"},
      {"opt-round-1/iris.py", ""},
      {"opt-round-1/agent-session-3.md", ""},
      {"pt/summary.md", ""},
  };
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(upload_exclusion_reason(path).value_or(""), reason) << path;
  }
}

TEST(UploadIdentity, SlugAndIdentity) {
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"my op (v2)", "my_op_v2"}, {"relu", "relu"},   {"__a__b__", "a_b"},
      {"((()))", "workspace"},    {"", "workspace"}, {"v1.2-rc_3", "v1.2-rc_3"},
      {"añb", "a_b"},
  };
  for (const auto& [name, slug] : slugs) EXPECT_EQ(slugify_workspace_name(name), slug) << name;

  TempDir dir;
  fs::create_directories(dir / "my op (v2)");
  const UploadIdentity identity = build_upload_identity(dir / "my op (v2)" / "");
  EXPECT_EQ(identity.workspace_name, "my op (v2)");
  EXPECT_EQ(identity.workspace_slug, "my_op_v2");
  ASSERT_EQ(identity.upload_uid.size(), 32U);
  EXPECT_TRUE(std::all_of(identity.upload_uid.begin(), identity.upload_uid.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(identity.upload_uid[12], '4');  // a version-4 UUID
  EXPECT_NE(identity.upload_uid, build_upload_identity(dir.path()).upload_uid);
  EXPECT_EQ(upload_timestamp_text(std::chrono::system_clock::from_time_t(1773479702)), "20260314T091502Z");
}

TEST(UploadManifest, KeysInOrderSortedFilesAndTotals) {
  TempDir dir;
  write_file(dir / "ws" / "zeta.py", "12345");
  write_file(dir / "ws" / "opt-round-1" / "summary.md", "123");
  write_file(dir / "ws" / "opt-round-1" / "model.pt", "");
  const CollectedUpload collected = collect_workspace_upload_files(dir / "ws");
  const UploadIdentity identity{"0123", "20260101T000000Z", "wß", "w"};
  const std::string text = manifest_text(build_manifest(identity, collected));
  EXPECT_EQ(text,
            "{\n"
            "  \"manifest_version\": 1,\n"
            "  \"upload_uid\": \"0123\",\n"
            "  \"upload_timestamp\": \"20260101T000000Z\",\n"
            "  \"workspace_name\": \"wß\",\n"
            "  \"workspace_slug\": \"w\",\n"
            "  \"operator_file\": \"zeta.py\",\n"
            "  \"included_files\": [\n"
            "    \"opt-round-1/summary.md\",\n"
            "    \"zeta.py\"\n"
            "  ],\n"
            "  \"excluded_entries\": [],\n"
            "  \"file_count\": 2,\n"
            "  \"total_bytes\": 8\n"
            "}");
}

// Each case sets --url (absent when empty) and OPFORGE_OPTIMIZE_UPLOAD_URL
// (unset when empty); the built-in address of this build is empty.
TEST(UploadAddress, BaseAddressRules) {
  struct Case {
    std::string url;
    std::string env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://h:8/base/uploads/", "", "http://h:8/base/uploads"},
      {"http://h:8/base///", "", "http://h:8/base/uploads"},
      {"", "https://env.example/x", "https://env.example/x/uploads"},
      {"http://flag.example", "https://env.example", "http://flag.example/uploads"},
      {"", "", "error: OPFORGE_OPTIMIZE_UPLOAD_URL is not set. Set this environment variable to the upload server endpoint."},
      {"ftp://h/x", "", "error: Upload URL must use http or https: ftp://h/x"},
      {"localhost:8000", "", "error: Upload URL must use http or https: localhost:8000"},
      {"file://u:pw@h/x", "", "error: Upload URL must use http or https: file://u:***@h/x"},
  };
  ASSERT_EQ(builtin_upload_url(), "");
  const auto saved = get_env("OPFORGE_OPTIMIZE_UPLOAD_URL");
  for (const auto& c : cases) {
    if (c.env.empty()) {
      ::unsetenv("OPFORGE_OPTIMIZE_UPLOAD_URL");
    } else {
      set_env("OPFORGE_OPTIMIZE_UPLOAD_URL", c.env);
    }
    std::string got;
    try {
      got = upload_address(c.url.empty() ? std::nullopt : std::optional<std::string>(c.url));
    } catch (const ValueError& error) {
      got = std::string("error: ") + error.what();
    }
    EXPECT_EQ(got, c.expected) << c.url << " / " << c.env;
  }
  if (saved) set_env("OPFORGE_OPTIMIZE_UPLOAD_URL", *saved); else ::unsetenv("OPFORGE_OPTIMIZE_UPLOAD_URL");
}

TEST(UploadAddress, CredentialsAreMaskedWhenShown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://alice:s3cret@h:443/p/uploads", "https://alice:***@h:443/p/uploads"},
      {"http://alice@h/p", "http://alice@h/p"},
      {"http://h/p@q:r", "http://h/p@q:r"},
      {"http://a:b:c@h", "http://a:***@h"},
      {"http://h/uploads", "http://h/uploads"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(masked_address(address), shown) << address;
}

}  // namespace
}  // namespace opforge
