#include "opforge/cli/entry.hpp"

#include <fmt/format.h>

#include "opforge/cli/command_options.hpp"
#include "opforge/cli/help_text.hpp"
#include "opforge/cli/parser.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "opforge/eval/remote_ssh_preflight.hpp"
#include "opforge/optimize/contract.hpp"
#include "opforge/process/interrupt.hpp"
#include "opforge/skills/skill_call.hpp"

namespace opforge {
namespace {

void write_line(OutputSink& sink, std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  sink.write(line);
}

// No Python host may outlive the program, whichever way it ends.
class SkillHostShutdown {
 public:
  SkillHostShutdown() = default;
  SkillHostShutdown(const SkillHostShutdown&) = delete;
  SkillHostShutdown& operator=(const SkillHostShutdown&) = delete;
  ~SkillHostShutdown() {
    try {
      shut_down_skill_hosts();
    } catch (...) {  // NOLINT(bugprone-empty-catch): exiting anyway
    }
  }
};

}  // namespace

int dispatch_command(const ParsedArgs& args, CommandHandler handler, OutputSink& err) {
  const std::optional<std::string> remote = args.text("remote");
  const std::optional<std::string> remote_workdir = args.text("remote_workdir");
  if (remote && !remote->empty()) {
    try {
      ensure_remote_ssh_ready(*remote);
    } catch (const RuntimeError& error) {
      write_line(err, error.what());
      return 1;
    } catch (const ValueError& error) {
      write_line(err, error.what());
      return 1;
    }
  }
  // Every command, so agents and skill scripts started later inherit them.
  apply_remote_execution_env(remote, remote_workdir);
  return handler(args);
}

int run_reporting_errors(const std::function<int()>& body, OutputSink& err) {
  try {
    return body();
  } catch (const UsageError& error) {
    err.write(fmt::format("{}{}: error: {}\n", format_top_level_usage(), kProgramName, error.what()));
    return 2;
  } catch (const ParserExit& error) {
    if (*error.what() != '\0') write_line(err, error.what());
    return error.status();
  } catch (const InterruptedError& error) {
    return 128 + error.signal_number();
  } catch (const std::exception& error) {
    write_line(err, error.what());
    return 1;
  } catch (...) {
    write_line(err, "unknown error");
    return 1;
  }
}

int run_command_line(const std::vector<std::string>& args, OutputSink& out, OutputSink& err) {
  const SkillHostShutdown shutdown;
  return run_reporting_errors(
      [&]() -> int {
        // The help names these, and every command needs that part of the bundle,
        // so a broken bundle ends every command here.
        const RemoteVariableNames names{remote_target_env_name(), remote_workdir_env_name()};
        // Baselines and rounds are judged by these; a broken one would make
        // every later verdict wrong, so it stops every command up front.
        load_optimize_contracts();
        ParseOutcome outcome = parse_command_line(normalize_command_aliases(args), names);
        if (const auto* help = std::get_if<HelpRequest>(&outcome)) {
          out.write(help->text);
          return 0;
        }
        const auto& parsed = std::get<ParsedArgs>(outcome);
        return dispatch_command(parsed, handler_for(parsed.command_kind()), err);
      },
      err);
}

int run_main(int argc, char** argv) {
  install_interrupt_handlers();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run_command_line(args, standard_output(), standard_error());
}

}  // namespace opforge
