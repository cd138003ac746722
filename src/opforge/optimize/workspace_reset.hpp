#pragma once
// --reset-optimize: removes what an optimize session left in a workspace so
// the next run starts over. Harnesses, the operator and every other file stay.
#include <filesystem>

namespace opforge {

namespace fs = std::filesystem;

// Collects, then removes in this order: the `*_result.pt` files directly in
// the workspace; opt-note.md, learned_lessons.md, baseline/, .opforge/ and
// opforge-logs/ in it and `opt_<stem>.py` beside the operator; every
// `opt-round-*` directory. A link is unlinked, never followed; a missing
// path is skipped. Raises RuntimeError naming a path that cannot be removed.
void reset_optimize_workspace(const fs::path& operator_path, const fs::path& workspace);

}  // namespace opforge
