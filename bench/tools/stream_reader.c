// A fast reader of many GET /api/events streams, for bench/soak.sh: one process, one epoll loop, large reads,
// nothing parsed but the event lines it counts. Python readers cannot keep up with a thousand busy streams and
// would set the pace of the run instead of the hub.
//
// Usage: stream_reader PORT COUNT
// Opens COUNT streams to 127.0.0.1:PORT and reads them until SIGTERM or SIGINT. Every 200 ms, and once more at
// the end, it prints one line: events open lost errors ready resets
//   events  lines beginning with "event: " received over all streams
//   open    streams open
//   lost    streams that ended or failed before the stop
//   errors  connects that failed, and lost streams
//   ready   1 once every stream has had its first event (or failed)
//   resets  "event: reset" lines (each stream's first event is one; any further one stands for lost events)
// Build: cc -O2 -o stream_reader stream_reader.c
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kCarry = 15, kReadSize = 256 * 1024, kPrintMs = 200 };

static const char kEvent[] = "\nevent: ";
static const char kReset[] = "\nevent: reset\n";

struct stream {
  int fd;
  int open;
  int got_first;
  size_t carry_len;  // the stream's last bytes, so that a line split over two reads is found once
  char carry[kCarry];
};

static volatile sig_atomic_t stopping = 0;
static void on_stop(int sig) {
  (void)sig;
  stopping = 1;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Occurrences of `needle` in `data` that end after the first `skip` bytes (those were counted before).
static long long count_after(const char* data, size_t len, const char* needle, size_t needle_len, size_t skip) {
  long long found = 0;
  const char* p = data;
  const char* end = data + len;
  while ((p = memmem(p, (size_t)(end - p), needle, needle_len)) != NULL) {
    if ((size_t)(p - data) + needle_len > skip) ++found;
    p += 1;
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const int count = atoi(argv[2]);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  signal(SIGPIPE, SIG_IGN);

  struct stream* streams = calloc((size_t)count, sizeof *streams);
  char* buf = malloc(kReadSize + kCarry);
  const int ep = epoll_create1(0);
  if (!streams || !buf || ep < 0) return 1;
  long long events = 0, lost = 0, errors = 0, resets = 0;
  int open = 0, settled = 0;  // settled: streams that had their first event, or failed before it

  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char request[] = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    struct stream* s = &streams[i];
    s->fd = socket(AF_INET, SOCK_STREAM, 0);
    // The connect and the request are blocking and short (loopback); the reads that follow are not.
    if (s->fd < 0 || connect(s->fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        write(s->fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) {
      ++errors;
      ++settled;
      if (s->fd >= 0) close(s->fd);
      s->fd = -1;
      continue;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = s};
    epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
    s->open = 1;
    ++open;
  }

  struct epoll_event ready_events[256];
  long long next_print = now_ms();
  for (;;) {
    const long long now = now_ms();
    if (now >= next_print || stopping) {
      printf("%lld %d %lld %lld %d %lld\n", events, open, lost, errors, settled == count ? 1 : 0, resets);
      fflush(stdout);
      next_print = now + kPrintMs;
      if (stopping) break;
    }
    const int n = epoll_wait(ep, ready_events, 256, (int)(next_print - now));
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      struct stream* s = ready_events[k].data.ptr;
      memcpy(buf, s->carry, s->carry_len);
      const ssize_t got = read(s->fd, buf + s->carry_len, kReadSize);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
        s->open = 0;
        --open;
        if (!s->got_first) ++settled;
        if (!stopping) {
          ++lost;
          ++errors;
        }
        continue;
      }
      const size_t len = s->carry_len + (size_t)got;
      const long long found = count_after(buf, len, kEvent, sizeof kEvent - 1, s->carry_len);
      events += found;
      resets += count_after(buf, len, kReset, sizeof kReset - 1, s->carry_len);
      if (found && !s->got_first) {
        s->got_first = 1;
        ++settled;
      }
      s->carry_len = len < kCarry ? len : kCarry;
      memmove(s->carry, buf + len - s->carry_len, s->carry_len);
    }
  }
  for (int i = 0; i < count; ++i) {
    if (streams[i].open) close(streams[i].fd);
  }
  return 0;
}
