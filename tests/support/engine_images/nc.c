/* A small static `nc` for the test images: the busybox build in Debian lacks -z.
 * `nc -z [-w SECONDS] HOST PORT` exits 0 when a TCP connection to HOST:PORT opens
 * within the time limit, 1 otherwise. Any other use is handed to busybox's nc. */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int try_connect(const struct addrinfo *ai, int timeout_ms) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    rc = poll(&p, 1, timeout_ms);
    if (rc == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    } else {
      rc = -1;
    }
  }
  close(fd);
  return rc;
}

int main(int argc, char **argv) {
  int zero = 0, seconds = 10, opt;
  const char *host = NULL, *port = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-z") == 0) {
      zero = 1;
    } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (strncmp(argv[i], "-w", 2) == 0 && argv[i][2]) {
      seconds = atoi(argv[i] + 2);
    } else if (!host) {
      host = argv[i];
    } else if (!port) {
      port = argv[i];
    }
  }
  (void)opt;
  if (!zero) {
    argv[0] = "nc";
    execv("/bin/busybox", argv);
    perror("busybox");
    return 127;
  }
  if (!host || !port) {
    fprintf(stderr, "usage: nc -z [-w SECONDS] HOST PORT\n");
    return 2;
  }
  struct addrinfo hints, *res;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &res) != 0) return 1;
  int ok = 0;
  for (struct addrinfo *ai = res; ai && !ok; ai = ai->ai_next) {
    if (try_connect(ai, seconds > 0 ? seconds * 1000 : -1) == 0) ok = 1;
  }
  freeaddrinfo(res);
  return ok ? 0 : 1;
}
