"""The port bridge program on its own: the hello rules, the limits and bad input.

The whole test process moves into a private network namespace first, so the fixed
bridge port and the project ports touch nothing outside it (needs root).
"""

import ast
import asyncio
import ctypes
import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BRIDGE = os.path.join(ROOT, "agent", "udp_bridge.py")
sys.path.insert(0, os.path.join(ROOT, "agent"))
import udp_bridge  # noqa: E402

KEY = b"a" * 32 + b"0123456789abcdef0123456789abcdef"
CLONE_NEWNET = 0x40000000


def enter_private_network():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET) failed (needs root)")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ifreq = struct.pack("16sH14x", b"lo", 0)
    flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, ifreq))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))
    s.close()


def hello(kind=b"T", port=32000, key=KEY):
    return key + kind + struct.pack(">H", port)


class EchoServers:
    """TCP echo servers on 32000 and 32999, a UDP echo on 32000 and a UDP ticker on
    32001 (after one datagram it sends "tick" every 0.1 s to its sender)."""

    def __init__(self):
        self.sockets = []
        for port in (32000, 32999):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(512)
            self.sockets.append(s)
            threading.Thread(target=self.accept, args=(s,), daemon=True).start()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 32000))
        self.sockets.append(u)
        threading.Thread(target=self.udp_echo, args=(u,), daemon=True).start()
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        t.bind(("127.0.0.1", 32001))
        self.sockets.append(t)
        threading.Thread(target=self.ticker, args=(t,), daemon=True).start()

    def accept(self, s):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(c,), daemon=True).start()

    @staticmethod
    def echo(c):
        with c:
            while True:
                try:
                    data = c.recv(65536)
                except OSError:
                    return
                if not data:
                    c.shutdown(socket.SHUT_WR)
                    return
                c.sendall(data)

    @staticmethod
    def udp_echo(u):
        while True:
            try:
                data, peer = u.recvfrom(65536)
            except OSError:
                return
            u.sendto(data, peer)

    @staticmethod
    def ticker(t):
        while True:
            try:
                _, peer = t.recvfrom(65536)
            except OSError:
                return
            def tick(peer=peer):
                for _ in range(100):
                    try:
                        t.sendto(b"tick", peer)
                    except OSError:
                        return
                    time.sleep(0.1)
            threading.Thread(target=tick, daemon=True).start()


def connect(port=18745, timeout=5.0):
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return c


def closed(c, timeout=5.0):
    """True when the peer closes (or resets) within `timeout`."""
    c.settimeout(timeout)
    try:
        return c.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def recv_exactly(c, n):
    buf = b""
    while len(buf) < n:
        part = c.recv(n - len(buf))
        if not part:
            raise EOFError("stream ended")
        buf += part
    return buf


def stream_works(c):
    c.sendall(b"ping")
    return recv_exactly(c, 4) == b"ping"


def frame(data):
    return struct.pack(">H", len(data)) + data


def read_frame(c):
    size = struct.unpack(">H", recv_exactly(c, 2))[0]
    return recv_exactly(c, size)


def start_bridge(env_extra=None, key=KEY, with_dir=True, with_file=True):
    directory = tempfile.mkdtemp()
    if with_file:
        with open(os.path.join(directory, "bridge.key"), "wb") as f:
            f.write(b"  " + key + b"\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("CREDENTIALS_DIRECTORY", "CORVANTIS_BRIDGE_BIND")}
    if with_dir:
        env["CREDENTIALS_DIRECTORY"] = directory
    env.update(env_extra or {})
    proc = subprocess.Popen([sys.executable, BRIDGE], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return proc


def wait_listening(proc, port=18745):
    for _ in range(200):
        if proc.poll() is not None:
            return False
        try:
            connect(port, 1.0).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


SERVERS = None


def setUpModule():
    global SERVERS
    enter_private_network()
    SERVERS = EchoServers()


class BridgeProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = start_bridge()
        if not wait_listening(cls.proc):
            raise RuntimeError("the bridge did not start: %r" % cls.proc.stderr.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        cls.proc.stderr.close()

    def test_hello_table(self):
        cases = [
            ("valid", [hello()], 0, True),
            ("split within 3 s", [hello()[:10], hello()[10:40], hello()[40:]], 0.7, True),
            ("port 31999", [hello(port=31999)], 0, False),
            ("port 32000", [hello(port=32000)], 0, True),
            ("port 32999", [hello(port=32999)], 0, True),
            ("port 33000", [hello(port=33000)], 0, False),
            ("wrong kind", [hello(kind=b"X")], 0, False),
            ("wrong key", [hello(key=b"b" * 64)], 0, False),
            ("garbage", [os.urandom(67)], 0, False),
        ]
        for name, parts, pause, accepted in cases:
            with self.subTest(name), connect() as c:
                for i, part in enumerate(parts):
                    if i:
                        time.sleep(pause)
                    c.sendall(part)
                if accepted:
                    self.assertTrue(stream_works(c))
                else:
                    self.assertTrue(closed(c))

    def test_slow_hello_is_refused(self):
        with connect() as c:
            c.sendall(hello()[:60])
            time.sleep(3.5)
            try:
                c.sendall(hello()[60:])
            except OSError:
                pass
            self.assertTrue(closed(c, 1.0))

    def test_stream_half_close(self):
        with connect() as c:
            c.sendall(hello())
            data = os.urandom(1 << 20)
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                part = c.recv(65536)
                if not part:
                    break
                got += part
            self.assertEqual(got, data)

    def test_datagrams_including_empty(self):
        with connect() as c:
            c.sendall(hello(b"U"))
            for payload in (b"", b"x", os.urandom(60000)):
                c.sendall(frame(payload))
                self.assertEqual(read_frame(c), payload)

    def test_short_frame_waits_and_costs_only_its_connection(self):
        other = connect()
        other.sendall(hello(b"U"))
        with connect() as c:
            c.sendall(hello(b"U"))
            c.sendall(struct.pack(">H", 100) + b"0123456789")
            # The announced bytes have not all arrived: the connection waits.
            self.assertFalse(closed(c, 0.5))
        # It went away mid-frame; the other flow is untouched.
        other.sendall(frame(b"still"))
        self.assertEqual(read_frame(other), b"still")
        other.close()
        # A stalled hello does not hold up anyone else either.
        stalled = connect()
        stalled.sendall(b"\x00" * 20)
        with connect() as c:
            c.sendall(hello())
            self.assertTrue(stream_works(c))
        stalled.close()

    def test_257th_connection_is_closed_at_once(self):
        held = []
        try:
            for _ in range(256):
                c = connect()
                c.sendall(hello())
                held.append(c)
            for c in held:
                self.assertTrue(stream_works(c))
            extra = connect()
            self.assertTrue(closed(extra, 2.0))
            extra.close()
            held.pop().close()
            accepted = False
            for _ in range(50):
                c = connect()
                c.sendall(hello())
                try:
                    accepted = stream_works(c)
                except (OSError, EOFError):
                    accepted = False
                c.close()
                if accepted:
                    break
                time.sleep(0.05)
            self.assertTrue(accepted)
        finally:
            for c in held:
                c.close()
            # Let the bridge see those ends before the next test counts on a slot.
            for _ in range(100):
                with connect() as c:
                    c.sendall(hello())
                    try:
                        if stream_works(c):
                            break
                    except (OSError, EOFError):
                        pass
                time.sleep(0.05)


class BridgeStartTest(unittest.TestCase):
    def test_missing_credential_keeps_it_from_starting(self):
        for name, kwargs in [("no variable", {"with_dir": False}),
                             ("no file", {"with_file": False})]:
            with self.subTest(name):
                proc = start_bridge(**kwargs)
                self.assertNotEqual(proc.wait(10), 0)
                proc.stderr.close()

    def test_bind_address_comes_from_the_environment(self):
        proc = start_bridge({"CORVANTIS_BRIDGE_BIND": "127.0.0.2"})
        try:
            ok = False
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.2", 18745), timeout=1).close()
                    ok = True
                    break
                except OSError:
                    time.sleep(0.05)
            self.assertTrue(ok)
        finally:
            proc.terminate()
            proc.wait()
            proc.stderr.close()


class BridgeIdleTest(unittest.TestCase):
    """The datagram idle end, with a shortened limit, on a bridge run in-process."""

    def test_silent_host_side_is_closed_even_while_the_guest_sends(self):
        config = udp_bridge.BridgeConfig(udp_idle_timeout=1.0)
        bridge = udp_bridge.Bridge(KEY, config)
        listener = udp_bridge.make_listener("127.0.0.1", 18746)
        loop = asyncio.new_event_loop()
        task = loop.create_task(bridge.serve(listener))
        thread = threading.Thread(target=loop.run_forever, daemon=True)
        thread.start()
        try:
            with connect(18746) as c:
                c.sendall(hello(b"U", 32001))
                c.sendall(frame(b"start"))
                start = time.monotonic()
                ticks = 0
                c.settimeout(5)
                try:
                    while True:
                        read_frame(c)
                        ticks += 1
                except (EOFError, ConnectionResetError):
                    pass
                elapsed = time.monotonic() - start
                self.assertGreater(ticks, 3)
                self.assertGreater(elapsed, 0.9)
                self.assertLess(elapsed, 3.0)
        finally:
            async def stop():
                task.cancel()
                await asyncio.gather(task, *bridge.tasks, return_exceptions=True)
            asyncio.run_coroutine_threadsafe(stop(), loop).result(5)
            loop.call_soon_threadsafe(loop.stop)
            thread.join(5)
            loop.close()
            listener.close()


class BridgeUnitTest(unittest.TestCase):
    def test_parse_hello(self):
        cases = [
            (hello(), (b"T", 32000)),
            (hello(b"U", 32999), (b"U", 32999)),
            (hello(port=31999), None),
            (hello(port=33000), None),
            (hello(key=KEY[:-1] + b"x"), None),
            (hello()[:66], None),
        ]
        for data, expected in cases:
            self.assertEqual(udp_bridge.parse_hello(bytearray(data), KEY), expected)

    def test_read_key_strips_white_space(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "bridge.key"), "wb") as f:
                f.write(b"\t" + KEY + b"\n")
            self.assertEqual(udp_bridge.read_key({"CREDENTIALS_DIRECTORY": d}), KEY)
            self.assertIsNone(udp_bridge.read_key({}))
            self.assertIsNone(udp_bridge.read_key({"CREDENTIALS_DIRECTORY": d + "/none"}))

    def test_source_parses_as_python_3_8(self):
        with open(BRIDGE) as f:
            ast.parse(f.read(), BRIDGE, feature_version=(3, 8))


if __name__ == "__main__":
    unittest.main()
