/* The load of scripts/bench.sh: CLIENTS connections on loopback, each sending REQUEST COUNT times
 * in sequence and waiting for a reply that ends with MARKER (C escapes \r and \n are understood).
 * Prints "rate p50_ms p99_ms": replies per second over the whole run, and reply latencies.
 * Usage: load PORT CLIENTS COUNT REQUEST MARKER */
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

static int port, count;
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
    double* mine = latencies + (long)arg * count;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct timeval limit = {30, 0};  /* a stuck server ends the run instead of hanging it */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd, (struct sockaddr*)&address, sizeof(address)) != 0)
    {
        __atomic_store_n(&failed, 1, __ATOMIC_RELAXED);
        close(fd);
        return NULL;
    }
    size_t requestLength = strlen(request);
    size_t room = 1 << 20;
    char* buffer = malloc(room);
    for (int i = 0; i < count; ++i)
    {
        double start = now();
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
                have = 0; /* only the end matters */
        }
        mine[i] = now() - start;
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
    if (argc != 6)
    {
        fprintf(stderr, "usage: load PORT CLIENTS COUNT REQUEST MARKER\n");
        return 2;
    }
    port = atoi(argv[1]);
    int clients = atoi(argv[2]);
    count = atoi(argv[3]);
    request = argv[4];
    unescape(argv[5], marker, sizeof(marker));
    markerLength = strlen(marker);
    if (clients < 1 || count < 1 || markerLength == 0)
        return 2;
    latencies = calloc((size_t)clients * (size_t)count, sizeof(double));
    pthread_t* threads = calloc((size_t)clients, sizeof(pthread_t));
    double start = now();
    for (long c = 0; c < clients; ++c)
        pthread_create(&threads[c], NULL, client, (void*)c);
    for (int c = 0; c < clients; ++c)
        pthread_join(threads[c], NULL);
    double seconds = now() - start;
    if (failed)
    {
        fprintf(stderr, "load: a connection failed or timed out\n");
        return 1;
    }
    size_t total = (size_t)clients * (size_t)count;
    qsort(latencies, total, sizeof(double), compare);
    printf("%.0f %.3f %.3f\n", (double)total / seconds, latencies[total / 2] * 1e3, latencies[total * 99 / 100] * 1e3);
    return 0;
}
