// Samples the allocator and SQLite of the process it is preloaded into (bench/README.md, "Memory
// under the mix: frees that ended after the trim"): every ALLOC_SAMPLER_MS (50) milliseconds one line
// to ALLOC_SAMPLER_OUT.PID: the time, VmRSS, mallinfo2() (in use, free, mapped chunks, arena space),
// sqlite3_memory_used() and, per arena, its size and free bytes (from malloc_info), all in MiB.
//
//   cc -O2 -shared -fPIC -o alloc_sampler.so bench/alloc_sampler.c -ldl -lpthread
//   export BENCH_SERVER_ENV="LD_PRELOAD=$PWD/alloc_sampler.so ALLOC_SAMPLER_OUT=/tmp/s ALLOC_SAMPLER_MS=10"
//   BENCH_EXE=build/zd-revev bench/mem_mix.sh mix
//
// A server that starts itself again for huge pages writes two files; the second is the server.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// SQLite's counters, found once it is loaded.
static long long (*mem_used)(void);

static long rss_kib(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long v = 0;
    while (f && fgets(line, sizeof line, f))
        if (!strncmp(line, "VmRSS:", 6)) v = atol(line + 6);
    if (f) fclose(f);
    return v;
}

static void* run(void* arg) {
    const char* every = getenv("ALLOC_SAMPLER_MS");
    const long pause_us = (every ? atol(every) : 50) * 1000;
    const char* out = arg;
    FILE* o = fopen(out, "w");
    if (!o) return NULL;
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        if (!mem_used) mem_used = (long long (*)(void))dlsym(RTLD_DEFAULT, "sqlite3_memory_used");
        struct mallinfo2 m = mallinfo2();
        long long sq = mem_used ? mem_used() : -1;
        // Per arena: system bytes and free bytes, from malloc_info.
        char* buf = NULL;
        size_t len = 0;
        FILE* ms = open_memstream(&buf, &len);
        malloc_info(0, ms);
        fclose(ms);
        char arenas[1024] = "";
        char* p = buf;
        while ((p = strstr(p, "<heap nr=\""))) {
            int nr = atoi(p + 10);
            char* end = strstr(p, "</heap>");
            long long fast = 0, rest = 0, cur = 0;
            char* q = strstr(p, "<total type=\"fast\" count=\"");
            if (q && q < end) { q = strstr(q, "size=\""); fast = atoll(q + 6); }
            q = strstr(p, "<total type=\"rest\" count=\"");
            if (q && q < end) { q = strstr(q, "size=\""); rest = atoll(q + 6); }
            q = strstr(p, "<system type=\"current\" size=\"");
            if (q && q < end) cur = atoll(q + 29);
            char one[96];
            snprintf(one, sizeof one, " a%d=%lld/%lld", nr, cur >> 20, (fast + rest) >> 20);
            if (strlen(arenas) + strlen(one) < sizeof arenas) strcat(arenas, one);
            p = end ? end : p + 1;
        }
        free(buf);
        clock_gettime(CLOCK_MONOTONIC, &t);
        double s = (t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9;
        struct timespec w;
        clock_gettime(CLOCK_REALTIME, &w);
        struct tm tm;
        gmtime_r(&w.tv_sec, &tm);
        fprintf(o, "%02d:%02d:%02d.%03ld ", tm.tm_hour, tm.tm_min, tm.tm_sec, w.tv_nsec / 1000000);
        fprintf(o, "%.3f rss=%ld inuse=%zu free=%zu mmap=%zu arena=%zu sqlite=%lld%s\n", s, rss_kib() >> 10,
                m.uordblks >> 20, m.fordblks >> 20, m.hblkhd >> 20, m.arena >> 20, sq >> 20, arenas);
        fflush(o);
        usleep(pause_us);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    const char* out = getenv("ALLOC_SAMPLER_OUT");
    if (!out) return;
    static char path[512];
    snprintf(path, sizeof path, "%s.%d", out, (int)getpid());
    pthread_t th;
    pthread_create(&th, NULL, run, path);
    pthread_detach(th);
}
