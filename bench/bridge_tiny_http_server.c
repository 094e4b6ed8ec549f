/* The floor a bridge call is measured against: an HTTP/1.1 server in plain C
 * on 127.0.0.1 that reads each request (header, then the body its
 * Content-Length announces) and writes one fixed JSON reply, on one
 * keep-alive connection at a time. Prints its port on standard output and
 * serves until killed. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static const char REPLY[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: 4\r\n\r\nnull";

/* The announced body length of a complete header, 0 without one. */
static size_t content_length(const char *header, size_t size)
{
    static const char NAME[] = "\r\ncontent-length:";
    for (size_t i = 0; i + sizeof NAME - 1 < size; ++i)
        if (strncasecmp(header + i, NAME, sizeof NAME - 1) == 0)
            return strtoul(header + i + sizeof NAME - 1, NULL, 10);
    return 0;
}

static void serve(int fd)
{
    static char buffer[1 << 16];
    size_t used = 0;
    for (;;) {
        char *end = used ? memmem(buffer, used, "\r\n\r\n", 4) : NULL;
        if (!end) {
            if (used == sizeof buffer)
                return;
            ssize_t n = read(fd, buffer + used, sizeof buffer - used);
            if (n <= 0)
                return;
            used += (size_t)n;
            continue;
        }
        size_t header = (size_t)(end - buffer) + 4;
        size_t body = content_length(buffer, header);
        size_t whole = header + body;
        if (whole > sizeof buffer) {
            /* A body larger than the buffer is read and dropped. */
            for (size_t left = whole - used; left;) {
                size_t room = sizeof buffer - header;
                ssize_t n = read(fd, buffer + header, left < room ? left : room);
                if (n <= 0)
                    return;
                left -= (size_t)n;
            }
            used = whole = header;
        }
        while (used < whole) {
            ssize_t n = read(fd, buffer + used, sizeof buffer - used);
            if (n <= 0)
                return;
            used += (size_t)n;
        }
        if (write(fd, REPLY, sizeof REPLY - 1) != (ssize_t)(sizeof REPLY - 1))
            return;
        memmove(buffer, buffer + whole, used - whole);
        used -= whole;
    }
}

int main(void)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
        perror("bridge_tiny_http_server");
        return 1;
    }
    printf("%u\n", ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        serve(fd);
        close(fd);
    }
}
