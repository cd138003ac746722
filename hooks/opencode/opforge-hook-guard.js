// Read guard and tool trace for OpenCode runs staged by opforge.
//
// OpenCode loads every module in .opencode/plugins/ of the workspace (unless
// it was started with --pure) and calls each exported function with the
// plugin context; the returned object holds the hooks:
//
//   tool.execute.before(input {tool, sessionID, callID}, output {args})
//     runs before every tool call; throwing blocks the call and the model
//     sees the error message.
//   tool.execute.after(input, output {title, output, metadata})
//     runs after it with the result.
//
// The policy lies in ../opforge-hooks/policy.json beside this file. With
// guard.enabled a read outside every allowed root, or matching a deny
// pattern, is refused with the deny message. Without a readable policy, or
// for a command nested too deep to read, every call is refused. With
// trace.enabled tool events are appended to trace.path (JSON Lines, one whole
// line per append), tagged with trace.run_id and the source "opencode_hook".
//
// Only Node/Bun built-in modules are used; the plugin package of OpenCode is
// not needed. Export nothing but the plugin: OpenCode calls every exported
// function as a plugin.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SOURCE = "opencode_hook";
// Given when the policy cannot be read: a guard without its policy refuses
// every call rather than let every call through. It is the policy's own text.
const DENY_MESSAGE =
  "This read is blocked by opforge workspace policy. Stay within the current workspace and do not inspect " +
  "protected files (staged skill implementation files under .opencode/skills/*/scripts/ or opforge-logs/ " +
  "output). Use the skill instructions and documented command interface instead.";

// Programs whose operands are files they read.
const FILE_READERS = new Set([
  "cat", "tac", "nl", "head", "tail", "more", "less", "most", "bat", "batcat", "od", "xxd",
  "hexdump", "strings", "base64", "diff", "cmp", "view", "md5sum", "sha1sum", "sha256sum",
  "wc", "sort", "uniq", "cut", "column", "iconv", "source", ".", "type", "get-content", "gc",
]);
// Programs whose first operand is a pattern or script and the rest are files.
const PATTERN_READERS = new Set(["grep", "egrep", "fgrep", "rg", "ag", "ack", "sed", "awk", "gawk", "mawk"]);
// Options whose value is the next word, so that the value is not taken for a file.
const OPTION_VALUES = {
  head: ["-n", "-c"], tail: ["-n", "-c"], cut: ["-d", "-f", "-c", "-b"], sort: ["-t", "-k", "-o"],
  iconv: ["-f", "-t"], od: ["-t", "-N", "-j", "-A"], xxd: ["-l", "-s", "-c"],
  grep: ["-A", "-B", "-C", "-m"], egrep: ["-A", "-B", "-C", "-m"], fgrep: ["-A", "-B", "-C", "-m"],
  rg: ["-A", "-B", "-C", "-m", "-g", "-t", "-T"], awk: ["-F", "-v"], gawk: ["-F", "-v"],
  mawk: ["-F", "-v"], sed: ["-l"], diff: ["-U", "-C"],
  "get-content": ["-totalcount", "-tail", "-head", "-encoding"],
};
const PATTERN_OPTIONS = new Set(["-e", "-f", "--regexp", "--expression", "--file"]);
const PREFIX_WORDS = new Set(["sudo", "command", "exec", "env", "time", "nice", "nohup", "stdbuf", "timeout"]);
// OpenCode's own tools that name a file or directory they read.
const READ_TOOLS = new Set(["read", "glob", "grep", "list", "ls", "view"]);
const EDIT_TOOLS = new Set(["write", "edit", "patch", "multiedit"]);
const SHELL_TOOLS = new Set(["bash", "shell"]);

function utcTimestamp(date = new Date()) {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

function loadPolicy() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const file = path.join(here, "..", "opforge-hooks", "policy.json");
  try {
    const policy = JSON.parse(fs.readFileSync(file, "utf8"));
    return policy && typeof policy === "object" && !Array.isArray(policy) ? policy : null;
  } catch {
    return null;
  }
}

function guardSection(policy) {
  const guard = policy.guard && typeof policy.guard === "object" ? { ...policy.guard } : {};
  for (const key of ["allow_read_roots", "deny_read_globs", "deny_message"]) {
    if (guard[key] === undefined) guard[key] = policy[key];
  }
  return guard;
}

// fnmatch as Python has it: "*" also crosses "/".
function globRegExp(pattern) {
  let source = "";
  for (let index = 0; index < pattern.length; index += 1) {
    const character = pattern[index];
    if (character === "*") {
      source += ".*";
    } else if (character === "?") {
      source += ".";
    } else if (character === "[") {
      const end = pattern.indexOf("]", index + 2);
      if (end < 0) {
        source += "\\[";
      } else {
        let body = pattern.slice(index + 1, end).replace(/\\/g, "\\\\");
        if (body.startsWith("!")) body = "^" + body.slice(1);
        source += "[" + body + "]";
        index = end;
      }
    } else {
      source += character.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
    }
  }
  return new RegExp("^" + source + "$", "s");
}

function within(file, root) {
  const trimmed = root.length > 1 ? root.replace(/\/+$/, "") : root;
  return file === trimmed || file.startsWith(trimmed === "/" ? "/" : trimmed + "/");
}

// Resolves links of the part of the path that exists.
function realPath(file) {
  let head = path.resolve(file);
  const tail = [];
  for (;;) {
    try {
      return path.join(fs.realpathSync(head), ...tail);
    } catch {
      const parent = path.dirname(head);
      if (parent === head) return path.resolve(file);
      tail.unshift(path.basename(head));
      head = parent;
    }
  }
}

const MAX_DEPTH = 8;
const MAX_GLOB_MATCHES = 4096;
const OPERATOR_CHARACTERS = ";&|()<>";
const ASSIGNMENT = /^([A-Za-z_][A-Za-z0-9_]*)=(.*)$/s;
const VARIABLE = /\$(?:([A-Za-z_][A-Za-z0-9_]*)|\{([A-Za-z_][A-Za-z0-9_]*)\})/g;
const DECLARERS = new Set(["export", "declare", "typeset", "local", "readonly"]);

// Substitutions nested deeper than the guard reads: refused, not guessed.
class TooDeep extends Error {}

// $NAME and ${NAME}: assignments made earlier in the script, then the environment.
function expandVariables(word, variables = {}) {
  return word.replace(VARIABLE, (whole, bare, braced) => {
    const name = bare || braced;
    if (Object.prototype.hasOwnProperty.call(variables, name)) return variables[name];
    return process.env[name] !== undefined ? process.env[name] : whole;
  });
}

function expandWord(word, variables = {}) {
  const text = expandVariables(word, variables);
  const home = process.env.HOME || "";
  if (text === "~") return home;
  if (text.startsWith("~/")) return path.join(home, text.slice(2));
  return text;
}

function hasMagic(text) {
  return /[*?[]/.test(text);
}

// The existing paths an absolute pattern names, one directory level at a
// time. Unlike the shell's default, "*" also matches names that begin with a
// dot: a guard must see everything a shell with dotglob could read.
function expandGlob(pattern) {
  let paths = ["/"];
  for (const part of pattern.split("/")) {
    if (!part) continue;
    const found = [];
    for (const base of paths) {
      if (hasMagic(part)) {
        let names;
        try {
          names = fs.readdirSync(base).sort();
        } catch {
          continue;
        }
        const expression = globRegExp(part);
        for (const name of names) if (expression.test(name)) found.push(path.join(base, name));
      } else {
        const candidate = path.join(base, part);
        try {
          fs.lstatSync(candidate);
          found.push(candidate);
        } catch {
          // not there: the pattern names nothing below it
        }
      }
    }
    paths = found.slice(0, MAX_GLOB_MATCHES);
  }
  return paths;
}

// Absolute, link-resolved paths a written path stands for (globs expanded).
function resolveCandidates(raw, directory) {
  const text = expandWord(String(raw));
  if (!text || text.startsWith("/dev/")) return [];
  const absolute = path.resolve(directory, text);
  if (hasMagic(text)) {
    const matches = expandGlob(absolute);
    if (matches.length) return matches.map(realPath);
  }
  return [realPath(absolute)];
}

function deniedRead(file, guard) {
  const roots = (guard.allow_read_roots || []).filter(Boolean).map(String);
  const patterns = (guard.deny_read_globs || []).filter(Boolean).map(String);
  for (const pattern of patterns) {
    const expression = globRegExp(pattern);
    if (expression.test(file) || expression.test(file + "/")) return true;
  }
  return roots.length > 0 && !roots.some((root) => within(file, root));
}

// Index just past the substitution ($(...), <(...), >(...) or backticks)
// that opens at `start`.
function substitutionEnd(script, start) {
  if (script[start] === "`") {
    let index = start + 1;
    while (index < script.length && script[index] !== "`") index += script[index] === "\\" ? 2 : 1;
    return Math.min(index + 1, script.length);
  }
  let depth = 1;
  let quote = "";
  for (let index = start + 2; index < script.length; index += 1) {
    const character = script[index];
    if (quote === "'") {
      if (character === "'") quote = "";
    } else if (character === "\\") {
      index += 1;
    } else if (quote === '"') {
      if (character === '"') quote = "";
    } else if (character === "'" || character === '"') {
      quote = character;
    } else if (character === "(") {
      depth += 1;
    } else if (character === ")") {
      depth -= 1;
      if (depth === 0) return index + 1;
    }
  }
  return script.length;
}

// ["word", text] with quotes removed, ["op", text] for runs of operator
// characters, and ["subst", inner script] for each command or process
// substitution, which leaves nothing in the word it stands in.
function shellTokens(script) {
  const tokens = [];
  let current = "";
  let started = false;
  let quote = "";
  for (let index = 0; index < script.length; index += 1) {
    const character = script[index];
    if (quote === "'") {
      if (character === "'") quote = "";
      else current += character;
      continue;
    }
    if (character === "`" || ("$<>".includes(character) && script[index + 1] === "(")) {
      const end = substitutionEnd(script, index);
      tokens.push(["subst", script.slice(index + (character === "`" ? 1 : 2), end - 1)]);
      started = true;
      index = end - 1;
      continue;
    }
    if (quote === '"') {
      if (character === '"') {
        quote = "";
      } else if (character === "\\" && index + 1 < script.length) {
        current += script[++index];
      } else {
        current += character;
      }
      continue;
    }
    if (character === "'" || character === '"') {
      quote = character;
      started = true;
    } else if (character === "\\" && index + 1 < script.length) {
      current += script[++index];
      started = true;
    } else if (/\s/.test(character) || OPERATOR_CHARACTERS.includes(character)) {
      if (started) tokens.push(["word", current]);
      current = "";
      started = false;
      if (character === "\n") {
        tokens.push(["op", ";"]);
      } else if (OPERATOR_CHARACTERS.includes(character)) {
        let run = character;
        while ("&|<>".includes(character) && script[index + run.length] === character) run += character;
        tokens.push(["op", run]);
        index += run.length - 1;
      }
    } else if (character === "#" && !started) {
      while (index + 1 < script.length && script[index + 1] !== "\n") index += 1;
    } else {
      current += character;
      started = true;
    }
  }
  if (started) tokens.push(["word", current]);
  return tokens;
}

const REDIRECTIONS = new Set(["<", ">", ">>", "<<", "<<<"]);

function splitCommands(tokens) {
  const commands = [[]];
  for (const token of tokens) {
    if (token[0] === "op" && !REDIRECTIONS.has(token[1])) commands.push([]);
    else commands[commands.length - 1].push(token);
  }
  return commands.filter((command) => command.length);
}

// [path, directory it is relative to] for every file the script reads,
// variables expanded; substitutions are read as scripts of their own.
function readPathsOfScript(script, cwd, depth = 0, inherited = {}) {
  if (depth > MAX_DEPTH) throw new TooDeep(script);
  const variables = { ...inherited };
  const found = [];
  let directory = cwd;
  for (const command of splitCommands(shellTokens(script))) {
    for (const [kind, inner] of command) {
      if (kind === "subst") found.push(...readPathsOfScript(inner, directory, depth + 1, variables));
    }
    const words = command.filter(([kind]) => kind !== "subst")
      .map(([kind, text]) => [kind, kind === "word" ? expandWord(text, variables) : text]);
    // Redirections: "< file" reads, "> file" writes, "<< word" is a here-document.
    let operands = [];
    for (let index = 0; index < words.length; index += 1) {
      const [kind, word] = words[index];
      if (kind === "op") {
        if (word === "<" && index + 1 < words.length && words[index + 1][0] === "word") {
          found.push([words[index + 1][1], directory]);
        }
        index += 1;
      } else {
        operands.push(word);
      }
    }
    const declared = operands.length > 0 && DECLARERS.has(operands[0]);
    if (declared) operands = operands.slice(1);
    const assignments = operands.map((operand) => ASSIGNMENT.exec(operand));
    if (operands.length && assignments.every(Boolean)) {
      for (const match of assignments) variables[match[1]] = match[2];
      continue;
    }
    if (declared) continue;
    while (operands.length && (ASSIGNMENT.test(operands[0]) || PREFIX_WORDS.has(path.basename(operands[0])))) {
      operands = operands.slice(1);
    }
    if (!operands.length) continue;
    const program = path.basename(operands[0]).toLowerCase();
    const args = operands.slice(1);
    if (program === "cd") {
      directory = path.resolve(directory, args.length ? args[0] : expandWord("~"));
      continue;
    }
    if (["bash", "sh", "zsh"].includes(program)) {
      const flag = args.findIndex((arg) => arg === "-c" || arg === "-lc");
      if (flag >= 0 && flag + 1 < args.length) {
        found.push(...readPathsOfScript(args[flag + 1], directory, depth + 1, variables));
      }
      continue;
    }
    if (!FILE_READERS.has(program) && !PATTERN_READERS.has(program)) continue;
    const patternGiven = args.some((arg) => PATTERN_OPTIONS.has(arg) || arg.startsWith("--regexp=") || arg.startsWith("--file="));
    const takesValue = OPTION_VALUES[program] || [];
    let positional = [];
    for (let index = 0; index < args.length; index += 1) {
      const arg = args[index];
      if (arg.startsWith("-") && arg !== "-") {
        // "-e PATTERN" carries the pattern; "-f FILE" names a file that is read.
        if (takesValue.includes(arg) || takesValue.includes(arg.toLowerCase()) || ["-e", "--regexp", "--expression"].includes(arg)) index += 1;
        continue;
      }
      positional.push(arg);
    }
    if (PATTERN_READERS.has(program) && !patternGiven) positional = positional.slice(1);
    for (const arg of positional) if (arg !== "-") found.push([arg, directory]);
  }
  return found;
}

function toolReadPaths(tool, args, cwd) {
  const name = String(tool || "").toLowerCase();
  if (!args || typeof args !== "object") return [];
  if (SHELL_TOOLS.has(name)) {
    const command = typeof args.command === "string" ? args.command : "";
    const directory = typeof args.workdir === "string" && args.workdir ? path.resolve(cwd, args.workdir) : cwd;
    return readPathsOfScript(command, directory);
  }
  if (!READ_TOOLS.has(name)) return [];
  const paths = [];
  for (const key of ["filePath", "file_path", "path"]) {
    if (typeof args[key] === "string" && args[key]) paths.push([args[key], cwd]);
  }
  return paths;
}

function displayPath(file, workspaceRoot) {
  if (workspaceRoot && within(file, workspaceRoot)) return path.relative(workspaceRoot, file) || ".";
  return file;
}

function appendEvent(tracePath, event) {
  if (!event.timestamp) event.timestamp = utcTimestamp();
  const line = Buffer.from(JSON.stringify(event) + "\n", "utf8");
  fs.mkdirSync(path.dirname(tracePath), { recursive: true });
  const descriptor = fs.openSync(tracePath, "a", 0o644);
  try {
    const written = fs.writeSync(descriptor, line);
    // A short write would glue the rest onto another writer's line.
    if (written > 0 && written < line.length) fs.writeSync(descriptor, "\n");
  } finally {
    fs.closeSync(descriptor);
  }
}

function summaryOf(text) {
  const line = String(text).replace(/[\r\n]+/g, " ");
  return line.length <= 200 ? line : line.slice(0, 200) + "\n<truncated>";
}

function editKind(display) {
  const lowered = display.toLowerCase();
  const name = lowered.split("/").pop();
  if (("/" + lowered).includes("/opt-round-")) return "round_artifact";
  if (name.startsWith("test_") || name.startsWith("differential_test_")) return "test_harness";
  if (name.startsWith("bench_")) return "bench_harness";
  if (/\.(md|txt)$/.test(name)) return "documentation";
  if (/\.(json|ya?ml|toml)$/.test(name)) return "metadata";
  if (name.endsWith(".py")) return "operator";
  return "unknown";
}

function remoteHost(command) {
  const words = command.split(/\s+/);
  for (let index = 0; index < words.length - 1; index += 1) {
    if (words[index].replace(/\\/g, "/").split("/").pop() === "ssh") return words[index + 1];
  }
  return null;
}

// The kind of a shell command, by the same rules as the Codex trace hook.
function commandKind(command) {
  const lowered = command.toLowerCase();
  if (lowered.includes("compare-perf")) return "compare_perf";
  if (lowered.includes("compare-result")) return "compare_result";
  if (lowered.includes("check-baseline")) return "check_baseline";
  if (lowered.includes("check-round")) return "check_round";
  if (["run-test", "pytest", "differential_test_"].some((word) => lowered.includes(word))) return "correctness_test";
  if (lowered.includes("run-bench") || lowered.includes("bench_")) {
    const remote = lowered.includes("ssh") || lowered.includes("scp") || command.includes("@");
    return remote ? "remote_bench" : "benchmark";
  }
  if (lowered.includes("msprof") || lowered.includes("profile export")) return "profile";
  return remoteHost(command) ? "remote_command" : "local_command";
}

function outcome(output) {
  const metadata = output && typeof output.metadata === "object" && output.metadata ? output.metadata : {};
  for (const key of ["exit", "exitCode", "exit_code"]) {
    if (Number.isInteger(metadata[key])) return [metadata[key] === 0 ? "ok" : "error", metadata[key]];
  }
  if (metadata.error || metadata.isError === true) return ["error", null];
  return ["ok", null];
}

export const OpforgeHookGuard = async (context = {}) => {
  const policy = loadPolicy();
  if (!policy) {
    return {
      "tool.execute.before": async () => {
        throw new Error(DENY_MESSAGE);
      },
    };
  }
  const guard = guardSection(policy);
  const trace = policy.trace && typeof policy.trace === "object" ? policy.trace : {};
  const tracePath = trace.enabled && trace.path ? String(trace.path) : "";
  const runId = String(trace.run_id || "");
  const workspaceRoot = String(policy.workspace_root || "");
  const cwd = workspaceRoot || context.directory || process.cwd();
  const started = new Map();

  const record = (event) => {
    if (!tracePath) return;
    try {
      appendEvent(tracePath, { schema_version: 1, ...event, source: SOURCE, run_id: runId });
    } catch {
      // A trace that cannot be written must not stop the agent's tools.
    }
  };

  return {
    "tool.execute.before": async (input, output) => {
      const tool = String(input?.tool || "unknown");
      const callId = String(input?.callID || "");
      const args = output?.args;
      const now = new Date();
      started.set(callId, { time: now, args });
      record({
        type: "tool_call", phase: "start", tool, tool_use_id: callId,
        tool_input: args && typeof args === "object" ? args : {}, start_time: utcTimestamp(now),
        status: "started", summary: summaryOf(args?.command ?? args?.filePath ?? tool), confidence: "high",
      });
      if (!guard.enabled) return;
      const denyMessage = String(guard.deny_message || DENY_MESSAGE);
      let reads;
      try {
        reads = toolReadPaths(tool, args, cwd);
      } catch (error) {
        if (error instanceof TooDeep) throw new Error(denyMessage);
        throw error;
      }
      const blocked = [];
      for (const [raw, directory] of reads) {
        for (const file of resolveCandidates(raw, directory)) {
          if (deniedRead(file, guard) && !blocked.includes(file)) blocked.push(file);
        }
      }
      if (!blocked.length) return;
      const stamp = utcTimestamp(now);
      for (const file of blocked) {
        const display = displayPath(file, workspaceRoot);
        record({
          type: "file_access", phase: "instant", tool_use_id: callId, tool, action: "read",
          path: display, start_time: stamp, end_time: stamp, status: "denied",
          summary: `read of ${display} denied by workspace policy`, confidence: "high",
        });
      }
      started.delete(callId);
      throw new Error(denyMessage);
    },

    "tool.execute.after": async (input, output) => {
      if (!tracePath) return;
      const tool = String(input?.tool || "unknown");
      const callId = String(input?.callID || "");
      const end = new Date();
      const before = started.get(callId);
      started.delete(callId);
      const start = before ? before.time : end;
      const args = (before && before.args) || input?.args || {};
      const [status, returnCode] = outcome(output);
      const timing = {
        start_time: utcTimestamp(start), end_time: utcTimestamp(end),
        duration_ms: Math.max(0, end.getTime() - start.getTime()), duration_source: "hook_clock_join",
      };
      record({
        type: "tool_call", phase: "end", tool, tool_use_id: callId, ...timing, status,
        return_code: returnCode, summary: summaryOf(output?.title || tool), confidence: "high",
      });
      const name = tool.toLowerCase();
      if (SHELL_TOOLS.has(name) && typeof args.command === "string") {
        record({
          type: "command", phase: "end", tool_use_id: callId, command: args.command,
          raw_command: args.command, shell: "bash", command_kind: commandKind(args.command),
          remote: remoteHost(args.command),
          ...timing, return_code: returnCode, status,
          stdout_excerpt: String(output?.output ?? "").slice(0, 2000), confidence: "high",
        });
      } else if (EDIT_TOOLS.has(name) && typeof args.filePath === "string") {
        const display = displayPath(realPath(path.resolve(cwd, args.filePath)), workspaceRoot);
        record({
          type: "edit", phase: "end", tool_use_id: callId, path: display, edit_kind: editKind(display),
          change_kind: name === "write" ? "add" : "update", ...timing, status, confidence: "high",
        });
      } else if (name === "read" && typeof args.filePath === "string") {
        const display = displayPath(realPath(path.resolve(cwd, args.filePath)), workspaceRoot);
        record({
          type: "file_access", phase: "end", tool_use_id: callId, action: "read", path: display,
          ...timing, status, confidence: "high",
        });
      }
    },
  };
};
