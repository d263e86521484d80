/* Preloaded into quillmere-engine by the file-safety tests to set up what
 * cannot be arranged from outside:
 *   QM_SHIM_CLOCK_MS=N   the real-time clock stands still at N ms after 1970
 *                        (two engines then want the same intermediate name);
 *   QM_SHIM_NO_TMPFILE=1 open() refuses O_TMPFILE as file systems without it
 *                        do (EOPNOTSUPP), so the hidden-name path is taken. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* Pins the real-time clock and refuses unnamed temporary files in whatever process it is preloaded
   into, with each setting read from the environment on every call. clock_gettime answers a fixed
   time for the real-time clocks when QM_SHIM_CLOCK_MS holds a non-negative number, and otherwise
   forwards to the next definition found through dlsym(RTLD_NEXT). time and gettimeofday both go
   through that clock_gettime, so all three report the same moment. The four open wrappers fail
   with EOPNOTSUPP when QM_SHIM_NO_TMPFILE is "1" and O_TMPFILE is asked for; any other open goes
   to the next definition unchanged. */
static long long pinned_ms(void) {
    const char* value = getenv("QM_SHIM_CLOCK_MS");
    return value ? atoll(value) : -1;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*) = 0;
    const long long ms = pinned_ms();
    /* Only the real-time clocks stand still; monotonic clocks keep running, so timeouts and sleeps
       in the engine still advance. */
    if (ms >= 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec = (time_t)(ms / 1000);
        /* A pinned 1234 ms becomes tv_sec 1 and tv_nsec 234 × 1000000 = 234000000. */
        ts->tv_nsec = (long)(ms % 1000) * 1000000L;
        return 0;
    }
    if (!real)
        real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, ts);
}

time_t time(time_t* out) {
    struct timespec ts;
    /* This calls the clock_gettime above, so a pinned clock applies here too. */
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

int gettimeofday(struct timeval* tv, void* tz) {
    struct timespec ts;
    (void)tz;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

static int refuses_tmpfile(int flags) {
    const char* value = getenv("QM_SHIM_NO_TMPFILE");
    /* O_TMPFILE spans several flag bits, so all of them must be present; one shared bit alone does
       not count as a request for an unnamed file. */
    return value && strcmp(value, "1") == 0 && (flags & O_TMPFILE) == O_TMPFILE;
}

/* mode is taken from the variadic argument only when the flags ask for creation, and 0 is passed
   otherwise. The refusal is checked before the real function is looked up. */
#define OPEN_WRAPPER(name, ...)                                                                    \
    int name(__VA_ARGS__, int flags, ...) {                                                        \
        static int (*real)() = 0;                                                                  \
        mode_t mode = 0;                                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = (mode_t)va_arg(args, int);                                                      \
            va_end(args);                                                                          \
        }                                                                                          \
        if (refuses_tmpfile(flags)) {                                                              \
            errno = EOPNOTSUPP;                                                                    \
            return -1;                                                                             \
        }                                                                                          \
        if (!real)                                                                                 \
            real = (int (*)())dlsym(RTLD_NEXT, #name);                                             \
        return OPEN_CALL;                                                                          \
    }

/* Each pair of definitions sets its own call: the path forms pass path, flags and mode, and the
   openat forms put the directory descriptor first. */
#define OPEN_CALL real(path, flags, mode)
OPEN_WRAPPER(open, const char* path)
OPEN_WRAPPER(open64, const char* path)
#undef OPEN_CALL
#define OPEN_CALL real(dir, path, flags, mode)
OPEN_WRAPPER(openat, int dir, const char* path)
OPEN_WRAPPER(openat64, int dir, const char* path)
