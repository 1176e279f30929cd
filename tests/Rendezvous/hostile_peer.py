#!/usr/bin/env python3
"""Broken and hostile peers of lumetra-rendezvous, written apart from its code: Python's standard
library, the framing of tests/support/ws_peer.py and the openssl command for the host's key.
BASE is the service's http://127.0.0.1:PORT; KEY a PEM file for the host's P-256 key, made when
missing.

  hostile_peer.py pinger BASE MAX
      A phone that sends its "connect" request and then only "ping", reading nothing. Prints
      "dropped after N pings" once the service ends the connection, "open after N pings" when
      MAX pings went out and it still stands.
  hostile_peer.py replace BASE KEY
      Registers the key's host twice. Prints "host <ID>", how the older socket was closed
      ("older closed <code> <reason>"), then "newer pong" when the newer one still answers.
  hostile_peer.py crowd BASE KEY MOST SIZE
      Registers the key's host and reads nothing more; phones each send a "connect" of SIZE
      bytes, until one is turned away with 1013 or MOST have sent theirs. Prints "host <ID>", one "phones <answer>: <count>" line per kind of answer
      ("closed <code>", "frame <type>", "waiting"), then "online true|false" from the status query
      while the host still holds its socket.
"""
import base64, hashlib, json, os, select, struct, subprocess, sys, time, urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ws_peer import open_client, read_frame, write_frame  # noqa: E402


def public_key(key):
    if not os.path.exists(key):
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
                       check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return der[-65:]  # the uncompressed point ends the SubjectPublicKeyInfo


def host_id(point):
    return base64.b32encode(hashlib.sha256(point).digest()[:16]).decode().lower().rstrip("=")


def raw_signature(key, message):
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=message, check=True,
                         capture_output=True).stdout
    # SEQUENCE { INTEGER r, INTEGER s } -> r || s, 32 bytes each
    at = 2 if der[1] < 0x80 else 3
    out = b""
    for _ in range(2):
        length = der[at + 1]
        number = der[at + 2:at + 2 + length].lstrip(b"\0")
        out += number.rjust(32, b"\0")
        at += 2 + length
    return out


def ws_url(base, path):
    return base.replace("http://", "ws://", 1) + path


def next_text(sock):
    """The next frame as ("text", payload) or ("close", code, reason), answering pings."""
    while True:
        opcode, payload = read_frame(sock)
        if opcode == 9:
            write_frame(sock, 10, payload, mask=True)
        elif opcode == 8:
            code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
            return "close", code, payload[2:].decode("utf-8", "replace")
        else:
            return "text", payload.decode("utf-8", "replace")


def send_json(sock, value):
    write_frame(sock, 1, json.dumps(value, separators=(",", ":")).encode(), mask=True)


def register(base, key, receive_buffer=None):
    point = public_key(key)
    ident = host_id(point)
    sock, status = open_client(ws_url(base, "/v1/host/" + ident), receive_buffer)
    if not sock:
        sys.exit("refused " + status)
    challenge = json.loads(next_text(sock)[1])
    proof = ("lumetra-host-v1|%s|%s" % (ident, challenge["nonce"])).encode()
    send_json(sock, {"type": "register", "publicKey": base64.b64encode(point).decode(),
                     "signature": base64.b64encode(raw_signature(key, proof)).decode(), "name": "peer"})
    answer = next_text(sock)
    if answer[0] != "text" or json.loads(answer[1]).get("type") != "registered":
        sys.exit("not registered: %r" % (answer,))
    return sock, ident


def pinger(base, most):
    sock, status = open_client(ws_url(base, "/v1/connect/" + "a" * 26), receive_buffer=4096)
    if not sock:
        sys.exit("refused " + status)
    sock.settimeout(30)
    send_json(sock, {"type": "connect", "request": {"purpose": "pair"}})
    key = os.urandom(4)
    ping = bytes([0x81, 0x80 | 4]) + key + bytes(b ^ key[i] for i, b in enumerate(b"ping"))
    batch, sent = 1000, 0
    try:
        while sent < most:
            sock.sendall(ping * batch)
            sent += batch
    except TimeoutError:
        print("stuck after %d pings" % sent, flush=True)
        return
    except OSError:
        print("dropped after %d pings" % sent, flush=True)
        return
    print("open after %d pings" % sent, flush=True)


def replace(base, key):
    older, ident = register(base, key)
    print("host " + ident, flush=True)
    newer, _ = register(base, key)
    while True:
        frame = next_text(older)
        if frame[0] == "close":
            print("older closed %d %s" % (frame[1], frame[2]), flush=True)
            break
    write_frame(newer, 1, b"ping", mask=True)
    if next_text(newer) == ("text", "pong"):
        print("newer pong", flush=True)


def crowd(base, key, most, size):
    host, ident = register(base, key, receive_buffer=4096)  # and never read again
    print("host " + ident, flush=True)
    head = '{"type":"connect","request":{"purpose":"pair","pad":"'
    frame = (head + "x" * (size - len(head) - 3) + '"}}').encode()
    answers, waiting = {}, set()

    def collect(seconds):
        deadline = time.monotonic() + seconds
        while waiting and time.monotonic() < deadline:
            readable, _, _ = select.select(list(waiting), [], [], max(0.0, deadline - time.monotonic()))
            for sock in readable:
                waiting.discard(sock)
                try:
                    got = next_text(sock)
                    kind = "closed %d" % got[1] if got[0] == "close" else "frame " + json.loads(got[1]).get("type", "?")
                except (EOFError, OSError):
                    kind = "ended"
                answers[kind] = answers.get(kind, 0) + 1

    # Phones come in groups until the service turns one away (how much the kernel buffers before
    # the service's queue fills varies from machine to machine) or MOST have come.
    phones = []
    while len(phones) < most and "closed 1013" not in answers:
        for _ in range(min(25, most - len(phones))):
            sock, status = open_client(ws_url(base, "/v1/connect/" + ident))
            if not sock:
                sys.exit("refused " + status)
            write_frame(sock, 1, frame, mask=True)
            phones.append(sock)
            waiting.add(sock)
        collect(0.3)
    collect(3)
    if waiting:
        answers["waiting"] = len(waiting)
    for kind in sorted(answers):
        print("phones %s: %d" % (kind, answers[kind]), flush=True)
    with urllib.request.urlopen(base + "/v1/status/" + ident, timeout=10) as reply:
        print("online " + ("true" if json.load(reply)["online"] else "false"), flush=True)
    host.close()


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "pinger":
        pinger(args[0], int(args[1]))
    elif mode == "replace":
        replace(args[0], args[1])
    elif mode == "crowd":
        crowd(args[0], args[1], int(args[2]), int(args[3]))
    else:
        sys.exit("unknown mode " + mode)
