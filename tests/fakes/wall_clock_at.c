/* Preloaded into a hub that a test runs at the committed token vectors' time: the wall clock starts at
   FAKE_WALL_CLOCK_AT (seconds since the epoch) when the process loads and runs on from there at its real pace, so
   that tokens signed for that moment hold for as long as they would then. The monotonic clocks are left as they
   are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long shift_ns;

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
  static clock_gettime_fn real;
  if (!real) real = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  return real;
}

__attribute__((constructor)) static void wall_clock_at(void) {
  const char* at = getenv("FAKE_WALL_CLOCK_AT");
  struct timespec now;
  if (!at || real_clock_gettime()(CLOCK_REALTIME, &now) != 0) return;
  shift_ns = strtoll(at, NULL, 10) * 1000000000LL - (now.tv_sec * 1000000000LL + now.tv_nsec);
}

static int is_wall(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

int clock_gettime(clockid_t clock, struct timespec* tp) {
  int rc = real_clock_gettime()(clock, tp);
  if (rc != 0 || !is_wall(clock) || shift_ns == 0) return rc;
  long long ns = tp->tv_sec * 1000000000LL + tp->tv_nsec + shift_ns;
  tp->tv_sec = ns / 1000000000LL;
  tp->tv_nsec = ns % 1000000000LL;
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec now;
  (void)tz;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  if (tv) {
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
  }
  return 0;
}

time_t time(time_t* out) {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}
