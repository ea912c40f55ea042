#!/usr/bin/env python3
"""The mail-check benchmark: the program's own check beside Python's poplib and a minimal C
client, against a private Dovecot POP3 server on loopback.

    python3 bench/run_bench.py            # the whole benchmark (builds in Release first)
    python3 bench/run_bench.py --smoke    # 50 messages, 1 run: does the benchmark still work

Steps: build the bench programs in Release (unless --no-build), start kelvadon_bench_server
(Dovecot with one mailbox per size of generated messages and one mailbox holding a single big
message), then for every mailbox size run each client once to warm up and --runs times
measured, the clients taking turns in each round. Each run is a fresh process that times
its own dialogue (connect to QUIT); the table gives the median of the runs.

The clients run on one core and the server on the others (--no-pin leaves the placement to
the scheduler): a lock-step dialogue measures round-trip latency, and a server woken on the
core where the client is still busy makes the figures jump from run to run.

Also measured, in the same rounds: the pipelined form of the C client (RFC 2449: the TOP
commands sent PIPE_WINDOW ahead of the reply being read), the limit of any client on this
machine and server; the program's second check of the same mailbox (the check after an
untimed one in the same process, which fetches no header it already has), and its second
check after NEW_COUNT messages arrived between the two (the benchmark server adds them once
the first check has ended and removes them after the second), beside the C client that asks
only what a second check of a known mailbox asks (UIDL and LIST), its floor on this server.

Also measured: the same check of the program with 50 active rules that match no message
(so LIST runs and every rule is tried on every message), beside the plain check in the
same rounds, with the rule pass at the end of that check timed inside it; the largest gap
between ticks of a 10 ms timer in the program during each check, the program's resident set
before the check and at its peak with the messages listed, and the time to read one big
message whole (RETR; the program into its temporary file, the C client into a file).

With --messages N, one more mailbox of N messages is checked in fewer rounds (--messages-runs)
by the program (full and second check) and the two C clients only, for the timer gaps, the
peak resident set and its growth per message at that size.

Also measured, without a server: the main window's message list at LIST_MESSAGES messages
(or --messages N when given) by kelvadon_list_bench: filling it, a sort by date, a filter
typed and emptied, deleting 100 selected lines and emptying it, each with the largest gap
of a 10 ms timer around it, and the list's own heap per message.

Also measured, not in --smoke: ACCOUNTS accounts of ACCOUNT_MESSAGES messages checked at once
by kelvadon_accounts_bench (one process, its own Dovecot, one session per account on one
thread) against the slowest of them checked alone, the same with a silent account beside
them, and the pipelined C client's rounds on the same server as the floor.

Exit status: 0 when every run finished (targets that were missed are reported, not fatal;
--check-targets makes them fatal), 1 on a failed run, 77 when Dovecot is not installed
(and KELVADON_REQUIRE_SERVERS is not 1).
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PASSWORD = "bench"
HOST = "127.0.0.1"
# A hung client must not hang the benchmark; a 10,000-message check takes about a second.
RUN_TIMEOUT_S = 300

# Targets for the largest mailbox (see README). The benchmark's Dovecot offers PIPELINING,
# so a client that uses it may beat the lock-step C floor; the pipelined C client is the limit.
TARGET_C_RATIO = 0.40
TARGET_GAP_MS = 20.0
TARGET_RSS_MB = 80.0
TARGET_RETR_RATIO = 1.5
# With --messages: the largest timer gap, and the growth of the resident set per listed
# message (peak while listed less the resident set before the check).
TARGET_GAP_MS_MESSAGES = 30.0
TARGET_RSS_PER_MESSAGE_KB = 1.0
# The message list without a server (kelvadon_list_bench): its size unless --messages gives
# one, and each operation's wall time, the largest 10 ms timer gap around it and the list's
# heap per message.
LIST_MESSAGES = 100000
LIST_RUNS = 3
TARGET_LIST_OP_MS = 50.0
TARGET_LIST_GAP_MS = 30.0
TARGET_LIST_BYTES = 300.0
# Commands the pipelined C client keeps outstanding.
PIPE_WINDOW = 32
# The check with this many active rules that match no message (LIST and the rule pass): the
# rule pass at its end, timed inside the check, at most this fraction of that check.
RULE_COUNT = 50
TARGET_RULE_PASS = 0.02
# The second check of an unchanged mailbox, and one after NEW_COUNT new messages, against a
# first (full) check in the same rounds: at most these fractions of its time.
NEW_COUNT = 100
TARGET_RECHECK = 0.06
TARGET_RECHECK_NEW = 0.20
# Several accounts checked at once (kelvadon_accounts_bench, its own Dovecot): that many
# accounts of that many messages; the at-once round at most TARGET_ACCOUNTS_RATIO times the
# slowest account checked alone, the round with a silent account beside them at most
# TARGET_SILENT_RATIO times the round without, the largest timer gap under TARGET_GAP_MS_MESSAGES.
ACCOUNTS = 10
ACCOUNT_MESSAGES = 1000
TARGET_ACCOUNTS_RATIO = 1.3
TARGET_SILENT_RATIO = 1.1


def fail(message, code=1):
    print("run_bench: " + message, file=sys.stderr)
    sys.exit(code)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"),
                   help="CMake build folder (default: build-bench in the repository)")
    p.add_argument("--no-build", action="store_true", help="use the programs already built")
    p.add_argument("--sizes", default="1000,10000", help="mailbox sizes, comma-separated")
    p.add_argument("--runs", type=int, default=7,
                   help="measured runs per client and size (at least 5 for the figures)")
    p.add_argument("--warmup", type=int, default=1, help="unmeasured runs before them")
    p.add_argument("--big-mib", type=int, default=10, help="size of the RETR message in MiB")
    p.add_argument("--messages", type=int, default=0,
                   help="also check one mailbox of this many messages (e.g. 100000) in fewer "
                        "rounds: the program and the C clients, for gaps and memory")
    p.add_argument("--messages-runs", type=int, default=3,
                   help="measured runs for --messages (after one warm-up)")
    p.add_argument("--smoke", action="store_true",
                   help="quick check that the benchmark works: 50 messages, 1 run, 1 MiB RETR")
    p.add_argument("--no-pin", action="store_true",
                   help="let the scheduler place the clients and the server freely")
    p.add_argument("--json", help="also write all results to this file")
    p.add_argument("--check-targets", action="store_true",
                   help="exit 2 when a target is missed")
    a = p.parse_args()
    if a.smoke:
        a.sizes, a.runs, a.warmup, a.big_mib = "50", 1, 0, 1
        a.messages, a.messages_runs = 60, 1
    a.messages_warmup = 0 if a.smoke else 1
    a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    if not a.sizes or min(a.sizes) < 1 or a.runs < 1 or a.warmup < 0 or a.big_mib < 1:
        fail("bad --sizes, --runs, --warmup or --big-mib")
    if a.messages < 0 or a.messages_runs < 1 or a.messages in a.sizes:
        fail("bad --messages or --messages-runs (a size of its own, not one of --sizes)")
    return a


def build(build_dir):
    configure = ["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    cache = open(os.path.join(build_dir, "CMakeCache.txt")).read()
    if "CMAKE_BUILD_TYPE:STRING=Release" not in cache:
        print("run_bench: warning: %s is not a Release build" % build_dir, file=sys.stderr)
    subprocess.run(["cmake", "--build", build_dir, "--target", "c_floor_client",
                    "kelvadon_check_bench", "kelvadon_list_bench", "kelvadon_bench_server",
                    "kelvadon_accounts_bench"],
                   check=True,
                   stdout=subprocess.DEVNULL)


def cpu_sets(pin):
    """The cores for the clients and for the server, or (None, None) to leave them free.

    A lock-step dialogue measures the latency of each round trip. Left free, the scheduler
    now and then wakes the server on the core where the client is still busy, and the two
    take turns on it; how often that happens differs from run to run. A server on a remote
    host never competes with the client, so the client gets one core of its own and the
    server (Dovecot and every process it starts) the others."""
    if not pin or not hasattr(os, "sched_getaffinity"):
        return None, None
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        return None, None
    return {cores[-1]}, set(cores[:-1])


def pinned_to(cores):
    if not cores:
        return None
    return lambda: os.sched_setaffinity(0, cores)


def run_json(cmd, env=None, cores=None):
    """Runs one client and returns the JSON objects it printed, one per line."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=env, timeout=RUN_TIMEOUT_S, preexec_fn=pinned_to(cores))
    if r.returncode != 0:
        fail("%s failed (exit %d):\n%s" % (" ".join(cmd), r.returncode, r.stderr[-3000:]))
    results = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
    if not results:
        fail("%s printed no result:\n%s" % (" ".join(cmd), r.stdout[-2000:]))
    return results


class Server:
    """kelvadon_bench_server as a child; it stops Dovecot when its standard input closes."""

    def __init__(self, program, sizes, big_mib, cores):
        cmd = [program]
        for n in sizes:
            cmd += ["--mailbox", "m%d:%d" % (n, n)]
        cmd += ["--big", "big:%d" % big_mib, "--password", PASSWORD]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, preexec_fn=pinned_to(cores))
        line = self.proc.stdout.readline()
        if not line:
            code = self.proc.wait()
            if code == 77:
                if os.environ.get("KELVADON_REQUIRE_SERVERS") == "1":
                    fail("Dovecot is not installed, and KELVADON_REQUIRE_SERVERS=1")
                fail("Dovecot is not installed (scripts/setup.sh installs it); skipped", 77)
            fail("the benchmark's mail server did not start (exit %d)" % code)
        self.port = json.loads(line)["port"]

    def command(self, line):
        """Sends one command (add or drop) and waits for its answer."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer.startswith("{"):
            fail("the benchmark's mail server did not carry out: " + line)
        return json.loads(answer)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_with_arrivals(cmd, env, cores, server, user, count):
    """Runs a --recheck --wait client: `count` messages arrive for `user` between its
    untimed and its timed check, and go again after it."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env,
                         preexec_fn=pinned_to(cores))
    ready = p.stdout.readline()
    if not ready.startswith("{"):
        p.kill()
        fail("%s did not get ready:\n%s" % (" ".join(cmd), p.communicate()[1][-3000:]))
    server.command("add %s %d" % (user, count))
    try:
        out, err = p.communicate("go\n", timeout=RUN_TIMEOUT_S)
    finally:
        server.command("drop %s %d" % (user, count))
    if p.returncode != 0:
        fail("%s failed (exit %d):\n%s" % (" ".join(cmd), p.returncode, err[-3000:]))
    results = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    if not results:
        fail("%s printed no result" % " ".join(cmd))
    return results


def median(values):
    return statistics.median(values) if values else None


def summarise(results):
    keys = set().union(*(r.keys() for r in results))
    out = {}
    for k in keys:
        values = [r[k] for r in results if isinstance(r.get(k), (int, float))
                  and not isinstance(r.get(k), bool)]
        if values:
            out[k] = median(values)
            out[k + "_max"] = max(values)
    return out


def main():
    a = parse_args()
    build_dir = os.path.abspath(a.build_dir)
    if not a.no_build:
        build(build_dir)
    bindir = os.path.join(build_dir, "bench")
    programs = {name: os.path.join(bindir, name)
                for name in ("c_floor_client", "kelvadon_check_bench", "kelvadon_list_bench",
                             "kelvadon_bench_server")
                + (() if a.smoke else ("kelvadon_accounts_bench",))}
    for path in programs.values():
        if not os.access(path, os.X_OK):
            fail("%s is missing; build the bench first (or leave out --no-build)" % path)
    python = sys.executable or "python3"
    env = dict(os.environ)
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    scratch = tempfile.mkdtemp(prefix="kelvadon-bench-")
    if not env.get("XDG_RUNTIME_DIR"):
        # Qt wants a private runtime folder; a run without a desktop session has none.
        env["XDG_RUNTIME_DIR"] = os.path.join(scratch, "runtime")
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)

    print("Preparing the mailboxes (%s messages, one of %d MiB)..."
          % (", ".join(str(n) for n in a.sizes), a.big_mib), flush=True)
    client_cores, server_cores = cpu_sets(not a.no_pin)
    all_sizes = a.sizes + ([a.messages] if a.messages else [])
    try:
        server = Server(programs["kelvadon_bench_server"], all_sizes, a.big_mib, server_cores)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    try:
        results = {}
        for n in all_sizes:
            user = "m%d" % n
            large = n not in a.sizes
            clients = {
                "kelvadon": [programs["kelvadon_check_bench"], "--host", HOST, "--port",
                             str(server.port), "--user", user, "--password", PASSWORD,
                             "--expect", str(n)],
                "kelvadon_rules": [programs["kelvadon_check_bench"], "--host", HOST, "--port",
                                   str(server.port), "--user", user, "--password", PASSWORD,
                                   "--expect", str(n), "--rules", str(RULE_COUNT)],
                "c": [programs["c_floor_client"], HOST, str(server.port), user, PASSWORD,
                      "check"],
                "c_pipelined": [programs["c_floor_client"], HOST, str(server.port), user,
                                PASSWORD, "pipeline", str(PIPE_WINDOW)],
                "c_ids": [programs["c_floor_client"], HOST, str(server.port), user, PASSWORD,
                          "ids"],
                "poplib": [python, os.path.join(HERE, "poplib_check.py"), HOST,
                           str(server.port), user, PASSWORD],
            }
            clients["kelvadon_recheck"] = clients["kelvadon"] + ["--recheck"]
            if large:
                # Only what this size is measured for; poplib alone would take minutes.
                del clients["kelvadon_rules"], clients["poplib"]
            arrivals = NEW_COUNT if not a.smoke else 10
            new_cmd = [programs["kelvadon_check_bench"], "--host", HOST, "--port",
                       str(server.port), "--user", user, "--password", PASSWORD,
                       "--expect", str(n + arrivals), "--recheck", "--wait"]
            runs = {name: [] for name in list(clients) + ([] if large else ["kelvadon_new"])}
            warmup, measured = (a.messages_warmup, a.messages_runs) if large \
                else (a.warmup, a.runs)
            for round_ in range(warmup + measured):
                for name, cmd in clients.items():
                    r = run_json(cmd, env, client_cores)[0]
                    if r.get("messages") != n:
                        fail("%s scanned %s messages, expected %d" % (name, r.get("messages"), n))
                    if name == "kelvadon_recheck" and r.get("new") != 0:
                        fail("the second check found %s new messages, expected 0" % r.get("new"))
                    if round_ >= warmup:
                        runs[name].append(r)
                if large:
                    continue
                r = run_with_arrivals(new_cmd, env, client_cores, server, user, arrivals)[0]
                if r.get("messages") != n + arrivals or r.get("new") != arrivals:
                    fail("the check after arrivals listed %s, %s new; expected %d, %d new"
                         % (r.get("messages"), r.get("new"), n + arrivals, arrivals))
                if round_ >= warmup:
                    runs["kelvadon_new"].append(r)
            results[n] = {name: {"median": summarise(rs), "runs": rs} for name, rs in runs.items()}
            print("  %d messages: done" % n, flush=True)

        # One big message read whole.
        out_file = os.path.join(scratch, "retr.txt")
        retr = {"kelvadon": [], "c": []}
        for round_ in range(a.warmup + a.runs):
            k = run_json([programs["kelvadon_check_bench"], "--host", HOST, "--port",
                          str(server.port), "--user", "big", "--password", PASSWORD,
                          "--expect", "1", "--retr", "1"], env, client_cores)[0]
            c = run_json([programs["c_floor_client"], HOST, str(server.port), "big", PASSWORD,
                          "retr", "1", out_file], env, client_cores)[0]
            if round_ >= a.warmup:
                retr["kelvadon"].append(k)
                retr["c"].append(c)
        retr_summary = {name: summarise(rs) for name, rs in retr.items()}
        retr_pending = any(r.get("retr_pending") for r in retr["kelvadon"])

        # The message list on its own, in one process of several runs.
        list_n = 1000 if a.smoke else (a.messages or LIST_MESSAGES)
        list_runs = run_json([programs["kelvadon_list_bench"], "--messages", str(list_n),
                              "--runs", str(1 if a.smoke else LIST_RUNS)], env, client_cores)
    finally:
        server.stop()

    # Several accounts at once, with a Dovecot of its own once the other one has stopped; it
    # places itself (one core for it, the others for its server) unless --no-pin.
    accounts = None
    try:
        if not a.smoke:
            cmd = [programs["kelvadon_accounts_bench"], "--accounts", str(ACCOUNTS),
                   "--messages", str(ACCOUNT_MESSAGES), "--runs", str(a.runs),
                   "--c-client", programs["c_floor_client"]]
            if a.no_pin:
                cmd.append("--no-pin")
            accounts = run_json(cmd, env)[0]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    report = {
        "date": datetime.date.today().isoformat(),
        "nproc": os.cpu_count(),
        "runs": a.runs,
        "warmup": a.warmup,
        "sizes": a.sizes,
        "messages": a.messages,
        "messages_runs": a.messages_runs,
        "messages_warmup": a.messages_warmup,
        "pipe_window": PIPE_WINDOW,
        "arrivals": NEW_COUNT if not a.smoke else 10,
        "big_mib": a.big_mib,
        "client_cores": sorted(client_cores) if client_cores else None,
        "server_cores": sorted(server_cores) if server_cores else None,
        "checks": {str(n): v for n, v in results.items()},
        "retr": {"runs": retr, "median": retr_summary, "pending": retr_pending},
        "list": {"messages": list_n, "runs": list_runs, "median": summarise(list_runs)},
        "accounts": accounts,
    }
    misses = print_table(report, a)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(report, f, indent=1)
    if a.check_targets and misses:
        sys.exit(2)


def fmt_s(v):
    return "%.3f s" % v if v is not None else "-"


def fmt_mb(kb):
    return "%.1f MB" % (kb / 1024.0) if kb is not None else "-"


def fmt_pct(v):
    return "%.1f %%" % (100.0 * v) if v is not None else "-"


def ratio_value(x, y):
    return x / y if x is not None and y else None


def ratio(x, y):
    v = ratio_value(x, y)
    return "%.2f" % v if v is not None else "-"


def paired_ratio_value(a, b, key="wall_s"):
    """Median over the rounds of a's `key` over b's in the same round."""
    pairs = [x[key] / y[key] for x, y in zip(a["runs"], b["runs"]) if y.get(key)]
    return median(pairs) if pairs else None


def paired_ratio(a, b, key="wall_s"):
    v = paired_ratio_value(a, b, key)
    return "%.2f" % v if v is not None else "-"


def paired_added(a, b):
    v = paired_ratio_value(a, b)
    return "%+.1f %%" % (100.0 * (v - 1.0)) if v is not None else "-"


def within_run(client, part, whole):
    """Median over the runs of one client of `part` over `whole` in the same run."""
    values = [r[part] / r[whole] for r in client["runs"]
              if r.get(part) is not None and r.get(whole)]
    return median(values) if values else None


def growth_per_message_kb(client):
    """Median over the runs of (peak RSS while listed - RSS before the check) / messages."""
    values = [(r["maxrss_kb"] - r["rss_before_kb"]) / r["messages"] for r in client["runs"]
              if r.get("rss_before_kb") is not None and r.get("messages")]
    return median(values) if values else None


def worst(client, key):
    values = [r[key] for r in client["runs"] if r.get(key) is not None]
    return max(values) if values else None


def print_table(report, a):
    checks = report["checks"]
    sizes = report["sizes"]
    all_sizes = sizes + ([report["messages"]] if report["messages"] else [])
    print()
    print("Mail check against Dovecot on loopback, %s, nproc %d, median of %d runs after %d "
          "warm-up" % (report["date"], report["nproc"], report["runs"], report["warmup"]))
    if report["messages"]:
        print("(%d messages: %d runs after %d warm-up, the program and the C clients only)"
              % (report["messages"], report["messages_runs"], report["messages_warmup"]))
    if report["client_cores"]:
        print("(clients on core %s, the server on the other cores)"
              % ",".join(str(c) for c in report["client_cores"]))
    else:
        print("(clients and server placed by the scheduler)")
    print()
    print("| messages | client | wall time | (fastest - slowest) | client CPU | peak RSS |")
    print("|---:|---|---:|---:|---:|---:|")
    for n in all_sizes:
        r = checks[str(n)]
        for name, label in (("kelvadon", "Kelvadon"), ("c", "C floor (lock-step)"),
                            ("c_pipelined", "C pipelined"),
                            ("c_ids", "C floor of a second check"),
                            ("poplib", "Python poplib")):
            if name not in r:
                continue
            m = r[name]["median"]
            walls = [x["wall_s"] for x in r[name]["runs"]]
            print("| %d | %s | %s | %.3f - %.3f | %s | %s |" % (
                n, label, fmt_s(m.get("wall_s")), min(walls), max(walls),
                fmt_s(m.get("cpu_s")), fmt_mb(m.get("maxrss_kb"))))
    print()
    print("| messages | Kelvadon/C floor wall | (per round) | Kelvadon/C floor CPU "
          "| Kelvadon/poplib wall | (per round) | Kelvadon/poplib CPU |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in sizes:
        r = checks[str(n)]
        k, c, p = (r[name]["median"] for name in ("kelvadon", "c", "poplib"))
        print("| %d | %s | %s | %s | %s | %s | %s |" % (
            n, ratio(k["wall_s"], c["wall_s"]), paired_ratio(r["kelvadon"], r["c"]),
            ratio(k["cpu_s"], c["cpu_s"]), ratio(k["wall_s"], p["wall_s"]),
            paired_ratio(r["kelvadon"], r["poplib"]), ratio(k["cpu_s"], p["cpu_s"])))
    print()
    print("| messages | C floor (lock-step) | C pipelined (window %d) | pipelined/floor "
          "| (per round) | Kelvadon/pipelined | (per round) |" % report["pipe_window"])
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in all_sizes:
        r = checks[str(n)]
        k, c, cp = (r[name]["median"] for name in ("kelvadon", "c", "c_pipelined"))
        print("| %d | %s | %s | %s | %s | %s | %s |" % (
            n, fmt_s(c["wall_s"]), fmt_s(cp["wall_s"]), ratio(cp["wall_s"], c["wall_s"]),
            paired_ratio(r["c_pipelined"], r["c"]), ratio(k["wall_s"], cp["wall_s"]),
            paired_ratio(r["kelvadon"], r["c_pipelined"])))
    print()
    print("(per round: the median of the ratios of runs made in the same round, which "
          "cancels a machine that drifts during the benchmark; C pipelined: the same TOP "
          "commands sent ahead of the replies, the limit of a client on this machine)")
    print()
    print("| messages | check with %d rules | rule pass in it | rule pass / check "
          "| (CPU / CPU) | LIST alone | plain check | wall added (per round) |" % RULE_COUNT)
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in sizes:
        r = checks[str(n)]
        k, kr = r["kelvadon"]["median"], r["kelvadon_rules"]["median"]
        print("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            n, fmt_s(kr["wall_s"]), fmt_s(kr.get("rule_pass_in_check_s")),
            fmt_pct(within_run(r["kelvadon_rules"], "rule_pass_in_check_s", "wall_s")),
            fmt_pct(within_run(r["kelvadon_rules"], "rule_pass_in_check_cpu_s", "cpu_s")),
            fmt_s(kr.get("list_s")), fmt_s(k["wall_s"]),
            paired_added(r["kelvadon_rules"], r["kelvadon"])))
    print()
    print("(rule pass in it: the rule pass that the check runs at its end, timed where it runs, "
          "over the same run's check; LIST alone: timed once more after the check, in the "
          "same session; wall added: the difference of two checks, which other work on the "
          "machine disturbs)")

    print()
    print("| messages | first (full) check | second check, unchanged | / full | (per round) "
          "| second check after %d new | / full | (per round) |" % report["arrivals"])
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in all_sizes:
        r = checks[str(n)]
        k, kr = r["kelvadon"]["median"], r["kelvadon_recheck"]["median"]
        kn = r["kelvadon_new"]["median"] if "kelvadon_new" in r else None
        print("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            n, fmt_s(k["wall_s"]), fmt_s(kr["wall_s"]), ratio(kr["wall_s"], k["wall_s"]),
            paired_ratio(r["kelvadon_recheck"], r["kelvadon"]),
            fmt_s(kn["wall_s"]) if kn else "-", ratio(kn["wall_s"], k["wall_s"]) if kn else "-",
            paired_ratio(r["kelvadon_new"], r["kelvadon"]) if kn else "-"))
    print()
    print("(second check: the check after an earlier one of the same mailbox, which asks for "
          "the ids (UIDL) and fetches only the headers it has not seen)")
    print()
    print("| messages | C floor of a second check (UIDL, LIST) | / full check | (per round) "
          "| second check, unchanged / C floor | (CPU) | (per round) |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for n in all_sizes:
        r = checks[str(n)]
        k, kr, ci = (r[name]["median"] for name in ("kelvadon", "kelvadon_recheck", "c_ids"))
        print("| %d | %s | %s | %s | %s | %s | %s |" % (
            n, fmt_s(ci["wall_s"]), ratio(ci["wall_s"], k["wall_s"]),
            paired_ratio(r["c_ids"], r["kelvadon"]), ratio(kr["wall_s"], ci["wall_s"]),
            fmt_s(kr["cpu_s"]), paired_ratio(r["kelvadon_recheck"], r["c_ids"])))
    print()
    print("(C floor of a second check: USER, PASS, STAT, UIDL and LIST read to their ends and "
          "QUIT, nothing parsed: the server's own time for what any second check asks, which "
          "bounds the second check's ratio to the full check from below)")

    print()
    print("| messages | largest 10 ms timer gap, full check | second check | peak RSS "
          "| RSS before the check | growth per message |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n in all_sizes:
        r = checks[str(n)]
        k = r["kelvadon"]["median"]
        g = growth_per_message_kb(r["kelvadon"])
        print("| %d | %.1f ms | %.1f ms | %s | %s | %s |" % (
            n, worst(r["kelvadon"], "max_gap_ms"), second_check_gap(r), fmt_mb(k["maxrss_kb"]),
            fmt_mb(k.get("rss_before_kb")), "%.2f KB" % g if g is not None else "-"))
    print()
    print("(gaps: the worst run; the second check's over both kinds of second check. Growth "
          "per message: the peak resident set while the messages are listed less the resident "
          "set just before the check, over the messages, median of the runs)")
    if len(all_sizes) >= 2:
        lo, hi = min(all_sizes), max(all_sizes)
        klo, khi = checks[str(lo)]["kelvadon"]["median"], checks[str(hi)]["kelvadon"]["median"]
        print("(peak RSS from %d to %d messages: %.2f KB per message more)"
              % (lo, hi, (khi["maxrss_kb"] - klo["maxrss_kb"]) / (hi - lo)))

    largest = max(sizes)
    r = checks[str(largest)]
    k, c, cp, p = (r[name]["median"] for name in ("kelvadon", "c", "c_pipelined", "poplib"))
    retr = report["retr"]
    rk, rc = retr["median"]["kelvadon"], retr["median"]["c"]
    print()
    print("| %d messages | value | target | met |" % largest)
    print("|---|---:|---:|---|")
    misses = []

    def row(what, value, target, met):
        print("| %s | %s | %s | %s |" % (what, value, target, "yes" if met else "NO"))
        if not met:
            misses.append(what)

    row("Kelvadon/C floor check time (the server offers PIPELINING)",
        ratio(k["wall_s"], c["wall_s"]), "<= %.2f" % TARGET_C_RATIO,
        k["wall_s"] <= TARGET_C_RATIO * c["wall_s"])
    print("| C pipelined/C floor check time (the limit) | %s | - | - |"
          % ratio(cp["wall_s"], c["wall_s"]))
    row("Kelvadon/poplib check time", ratio(k["wall_s"], p["wall_s"]), "< 1",
        k["wall_s"] < p["wall_s"])
    rule_pass = within_run(r["kelvadon_rules"], "rule_pass_in_check_s", "wall_s")
    row("rule pass of %d rules / check" % RULE_COUNT, fmt_pct(rule_pass),
        "<= %.0f %%" % (100 * TARGET_RULE_PASS),
        rule_pass is not None and rule_pass <= TARGET_RULE_PASS)
    recheck = r["kelvadon_recheck"]["median"]
    renew = r["kelvadon_new"]["median"]
    row("second check, unchanged / full check", ratio(recheck["wall_s"], k["wall_s"]),
        "<= %.2f" % TARGET_RECHECK, recheck["wall_s"] <= TARGET_RECHECK * k["wall_s"])
    print("| C floor of a second check / full check (the limit) | %s | - | - |"
          % ratio(r["c_ids"]["median"]["wall_s"], k["wall_s"]))
    row("second check after %d new / full check" % report["arrivals"],
        ratio(renew["wall_s"], k["wall_s"]),
        "<= %.2f" % TARGET_RECHECK_NEW, renew["wall_s"] <= TARGET_RECHECK_NEW * k["wall_s"])
    gap, gap2 = worst(r["kelvadon"], "max_gap_ms"), second_check_gap(r)
    row("largest 10 ms timer gap, full check (worst run)", "%.1f ms" % gap,
        "< %.0f ms" % TARGET_GAP_MS, gap < TARGET_GAP_MS)
    row("largest 10 ms timer gap, second check (worst run)", "%.1f ms" % gap2,
        "< %.0f ms" % TARGET_GAP_MS, gap2 < TARGET_GAP_MS)
    row("peak RSS, %d listed (worst run)" % largest, fmt_mb(k["maxrss_kb_max"]),
        "< %.0f MB" % TARGET_RSS_MB, k["maxrss_kb_max"] / 1024.0 < TARGET_RSS_MB)
    if retr["pending"]:
        print("| RETR of %d MiB, Kelvadon/C | pending (no message retrieval yet) | <= %.1f | - |"
              % (report["big_mib"], TARGET_RETR_RATIO))
    else:
        row("RETR of %d MiB: Kelvadon %s, C %s" % (
            report["big_mib"], fmt_s(rk["retr_wall_s"]), fmt_s(rc["retr_wall_s"])),
            ratio(rk["retr_wall_s"], rc["retr_wall_s"]), "<= %.1f" % TARGET_RETR_RATIO,
            rk["retr_wall_s"] <= TARGET_RETR_RATIO * rc["retr_wall_s"])
    if report["messages"]:
        n = report["messages"]
        rm = checks[str(n)]
        gap, gap2 = worst(rm["kelvadon"], "max_gap_ms"), second_check_gap(rm)
        row("%d: largest 10 ms timer gap, full check (worst run)" % n, "%.1f ms" % gap,
            "< %.0f ms" % TARGET_GAP_MS_MESSAGES, gap < TARGET_GAP_MS_MESSAGES)
        row("%d: largest 10 ms timer gap, second check (worst run)" % n, "%.1f ms" % gap2,
            "< %.0f ms" % TARGET_GAP_MS_MESSAGES, gap2 < TARGET_GAP_MS_MESSAGES)
        g = growth_per_message_kb(rm["kelvadon"])
        row("%d: RSS growth per listed message" % n, "%.2f KB" % g if g is not None else "-",
            "<= %.0f KB" % TARGET_RSS_PER_MESSAGE_KB,
            g is not None and g <= TARGET_RSS_PER_MESSAGE_KB)
    lst = report.get("list")
    if lst:
        lm = lst["median"]
        print()
        print("| message list, %d messages | wall time | largest 10 ms timer gap "
              "(worst run) | target | met |" % lst["messages"])
        print("|---|---:|---:|---:|---|")
        for key, what, judged in (("fill", "filling it (the lines of a check)", True),
                                  ("sort", "a sort by date (header click)", True),
                                  ("filter", "a filter typed and emptied (two passes)", False),
                                  ("delete100", "deleting 100 selected lines", True),
                                  ("empty", "emptying it", True)):
            ms, gap = lm[key + "_ms"], max(r[key + "_gap_ms"] for r in lst["runs"])
            met = ms < TARGET_LIST_OP_MS and gap < TARGET_LIST_GAP_MS
            print("| %s | %.1f ms | %.1f ms | %s | %s |" % (
                what, ms, gap,
                "< %.0f ms, gap < %.0f ms" % (TARGET_LIST_OP_MS, TARGET_LIST_GAP_MS)
                if judged else "-", ("yes" if met else "NO") if judged else "-"))
            if judged and not met:
                misses.append("message list: " + what)
        per = lm["list_bytes_per_message"]
        print("| the list's heap per message | %.0f bytes | - | < %.0f bytes | %s |"
              % (per, TARGET_LIST_BYTES, "yes" if per < TARGET_LIST_BYTES else "NO"))
        if per >= TARGET_LIST_BYTES:
            misses.append("message list: heap per message")
        print("(wall time: median of %d runs in one process, each with its repaint; before the "
              "list was a model: 42 ms to empty 100,000 lines, 620 ms to delete 100, about "
              "700 bytes per line)" % len(lst["runs"]))
    acc = report.get("accounts")
    if acc:
        print()
        print("| %d accounts of %d messages at once | value | target | met |"
              % (acc["accounts"], acc["messages"]))
        print("|---|---:|---:|---|")
        print("| slowest account checked alone | %s | - | - |" % fmt_s(acc["slowest_alone_s"]))
        print("| all at once, until the last has ended | %s | - | - |" % fmt_s(acc["at_once_s"]))
        row("all at once / slowest alone (per run)",
            "%.2f" % acc["ratio_at_once_to_slowest_alone"], "<= %.1f" % TARGET_ACCOUNTS_RATIO,
            acc["ratio_at_once_to_slowest_alone"] <= TARGET_ACCOUNTS_RATIO)
        if "c_floor_at_once_s" in acc:
            print("| C pipelined: all at once / slowest alone (the server's own) | %.2f "
                  "(%s / %s) | - | - |" % (acc["c_floor_ratio_at_once_to_slowest_alone"],
                                         fmt_s(acc["c_floor_at_once_s"]),
                                         fmt_s(acc["c_floor_slowest_alone_s"])))
            print("| all at once / C pipelined all at once | %.2f | - | - |"
                  % acc["at_once_to_c_floor_at_once"])
        row("with a silent account beside them (%s) / without"
            % fmt_s(acc["at_once_with_silent_s"]),
            "%.2f" % acc["ratio_with_silent_to_at_once"], "<= %.1f" % TARGET_SILENT_RATIO,
            acc["ratio_with_silent_to_at_once"] <= TARGET_SILENT_RATIO)
        gap = max(acc["max_gap_ms_worst"], acc["max_gap_ms_with_silent_worst"])
        row("largest 10 ms timer gap, at once (worst run)", "%.1f ms" % gap,
            "< %.0f ms" % TARGET_GAP_MS_MESSAGES, gap < TARGET_GAP_MS_MESSAGES)
        print("(median of %d runs; each account listed %s messages)"
              % (acc["runs"], ", ".join(str(n) for n in sorted(set(acc["listed"])))))
    print()
    if a.smoke:
        print("(smoke run: figures are not meaningful, targets not judged)")
        return []
    print("targets missed: " + (", ".join(misses) if misses else "none"))
    return misses


def second_check_gap(checks_of_size):
    """The largest timer gap of any run of a second check (unchanged, or after arrivals)."""
    gaps = [worst(checks_of_size[name], "max_gap_ms") for name in
            ("kelvadon_recheck", "kelvadon_new") if name in checks_of_size]
    gaps = [g for g in gaps if g is not None]
    return max(gaps) if gaps else float("nan")


if __name__ == "__main__":
    main()
