#!/usr/bin/env python3
"""The performance report: whole update runs through talmora-update against the tools a
person would use instead, all fetching from one nginx on loopback, then the module
benchmarks and the launcher's own figures. Prints one table and writes it as CSV and as a
bar chart into the results folder.

Every contender runs once per round, in turn (A B A B), and each timed run ends with
`sync -f` of the folder it wrote, so both sides pay for getting their bytes to the disk.
Run through `bash scripts/bench.sh report`, which installs the peers and builds first.
"""
import argparse
import csv
import datetime
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMALL_FILES = 100_000
MANY_FILES = 2_000
MANY_SIZE = 64 * 1024
BASE_FILES = 2_000
BASE_SIZE = 512 * 1024 * 1024 // BASE_FILES
CLIENT_EXE = "Talmora.exe"  # present in every tree: its absence asks for a base package

# Target speed ratios (peer time / our time) and limits, by table row.
TARGETS = {
    "re-check 100,000 small files": (">=", 2.0),
    "2,000 x 64 KiB into an empty folder": (">=", 0.8),
    "first install, 512 MiB base package": (">=", 1.2),
    "peak RSS of the re-check (MiB)": ("<=", 64.0),
    "warm plan": (">=", 1.0),
    "cold check": (">=", 1.0),
    "curl -o": (">=", 0.9),
    "bsdtar": (">=", 1.8),
    "idle PSS (MiB)": ("<=", 200.0),
    "relay vs nginx": (">=", 1.0),
    "relay vs socat": (">=", 1.2),
    "start to first bridge call (ms)": ("<=", 1000.0),
}


STARTED = time.time()


def log(text):
    print(f"[{time.time() - STARTED:6.1f} s] {text}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def timed(cmd, folder):
    """Seconds for `cmd` then `sync -f folder`, the command's peak RSS in KiB, and its CPU
    seconds (user + system, with the children it waited for)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    cpu = usage.ru_utime + usage.ru_stime
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {err.strip()[-2000:]}")
    run(["sync", "-f", folder])
    return time.perf_counter() - start, usage.ru_maxrss, cpu


def process_cpu(pid):
    """CPU seconds (user + system) a running process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def shell_timed(script, folder):
    return timed(["bash", "-euo", "pipefail", "-c", script], folder)


# ---------------------------------------------------------------- data sets


def write_tree(root, count, size_of, per_folder, rng):
    for i in range(count):
        rel = CLIENT_EXE if i == 0 else f"data/d{i // per_folder:04}/file{i:06}.bin"
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size_of(i)))


class Publisher:
    def __init__(self, tools, work):
        self.exe = os.path.join(tools, "talmora-publish")
        self.key = os.path.join(work, "signing.key")
        run([self.exe, "keygen", "-out", self.key])
        self.pubkey = subprocess.run([self.exe, "pubkey", "-key", self.key], check=True,
                                     capture_output=True, text=True).stdout.split()[-1]

    def release(self, game, site, base=False):
        args = [self.exe, "release", "-key", self.key, "-build", "1"]
        run(args + (["-base"] if base else []) + [game, site])


# ---------------------------------------------------------------- nginx


class Nginx:
    """nginx serving `root` on a free loopback port; stopped by its process id."""

    def __init__(self, root, work):
        prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body; proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi; uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;
  sendfile on;
  keepalive_requests 100000;
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
""")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", prefix, "-c", conf, "-g",
                                      "daemon off; master_process off;"])
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        else:
            self.stop()
            raise RuntimeError("nginx did not start listening")
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait()


# ---------------------------------------------------------------- rounds


def spread(values):
    return statistics.median(values), min(values), max(values)


def print_columns(lines):
    """Prints rows of text cells in aligned columns."""
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]
    for line in lines:
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())


class Cpu:
    """Where the time of the whole runs goes on this machine's cores: each side's own CPU
    seconds and those of the nginx that served it. With the work a run does, its time can
    be no shorter than all that CPU time spread evenly over the cores (the floor), so
    peer time / floor is the best ratio the machine allows."""

    def __init__(self):
        self.rows = []

    def add(self, path, times, cpu, server_cpu):
        cores = os.cpu_count() or 1
        med = {k: statistics.median(v) for k, v in times.items()}
        mcpu = {k: statistics.median(v) for k, v in cpu.items()}
        msrv = {k: statistics.median(v) for k, v in server_cpu.items()}
        floor = (mcpu["ours"] + msrv["ours"]) / cores
        self.rows.append([path, f"{med['ours']:.3f}", f"{mcpu['ours']:.3f}", f"{msrv['ours']:.3f}",
                          f"{med['peer']:.3f}", f"{mcpu['peer']:.3f}", f"{msrv['peer']:.3f}",
                          f"{floor:.3f}", f"{med['peer'] / floor:.2f}x"])

    def print(self):
        if not self.rows:
            return
        header = ["whole run", "ours s", "ours CPU", "nginx CPU", "peer s", "peer CPU",
                  "nginx CPU", "our floor", "best ratio"]
        print(f"\nCPU seconds (user + system, medians); floor: (our CPU + nginx CPU) / "
              f"{os.cpu_count()} cores; best ratio: peer time / floor")
        print_columns([header] + self.rows)

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["path", "ours_s", "ours_cpu", "ours_nginx_cpu", "peer_s", "peer_cpu",
                        "peer_nginx_cpu", "our_floor_s", "best_ratio"])
            w.writerows(self.rows)


def race(name, rounds, ours, peer, prepare=lambda: None, server=None, cpu_table=None):
    """Runs ours and the peer in turn; `prepare` runs untimed before each contender. The CPU
    of each run, and of `server` while it ran, go to `cpu_table` under `name`."""
    times = {"ours": [], "peer": []}
    cpu = {"ours": [], "peer": []}
    server_cpu = {"ours": [], "peer": []}
    rss = []
    for r in range(rounds):
        for side, fn in (("ours", ours), ("peer", peer)):
            prepare()
            before = process_cpu(server.proc.pid) if server else 0.0
            seconds, peak, used = fn()
            server_cpu[side].append((process_cpu(server.proc.pid) if server else 0.0) - before)
            times[side].append(seconds)
            cpu[side].append(used)
            if side == "ours":
                rss.append(peak)
        log(f"  {name} round {r + 1}: ours {times['ours'][-1]:.3f} s ({cpu['ours'][-1]:.2f} s CPU), "
            f"peer {times['peer'][-1]:.3f} s ({cpu['peer'][-1]:.2f} s CPU)")
    ratios = [p / o for o, p in zip(times["ours"], times["peer"])]
    if cpu_table is not None:
        cpu_table.add(name, times, cpu, server_cpu)
    return times, ratios, rss


class Table:
    def __init__(self):
        self.rows = []

    def add(self, path, ours, peer, ratio, target_key, unit="s", peer_name=""):
        kind, goal = TARGETS.get(target_key, (None, None))
        value = ratio[0] if ratio else (ours[0] if ours else None)
        met = ""
        if kind and value is not None:
            met = "yes" if (value >= goal if kind == ">=" else value <= goal) else "no"
        self.rows.append({"path": path, "peer": peer_name, "unit": unit, "ours": ours,
                          "theirs": peer, "ratio": ratio,
                          "target": f"{kind} {goal:g}{'x' if ratio else ''}" if kind else "",
                          "met": met})

    @staticmethod
    def fmt(triple, digits=3):
        if not triple:
            return ""
        med, lo, hi = triple
        return f"{med:.{digits}f} [{lo:.{digits}f}-{hi:.{digits}f}]"

    def print(self):
        header = ["path", "peer", "ours (median [min-max])", "peer", "ratio", "target", "met"]
        lines = [header]
        for r in self.rows:
            lines.append([r["path"], r["peer"], self.fmt(r["ours"]), self.fmt(r["theirs"]),
                          self.fmt(r["ratio"], 2), r["target"], r["met"]])
        print_columns(lines)

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["path", "peer", "unit", "ours_median", "ours_min", "ours_max",
                        "peer_median", "peer_min", "peer_max", "ratio_median", "ratio_min",
                        "ratio_max", "target", "met"])
            for r in self.rows:
                cells = [r["path"], r["peer"], r["unit"]]
                for key in ("ours", "theirs", "ratio"):
                    cells += list(r[key]) if r[key] else ["", "", ""]
                w.writerow(cells + [r["target"], r["met"]])

    def chart(self, path):
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            log("matplotlib missing: no chart (bash scripts/install-deps.sh --bench)")
            return
        rows = [r for r in self.rows if r["ratio"]]
        if not rows:
            return
        fig, ax = plt.subplots(figsize=(14, 0.4 * len(rows) + 1.5))
        names = [f"{r['path']} vs {r['peer']}" if r["peer"] else r["path"] for r in rows]
        values = [r["ratio"][0] for r in rows]
        errors = [[v - r["ratio"][1] for v, r in zip(values, rows)],
                  [r["ratio"][2] - v for v, r in zip(values, rows)]]
        colors = ["tab:green" if r["met"] == "yes" else "tab:red" if r["met"] == "no"
                  else "tab:gray" for r in rows]
        ax.barh(names, values, xerr=errors, color=colors)
        for i, r in enumerate(rows):
            if r["target"]:
                goal = float(r["target"].split()[1].rstrip("x"))
                ax.plot([goal, goal], [i - 0.4, i + 0.4], color="black")
        # The few ratios far past every target would squeeze the rest into a corner.
        limit = 3.0
        ax.set_xlim(0, limit)
        for i, v in enumerate(values):
            if v > limit:
                ax.text(limit * 0.98, i, f"{v:.1f}x", va="center", ha="right", color="white")
        ax.axvline(1.0, color="gray", linestyle=":")
        ax.invert_yaxis()
        ax.set_xlabel("speed ratio: peer time / our time (higher is better; black: target)")
        fig.tight_layout()
        fig.savefig(path, dpi=110)


# ---------------------------------------------------------------- whole runs


class WholeRuns:
    def __init__(self, args, work, table, cpu=None):
        self.args, self.work, self.table, self.cpu = args, work, table, cpu
        self.update = os.path.join(args.build, "tools", "talmora-update")
        self.publisher = Publisher(os.path.join(args.build, "tools"), work)
        self.rng = random.Random(15)

    def ours(self, site_url, game):
        return lambda: timed([self.update, "-cdn", site_url, "-game-dir", game, "-pubkey",
                              self.publisher.pubkey], game)

    def site(self, name, size_of, count, per_folder, base=False):
        game = os.path.join(self.work, name, "game")
        site = os.path.join(self.work, name, "site")
        log(f"making {name}: {count} files")
        write_tree(game, count, size_of, per_folder, self.rng)
        log(f"publishing {name}")
        self.publisher.release(game, site, base)
        log(f"published {name}")
        return game, site

    def recheck(self, rounds):
        game, site = self.site("small", lambda i: 512 + (i * 37) % 3584, SMALL_FILES, 1000)
        server = Nginx(site, os.path.join(self.work, "small"))
        try:
            installed = os.path.join(self.work, "small", "installed")
            run(["cp", "-a", game, installed])
            log("first check of the copy")
            # One run fills the hash cache and state.json: what a player's folder holds.
            self.ours(server.url, installed)()
            self.ours(server.url, installed)()
            log("racing")
            times, ratios, rss = race(
                "re-check of 100,000 small files", rounds, self.ours(server.url, installed),
                lambda: timed(["rsync", "-an", "--delete", game + "/", installed + "/"],
                              installed), server=server, cpu_table=self.cpu)
        finally:
            server.stop()
        self.table.add("re-check 100,000 small files", spread(times["ours"]),
                       spread(times["peer"]), spread(ratios), "re-check 100,000 small files",
                       peer_name="rsync -an --delete")
        mib = [k / 1024 for k in rss]
        self.table.add("peak RSS of the re-check (MiB)", spread(mib), None, None,
                       "peak RSS of the re-check (MiB)", unit="MiB")
        shutil.rmtree(os.path.join(self.work, "small"))

    def many(self, rounds):
        game, site = self.site("many", lambda i: MANY_SIZE, MANY_FILES, 100)
        server = Nginx(site, os.path.join(self.work, "many"))
        dest = os.path.join(self.work, "many", "dest")
        config = os.path.join(self.work, "many", "curl.conf")
        with open(config, "w") as f:
            for root, _, files in os.walk(game):
                for name in files:
                    rel = os.path.relpath(os.path.join(root, name), game)
                    digest = self.content_key(site, os.path.join(root, name))
                    f.write(f'url = "{server.url}/files/{digest}"\noutput = "{dest}/{rel}"\n')

        def fresh():
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            run(["sync", "-f", self.work])

        try:
            times, ratios, _ = race(
                "2,000 x 64 KiB", rounds, self.ours(server.url, dest),
                lambda: timed(["curl", "-sSf", "-Z", "--parallel-max", "32", "--create-dirs",
                               "-K", config], dest), fresh, server=server, cpu_table=self.cpu)
        finally:
            server.stop()
        self.table.add("2,000 x 64 KiB into an empty folder", spread(times["ours"]),
                       spread(times["peer"]), spread(ratios), "2,000 x 64 KiB into an empty folder",
                       peer_name="curl -Z --parallel-max 32")
        shutil.rmtree(os.path.join(self.work, "many"))

    @staticmethod
    def content_key(site, path):
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        assert os.path.exists(os.path.join(site, "files", digest))
        return digest

    def first_install(self, rounds):
        game, site = self.site("base", lambda i: BASE_SIZE, BASE_FILES, 100, base=True)
        shutil.rmtree(game)  # its bytes are in the site twice already; keep the disk small
        package = [p for p in os.listdir(os.path.join(site, "base")) if p.endswith(".zip")][0]
        server = Nginx(site, os.path.join(self.work, "base"))
        dest = os.path.join(self.work, "base", "dest")

        def fresh():
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            run(["sync", "-f", self.work])

        peer = (f"curl -sSf -o {dest}/base.zip {server.url}/base/{package}; "
                f"openssl dgst -sha256 {dest}/base.zip >/dev/null; "
                f"mkdir {dest}/game; bsdtar -xf {dest}/base.zip -C {dest}/game")
        try:
            times, ratios, _ = race("first install, 512 MiB", rounds,
                                    self.ours(server.url, dest), lambda: shell_timed(peer, dest),
                                    fresh, server=server, cpu_table=self.cpu)
        finally:
            server.stop()
        self.table.add("first install, 512 MiB base package", spread(times["ours"]),
                       spread(times["peer"]), spread(ratios), "first install, 512 MiB base package",
                       peer_name="curl -o; openssl dgst; bsdtar -xf")
        shutil.rmtree(os.path.join(self.work, "base"))


# ---------------------------------------------------------------- module benchmarks

INTERLEAVE_LINE = re.compile(r"^  (.+?)\s+median\s+([\d.]+) s\s+speed ours/peer: median\s+([\d.]+)x"
                             r"\s+min\s+([\d.]+)x(?:\s+max\s+([\d.]+)x)?")
PLAN_TIME = re.compile(r"^  (.+?)\s+median\s+([\d.]+) s\s+min\s+([\d.]+) s")
PLAN_RATIO = re.compile(r"^  (.+?) / ours: median ([\d.]+)x\s+min ([\d.]+)x\s+max ([\d.]+)x")
APPLY_LINE = re.compile(r"^  (.+?)\s+median\s+([\d.]+) s\s+our speed / theirs: ([\d.]+)x")


# Stronger peers added beside the ones the targets were set against: shown for what they
# tell, with no target of their own.
EXTRA_PEERS = ("xargs -P4 openssl", "4 x bsdtar")


def target_for(title, peer):
    if peer.startswith(EXTRA_PEERS):
        return ""
    text = f"{title} {peer}"
    if "warm" in text:
        return "warm plan"
    if "cold" in text:
        return "cold check"
    if "bsdtar" in peer:
        return "bsdtar"
    if "curl -o" in peer or peer.startswith("curl"):
        return "curl -o"
    return ""


def parse_module(name, text, table):
    title = name
    times = {}
    ours_time = None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            title = f"{name}: {line.strip().rstrip(':')}"
            times, ours_time = {}, None
            continue
        if m := INTERLEAVE_LINE.match(line):
            peer, secs, ratio, lo, hi = m.groups()
            hi = hi or ratio
            ours = times.get("__ours__")
            table.add(title, (ours, ours, ours) if ours else None,
                      (float(secs),) * 3, (float(ratio), float(lo), float(hi)),
                      target_for(title, peer), peer_name=peer)
        elif m := PLAN_RATIO.match(line):
            peer, ratio, lo, hi = m.groups()
            t = times.get(peer)
            table.add(title, (ours_time,) * 3 if ours_time else None, (t,) * 3 if t else None,
                      (float(ratio), float(lo), float(hi)), target_for(title, peer),
                      peer_name=peer)
        elif m := APPLY_LINE.match(line):
            who, secs, _ = m.groups()
            secs = float(secs)
            if ours_time is None:
                ours_time = secs
                continue
            r = secs / ours_time
            table.add(title, (ours_time,) * 3, (secs,) * 3, (r, r, r), target_for(title, who),
                      peer_name=who)
        elif m := PLAN_TIME.match(line):
            who, secs, _ = m.groups()
            times[who] = float(secs)
            if ours_time is None:
                ours_time = float(secs)
        elif m := re.match(r"^  (.+?)\s+median\s+([\d.]+) s\s*$", line):
            times["__ours__"] = float(m.group(2))
            ours_time = float(m.group(2))


RELAY_ROW = re.compile(r"^(\d streams? (?:fwd|rev))\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)"
                       r"\s+([\d.]+)")
RELAY_RANGE = re.compile(r"^(\d streams? (?:fwd|rev))\s+direct ")
RELAY_RTT = re.compile(r"^  (relay|nginx|socat)\s+([\d.]+)\s+added\s+([\d.]+)")
RELAY_CPU = re.compile(r"^  (relay|nginx|socat|floor)\s+([\d.]+) s/GiB \(([\d.]+)-([\d.]+)\)")
FLOOR_NAME = "floor: a blocking thread per direction"
RELAY_PEERS = (("nginx", "nginx stream", "relay vs nginx"),
               ("socat", "socat -b 32768", "relay vs socat"),
               ("floor", FLOOR_NAME, None))


def parse_relay(text, table):
    """bench_relay: throughput through the relay against nginx, socat and the floor forwarder
    (Gbit/s, higher is better, so the ratio is ours / theirs, of the medians), and the round
    trip each adds."""
    medians, ranges, added = {}, {}, {}
    for line in text.splitlines():
        if m := RELAY_ROW.match(line):
            names = ("direct", "relay", "nginx", "socat", "floor")
            medians[m.group(1)] = dict(zip(names, map(float, m.groups()[1:])))
        elif m := RELAY_RANGE.match(line):
            ranges[m.group(1)] = {name: (float(lo), float(hi)) for name, lo, hi in
                                  re.findall(r"(\w+) ([\d.]+)-([\d.]+)", line[len(m.group(1)):])}
        elif m := RELAY_RTT.match(line):
            added[m.group(1)] = float(m.group(3))
    for row, med in medians.items():
        spread = lambda who: (med[who], *ranges.get(row, {}).get(who, (med[who], med[who])))
        for who, peer, key in RELAY_PEERS:
            r = med["relay"] / med[who] if med[who] else 0.0
            table.add(f"relay bulk, {row} (Gbit/s)", spread("relay"), spread(who), (r,) * 3,
                      key, unit="Gbit/s", peer_name=peer)
        # What a forwarder of the relay's shape reaches against socat on the same cores.
        r = med["floor"] / med["socat"] if med["socat"] else 0.0
        table.add(f"floor bulk, {row} (Gbit/s)", spread("floor"), spread("socat"), (r,) * 3,
                  None, unit="Gbit/s", peer_name="socat -b 32768")
    if "relay" in added and "nginx" in added:
        table.add("relay added round trip (µs)", (added["relay"],) * 3, (added["nginx"],) * 3,
                  None, "", unit="µs", peer_name="nginx stream")


def parse_relay_cpu(text, table):
    """relay_cpu: the proxy's CPU seconds per GiB, which decide its throughput when the
    cores are shared; the ratio is theirs / ours."""
    row = None
    ours = None
    for line in text.splitlines():
        if re.match(r"^\d streams? (fwd|rev)$", line.strip()) and not line.startswith(" "):
            row, ours = line.strip(), None
        elif (m := RELAY_CPU.match(line)) and row:
            who, med, lo, hi = m.group(1), *map(float, m.groups()[1:])
            if who == "relay":
                ours = (med, lo, hi)
            elif ours:
                # The targets are on throughput; the CPU each proxy spends per GiB is the
                # evidence behind it, with no target of its own.
                _, peer, _ = next(p for p in RELAY_PEERS if p[0] == who)
                r = med / ours[0]
                table.add(f"relay CPU per GiB, {row} (s)", ours, (med, lo, hi), (r, r, r), None,
                          peer_name=peer)


def modules(args, results, table):
    bench = os.path.join(args.build, "bench")
    # bench_base's parts run as processes of their own. In one process, extraction after
    # the download part ran three times slower, nearly all of it in copying into the page
    # cache; neither the part alone nor the whole first install (download, then extraction,
    # in one process) shows that. `bench_base download-then-extract` reproduces it.
    wanted = [("bench_plan", []), ("bench_apply", ["--rounds", str(args.rounds)]),
              ("bench_base", ["download"]), ("bench_base", ["extract"]),
              ("bench_manifest", []), ("durability_cost", []),
              ("bench_relay", []),
              ("relay_cpu", ["--gib", "2", "--rounds", str(max(args.rounds, 3))])]
    for name, extra in wanted:
        exe = os.path.join(bench, name)
        if not os.path.exists(exe):
            continue
        log(f"running {name}")
        out = subprocess.run([exe] + extra, capture_output=True, text=True)
        text = out.stdout + (f"\n[exit {out.returncode}] {out.stderr[-2000:]}" if out.returncode else "")
        label = "-".join([name] + [a for a in extra if not a.startswith("-") and not a.isdigit()])
        with open(os.path.join(results, f"{label}.txt"), "w") as f:
            f.write(text)
        if name == "bench_relay":
            parse_relay(text, table)
        elif name == "relay_cpu":
            parse_relay_cpu(text, table)
        else:
            parse_module(name, text, table)


def launcher(args, results, table):
    script = os.path.join(os.path.dirname(__file__), "launcher_figures.sh")
    exe = os.path.join(args.repo, "build", "default", "src", "launcher", "talmora-launcher")
    if not os.path.exists(exe):
        log("no launcher in build/default: launcher figures left out")
        return
    log("running launcher_figures.sh")
    out = subprocess.run(["bash", script, str(max(args.rounds, 1))], capture_output=True,
                         text=True)
    with open(os.path.join(results, "launcher_figures.txt"), "w") as f:
        f.write(out.stdout + out.stderr)
    for line in out.stdout.splitlines():
        if m := re.match(r"median: first page call ([\d.]+) ms .* idle PSS ([\d.]+) MiB", line):
            ms, pss = float(m.group(1)), float(m.group(2))
            table.add("start to first bridge call (ms)", (ms,) * 3, None, None,
                      "start to first bridge call (ms)", unit="ms")
            table.add("idle PSS (MiB)", (pss,) * 3, None, None, "idle PSS (MiB)", unit="MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder of the bench preset")
    parser.add_argument("--results", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="the whole runs only, one round unless --rounds says otherwise")
    parser.add_argument("--only", default="recheck,many,base,modules,launcher")
    args = parser.parse_args()
    args.repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if args.quick:
        args.rounds = 1 if "--rounds" not in sys.argv else args.rounds
        args.only = ",".join(p for p in args.only.split(",") if p not in ("modules", "launcher"))
    parts = set(args.only.split(","))
    os.makedirs(args.results, exist_ok=True)
    table = Table()
    cpu = Cpu()
    work = tempfile.mkdtemp(prefix="talmora-report-")
    started = time.time()
    try:
        whole = WholeRuns(args, work, table, cpu)
        if "recheck" in parts:
            whole.recheck(args.rounds)
        if "many" in parts:
            whole.many(args.rounds)
        if "base" in parts:
            whole.first_install(args.rounds)
        if "modules" in parts:
            modules(args, args.results, table)
        if "launcher" in parts:
            launcher(args, args.results, table)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"\nPerformance report, {stamp}, {args.rounds} rounds, {os.cpu_count()} cores, "
          f"{time.time() - started:.0f} s")
    print("ratio: peer time / our time, higher is better\n")
    table.print()
    cpu.print()
    table.write_csv(os.path.join(args.results, "report.csv"))
    cpu.write_csv(os.path.join(args.results, "cpu.csv"))
    table.chart(os.path.join(args.results, "report.png"))
    print(f"\nwritten: {args.results}/report.csv, cpu.csv, report.png")


if __name__ == "__main__":
    main()
