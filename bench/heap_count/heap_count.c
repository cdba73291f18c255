/* Counts the heap blocks a process takes, for a figure per request: preloaded (LD_PRELOAD) into the
 * service, it counts every block that malloc, calloc, realloc (when the block moves) or an aligned
 * allocation hands out. The count lives in a file named by SOCKWARD_HEAP_COUNT_FILE, mapped shared,
 * so that another process reads it while the service runs: one unsigned 64-bit number, the blocks
 * taken since start. Without the variable nothing is counted.
 *
 * Two ways of being told of a block, one per kind of build. A plain build's allocations are answered
 * here through glibc's own entry points. A sanitizer owns malloc and must come first among the
 * libraries (run with verify_asan_link_order=0); there this library defines no allocation function and
 * asks the sanitizer to report each block instead.
 * Plain C with no allocation of its own, so that it can stand in front of malloc. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static uint64_t* counter;

static void count(const void* block) {
    if (block != NULL && counter != NULL) __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

#ifdef SOCKWARD_HEAP_COUNT_HOOKS

int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));

static void on_malloc(const volatile void* block, size_t size) { count((const void*)block); }
static void on_free(const volatile void* block) {}

static void watch_blocks(void) { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }

#else

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t align, size_t size);
extern void __libc_free(void* block);

static void* counted(void* block) {
    count(block);
    return block;
}

void* malloc(size_t size) { return counted(__libc_malloc(size)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void free(void* block) { __libc_free(block); }

/* A block that grows in place is no new block; one that moves is. */
void* realloc(void* block, size_t size) {
    void* moved = __libc_realloc(block, size);
    return moved == block ? moved : counted(moved);
}

void* memalign(size_t align, size_t size) { return counted(__libc_memalign(align, size)); }
void* aligned_alloc(size_t align, size_t size) { return counted(__libc_memalign(align, size)); }

int posix_memalign(void** out, size_t align, size_t size) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* block = counted(__libc_memalign(align, size));
    if (block == NULL) return ENOMEM;
    *out = block;
    return 0;
}

static void watch_blocks(void) {}

#endif

__attribute__((constructor)) static void open_counter(void) {
    const char* path = getenv("SOCKWARD_HEAP_COUNT_FILE");
    if (path == NULL || *path == '\0') return;
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
        void* mapped = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) counter = mapped;
    }
    close(fd);
    watch_blocks();
}
