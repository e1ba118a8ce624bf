#!/usr/bin/python3
"""A relay gateway for tests, on 127.0.0.1 over plain ws, built on python3-websockets
(an implementation independent of ours, so our framing, masking and pong handling
are checked by code we did not write).

What it does, as the service relies on it:
  * /v1/listen/{slot}/{protocol}  (Authorization: Bearer <installation key>)
    opens a public listener on 127.0.0.1 (TCP or UDP, a real port), announces it with
    {"host": "127.0.0.1", "port": P} and, for every client that connects there (for
    UDP: every new client address), sends {"open": <64 hex>}.
  * /v1/flow  (Authorization: Bearer <flow id>)  pairs the flow socket with the
    waiting client: binary messages carry bytes (TCP) or one datagram each (UDP);
    for TCP the text "fin" ends one direction.
It never pings unless told to, and never masks its frames unless told to.

It holds the service to the rules of both sockets: a listen socket must stay silent
(the service sends no message on it); a flow socket carries, for TCP, binary messages
of 1 to 65,535 bytes and the text "fin" once, with no data after it, and for UDP
binary messages of 0 to 65,535 bytes only; every message and frame is at most 131,072
bytes; the service sends no pings and answers ours with pongs (a pong without a ping
of ours is out of place too). Anything else ends that socket at once, without a close
frame, and is listed under "violations" in the stats (a message over the size limit
is refused by the library with close code 1009 and listed the same way).

With --tls CERT KEY it serves wss instead.

Control: the first line on standard output is {"gateway": port, "control": port}.
The control port takes one JSON command per line and answers one JSON line each:
  {"cmd": "wait_listen", "timeout": s}     next listen socket not reported yet
  {"cmd": "send", "listen": n, "text": t} | "binary": hex | "raw": hex
  {"cmd": "ping", "listen": n}            {"cmd": "close_frame", "listen": n}
  {"cmd": "drop", "listen": n}            drop its TCP connection
  {"cmd": "auto_ping", "listen": n, "interval": s}
  {"cmd": "wait_end", "listen": n, "timeout": s}
  {"cmd": "config", "announce": bool, "open_wait": s, "fin_text": t, "after_fin": hex}
  {"cmd": "stats"}   counts, among them close frames received from the service, and
                     the list of violations
Flow sockets, numbered as they pair with their client:
  {"cmd": "wait_flow", "timeout": s}      next flow not reported yet
  {"cmd": "flow_send", "flow": n, "text": t} | "binary": hex | "fill": size (bytes 0-255)
  {"cmd": "flow_ping", "flow": n}         {"cmd": "flow_pong", "flow": n} (unasked)
  {"cmd": "wait_flow_end", "flow": n, "timeout": s}
"""

import asyncio
import json
import os
import secrets
import socket
import sys

import websockets
import websockets.exceptions
from websockets.frames import OP_PING, OP_PONG

LIMIT = 131072          # messages and frames, both ways
TCP_READ_LIMIT = 65535  # the service's local reads, so its binary messages
UDP_LIMIT = 65535       # a datagram from the target
TOO_BIG = 1009          # the library's close code for a message over LIMIT

GATEWAY = None  # the one Gateway, for the protocol class


class StrictProtocol(websockets.WebSocketServerProtocol):
    """Notices the control frames the service sends, before the library answers them."""

    label = "socket"  # "listen N" or "flow N" once the handler knows

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == OP_PING:
            GATEWAY.violation(self, "a ping from the service")
            raise websockets.exceptions.ProtocolError("ping from the service")
        if frame.opcode == OP_PONG and frame.data not in self.pings:
            GATEWAY.violation(self, "a pong without a ping")
            raise websockets.exceptions.ProtocolError("unasked pong")
        return frame


class Listen:
    def __init__(self, number, ws, slot, protocol, auth):
        self.number = number
        self.ws = ws
        self.slot = slot
        self.protocol = protocol
        self.auth = auth
        self.port = 0
        self.server = None  # asyncio server (TCP) or transport (UDP)
        self.ended = asyncio.Event()
        self.close_received = False
        self.messages_received = 0
        self.pongs = 0
        self.ping_task = None
        self.clients = set()  # client writers/flows to cut at the end


class Flow:
    def __init__(self, number, ws, protocol):
        self.number = number
        self.ws = ws
        self.protocol = protocol
        self.ended = asyncio.Event()
        self.close_received = False
        self.violation = None


class Gateway:
    def __init__(self):
        self.listens = {}
        self.unreported = asyncio.Queue()
        self.counter = 0
        self.pending = {}  # flow id -> (future resolved with the flow socket, listen)
        self.flows = {}
        self.unreported_flows = asyncio.Queue()
        self.flow_counter = 0
        self.announce = True
        self.open_wait = 10.0
        self.fin_text = "fin"   # what a client's end of stream becomes
        self.after_fin = ""     # hex bytes sent as a binary message after it
        self.stats = {
            "listen_close_frames": 0,
            "flow_close_frames": 0,
            "flows_open": 0,
            "flows_total": 0,
            "flows_refused": 0,
            "opens_sent": 0,
            "client_messages_on_listen": 0,
            "pongs": 0,
            "violations": [],
        }

    def violation(self, ws, what):
        """Ends `ws` at once (no close frame) for breaking the rules."""
        self.stats["violations"].append(ws.label + ": " + what)
        flow = getattr(ws, "flow", None)
        if flow is not None and flow.violation is None:
            flow.violation = what
        ws.transport.abort()

    def note_oversize(self, ws):
        if ws.close_sent is not None and ws.close_sent.code == TOO_BIG:
            self.violation(ws, "a message over %d bytes" % LIMIT)

    # ---- WebSocket side -------------------------------------------------------
    async def handler(self, ws, path):
        auth = ws.request_headers.get("Authorization", "")
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "v1" and parts[2] == "listen":
            await self.serve_listen(ws, parts[3], parts[4], auth)
        elif path == "/v1/flow":
            await self.serve_flow(ws, auth)

    async def serve_listen(self, ws, slot, protocol, auth):
        self.counter += 1
        listen = Listen(self.counter, ws, slot, protocol, auth)
        ws.label = "listen %d" % listen.number
        self.listens[listen.number] = listen
        if protocol == "udp":
            loop = asyncio.get_running_loop()
            transport, _ = await loop.create_datagram_endpoint(
                lambda: UdpPublic(self, listen), local_addr=("127.0.0.1", 0))
            listen.server = transport
            listen.port = transport.get_extra_info("sockname")[1]
        else:
            listen.server = await asyncio.start_server(
                lambda r, w: self.tcp_client(listen, r, w), "127.0.0.1", 0)
            listen.port = listen.server.sockets[0].getsockname()[1]
        await self.unreported.put(listen.number)
        try:
            if self.announce:
                await ws.send(json.dumps({"host": "127.0.0.1", "port": listen.port}))
            async for _ in ws:
                listen.messages_received += 1
                self.stats["client_messages_on_listen"] += 1
                self.violation(ws, "a message on the listen socket")
                break
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.note_oversize(ws)
            if ws.close_rcvd is not None:
                listen.close_received = True
                self.stats["listen_close_frames"] += 1
            if listen.ping_task:
                listen.ping_task.cancel()
            listen.server.close()
            for client in list(listen.clients):
                client.close()
            listen.ended.set()

    async def serve_flow(self, ws, auth):
        flow_id = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        waiter, listen = self.pending.pop(flow_id, (None, None))
        if waiter is None or waiter.done():
            self.stats["flows_refused"] += 1
            return
        self.stats["flows_open"] += 1
        self.stats["flows_total"] += 1
        self.flow_counter += 1
        flow = Flow(self.flow_counter, ws, listen.protocol)
        ws.label = "flow %d" % flow.number
        ws.flow = flow
        self.flows[flow.number] = flow
        await self.unreported_flows.put(flow.number)
        done = asyncio.get_running_loop().create_future()
        waiter.set_result((ws, done))
        try:
            await done
        finally:
            self.stats["flows_open"] -= 1
            self.note_oversize(ws)
            if ws.close_rcvd is not None:
                self.stats["flow_close_frames"] += 1
                flow.close_received = True
            flow.ended.set()

    async def request_flow(self, listen):
        flow_id = secrets.token_hex(32)
        waiter = asyncio.get_running_loop().create_future()
        self.pending[flow_id] = (waiter, listen)
        try:
            await listen.ws.send(json.dumps({"open": flow_id}))
            self.stats["opens_sent"] += 1
            return await asyncio.wait_for(waiter, self.open_wait)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
            self.pending.pop(flow_id, None)
            return None

    # ---- public TCP side ------------------------------------------------------
    async def tcp_client(self, listen, reader, writer):
        listen.clients.add(writer)
        paired = await self.request_flow(listen)
        if paired is None:
            writer.close()
            listen.clients.discard(writer)
            return
        ws, done = paired

        async def client_to_flow():
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        await ws.send(self.fin_text)
                        if self.after_fin:
                            await ws.send(bytes.fromhex(self.after_fin))
                        return
                    await ws.send(data)
            except (ConnectionError, websockets.exceptions.ConnectionClosed):
                ws.transport.abort()

        async def flow_to_client():
            service_fin = False
            async for message in ws:
                if isinstance(message, str):
                    if message != "fin":
                        return self.violation(ws, "the text %r on a TCP flow" % message[:40])
                    if service_fin:
                        return self.violation(ws, "a second fin")
                    service_fin = True
                    writer.write_eof()
                    continue
                if service_fin:
                    return self.violation(ws, "data after the service's fin")
                if not message:
                    return self.violation(ws, "an empty binary message")
                if len(message) > TCP_READ_LIMIT:
                    return self.violation(ws, "a binary message of %d bytes" % len(message))
                writer.write(message)
                await writer.drain()

        up = asyncio.ensure_future(client_to_flow())
        try:
            await flow_to_client()
        except (websockets.exceptions.ConnectionClosed, ConnectionError):
            pass
        finally:
            up.cancel()
            writer.close()
            listen.clients.discard(writer)
            ws.transport.abort()
            if not done.done():
                done.set_result(None)

    # ---- control --------------------------------------------------------------
    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                return
            try:
                reply = await self.command(json.loads(line))
            except Exception as e:  # a test's mistake: say so
                reply = {"error": repr(e)}
            writer.write((json.dumps(reply) + "\n").encode())
            await writer.drain()

    async def command(self, c):
        cmd = c["cmd"]
        if cmd == "wait_listen":
            try:
                n = await asyncio.wait_for(self.unreported.get(), c.get("timeout", 10))
            except asyncio.TimeoutError:
                return {"listen": None}
            l = self.listens[n]
            return {"listen": n, "slot": l.slot, "protocol": l.protocol, "auth": l.auth,
                    "port": l.port}
        if cmd == "config":
            if "announce" in c:
                self.announce = c["announce"]
            if "open_wait" in c:
                self.open_wait = c["open_wait"]
            if "fin_text" in c:
                self.fin_text = c["fin_text"]
            if "after_fin" in c:
                self.after_fin = c["after_fin"]
            return {"ok": True}
        if cmd == "stats":
            out = dict(self.stats)
            out["violations"] = list(self.stats["violations"])
            return out
        if cmd == "wait_flow":
            try:
                n = await asyncio.wait_for(self.unreported_flows.get(), c.get("timeout", 10))
            except asyncio.TimeoutError:
                return {"flow": None}
            return {"flow": n, "protocol": self.flows[n].protocol}
        if cmd.startswith("flow_") or cmd == "wait_flow_end":
            return await self.flow_command(cmd, self.flows[c["flow"]], c)
        l = self.listens[c["listen"]]
        if cmd == "send":
            if "text" in c:
                await l.ws.send(c["text"])
            elif "binary" in c:
                await l.ws.send(bytes.fromhex(c["binary"]))
            else:
                l.ws.transport.write(bytes.fromhex(c["raw"]))
            return {"ok": True}
        if cmd == "ping":
            waiter = await l.ws.ping()
            try:
                await asyncio.wait_for(waiter, c.get("timeout", 5))
                return {"pong": True}
            except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
                return {"pong": False}
        if cmd == "close_frame":
            l.ws.transport.write(b"\x88\x02\x03\xe8")  # normal closure, written raw
            return {"ok": True}
        if cmd == "drop":
            l.ws.transport.abort()
            return {"ok": True}
        if cmd == "auto_ping":
            async def pinger(interval):
                while True:
                    await asyncio.sleep(interval)
                    await l.ws.ping()
            l.ping_task = asyncio.ensure_future(pinger(c["interval"]))
            return {"ok": True}
        if cmd == "wait_end":
            try:
                await asyncio.wait_for(l.ended.wait(), c.get("timeout", 10))
            except asyncio.TimeoutError:
                return {"ended": False}
            return {"ended": True, "close_received": l.close_received,
                    "messages_received": l.messages_received}
        return {"error": "unknown command"}

    async def flow_command(self, cmd, flow, c):
        ws = flow.ws
        if cmd == "flow_send":
            if "text" in c:
                await ws.send(c["text"])
            elif "binary" in c:
                await ws.send(bytes.fromhex(c["binary"]))
            else:
                await ws.send(bytes(i % 256 for i in range(c["fill"])))
            return {"ok": True}
        if cmd == "flow_ping":
            try:
                waiter = await ws.ping()
                await asyncio.wait_for(waiter, c.get("timeout", 5))
                return {"pong": True}
            except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
                return {"pong": False}
        if cmd == "flow_pong":
            await ws.pong(b"unasked")
            return {"ok": True}
        if cmd == "wait_flow_end":
            try:
                await asyncio.wait_for(flow.ended.wait(), c.get("timeout", 10))
            except asyncio.TimeoutError:
                return {"ended": False}
            return {"ended": True, "close_received": flow.close_received,
                    "violation": flow.violation}
        return {"error": "unknown command"}


class UdpPublic(asyncio.DatagramProtocol):
    """The public UDP port of one listen socket: one flow per client address."""

    def __init__(self, gateway, listen):
        self.gateway = gateway
        self.listen = listen
        self.flows = {}  # address -> queue of datagrams (None: the flow is gone)
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        # asyncio's sendto drops empty datagrams; they go out through a duplicate.
        sock = transport.get_extra_info("socket")
        self.raw = socket.socket(sock.family, sock.type, fileno=os.dup(sock.fileno()))

    def connection_lost(self, exc):
        self.raw.close()

    def send(self, data, addr):
        if data:
            self.transport.sendto(data, addr)
        else:
            self.raw.sendto(data, addr)

    def datagram_received(self, data, addr):
        queue = self.flows.get(addr)
        if queue is None:
            queue = asyncio.Queue()
            self.flows[addr] = queue
            asyncio.ensure_future(self.run_flow(addr, queue))
        queue.put_nowait(data)

    async def run_flow(self, addr, queue):
        paired = await self.gateway.request_flow(self.listen)
        if paired is None:
            self.flows.pop(addr, None)
            return
        ws, done = paired

        async def up():
            while True:
                await ws.send(await queue.get())

        sender = asyncio.ensure_future(up())
        try:
            async for message in ws:
                if isinstance(message, str):
                    self.gateway.violation(ws, "a text message on a UDP flow")
                    break
                if len(message) > UDP_LIMIT:
                    self.gateway.violation(ws, "a datagram of %d bytes" % len(message))
                    break
                self.send(message, addr)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            sender.cancel()
            self.flows.pop(addr, None)
            if not done.done():
                done.set_result(None)


async def main():
    global GATEWAY
    gateway = Gateway()
    GATEWAY = gateway
    tls = None
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        # wss with the given certificate chain; the name the client asked for (SNI) is
        # kept for the stats.
        import ssl
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])

        def remember_name(sslobj, name, context):
            gateway.stats["sni"] = name

        tls.sni_callback = remember_name
    server = await websockets.serve(gateway.handler, "127.0.0.1", 0, ping_interval=None,
                                    max_size=LIMIT, compression=None, close_timeout=1,
                                    ssl=tls, create_protocol=StrictProtocol)
    control = await asyncio.start_server(gateway.control, "127.0.0.1", 0, limit=1 << 24)
    print(json.dumps({"gateway": server.sockets[0].getsockname()[1],
                      "control": control.sockets[0].getsockname()[1]}), flush=True)
    # Ends with its standard input (the test's end).
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
