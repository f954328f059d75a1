#!/usr/bin/env python3
"""Gathers the Google Benchmark JSON files written by scripts/bench.sh into one
table: path, ours, peer, ratio, goal, met.

    bench_table.py RESULTS_DIR PINNED OPENSSL_MASK

Each row compares the median time of one of our benchmarks with the median
time of its peer from the same run (the same process, repetitions
interleaved). Ratios are stated the way the goal is: "time" ratios are our
time over the peer's (lower is better), "speed" ratios the peer's time over
ours (higher is better).
"""

import json
import os
import platform
import subprocess
import sys

RESULTS, PINNED, OPENSSL_MASK = sys.argv[1], sys.argv[2], sys.argv[3]

FFT_SIZES = [64, 128, 256, 512, 1024, 2048, 4096]
RATE_PAIRS = [(8000, 48000), (48000, 8000), (44100, 48000), (16000, 8000), (48000, 16000)]
DOWNSAMPLING_PAIRS = [(48000, 8000), (16000, 8000), (48000, 16000)]
PACKET_BYTES = [160, 480, 1024, 4095]
# Hardware rounds: the per-packet setup weighs less as packets grow, so the
# goal falls with the length; 1024 B sits on the line between the goals of
# 480 B and 4095 B (in the logarithm of the length).
HARDWARE_GOALS = {160: 2.0, 480: 1.5, 1024: 1.3, 4095: 1.0}
PERIOD_NS = 512 / 48000 * 1e9


def load(name):
    """name -> {benchmark name: entry} (medians, or the single run)."""
    path = os.path.join(RESULTS, name + ".json")
    if not os.path.exists(path):
        return None, {}
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif b.get("run_name") in runs:
            continue
        runs[b.get("run_name", b["name"])] = b
    return data.get("context", {}), runs


SCALE_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
RESULT_FILES = ["fft", "resampler", "dsp", "rings", "filter", "crypt_no_aesni", "crypt_aesni", "sound"]
contexts, results = {}, {}
for file in RESULT_FILES:
    contexts[file], results[file] = load(file)


def time_ns(file, name):
    entry = results[file].get(name)
    if entry is None:
        return None
    return entry["real_time"] * SCALE_NS[entry.get("time_unit", "ns")]


def fmt_time(ns):
    if ns is None:
        return "—"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e4:
        return "%.1f µs" % (ns / 1e3)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.1f ns" % ns


rows = []  # (path, ours, peer, ratio, goal, met)


def compare(path, ours, peer, kind, goal):
    """kind "time": ours/peer <= goal; kind "speed": peer/ours >= goal; goal None: shown only."""
    if ours is None or peer is None or ours <= 0 or peer <= 0:
        rows.append((path, fmt_time(ours), fmt_time(peer), "—", goal_text(kind, goal), "not run"))
        return
    if kind == "time":
        ratio = ours / peer
        text = "%.2f× its time" % ratio
        met = goal is None or ratio <= goal
    else:
        ratio = peer / ours
        text = "%.2f× its speed" % ratio
        met = goal is None or ratio >= goal
    rows.append((path, fmt_time(ours), fmt_time(peer), text, goal_text(kind, goal), "—" if goal is None else ("yes" if met else "NO")))


def goal_text(kind, goal):
    if goal is None:
        return "—"
    return ("≤ %.1f×" if kind == "time" else "≥ %.1f×") % goal


for n in FFT_SIZES:
    compare("fft N=%d vs FFTW" % n, time_ns("fft", "BM_dravik_fft/%d" % n), time_ns("fft", "BM_fftw_fft/%d" % n), "time", 2.0)
for n in FFT_SIZES:
    compare("fft N=%d vs KissFFT" % n, time_ns("fft", "BM_dravik_fft/%d" % n), time_ns("fft", "BM_kissfft_fft/%d" % n), "speed", 3.0)

for a, b in RATE_PAIRS:
    compare("resampler_process %g→%g kHz, 20 ms vs speexdsp q3" % (a / 1000, b / 1000),
            time_ns("resampler", "BM_dravik_resampler/%d/%d" % (a, b)),
            time_ns("resampler", "BM_speex_resampler_q3/%d/%d" % (a, b)), "speed", 1.0)
# The spline solve's time depends on the signal: clicks in digital silence make
# its lanes disagree and be repaired. Downsampling is held to speexdsp's speed
# on that input too (both on the same frames).
for a, b in DOWNSAMPLING_PAIRS:
    compare("resampler_process %g→%g kHz, 20 ms, clicks in silence vs speexdsp q3" % (a / 1000, b / 1000),
            time_ns("resampler", "BM_dravik_resampler_clicks/%d/%d" % (a, b)),
            time_ns("resampler", "BM_speex_resampler_q3_clicks/%d/%d" % (a, b)), "speed", 1.0)

# Scaling converts every sample to float and back, which costs more than
# moving it: adjust_volume and adjust_volume_db are held to the arithmetic
# alone at the width they run at (BM_scale_arithmetic_floor), memcpy shown.
ARITHMETIC_BOUND = {"adjust_volume", "adjust_volume_db"}


def with_memcpy(path, memcpy_ns, length):
    """A floor row's path with memcpy of the same bytes beside it, for scale (every row keeps a goal)."""
    if memcpy_ns is None:
        return path
    return "%s (memcpy %d B: %s)" % (path, length, fmt_time(memcpy_ns))


for name, baseline in [("mix", 1920), ("adjust_volume", 1920), ("adjust_volume_db", 1920), ("get_maximum_amp", 1920),
                       ("zero_signal", 1920), ("normalize", 3840)]:
    ours, memcpy_ns = time_ns("dsp", "BM_" + name), time_ns("dsp", "BM_memcpy/%d" % baseline)
    if name in ARITHMETIC_BOUND:
        compare(with_memcpy("%s, 960 samples vs the scaling arithmetic alone (registers, widest kernel)" % name,
                            memcpy_ns, baseline),
                ours, time_ns("dsp", "BM_scale_arithmetic_floor"), "time", 1.1)
    else:
        compare("%s, 960 samples vs memcpy %d B" % (name, baseline), ours, memcpy_ns, "time", 2.0)

for speakers in [1, 2, 8, 32]:
    compare("audioqueue_dequeue 960, %d speaker%s vs memcpy of the bytes read (same cache level)"
            % (speakers, "" if speakers == 1 else "s"),
            time_ns("rings", "BM_audioqueue_dequeue/%d/manual_time" % speakers),
            time_ns("rings", "BM_memcpy_from_rings/%d/manual_time" % speakers), "time", 2.0)
compare("queue_enqueue + queue_dequeue 512 vs two memcpys of 1024 B (ring side L2, host side L1)",
        time_ns("rings", "BM_queue_enqueue_dequeue"), time_ns("rings", "BM_memcpy_through_ring"), "time", 1.5)

for n in [160, 960, 48000]:
    compare("filter_process %d samples vs the recursion's latency floor" % n, time_ns("filter", "BM_filter_process/%d" % n),
            time_ns("filter", "BM_recursion_floor/%d" % n), "time", 1.1)

for direction, goal in [("encrypt", 1.0), ("decrypt", 1.2)]:
    for bits in [128, 256]:
        for length in PACKET_BYTES:
            compare("crypt_aes_%s %d B, AES-%d, table rounds vs OpenSSL without AES-NI" % (direction, length, bits),
                    time_ns("crypt_no_aesni", "BM_ours_%s/%d/%d/0" % (direction, bits, length)),
                    time_ns("crypt_no_aesni", "BM_openssl_%s/%d/%d" % (direction, bits, length)), "speed", goal)


def best_hardware(direction, bits, length):
    for rounds in (2, 1):  # VAES, then AES-NI
        t = time_ns("crypt_aesni", "BM_ours_%s/%d/%d/%d" % (direction, bits, length, rounds))
        if t is not None:
            return t, "VAES" if rounds == 2 else "AES-NI"
    return None, "hardware"


for direction in ["encrypt", "decrypt"]:
    for bits in [128, 256]:
        for length in PACKET_BYTES:
            t, kind = best_hardware(direction, bits, length)
            compare("crypt_aes_%s %d B, AES-%d, %s rounds vs OpenSSL with AES-NI" % (direction, length, bits, kind), t,
                    time_ns("crypt_aesni", "BM_openssl_%s/%d/%d" % (direction, bits, length)), "speed",
                    HARDWARE_GOALS.get(length))

# A callback holds its critical region while it copies the period (capture
# twice: device to buffer, buffer into the FIFO), so each is held to that
# floor (BM_*_floor: the platform's region, the library's only lock, around
# the same copies with the data placed as the callback's), memcpy shown. The
# capture figure is a difference of two periods, hence 1.2 there.
capture = time_ns("sound", "BM_capture_period/manual_time")
bare = time_ns("sound", "BM_capture_period_no_callback")
capture_share = None if capture is None or bare is None else capture - bare
sound_memcpy = time_ns("sound", "BM_memcpy/1024")
compare(with_memcpy("capture callback 512 frames (period minus a period without callback) vs its floor "
                    "(region held over two 1024 B copies)", sound_memcpy, 1024),
        capture_share, time_ns("sound", "BM_capture_floor/manual_time"), "time", 1.2)
playback = time_ns("sound", "BM_playback_callback/manual_time")
compare(with_memcpy("playback callback 512 frames vs its floor (region held over one 1024 B copy)",
                    sound_memcpy, 1024),
        playback, time_ns("sound", "BM_playback_floor/manual_time"), "time", 1.1)

latency = results["sound"].get("BM_callback_latency_host_hammering/iterations:1/repeats:1")
for side in ["capture", "playback"]:
    path = "%s callback, 10^6 periods, host thread hammering the FIFOs" % side
    if latency is None:
        rows.append((path, "—", "—", "—", "max ≤ one period", "not run"))
        continue
    p50, p999, worst = (latency["%s_%s_ns" % (side, q)] for q in ("p50", "p99.9", "max"))
    rows.append((path, "p50 %s, p99.9 %s, max %s" % (fmt_time(p50), fmt_time(p999), fmt_time(worst)), "—", "—",
                 "max ≤ %s (one period)" % fmt_time(PERIOD_NS), "yes" if worst <= PERIOD_NS else "NO"))


def cpu_name():
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


print("Benchmarks on %s, %d logical CPUs, pinned to %s" % (cpu_name(), os.cpu_count(), PINNED))
print("Medians of interleaved repetitions in one process per program; Release build (preset bench).")
print("Peers:")
shown = set()
for file in RESULT_FILES:
    for key, value in sorted((contexts[file] or {}).items()):
        if key.startswith("peer_") and key not in shown:
            shown.add(key)
            print("  %s: %s" % (key[5:], value))
print("  OpenSSL capability mask without AES-NI: OPENSSL_ia32cap=%s; with AES-NI: unset" % OPENSSL_MASK)
print("  memcpy: glibc's, same byte counts; speexdsp, FFTW and KissFFT: Debian 12 packages")
print()

headers = ("path", "ours", "peer", "ratio", "goal", "met")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
print(line)
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
goals = [r for r in rows if r[5] in ("yes", "NO")]
print()
print("%d of %d goals met%s" % (sum(r[5] == "yes" for r in goals), len(goals),
                                "" if all(r[5] != "not run" for r in rows) else "; some rows not run"))
