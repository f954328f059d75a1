#!/usr/bin/env python3
"""The ng control protocol of a forwarding server (bencode over UDP), and the
conference set-up of scripts/sfu-conference.sh: every endpoint publishes its
stream and subscribes to all the others'. Plain RTP/AVP on each hop; the
endpoints protect their frames end to end themselves.

usage: sfu_ng.py NG_PORT N FIRST_ENDPOINT_PORT OUT_FILE   (set up; writes the
       publish ports, one line per endpoint)
       sfu_ng.py NG_PORT --ping | --delete
       sfu_ng.py BASE --free SPAN   (prints the first of BASE, BASE + SPAN, ...
       below 32768 whose SPAN loopback UDP ports are all free now)
"""
import random
import socket
import sys
import time

CALL_ID = "dravik-conference"


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"
    raise TypeError(type(value))


def bdecode(data, at=0):
    kind = data[at:at + 1]
    if kind == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if kind in (b"l", b"d"):
        items, at = [], at + 1
        while data[at:at + 1] != b"e":
            item, at = bdecode(data, at)
            items.append(item)
        if kind == b"l":
            return items, at + 1
        return {items[i].decode(): items[i + 1] for i in range(0, len(items), 2)}, at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def ng(port, command, tries=5):
    """Sends one command to 127.0.0.1:port; returns the decoded answer."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        for _ in range(tries):
            cookie = b"%08x" % random.getrandbits(32)
            s.sendto(cookie + b" " + bencode(command), ("127.0.0.1", port))
            try:
                while True:
                    reply, _ = s.recvfrom(65536)
                    if reply.startswith(cookie + b" "):
                        answer, _ = bdecode(reply, len(cookie) + 1)
                        return answer
            except socket.timeout:
                continue
    raise SystemExit("no answer from the ng port %d to %s" % (port, command["command"]))


def sdp(port, direction, media_lines=1):
    lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=dravik", "c=IN IP4 127.0.0.1", "t=0 0"]
    for _ in range(media_lines):
        lines += ["m=audio %d RTP/AVP 111 112" % port, "a=rtpmap:111 opus/48000/2",
                  "a=rtpmap:112 L16/16000/1", "a=" + direction]
    return "\r\n".join(lines) + "\r\n"


def media_ports(text):
    return [int(line.split()[1]) for line in text.splitlines() if line.startswith("m=audio")]


def check(answer, what):
    if answer.get("result") != b"ok":
        raise SystemExit("%s failed: %s" % (what, answer))
    return answer


def set_up(port, n, first, out):
    tags = ["endpoint%d" % i for i in range(n)]
    publish = []
    for i in range(n):
        a = check(ng(port, {"command": "publish", "call-id": CALL_ID, "from-tag": tags[i],
                            "sdp": sdp(first + 2 * i, "sendonly")}), "publish %d" % i)
        publish.append(media_ports(a["sdp"].decode())[0])
    for j in range(n):
        others = [t for i, t in enumerate(tags) if i != j]
        offer = check(ng(port, {"command": "subscribe request", "call-id": CALL_ID, "from-tags": others}),
                      "subscribe request %d" % j)
        lines = len(media_ports(offer["sdp"].decode()))
        if lines != n - 1:
            raise SystemExit("subscription %d offers %d streams, not %d" % (j, lines, n - 1))
        check(ng(port, {"command": "subscribe answer", "call-id": CALL_ID, "to-tag": offer["to-tag"],
                        "sdp": sdp(first + 2 * j, "recvonly", lines)}), "subscribe answer %d" % j)
    with open(out, "w") as f:
        f.write("".join("%d\n" % p for p in publish))


def all_free(first, count):
    sockets = []
    try:
        for port in range(first, first + count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(s)
            s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        for s in sockets:
            s.close()


def main(argv):
    port = int(argv[1])
    if argv[2] == "--free":
        span = int(argv[3])
        for base in range(port, 32768 - span, span):
            if all_free(base, span):
                print(base)
                return 0
        return 1
    if argv[2] == "--ping":
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if ng(port, {"command": "ping"}, tries=1).get("result") == b"pong":
                    return 0
            except SystemExit:
                pass
            time.sleep(0.1)
        return 1
    if argv[2] == "--delete":
        ng(port, {"command": "delete", "call-id": CALL_ID})
        return 0
    set_up(port, int(argv[2]), int(argv[3]), argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
