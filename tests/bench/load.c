/* The load of scripts/bench.sh: CLIENTS connections on loopback, each sending REQUEST COUNT times
 * in sequence and waiting for a reply that ends with MARKER (C escapes \r and \n are understood).
 * A client also stops after SECONDS (default 30), so a slow server cannot stretch the run.
 * Prints "rate p50_ms p99_ms replies": replies per second over the whole run, reply latencies and
 * the replies received.
 * Usage: load PORT CLIENTS COUNT REQUEST MARKER [SECONDS] */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define MAX_CLIENTS 1024
#define MAX_REQUESTS 10000000L /* over all clients */

static int port, count;
static double deadline;
static long waitSeconds; /* for one reply */
static int* done; /* replies each client received */
static const char* request;
static char marker[256];
static size_t markerLength;
static double* latencies;
static int failed;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void unescape(const char* in, char* out, size_t room)
{
    size_t n = 0;
    for (; *in && n + 1 < room; ++in)
    {
        if (in[0] == '\\' && (in[1] == 'r' || in[1] == 'n'))
        {
            out[n++] = in[1] == 'r' ? '\r' : '\n';
            ++in;
        }
        else
            out[n++] = *in;
    }
    out[n] = 0;
}

static void* client(void* arg)
{
    long self = (long)arg;
    double* mine = latencies + self * count;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval limit = {waitSeconds, 0};  /* a stuck server ends the run instead of hanging it */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0)
    {
        __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
        close(fd);
        return NULL;
    }
    size_t requestLength = strlen(request);
    size_t room = 1 << 20;
    char* buffer = malloc(room);
    if (!buffer)
        goto fail;
    for (int i = 0; i < count; ++i)
    {
        double start = now();
        if (start >= deadline)
            break;
        if (send(fd, request, requestLength, MSG_NOSIGNAL) != (ssize_t)requestLength)
            goto fail;
        size_t have = 0;
        for (;;)
        {
            ssize_t n = recv(fd, buffer + have, room - have, 0);
            if (n <= 0)
                goto fail;
            have += (size_t)n;
            if (have >= markerLength && memcmp(buffer + have - markerLength, marker, markerLength) == 0)
                break;
            if (have == room)
            {
                /* only the end matters: keep what could be the start of the marker */
                memmove(buffer, buffer + have - markerLength, markerLength);
                have = markerLength;
            }
        }
        mine[i] = now() - start;
        done[self] = i + 1;
    }
    free(buffer);
    close(fd);
    return NULL;
fail:
    __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
    free(buffer);
    close(fd);
    return NULL;
}

static int compare(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7)
    {
        fprintf(stderr, "usage: load PORT CLIENTS COUNT REQUEST MARKER [SECONDS]\n");
        return 2;
    }
    port = atoi(argv[1]);
    int clients = atoi(argv[2]);
    count = atoi(argv[3]);
    request = argv[4];
    unescape(argv[5], marker, sizeof(marker));
    markerLength = strlen(marker);
    double limit = argc == 7 ? atof(argv[6]) : 30;
    if (clients < 1 || clients > MAX_CLIENTS || count < 1 || (long)clients * count > MAX_REQUESTS ||
        markerLength == 0 || !(limit > 0 && limit <= 3600))
    {
        fprintf(stderr, "load: at most %d clients, %ld requests in all and 3600 seconds\n", MAX_CLIENTS, MAX_REQUESTS);
        return 2;
    }
    latencies = calloc((size_t)clients * (size_t)count, sizeof(double));
    done = calloc((size_t)clients, sizeof(int));
    pthread_t* threads = calloc((size_t)clients, sizeof(pthread_t));
    if (!latencies || !done || !threads)
    {
        fprintf(stderr, "load: out of memory\n");
        free(threads);
        return 1;
    }
    double start = now();
    deadline = start + limit;
    waitSeconds = limit + 2 < 30 ? (long)limit + 2 : 30;
    int started = 0;
    for (long c = 0; c < clients; ++c, ++started)
        if (pthread_create(&threads[c], NULL, client, (void*)c) != 0)
        {
            __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
            break;
        }
    for (int c = 0; c < started; ++c)
        pthread_join(threads[c], NULL);
    free(threads);
    double seconds = now() - start;
    if (failed)
    {
        fprintf(stderr, "load: a connection failed or timed out\n");
        return 1;
    }
    /* The replies received, packed to the front (a client cut short by the time limit has fewer). */
    size_t total = 0;
    for (int c = 0; c < clients; ++c)
    {
        memmove(latencies + total, latencies + (size_t)c * (size_t)count, (size_t)done[c] * sizeof(double));
        total += (size_t)done[c];
    }
    if (total == 0)
    {
        fprintf(stderr, "load: no reply within %g s\n", limit);
        return 1;
    }
    qsort(latencies, total, sizeof(double), compare);
    printf("%.0f %.3f %.3f %zu\n", (double)total / seconds, latencies[total / 2] * 1e3, latencies[total * 99 / 100] * 1e3,
           total);
    return 0;
}
