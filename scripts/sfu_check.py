#!/usr/bin/env python3
"""Checks a conference of scripts/sfu-conference.sh (or a mesh of
scripts/sfu-scale.sh): who heard whom (each endpoint's recording holds every
other endpoint's tone), the uplink (through the server one stream: as many
packets as frames; in a mesh one per peer), nothing rejected, and, from a
capture of the server's traffic, that no voice passed in the clear: over
plain hops every media datagram carries an SFrame frame of one of the
endpoints' KIDs (so the server saw ciphertext only); over SRTP hops no
datagram shows any endpoint's KID at all (the SFrame headers are under the
hop's encryption too). Prints a line per endpoint: CPU, uplink (media UDP
payload; and all it sent, media and RTCP, with the 28 bytes of IPv4/UDP
headers per datagram) and downlink, who it heard.

usage: sfu_check.py OUTDIR N TONE...   (exit 1 when a check fails)
       sfu_check.py --table OUTDIR   (the table of scripts/sfu-scale.sh from its
       .check files; SFU_SIZES, SFU_PROBE_SIZES, SFU_PROBE_RUNS)
  SFU_SECONDS  the call's length (for the bit rates)
  SFU_FANOUT   packets sent per frame (default 1, exactly; N-1 in a mesh, 95 % at least)
  SFU_HOP      srtp or none (default): what the hops to the server carry
  SFU_PROBE=1  microphones clicked (--probe) or were silent: heard means a stream
               of the other's KID or SSRC came, and the mouth-to-ear lines are summed up
"""
import array
import math
import os
import re
import subprocess
import sys
import wave


def tone_levels(path, tones):
    """Each tone's share of the power of the middle of the recording (Goertzel)."""
    with wave.open(path) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        data = array.array("h", w.readframes(w.getnframes()))[::channels]
    middle = data[len(data) // 4: len(data) * 3 // 4]
    energy = sum(x * x for x in middle)
    if len(middle) < rate // 4 or energy == 0:
        return [0.0] * len(tones)
    levels = []
    for hz in tones:
        coefficient = 2 * math.cos(2 * math.pi * hz / rate)
        s1 = s2 = 0.0
        for x in middle:
            s1, s2 = x + coefficient * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
        levels.append(2 * power / (len(middle) * energy))
    return levels


STREAM = re.compile(r"^(?:stream kid ([0-9a-f]{16}) via .*?|peer .*?) ssrc ([0-9a-f]{8}): (\d+) received", re.M)


def report_numbers(text):
    sent = re.search(r"^sent: (\d+) frames, (\d+) packets, (\d+) bytes", text, re.M)
    rejected = re.search(r"^rejected in all: (\d+)", text, re.M)
    kid = re.search(r"^end-to-end: sframe, kid ([0-9a-f]{16})", text, re.M)
    ssrc = re.search(r"^endpoint: .*?, ssrc ([0-9a-f]{8})", text, re.M)
    cpu = re.search(r"^cpu: (.*)", text, re.M)
    rtcp = re.search(r"^rtcp: .*?(\d+) compounds sent, (\d+) bytes", text, re.M)
    probe = re.search(r"^mouth-to-ear: .*?median ([0-9.]+) ms, p95 ([0-9.]+) ms", text, re.M)
    return {
        "frames": int(sent.group(1)) if sent else 0,
        "packets": int(sent.group(2)) if sent else 0,
        "bytes": int(sent.group(3)) if sent else 0,
        "rejected": int(rejected.group(1)) if rejected else -1,
        "kid": kid.group(1) if kid else None,
        "ssrc": ssrc.group(1) if ssrc else None,
        "streams": [(m.group(1), m.group(2), int(m.group(3))) for m in STREAM.finditer(text)],
        "cpu": cpu.group(1) if cpu else "?",
        "rtcp_streams": len(re.findall(r"^  rtcp from its sender: ", text, re.M)),
        "rtcp_reported": len(re.findall(r"^  rtcp from its sender: .*on this endpoint's stream: rtt", text, re.M)),
        "rtcp_compounds": int(rtcp.group(1)) if rtcp else 0,
        "rtcp_bytes": int(rtcp.group(2)) if rtcp else 0,
        "probe": (float(probe.group(1)), float(probe.group(2))) if probe else None,
    }


def played_from(report, reports):
    """The endpoints whose stream this endpoint received."""
    heard = set()
    for kid, ssrc, received in report["streams"]:
        for j, r in enumerate(reports):
            if received and ((kid and r["kid"] == kid) or (not kid and r["ssrc"] == ssrc)):
                heard.add(j)
    return heard


def downlink_bytes(report, reports, header_bytes=0):
    """What the endpoint's streams brought, at their senders' mean packet size
    (with `header_bytes` more for each packet)."""
    total = 0.0
    for kid, ssrc, received in report["streams"]:
        for r in reports:
            if (kid and r["kid"] == kid) or (not kid and r["ssrc"] == ssrc):
                total += received * (r["bytes"] / max(r["packets"], 1) + header_bytes)
    return total


def relayed_payloads(capture):
    """The UDP payloads (hex) of the datagrams in the capture."""
    out = subprocess.run(["tshark", "-r", capture, "-T", "fields", "-e", "udp.payload"],
                         capture_output=True, text=True, check=True).stdout
    return [line.strip().replace(":", "") for line in out.splitlines() if line.strip()]


def is_rtcp(payload_hex):
    """Whether the datagram is RTCP (RFC 5761: packet types 200-204)."""
    return len(payload_hex) >= 4 and 200 <= int(payload_hex[2:4], 16) <= 204


def sframe_kid(payload_hex):
    """The KID of the SFrame frame after a 12-byte RTP header, or None."""
    data = bytes.fromhex(payload_hex)
    if len(data) < 12 + 1 + 16 or data[0] >> 6 != 2 or data[0] & 0x1F:
        return None
    config = data[12]
    if not config & 0x80:
        return "%016x" % (config >> 4 & 7)
    kid_bytes = (config >> 4 & 7) + 1
    return data[13:13 + kid_bytes].hex().rjust(16, "0")


MEAN = re.compile(r"mean of \d+ endpoints: cpu ([0-9.]+) ms.*?up [0-9.]+ kbit/s \(([0-9.]+) with RTCP and IP/UDP\), "
                  r"down [0-9.]+ kbit/s \(([0-9.]+) with IP/UDP\)")
PROBE = re.compile(r"median of medians ([0-9.]+) ms, median of p95s ([0-9.]+) ms")


def read_check(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def heard_share(text):
    """How many of the N(N-1) who-heard-whom pairs were heard."""
    missed = sum(len(m.group(1).split(",")) for m in re.finditer(r"missed \[([0-9, ]+)\]", text))
    n = len(re.findall(r"^endpoint \d+:", text, re.M))
    return "%d/%d" % (n * (n - 1) - missed, n * (n - 1))


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def table(out):
    """The scale table of scripts/sfu-scale.sh."""
    runs = int(os.environ.get("SFU_PROBE_RUNS", "3"))
    probe_sizes = os.environ.get("SFU_PROBE_SIZES", "").split()
    # Bit rates with IP/UDP headers; the uplink with RTCP.
    print("%4s  %-6s %9s %9s %11s %8s  %s" % ("N", "", "cpu ms/s", "up kbit/s", "down kbit/s", "heard",
                                             "mouth-to-ear ms"))
    for n in os.environ.get("SFU_SIZES", "").split():
        for kind in ("sfu", "mesh"):
            text = read_check(os.path.join(out, "%s-%s.check" % (kind, n)))
            mean = MEAN.search(text)
            delays = [PROBE.search(read_check(os.path.join(out, "probe-%s-%s-%d.check" % (kind, n, r))))
                      for r in range(runs)] if n in probe_sizes else []
            delays = [d for d in delays if d]
            delay = ("median %.1f, p95 %.1f" % (median(float(d.group(1)) for d in delays),
                                                median(float(d.group(2)) for d in delays))) if delays else "-"
            if mean:
                print("%4s  %-6s %9s %9s %11s %8s  %s" % (n, kind, mean.group(1), mean.group(2), mean.group(3),
                                                         heard_share(text), delay))
    return 0


def main(argv):
    if argv[1] == "--table":
        return table(argv[2])
    out, n, tones = argv[1], int(argv[2]), [float(t) for t in argv[3:]]
    ok = True
    reports = []
    for i in range(n):
        with open(os.path.join(out, "e%d.out" % i)) as f:
            reports.append(report_numbers(f.read()))
    kids = {r["kid"] for r in reports}
    totals = {"cpu": 0.0, "up": 0.0, "up_wire": 0.0, "down": 0.0, "down_wire": 0.0}
    seconds = float(os.environ.get("SFU_SECONDS", "0")) or 1.0
    fanout = int(os.environ.get("SFU_FANOUT", "1"))
    probing = os.environ.get("SFU_PROBE", "0") == "1"
    delays = []
    for i, r in enumerate(reports):
        if probing:
            streams = played_from(r, reports)
            heard = [j for j in range(n) if j != i and j in streams]
            if r["probe"]:
                delays.append(r["probe"])
        else:
            levels = tone_levels(os.path.join(out, "e%d.wav" % i), tones)
            # A tone not sent shows at 0.002 or less; a saturating mix of many spreads the others thin.
            heard = [j for j in range(n) if j != i and levels[j] > 0.005]
        missed = [j for j in range(n) if j != i and j not in heard]
        up = r["bytes"] * 8 / 1000 / seconds
        # Everything sent, media and RTCP, each datagram with its 20-byte IPv4 and 8-byte UDP header.
        datagrams = r["packets"] + r["rtcp_compounds"]
        up_wire = (r["bytes"] + r["rtcp_bytes"] + 28 * datagrams) * 8 / 1000 / seconds
        down = downlink_bytes(r, reports) * 8 / 1000 / seconds
        down_wire = downlink_bytes(r, reports, 28) * 8 / 1000 / seconds
        cpu_ms = re.match(r"[0-9.]+", r["cpu"])
        totals["cpu"] += float(cpu_ms.group(0)) if cpu_ms else 0.0
        totals["up"] += up
        totals["up_wire"] += up_wire
        totals["down"] += down
        totals["down_wire"] += down_wire
        print("endpoint %d: cpu %s; up %d packets for %d frames, %.1f kbit/s (%.1f with RTCP and IP/UDP); down %d streams, "
              "%.1f kbit/s (%.1f with IP/UDP); rtcp from %d senders (%d reporting on it); rejected %d; heard %s, missed %s" %
              (i, r["cpu"], r["packets"], r["frames"], up, up_wire, len(r["streams"]), down, down_wire, r["rtcp_streams"],
               r["rtcp_reported"], r["rejected"], heard or "nobody", missed or "nobody"))
        # A mesh sends each peer nothing until it holds the stream: a few frames go to fewer peers.
        uplink_ok = r["packets"] == r["frames"] if fanout == 1 else r["packets"] >= 0.95 * r["frames"] * fanout
        if missed or not uplink_ok or r["rejected"] != 0 or len(r["streams"]) != n - 1:
            ok = False
    print("mean of %d endpoints: cpu %.1f ms per second of audio, up %.1f kbit/s (%.1f with RTCP and IP/UDP), "
          "down %.1f kbit/s (%.1f with IP/UDP)" % (n, totals["cpu"] / n, totals["up"] / n, totals["up_wire"] / n,
                                                   totals["down"] / n, totals["down_wire"] / n))
    if probing:
        if delays:
            medians = sorted(d[0] for d in delays)
            p95s = sorted(d[1] for d in delays)
            print("mouth-to-ear over %d endpoints: median of medians %.1f ms, median of p95s %.1f ms" %
                  (len(delays), medians[len(medians) // 2], p95s[len(p95s) // 2]))
        else:
            print("mouth-to-ear: no endpoint measured a click")
            ok = False
    capture = os.path.join(out, "sfu.pcap")
    if os.path.exists(capture):
        payloads = relayed_payloads(capture)
        # RTCP (packet types 200-204) carries reports, never voice.
        media = [p for p in payloads if (sframe_kid(p) is not None or p[:1] in "89ab") and not is_rtcp(p)]
        if os.environ.get("SFU_HOP", "none") == "srtp":
            # A KID is 8 random bytes: found in the clear only where a hop left an SFrame header unencrypted.
            clear = [p for p in payloads if any(kid in p for kid in kids if kid)]
            print("capture: %d datagrams, %d RTP media, %d showing an endpoint's KID in the clear" %
                  (len(payloads), len(media), len(clear)))
            bad = clear
        else:
            bad = [p for p in media if sframe_kid(p) not in kids]
            print("capture: %d datagrams, %d RTP media, %d without an SFrame frame of an endpoint's KID" %
                  (len(payloads), len(media), len(bad)))
        if not media or bad:
            ok = False
    print("conference ok" if ok else "conference FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
