#pragma once
// Unified diffs: the filter that strips the diffs Codex echoes in its plain
// text output, and a generator for diffs we show ourselves.
#include <string>
#include <string_view>

#include "opforge/agents/stream/stream_line_cutter.hpp"
#include "opforge/process/output_filter.hpp"

namespace opforge {

// Drops every unified diff (headers, metadata, hunks counted by their
// headers) from a text stream and passes all other lines through unchanged.
// A line that does not fit the hunk its header announced ends the diff and is
// shown, so ordinary text after a diff is never swallowed. Lines are cut as
// the JSON filters cut them: a line too long to hold passes through as text.
class UnifiedDiffFilter final : public OutputFilter {
 public:
  std::string feed(std::string_view text, bool flush) override;

 private:
  // Returns the line (as received) when it passes through, else empty.
  std::string process_line(std::string_view line);
  void reset();

  StreamLineCutter lines_;
  bool in_diff_ = false;
  bool in_hunk_ = false;
  long long old_remaining_ = 0;
  long long new_remaining_ = 0;
  bool last_was_content_ = false;
};

// The unified diff of two texts (lines keep their endings) with `context`
// lines around each change: "--- from", "+++ to", "@@ -a,b +c,d @@" hunks. A
// last line without a line feed is followed by "\ No newline at end of file".
// Equal texts give the empty text.
std::string make_unified_diff(std::string_view old_text, std::string_view new_text,
                              std::string_view from_label, std::string_view to_label,
                              int context = 3);

}  // namespace opforge
