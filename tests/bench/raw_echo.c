/* The peer of scripts/bench.sh: a raw TCP echo on loopback that answers each read with the same
 * bytes and CR LF, one thread per connection. The floor any request service can reach.
 * Usage: raw_echo PORT   (prints "ready" once it listens; runs until killed) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void* serve(void* arg)
{
    int fd = (int)(long)arg;
    char buffer[65536 + 2];
    for (;;)
    {
        ssize_t n = recv(fd, buffer, sizeof(buffer) - 2, 0);
        if (n <= 0)
            break;
        buffer[n] = '\r';
        buffer[n + 1] = '\n';
        size_t sent = 0, want = (size_t)n + 2;
        while (sent < want)
        {
            ssize_t m = send(fd, buffer + sent, want - sent, MSG_NOSIGNAL);
            if (m <= 0)
                goto done;
            sent += (size_t)m;
        }
    }
done:
    close(fd);
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: raw_echo PORT\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 128) != 0)
    {
        perror("raw_echo");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;)
    {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve, (void*)(long)fd) != 0)
            close(fd);
        else
            pthread_detach(thread);
    }
}
