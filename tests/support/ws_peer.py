#!/usr/bin/env python3
"""A websocket peer written apart from our code, on Python's standard library only (RFC 6455).

  ws_peer.py serve DIR [--cert PEM --key PEM]
      Serves ws (or wss) on 127.0.0.1, writes its port to DIR/port and one line per event to
      DIR/events. The request path picks the behaviour:
        /frames  sends "pong", {"a":1}, [1,2], a binary frame, "not json", then 70000 bytes of text
        /echo    answers every text frame with {"text": <the text>} and every binary frame too
        /<mode>/v1/host/<id>  a rendezvous service as a host sees it: "challenge" (nonce "n-1"),
                 then "registered" for a "register"; "ping" is answered "pong". Modes: "service",
                 "quiet" (no "pong"), "nononce" (a challenge without nonce), "refuse" (an "error"
                 answer to "register"). Logs "register <name> <publicKey> <signature>" and "ping".
                 Hostile modes: "hang" (nothing after the upgrade), "hugeframe" and "partframe"
                 (after "registered" a frame header claiming 2^40 bytes, or 60000 bytes of which
                 ten come, then nothing; what arrives is read and dropped), "flood" (after
                 "registered" 200 "connect" requests of no known purpose, 5 more at the ninth
                 "ping"; logs "reject" for each refusal that comes back).
                 Every mode logs "ended" when the client drops the connection.
      A close frame from the client is logged as "close <code>" and answered.

  ws_peer.py client URL FRAMES...
      Connects to a ws URL and sends frames given as "text:...", "binary:HEX", "big:N" (N bytes of
      text) or "wait" (print the next frame), then prints "closed <code>" when the server closes.
"""
import base64, hashlib, json, os, socket, ssl, struct, sys, threading, urllib.parse

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(sock):
    head = read_exact(sock, 2)
    opcode, length = head[0] & 0x0F, head[1] & 0x7F
    masked = head[1] & 0x80
    if length == 126:
        length = struct.unpack(">H", read_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(sock, 8))[0]
    mask = read_exact(sock, 4) if masked else None
    payload = read_exact(sock, length)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return opcode, payload


def write_frame(sock, opcode, payload, mask=False):
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    if len(payload) < 126:
        head += bytes([bit | len(payload)])
    elif len(payload) < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", len(payload))
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    sock.sendall(head + payload)


def read_http_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    lines = data.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return lines[0], headers


def serve(directory, cert, key):
    events = open(os.path.join(directory, "events"), "a", buffering=1)
    lock = threading.Lock()

    def log(line):
        with lock:
            events.write(line + "\n")

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))

    def handle(conn):
        try:
            if context:
                conn = context.wrap_socket(conn, server_side=True)
            request, headers = read_http_head(conn)
            path = request.split(" ")[1]
            log("open " + path + " host=" + headers.get("host", ""))
            accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
            if path == "/frames":
                write_frame(conn, 1, b"pong")
                write_frame(conn, 1, b'{"a":1}')
                write_frame(conn, 1, b"[1,2]")
                write_frame(conn, 2, b"\x00\x01")
                write_frame(conn, 1, b"not json")
                write_frame(conn, 1, b"x" * 70000)
            mode = path.split("/")[1] if path.count("/") >= 4 and "/v1/host/" in path else ""
            if mode == "nononce":
                write_frame(conn, 1, b'{"type":"challenge"}')
            elif mode == "hang":
                while conn.recv(4096):
                    pass
                raise EOFError
            elif mode:
                write_frame(conn, 1, b'{"type":"challenge","nonce":"n-1"}')

            def bogus(count, first):
                for i in range(first, first + count):
                    request = {"type": "connect", "session": "s-%d" % i, "request": {"purpose": "bogus"}}
                    write_frame(conn, 1, json.dumps(request).encode())

            pings = 0
            while True:
                opcode, payload = read_frame(conn)
                if mode and opcode == 1:
                    text = payload.decode("utf-8", "replace")
                    if text == "ping":
                        log("ping")
                        pings += 1
                        if mode != "quiet":
                            write_frame(conn, 1, b"pong")
                        if mode == "flood" and pings == 9:
                            bogus(5, 200)
                        continue
                    message = json.loads(text)
                    if message.get("type") == "register":
                        log("register %s %s %s" % (message.get("name"), message.get("publicKey"), message.get("signature")))
                        answer = {"type": "error"} if mode == "refuse" else {"type": "registered", "extra": 1}
                        write_frame(conn, 1, json.dumps(answer).encode())
                        if mode == "hugeframe":
                            conn.sendall(bytes([0x81, 127]) + struct.pack(">Q", 1 << 40))
                        elif mode == "partframe":
                            conn.sendall(bytes([0x81, 126]) + struct.pack(">H", 60000) + b"x" * 10)
                        if mode in ("hugeframe", "partframe"):
                            log("stalled")
                            while conn.recv(4096):
                                pass
                            raise EOFError
                        if mode == "flood":
                            bogus(200, 0)
                    elif message.get("type") == "reject":
                        log("reject")
                    continue
                if opcode == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                    log("close %d" % code)
                    write_frame(conn, 8, payload[:2])
                    break
                if opcode == 9:
                    write_frame(conn, 10, payload)
                elif opcode in (1, 2) and path.split("?")[0] == "/echo":
                    log("frame %d %s" % (opcode, payload.decode("utf-8", "replace")))
                    write_frame(conn, 1, json.dumps({"text": payload.decode("utf-8", "replace"), "opcode": opcode}).encode())
        except (EOFError, OSError, ssl.SSLError) as error:
            log("ended " + type(error).__name__)
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def open_client(url, receive_buffer=None):
    """The socket after the opening handshake to a ws URL, or the refusing status line."""
    parts = urllib.parse.urlsplit(url)
    sock = socket.socket()
    if receive_buffer:  # before connecting, so that the window offered stays small
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect((parts.hostname, parts.port or 80))
    key = base64.b64encode(os.urandom(16)).decode()
    path = parts.path or "/"
    sock.sendall(("GET " + path + " HTTP/1.1\r\nHost: " + parts.netloc + "\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    status, headers = read_http_head(sock)
    expected = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    if " 101 " not in status or headers.get("sec-websocket-accept") != expected:
        sock.close()
        return None, status
    return sock, status


def client(url, frames):
    sock, status = open_client(url)
    if not sock:
        print("refused " + status, flush=True)
        return

    def next_frame():
        while True:
            opcode, payload = read_frame(sock)
            if opcode == 9:
                write_frame(sock, 10, payload, mask=True)
                continue
            return opcode, payload

    try:
        for frame in frames:
            kind, _, value = frame.partition(":")
            if kind == "text":
                write_frame(sock, 1, value.encode(), mask=True)
            elif kind == "binary":
                write_frame(sock, 2, bytes.fromhex(value), mask=True)
            elif kind == "big":
                write_frame(sock, 1, b"x" * int(value), mask=True)
            elif kind == "wait":
                opcode, payload = next_frame()
                if opcode == 8:
                    print("closed %d" % struct.unpack(">H", payload[:2])[0], flush=True)
                    return
                print("frame " + payload.decode("utf-8", "replace"), flush=True)
        while True:
            opcode, payload = next_frame()
            if opcode == 8:
                print("closed %d" % (struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005), flush=True)
                return
            print("frame " + payload.decode("utf-8", "replace"), flush=True)
    except (EOFError, OSError):
        print("ended", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        args = sys.argv[3:]
        cert = args[args.index("--cert") + 1] if "--cert" in args else None
        keyfile = args[args.index("--key") + 1] if "--key" in args else None
        serve(sys.argv[2], cert, keyfile)
    else:
        client(sys.argv[2], sys.argv[3:])
