/* The floor of a lock-step POP3 dialogue on this machine: one plain blocking socket, one
 * command at a time, each reply read up to its terminating "." line, nothing parsed or
 * kept. What the mail check of the program does, less everything the program does with
 * the lines. And its pipelined form, the limit of any client on the same socket.
 *
 * Usage:
 *   c_floor_client HOST PORT USER PASSWORD check
 *       USER, PASS, STAT, then "TOP i 0" for i = 1 .. the STAT count, QUIT.
 *   c_floor_client HOST PORT USER PASSWORD pipeline [WINDOW]
 *       USER, PASS, CAPA (which must list PIPELINING, RFC 2449 section 6.6), STAT, then the
 *       same TOP commands with up to WINDOW (default 32, 1 to 4096) sent ahead of the reply
 *       being read: whenever half the window has been answered, that many more go out in
 *       one write; the replies are read in order, each to its "." line. QUIT.
 *   c_floor_client HOST PORT USER PASSWORD ids
 *       USER, PASS, STAT, UIDL, LIST, QUIT: what a second check of a mailbox whose headers
 *       are all known still asks (RFC 1939 section 7), its floor on this server.
 *   c_floor_client HOST PORT USER PASSWORD retr N FILE
 *       USER, PASS, "RETR N" written line by line (CR LF kept, nothing unstuffed) into
 *       FILE, QUIT.
 *
 * Prints one JSON object on standard output: wall time and CPU time of the dialogue from
 * connect to the QUIT reply, in seconds, the process's peak resident set in KiB (VmHWM), the number
 * of messages scanned and the octets read; for retr also the time from sending RETR until
 * the file is written and closed. Exits 1 with a message on standard error on any
 * failure: a "-ERR" reply, a closed connection, a reply line past the buffer.
 *
 * The server is a trusted local test server; lines are only searched for their end. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Reply lines of a POP3 dialogue are at most 512 octets (RFC 1939 section 3); message
 * lines may be longer, so the buffer is generous and a longer line is an error. */
enum { kBufferSize = 1 << 20 };

static char buffer[kBufferSize];
static size_t bufStart = 0; /* first unread octet */
static size_t bufEnd = 0;   /* one past the last received octet */
static unsigned long long octetsRead = 0;

static void Fail(const char* what) {
    fprintf(stderr, "c_floor_client: %s\n", what);
    exit(1);
}

static void SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, 0);
        if (n < 0) Fail("send failed");
        data += n;
        size -= (size_t)n;
    }
}

static void SendCommand(int fd, const char* line) {
    char out[600];
    int n = snprintf(out, sizeof out, "%s\r\n", line);
    if (n < 0 || (size_t)n >= sizeof out) Fail("command too long");
    SendAll(fd, out, (size_t)n);
}

/* Returns the next line (with its LF, and CR before it) and its length; the line stays valid
 * until the next call. */
static const char* ReadLine(int fd, size_t* length) {
    size_t scan = bufStart;
    for (;;) {
        char* nl = memchr(buffer + scan, '\n', bufEnd - scan);
        if (nl) {
            const char* line = buffer + bufStart;
            *length = (size_t)(nl + 1 - line);
            bufStart += *length;
            return line;
        }
        scan = bufEnd;
        if (bufStart > 0) {
            memmove(buffer, buffer + bufStart, bufEnd - bufStart);
            bufEnd -= bufStart;
            scan -= bufStart;
            bufStart = 0;
        }
        if (bufEnd == kBufferSize) Fail("line too long");
        ssize_t n = recv(fd, buffer + bufEnd, kBufferSize - bufEnd, 0);
        if (n < 0) Fail("recv failed");
        if (n == 0) Fail("connection closed by the server");
        bufEnd += (size_t)n;
        octetsRead += (unsigned long long)n;
    }
}

static int IsOk(const char* line, size_t length) {
    return length >= 3 && memcmp(line, "+OK", 3) == 0;
}

static const char* ExpectOk(int fd, const char* what) {
    size_t length;
    const char* line = ReadLine(fd, &length);
    if (!IsOk(line, length)) Fail(what);
    return line;
}

static int IsTerminator(const char* line, size_t length) {
    return (length == 3 && memcmp(line, ".\r\n", 3) == 0) ||
           (length == 2 && memcmp(line, ".\n", 2) == 0);
}

/* Reads the data lines of a multi-line reply up to its "." line, writing them to `out`
 * when it is not NULL. */
static void ReadToDot(int fd, FILE* out) {
    for (;;) {
        size_t length;
        const char* line = ReadLine(fd, &length);
        if (IsTerminator(line, length)) return;
        if (out && fwrite(line, 1, length, out) != length) Fail("write to the output file failed");
    }
}

static double Seconds(const struct timeval* tv) {
    return (double)tv->tv_sec + (double)tv->tv_usec / 1e6;
}

static double CpuSeconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(&usage.ru_utime) + Seconds(&usage.ru_stime);
}

static double WallSeconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Peak resident set of this process image in KiB: VmHWM, which starts afresh at exec (the
 * rusage maximum would carry over the size of a parent that forked this process). */
static long PeakRssKb(void) {
    FILE* status = fopen("/proc/self/status", "r");
    long kb = -1;
    if (status) {
        char line[256];
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "VmHWM: %ld", &kb) == 1) break;
        fclose(status);
    }
    if (kb < 0) {
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        kb = usage.ru_maxrss;
    }
    return kb;
}

static int ConnectTo(const char* host, const char* port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) Fail("unknown host");
    int fd = -1;
    for (struct addrinfo* at = found; at; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) Fail("connect failed");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr,
                "usage: %s HOST PORT USER PASSWORD check|pipeline [WINDOW]|ids\n"
                "       %s HOST PORT USER PASSWORD retr N FILE\n",
                argv[0], argv[0]);
        return 2;
    }
    const char* host = argv[1];
    const char* port = argv[2];
    const char* user = argv[3];
    const char* password = argv[4];
    const char* mode = argv[5];
    const int retr = strcmp(mode, "retr") == 0;
    const int pipeline = strcmp(mode, "pipeline") == 0;
    const int ids = strcmp(mode, "ids") == 0;
    if (!retr && !pipeline && !ids && strcmp(mode, "check") != 0)
        Fail("mode must be check, pipeline, ids or retr");
    long window = 32;
    if (pipeline && argc >= 7) {
        char* end = NULL;
        window = strtol(argv[6], &end, 10);
        if (!end || *end || window < 1 || window > 4096) Fail("the window must be 1 to 4096");
    }
    if (retr && argc < 8) Fail("retr needs a message number and a file");
    if (strlen(user) > 500 || strlen(password) > 500) Fail("user or password too long");

    FILE* out = NULL;
    if (retr) {
        out = fopen(argv[7], "wb");
        if (!out) Fail("can not open the output file");
    }

    const double wall0 = WallSeconds();
    const double cpu0 = CpuSeconds();

    int fd = ConnectTo(host, port);
    ExpectOk(fd, "no greeting");
    char command[600];
    snprintf(command, sizeof command, "USER %s", user);
    SendCommand(fd, command);
    ExpectOk(fd, "USER refused");
    snprintf(command, sizeof command, "PASS %s", password);
    SendCommand(fd, command);
    ExpectOk(fd, "PASS refused");

    long count = 0;
    double retrWall = 0, retrCpu = 0;
    if (retr) {
        const double retrWall0 = WallSeconds();
        const double retrCpu0 = CpuSeconds();
        snprintf(command, sizeof command, "RETR %s", argv[6]);
        SendCommand(fd, command);
        ExpectOk(fd, "RETR refused");
        ReadToDot(fd, out);
        if (fclose(out) != 0) Fail("closing the output file failed");
        out = NULL;
        retrWall = WallSeconds() - retrWall0;
        retrCpu = CpuSeconds() - retrCpu0;
        count = 1;
    } else if (pipeline) {
        SendCommand(fd, "CAPA");
        ExpectOk(fd, "CAPA refused");
        int offered = 0;
        for (;;) {
            size_t length;
            const char* line = ReadLine(fd, &length);
            if (IsTerminator(line, length)) break;
            if (length >= 10 && strncasecmp(line, "PIPELINING", 10) == 0 &&
                (length == 10 || line[10] == '\r' || line[10] == '\n' || line[10] == ' '))
                offered = 1;
        }
        if (!offered) Fail("the server does not offer PIPELINING");
        SendCommand(fd, "STAT");
        const char* stat = ExpectOk(fd, "STAT refused");
        count = strtol(stat + 3, NULL, 10);
        /* "TOP n 0" and CR LF is at most 29 octets for any long n. */
        char* batch = malloc((size_t)window * 32);
        if (!batch) Fail("out of memory");
        long sent = 0;
        const long refill = window > 1 ? window / 2 : 1;
        for (long answered = 0; answered < count; ++answered) {
            if (sent < count && sent - answered <= window - refill) {
                size_t used = 0;
                while (sent < count && sent - answered < window)
                    used += (size_t)sprintf(batch + used, "TOP %ld 0\r\n", ++sent);
                SendAll(fd, batch, used);
            }
            ExpectOk(fd, "TOP refused");
            ReadToDot(fd, NULL);
        }
        free(batch);
    } else if (ids) {
        SendCommand(fd, "STAT");
        const char* stat = ExpectOk(fd, "STAT refused");
        count = strtol(stat + 3, NULL, 10);
        SendCommand(fd, "UIDL");
        ExpectOk(fd, "UIDL refused");
        ReadToDot(fd, NULL);
        SendCommand(fd, "LIST");
        ExpectOk(fd, "LIST refused");
        ReadToDot(fd, NULL);
    } else {
        SendCommand(fd, "STAT");
        const char* stat = ExpectOk(fd, "STAT refused");
        count = strtol(stat + 3, NULL, 10);
        for (long i = 1; i <= count; ++i) {
            snprintf(command, sizeof command, "TOP %ld 0", i);
            SendCommand(fd, command);
            ExpectOk(fd, "TOP refused");
            ReadToDot(fd, NULL);
        }
    }
    SendCommand(fd, "QUIT");
    ExpectOk(fd, "QUIT refused");
    close(fd);

    const double wall = WallSeconds() - wall0;
    const double cpu = CpuSeconds() - cpu0;
    printf(
        "{\"client\": \"%s\", \"wall_s\": %.6f, \"cpu_s\": %.6f, \"maxrss_kb\": %ld, "
        "\"messages\": %ld, \"octets\": %llu",
        pipeline ? "c_pipelined" : ids ? "c_ids" : "c", wall, cpu, PeakRssKb(), count, octetsRead);
    if (pipeline) printf(", \"window\": %ld", window);
    if (retr) printf(", \"retr_wall_s\": %.6f, \"retr_cpu_s\": %.6f", retrWall, retrCpu);
    printf("}\n");
    return 0;
}
