#!/usr/bin/env python3
"""The ng control protocol of a forwarding server (bencode over UDP), and the
conference set-up of scripts/sfu-conference.sh: every endpoint publishes its
stream and subscribes to all the others'. The endpoints protect their frames
end to end themselves; each hop is plain RTP/AVP, or SRTP (RTP/SAVP, SDES
keys in a=crypto lines).

SRTP hop by hop takes two steps. --reserve publishes every endpoint with a
placeholder offer (a key drawn here and never used) to learn the port it
sends to; the endpoints then start and write their own offers (--sdp-out
FILE, their sending key). --srtp publishes those in place of the
placeholders, asks for every endpoint's subscription to the others, and
writes each endpoint's files (mode 0600): the server's offer of the streams
it relays to it (e<i>.streams, for --sdp-streams), cut down to the one key
accepted per stream, and the server's answer to its publication
(e<i>.answer, for --sdp-in, written last and whole). Once every endpoint
says it took them, the subscriptions are answered and the server starts
relaying: no packet arrives before its key. A subscription offer repeats each
publisher's own key under its own suite, so the relay could forward the
publisher's packets as they came; that key is never accepted here (it would
hand one endpoint's sending key to every other): each leg takes a key the
server drew for it, AEAD_AES_128_GCM first. The answer's keys are drawn here
for each leg and never used: the endpoints send nothing on their
subscription legs. Keys are never printed.

usage: sfu_ng.py NG_PORT N FIRST_ENDPOINT_PORT OUT_FILE   (plain set-up;
       writes the publish ports, one line per endpoint)
       sfu_ng.py NG_PORT --reserve N FIRST_ENDPOINT_PORT OUT_FILE
       sfu_ng.py NG_PORT --srtp N FIRST_ENDPOINT_PORT DIR   (reads DIR/e<i>.offer)
       sfu_ng.py NG_PORT --ping | --delete
       sfu_ng.py BASE --free SPAN   (prints the first of BASE, BASE + SPAN, ...
       below 32768 whose SPAN loopback UDP ports are all free now)
"""
import base64
import os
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
    """The answer when it says ok; else exits with its result and reason (never its SDP, which holds keys)."""
    if answer.get("result") != b"ok":
        raise SystemExit("%s failed: %s %s" % (what, answer.get("result"), answer.get("error-reason", b"")))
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


# Suites accepted on a relayed leg, in order of preference, with their key
# and salt bytes.
LEG_SUITES = [("AEAD_AES_128_GCM", 28), ("AES_CM_128_HMAC_SHA1_80", 30)]


def write_private(path, text):
    """Writes `text` to `path` (mode 0600) so that it appears only whole."""
    part = path + ".part"
    fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.rename(part, path)


def srtp_sdp(port, direction, key_b64, suite="AES_CM_128_HMAC_SHA1_80"):
    lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=dravik", "c=IN IP4 127.0.0.1", "t=0 0",
             "m=audio %d RTP/SAVP 111" % port, "a=rtpmap:111 opus/48000/2", "a=rtcp-mux",
             "a=crypto:1 %s inline:%s" % (suite, key_b64), "a=" + direction]
    return "\r\n".join(lines) + "\r\n"


def offered_keys(text):
    """The inline keys of the a=crypto lines of a description, decoded."""
    keys = []
    for line in text.splitlines():
        if line.startswith("a=crypto:") and "inline:" in line:
            value = line.split("inline:", 1)[1].split("|")[0].strip()
            keys.append(base64.b64decode(value + "=" * (-len(value) % 4)))
    return keys


def split_sections(text):
    """The session's lines and each media section's lines."""
    session, sections = [], []
    for line in text.splitlines():
        if line.startswith("m="):
            sections.append([line])
        elif sections:
            sections[-1].append(line)
        else:
            session.append(line)
    return session, sections


def choose_leg_key(section, publisher_keys):
    """The section with only the a=crypto line accepted; that line's tag and suite."""
    crypto = [l for l in section if l.startswith("a=crypto:")]
    for suite, _ in LEG_SUITES:
        for line in crypto:
            tag, name = line[len("a=crypto:"):].split()[:2]
            if name == suite and offered_keys(line)[0] not in publisher_keys:
                return [l for l in section if not l.startswith("a=crypto:") or l == line], tag, suite
    raise SystemExit("a subscription leg offers no fresh key in %s" % [s for s, _ in LEG_SUITES])


def leg_answer(port, offer_sections, choices):
    lines = ["v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=dravik", "c=IN IP4 127.0.0.1", "t=0 0"]
    for section, (tag, suite) in zip(offer_sections, choices):
        key = base64.b64encode(os.urandom(dict(LEG_SUITES)[suite])).decode()
        lines += ["m=audio %d RTP/SAVP 111" % port, "a=rtpmap:111 opus/48000/2", "a=rtcp-mux",
                  "a=crypto:%s %s inline:%s" % (tag, suite, key), "a=recvonly"]
    return "\r\n".join(lines) + "\r\n"


def reserve(port, n, first, out):
    """Publishes every endpoint with a placeholder SRTP offer; writes the ports."""
    publish = []
    for i in range(n):
        key = base64.b64encode(os.urandom(30)).decode()
        a = check(ng(port, {"command": "publish", "call-id": CALL_ID, "from-tag": "endpoint%d" % i,
                            "sdp": srtp_sdp(first + 2 * i, "sendonly", key)}), "publish %d" % i)
        publish.append(media_ports(a["sdp"].decode())[0])
    with open(out, "w") as f:
        f.write("".join("%d\n" % p for p in publish))


def wait_taken(directory, n, seconds=20):
    """Waits until every endpoint says it took its answer (in e<i>.out)."""
    deadline = time.time() + seconds
    for i in range(n):
        line = "--sdp-in %s taken" % os.path.join(directory, "e%d.answer" % i)
        while True:
            with open(os.path.join(directory, "e%d.out" % i), errors="replace") as f:
                if line in f.read():
                    break
            if time.time() > deadline:
                raise SystemExit("endpoint %d did not take its answer" % i)
            time.sleep(0.02)


def set_up_srtp(port, n, first, directory):
    """Every leg's keys reach the endpoints before the server sends on it."""
    tags = ["endpoint%d" % i for i in range(n)]
    answers, publisher_keys, subscriptions = [], set(), []
    for i in range(n):
        with open(os.path.join(directory, "e%d.offer" % i)) as f:
            offer = f.read()
        publisher_keys.update(offered_keys(offer))
        a = check(ng(port, {"command": "publish", "call-id": CALL_ID, "from-tag": tags[i], "sdp": offer}),
                  "publish %d" % i)
        answers.append(a["sdp"].decode())
    for j in range(n):
        others = [t for i, t in enumerate(tags) if i != j]
        offer = check(ng(port, {"command": "subscribe request", "call-id": CALL_ID, "from-tags": others}),
                      "subscribe request %d" % j)
        session, sections = split_sections(offer["sdp"].decode())
        if len(sections) != n - 1:
            raise SystemExit("subscription %d offers %d streams, not %d" % (j, len(sections), n - 1))
        kept, choices = [], []
        for section in sections:
            lines, tag, suite = choose_leg_key(section, publisher_keys)
            kept += lines
            choices.append((tag, suite))
        subscriptions.append((offer["to-tag"], leg_answer(first + 2 * j, sections, choices)))
        write_private(os.path.join(directory, "e%d.streams" % j), "\r\n".join(session + kept) + "\r\n")
    for i in range(n):
        write_private(os.path.join(directory, "e%d.answer" % i), answers[i])
    wait_taken(directory, n)
    for j, (to_tag, answer) in enumerate(subscriptions):
        check(ng(port, {"command": "subscribe answer", "call-id": CALL_ID, "to-tag": to_tag, "sdp": answer}),
              "subscribe answer %d" % j)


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
    if argv[2] == "--reserve":
        reserve(port, int(argv[3]), int(argv[4]), argv[5])
        return 0
    if argv[2] == "--srtp":
        set_up_srtp(port, int(argv[3]), int(argv[4]), argv[5])
        return 0
    set_up(port, int(argv[2]), int(argv[3]), argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
