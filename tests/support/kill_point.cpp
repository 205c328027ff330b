// Preloaded into a program under test (LD_PRELOAD) to end it with SIGKILL at an exact
// point: the Nth call of one kind of file-system change. Nothing is timed, so a kill point
// names the same step of the program on every run, up to the order of its threads.
//
//   TALMORA_KILL_AT=<kind>:<n>   kill just before the nth call of that kind
//   TALMORA_KILL_COUNTS=<path>   at a normal exit, write "<kind> <count>" lines there
//
// Kinds: open (any open), create (open for writing), write (writes, truncation, space
// allocation and flushes on files), rename, remove (unlink, rmdir), mkdir.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each kind is an index into counts and kindNames, and kKinds is their length, so a new kind needs
// a name at the same position.
enum kind { kOpen, kCreate, kWrite, kRename, kRemove, kMkdir, kKinds };
constexpr const char* kindNames[kKinds] = {"open", "create", "write", "rename", "remove", "mkdir"};

// Calls so far per kind; atomic so that threads racing on one kind each get a distinct number.
std::atomic<long> counts[kKinds];

// The parsed TALMORA_KILL_AT; kind stays -1 when the variable is absent, has no colon or names no
// known kind, and then no event matches.
struct killPoint {
  int kind = -1;
  long n = 0;
};

// Parsed once, on the first event, and kept for the rest of the run.
const killPoint& target() {
  static const killPoint point = [] {
    killPoint p;
    const char* spec = std::getenv("TALMORA_KILL_AT");
    if (spec == nullptr) return p;
    const char* colon = std::strchr(spec, ':');
    if (colon == nullptr) return p;
    for (int k = 0; k < kKinds; ++k) {
      // The name must match the whole text before the colon: "create:3" gives kCreate and 3, while
      // "cr:3" or "creates:3" leave kind at -1.
      if (std::strlen(kindNames[k]) == static_cast<size_t>(colon - spec) &&
          std::strncmp(spec, kindNames[k], static_cast<size_t>(colon - spec)) == 0) {
        p.kind = k;
      }
    }
    // atol gives 0 for text that is not a number, and since counts start at 1, a zero or negative
    // n never fires.
    p.n = std::atol(colon + 1);
    return p;
  }();
  return point;
}

// The increment comes first, so the nth call kills before the real function runs: with
// TALMORA_KILL_AT=rename:2 the first rename completes and the second never happens.
void event(kind k) {
  const long n = ++counts[k];
  const killPoint& p = target();
  if (p.kind == k && p.n == n) kill(getpid(), SIGKILL);
}

// Writes to the standard streams are the program's output, not its files.
void writeEvent(int fd) {
  // Any descriptor above 2 counts, sockets and pipes included, so their writes also move a write
  // kill point.
  if (fd > 2) event(kWrite);
}

template <typename F>
F next(const char* name) {
  // RTLD_NEXT finds the next definition after this library in search order, so each wrapper
  // forwards without calling itself.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// O_RDONLY is zero, so any of these bits means the open may change a file; O_TRUNC alone, or
// O_CREAT on an existing file, still counts as create.
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// O_TMPFILE includes the O_DIRECTORY bits, so the whole mask must be present; a plain O_DIRECTORY
// open takes no mode.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Calls the real open and write, so writing the report adds nothing to the counts and cannot
// trigger the kill point.
__attribute__((destructor)) void writeCounts() {
  const char* path = std::getenv("TALMORA_KILL_COUNTS");
  if (path == nullptr) return;
  char text[512];
  int length = 0;
  for (int k = 0; k < kKinds; ++k) {
    length += std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), "%s %ld\n",
                            kindNames[k], counts[k].load());
  }
  static auto realOpen = next<int (*)(const char*, int, ...)>("open");
  const int fd = realOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
  (void)!realWrite(fd, text, static_cast<size_t>(length));
  close(fd);
}

}  // namespace

// The mode argument of an open call, which is there only when the flags create a file.
#define TALMORA_MODE_ARGUMENT(flags, mode)           \
  if (takesMode(flags)) {                            \
    va_list args;                                    \
    va_start(args, flags);                           \
    (mode) = static_cast<mode_t>(va_arg(args, int)); \
    va_end(args);                                    \
  }

// Every open counts once as open, and one that may write counts again as create, so one call can
// advance two counters.
static void openEvents(int flags) {
  event(kOpen);
  if (writes(flags)) event(kCreate);
}

extern "C" int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  // The mode is read only when the flags call for it; otherwise 0 is forwarded, which the real
  // call ignores.
  mode_t mode = 0;
  TALMORA_MODE_ARGUMENT(flags, mode)
  openEvents(flags);
  return real(path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  mode_t mode = 0;
  TALMORA_MODE_ARGUMENT(flags, mode)
  openEvents(flags);
  return real(path, flags, mode);
}
extern "C" int openat(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  TALMORA_MODE_ARGUMENT(flags, mode)
  openEvents(flags);
  return real(dir, path, flags, mode);
}
extern "C" int openat64(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  mode_t mode = 0;
  TALMORA_MODE_ARGUMENT(flags, mode)
  openEvents(flags);
  return real(dir, path, flags, mode);
}

extern "C" {

// Each wrapper below looks up the real function once, counts, then forwards its arguments
// unchanged; the count is taken even when the call then fails.
ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  writeEvent(fd);
  return real(fd, data, size);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  writeEvent(fd);
  return real(fd, data, size, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  writeEvent(fd);
  return real(fd, data, size, offset);
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  writeEvent(fd);
  return real(fd, iov, count);
}
int ftruncate(int fd, off_t size) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  writeEvent(fd);
  return real(fd, size);
}
int ftruncate64(int fd, off64_t size) {
  static auto real = next<int (*)(int, off64_t)>("ftruncate64");
  writeEvent(fd);
  return real(fd, size);
}
int fallocate(int fd, int mode, off_t offset, off_t size) {
  static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
  writeEvent(fd);
  return real(fd, mode, offset, size);
}
int fallocate64(int fd, int mode, off64_t offset, off64_t size) {
  static auto real = next<int (*)(int, int, off64_t, off64_t)>("fallocate64");
  writeEvent(fd);
  return real(fd, mode, offset, size);
}
int posix_fallocate(int fd, off_t offset, off_t size) {
  static auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate");
  writeEvent(fd);
  return real(fd, offset, size);
}
int posix_fallocate64(int fd, off64_t offset, off64_t size) {
  static auto real = next<int (*)(int, off64_t, off64_t)>("posix_fallocate64");
  writeEvent(fd);
  return real(fd, offset, size);
}
// Flushes count as write, so a kill point can fall between writing data and making it durable.
int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  writeEvent(fd);
  return real(fd);
}
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  writeEvent(fd);
  return real(fd);
}
// Counted before forwarding, so a kill here leaves both names as they were.
int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  event(kRename);
  return real(from, to);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  event(kRename);
  return real(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  event(kRename);
  return real(fromDir, from, toDir, to, flags);
}
int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  event(kRemove);
  return real(path);
}
int unlinkat(int dir, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  event(kRemove);
  return real(dir, path, flags);
}
int rmdir(const char* path) {
  static auto real = next<int (*)(const char*)>("rmdir");
  event(kRemove);
  return real(path);
}
int remove(const char* path) {
  static auto real = next<int (*)(const char*)>("remove");
  event(kRemove);
  return real(path);
}
int mkdir(const char* path, mode_t mode) {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  event(kMkdir);
  return real(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  event(kMkdir);
  return real(dir, path, mode);
}

}  // extern "C"

// A program that ends without unwinding (std::_Exit) still reports its counts.
extern "C" [[noreturn]] void _Exit(int status) {
  // _Exit skips the destructors, so the counts are written here first.
  writeCounts();
  static auto realExit = next<void (*)(int)>("_Exit");
  realExit(status);
  // realExit is a plain function pointer, so the compiler must be told control never returns.
  __builtin_unreachable();
}
