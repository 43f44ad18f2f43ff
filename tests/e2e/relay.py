"""A recording TCP relay on 127.0.0.1.

Each accepted connection is joined to a new connection to the upstream
address, and the bytes of
both directions are kept, so a test can read exactly what a client sent and
what the Zabbix server answered. Bytes are passed on as they come, without
parsing, so a malformed request reaches the server just as it was sent.
"""

import json
import socket
import threading
import time

IDLE_LIMIT = 20.0  # seconds without traffic before a relayed connection is dropped


class Exchange:
    def __init__(self):
        self.request = b""
        self.reply = b""
        self.replied = None  # time.monotonic() of the last reply bytes, None before any
        self.done = threading.Event()


class Relay:
    def __init__(self, upstream=None):
        self.upstream = upstream
        self.exchanges = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self._closed = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def close(self):
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(5)

    def mark(self):
        """The number of connections so far, for since()."""
        with self._lock:
            return len(self.exchanges)

    def since(self, mark, count, timeout=30.0):
        """The exchanges after `mark`, once `count` of them have ended (or
        the time is up: the caller's assertions then show what came)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                got = self.exchanges[mark:]
            if len(got) >= count and all(e.done.is_set() for e in got):
                return got
            if time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def _accept_loop(self):
        while not self._closed:
            try:
                client, _ = self._sock.accept()
            except OSError:
                return
            ex = Exchange()
            with self._lock:
                self.exchanges.append(ex)
            threading.Thread(target=self._serve, args=(client, ex), daemon=True).start()

    def _serve(self, client, ex):
        client.settimeout(IDLE_LIMIT)
        try:
            if self.upstream is None:
                self._answer(client, ex)
                return
            server = socket.create_connection(self.upstream, timeout=IDLE_LIMIT)
            try:
                back = threading.Thread(target=self._pump_back, args=(server, client, ex))
                back.start()
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    ex.request += data
                    server.sendall(data)
                try:
                    server.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                back.join(IDLE_LIMIT)
            finally:
                server.close()
        except OSError:
            pass
        finally:
            client.close()
            ex.done.set()

    def _pump_back(self, server, client, ex):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                ex.reply += data
                ex.replied = time.monotonic()
                client.sendall(data)
        except OSError:
            pass
        finally:
            # The server has said all it will: let the client see the end.
            try:
                client.shutdown(socket.SHUT_WR)
            except OSError:
                pass


    def _answer(self, client, ex):
        while True:
            frame = split_frame(ex.request)
            if frame and len(frame[3]) >= frame[1]:
                break
            data = client.recv(65536)
            if not data:
                break
            ex.request += data
        try:
            count = len(json.loads(split_frame(ex.request)[3])["data"])
            info = f"processed: {count}; failed: 0; total: {count}; seconds spent: 0.000001"
            body = json.dumps({"response": "success", "info": info}).encode()
        except (TypeError, ValueError, KeyError):
            body = b'{"response":"failed","info":"cannot parse the request"}'
        ex.reply = b"ZBXD\x01" + len(body).to_bytes(4, "little") + b"\0\0\0\0" + body
        client.sendall(ex.reply)


def split_frame(data):
    """(flags, data length, reserved, body) of one framed message, or None
    when it does not start with the ZBXD header."""
    if len(data) < 13 or data[:4] != b"ZBXD":
        return None
    return data[4], int.from_bytes(data[5:9], "little"), data[9:13], data[13:]
