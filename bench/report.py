#!/usr/bin/env python3
"""Turns one benchmark run (the scene's scene.json and latencies, the microbenchmarks' JSON, the
armhf binary) into the results table: printed, written to RESULTS.md with the date, and the
latency distributions drawn with gnuplot. Standard library only."""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys

GLIBC = ("libc.so", "libm.so", "libpthread.so", "libdl.so", "librt.so", "ld-linux", "libresolv.so",
         "libanl.so", "libutil.so")


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def fmt(v, unit=""):
    if v is None:
        return "not measured"
    if isinstance(v, float):
        v = f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}" if abs(v) < 1000 else f"{v:,.0f}"
    return f"{v}{unit}"


def ratio(a, b):
    if a is None or b in (None, 0):
        return None
    return a / b


def bench_entries(data):
    return {b["name"]: b for b in (data or {}).get("benchmarks", [])}


def to_ms(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry.get("time_unit", "ns")]
    return entry["real_time"] * scale


def callgrind_per_session(path, n):
    """Instructions per session of manager::Cleanup from a callgrind run that collected only
    inside it (--toggle-collect), or None."""
    import re
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    names, total, calls = {}, None, 0
    for i, line in enumerate(lines):
        m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            if line.startswith("cfn=") and "manager::Cleanup()" in names.get(m.group(1), "") \
                    and i + 1 < len(lines) and lines[i + 1].startswith("calls="):
                calls += int(lines[i + 1].split("=")[1].split()[0])
        elif line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split(":")[1])
    if not total or not calls:
        return None
    return total / calls / n


def armhf_sizes(binary, readelf, strip):
    """Stripped size of the binary and sizes of its non-glibc shared libraries (direct, all)."""
    if not binary or not os.path.isfile(binary):
        return None
    if not shutil.which(strip) or not shutil.which(readelf):
        return {"error": f"{strip} or {readelf} missing"}
    stripped = binary + ".bench-stripped"
    subprocess.run([strip, "-o", stripped, binary], check=True)
    size = os.path.getsize(stripped)
    os.unlink(stripped)
    dirs = ["/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf", "/usr/arm-linux-gnueabihf/lib"]

    def needed(path):
        out = subprocess.run([readelf, "-d", path], capture_output=True, text=True).stdout
        return [l.split("[", 1)[1].split("]", 1)[0] for l in out.splitlines() if "(NEEDED)" in l]

    def find(name):
        for d in dirs:
            p = os.path.join(d, name)
            if os.path.exists(p):
                return os.path.realpath(p)
        return None

    direct = [n for n in needed(binary) if not n.startswith(GLIBC)]
    seen, queue, missing = {}, list(direct), []
    while queue:
        name = queue.pop()
        if name in seen or name.startswith(GLIBC):
            continue
        path = find(name)
        if path is None:
            missing.append(name)
            seen[name] = 0
            continue
        seen[name] = os.path.getsize(path)
        queue.extend(needed(path))
    return {"binary": size, "direct": {n: seen.get(n, 0) for n in direct},
            "direct_total": sum(seen.get(n, 0) for n in direct),
            "all_total": sum(seen.values()), "all_count": len(seen), "missing": missing}


def plot(out_dir, png):
    if not shutil.which("gnuplot"):
        return "gnuplot not installed"
    series = []
    for name, title in (("service", "vizuzado"), ("echo", "bare echo")):
        path = os.path.join(out_dir, f"{name}.latency_us")
        try:
            with open(path) as f:
                values = sorted(float(l) / 1000 for l in f if l.strip())
        except OSError:
            continue
        cdf = os.path.join(out_dir, f"{name}.cdf")
        with open(cdf, "w") as f:
            for i, v in enumerate(values):
                f.write(f"{v} {(i + 1) / len(values)}\n")
        series.append(f"'{cdf}' using 1:2 with steps lw 2 title '{title}'")
    if not series:
        return "no latencies"
    script = os.path.join(out_dir, "latency.gp")
    with open(script, "w") as f:
        f.write("set terminal pngcairo size 900,520 noenhanced\n" if subprocess.run(
            ["gnuplot", "-e", "set terminal pngcairo"], capture_output=True).returncode == 0
            else "set terminal png size 900,520 noenhanced\n")
        f.write(f"set output '{png}'\n")
        f.write("set title 'Command round trip, sequential (QoS 1, one outstanding)'\n")
        f.write("set xlabel 'round trip (ms, log scale)'\nset ylabel 'fraction of requests'\n")
        f.write("set logscale x\nset grid\nset key bottom right\nset yrange [0:1]\n")
        f.write("plot " + ", ".join(series) + "\n")
    r = subprocess.run(["gnuplot", script], capture_output=True, text=True)
    return None if r.returncode == 0 else r.stderr.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, help="directory of the run")
    ap.add_argument("--results", required=True)
    ap.add_argument("--png", required=True)
    ap.add_argument("--armhf-binary")
    ap.add_argument("--armhf-wrapper")
    ap.add_argument("--armhf-note", default="")
    ap.add_argument("--load-before", default="")
    ap.add_argument("--load-after", default="")
    a = ap.parse_args()

    scene = load(os.path.join(a.out, "scene.json")) or {}
    cleanup = bench_entries(load(os.path.join(a.out, "cleanup.json")))
    micro = {}
    for f in ("messaging.json", "router.json"):
        micro.update(bench_entries(load(os.path.join(a.out, f))))

    rows = []  # (measure, service, bare, ratio, goal, met)

    def row(measure, svc, bare, r, goal, met):
        rows.append((measure, svc, bare, r, goal, "—" if met is None else ("yes" if met else "**no**")))

    rt = scene.get("roundtrip", {})
    s, e = rt.get("service", {}), rt.get("echo", {})
    for key, label, limit in (("p50_us", "p50", 1.15), ("p99_us", "p99", 1.15)):
        sv, ev = s.get(key), e.get(key)
        sv = sv / 1000 if sv is not None else None
        ev = ev / 1000 if ev is not None else None
        r = ratio(sv, ev)
        row(f"Command round trip, sequential {label} (ms)", fmt(sv), fmt(ev), fmt(r, "x"),
            f"<= {limit}x", None if r is None else r <= limit)
    sv, ev = s.get("replies_per_s"), e.get("replies_per_s")
    r = ratio(sv, ev)
    row("Command round trip, pipelined 10 outstanding (replies/s)", fmt(sv), fmt(ev), fmt(r, "x"),
        ">= 0.9x", None if r is None else r >= 0.9)
    lost = (s.get("lost", 0) + s.get("pipelined_lost", 0), e.get("lost", 0) + e.get("pipelined_lost", 0))

    idle = scene.get("idle", {})
    si, bi = idle.get("service", {}), idle.get("bare", {})
    secs = si.get("seconds")
    for key, label, limit in (("vm_rss_kb", "resident memory VmRSS (MB)", 1.1),
                              ("rss_anon_kb", "private memory RssAnon (MB)", 2.0)):
        sv = si.get(key) / 1024 if si.get(key) is not None else None
        bv = bi.get(key) / 1024 if bi.get(key) is not None else None
        r = ratio(sv, bv)
        row(f"Idle {label}", fmt(sv), fmt(bv), fmt(r, "x"), f"<= {limit}x",
            None if r is None else r <= limit)
    row("Idle threads", fmt(si.get("threads")), fmt(bi.get("threads")),
        fmt(ratio(si.get("threads"), bi.get("threads")), "x"), "(figure)", None)
    sv, bv = si.get("cpu_ticks"), bi.get("cpu_ticks")
    diff = None if sv is None or bv is None else sv - bv
    row(f"Idle CPU ticks over {fmt(secs)} s", fmt(sv), fmt(bv),
        "—" if diff is None else f"{diff:+d} ticks", "within 2 ticks",
        None if diff is None else diff <= 2)
    row("Idle context switches per second", fmt(si.get("ctx_per_s")), fmt(bi.get("ctx_per_s")),
        fmt(ratio(si.get("ctx_per_s"), bi.get("ctx_per_s")), "x"), "(figure)", None)

    ses = scene.get("session", {})
    sm, bm = ses.get("service_ms") or [], ses.get("bare_ms") or []
    sv = statistics.median(sm) if sm else None
    bv = statistics.median(bm) if bm else None
    r = ratio(sv, bv)
    row(f"Session open to ssh running, median of {len(sm)} (ms)", fmt(sv), fmt(bv), fmt(r, "x"),
        "<= 1.3x", None if r is None else r <= 1.3)
    se, be = ses.get("service_exec_ms") or [], ses.get("bare_exec_ms") or []
    if se and be:
        sv, bv = statistics.median(se), statistics.median(be)
        row(f"Session open to ssh executed, median of {len(se)} (ms)", fmt(sv), fmt(bv),
            fmt(ratio(sv, bv), "x"), "(figure)", None)

    tun = scene.get("tunnels") or {}
    one, full, many = tun.get("one") or {}, tun.get("all") or {}, tun.get("tunnels")
    if one and full and many and many > 1:
        def mb(kb):
            return None if kb is None else kb / 1024
        row(f"Open tunnels, threads with 1 / {many}", f"{one['threads']} / {full['threads']}",
            "—", "—", "(figure)", None)
        row(f"Open tunnels, virtual memory VmSize with 1 / {many} (MB)",
            f"{fmt(mb(one['vm_size_kb']))} / {fmt(mb(full['vm_size_kb']))}", "—", "—", "(figure)", None)
        row(f"Open tunnels, resident memory VmRSS with 1 / {many} (MB)",
            f"{fmt(mb(one['vm_rss_kb']))} / {fmt(mb(full['vm_rss_kb']))}", "—", "—", "(figure)", None)
        extra = many - 1
        threads = (full["threads"] - one["threads"]) / extra
        row("Per open tunnel, threads", fmt(threads), "—", "—", "<= 1", threads <= 1)
        rss = (full["vm_rss_kb"] - one["vm_rss_kb"]) / extra
        row("Per open tunnel, VmSize / VmRSS (KiB)",
            f"{fmt((full['vm_size_kb'] - one['vm_size_kb']) / extra)} / {fmt(rss)}", "—", "—",
            "VmRSS <= 300 KiB", rss <= 300)

    sh = scene.get("shell") or {}
    echo = sh.get("echo") or {}
    we, be = echo.get("wrapped") or {}, echo.get("bare") or {}
    for key, label, limit in (("p50_us", "p50", 1.1), ("p99_us", "p99", None)):
        wv = we.get(key) / 1000 if we.get(key) is not None else None
        bv = be.get(key) / 1000 if be.get(key) is not None else None
        r = ratio(wv, bv)
        row(f"Login keystroke echo through a terminal, {label} (ms)", fmt(wv), fmt(bv), fmt(r, "x"),
            "(figure)" if limit is None else f"<= {limit}x",
            None if r is None or limit is None else r <= limit)
    for key, label, limit in (("bulk", "output through a terminal", 0.8),
                              ("cat", "binary round trip through cat, no terminal", 0.9)):
        part = sh.get(key) or {}
        wv, bv = part.get("wrapped_mb_per_s"), part.get("bare_mb_per_s")
        r = ratio(wv, bv)
        row(f"Login {label}, {fmt(part.get('mb'))} MB (MB/s)", fmt(wv), fmt(bv), fmt(r, "x"),
            f">= {limit}x", None if r is None else r >= limit)
        cpu = part.get("wrapper_cpu_ms_per_mb")
        if cpu is not None:
            row(f"Login wrapper, CPU time per MB of the {label.split(',')[0]} (ms)", fmt(cpu),
                "—", "—", "(figure)", None)
    wrapper = sh.get("wrapper") or {}
    hwm = wrapper.get("vm_hwm_kb") / 1024 if wrapper.get("vm_hwm_kb") else None
    row("Login wrapper, highest resident memory VmHWM while relaying (MB)", fmt(hwm), "—", "—",
        "<= 2 MB", None if hwm is None else hwm <= 2)
    priv, pss = wrapper.get("private_kb"), wrapper.get("pss_kb")
    if priv is not None and pss is not None:
        row("Login wrapper, its own pages / its share of all (Private / Pss, MB)",
            f"{fmt(priv / 1024)} / {fmt(pss / 1024)}", "—", "—", "(figure)", None)
    prompt = sh.get("prompt") or {}
    ticks = prompt.get("cpu_ticks")
    row(f"Login wrapper, CPU ticks idle at a prompt over {fmt(prompt.get('seconds'))} s",
        fmt(ticks), "—", "—", "0", None if ticks is None else ticks == 0)

    per = {}
    for n in (10, 100, 1000, 10000):
        ent = cleanup.get(f"BM_CleanupRetain/{n}")
        if ent:
            per[n] = to_ms(ent)
    for n, ms in per.items():
        goal, met = ("< 50 ms", ms < 50) if n == 1000 else ("(figure)", None)
        row(f"Clean-up, {n:,} open sessions (ms)", fmt(ms), "—", "—", goal, met)
    if 100 in per and 10000 in per:
        growth = (per[10000] / 10000) / (per[100] / 100)
        row("Clean-up wall time per session, 10,000 vs 100", "—", "—", fmt(growth, "x"),
            "(figure)", None)
    ir = {n: callgrind_per_session(os.path.join(a.out, f"cleanup-{n}.callgrind"), n)
          for n in (1000, 10000)}
    if ir[1000] and ir[10000]:
        growth = ir[10000] / ir[1000]
        row("Clean-up instructions per session, 10,000 vs 1,000 (callgrind)",
            f"{ir[10000]:.0f} vs {ir[1000]:.0f}", "—", fmt(growth, "x"), "linear (about 1x)",
            growth < 1.25)

    arm = armhf_sizes(a.armhf_binary, "arm-linux-gnueabihf-readelf", "arm-linux-gnueabihf-strip")
    if arm and "binary" in arm:
        mb = arm["binary"] / 1e6
        row("armhf vizuzado, stripped, dynamic (MB)", fmt(mb), "—", "—", "< 2 MB", mb < 2)
        row("armhf non-C-library shared dependencies, direct / all (MB)",
            f"{arm['direct_total'] / 1e6:.2f} / {arm['all_total'] / 1e6:.2f}", "—", "—", "(figure)", None)
    else:
        why = (arm or {}).get("error") or a.armhf_note or "no armhf build found"
        row("armhf vizuzado, stripped, dynamic (MB)", f"not measured: {why}", "—", "—", "< 2 MB", None)
    wrapper_arm = armhf_sizes(a.armhf_wrapper, "arm-linux-gnueabihf-readelf",
                              "arm-linux-gnueabihf-strip")
    if wrapper_arm and "binary" in wrapper_arm:
        row("armhf vizuzado-shell (the login wrapper), stripped, static (MB)",
            fmt(wrapper_arm["binary"] / 1e6), "—", "—", "(figure)", None)

    plot_error = plot(a.out, os.path.abspath(a.png))

    today = datetime.date.today().isoformat()
    ncpu = os.cpu_count() or 1
    loads = [x for x in (a.load_before, a.load_after) if x]
    loaded = any(float(x.split()[0]) > ncpu * 0.75 for x in loads)
    head = ["| measure | vizuzado | bare | ratio | goal | met |", "|---|---|---|---|---|---|"]
    table = head + ["| " + " | ".join(r) + " |" for r in rows]

    lines = [f"# Benchmark results ({today})", "",
             "Written by `scripts/bench` (see the README, section Benchmarks). The service and its "
             "bare counterparts ran side by side in one run, on one broker (`set_tcp_nodelay true`), "
             "so the ratios compare like with like.", ""]
    if loaded:
        lines += [f"**The machine was loaded** ({ncpu} cores; load average before: "
                  f"{a.load_before or '?'}, after: {a.load_after or '?'}). Absolute figures are from "
                  "a loaded machine; the ratios, measured in the same run, are the figures to "
                  "judge.", ""]
    else:
        lines += [f"Machine: {ncpu} cores; load average before: {a.load_before or '?'}, after: "
                  f"{a.load_after or '?'}.", ""]
    lines += table + [""]
    lines += [f"Lost requests (no reply within 5 s): vizuzado {lost[0]}, bare echo {lost[1]}.", ""]
    if plot_error is None:
        lines += [f"![round-trip latency distributions]({os.path.basename(a.png)})", ""]
    else:
        lines += [f"Latency plot not drawn: {plot_error}.", ""]
    if ses.get("first_session_ms") is not None:
        lines += [f"Session open: the first session ({fmt(ses.get('first_session_ms'))} ms, it "
                  "launches the private daemon) is left out. The service's figures run from the "
                  "stand-in cloud answering GetPendingSessions, the bare figures from "
                  "`posix_spawn` of the service's own ssh command line; both end when fanotify "
                  "sees that ssh process execute `/usr/bin/ssh` (executed) and open "
                  "`/etc/ssh/ssh_config`, the first thing ssh's own code does once its libraries "
                  "are loaded (running). All (running): "
                  f"vizuzado {', '.join(fmt(x) for x in sm)} ms; bare {', '.join(fmt(x) for x in bm)} ms. "
                  "All (executed): "
                  f"vizuzado {', '.join(fmt(x) for x in ses.get('service_exec_ms') or [])} ms; "
                  f"bare {', '.join(fmt(x) for x in ses.get('bare_exec_ms') or [])} ms.", ""]
    elif ses.get("error"):
        lines += [f"Session open not measured: {ses['error']}.", ""]
    if one and full and many:
        none = tun.get("none") or {}
        lines += [f"Open tunnels: the service's own process (not its ssh children) after a "
                  f"2 s pause with no tunnel ({none.get('threads')} threads, VmSize "
                  f"{fmt((none.get('vm_size_kb') or 0) / 1024)} MB, VmRSS "
                  f"{fmt((none.get('vm_rss_kb') or 0) / 1024)} MB), with 1 (the first also "
                  f"launches the private daemon) and with {many} open at once; a tunnel counts as "
                  "open once the jump host listens on its port. Per tunnel: the difference "
                  f"between {many} and 1, divided by {many - 1}.", ""]
    if sh:
        lines += ["Logins (the rows named Login): the same logins, through a real tunnel from the "
                  "jump host, to the private daemon that runs each through the login wrapper "
                  "(vizuzado column) and to a second daemon with the same configuration but for "
                  "its ForceCommand and ExposeAuthInfo lines, on its own port, reached through a "
                  "tunnel of the same form (bare column); timed at the support person's ssh. "
                  f"Keystroke echo: {echo.get('keystrokes')} single bytes through `ssh -tt` to a "
                  "program that reads the terminal byte by byte and writes each back (terminal "
                  "echo off), each back before the next; the two logins take turns in blocks. "
                  "Output through a terminal: `base64` of zeros on the remote side, from the "
                  "first byte to the last at the client; runs: vizuzado "
                  f"{', '.join(fmt(x) for x in (sh.get('bulk') or {}).get('wrapped_runs') or [])}; "
                  f"bare {', '.join(fmt(x) for x in (sh.get('bulk') or {}).get('bare_runs') or [])} MB/s. "
                  "Binary round trip: random bytes sent to `cat` without a terminal and read back, "
                  "checked equal, from the first byte sent to the last received; runs: vizuzado "
                  f"{', '.join(fmt(x) for x in (sh.get('cat') or {}).get('wrapped_runs') or [])}; "
                  f"bare {', '.join(fmt(x) for x in (sh.get('cat') or {}).get('bare_runs') or [])} MB/s. "
                  "The wrapper's memory is the highest VmHWM of the wrapper of any of these logins "
                  f"(at its highest: RssAnon {fmt(wrapper.get('rss_anon_kb'))} kB, RssFile "
                  f"{fmt(wrapper.get('rss_file_kb'))} kB, the pages of its program, which is "
                  "linked statically and shared only with the wrappers of other logins: Private "
                  "counts the pages of the wrapper's own, Pss each shared page divided among the "
                  "processes that map it). The CPU time per MB is the "
                  "wrapper's utime and stime at the end of a transfer (its whole life: start, "
                  "relay and recording) over the MB it relayed, the median of the runs: a figure "
                  "the machine's load changes less than the rates. The CPU ticks are those of a "
                  "login shell's wrapper while the shell waits at its prompt.", ""]
    if arm and "binary" in arm:
        lines += ["armhf shared libraries named by the binary (glibc left out): " +
                  ", ".join(f"{n} {s / 1e6:.2f} MB" for n, s in sorted(arm["direct"].items())) +
                  f"; with their own dependencies {arm['all_count']} libraries.", ""]
    if micro:
        lines += ["## Microbenchmarks", "", "| benchmark | time per operation |", "|---|---|"]
        for name, ent in micro.items():
            if ent.get("run_type", "iteration") != "iteration":
                continue
            lines.append(f"| {name} | {ent['real_time']:.0f} {ent.get('time_unit', 'ns')} |")
        lines.append("")
    cl = [(n, e) for n, e in cleanup.items() if e.get("run_type", "iteration") == "iteration"]
    if cl:
        lines += ["## Clean-up (fake proxy)", "", "| benchmark | time |", "|---|---|"]
        for name, ent in cl:
            lines.append(f"| {name} | {to_ms(ent):.3f} ms |")
        lines.append("")
    notes_file = os.path.join(os.path.dirname(os.path.abspath(a.results)), "NOTES.md")
    if os.path.exists(notes_file):
        with open(notes_file) as f:
            lines += [f.read().rstrip(), ""]

    with open(a.results, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(table))
    print(f"\nwritten: {a.results}" + ("" if plot_error else f", {a.png}"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
