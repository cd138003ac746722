/*
 * Filters unified diffs out of a stream of lines, and builds unified diffs from two texts.
 * UnifiedDiffFilter::feed hands each line that its StreamLineCutter cuts to process_line.
 * process_line is a small state machine over in_diff_, in_hunk_ and the old and new line counts
 * still owed by the current hunk header; it returns an empty string for a line it consumes and the
 * line as received for any other. make_unified_diff splits both texts into lines that keep their
 * endings and gets an edit script from dtl. It then moves removals ahead of additions in each
 * change, and groups changes whose gaps are short enough into hunks whose headers come from
 * running line numbers.
 */
#include "opforge/agents/stream/unified_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <dtl/dtl.hpp>
#include <optional>
#include <vector>
#include "opforge/core/ascii_text.hpp"

namespace opforge {
namespace {

// The filter drops this marker and the generator writes it. The filter compares against the line
// with its ending trimmed, so the match must be exact.
constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// A line that starts with any of these prefixes counts as diff metadata and is dropped while a
// diff is open but no hunk is. The no-newline marker is included, so it is dropped even where it
// does not directly follow content.
constexpr std::array<std::string_view, 13> kMetadataPrefixes = {
    "diff --git ",   "index ",           "--- ",        "+++ ",      "new file mode ",
    "deleted file mode ", "similarity index ", "rename from ", "rename to ", "old mode ",
    "new mode ",     "Binary files ",    kNoNewline,
};

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text, so a prefix longer than the text simply compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// Reads digits at `pos`; absent when there are none. Huge counts saturate,
// which only means the hunk never ends by count.
std::optional<long long> read_number(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  long long value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Once value reaches 10^12, further digits are still consumed but no longer added. A 25-digit
    // count stops near 10^13 instead of overflowing long long.
    if (value < 1'000'000'000'000LL) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  // No digit consumed means no number; pos is then still at start.
  if (pos == start) return std::nullopt;
  return value;
}

// pos advances only on an exact match and is left untouched on failure. That lets optional parts
// such as ",b" be probed and skipped.
bool expect(std::string_view text, std::size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

// Line counts announced by a hunk header for the old side and the new side.
struct HunkCounts {
  long long old_count;
  long long new_count;
};

// "@@ -a[,b] +c[,d] @@" optionally followed by a blank and any text.
std::optional<HunkCounts> parse_hunk_header(std::string_view line) {
  std::size_t pos = 0;
  // Start line numbers are read only to check the syntax and are then discarded; only the counts
  // matter to the filter.
  if (!expect(line, pos, "@@ -") || !read_number(line, pos)) return std::nullopt;
  // A missing count means one line. For example, "@@ -3 +4,2 @@" gives old_count 1 and new_count
  // 2.
  long long old_count = 1;
  if (expect(line, pos, ",")) {
    const auto count = read_number(line, pos);
    if (!count) return std::nullopt;
    old_count = *count;
  }
  if (!expect(line, pos, " +") || !read_number(line, pos)) return std::nullopt;
  long long new_count = 1;
  if (expect(line, pos, ",")) {
    const auto count = read_number(line, pos);
    if (!count) return std::nullopt;
    new_count = *count;
  }
  if (!expect(line, pos, " @@")) return std::nullopt;
  // After the closing "@@" only the end of the line or a blank may follow. So "@@ -1 +1 @@x" is
  // rejected, while "@@ -1 +1 @@ main()" is accepted.
  if (pos != line.size() && line[pos] != ' ') return std::nullopt;
  return HunkCounts{old_count, new_count};
}

bool is_metadata(std::string_view line) {
  // Linear scan; the first matching prefix decides, and every match gives the same result.
  for (const auto prefix : kMetadataPrefixes) {
    if (starts_with(line, prefix)) return true;
  }
  return false;
}

}  // namespace

std::string UnifiedDiffFilter::feed(std::string_view text, bool flush) {
  // Line cutting belongs to lines_. This filter only supplies process_line as the per-line
  // callback, so all diff state lives in the members that reset() clears.
  return lines_.feed(text, flush, [this](std::string_view line) { return process_line(line); });
}

void UnifiedDiffFilter::reset() {
  // Back to plain-text state: no diff, no hunk, nothing owed. This runs both when a new diff
  // starts and when a line breaks the current one.
  in_diff_ = false;
  in_hunk_ = false;
  old_remaining_ = 0;
  new_remaining_ = 0;
  last_was_content_ = false;
}

std::string UnifiedDiffFilter::process_line(std::string_view line) {
  // Matching uses the line with its trailing CR/LF trimmed, but a line that passes through is
  // returned untouched, ending included.
  const std::string_view stripped = trim_trailing_blanks(line, "\r\n");
  // The loop runs at most twice. Only the hunk-mismatch branch continues, and after its reset()
  // the line reaches the !in_diff_ branch, which returns on every path.
  for (;;) {
    if (!in_diff_) {
      // A git header opens a diff with no hunk yet. The metadata lines and hunk headers that
      // follow it are then consumed by the in-diff branch further down.
      if (starts_with(stripped, "diff --git ")) {
        reset();
        in_diff_ = true;
        return {};
      }
      // A bare hunk header also opens a diff, so diffs shown without a git header are caught too.
      // For example, "@@ -1,2 +1,3 @@" expects 2 old lines and 3 new lines.
      if (const auto counts = parse_hunk_header(stripped)) {
        reset();
        in_diff_ = true;
        // A header announcing zero lines on both sides still sets in_hunk_ but has nothing to
        // consume, so the very next line ends the diff and is read again as text.
        in_hunk_ = true;
        old_remaining_ = counts->old_count;
        new_remaining_ = counts->new_count;
        return {};
      }
      return std::string(line);
    }
    if (in_hunk_) {
      // The marker belongs to the hunk but counts against neither side.
      if (stripped == kNoNewline) {
        last_was_content_ = false;
        return {};
      }
      bool consumed = false;
      // A context line uses up one line of each side, a removal only an old line, an addition only
      // a new line. A line whose side is already used up is not consumed.
      if (starts_with(stripped, " ")) {
        if (old_remaining_ > 0 && new_remaining_ > 0) {
          --old_remaining_;
          --new_remaining_;
          consumed = true;
        }
      } else if (starts_with(stripped, "-")) {
        if (old_remaining_ > 0) {
          --old_remaining_;
          consumed = true;
        }
      } else if (starts_with(stripped, "+")) {
        if (new_remaining_ > 0) {
          --new_remaining_;
          consumed = true;
        }
      }
      if (consumed) {
        last_was_content_ = true;
        // With both counts spent, the hunk is complete and the diff waits for metadata, another
        // hunk or text. For example, "@@ -1,2 +1,3 @@" is satisfied by " a", "-b", "+c", "+d".
        if (old_remaining_ == 0 && new_remaining_ == 0) in_hunk_ = false;
        return {};
      }
      // A line that does not fit the announced counts ends the diff. Examples are ordinary prose
      // or one '+' line too many. Because the line is processed again from a clean state, it may
      // itself open a new diff.
      reset();
      continue;  // the line is read again as text outside any diff
    }
    // Directly after the hunk's last content line the marker is taken here. Elsewhere it still
    // matches kMetadataPrefixes below and is dropped there.
    if (stripped == kNoNewline && last_was_content_) {
      last_was_content_ = false;
      return {};
    }
    // A new git header starts a fresh diff, discarding whatever counts were left.
    if (starts_with(stripped, "diff --git ")) {
      reset();
      in_diff_ = true;
      return {};
    }
    // A further hunk header continues the same diff without reset(), so in_diff_ stays set and the
    // new counts replace the spent ones.
    if (const auto counts = parse_hunk_header(stripped)) {
      in_hunk_ = true;
      old_remaining_ = counts->old_count;
      new_remaining_ = counts->new_count;
      last_was_content_ = false;
      return {};
    }
    if (is_metadata(stripped)) {
      last_was_content_ = false;
      return {};
    }
    // Anything else closes the diff and passes through unchanged.
    reset();
    return std::string(line);
  }
}

namespace {

// Cuts after each '\n' and keeps it; a final piece without a line feed is kept as it is. Empty
// text gives no lines, and "a\nb" gives "a\n" and "b".
std::vector<std::string> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

enum class Op { keep, remove, add };

// One step of the edit script. line points into old_lines or new_lines, so those vectors must
// outlive the edits.
struct Edit {
  Op op;
  const std::string* line;
};

// For example, (4, 1) gives "5", (4, 0) gives "4,0" and (4, 3) gives "5,3".
std::string format_range(std::size_t start, std::size_t length) {
  // Line numbers are 1-based; an empty range names the line before it.
  if (length == 1) return fmt::format("{}", start + 1);
  if (length == 0) return fmt::format("{},0", start);
  return fmt::format("{},{}", start + 1, length);
}

// A line without a line feed can only be the last line of a text. It gets a line feed followed by
// the no-newline marker on its own line.
void append_line(std::string& out, char marker, const std::string& line) {
  out += marker;
  out += line;
  if (line.empty() || line.back() != '\n') {
    out += '\n';
    out += kNoNewline;
    out += '\n';
  }
}

}  // namespace

std::string make_unified_diff(std::string_view old_text, std::string_view new_text,
                              std::string_view from_label, std::string_view to_label,
                              int context) {
  // Lines keep their endings, so "x" and "x\n" compare unequal, and a change to the final line
  // feed shows as a changed line.
  const std::vector<std::string> old_lines = split_lines_keeping_ends(old_text);
  const std::vector<std::string> new_lines = split_lines_keeping_ends(new_text);
  dtl::Diff<std::string, std::vector<std::string>> diff(old_lines, new_lines);
  diff.onHuge();
  diff.compose();

  std::vector<Edit> edits;
  std::size_t old_index = 0;
  std::size_t new_index = 0;
  // Walks dtl's edit script in step with two indices. Common lines advance both indices and are
  // taken from old_lines, deletions advance only the old index and additions only the new one. The
  // element itself is ignored because each pointer is taken by index.
  for (const auto& [element, info] : diff.getSes().getSequence()) {
    (void)element;
    if (info.type == dtl::SES_COMMON) {
      edits.push_back({Op::keep, &old_lines[old_index++]});
      ++new_index;
    } else if (info.type == dtl::SES_DELETE) {
      edits.push_back({Op::remove, &old_lines[old_index++]});
    } else {
      edits.push_back({Op::add, &new_lines[new_index++]});
    }
  }

  // Within each change, removed lines come before added ones, as every
  // unified diff shows them (dtl may list the additions first).
  for (std::size_t start = 0; start < edits.size();) {
    if (edits[start].op == Op::keep) {
      ++start;
      continue;
    }
    std::size_t stop = start;
    while (stop < edits.size() && edits[stop].op != Op::keep) ++stop;
    // stable_partition keeps the order within the removals and within the additions, so "+x -a +y
    // -b" becomes "-a -b +x +y". Line numbering stays right because neither side's own order
    // changes.
    std::stable_partition(edits.begin() + static_cast<std::ptrdiff_t>(start),
                          edits.begin() + static_cast<std::ptrdiff_t>(stop),
                          [](const Edit& edit) { return edit.op == Op::remove; });
    start = stop;
  }

  // A negative context counts as zero, which gives hunks made only of changed lines.
  const std::size_t margin = static_cast<std::size_t>(context < 0 ? 0 : context);
  std::string out;
  std::size_t position = 0;
  // Old and new line numbers at each edit position.
  std::vector<std::size_t> old_numbers{0};
  std::vector<std::size_t> new_numbers{0};
  old_numbers.reserve(edits.size() + 1);
  new_numbers.reserve(edits.size() + 1);
  for (const Edit& edit : edits) {
    // old_numbers[i] counts the old lines before edit i, so old_numbers[end] - old_numbers[begin]
    // is the old length of edits [begin, end). For keep, remove, add, keep this gives old
    // 0,1,2,2,3 and new 0,1,1,2,3.
    old_numbers.push_back(old_numbers.back() + (edit.op != Op::add ? 1 : 0));
    new_numbers.push_back(new_numbers.back() + (edit.op != Op::remove ? 1 : 0));
  }
  // position is the first edit not yet printed. Hunks therefore never overlap, and leading context
  // never reaches back into the previous hunk.
  while (position < edits.size()) {
    std::size_t first_change = position;
    while (first_change < edits.size() && edits[first_change].op == Op::keep) ++first_change;
    // No change is left. Equal texts end here with out still empty.
    if (first_change == edits.size()) break;
    // Extend the hunk while the next change lies within two context spans.
    std::size_t last_change = first_change;
    std::size_t scan = first_change;
    while (scan < edits.size()) {
      if (edits[scan].op != Op::keep) {
        last_change = scan;
        ++scan;
        continue;
      }
      std::size_t gap_end = scan;
      while (gap_end < edits.size() && edits[gap_end].op == Op::keep) ++gap_end;
      // A trailing run of kept lines never joins the hunk, and a gap longer than twice the margin
      // starts a new hunk. With margin 3, a gap of 6 kept lines joins and a gap of 7 splits.
      if (gap_end == edits.size() || gap_end - scan > 2 * margin) break;
      scan = gap_end;
    }
    // Leading context takes up to margin lines but never starts before position.
    const std::size_t begin = first_change - std::min(margin, first_change - position);
    // Trailing context takes margin lines, clipped at the last edit.
    const std::size_t end = std::min(edits.size(), last_change + 1 + margin);
    const std::size_t old_start = old_numbers[begin];
    const std::size_t new_start = new_numbers[begin];
    const std::size_t old_end = old_numbers[end];
    const std::size_t new_end = new_numbers[end];
    // The file headers are written once, before the first hunk, so texts without changes get no
    // headers either.
    if (out.empty()) out = fmt::format("--- {}\n+++ {}\n", from_label, to_label);
    out += fmt::format("@@ -{} +{} @@\n", format_range(old_start, old_end - old_start),
                       format_range(new_start, new_end - new_start));
    for (std::size_t i = begin; i < end; ++i) {
      const char marker = edits[i].op == Op::keep ? ' ' : (edits[i].op == Op::remove ? '-' : '+');
      append_line(out, marker, *edits[i].line);
    }
    // The search for the next change resumes after this hunk's trailing context.
    position = end;
  }
  return out;
}

}  // namespace opforge
