// The libc entry points through which programs list directories: directory
// streams (opendir, fdopendir, readdir and the rest), scandir and glob.
//
// glibc's own opendir and readdir reach the kernel through internal entry
// points that no wrapper sees, so a stream of one of the board's
// directories (vfs_list_path: the sysfs ones, and /dev with the board's
// devices in it) is made here: a BoardDir, whose address the program holds
// as its DIR *. Every stream function tells the board's from the C
// library's and hands the latter on untouched. glob is given these
// functions through GLOB_ALTDIRFUNC for patterns that reach /dev or /sys.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "preload.h"

using namespace vsim::preload;

namespace {

// An open stream on a board directory. It holds a snapshot of the entries taken at open, so
// reading never lists again; only rewinddir replaces it. Both record widths read through the one
// position.
struct BoardDir {
  int fd;           // what dirfd gives; closed with the stream
  bool virtual_fd;  // a board descriptor, else a real one (of /dev)
  std::string path; // to list again at rewinddir; empty for fdopendir
  std::vector<vsim::DirEntry> entries;
  // Index of the entry to be read next; equal to or beyond entries.size() means the end.
  size_t next;
  // The record that readdir or readdir64 returns lives inside the stream, so the next read of
  // either width overwrites it. The char array makes room for a 255-byte name and its terminator,
  // whatever size the struct declares.
  union {
    struct dirent plain;
    char plain_room[offsetof(struct dirent, d_name) + 256];
  };
  union {
    struct dirent64 wide;
    char wide_room[offsetof(struct dirent64, d_name) + 256];
  };
};

// The streams open now. The count lets every other stream pass unlocked.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
// Made by the first make_dir, changed only under g_mutex, and not freed when the last stream
// closes.
std::vector<BoardDir *> *g_open;
std::atomic<int> g_open_count;

// Tells whether dirp is a board stream by comparing addresses only; a C library DIR is never read
// as a BoardDir. The lock covers the list, not the stream found, so a stream must not be closed
// while another thread still uses it.
BoardDir *board_dir(void *dirp) {
  // A count above zero also means g_open has been made, since make_dir raises it last; the loop
  // below relies on that.
  if (!dirp || g_open_count.load(std::memory_order_acquire) == 0) return nullptr;
  BoardDir *found = nullptr;
  pthread_mutex_lock(&g_mutex);
  for (BoardDir *d : *g_open)
    if (d == dirp) found = d;
  pthread_mutex_unlock(&g_mutex);
  return found;
}

// Takes the entries by swap, leaving the caller's vector empty, and lists the stream as open. On
// nullptr the descriptor is still the caller's to close.
BoardDir *make_dir(int fd, bool virtual_fd, const std::string &path, std::vector<vsim::DirEntry> *entries) {
  BoardDir *d = new (std::nothrow) BoardDir();
  if (!d) {
    errno = ENOMEM;
    return nullptr;
  }
  d->fd = fd;
  d->virtual_fd = virtual_fd;
  d->path = path;
  d->entries.swap(*entries);
  d->next = 0;
  pthread_mutex_lock(&g_mutex);
  if (!g_open) g_open = new std::vector<BoardDir *>();
  g_open->push_back(d);
  g_open_count.fetch_add(1, std::memory_order_release);
  pthread_mutex_unlock(&g_mutex);
  return d;
}

// A board descriptor is not one of the kernel's, so it must be closed through its VFile; one that
// vfile no longer knows is skipped.
void close_fd(BoardDir *d) {
  if (d->virtual_fd) {
    if (vsim::VFile *vf = vsim::vfile(d->fd)) vsim::vfs_close(vf);
  } else {
    vsim::real().close(d->fd);
  }
}

int free_dir(BoardDir *d) {
  pthread_mutex_lock(&g_mutex);
  // Taken off the list before the delete: the allocator may give the same address to a C library
  // stream later, which board_dir would then mistake for the board's.
  g_open->erase(std::remove(g_open->begin(), g_open->end(), d), g_open->end());
  g_open_count.fetch_sub(1, std::memory_order_release);
  pthread_mutex_unlock(&g_mutex);
  close_fd(d);
  delete d;
  return 0;
}

// nullptr with *ours false when `path` is not one of the board's directories.
BoardDir *open_path(const char *path, bool *ours) {
  std::vector<vsim::DirEntry> entries;
  int err = 0;
  *ours = maybe_ours(AT_FDCWD, path) && vsim::vfs_list_path(path, &entries, &err);
  if (!*ours) return nullptr;
  // *ours stays true here, so callers report this error instead of asking the C library about the
  // same path.
  if (err) {
    errno = err;
    return nullptr;
  }
  int fd;
  // vfs_open answers false for a directory it has no descriptor for, such as the real /dev; a real
  // descriptor then backs the stream, and virtual_fd records which close it needs.
  bool is_virtual = vsim::vfs_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, &fd);
  if (!is_virtual) fd = vsim::real().open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  BoardDir *d = make_dir(fd, is_virtual, path, &entries);
  if (!d) {
    // Closing may change errno, and the caller should see make_dir's ENOMEM.
    int saved = errno;
    if (is_virtual) {
      if (vsim::VFile *vf = vsim::vfile(fd)) vsim::vfs_close(vf);
    } else {
      vsim::real().close(fd);
    }
    errno = saved;
  }
  return d;
}

// Fills the caller's record kind from the next entry.
template <typename D> D *fill(const vsim::DirEntry &e, D *out, size_t next) {
  // The casts fit both record kinds: on 32-bit targets struct dirent has narrower inode and offset
  // fields than struct dirent64.
  out->d_ino = static_cast<decltype(out->d_ino)>(e.ino);
  out->d_off = static_cast<decltype(out->d_off)>(next);
  out->d_type = e.type;
  // Longer names are cut to 255 bytes, since the rooms given here hold 256 with the terminator.
  size_t n = e.name.size() < 255 ? e.name.size() : 255;
  memcpy(out->d_name, e.name.c_str(), n);
  out->d_name[n] = 0;
  // Record length rounded up to a multiple of 8. With d_name at offset 19, "spidev0.0" (9 bytes)
  // needs 19 + 9 + 1 = 29, and (29 + 7) & ~7 gives 32.
  out->d_reclen = static_cast<unsigned short>((offsetof(D, d_name) + n + 1 + 7) & ~static_cast<size_t>(7));
  return out;
}

template <typename D> D *next_entry(BoardDir *d, D *room) {
  if (d->next >= d->entries.size()) return nullptr;  // the end: errno untouched
  const vsim::DirEntry &e = d->entries[d->next++];
  // next has already advanced, so d_off is the position after this entry, the same number telldir
  // gives: 1 for the first entry.
  return fill(e, room, d->next);
}

// scandir over a board directory's entries.
template <typename D>
int scan(BoardDir *d, D ***namelist, int (*filter)(const D *), int (*compar)(const D **, const D **)) {
  // Consumes the stream: d is freed on success and on failure alike. Each record and the list come
  // from malloc because scandir's caller releases them with free.
  std::vector<D *> kept;
  int result = 0;
  for (const vsim::DirEntry &e : d->entries) {
    D *copy = static_cast<D *>(malloc(offsetof(D, d_name) + 256));
    if (!copy) {
      result = -1;
      break;
    }
    fill(e, copy, kept.size() + 1);
    if (filter && !filter(copy)) {
      free(copy);
      continue;
    }
    kept.push_back(copy);
  }
  // At least one pointer is asked for, because malloc(0) may return nullptr, which would turn an
  // empty result into a failure.
  D **list = result == 0 ? static_cast<D **>(malloc((kept.size() ? kept.size() : 1) * sizeof(D *))) : nullptr;
  if (!list) {
    for (D *p : kept) free(p);
    free_dir(d);
    // Set after free_dir, whose close could overwrite it.
    errno = ENOMEM;
    return -1;
  }
  std::copy(kept.begin(), kept.end(), list);
  if (compar) qsort(list, kept.size(), sizeof(D *), reinterpret_cast<int (*)(const void *, const void *)>(compar));
  free_dir(d);
  *namelist = list;
  return static_cast<int>(kept.size());
}

// The types to which NEXT casts the C library's definitions, one for each function wrapped here.
typedef DIR *(*opendir_fn)(const char *);
typedef DIR *(*fdopendir_fn)(int);
typedef struct dirent *(*readdir_fn)(DIR *);
typedef struct dirent64 *(*readdir64_fn)(DIR *);
typedef int (*readdir_r_fn)(DIR *, struct dirent *, struct dirent **);
typedef int (*readdir64_r_fn)(DIR *, struct dirent64 *, struct dirent64 **);
typedef int (*closedir_fn)(DIR *);
typedef void (*rewinddir_fn)(DIR *);
typedef long (*telldir_fn)(DIR *);
typedef void (*seekdir_fn)(DIR *, long);
typedef int (*dirfd_fn)(DIR *);
typedef int (*scandir_fn)(const char *, struct dirent ***, int (*)(const struct dirent *),
                          int (*)(const struct dirent **, const struct dirent **));
typedef int (*scandir64_fn)(const char *, struct dirent64 ***, int (*)(const struct dirent64 *),
                            int (*)(const struct dirent64 **, const struct dirent64 **));
typedef int (*glob_fn)(const char *, int, int (*)(const char *, int), glob_t *);
typedef int (*glob64_fn)(const char *, int, int (*)(const char *, int), glob64_t *);

// Patterns that can reach the board's directories.
bool board_pattern(const char *pattern) {
  return pattern && (strncmp(pattern, "/dev", 4) == 0 || strncmp(pattern, "/sys", 4) == 0);
}

}  // namespace

namespace {

DIR *any_opendir(const char *path) {
  bool ours = false;
  BoardDir *d = t_resolving ? nullptr : open_path(path, &ours);
  // A null d is returned as it is, with errno from open_path; falling through would open the C
  // library's view of a board directory.
  if (ours) return reinterpret_cast<DIR *>(d);
  return NEXT(opendir_fn, opendir)(path);
}

struct dirent *any_readdir(DIR *dirp) {
  if (BoardDir *d = board_dir(dirp)) return next_entry(d, &d->plain);
  return NEXT(readdir_fn, readdir)(dirp);
}

struct dirent64 *any_readdir64(DIR *dirp) {
  if (BoardDir *d = board_dir(dirp)) return next_entry(d, &d->wide);
  return NEXT(readdir64_fn, readdir64)(dirp);
}

int any_closedir(DIR *dirp) {
  if (BoardDir *d = board_dir(dirp)) return free_dir(d);
  return NEXT(closedir_fn, closedir)(dirp);
}

}  // namespace

VSIM_EXPORT DIR *opendir(const char *path) { return any_opendir(path); }

VSIM_EXPORT DIR *fdopendir(int fd) {
  std::vector<vsim::DirEntry> entries;
  if (t_resolving || !vsim::vfs_list_fd(fd, &entries)) return NEXT(fdopendir_fn, fdopendir)(fd);
  // The stream takes over fd and closes it at closedir. The empty path makes rewinddir list again
  // through the descriptor.
  return reinterpret_cast<DIR *>(make_dir(fd, vsim::vfile(fd) != nullptr, std::string(), &entries));
}

VSIM_EXPORT struct dirent *readdir(DIR *dirp) { return any_readdir(dirp); }
VSIM_EXPORT struct dirent64 *readdir64(DIR *dirp) { return any_readdir64(dirp); }

VSIM_EXPORT int readdir_r(DIR *dirp, struct dirent *entry, struct dirent **result) {
  if (BoardDir *d = board_dir(dirp)) {
    *result = next_entry(d, entry);
    // The end is also a success: 0 with *result null. The record is written to the caller's entry,
    // not to the stream's own room.
    return 0;
  }
  return NEXT(readdir_r_fn, readdir_r)(dirp, entry, result);
}

VSIM_EXPORT int readdir64_r(DIR *dirp, struct dirent64 *entry, struct dirent64 **result) {
  if (BoardDir *d = board_dir(dirp)) {
    *result = next_entry(d, entry);
    return 0;
  }
  return NEXT(readdir64_r_fn, readdir64_r)(dirp, entry, result);
}

VSIM_EXPORT int closedir(DIR *dirp) { return any_closedir(dirp); }

// A rewound stream lists the directory as it is now.
VSIM_EXPORT void rewinddir(DIR *dirp) {
  if (BoardDir *d = board_dir(dirp)) {
    // Listed into a local vector and swapped in only on success; if the directory can no longer be
    // listed, the old entries are read again from the start.
    std::vector<vsim::DirEntry> entries;
    int err = 0;
    bool again = d->path.empty() ? vsim::vfs_list_fd(d->fd, &entries)
                                 : vsim::vfs_list_path(d->path.c_str(), &entries, &err) && !err;
    if (again) d->entries.swap(entries);
    d->next = 0;
    return;
  }
  NEXT(rewinddir_fn, rewinddir)(dirp);
}

VSIM_EXPORT long telldir(DIR *dirp) {
  // The index is the position: after three reads it is 3, and seekdir(3) makes the fourth entry
  // next.
  if (BoardDir *d = board_dir(dirp)) return static_cast<long>(d->next);
  return NEXT(telldir_fn, telldir)(dirp);
}

VSIM_EXPORT void seekdir(DIR *dirp, long pos) {
  if (BoardDir *d = board_dir(dirp)) {
    // A position beyond the end needs no check, since next_entry treats it as the end. A negative
    // one goes to the start.
    d->next = pos < 0 ? 0 : static_cast<size_t>(pos);
    return;
  }
  NEXT(seekdir_fn, seekdir)(dirp, pos);
}

VSIM_EXPORT int dirfd(DIR *dirp) {
  if (BoardDir *d = board_dir(dirp)) return d->fd;
  return NEXT(dirfd_fn, dirfd)(dirp);
}

VSIM_EXPORT int scandir(const char *path, struct dirent ***namelist, int (*filter)(const struct dirent *),
                        int (*compar)(const struct dirent **, const struct dirent **)) {
  bool ours = false;
  BoardDir *d = t_resolving ? nullptr : open_path(path, &ours);
  if (!ours) return NEXT(scandir_fn, scandir)(path, namelist, filter, compar);
  // A null d means open_path failed on a board directory and has set errno; otherwise scan frees
  // the stream.
  return d ? scan(d, namelist, filter, compar) : -1;
}

VSIM_EXPORT int scandir64(const char *path, struct dirent64 ***namelist, int (*filter)(const struct dirent64 *),
                          int (*compar)(const struct dirent64 **, const struct dirent64 **)) {
  bool ours = false;
  BoardDir *d = t_resolving ? nullptr : open_path(path, &ours);
  if (!ours) return NEXT(scandir64_fn, scandir64)(path, namelist, filter, compar);
  return d ? scan(d, namelist, filter, compar) : -1;
}

namespace {

typedef int (*stat_fn)(const char *, struct stat *);
typedef int (*stat64_fn)(const char *, struct stat64 *);

// glob's callbacks take streams as void *, so these adapt the any_ functions, which still sort
// board streams from the C library's on each call.
void *glob_opendir(const char *path) { return any_opendir(path); }
void *glob_readdir(void *dirp) { return any_readdir(static_cast<DIR *>(dirp)); }
void *glob_readdir64(void *dirp) { return any_readdir64(static_cast<DIR *>(dirp)); }
void glob_closedir(void *dirp) { any_closedir(static_cast<DIR *>(dirp)); }
// The stat and lstat callbacks differ in the flag given to STAT_BODY: true for stat, false for
// lstat.
int glob_stat(const char *path, struct stat *st) { STAT_BODY(true, st, NEXT(stat_fn, stat)(path, st)); }
int glob_lstat(const char *path, struct stat *st) { STAT_BODY(false, st, NEXT(stat_fn, lstat)(path, st)); }
int glob_stat64(const char *path, struct stat64 *st) { STAT_BODY(true, st, NEXT(stat64_fn, stat64)(path, st)); }
int glob_lstat64(const char *path, struct stat64 *st) { STAT_BODY(false, st, NEXT(stat64_fn, lstat64)(path, st)); }

}  // namespace

// glob lists through the functions above, unless the caller gave its own.
VSIM_EXPORT int glob(const char *pattern, int flags, int (*errfunc)(const char *, int), glob_t *pglob) {
  // A caller that set GLOB_ALTDIRFUNC has filled these fields with its own functions, which must
  // not be replaced.
  if (!t_resolving && board_pattern(pattern) && !(flags & GLOB_ALTDIRFUNC) && pglob) {
    pglob->gl_opendir = glob_opendir;
    // The cast only changes the declared return type: glob_readdir returns the struct dirent as
    // void *.
    pglob->gl_readdir = reinterpret_cast<struct dirent *(*)(void *)>(glob_readdir);
    pglob->gl_closedir = glob_closedir;
    pglob->gl_stat = glob_stat;
    pglob->gl_lstat = glob_lstat;
    // Without this flag the C library ignores the five pointers. All five must be set, as with it
    // glob calls them for every directory and file it looks at.
    flags |= GLOB_ALTDIRFUNC;
  }
  return NEXT(glob_fn, glob)(pattern, flags, errfunc, pglob);
}

VSIM_EXPORT int glob64(const char *pattern, int flags, int (*errfunc)(const char *, int), glob64_t *pglob) {
  if (!t_resolving && board_pattern(pattern) && !(flags & GLOB_ALTDIRFUNC) && pglob) {
    pglob->gl_opendir = glob_opendir;
    // glob64 needs the wide records and struct stat64, hence its own readdir, stat and lstat
    // callbacks; opening and closing are the same for both widths.
    pglob->gl_readdir = reinterpret_cast<struct dirent64 *(*)(void *)>(glob_readdir64);
    pglob->gl_closedir = glob_closedir;
    pglob->gl_stat = glob_stat64;
    pglob->gl_lstat = glob_lstat64;
    flags |= GLOB_ALTDIRFUNC;
  }
  return NEXT(glob64_fn, glob64)(pattern, flags, errfunc, pglob);
}
