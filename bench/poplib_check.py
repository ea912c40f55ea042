#!/usr/bin/env python3
"""The mail check a user could script with Python's poplib: USER, PASS, STAT, then
"TOP i 0" for every message, lock-step, and QUIT.

Usage: poplib_check.py HOST PORT USER PASSWORD

Prints one JSON object: wall time and CPU time from connect to the QUIT reply in seconds,
the process's peak resident set in KiB (VmHWM) and the number of messages scanned.
"""
import json
import poplib
import resource
import sys
import time


def peak_rss_kb():
    """VmHWM of this process image in KiB; unlike the rusage maximum it does not carry over
    the size of the parent that forked this process."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: poplib_check.py HOST PORT USER PASSWORD")
    host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

    wall0 = time.perf_counter()
    cpu0 = time.process_time()
    box = poplib.POP3(host, port, timeout=30)
    box.user(user)
    box.pass_(password)
    count, _size = box.stat()
    header_lines = 0
    for i in range(1, count + 1):
        _reply, lines, _octets = box.top(i, 0)
        header_lines += len(lines)
    box.quit()
    wall = time.perf_counter() - wall0
    cpu = time.process_time() - cpu0

    print(json.dumps({
        "client": "poplib",
        "wall_s": wall,
        "cpu_s": cpu,
        "maxrss_kb": peak_rss_kb(),
        "messages": count,
        "header_lines": header_lines,
    }))


if __name__ == "__main__":
    main()
