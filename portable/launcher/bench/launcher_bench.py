#!/usr/bin/env python3
"""What the launcher itself costs, measured from outside on Linux.

The launcher runs as a whole process on a throw-away portable drive whose
companions are fake_mongod and fake_python. Each moment is taken from the
process that lives it, all on CLOCK_MONOTONIC:

- the fakes append their own moments to FAKE_TIMES_FILE (db-start,
  db-listening, server-start, server-listening, server-first-200,
  server-exit);
- the launcher's console goes to a pipe that this script reads, stamping
  each chunk as it arrives;
- process ends come from pidfds, readable the moment a process exits;
- this script sleeps in poll() while a stop or a SIGTERM is timed: its own
  wake-up (some tens of microseconds) counts alike for launcher and floor,
  where a spinning harness delayed what it measured by up to 3 ms, the
  launcher's threads more than the floor's one;
- in traced runs, `perf record -k CLOCK_MONOTONIC` keeps a few kernel
  tracepoints of the launcher and its children (exec done, socket, connect,
  close, console writes, clone returns): when the launcher started, when
  each spawn returned, each probe, and when each console line was written;
- peak memory is VmHWM of /proc/<pid>/status; the idle cost is the CPU
  ticks, scheduler run time and context switches of every thread in
  /proc/<pid>/task/* over a stretch of running after Ready.

Beside the launcher runs the floor (floor.cpp, built as the launcher is): a
program that only starts one child and waits for it, measured the same way
with fake_mongod as the child, and with fake_python, ended through its
/shutdown, for the end, and ended by a SIGTERM that it hands on to its
child. Beside both runs a plain sh script that starts the database
stand-in in the background and waits, as users write one. Launcher, floor
and script runs alternate in the same rounds, so all meet the same load.

Other launchers on the machine use the same loopback ports. run.sh starts
this script in a network namespace of its own when it can; either way every
run first waits for the ports to be free, and a run that met another
instance (or a port taken under it) is thrown away and made again.

Prints a markdown table; see --help for the knobs.
"""

import argparse
import ctypes
import datetime
import os
import platform
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LIMITS_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             os.pardir, "limits.hpp")


def read_limits(path=LIMITS_HEADER):
    """The launcher's built-in ports and pauses, read from its own header
    (`inline constexpr <type> kName = <number><unit>;`), so that the
    figures here always match what the launcher was built with."""
    units = {"": 1, "ms": 1, "s": 1000}
    found = {}
    pattern = re.compile(
        r"inline constexpr [\w:<>]+ (k\w+) = (\d+)(ms|s)?;")
    with open(path, encoding="utf-8") as header:
        for name, number, unit in pattern.findall(header.read()):
            found[name] = int(number) * units[unit or ""]
    needed = ["kFirstAppPort", "kFirstDatabasePort", "kPortsTried",
              "kInstancePorts", "kDatabasePause", "kServerPause"]
    missing = [name for name in needed if name not in found]
    if missing:
        sys.exit(f"{path}: no value for {', '.join(missing)}")
    return found


LIMITS = read_limits()
FIRST_APP_PORT = LIMITS["kFirstAppPort"]
FIRST_DB_PORT = LIMITS["kFirstDatabasePort"]
APP_PORTS = list(range(FIRST_APP_PORT,
                       FIRST_APP_PORT + LIMITS["kInstancePorts"]))
DB_PORTS = list(range(FIRST_DB_PORT, FIRST_DB_PORT + LIMITS["kPortsTried"]))
DB_POLL_PAUSE_MS = LIMITS["kDatabasePause"]
HTTP_POLL_PAUSE_MS = LIMITS["kServerPause"]
ECONNREFUSED = 111
EINPROGRESS = 115
PR_SET_CHILD_SUBREAPER = 36

# Kept few: perf copies every tracepoint into each new child, which slows
# the very starts being timed (the floor pays the same).
TRACEPOINTS = [
    "sched:sched_process_exec",
    "syscalls:sys_enter_socket",
    "syscalls:sys_exit_connect",
    "syscalls:sys_exit_close",
    "syscalls:sys_enter_write",
    "syscalls:sys_exit_clone3",
    "syscalls:sys_exit_clone",
    "syscalls:sys_exit_vfork",
]


def now():
    return time.monotonic_ns()


def ms(ns):
    return ns / 1e6


class Disturbed(Exception):
    """The run met something else on the loopback ports; try it again."""


# ---------------------------------------------------------------------------
# Processes


def become_subreaper():
    """Orphaned companions come back to this script, which reaps them."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except OSError:
        pass


def spawn(argv, env, out_fd, err_fd=None):
    """Starts argv in a session of its own; (pid, moment just before)."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_DUP2, out_fd, 1),
        (os.POSIX_SPAWN_DUP2, out_fd if err_fd is None else err_fd, 2),
    ]
    start = now()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions,
                         setsid=True,
                         setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
    return pid, start


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_everything():
    """Kills and reaps whatever this script started that is still there."""
    for _ in range(50):
        reap()
        left = children_of(os.getpid())
        left = [p for p in left if not _is_zombie(p)]
        if not left:
            reap()
            return
        for pid in left:
            for child in children_of(pid):
                _kill(child)
            _kill(pid)
        time.sleep(0.02)


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return True
    return stat[stat.rfind(")") + 2] in "ZX"


def wait_exit_status(pid, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    return None


# ---------------------------------------------------------------------------
# /proc


def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            values[name] = value.strip()
    return values


def peak_kib(pid):
    return int(proc_status(pid)["VmHWM"].split()[0])


def task_stats(pid):
    """{tid: (ticks, context switches, run time ns, timeslices)}"""
    stats = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/stat") as f:
                stat = f.read()
            with open(f"{base}/{tid}/schedstat") as f:
                run_ns, _, slices = (int(v) for v in f.read().split())
            status = proc_status(f"{pid}/task/{tid}")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])  # utime + stime
        switches = (int(status["voluntary_ctxt_switches"]) +
                    int(status["nonvoluntary_ctxt_switches"]))
        stats[int(tid)] = (ticks, switches, run_ns, slices)
    return stats


def idle_cost(pid, seconds):
    """Ticks, switches, run time and slices of every thread over seconds."""
    before = task_stats(pid)
    time.sleep(seconds)
    after = task_stats(pid)
    total = [0, 0, 0, 0]
    for tid, values in after.items():
        old = before.get(tid, (0, 0, 0, 0))
        for i in range(4):
            total[i] += values[i] - old[i]
    return {"ticks": total[0], "switches": total[1], "run_ns": total[2],
            "slices": total[3], "threads": len(after),
            "threads_changed": set(before) != set(after)}


def switches_so_far(pid):
    return sum(v[1] for v in task_stats(pid).values())


def memory_map(pid, exe):
    """Resident KiB by what is mapped: the program, each library, anonymous."""
    parts = {}
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                fields = line.split()
                name = fields[5] if len(fields) > 5 else "[anonymous]"
                if name == exe:
                    name = "the program's own file"
                elif name.startswith("/"):
                    name = os.path.basename(name)
                current = name
            elif line.startswith("Rss:") and current is not None:
                parts[current] = parts.get(current, 0) + int(line.split()[1])
    return parts


# ---------------------------------------------------------------------------
# Loopback ports


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def busy_ports():
    return sorted(listening_ports() & set(APP_PORTS + DB_PORTS))


def await_free_ports(limit_s):
    deadline = time.monotonic() + limit_s
    while True:
        busy = busy_ports()
        if not busy:
            return
        if time.monotonic() >= deadline:
            raise SystemExit(
                f"loopback ports still taken after {limit_s:.0f} s: {busy}; "
                "another launcher or test is using them")
        time.sleep(0.25)


def http_get(port, path, limit_s=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=limit_s) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        while s.recv(4096):
            pass


# ---------------------------------------------------------------------------
# The drive and the launcher's console


class Drive:
    """A portable folder laid out as it ships, with the fake companions."""

    def __init__(self, base, launcher, fake_mongod, fake_python):
        arch = ("linux-arm64" if platform.machine() in ("aarch64", "arm64")
                else "linux-x64")
        self.base = base
        self.root = os.path.join(base, "drive")
        self.exe = os.path.join(self.root, "TorvanelPLM")
        runtime = os.path.join(self.root, "runtime", arch)
        self.database = os.path.join(runtime, "mongodb", "mongod")
        self.interpreter = os.path.join(runtime, "python", "bin", "python3")
        self.records = os.path.join(base, "records")
        self.times = os.path.join(base, "times.txt")
        self.temp = os.path.join(base, "tmp")
        self.bin = os.path.join(base, "bin")
        for folder in (os.path.dirname(self.database),
                       os.path.dirname(self.interpreter),
                       os.path.join(runtime, "site-packages"),
                       os.path.join(self.root, "app"), self.records,
                       self.temp, self.bin):
            os.makedirs(folder, exist_ok=True)
        shutil.copy2(launcher, self.exe)
        shutil.copy2(fake_mongod, self.database)
        shutil.copy2(fake_python, self.interpreter)
        with open(os.path.join(self.root, "app", "run_portable.py"), "w") as f:
            f.write("# served by the fake\n")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '"
                    + os.path.join(self.records, "browser.txt") + "'\n")
        os.chmod(opener, 0o755)

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("FAKE_") and k != "LD_PRELOAD"}
        env.update(TMPDIR=self.temp, TMP=self.temp, TEMP=self.temp,
                   FAKE_TIMES_FILE=self.times, FAKE_PID_DIR=self.records,
                   PATH=self.bin + ":" + env.get("PATH", "/usr/bin:/bin"))
        return env

    def fresh(self):
        for name in os.listdir(self.records):
            os.remove(os.path.join(self.records, name))
        if os.path.exists(self.times):
            os.remove(self.times)

    def times_of(self):
        moments = {}
        try:
            with open(self.times) as f:
                for line in f:
                    event, _, ns = line.strip().partition(" ")
                    moments.setdefault(event, int(ns))
        except OSError:
            pass
        return moments

    def await_time(self, event, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if event in self.times_of():
                return True
            time.sleep(0.002)
        return False

    def pid_of(self, name, limit_s=3.0):
        path = os.path.join(self.records, name + ".pid")
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    return int(f.read())
            except (OSError, ValueError):
                time.sleep(0.005)
        raise RuntimeError(f"no {name}.pid")

    def await_browser(self, limit_s=3.0):
        path = os.path.join(self.records, "browser.txt")
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return True
            time.sleep(0.01)
        return False


class Observer:
    """Watches the launcher's console (a pipe) and the ends of processes
    (pidfds), stamping each line with the moment its chunk arrived and each
    end with the moment it showed. It sleeps in poll() between events: a
    harness that spins on a processor instead delays the processes it
    measures, the more so the more threads hand work to each other (a woken
    thread can wait for the next tick behind it), by up to 3 ms here."""

    def __init__(self, console_fd=None):
        self.poller = select.poll()
        self.console_fd = console_fd
        self.lines = []
        self.partial = b""
        self.closed = console_fd is None
        self.pidfds = {}
        self.ended = {}
        if console_fd is not None:
            self.poller.register(console_fd, select.POLLIN)

    def watch_end(self, name, pid):
        fd = os.pidfd_open(pid)
        self.pidfds[fd] = name
        self.poller.register(fd, select.POLLIN)

    def close(self):
        for fd in self.pidfds:
            os.close(fd)
        self.pidfds = {}

    def step(self, timeout_ms):
        for fd, _ in self.poller.poll(timeout_ms):
            moment = now()
            if fd == self.console_fd:
                data = os.read(fd, 65536)
                if not data:
                    self.closed = True
                    self.poller.unregister(fd)
                    continue
                self.partial += data
                *complete, self.partial = self.partial.split(b"\n")
                for line in complete:
                    self.lines.append((moment,
                                       line.decode(errors="replace")))
            elif fd in self.pidfds:
                self.ended.setdefault(self.pidfds[fd], moment)
                self.poller.unregister(fd)

    def until(self, done, limit_s):
        """Whether done() came true before limit_s passed."""
        deadline = now() + int(limit_s * 1e9)
        while not done():
            left = deadline - now()
            if left <= 0:
                return False
            self.step(max(1, min(50, left // 1000000)))
        return True

    def find(self, prefix):
        for moment, line in self.lines:
            if line.startswith(prefix):
                return moment, line
        return None

    def await_line(self, prefix, limit_s, give_up=()):
        def seen():
            return (self.find(prefix) is not None or self.closed or
                    any(self.find(other) for other in give_up))
        self.until(seen, limit_s)
        return self.find(prefix)

    def await_ends(self, names, limit_s):
        return self.until(lambda: all(n in self.ended for n in names),
                          limit_s)

    def text(self):
        return "\n".join(line for _, line in self.lines)


def check_alone(console):
    if console.find("Torvanel PLM is already running"):
        raise Disturbed("another instance answered on the app ports")
    ready = console.find("[3/3] Ready")
    if ready and f":{FIRST_APP_PORT}/" not in ready[1]:
        raise Disturbed("app port taken under the run: " + ready[1])


def await_ready(console, limit=30):
    """Until the launcher's Ready line, which must be this run's own: when
    it was read, and the line."""
    ready = console.await_line("[3/3] Ready", limit,
                               give_up=("Torvanel PLM is already",))
    check_alone(console)
    if not ready:
        raise RuntimeError("no Ready line:\n" + console.text())
    return ready


# ---------------------------------------------------------------------------
# Runs


def launcher_run(drive, end_by, idle_s):
    """One start to Ready, an idle stretch, then an end by the server's own
    shutdown, by SIGTERM, or by SIGKILL (the launcher killed outright, its
    companions ended by the kernel). Returns the figures of this run."""
    drive.fresh()
    await_free_ports(60)
    read_end, write_end = os.pipe()
    pid, started = spawn([drive.exe], drive.environment(), write_end)
    os.close(write_end)
    seen = Observer(read_end)
    seen.watch_end("launcher", pid)
    result = {"end_by": end_by}
    try:
        await_ready(seen)
        seen.watch_end("db", drive.pid_of("db"))
        seen.watch_end("server", drive.pid_of("server"))
        drive.await_browser()
        time.sleep(0.5)  # the browser opener's reaping thread ends
        if idle_s:
            result["idle"] = idle_cost(pid, idle_s)
        result["switches_to_idle"] = switches_so_far(pid)
        result["memory_map"] = memory_map(pid, drive.exe)
        result["peak_kib"] = peak_kib(pid)

        if end_by == "shutdown":
            http_get(FIRST_APP_PORT, "/shutdown")
            stopped = seen.await_line("Torvanel PLM stopped.", 10)
            if not stopped or not seen.await_ends(["db"], 10):
                raise RuntimeError("no clean stop:\n" + seen.text())
            result["stop_line"] = stopped[0]
            result["db_gone"] = seen.ended["db"]
        else:
            sent = signal.SIGTERM if end_by == "sigterm" else signal.SIGKILL
            signalled = now()
            os.kill(pid, sent)
            if not seen.await_ends(["launcher", "db", "server"], 10):
                left = set(seen.pidfds.values()) - set(seen.ended)
                raise RuntimeError(f"still running after {sent.name}: {left}")
            result[f"{end_by}_all_gone"] = max(seen.ended.values()) - signalled
        result["exit_status"] = wait_exit_status(pid, 10)
        seen.until(lambda: seen.closed, 5)
    finally:
        seen.close()
        os.close(read_end)
        stop_everything()

    moments = drive.times_of()
    result["console"] = seen.text()
    result["exec_to_db_start"] = moments["db-start"] - started
    result["db_listening_to_server_start"] = (moments["server-start"] -
                                              moments["db-listening"])
    ready_at = seen.find("[3/3] Ready")[0]
    result["server_listening_to_ready"] = (ready_at -
                                           moments["server-listening"])
    result["first_200_to_ready"] = ready_at - moments["server-first-200"]
    if end_by == "shutdown":
        result["server_exit_to_stopped"] = (
            max(result["stop_line"], result["db_gone"]) -
            moments["server-exit"])
        result["server_exit_to_stop_line"] = (result["stop_line"] -
                                              moments["server-exit"])
        result["server_exit_to_db_gone"] = (result["db_gone"] -
                                            moments["server-exit"])
    return result


# What a companion starts that must end with a launcher killed outright:
# (name, the fakes' knobs, the pid file of the process that must not stay).
TREE_LEFT = [
    ("a forked worker", {"FAKE_SERVER_WORKER": "1"}, "worker"),
    ("a double-forked daemon", {"FAKE_DB_MODE": "daemon"}, "db-daemon"),
    ("a setsid'd daemon", {"FAKE_SERVER_MODE": "handoff"}, "server-daemon"),
]


def tree_kill_run(drive, knobs, left):
    """A start to Ready whose companion started the process left (see
    TREE_LEFT), then SIGKILL to the launcher: the time until every process
    of the tree is gone (the launcher, its companions, that process and
    the launcher's keeper, where it has one), or None when something
    stayed for two seconds."""
    drive.fresh()
    await_free_ports(60)
    read_end, write_end = os.pipe()
    env = drive.environment()
    env.update(knobs)
    pid, _ = spawn([drive.exe], env, write_end)
    os.close(write_end)
    seen = Observer(read_end)
    seen.watch_end("launcher", pid)
    try:
        await_ready(seen)
        watched = {"db": drive.pid_of("db"), "server": drive.pid_of("server"),
                   left: drive.pid_of(left)}
        for child in children_of(pid):
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "torvanel-keeper":
                        watched["keeper"] = child
            except OSError:
                pass
        for name, process in watched.items():
            try:
                seen.watch_end(name, process)
            except ProcessLookupError:
                pass  # ended and reaped already (a daemon's first process)
        signalled = now()
        os.kill(pid, signal.SIGKILL)
        names = list(seen.pidfds.values())
        if not seen.await_ends(names, 2):
            return None
        return max(seen.ended.values()) - signalled
    finally:
        seen.close()
        os.close(read_end)
        stop_everything()


# The database folders that a start finds left by the last run: (name, files,
# bytes per file).
PREVIOUS_DATABASES = [
    ("empty", 0, 0),
    ("10,000 small files", 10000, 4096),
    ("1 GiB in 2,000 files", 2000, 512 * 1024),
]


def drop_caches():
    """Writes dirty pages out and drops the page, dentry and inode caches,
    so that the start meets the old tree's metadata on the disk; False
    when not permitted."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def lay_previous_database(drive, files, size):
    """session-data/db as the last run left it, and nothing else there."""
    session = os.path.join(drive.root, "session-data")
    shutil.rmtree(session, ignore_errors=True)
    db = os.path.join(session, "db")
    os.makedirs(db)
    block = os.urandom(size)
    per_folder = 100
    for i in range(files):
        folder = os.path.join(db, f"collection-{i // per_folder}")
        if i % per_folder == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"index-{i}.wt"), "wb") as f:
            f.write(block)


def previous_database_run(drive, files, size, write_mb):
    """One start on a drive whose last run left a database of files of
    size bytes, caches dropped first; the database stand-in writes
    write_mb MiB before it listens."""
    env = {"FAKE_DB_WRITE_MB": str(write_mb)} if write_mb else {}
    return prepared_start_run(
        drive, lambda: lay_previous_database(drive, files, size), True, 120,
        env)


# The logs folder a start finds: the last run's logs, and five kept runs
# whose oldest is the one the start prunes: (name, MiB of that run's
# server.log).
PREVIOUS_LOGS = [
    ("five kept runs", 0),
    ("five kept runs, 512 MiB server.log in the oldest", 512),
]


def lay_previous_logs(drive, mib):
    """logs/ with the last run's logs and five kept runs (numbered in
    their records and by their names alike), the oldest with a server.log
    of mib MiB."""
    logs = os.path.join(drive.root, "logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    day = 86400
    first = 1767225600  # 2026-01-01 UTC
    for n in range(1, 6):
        folder = os.path.join(logs, f"run-2026-01-0{n}_00-00-00")
        os.makedirs(folder)
        for name in ("launcher.log", "database.log"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("an earlier run\n")
        with open(os.path.join(folder, "server.log"), "wb") as f:
            if n == 1 and mib:
                block = os.urandom(1 << 20)
                for _ in range(mib):
                    f.write(block)
                # On the disk before the start: its write-back is no part
                # of what the start costs.
                os.fsync(f.fileno())
            else:
                f.write(b"an earlier run\n")
        with open(os.path.join(folder, "run.info"), "w") as f:
            f.write(f"{n} {first + (n - 1) * day}\n")
    for name in ("launcher.log", "database.log", "server.log"):
        with open(os.path.join(logs, name), "w") as f:
            f.write("the last run\n")
    with open(os.path.join(logs, "run.info"), "w") as f:
        f.write(f"6 {first + 5 * day}\n")


def prepared_start_run(drive, lay, drop, ready_limit, knobs=None):
    """One start on a drive that lay() prepared (caches dropped first when
    drop), the fakes steered by knobs; ended by the server's shutdown."""
    drive.fresh()
    await_free_ports(60)
    lay()
    dropped = drop_caches() if drop else None
    env = drive.environment()
    env.update(knobs or {})
    read_end, write_end = os.pipe()
    pid, started = spawn([drive.exe], env, write_end)
    os.close(write_end)
    seen = Observer(read_end)
    try:
        ready = await_ready(seen, ready_limit)
        http_get(FIRST_APP_PORT, "/shutdown")
        if not seen.await_line("Torvanel PLM stopped.", 30):
            raise RuntimeError("no stop line:\n" + seen.text())
        wait_exit_status(pid, 30)
    finally:
        seen.close()
        os.close(read_end)
        stop_everything()
    result = {"exec_to_db_start": drive.times_of()["db-start"] - started,
              "exec_to_ready": ready[0] - started}
    if drop:
        result["dropped"] = dropped
    return result


def previous_logs_run(drive, mib):
    """One start on a drive whose logs folder holds five kept runs, the
    oldest with a server.log of mib MiB, caches dropped first."""
    def lay():
        lay_previous_database(drive, 0, 0)
        lay_previous_logs(drive, mib)
    return prepared_start_run(drive, lay, True, 120)


def script_path(drive):
    """A plain sh script that only starts the database stand-in and waits
    for it: what a user writes in place of the launcher."""
    path = os.path.join(drive.base, "start-database.sh")
    db_dir = os.path.join(drive.base, "script-db")
    os.makedirs(db_dir, exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f"'{drive.database}' --dbpath '{db_dir}' --port "
                f"{FIRST_DB_PORT} --bind_ip 127.0.0.1 &\n"
                "wait\n")
    os.chmod(path, 0o755)
    return path


def script_run(drive, script):
    """The sh script, timed from the spawn call to the stand-in's main."""
    drive.fresh()
    await_free_ports(60)
    null = os.open("/dev/null", os.O_WRONLY)
    pid, started = spawn([script], drive.environment(), null)
    os.close(null)
    seen = Observer()
    seen.watch_end("script", pid)
    result = {}
    try:
        if not drive.await_time("db-listening", 10):
            raise RuntimeError("the script's database never listened")
        result["peak_kib"] = peak_kib(pid)
        _kill(drive.pid_of("db"))
        if not seen.await_ends(["script"], 10):
            raise RuntimeError("the script outlived its database")
        result["exit_status"] = wait_exit_status(pid, 10)
    finally:
        seen.close()
        stop_everything()
    result["exec_to_db_start"] = drive.times_of()["db-start"] - started
    return result


def pruning_run(drive, oldest_log_mib):
    """One start that prunes the oldest kept run, whose server.log is
    oldest_log_mib MiB, in the same rounds as the others."""
    return prepared_start_run(
        drive, lambda: lay_previous_logs(drive, oldest_log_mib), False, 30)


def floor_argv(floor, drive, child):
    """child: "database", "server", or "pair" (the database first, then the
    server; the floor kills the database when the server ends)."""
    db_dir = os.path.join(drive.base, "floor-db")
    database = [drive.database, "--dbpath", db_dir, "--port",
                str(FIRST_DB_PORT), "--bind_ip", "127.0.0.1"]
    server = [drive.interpreter,
              os.path.join(drive.root, "app", "run_portable.py"), "--port",
              str(FIRST_APP_PORT), "--mongo-port", str(FIRST_DB_PORT)]
    if child != "server":
        os.makedirs(db_dir, exist_ok=True)
    if child == "database":
        return [floor] + database
    if child == "pair":
        return [floor, "--first"] + database + ["--"] + server
    return [floor] + server


def floor_run(floor, drive, child, idle_s, end_by="shutdown"):
    """The floor with one child, measured as the launcher is: fake_mongod
    for the start, the memory and the idle cost; fake_python, ended by its
    /shutdown, for the end. With both ("pair"): the server's end → the
    database gone, the floor doing what the launcher does then; or, ended
    by SIGTERM, which it hands on to both, the floor and both gone."""
    drive.fresh()
    await_free_ports(60)
    null = os.open("/dev/null", os.O_WRONLY)
    pid, started = spawn(floor_argv(floor, drive, child), drive.environment(),
                         null)
    os.close(null)
    seen = Observer()
    seen.watch_end("floor", pid)
    result = {"child": child}
    listening = "db-listening" if child == "database" else "server-listening"
    try:
        if not drive.await_time(listening, 10) or (
                child == "pair" and not drive.await_time("db-listening", 10)):
            raise RuntimeError("the floor's child never listened")
        time.sleep(0.5)
        if idle_s:
            result["idle"] = idle_cost(pid, idle_s)
        result["switches_to_idle"] = switches_so_far(pid)
        result["memory_map"] = memory_map(pid, os.path.realpath(floor))
        result["peak_kib"] = peak_kib(pid)
        if child == "database":
            seen.watch_end("db", drive.pid_of("db"))
            signalled = now()
            os.kill(pid, signal.SIGTERM)
            if not seen.await_ends(["floor", "db"], 10):
                raise RuntimeError("the floor or its child outlived SIGTERM")
            result["sigterm_all_gone"] = max(seen.ended.values()) - signalled
        elif end_by == "sigterm":
            seen.watch_end("db", drive.pid_of("db"))
            seen.watch_end("server", drive.pid_of("server"))
            signalled = now()
            os.kill(pid, signal.SIGTERM)
            if not seen.await_ends(["floor", "db", "server"], 10):
                raise RuntimeError("the floor or a child outlived SIGTERM")
            result["sigterm_all_gone"] = max(seen.ended.values()) - signalled
        else:
            ends = ["floor"]
            if child == "pair":
                seen.watch_end("db", drive.pid_of("db"))
                ends.append("db")
            http_get(FIRST_APP_PORT, "/shutdown")
            if not seen.await_ends(ends, 10):
                raise RuntimeError("the floor outlived its child")
        result["exit_status"] = wait_exit_status(pid, 10)
    finally:
        seen.close()
        stop_everything()
    moments = drive.times_of()
    if child == "database":
        result["exec_to_db_start"] = moments["db-start"] - started
    elif child == "pair" and end_by == "sigterm":
        pass
    elif child == "pair":
        result["server_exit_to_db_gone"] = (seen.ended["db"] -
                                            moments["server-exit"])
    else:
        result["server_exit_to_floor_gone"] = (seen.ended["floor"] -
                                               moments["server-exit"])
    return result


# ---------------------------------------------------------------------------
# Traced runs: perf keeps the tracepoints, this reads `perf script`.

EVENT_LINE = re.compile(
    r"^\s*(?P<comm>.+?)\s+(?P<pid>\d+)/(?P<tid>\d+)\s+(?P<time>\d+\.\d+):"
    r"\s+(?P<event>[\w:]+):\s*(?P<trace>.*)$")


def perf_events(perf, data):
    text = subprocess.run(
        [perf, "script", "-i", data, "--ns", "-F",
         "comm,pid,tid,time,event,trace"],
        capture_output=True, text=True, check=True).stdout
    events = []
    for line in text.splitlines():
        m = EVENT_LINE.match(line)
        if not m:
            continue
        seconds, _, fraction = m["time"].partition(".")
        events.append({
            "comm": m["comm"], "pid": int(m["pid"]), "tid": int(m["tid"]),
            "t": int(seconds) * 1000000000 + int(fraction.ljust(9, "0")),
            "event": m["event"].split(":")[-1], "trace": m["trace"]})
    return events


def return_value(trace):
    value = int(trace.split()[-1], 16)
    return value - (1 << 64) if value >= 1 << 63 else value


def exec_of(events, suffix, not_pid=None):
    for e in events:
        if (e["event"] == "sched_process_exec" and e["pid"] != not_pid
                and re.search(r"filename=\S*" + re.escape(suffix) + r"\s",
                              e["trace"] + " ")):
            return e
    return None


def perf_record(perf, data, argv, env, out_fd, err_fd,
                tracepoints=TRACEPOINTS):
    """Runs argv under perf record, which hands env on to it."""
    command = [perf, "record", "-q", "-k", "CLOCK_MONOTONIC", "-o", data]
    for tracepoint in tracepoints:
        command += ["-e", tracepoint]
    return spawn(command + ["--"] + argv, env, out_fd, err_fd)[0]


def spawned_after(own, moment):
    """When the first spawn after moment returned in the launcher: the
    child has by then committed to its new program (posix_spawn's clone
    returns once the child's exec has let go of the parent's memory)."""
    return next(e["t"] for e in own if e["t"] > moment and
                e["event"] in ("sys_exit_clone3", "sys_exit_clone",
                               "sys_exit_vfork") and
                return_value(e["trace"]) > 0)


def socket_family(trace):
    match = re.search(r"family: (0x[0-9a-f]+)", trace)
    return int(match[1], 16) if match else None


def probes_between(own, start, end):
    """(socket() entered, connect() returned, close() returned) of each
    probe the launcher's main thread made between start and end. A probe is
    a TCP/IP socket: the netlink socket that asks whose a listener is
    (after an answered info probe) is none."""
    probes = []
    for e in own:
        if not start < e["t"] < end:
            continue
        if (e["event"] == "sys_enter_socket" and
                socket_family(e["trace"]) == socket.AF_INET):
            probes.append([e["t"], None, None])
        elif e["event"] == "sys_exit_connect" and probes:
            probes[-1][1] = e["t"]
        elif (e["event"] == "sys_exit_close" and probes and
              probes[-1][2] is None):
            probes[-1][2] = e["t"]
    return probes


def traced_launcher_run(perf, drive, data):
    drive.fresh()
    await_free_ports(60)
    read_end, write_end = os.pipe()
    err = os.open(data + ".log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    pid = perf_record(perf, data, [drive.exe], drive.environment(),
                      write_end, err)
    os.close(write_end)
    os.close(err)
    seen = Observer(read_end)
    try:
        await_ready(seen)
        http_get(FIRST_APP_PORT, "/shutdown")
        if not seen.await_line("Torvanel PLM stopped.", 10):
            raise RuntimeError("no stop line:\n" + seen.text())
        if wait_exit_status(pid, 30) != 0:
            raise RuntimeError("perf record failed; see " + data + ".log")
    finally:
        os.close(read_end)
        stop_everything()

    events = perf_events(perf, data)
    moments = drive.times_of()
    launcher = exec_of(events, "/TorvanelPLM")
    database = exec_of(events, "/mongodb/mongod", launcher["pid"])
    server = exec_of(events, "/python/bin/python3", launcher["pid"])
    own = [e for e in events if e["tid"] == launcher["pid"]]
    # The console lines, one write each: the banner, [1/3], [2/3], Ready.
    banner, starting_db, starting_server, ready_line = [
        e["t"] for e in own if e["event"] == "sys_enter_write" and
        e["trace"].startswith("fd: 0x00000001,")][:4]

    # The single-instance check, between the banner and "[1/3]": the
    # system's tables of listeners, asked once on a netlink socket, then a
    # connect only to a port that a listener takes (none here); where the
    # tables can't be asked, one connect to each of its ports, refused where
    # nothing listens (a port that accepts is asked on a task of its own).
    # From the banner's write to the last event of the check.
    window = [e for e in events if e["pid"] == launcher["pid"] and
              banner < e["t"] < starting_db]
    mains = [e for e in window if e["tid"] == launcher["pid"]]
    connects = [e for e in window if e["event"] == "sys_exit_connect"]
    diag = next((i for i, e in enumerate(mains)
                 if e["event"] == "sys_enter_socket" and
                 socket_family(e["trace"]) == socket.AF_NETLINK), None)
    if diag is not None:
        if connects:
            raise Disturbed("a port of the instance check has a listener")
        check_end = next(e["t"] for e in mains[diag:]
                         if e["event"] == "sys_exit_close")
    else:
        if len(connects) < len(APP_PORTS) or any(
                return_value(e["trace"]) not in (-ECONNREFUSED,
                                                 -EINPROGRESS)
                for e in connects[:len(APP_PORTS)]):
            raise Disturbed("a port of the instance check answered")
        tasks = [e for e in window if e["tid"] != launcher["pid"]]
        check_end = max([e["t"] for e in tasks] +
                        [connects[len(APP_PORTS) - 1]["t"]])

    db_spawned = spawned_after(own, starting_db)
    server_spawned = spawned_after(own, starting_server)
    db_probes = probes_between(own, db_spawned, starting_server)
    http_probes = probes_between(own, server_spawned, ready_line)

    def pause(probes):
        # Slept before the answered probe; none when the first one was.
        return probes[-1][0] - probes[-2][2] if len(probes) > 1 else 0

    return {
        "exec_to_db_spawned": db_spawned - launcher["t"],
        "exec_to_db_exec": database["t"] - launcher["t"],
        "instance_check": check_end - banner,
        "db_listening_to_server_spawned": (server_spawned -
                                           moments["db-listening"]),
        "db_listening_to_server_exec": server["t"] - moments["db-listening"],
        "db_probe_to_server_spawned": server_spawned - db_probes[-1][1],
        "db_pause_slept": pause(db_probes),
        "http_pause_slept": pause(http_probes),
        "server_listening_to_ready_write": (ready_line -
                                            moments["server-listening"]),
        "first_200_to_ready_write": ready_line - moments["server-first-200"],
    }


def traced_floor_run(perf, floor, drive, data):
    drive.fresh()
    await_free_ports(60)
    null = os.open("/dev/null", os.O_WRONLY)
    err = os.open(data + ".log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    pid = perf_record(perf, data, floor_argv(floor, drive, "database"),
                      drive.environment(), null, err)
    os.close(null)
    os.close(err)
    try:
        if not drive.await_time("db-listening", 10):
            raise RuntimeError("the floor's child never listened")
        _kill(drive.pid_of("db"))
        if wait_exit_status(pid, 30) != 0:
            raise RuntimeError("perf record failed; see " + data + ".log")
    finally:
        stop_everything()
    events = perf_events(perf, data)
    floor_exec = exec_of(events, "/" + os.path.basename(floor))
    child = exec_of(events, "/mongodb/mongod", floor_exec["pid"])
    own = [e for e in events if e["tid"] == floor_exec["pid"]]
    return {"exec_to_db_spawned": (spawned_after(own, floor_exec["t"]) -
                                   floor_exec["t"]),
            "exec_to_db_exec": child["t"] - floor_exec["t"]}


# Where a start's time goes before the database is spawned: every system
# call and page fault of the main thread, in runs of their own (recording
# them all slows each call by a few microseconds, so these runs are not
# the ones the figures above come from).
PHASE_TRACEPOINTS = [
    "sched:sched_process_exec",
    "raw_syscalls:sys_enter",
    "raw_syscalls:sys_exit",
    "exceptions:page_fault_user",
]
SYSCALL_NAMES = {0: "read", 1: "write", 2: "open", 3: "close", 10: "mprotect",
                 41: "socket", 42: "connect", 44: "sendto", 45: "recvfrom",
                 56: "clone", 57: "fork", 58: "vfork", 73: "flock",
                 435: "clone3"}


def main_thread_calls(events, pid):
    """(name, entered, returned, value) of each call of thread pid."""
    calls = []
    entered = None
    for e in events:
        if e["tid"] != pid:
            continue
        if e["event"] == "sys_enter":
            number = int(e["trace"].split()[1])
            entered = (SYSCALL_NAMES.get(number, str(number)), e["t"],
                       e["trace"])
        elif e["event"] == "sys_exit" and entered:
            value = int(e["trace"].rsplit("=", 1)[1])
            calls.append((entered[0], entered[1], e["t"], value,
                          entered[2]))
            entered = None
    return calls


def start_phases(events, program, floor):
    """The stretches of one start, in ns, from its exec to the database's
    exec: marked by the calls that open and close each of them."""
    start = exec_of(events, "/" + program)
    database = exec_of(events, "/mongodb/mongod", start["pid"])
    calls = main_thread_calls(events, start["pid"])
    faults = [e["t"] for e in events if e["tid"] == start["pid"] and
              e["event"] == "page_fault_user"]

    def first(name, after=0, test=lambda call: True):
        return next(i for i in range(after, len(calls))
                    if calls[i][0] == name and test(calls[i]))

    relro = first("mprotect")
    # The call that returned the database's id: the launcher starts a
    # process of its own (its keeper) before it.
    spawn = next(i for i in range(relro, len(calls))
                 if calls[i][0] in ("clone", "clone3", "fork", "vfork")
                 and calls[i][3] == database["pid"])
    t0 = start["t"]
    phases = {"C runtime's start (exec → its last mprotect)":
              calls[relro][1] - t0}
    if floor:
        phases["own work → spawn call"] = calls[spawn][1] - calls[relro][2]
    else:
        def console(call):
            return call[4].split()[2].startswith("(1,")
        banner = first("write", relro, console)
        lock = first("flock", banner)
        probes = first("socket", banner)
        # The tables of listeners read, or the last port connected to.
        last_asked = max(i for i in range(probes, lock)
                         if calls[i][0] in ("connect", "recvfrom"))
        probes_end = first("close", last_asked)
        step_one = first("write", lock, console)
        keeper = next((i for i in range(relro, banner)
                       if calls[i][0] in ("clone", "clone3", "fork")
                       and calls[i][3] > 0), None)
        if keeper is not None:
            phases.update({
                "main → its keeper started (signals, the run's cgroup "
                "made)": calls[keeper][2] - calls[relro][2],
                "keeper started → banner written (drive checks, log folder "
                "probe)": calls[banner][2] - calls[keeper][2]})
        phases.update({
            "main → banner written (signals, drive checks, log folder "
            "probe)": calls[banner][2] - calls[relro][2],
            "instance check (tables of listeners, or ten connects)":
                calls[probes_end][2] - calls[probes][1],
            "session folder probe, run lock":
                calls[lock][2] - calls[probes_end][2],
            "lock → \"[1/3]\" written (earlier run's logs, database "
            "folder reset, port checks)":
                calls[step_one][2] - calls[lock][2],
            "\"[1/3]\" → spawn call (database log, command)":
                calls[spawn][1] - calls[step_one][2]})
    phases["spawn call → database's exec done"] = (database["t"] -
                                                    calls[spawn][1])
    if not floor:
        # Between its start and exec the child writes only to join the
        # run's cgroup, where there is one.
        joins = [c for c in main_thread_calls(events, database["pid"])
                 if c[0] == "write" and c[2] < database["t"]]
        if joins:
            phases["of which the child's join of the run's cgroup"] = (
                joins[0][2] - joins[0][1])
    phases["exec → database's exec done"] = database["t"] - t0
    phases["page faults, exec → spawn call (count)"] = len(
        [t for t in faults if t < calls[spawn][1]])
    phases["system calls, exec → spawn call (count)"] = spawn + 1
    return phases


def phase_run(perf, drive, data, floor=None):
    """One start (the launcher's, or the floor's when floor is given)
    recorded call by call until the database listens."""
    drive.fresh()
    await_free_ports(60)
    shutil.rmtree(os.path.join(drive.root, "logs"), ignore_errors=True)
    null = os.open("/dev/null", os.O_WRONLY)
    err = os.open(data + ".log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    argv = floor_argv(floor, drive, "database") if floor else [drive.exe]
    pid = perf_record(perf, data, argv, drive.environment(), null, err,
                      PHASE_TRACEPOINTS)
    os.close(null)
    os.close(err)
    try:
        if not drive.await_time("db-listening", 10):
            raise RuntimeError("the database never listened")
        os.kill(pid, signal.SIGINT)  # perf stops and writes its data
        wait_exit_status(pid, 30)
    finally:
        stop_everything()
    events = perf_events(perf, data)
    program = os.path.basename(floor) if floor else "TorvanelPLM"
    return start_phases(events, program, floor is not None)


def perf_works(perf, data):
    null = os.open("/dev/null", os.O_WRONLY)
    try:
        pid = perf_record(perf, data, ["/bin/true"], os.environ.copy(), null,
                          null)
    except OSError:
        return False
    finally:
        os.close(null)
    return wait_exit_status(pid, 60) == 0


def attempt(what, run, log):
    """run() until it is not disturbed by others on the loopback ports."""
    for _ in range(5):
        try:
            return run()
        except Disturbed as why:
            log(f"{what}: run thrown away ({why}); trying again")
            time.sleep(2)
    raise SystemExit(f"{what}: disturbed five times in a row; the loopback "
                     "ports are in use by others")


# ---------------------------------------------------------------------------
# Report


def stripped_size(path, strip):
    if not path or not os.path.exists(path):
        return None
    with tempfile.TemporaryDirectory() as temp:
        copy = os.path.join(temp, os.path.basename(path))
        shutil.copy2(path, copy)
        subprocess.run([strip, "--strip-all", copy], check=True)
        return os.path.getsize(copy)


def summary(values):
    return {"n": len(values), "median": statistics.median(values),
            "mean": statistics.fmean(values), "min": min(values),
            "max": max(values)}


def fmt_ms(ns):
    return f"{ms(ns):.2f} ms"


def collect(items, key):
    return [r[key] for r in items if key in r]


def report(args, runs, killed, floors, traced, traced_floors, sizes,
           load, previous, previous_logs, scripts, pruning, phases, trees,
           pairs):
    lines = []
    add = lines.append
    date = datetime.datetime.now(datetime.timezone.utc)
    add(f"Measured {date:%Y-%m-%d %H:%M} UTC on Linux {platform.release()}, "
        f"{os.cpu_count()} cores shared with other work (load average "
        f"{load} at the start, {os.getloadavg()[0]:.2f} at the end); "
        f"Release build. {len(runs)} launcher runs, half ended by the "
        f"server and half by SIGTERM; {len(killed)} launcher runs ended by "
        f"SIGKILL; {len(traced)} launcher runs traced "
        f"with perf; {len(floors)} floor runs and {len(traced_floors)} "
        f"traced, and {len(pairs)} of the floor with both children; "
        f"{len(scripts)} sh script runs. Medians unless named; "
        "launcher, floor and script runs alternate.")
    if previous:
        dropped = all(r["dropped"] for kind in previous.values()
                      for r in kind)
        add("")
        add(f"Starts on a last run's database: {args.previous_runs} runs of "
            "each kind and database stand-in, the tree laid out afresh and "
            + ("the page, dentry and inode caches dropped before each "
               "(`echo 3 > /proc/sys/vm/drop_caches` after `sync`)"
               if dropped else "**the caches could not be dropped** "
               "(no permission): the old tree's metadata may be cached")
            + f"; on {df_of(args)}.")
    add("")
    add("| figure | target | measured | floor | met |")
    add("|---|---|---|---|---|")

    def row(figure, target, measured, floor, met):
        verdict = "—" if met is None else ("yes" if met else "**no**")
        add(f"| {figure} | {target} | {measured} | {floor} | {verdict} |")

    if traced:
        start = summary(collect(traced, "exec_to_db_spawned"))
        floor_start = summary(collect(traced_floors, "exec_to_db_spawned"))
        row("launcher exec → database child spawned (no instance running)",
            "≤ 3 ms", f"{fmt_ms(start['median'])} (max "
            f"{fmt_ms(start['max'])})", fmt_ms(floor_start["median"]),
            start["median"] <= 3e6)
        check = summary(collect(traced, "instance_check"))
        row("single-instance check, nothing listening on the ten ports",
            "≤ 2 ms", f"{fmt_ms(check['median'])} (max "
            f"{fmt_ms(check['max'])})", "—", check["median"] <= 2e6)
        db = summary(collect(traced, "db_listening_to_server_spawned"))
        reaction = statistics.median(collect(traced,
                                             "db_probe_to_server_spawned"))
        row("database accepting → application server spawned",
            f"{DB_POLL_PAUSE_MS} ms pause + ≤ 2 ms",
            f"mean {fmt_ms(db['mean'])}, max {fmt_ms(db['max'])}; "
            f"{fmt_ms(reaction)} from the answered probe", "—",
            db["max"] <= (DB_POLL_PAUSE_MS + 2) * 1e6)
        http = summary(collect(traced, "server_listening_to_ready_write"))
        reaction = statistics.median(collect(traced,
                                             "first_200_to_ready_write"))
        row("server answering 200 → \"[3/3] Ready\" line",
            f"{HTTP_POLL_PAUSE_MS} ms pause + ≤ 2 ms",
            f"mean {fmt_ms(http['mean'])}, max {fmt_ms(http['max'])}; "
            f"{fmt_ms(reaction)} from the first 200", "—",
            http["max"] <= (HTTP_POLL_PAUSE_MS + 2) * 1e6)
    else:
        start = summary(collect(runs, "exec_to_db_start"))
        floor_start = summary(collect(floors, "exec_to_db_start"))
        row("launcher exec → database child spawned (no instance running)",
            "≤ 3 ms", f"{fmt_ms(start['median'])} (spawn call to the "
            "fake's main; no perf)", fmt_ms(floor_start["median"]),
            start["median"] <= 3e6)
        row("single-instance check, nothing listening on the ten ports",
            "≤ 2 ms", "not measured (needs perf)", "—", None)
        db = summary(collect(runs, "db_listening_to_server_start"))
        row("database accepting → application server spawned",
            f"{DB_POLL_PAUSE_MS} ms pause + ≤ 2 ms",
            f"mean {fmt_ms(db['mean'])}, max {fmt_ms(db['max'])} (to the "
            "fake's main; no perf)", "—",
            db["max"] <= (DB_POLL_PAUSE_MS + 2) * 1e6)
        http = summary(collect(runs, "server_listening_to_ready"))
        row("server answering 200 → \"[3/3] Ready\" line",
            f"{HTTP_POLL_PAUSE_MS} ms pause + ≤ 2 ms",
            f"mean {fmt_ms(http['mean'])}, max {fmt_ms(http['max'])} (line "
            "read from the pipe; no perf)", "—",
            http["max"] <= (HTTP_POLL_PAUSE_MS + 2) * 1e6)

    stop = summary(collect(runs, "server_exit_to_stopped"))
    floor_stop = summary(collect(floors, "server_exit_to_floor_gone"))
    row("server process ends → database killed and \"Torvanel PLM "
        "stopped.\"", "≤ 5 ms", f"{fmt_ms(stop['median'])} (max "
        f"{fmt_ms(stop['max'])})", f"{fmt_ms(floor_stop['median'])} (child "
        "ends → floor gone)", stop["median"] <= 5e6)
    term = summary(collect(runs, "sigterm_all_gone"))
    row("SIGTERM → both children gone and launcher exited", "≤ 10 ms",
        f"{fmt_ms(term['median'])} (max {fmt_ms(term['max'])})", "—",
        term["median"] <= 10e6)
    if killed:
        kill = summary(collect(killed, "sigkill_all_gone"))
        row("launcher killed outright (SIGKILL) → both children gone",
            "≤ 10 ms", f"{fmt_ms(kill['median'])} (max "
            f"{fmt_ms(kill['max'])}; {len(killed)} runs)", "—",
            kill["median"] <= 10e6)
    for name, _, _ in TREE_LEFT:
        times = trees.get(name, [])
        if not times:
            continue
        gone = [t for t in times if t is not None]
        stayed = len(times) - len(gone)
        measured = (f"{fmt_ms(statistics.median(gone))} (max "
                    f"{fmt_ms(max(gone))}; {len(times)} runs)" if gone
                    else f"{len(times)} runs")
        if stayed:
            measured = (f"**left running in {stayed} of {len(times)} "
                        f"runs**" + (f"; gone in the others: {measured}"
                                     if gone else ""))
        row(f"launcher killed outright (SIGKILL) → every process of the "
            f"tree gone: {name}", "none left", measured, "—", stayed == 0)
    peak = summary(collect(runs, "peak_kib"))
    floor_peak = summary(collect(floors, "peak_kib"))
    times_floor = peak["median"] / floor_peak["median"]
    row("peak resident memory of the launcher over a full run",
        "≤ 1.5 MiB", f"{peak['median'] / 1024:.2f} MiB (max "
        f"{peak['max'] / 1024:.2f}); ×{times_floor:.2f} the floor",
        f"{floor_peak['median'] / 1024:.2f} MiB",
        peak["median"] <= 1.5 * 1024)
    idles = collect(runs, "idle")
    floor_idles = collect(floors, "idle")
    ticks = max(i["ticks"] for i in idles)
    switches = max(i["switches"] for i in idles)
    floor_switches = max(i["switches"] for i in floor_idles)
    ratio = (f"×{switches / floor_switches:.1f} the floor" if floor_switches
             else ("same as the floor" if switches == 0 else "floor 0"))
    if any(i["threads_changed"] for i in idles):
        ratio += "; threads started or ended meanwhile"
    row(f"idle cost: CPU ticks and context switches of all launcher threads "
        f"over {args.idle_seconds:g} s (worst of {len(idles)})", "0 and 0",
        f"{ticks} and {switches} ({max(i['run_ns'] for i in idles) / 1000:.0f}"
        f" µs on CPU, {max(i['threads'] for i in idles)} threads); {ratio}",
        f"{max(i['ticks'] for i in floor_idles)} and {floor_switches}",
        ticks == 0 and switches == 0)
    if previous:
        def by(kind, key):
            return statistics.median(collect(previous[kind], key))
        empty = PREVIOUS_DATABASES[0][0]
        floor_start = statistics.median(collect(floors, "exec_to_db_start"))
        for kind, _, _ in PREVIOUS_DATABASES:
            value = by((kind, 0), "exec_to_db_start")
            ratio = value / by((empty, 0), "exec_to_db_start")
            row(f"launcher exec → database's main, last run's database: "
                f"{kind}", "≤ 1.2× empty", f"{fmt_ms(value)} "
                f"(×{ratio:.2f}; max "
                f"{fmt_ms(max(collect(previous[(kind, 0)], 'exec_to_db_start')))})",
                fmt_ms(floor_start), None if kind == empty else ratio <= 1.2)
        for kind, _, _ in PREVIOUS_DATABASES:
            key = (kind, args.db_write_mb)
            value = by(key, "exec_to_ready")
            ratio = value / by((empty, args.db_write_mb), "exec_to_ready")
            row(f"launcher exec → \"[3/3] Ready\" read, database writing "
                f"{args.db_write_mb} MiB as it starts, last run's database: "
                f"{kind}", "≤ 1.1× empty", f"{fmt_ms(value)} "
                f"(×{ratio:.2f}; max "
                f"{fmt_ms(max(collect(previous[key], 'exec_to_ready')))})",
                "—", None if kind == empty else ratio <= 1.1)
    if previous_logs:
        base_kind = PREVIOUS_LOGS[0][0]
        base_value = statistics.median(
            collect(previous_logs[base_kind], "exec_to_db_start"))
        dropped = all(r["dropped"] for kind in previous_logs.values()
                      for r in kind)
        for kind, _ in PREVIOUS_LOGS:
            values = collect(previous_logs[kind], "exec_to_db_start")
            value = statistics.median(values)
            ratio = value / base_value
            row(f"launcher exec → database's main, logs: {kind} "
                f"({len(values)} starts, caches "
                + ("dropped" if dropped else "not dropped") + ")",
                f"≤ 1.2× {base_kind}",
                f"{fmt_ms(value)} (×{ratio:.2f}; max {fmt_ms(max(values))})",
                "—", None if kind == base_kind else ratio <= 1.2)
    linux, windows = sizes
    row("stripped executable size", "report",
        f"Linux {linux / 1024:.0f} KiB ({linux} bytes); Windows "
        + (f"{windows / 1024:.0f} KiB ({windows} bytes)" if windows
           else "not built"), "—", None)
    add("")
    add("| in the same rounds | target | launcher | floor | sh script | "
        "ratio | met |")
    add("|---|---|---|---|---|---|---|")

    def median_of(items, key):
        values = collect(items, key)
        return statistics.median(values) if values else None

    def per_round(key, floor_runs, floor_key):
        """The median of the rounds' own ratios, launcher over floor, where
        both ran the figure in the same round: a drift of the machine
        between rounds leaves it alone."""
        ratios = [run[key] / floor_run[floor_key]
                  for run, floor_run in zip(runs, floor_runs)
                  if run.get(key) is not None and floor_run.get(floor_key)]
        return statistics.median(ratios) if ratios else None

    def ratio_row(figure, target, mine, floor, script, bound, rounds=None):
        if mine is None or not floor:
            return
        ratio = mine / floor
        text = f"×{ratio:.2f} the floor"
        if rounds is not None:
            text += f" (round by round ×{rounds:.2f})"
        met = ratio <= bound
        if script:
            text += f"; ×{mine / script:.2f} the script"
            met = met and mine < script
        add(f"| {figure} | {target} | {fmt_ms(mine)} | {fmt_ms(floor)} | "
            + (fmt_ms(script) if script else "—")
            + f" | {text} | {'yes' if met else '**no**'} |")

    ratio_row("exec → database's main (spawn call → fake_mongod's main)",
              "≤ 1.2× the floor and below the script",
              median_of(runs, "exec_to_db_start"),
              median_of(floors, "exec_to_db_start"),
              median_of(scripts, "exec_to_db_start"), 1.2,
              per_round("exec_to_db_start", floors, "exec_to_db_start"))
    ratio_row("server exits → database gone (floor: its child ends → floor "
              "gone)", "≤ 1.2× the floor",
              median_of(runs, "server_exit_to_db_gone"),
              median_of(floors, "server_exit_to_floor_gone"), None, 1.2,
              per_round("server_exit_to_db_gone", floors,
                        "server_exit_to_floor_gone"))
    ratio_row("server exits → database gone (floor with both: it kills the "
              "database when the server ends)", "≤ 1.2× the floor",
              median_of(runs, "server_exit_to_db_gone"),
              median_of(pairs, "server_exit_to_db_gone"), None, 1.2,
              per_round("server_exit_to_db_gone", pairs,
                        "server_exit_to_db_gone"))
    ratio_row("SIGTERM → all gone (floor: hands it on to its one child)",
              "≤ 1.2× the floor", median_of(runs, "sigterm_all_gone"),
              median_of(floors, "sigterm_all_gone"), None, 1.2,
              per_round("sigterm_all_gone", floors, "sigterm_all_gone"))
    ratio_row("SIGTERM → all gone (floor with both: hands it on to both)",
              "≤ 1.2× the floor", median_of(runs, "sigterm_all_gone"),
              median_of(pairs, "sigterm_all_gone"), None, 1.2,
              per_round("sigterm_all_gone", pairs, "sigterm_all_gone"))
    mine, floor_kib = (median_of(runs, "peak_kib"),
                       median_of(floors, "peak_kib"))
    script_kib = median_of(scripts, "peak_kib")
    add(f"| peak resident memory | ≤ 1.5× the floor | {mine / 1024:.2f} MiB "
        f"| {floor_kib / 1024:.2f} MiB | "
        + (f"{script_kib / 1024:.2f} MiB (sh alone)" if script_kib else "—")
        + f" | ×{mine / floor_kib:.2f} the floor | "
        + ("yes" if mine <= 1.5 * floor_kib else "**no**") + " |")
    if pruning["large"] and pruning["small"]:
        large = median_of(pruning["large"], "exec_to_db_start")
        small = median_of(pruning["small"], "exec_to_db_start")
        add(f"| exec → database's main, pruning a kept run with a "
            f"{args.prune_log_mib} MiB server.log (max "
            f"{fmt_ms(max(collect(pruning['large'], 'exec_to_db_start')))}; "
            f"{len(pruning['large'])} runs) | ≤ 1.2× the start pruning a "
            f"small one | {fmt_ms(large)} | — | — | ×{large / small:.2f} "
            f"the start pruning a small one ({fmt_ms(small)}) | "
            + ("yes" if large <= 1.2 * small else "**no**") + " |")
    add("")
    add("The floor is a program that only starts one child (fake_mongod; "
        "fake_python for the end), hands a SIGTERM on to it and waits for "
        "it, built as the launcher is; the sh script starts fake_mongod in "
        "the background and waits. Context switches from exec to idle, all "
        "live threads: launcher "
        f"{statistics.median(collect(runs, 'switches_to_idle')):.0f}, floor "
        f"{statistics.median(collect(floors, 'switches_to_idle')):.0f}.")
    add("")

    add("| moment to moment (ms) | source | n | median | mean | min | max |")
    add("|---|---|---|---|---|---|---|")

    def detail(name, source, values):
        if not values:
            return
        s = summary(values)
        add(f"| {name} | {source} | {s['n']} | {ms(s['median']):.3f} | "
            f"{ms(s['mean']):.3f} | {ms(s['min']):.3f} | "
            f"{ms(s['max']):.3f} |")

    detail("launcher exec → its spawn of mongod returned", "perf",
           collect(traced, "exec_to_db_spawned"))
    detail("floor exec → its spawn of mongod returned", "perf",
           collect(traced_floors, "exec_to_db_spawned"))
    detail("launcher exec → mongod's exec done", "perf",
           collect(traced, "exec_to_db_exec"))
    detail("floor exec → mongod's exec done", "perf",
           collect(traced_floors, "exec_to_db_exec"))
    detail("spawn call → fake_mongod's main, launcher", "harness, fake",
           collect(runs, "exec_to_db_start"))
    detail("spawn call → fake_mongod's main, floor", "harness, fake",
           collect(floors, "exec_to_db_start"))
    detail("spawn call → fake_mongod's main, sh script", "harness, fake",
           collect(scripts, "exec_to_db_start"))
    detail("instance check: banner write → its last event (tables of "
           "listeners, connects, tasks)", "perf",
           collect(traced, "instance_check"))
    detail("db listening → spawn of python3 returned", "fake, perf",
           collect(traced, "db_listening_to_server_spawned"))
    detail("db listening → python3's exec done", "fake, perf",
           collect(traced, "db_listening_to_server_exec"))
    detail("db listening → fake_python's main", "fakes",
           collect(runs, "db_listening_to_server_start"))
    detail("answered database probe → spawn of python3 returned", "perf",
           collect(traced, "db_probe_to_server_spawned"))
    detail(f"{DB_POLL_PAUSE_MS} ms pause as slept before the answered "
           "database probe", "perf", collect(traced, "db_pause_slept"))
    detail(f"{HTTP_POLL_PAUSE_MS} ms pause as slept before the answered "
           "info probe", "perf", collect(traced, "http_pause_slept"))
    detail("server listening → Ready written", "fake, perf",
           collect(traced, "server_listening_to_ready_write"))
    detail("server listening → Ready read", "fake, pipe",
           collect(runs, "server_listening_to_ready"))
    detail("server's first 200 → Ready written", "fake, perf",
           collect(traced, "first_200_to_ready_write"))
    detail("server's first 200 → Ready read", "fake, pipe",
           collect(runs, "first_200_to_ready"))
    detail("server exit → \"stopped\" read", "fake, pipe",
           collect(runs, "server_exit_to_stop_line"))
    detail("server exit → database gone", "fake, pidfd",
           collect(runs, "server_exit_to_db_gone"))
    detail("server exit → floor gone", "fake, pidfd",
           collect(floors, "server_exit_to_floor_gone"))
    detail("server exit → database gone, floor with both", "fake, pidfd",
           collect(pairs, "server_exit_to_db_gone"))
    detail("SIGTERM → launcher and both children gone", "pidfds",
           collect(runs, "sigterm_all_gone"))
    detail("SIGTERM → floor and its child gone", "pidfds",
           collect(floors, "sigterm_all_gone"))
    detail("SIGTERM → floor with both and both children gone", "pidfds",
           collect(pairs, "sigterm_all_gone"))
    detail("SIGKILL → launcher and both children gone", "pidfds",
           collect(killed, "sigkill_all_gone"))
    add("")

    if phases["launcher"]:
        add(f"| where a start's time goes, every call and fault recorded "
            f"(ms; median, min; {len(phases['launcher'])} runs each) | "
            "launcher | floor |")
        add("|---|---|---|")
        names = list(phases["launcher"][0])
        names += [n for n in phases["floor"][0] if n not in names]

        def cell(kind, name):
            values = collect(phases[kind], name)
            if not values:
                return "—"
            if name.endswith("(count)"):
                return f"{statistics.median(values):.0f}"
            return (f"{ms(statistics.median(values)):.3f} "
                    f"({ms(min(values)):.3f})")
        for name in names:
            add(f"| {name} | {cell('launcher', name)} | "
                f"{cell('floor', name)} |")
        add("")

    mem = runs[-1]["memory_map"]
    floor_mem = floors[-1]["memory_map"]
    add("| resident at the peak, KiB (one run) | launcher | floor |")
    add("|---|---|---|")
    names = sorted((n for n in set(mem) | set(floor_mem)
                    if mem.get(n) or floor_mem.get(n)),
                   key=lambda n: -max(mem.get(n, 0), floor_mem.get(n, 0)))
    for name in names:
        add(f"| {name} | {mem.get(name, 0)} | {floor_mem.get(name, 0)} |")
    return "\n".join(lines)


def df_of(args):
    """The file system the drive lives on, as df names it."""
    try:
        line = subprocess.run(["df", "-T", tempfile.gettempdir()],
                              capture_output=True, text=True,
                              check=True).stdout.splitlines()[1].split()
        return f"{line[1]} ({line[0]})"
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "an unknown file system"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--fake-mongod", required=True)
    parser.add_argument("--fake-python", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--windows-exe", default="")
    parser.add_argument("--runs", type=int, default=40,
                        help="launcher runs (and floor runs), half ended "
                        "each way")
    parser.add_argument("--killed-runs", type=int, default=8,
                        help="launcher runs ended by SIGKILL")
    parser.add_argument("--tree-runs", type=int, default=4,
                        help="SIGKILL runs for each process a companion "
                        "leaves (a worker, two kinds of daemon)")
    parser.add_argument("--idle-runs", type=int, default=3,
                        help="runs of those with an idle stretch")
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--traced-runs", type=int, default=16,
                        help="runs under perf (and traced floor runs)")
    parser.add_argument("--previous-runs", type=int, default=5,
                        help="starts on each kind of last run's database "
                        "(0: none)")
    parser.add_argument("--previous-logs-runs", type=int, default=5,
                        help="starts on each kind of logs folder to prune "
                        "(0: none)")
    parser.add_argument("--db-write-mb", type=int, default=64,
                        help="MiB the database stand-in writes as it "
                        "starts, in the time-to-Ready rows")
    parser.add_argument("--prune-runs", type=int, default=5,
                        help="starts that prune a kept run with a large "
                        "server.log, and as many without (0: none)")
    parser.add_argument("--prune-log-mib", type=int, default=512,
                        help="MiB of the oldest kept run's server.log")
    parser.add_argument("--phase-runs", type=int, default=8,
                        help="starts of the launcher (and of the floor) "
                        "recorded call by call up to the database's exec")
    parser.add_argument("--perf", default=shutil.which("perf") or "")
    parser.add_argument("--out", default="")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    if args.runs < 2 or args.idle_runs < 1:
        parser.error("needs --runs 2 or more and --idle-runs 1 or more")

    def log(text):
        if not args.quiet:
            print(text, file=sys.stderr, flush=True)

    become_subreaper()
    load = f"{os.getloadavg()[0]:.2f}"
    runs, killed, floors, traced, traced_floors = [], [], [], [], []
    pairs = []  # the floor with both children
    scripts = []
    phases = {"launcher": [], "floor": []}
    previous, trees = {}, {}
    previous_logs = {}
    pruning = {"large": [], "small": []}
    with tempfile.TemporaryDirectory(prefix="launcher-bench-") as base:
        drive = Drive(base, args.launcher, args.fake_mongod, args.fake_python)
        floor = os.path.join(base, "floor")
        shutil.copy2(args.floor, floor)
        script = script_path(drive)
        try:
            for i in range(args.runs):
                idle = args.idle_seconds if i < 2 * args.idle_runs else 0
                end_by = "shutdown" if i % 2 else "sigterm"
                child = "server" if i % 2 else "database"
                runs.append(attempt("launcher run", lambda: launcher_run(
                    drive, end_by, idle if end_by == "sigterm" else 0), log))
                floors.append(attempt("floor run", lambda: floor_run(
                    floor, drive, child, idle if child == "database" else 0),
                    log))
                # The floor with both children ends as the launcher does
                # in this round.
                pairs.append(attempt("floor run", lambda: floor_run(
                    floor, drive, "pair", 0, end_by), log))
                scripts.append(attempt("script run", lambda: script_run(
                    drive, script), log))
                log(f"run {i + 1}/{args.runs}")
                status = runs[-1]["exit_status"]
                if status != 0:
                    raise SystemExit(f"the launcher exited with {status}:\n"
                                     + runs[-1]["console"])
            for i in range(args.prune_runs):
                for kind, mib in (("small", 0), ("large", args.prune_log_mib)):
                    pruning[kind].append(attempt("pruning run", lambda:
                                                 pruning_run(drive, mib), log))
                log(f"pruning runs {i + 1}/{args.prune_runs}")
            for i in range(args.killed_runs):
                killed.append(attempt("killed run", lambda: launcher_run(
                    drive, "sigkill", 0), log))
                log(f"killed run {i + 1}/{args.killed_runs}")
            for i in range(args.tree_runs):
                for name, knobs, left in TREE_LEFT:
                    trees.setdefault(name, []).append(attempt(
                        "tree run", lambda: tree_kill_run(drive, knobs, left),
                        log))
                log(f"tree runs {i + 1}/{args.tree_runs}")
            for i in range(args.previous_runs):
                for write_mb in (0, args.db_write_mb):
                    for kind, files, size in PREVIOUS_DATABASES:
                        previous.setdefault((kind, write_mb), []).append(
                            attempt("previous database run", lambda:
                                    previous_database_run(
                                        drive, files, size, write_mb), log))
                log(f"previous database runs {i + 1}/{args.previous_runs}")
            for i in range(args.previous_logs_runs):
                for kind, mib in PREVIOUS_LOGS:
                    previous_logs.setdefault(kind, []).append(
                        attempt("previous logs run", lambda:
                                previous_logs_run(drive, mib), log))
                log(f"previous logs runs {i + 1}/{args.previous_logs_runs}")
            data = os.path.join(base, "perf.data")
            if args.perf and args.traced_runs and not perf_works(args.perf,
                                                                 data):
                log("perf cannot record tracepoints here: no traced runs")
                args.perf = ""
            if args.perf:
                for i in range(args.traced_runs):
                    traced.append(attempt("traced run", lambda:
                                          traced_launcher_run(
                                              args.perf, drive, data), log))
                    traced_floors.append(attempt("traced floor run", lambda:
                                                 traced_floor_run(
                                                     args.perf, floor, drive,
                                                     data), log))
                    log(f"traced run {i + 1}/{args.traced_runs}")
                for i in range(args.phase_runs):
                    phases["launcher"].append(attempt("phase run", lambda:
                                                      phase_run(args.perf,
                                                                drive, data),
                                                      log))
                    phases["floor"].append(attempt("phase run", lambda:
                                                   phase_run(args.perf, drive,
                                                             data, floor),
                                                   log))
                    log(f"phase run {i + 1}/{args.phase_runs}")
        finally:
            stop_everything()
    sizes = (stripped_size(args.launcher, "strip"),
             stripped_size(args.windows_exe, "x86_64-w64-mingw32-strip"))
    text = report(args, runs, killed, floors, traced, traced_floors, sizes,
                  load, previous, previous_logs, scripts, pruning, phases, trees,
                  pairs)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
