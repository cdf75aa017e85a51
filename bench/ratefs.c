/*
 * ratefs: a read-only FUSE mirror of one directory whose metadata operations
 * (lookup/getattr, opendir, readdir, open) and reads are each held to a rate,
 * as one client of a parallel file system is held by its servers. The scaling
 * bench mounts one per rank, so each rank has a client of its own.
 *
 *   ratefs SOURCE MOUNTPOINT -o meta_rate=OPS,read_rate=OPS[,burst=OPS][,stats=FILE]
 *
 * A rate of 0 leaves that class unlimited; the burst defaults to a hundredth
 * of a second's tokens. The FUSE loop is multithreaded so that requests wait
 * on the buckets, not on one another. On unmount it writes how many operations
 * of each class it served to FILE (or standard error).
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A token bucket: `rate` tokens a second, at most `burst` saved up. Each
 * caller reserves the next free slot under the lock and sleeps outside it. */
struct bucket {
    pthread_mutex_t lock;
    double rate;
    double burst;
    double next; /* time at which the next token is free, seconds */
    atomic_ulong served;
};

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void take(struct bucket* b) {
    atomic_fetch_add_explicit(&b->served, 1, memory_order_relaxed);
    if (b->rate <= 0) return;
    pthread_mutex_lock(&b->lock);
    double now = now_seconds();
    double earliest = now - b->burst / b->rate;
    if (b->next < earliest) b->next = earliest;
    double slot = b->next;
    b->next += 1.0 / b->rate;
    pthread_mutex_unlock(&b->lock);
    double wait = slot - now;
    if (wait > 0) {
        struct timespec ts = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

struct ratefs {
    char* source;
    int source_fd;
    unsigned meta_rate;
    unsigned read_rate;
    unsigned burst;
    char* stats;
    struct bucket meta;
    struct bucket reads;
};

static struct ratefs* self(void) { return (struct ratefs*)fuse_get_context()->private_data; }

/* Paths from FUSE start with '/'; the source's own is ".". */
static const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static int rf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    struct ratefs* fs = self();
    take(&fs->meta);
    int r = fi ? fstat((int)fi->fh, st)
               : fstatat(fs->source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int rf_readlink(const char* path, char* buf, size_t size) {
    struct ratefs* fs = self();
    take(&fs->meta);
    ssize_t n = readlinkat(fs->source_fd, relative(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

struct dir_handle {
    DIR* dir;
    struct dirent* entry;
    off_t offset;
};

static int rf_opendir(const char* path, struct fuse_file_info* fi) {
    struct ratefs* fs = self();
    take(&fs->meta);
    int fd = openat(fs->source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct dir_handle* d = calloc(1, sizeof *d);
    if (!d) {
        close(fd);
        return -ENOMEM;
    }
    d->dir = fdopendir(fd);
    if (!d->dir) {
        int e = errno;
        close(fd);
        free(d);
        return -e;
    }
    fi->fh = (uint64_t)(uintptr_t)d;
    return 0;
}

/* One call per kernel request (a buffer of entries), each taking a token, as
 * a parallel file system's client pays one server round trip per chunk. */
static int rf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)flags;
    take(&self()->meta);
    struct dir_handle* d = (struct dir_handle*)(uintptr_t)fi->fh;
    if (offset != d->offset) {
        seekdir(d->dir, offset);
        d->entry = NULL;
        d->offset = offset;
    }
    for (;;) {
        if (!d->entry) {
            errno = 0;
            d->entry = readdir(d->dir);
            if (!d->entry) return errno ? -errno : 0;
        }
        struct stat st = {.st_ino = d->entry->d_ino, .st_mode = DTTOIF(d->entry->d_type)};
        off_t next = telldir(d->dir);
        if (fill(buf, d->entry->d_name, &st, next, 0)) return 0;
        d->entry = NULL;
        d->offset = next;
    }
}

static int rf_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    struct dir_handle* d = (struct dir_handle*)(uintptr_t)fi->fh;
    closedir(d->dir);
    free(d);
    return 0;
}

static int rf_open(const char* path, struct fuse_file_info* fi) {
    struct ratefs* fs = self();
    take(&fs->meta);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    int fd = openat(fs->source_fd, relative(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int rf_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
    (void)path;
    take(&self()->reads);
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int rf_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static void* rf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    /* Names and attributes stay cached for the mount's life, as a client's
     * would under its locks; the bench mounts afresh for every run. */
    cfg->entry_timeout = 3600;
    cfg->attr_timeout = 3600;
    cfg->negative_timeout = 3600;
    cfg->kernel_cache = 1;
    return self();
}

static void rf_destroy(void* data) {
    struct ratefs* fs = data;
    FILE* out = fs->stats ? fopen(fs->stats, "w") : NULL;
    fprintf(out ? out : stderr, "%lu metadata operations, %lu reads\n",
            atomic_load(&fs->meta.served), atomic_load(&fs->reads.served));
    if (out) fclose(out);
}

static const struct fuse_operations operations = {
    .getattr = rf_getattr,
    .readlink = rf_readlink,
    .open = rf_open,
    .read = rf_read,
    .release = rf_release,
    .opendir = rf_opendir,
    .readdir = rf_readdir,
    .releasedir = rf_releasedir,
    .init = rf_init,
    .destroy = rf_destroy,
};

#define RATEFS_OPT(t, p) \
    { t, offsetof(struct ratefs, p), 0 }
static const struct fuse_opt options[] = {
    RATEFS_OPT("meta_rate=%u", meta_rate),
    RATEFS_OPT("read_rate=%u", read_rate),
    RATEFS_OPT("burst=%u", burst),
    RATEFS_OPT("stats=%s", stats),
    FUSE_OPT_END,
};

static int take_source(void* data, const char* arg, int key, struct fuse_args* out) {
    (void)out;
    struct ratefs* fs = data;
    if (key == FUSE_OPT_KEY_NONOPT && !fs->source) {
        fs->source = realpath(arg, NULL);
        if (!fs->source) {
            fprintf(stderr, "ratefs: %s: %s\n", arg, strerror(errno));
            return -1;
        }
        return 0;
    }
    return 1;
}

static void init_bucket(struct bucket* b, unsigned rate, unsigned burst) {
    pthread_mutex_init(&b->lock, NULL);
    b->rate = rate;
    b->burst = burst ? burst : (rate / 100 > 1 ? rate / 100 : 1);
    b->next = 0;
    atomic_init(&b->served, 0);
}

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    static struct ratefs fs;
    if (fuse_opt_parse(&args, &fs, options, take_source) != 0) return 2;
    if (!fs.source) {
        fprintf(stderr,
                "usage: ratefs SOURCE MOUNTPOINT -o meta_rate=OPS,read_rate=OPS"
                "[,burst=OPS][,stats=FILE] [FUSE options]\n");
        return 2;
    }
    fs.source_fd = open(fs.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fs.source_fd < 0) {
        fprintf(stderr, "ratefs: %s: %s\n", fs.source, strerror(errno));
        return 2;
    }
    init_bucket(&fs.meta, fs.meta_rate, fs.burst);
    init_bucket(&fs.reads, fs.read_rate, fs.burst);
    fuse_opt_add_arg(&args, "-oro,default_permissions,fsname=ratefs,subtype=ratefs");
    int status = fuse_main(args.argc, args.argv, &operations, &fs);
    fuse_opt_free_args(&args);
    return status;
}
