// The unit's heap as its allocator counts it, for the rebuild bench: loaded into
// encoderd with LD_PRELOAD, it answers requests on a FIFO from a thread of its own,
// so that the bench can tell memory in use from free memory the allocator keeps
// (the resident size alone counts both).
//
//   HEAP_PROBE=/tmp/heap_probe LD_PRELOAD=.../libheap_probe.so ./encoderd
//
// (both variables are taken out of the unit's environment at once, so that the
// programs it starts do not load the probe)
// A request is one line written to the FIFO HEAP_PROBE ("stats N" or "trim N", N a
// number the caller chooses); the answer replaces the file HEAP_PROBE.reply (written
// whole, then renamed into place) with one line:
//
//   seq=N in_use_kb=A free_kb=F arena_kb=S mmap_kb=M
//
// in_use_kb: allocated and not freed (arena chunks in use plus mmapped blocks);
// free_kb: free chunks the arenas hold (resident or not); arena_kb: what the arenas
// took from the system; mmap_kb: blocks mmapped on their own. "trim" gives the free
// memory of every arena back first (malloc_trim(0)) and answers with the figures after
// it. The figures are glibc's own (mallinfo2, summed over every arena).
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char fifo_path[256];

void answer(const char* seq)
{
    const struct mallinfo2 m = mallinfo2();
    char line[256];
    const int n = snprintf(line, sizeof line, "seq=%s in_use_kb=%zu free_kb=%zu arena_kb=%zu mmap_kb=%zu\n", seq,
                           (m.uordblks + m.hblkhd) / 1024, m.fordblks / 1024, m.arena / 1024, m.hblkhd / 1024);
    char tmp[300], reply[300];
    snprintf(tmp, sizeof tmp, "%s.reply.tmp", fifo_path);
    snprintf(reply, sizeof reply, "%s.reply", fifo_path);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool whole = write(fd, line, size_t(n)) == n;
    close(fd);
    if (whole)
        rename(tmp, reply);
}

void* serve(void*)
{
    for (;;) {
        // Blocks until the bench opens the FIFO to write a request.
        const int fd = open(fifo_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        char request[64] = {};
        const ssize_t n = read(fd, request, sizeof request - 1);
        close(fd);
        if (n <= 0)
            continue;
        char command[16] = {}, seq[24] = {};
        if (sscanf(request, "%15s %23s", command, seq) != 2)
            continue;
        if (strcmp(command, "trim") == 0)
            malloc_trim(0);
        if (strcmp(command, "stats") == 0 || strcmp(command, "trim") == 0)
            answer(seq);
    }
}

__attribute__((constructor)) void start_probe()
{
    const char* path = getenv("HEAP_PROBE");
    if (!path || !*path || strlen(path) >= sizeof fifo_path - 16)
        return;
    snprintf(fifo_path, sizeof fifo_path, "%s", path);
    // The processes the unit starts (a shell, ping) neither load the probe nor take
    // its FIFO over.
    unsetenv("HEAP_PROBE");
    unsetenv("LD_PRELOAD");
    unlink(fifo_path);
    if (mkfifo(fifo_path, 0600) != 0) {
        fprintf(stderr, "heap probe: cannot make the FIFO %s: %s\n", fifo_path, strerror(errno));
        return;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, serve, nullptr) != 0)
        return;
    pthread_setname_np(thread, "heap_probe");
    pthread_detach(thread);
}

}  // namespace
