#!/usr/bin/env python3
"""Guest side of the port transport.

Listens on TCP port 18745 and, for every connection that opens with a valid hello
from the host, reaches a project port on this machine's own loopback and carries
either a byte stream ("T") or length-prefixed datagrams ("U") between the two.

Standard library only; runs on Python 3.8 and later. No configuration file: the key
comes from $CREDENTIALS_DIRECTORY/bridge.key and the listen address from
$CORVANTIS_BRIDGE_BIND (default 127.0.0.1).
"""

import asyncio
import hmac
import os
import socket
import struct
import sys

BRIDGE_PORT = 18745
# Appended to the agent credential before it is hashed into the bridge key. The
# bridge itself only reads the finished key; the constant is kept here so that this
# program, the install script and the service can be checked against each other.
BRIDGE_KEY_SUFFIX = ":pbr"

HELLO_SIZE = 67
KEY_SIZE = 64
MAX_ACTIVE = 256
HELLO_TIMEOUT = 3.0
CONNECT_TIMEOUT = 5.0
UDP_IDLE_TIMEOUT = 60.0
CHUNK = 65536
MAX_DATAGRAM = 65535
PORT_MIN = 32000
PORT_MAX = 32999


class BridgeConfig:
    """Time limits of one bridge; tests shorten them."""

    def __init__(self, hello_timeout=HELLO_TIMEOUT, connect_timeout=CONNECT_TIMEOUT,
                 udp_idle_timeout=UDP_IDLE_TIMEOUT, max_active=MAX_ACTIVE):
        self.hello_timeout = hello_timeout
        self.connect_timeout = connect_timeout
        self.udp_idle_timeout = udp_idle_timeout
        self.max_active = max_active


def read_key(environ):
    """The bridge key from $CREDENTIALS_DIRECTORY/bridge.key, or None when the
    variable or the file is missing."""
    directory = environ.get("CREDENTIALS_DIRECTORY")
    if not directory:
        return None
    try:
        with open(os.path.join(directory, "bridge.key"), "rb") as f:
            return f.read().strip()
    except OSError:
        return None


def parse_hello(hello, key):
    """(kind, port) for a hello whose key matches and whose port is a project port;
    None otherwise. The key is compared in constant time."""
    if len(hello) != HELLO_SIZE:
        return None
    port = struct.unpack(">H", hello[65:67])[0]
    if not hmac.compare_digest(bytes(hello[:KEY_SIZE]), key):
        return None
    if port < PORT_MIN or port > PORT_MAX:
        return None
    return hello[64:65], port


async def recv_exactly(loop, sock, size):
    """Exactly `size` bytes from `sock`; None when the stream ends first."""
    buf = bytearray(size)
    view = memoryview(buf)
    got = 0
    while got < size:
        n = await loop.sock_recv_into(sock, view[got:])
        if n == 0:
            return None
        got += n
    return buf


async def copy_stream(loop, source, target):
    """Copies until `source` ends, then shuts down the writing half of `target`."""
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    while True:
        n = await loop.sock_recv_into(source, buf)
        if n == 0:
            break
        await loop.sock_sendall(target, view[:n])
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


async def run_until_first_fails(*coros):
    """Runs the coroutines together until all have finished or one has failed; a
    failure cancels the others."""
    tasks = [asyncio.ensure_future(c) for c in coros]
    try:
        pending = set(tasks)
        while pending:
            done, pending = await asyncio.wait(pending, return_when=asyncio.FIRST_EXCEPTION)
            for t in done:
                if t.exception() is not None:
                    return
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


async def run_until_first_ends(*coros):
    """Runs the coroutines together until one of them ends for any reason, then
    cancels the others."""
    tasks = [asyncio.ensure_future(c) for c in coros]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


async def bridge_stream(loop, host, port, config):
    guest = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        guest.setblocking(False)
        try:
            await asyncio.wait_for(loop.sock_connect(guest, ("127.0.0.1", port)),
                                   config.connect_timeout)
        except (OSError, asyncio.TimeoutError):
            return
        await run_until_first_fails(copy_stream(loop, host, guest), copy_stream(loop, guest, host))
    finally:
        guest.close()


async def udp_send(loop, sock, data):
    """Sends one datagram (also an empty one) on a connected UDP socket."""
    while True:
        try:
            sock.send(data)
            return
        except (BlockingIOError, InterruptedError):
            pass
        ready = loop.create_future()
        fd = sock.fileno()
        loop.add_writer(fd, lambda: ready.done() or ready.set_result(None))
        try:
            await ready
        finally:
            loop.remove_writer(fd)


async def frames_to_guest(loop, host, guest, config):
    """Reads frames from the host and sends each as one datagram. Waiting for a
    length ends the direction after the idle limit; the bytes announced by a length
    are awaited without a limit. Reads are buffered, so a burst of frames costs few
    system calls."""
    task = asyncio.current_task()
    buf = bytearray(2 * (MAX_DATAGRAM + 2))
    view = memoryview(buf)
    start = end = 0
    while True:
        if end - start < 2:
            # Waiting for a length: the idle limit applies until it is complete.
            timer = loop.call_later(config.udp_idle_timeout, task.cancel)
            try:
                while end - start < 2:
                    if end == len(buf):
                        buf[:end - start] = buf[start:end]
                        end -= start
                        start = 0
                    n = await loop.sock_recv_into(host, view[end:])
                    if n == 0:
                        return
                    end += n
            finally:
                timer.cancel()
        size = (buf[start] << 8) | buf[start + 1]
        while end - start < 2 + size:
            if start > 0:
                buf[:end - start] = buf[start:end]
                end -= start
                start = 0
            n = await loop.sock_recv_into(host, view[end:])
            if n == 0:
                return
            end += n
        await udp_send(loop, guest, view[start + 2:start + 2 + size])
        start += 2 + size
        if start == end:
            start = end = 0


async def datagrams_to_host(loop, host, guest):
    buf = bytearray(2 + MAX_DATAGRAM)
    view = memoryview(buf)
    while True:
        n = await loop.sock_recv_into(guest, view[2:])
        struct.pack_into(">H", buf, 0, n)
        await loop.sock_sendall(host, view[:2 + n])


async def bridge_datagrams(loop, host, port, config):
    guest = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        guest.setblocking(False)
        try:
            guest.connect(("127.0.0.1", port))
        except OSError:
            return
        try:
            host.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        await run_until_first_ends(frames_to_guest(loop, host, guest, config),
                                   datagrams_to_host(loop, host, guest))
    finally:
        guest.close()


class Bridge:
    """One listening bridge: the key, the time limits and the active count."""

    def __init__(self, key, config=None):
        self.key = key
        self.config = config or BridgeConfig()
        self.active = 0
        self.tasks = set()

    async def serve_connection(self, loop, host):
        try:
            try:
                hello = await asyncio.wait_for(recv_exactly(loop, host, HELLO_SIZE),
                                               self.config.hello_timeout)
            except asyncio.TimeoutError:
                return
            if hello is None:
                return
            parsed = parse_hello(hello, self.key)
            if parsed is None:
                return
            kind, port = parsed
            if kind == b"T":
                await bridge_stream(loop, host, port, self.config)
            elif kind == b"U":
                await bridge_datagrams(loop, host, port, self.config)
        except Exception:
            # Whatever went wrong ends this connection only.
            pass
        finally:
            host.close()
            self.active -= 1

    async def serve(self, listener):
        """Accepts on `listener` (a bound, listening, non-blocking socket) until
        cancelled."""
        loop = asyncio.get_running_loop()
        while True:
            try:
                host, _ = await loop.sock_accept(listener)
            except OSError:
                # Out of descriptors or a connection gone before it was taken:
                # pause a moment rather than end the program.
                await asyncio.sleep(0.05)
                continue
            if self.active >= self.config.max_active:
                host.close()
                continue
            self.active += 1
            host.setblocking(False)
            task = loop.create_task(self.serve_connection(loop, host))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)


def make_listener(bind, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((bind, port))
    listener.listen(1024)
    listener.setblocking(False)
    return listener


def main():
    key = read_key(os.environ)
    if key is None:
        sys.stderr.write("bridge.key not found in $CREDENTIALS_DIRECTORY\n")
        return 1
    bind = os.environ.get("CORVANTIS_BRIDGE_BIND") or "127.0.0.1"
    try:
        listener = make_listener(bind, BRIDGE_PORT)
    except OSError as e:
        sys.stderr.write("cannot listen on %s:%d: %s\n" % (bind, BRIDGE_PORT, e.strerror))
        return 1
    bridge = Bridge(key)
    try:
        asyncio.run(bridge.serve(listener))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
