#!/usr/bin/python3
# tls/caddy for the tests: runs Debian's Caddy 2.6.2 on the edge configuration.
import ctypes, json, os, signal, socket, subprocess, sys, threading

here = os.path.dirname(os.path.abspath(sys.argv[0]))
CADDY_PORT = 18744

def log(text):
    fd = os.open(os.path.join(here, "acme-edge.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    os.write(fd, (text + "\n").encode())
    os.close(fd)

with open(os.path.join(here, "acme-edge.json")) as f:
    settings = json.load(f)
config_path = sys.argv[sys.argv.index("--config") + 1]
with open(config_path) as f:
    config = json.load(f)
server = config["apps"]["http"]["servers"]["dashboard"]
server.pop("listener_wrappers", None)
server["listen"] = ["127.0.0.1:%d" % CADDY_PORT]
config["apps"]["http"]["https_port"] = CADDY_PORT
for policy in config["apps"]["tls"]["automation"]["policies"]:
    for issuer in policy["issuers"]:
        issuer.pop("profile", None)
        issuer["ca"] = settings["acme"]
        issuer["challenges"]["tls-alpn"]["alternate_port"] = CADDY_PORT
# Should 2.6.2 ever fall back to its own local authority for a host, it must not
# install that root into the machine's trust store (Caddy runs as root here).
config["apps"]["pki"] = {"certificate_authorities": {"local": {"install_trust": False}}}
own_config = os.path.join(here, "caddy-2.6.json")
with open(own_config, "w") as f:
    json.dump(config, f)

libc = ctypes.CDLL(None, use_errno=True)
def die_with_us():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
# The worker discards its own output; Caddy's log is kept next to the wrapper's so
# that a failing test can show why no certificate came.
caddy_log = open(os.path.join(here, "caddy.log"), "ab")
caddy = subprocess.Popen(["/usr/bin/caddy", "run", "--config", own_config],
                         stdin=subprocess.DEVNULL, stdout=caddy_log, stderr=caddy_log,
                         preexec_fn=die_with_us)
log("start pid=%d ppid=%d caddy=%d" % (os.getpid(), os.getppid(), caddy.pid))

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 18743))
listener.listen(128)

def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def no_delay(sock):
    # Each piece is passed on as it comes; with Nagle's algorithm a small write
    # waits for the peer's delayed acknowledgement (about 40 ms), and the edge's
    # timings would measure this wrapper instead of the edge.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

def serve(conn):
    no_delay(conn)
    line = b""
    while not line.endswith(b"\r\n") and len(line) < 108:
        b = conn.recv(1)
        if not b:
            conn.close()
            return
        line += b
    log("proxy " + line[:-2].decode(errors="replace"))
    words = line.split()
    upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    no_delay(upstream)
    if len(words) == 6 and words[1] == b"TCP4":
        try:
            upstream.bind((words[2].decode(), 0))
        except OSError:
            pass
    try:
        upstream.connect(("127.0.0.1", CADDY_PORT))
    except OSError:
        conn.close()
        return
    t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    t.start()
    pump(conn, upstream)
    t.join()
    conn.close()
    upstream.close()

def accept():
    while True:
        c, _ = listener.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
sys.exit(caddy.wait())
