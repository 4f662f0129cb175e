/* A stand-in for xrdp's channel library: the four channel calls, played from
 * a script the test sets through the standin_* functions (the test opens this
 * same library with dlopen and finds them with dlsym). It behaves as
 * libxrdpapi does at its edges: an open that fails returns null, a write may
 * succeed having taken fewer bytes than offered (or none), a read returns
 * success with no bytes on a time-out and failure when the channel closed.
 * Like xrdp's library, whose log module nobody starts, it prints the log
 * module's complaint on standard output with printf at every open and every
 * write.
 *
 * With $INKORA_STANDIN_AGENT set (a program's path), the channel leads to
 * that program instead of the script: each open that succeeds starts it with
 * one end of a socket pair as its standard input and output (the environment
 * passed on), reads and writes go to the other end as xrdp's library does
 * with its socket (a write takes nothing when the socket does not poll
 * writable, then sends all it was given), and close ends its input and waits
 * for it to leave. */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#define STANDIN_EXPORT __attribute__((visibility("default")))
#define STANDIN_SCRIPT_MAX 64
#define STANDIN_CHUNK_MAX 8192
#define STANDIN_WRITTEN_MAX (1024 * 1024)

enum read_kind { READ_DATA, READ_TIMEOUT, READ_CLOSED };

struct read_step {
    enum read_kind kind;
    unsigned int length;
    unsigned int offset;
    uint8_t bytes[STANDIN_CHUNK_MAX];
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* What xrdp's library prints for each message it means to log. */
static void log_not_initialized(void) { printf("%s\n", "The log reference is NULL - log not initialized properly"); }
static int failing_opens;          /* opens still to fail; negative: all */
static int open_calls;
static int close_calls;
static int calls_on_closed;        /* read or write on a handle already closed */
static int handle_open;
static int handle_object;          /* the address handed out as the channel */
/* per call: -1 fail, -2 take nothing from now on, else the most bytes taken */
static int write_script[STANDIN_SCRIPT_MAX];
static int write_script_length;
static int write_script_next;
static int write_calls;
static uint8_t written[STANDIN_WRITTEN_MAX];
static size_t written_length;
static struct read_step read_script[STANDIN_SCRIPT_MAX];
static int read_script_length;
static int read_script_next;
static unsigned int last_read_timeout;
/* The agent behind the channel ($INKORA_STANDIN_AGENT), while open. */
static int agent_fd = -1;
static pid_t agent_pid = -1;

/* Starts the agent on a socket pair; 0 when it runs. Called under lock. */
static int start_agent(const char* path) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    char* argv[] = {(char*)path, NULL};
    pid_t pid = -1;
    int failed = posix_spawn(&pid, path, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (failed != 0) {
        close(pair[0]);
        return -1;
    }
    agent_fd = pair[0];
    agent_pid = pid;
    return 0;
}

static void stop_agent(void) {
    if (agent_fd >= 0) {
        shutdown(agent_fd, SHUT_RDWR);
        close(agent_fd);
        agent_fd = -1;
    }
    if (agent_pid > 0) {
        while (waitpid(agent_pid, NULL, 0) < 0 && errno == EINTR) {
        }
        agent_pid = -1;
    }
}

STANDIN_EXPORT void standin_reset(void) {
    pthread_mutex_lock(&lock);
    failing_opens = 0;
    open_calls = close_calls = calls_on_closed = handle_open = 0;
    write_script_length = write_script_next = write_calls = 0;
    written_length = 0;
    read_script_length = read_script_next = 0;
    last_read_timeout = 0;
    pthread_mutex_unlock(&lock);
}

STANDIN_EXPORT void standin_fail_opens(int count) {
    pthread_mutex_lock(&lock);
    failing_opens = count;
    pthread_mutex_unlock(&lock);
}

STANDIN_EXPORT void standin_script_writes(const int* steps, int count) {
    pthread_mutex_lock(&lock);
    write_script_length = 0;
    for (int i = 0; i < count && i < STANDIN_SCRIPT_MAX; ++i)
        write_script[write_script_length++] = steps[i];
    write_script_next = 0;
    pthread_mutex_unlock(&lock);
}

/* Appends a read step: bytes (length > 0), a time-out (kind 1) or the end
 * of the channel (kind 2). */
STANDIN_EXPORT void standin_push_read(int kind, const uint8_t* bytes, unsigned int length) {
    pthread_mutex_lock(&lock);
    if (read_script_length < STANDIN_SCRIPT_MAX && length <= STANDIN_CHUNK_MAX) {
        struct read_step* step = &read_script[read_script_length++];
        step->kind = kind == 1 ? READ_TIMEOUT : kind == 2 ? READ_CLOSED : READ_DATA;
        step->length = length;
        step->offset = 0;
        if (length > 0)
            memcpy(step->bytes, bytes, length);
    }
    pthread_mutex_unlock(&lock);
}

static int locked_read(const int* counter) {
    pthread_mutex_lock(&lock);
    int value = *counter;
    pthread_mutex_unlock(&lock);
    return value;
}

STANDIN_EXPORT int standin_open_calls(void) { return locked_read(&open_calls); }
STANDIN_EXPORT int standin_close_calls(void) { return locked_read(&close_calls); }
STANDIN_EXPORT int standin_write_calls(void) { return locked_read(&write_calls); }
STANDIN_EXPORT int standin_calls_on_closed(void) { return locked_read(&calls_on_closed); }
STANDIN_EXPORT unsigned int standin_last_read_timeout(void) {
    pthread_mutex_lock(&lock);
    unsigned int value = last_read_timeout;
    pthread_mutex_unlock(&lock);
    return value;
}

STANDIN_EXPORT size_t standin_written(uint8_t* out, size_t capacity) {
    pthread_mutex_lock(&lock);
    size_t n = written_length < capacity ? written_length : capacity;
    memcpy(out, written, n);
    pthread_mutex_unlock(&lock);
    return n;
}

STANDIN_EXPORT void* WTSVirtualChannelOpenEx(unsigned int session_id, const char* name, unsigned int flags) {
    void* handle = NULL;
    log_not_initialized();
    pthread_mutex_lock(&lock);
    ++open_calls;
    if (session_id == 0xFFFFFFFFu && name != NULL && flags == 0) {
        if (failing_opens != 0) {
            if (failing_opens > 0)
                --failing_opens;
        } else {
            const char* agent = getenv("INKORA_STANDIN_AGENT");
            if (agent == NULL || *agent == '\0' || (agent_fd < 0 && start_agent(agent) == 0)) {
                handle_open = 1;
                handle = &handle_object;
            }
        }
    }
    pthread_mutex_unlock(&lock);
    return handle;
}

STANDIN_EXPORT int WTSVirtualChannelWrite(void* channel, const char* buffer, unsigned int length,
                                          unsigned int* bytes_written) {
    int ok = 1;
    log_not_initialized();
    pthread_mutex_lock(&lock);
    *bytes_written = 0;
    ++write_calls;
    if (channel != &handle_object || !handle_open) {
        ++calls_on_closed;
        ok = 0;
    } else if (agent_fd >= 0) {
        /* As xrdp: nothing when the socket is not writable, else all of it. */
        struct pollfd entry = {agent_fd, POLLOUT, 0};
        if (poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0) {
            unsigned int sent = 0;
            while (sent < length) {
                ssize_t n = send(agent_fd, buffer + sent, length - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                sent += (unsigned int)n;
            }
            ok = sent == length;
            *bytes_written = sent;
        } else if (entry.revents & (POLLERR | POLLHUP)) {
            ok = 0;
        }
    } else {
        long most = length;
        if (write_script_next < write_script_length) {
            most = write_script[write_script_next];
            /* -2: nothing taken, now and at every later call */
            if (most == -2)
                most = 0;
            else
                ++write_script_next;
        }
        if (most < 0) {
            ok = 0;
        } else {
            unsigned int take = most < (long)length ? (unsigned int)most : length;
            if (written_length + take > STANDIN_WRITTEN_MAX)
                take = (unsigned int)(STANDIN_WRITTEN_MAX - written_length);
            memcpy(written + written_length, buffer, take);
            written_length += take;
            *bytes_written = take;
        }
    }
    pthread_mutex_unlock(&lock);
    return ok;
}

STANDIN_EXPORT int WTSVirtualChannelRead(void* channel, unsigned int timeout_ms, char* buffer, unsigned int size,
                                         unsigned int* bytes_read) {
    int ok = 1;
    pthread_mutex_lock(&lock);
    *bytes_read = 0;
    last_read_timeout = timeout_ms;
    if (channel == &handle_object && handle_open && agent_fd >= 0) {
        /* The agent's bytes; the wait runs without the lock, as writes go on
         * meanwhile (the caller keeps the handle open during the call). */
        int fd = agent_fd;
        pthread_mutex_unlock(&lock);
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, (int)(timeout_ms > 60000 ? 60000 : timeout_ms));
        if (ready == 0 || (ready < 0 && errno == EINTR))
            return 1;
        ssize_t n = ready > 0 ? recv(fd, buffer, size, 0) : -1;
        if (n <= 0)
            return 0;
        *bytes_read = (unsigned int)n;
        return 1;
    }
    if (channel != &handle_object || !handle_open) {
        ++calls_on_closed;
        ok = 0;
    } else if (read_script_next < read_script_length) {
        struct read_step* step = &read_script[read_script_next];
        if (step->kind == READ_CLOSED) {
            ok = 0; /* stays at the end */
        } else if (step->kind == READ_TIMEOUT) {
            ++read_script_next;
        } else {
            unsigned int left = step->length - step->offset;
            unsigned int n = left < size ? left : size;
            memcpy(buffer, step->bytes + step->offset, n);
            step->offset += n;
            *bytes_read = n;
            if (step->offset == step->length)
                ++read_script_next;
        }
    }
    /* past the script: a time-out */
    pthread_mutex_unlock(&lock);
    return ok;
}

STANDIN_EXPORT int WTSVirtualChannelClose(void* channel) {
    pthread_mutex_lock(&lock);
    ++close_calls;
    if (channel != &handle_object || !handle_open)
        ++calls_on_closed;
    handle_open = 0;
    stop_agent();
    pthread_mutex_unlock(&lock);
    return 1;
}
