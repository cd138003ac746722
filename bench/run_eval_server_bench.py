#!/usr/bin/env python3
"""The run-eval MCP server under load: the real `opforge run-eval-mcp-server`
with a run-command child that only sleeps on cue (run_eval_bench_interpreter.cpp,
compiled with c++ into the scratch folder; --shell-interpreter uses the shell
script instead, whose own start-up adds about 12 ms to every child).

  overhead    a call whose child exits at once, against the same child started
              directly: median of N each (target: overhead <= 5 ms)
  parallel    64 non-leasing calls of a child sleeping 0.5 s at once, against
              64 direct runs in parallel (target: wall <= 1.1x)
  leasing     64 leasing calls of 0.2 s on 2 devices at once, against the
              ideal ceil(64/2) x 0.2 s (target: within 5 %)
  fairness    16 clients calling back to back on 2 devices for S seconds
              (target: completed calls per client max/min <= 1.25)

usage: python3 bench/run_eval_server_bench.py [BUILD_DIR] [--runs N] [--fairness-seconds S]
                                             [--shell-interpreter]
"""

import argparse
import http.client
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    def __init__(self, opforge, root, interpreter):
        self.interpreter = interpreter
        self.workspace = os.path.join(root, "ws")
        app = os.path.join(root, "app")
        scripts = os.path.join(app, "skills", "triton-npu-run-eval", "scripts")
        # opforge reads settings through the bundle's scripts at start-up.
        for folder in ("skills", "libexec", "hooks"):
            shutil.copytree(os.path.join(HERE, "..", folder), os.path.join(app, folder))
        os.makedirs(self.workspace)
        self.script = os.path.join(scripts, "run-command.py")
        with open(self.script, "w", encoding="utf-8") as handle:
            handle.write("# answered by the benchmark's interpreter\n")
        env = dict(os.environ, OPFORGE_APP_ROOT=app, OPFORGE_PYTHON=interpreter,
                   OPFORGE_BATCH_NPU_DEVICES="0-1")
        self.process = subprocess.Popen([opforge, "run-eval-mcp-server", "--port", "0"], env=env,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.match(r"Run-eval MCP server listening at http://127\.0\.0\.1:(\d+)/mcp", line)
        if not found:
            raise SystemExit(f"the server did not start: {line!r}")
        self.port = int(found.group(1))
        self.env = env

    def direct_argv(self, subcommand, *arguments):
        return [self.interpreter, self.script, subcommand, *arguments]

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=10)


class McpClient:
    """One keep-alive connection and session, JSON answers."""

    def __init__(self, server):
        self.server = server
        self.connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
        self.target = "/mcp?workspace=" + server.workspace
        self.session = None
        self.next_id = 0
        answer = self.post("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                          "clientInfo": {"name": "bench", "version": "1"}})
        assert "result" in answer, answer

    def post(self, method, params):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        self.connection.request("POST", self.target, body, headers)
        response = self.connection.getresponse()
        self.session = response.getheader("Mcp-Session-Id") or self.session
        return json.loads(response.read())

    def call(self, tool, arguments):
        answer = self.post("tools/call", {"name": tool, "arguments": arguments})
        result = answer["result"]
        if result.get("isError") or result["structuredContent"]["return_code"] != 0:
            raise RuntimeError(f"call failed: {answer}")
        return result

    def close(self):
        self.connection.close()


def run_direct(server, argv):
    subprocess.run(argv, cwd=server.workspace, env=server.env, stdout=subprocess.DEVNULL, check=True)


def in_parallel(count, work):
    """Runs work(i) on `count` threads released together; -> wall seconds."""
    barrier = threading.Barrier(count + 1)
    failures = []

    def run(i):
        barrier.wait()
        try:
            work(i)
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    barrier.wait()
    started = time.perf_counter()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return time.perf_counter() - started


def decile(samples):
    return sorted(samples)[len(samples) // 10]


def overhead(server, runs):
    client = McpClient(server)
    arguments = {"baseline": "a.json", "compare": "b.json"}
    argv = server.direct_argv("compare-perf", "--baseline", "a.json", "--compare", "b.json")
    via, direct = [], []
    for _ in range(runs + 5):  # interleaved, so drift in load hits both alike
        started = time.perf_counter()
        client.call("compare-perf", arguments)
        via.append(time.perf_counter() - started)
        started = time.perf_counter()
        run_direct(server, argv)
        direct.append(time.perf_counter() - started)
    client.close()
    via_ms, direct_ms = statistics.median(via[5:]) * 1000, statistics.median(direct[5:]) * 1000
    # The lower decile as well: on a busy machine the median carries the
    # scheduler's delays, which hit the server's threads and the child alike.
    via_low, direct_low = decile(via[5:]) * 1000, decile(direct[5:]) * 1000
    print(f"overhead: median call {via_ms:.2f} ms, direct {direct_ms:.2f} ms, "
          f"overhead {via_ms - direct_ms:.2f} ms (target <= 5 ms); lower decile call {via_low:.2f} ms, "
          f"direct {direct_low:.2f} ms, overhead {via_low - direct_low:.2f} ms")


def calls_at_once(server, count, tool, arguments_for):
    """`count` clients, each connected first, call together; -> wall seconds."""
    clients = [McpClient(server) for _ in range(count)]
    wall = in_parallel(count, lambda i: clients[i].call(tool, arguments_for(i)))
    for client in clients:
        client.close()
    return wall


def parallel(server):
    via = calls_at_once(server, 64, "compare-perf", lambda i: {"baseline": "sleep=0.5", "compare": f"b{i}.json"})
    argv = server.direct_argv("compare-perf", "--baseline", "sleep=0.5", "--compare", "b.json")
    direct = in_parallel(64, lambda i: run_direct(server, argv))
    print(f"parallel: 64 calls of 0.5 s {via:.3f} s, 64 direct runs {direct:.3f} s, "
          f"ratio {via / direct:.3f} (target <= 1.1)")


def leasing(server):
    wall = calls_at_once(server, 64, "run-bench", lambda i: {"bench_file": "sleep=0.2", "operator_file": f"op{i}.py"})
    ideal = math.ceil(64 / 2) * 0.2
    # The floor on this machine: the same 64 children run directly, two at a time.
    argv = server.direct_argv("run-bench", "--bench-file", "sleep=0.2", "--operator-file", "o.py")
    remaining = list(range(64))
    lock = threading.Lock()

    def slot(_):
        while True:
            with lock:
                if not remaining:
                    return
                remaining.pop()
            run_direct(server, argv)

    direct = in_parallel(2, slot)
    print(f"leasing: 64 calls of 0.2 s on 2 devices {wall:.3f} s, ideal {ideal:.1f} s, "
          f"{(wall / ideal - 1) * 100:+.1f} % (target within 5 %); the same children run directly "
          f"two at a time {direct:.3f} s ({(direct / ideal - 1) * 100:+.1f} %)")


def fairness(server, seconds):
    clients = [McpClient(server) for _ in range(16)]
    done = [0] * 16
    stop_at = time.perf_counter() + seconds

    def client_loop(i):
        while time.perf_counter() < stop_at:
            clients[i].call("run-bench", {"bench_file": "sleep=0.2", "operator_file": f"fair{i}.py"})
            done[i] += 1

    in_parallel(16, client_loop)
    for client in clients:
        client.close()
    print(f"fairness: {seconds:g} s, 16 clients, 2 devices, calls of 0.2 s: completed per client "
          f"min {min(done)} max {max(done)} total {sum(done)}, max/min {max(done) / min(done):.3f} "
          f"(target <= 1.25)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--fairness-seconds", type=float, default=60)
    parser.add_argument("--shell-interpreter", action="store_true")
    args = parser.parse_args()
    opforge = os.path.join(args.build_dir, "opforge")
    root = tempfile.mkdtemp(prefix="opforge-mcp-bench-")
    server = None
    try:
        interpreter = os.path.join(HERE, "run_eval_bench_interpreter.sh")
        if not args.shell_interpreter:
            interpreter = os.path.join(root, "run_eval_bench_interpreter")
            subprocess.run(["c++", "-std=c++20", "-O2", "-o", interpreter,
                            os.path.join(HERE, "run_eval_bench_interpreter.cpp")], check=True)
        server = Server(opforge, root, interpreter)
        print(f"load average before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        overhead(server, args.runs)
        parallel(server)
        leasing(server)
        fairness(server, args.fairness_seconds)
        print(f"load average after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    finally:
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
