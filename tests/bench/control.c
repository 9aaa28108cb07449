/* Control calls of scripts/bench.sh over the archive service's local socket (AF_UNIX,
 * SOCK_SEQPACKET, the message layout of docs/archive-service.md).
 *   control call PATH COUNT [SECONDS]
 *                             asks for the archive information (0x93000, 1336 bytes) COUNT times
 *                             in sequence, or until SECONDS (default 30) have passed, and prints
 *                             "rate p50_ms p99_ms"
 *   control serve PATH        the raw peer: answers every request at once with a success and as
 *                             many zero bytes as the caller can take (at most 64 KiB); prints
 *                             "ready" once it listens and runs until killed
 * The raw peer is the floor any daemon on that socket can reach. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define REQUEST_EXTRA 176u /* header of 36 bytes and 140 trailing zero bytes */
#define ANSWER_HEADER 16u
#define MAX_DATA 65536u
#define INFO_CODE 0x93000u
#define INFO_BYTES 1336u

static void put32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t get32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int address(const char* path, struct sockaddr_un* a)
{
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(a->sun_path))
        return -1;
    strcpy(a->sun_path, path);
    return 0;
}

static int compare(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int call(const char* path, int count, double seconds)
{
    struct sockaddr_un a;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || address(path, &a) != 0 || connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0)
    {
        perror("connect");
        return 1;
    }
    struct timeval limit = {30, 0}; /* a stuck daemon ends the run instead of hanging it */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    unsigned char request[REQUEST_EXTRA];
    static unsigned char answer[ANSWER_HEADER + MAX_DATA];
    double* latencies = calloc((size_t)count, sizeof(double));
    if (!latencies)
    {
        close(fd);
        return 1;
    }
    double start = now();
    int done = 0;
    for (int i = 0; i < count && now() - start < seconds; ++i)
    {
        uint32_t id = (uint32_t)i + 1;
        memset(request, 0, sizeof(request));
        put32(request + 0, REQUEST_EXTRA);
        put32(request + 4, 17);
        put32(request + 8, id);
        put32(request + 24, INFO_CODE);
        put32(request + 28, 0);
        put32(request + 32, INFO_BYTES);
        double t0 = now();
        if (send(fd, request, sizeof(request), MSG_NOSIGNAL) != (ssize_t)sizeof(request))
        {
            perror("send");
            goto fail;
        }
        for (;;)
        {
            ssize_t n = recv(fd, answer, sizeof(answer), 0);
            if (n < (ssize_t)ANSWER_HEADER)
            {
                fprintf(stderr, "answer %d: %s\n", i, n < 0 ? strerror(errno) : "short or closed");
                goto fail;
            }
            if (get32(answer) == 0)
                continue; /* a notification */
            if (get32(answer) != id || get32(answer + 8) != 0)
            {
                fprintf(stderr, "answer %d: id %u status %d\n", i, get32(answer), (int)get32(answer + 8));
                goto fail;
            }
            break;
        }
        latencies[i] = now() - t0;
        done = i + 1;
    }
    double elapsed = now() - start;
    qsort(latencies, (size_t)done, sizeof(double), compare);
    printf("%.0f %.3f %.3f\n", done / elapsed, latencies[done / 2] * 1e3, latencies[(done * 99) / 100] * 1e3);
    close(fd);
    free(latencies);
    return 0;
fail:
    close(fd);
    free(latencies);
    return 1;
}

static void* serve_one(void* arg)
{
    int fd = (int)(long)arg;
    static __thread unsigned char request[REQUEST_EXTRA + MAX_DATA];
    static __thread unsigned char answer[ANSWER_HEADER + MAX_DATA];
    for (;;)
    {
        ssize_t n = recv(fd, request, sizeof(request), 0);
        if (n < 36)
            break;
        uint32_t want = get32(request + 32);
        if (want > MAX_DATA)
            want = MAX_DATA;
        memset(answer, 0, ANSWER_HEADER + want);
        put32(answer + 0, get32(request + 8));
        put32(answer + 12, want);
        if (send(fd, answer, ANSWER_HEADER + want, MSG_NOSIGNAL) < 0)
            break;
    }
    close(fd);
    return NULL;
}

static int serve(const char* path)
{
    struct sockaddr_un a;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || address(path, &a) != 0)
        return 1;
    unlink(path);
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 16) != 0)
    {
        perror("listen");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
    {
        int client = accept(fd, NULL, NULL);
        if (client < 0)
        {
            usleep(1000); /* a shortage of descriptors passes */
            continue;
        }
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve_one, (void*)(long)client) != 0)
            close(client);
        else
            pthread_detach(thread);
    }
}

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "call") == 0)
    {
        int count = atoi(argv[3]);
        double limit = argc == 5 ? atof(argv[4]) : 30;
        if (count < 1 || count > 1000000 || !(limit > 0 && limit <= 3600))
            return 2;
        return call(argv[2], count, limit);
    }
    if (argc == 3 && strcmp(argv[1], "serve") == 0)
        return serve(argv[2]);
    fprintf(stderr, "usage: control call PATH COUNT [SECONDS] | control serve PATH\n");
    return 2;
}
