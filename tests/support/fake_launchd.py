#!/usr/bin/python3
# A stand-in for /bin/launchctl on this Linux machine, started as
#   fake_launchd.py LOG launchctl-arguments...
# Every call is appended to LOG. "bootstrap DOMAIN PLIST" then plays launchd for the
# hand-off job: it binds the job's Sockets entry, [SockNodeName]:443, itself and
# sends the listener to the job's datagram socket ("handoff" beside the job file),
# as the helper launchd starts would. A file "bootstrap-fails" beside LOG makes the
# bootstrap fail with its text on standard error instead.
import os
import re
import socket
import sys

log, args = sys.argv[1], sys.argv[2:]
with open(log, "a") as f:
    f.write(" ".join(args) + "\n")
if len(args) == 3 and args[0] == "bootstrap":
    fail = os.path.join(os.path.dirname(log), "bootstrap-fails")
    if os.path.exists(fail):
        sys.stderr.write(open(fail).read())
        sys.exit(5)
    job = open(args[2]).read()
    address = re.search(r"<key>SockNodeName</key><string>([^<]+)</string>", job).group(1)
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, 443))
    listener.listen(16)
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    channel.connect(os.path.join(os.path.dirname(args[2]), "handoff"))
    socket.send_fds(channel, [b"H"], [listener.fileno()])
sys.exit(0)
