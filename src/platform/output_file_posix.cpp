/*
 * Opens files for writing through openFile, which retries interrupted opens and always adds
 * write-only and close-on-exec. It then wraps the descriptor in uniqueFd, so every failure path
 * closes it. OutputFile writes in sequence, and Close releases the descriptor before closing it.
 * OpenAppendStream hands its descriptor to a stdio stream instead.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "platform/output_file.h"

namespace talmora::platform {
namespace {

mode_t permissions(FileMode mode) { return mode == FileMode::Executable ? 0755 : 0644; }

core::Expected<uniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  while ((fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) return core::Fail(core::OsError("open", path, errno));
  return uniqueFd(fd);
}

// Sixteen random characters from a generator of this thread's own.
std::string randomName() {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string out(16, '0');
  // sizeof digits counts the terminating zero, so the modulus is 36 and only the listed characters
  // are drawn.
  for (char& c : out) c = digits[generator() % (sizeof digits - 1)];
  return out;
}

}  // namespace

core::Expected<OutputFile> OutputFile::Create(const std::string& path, FileMode mode) {
  auto fd = openFile(path, O_CREAT | O_TRUNC, permissions(mode));
  if (!fd) return core::Fail(fd.error());
  return OutputFile(std::move(*fd), path);
}

core::Expected<OutputFile> OutputFile::Append(const std::string& path) {
  auto fd = openFile(path, O_CREAT | O_APPEND, 0644);
  if (!fd) return core::Fail(fd.error());
  return OutputFile(std::move(*fd), path);
}

core::Expected<OutputFile> OutputFile::CreateUnique(const std::string& folder,
                                                    std::string_view prefix, FileMode mode) {
  for (int attempt = 0;; ++attempt) {
    std::string path = folder + "/" + std::string(prefix) + randomName();
    // O_EXCL makes the open fail when the name exists, so an existing file is never reused. Only
    // that error leads to another name, for up to 101 attempts in all.
    auto fd = openFile(path, O_CREAT | O_EXCL, permissions(mode));
    if (fd) return OutputFile(std::move(*fd), std::move(path));
    if (core::ErrorCode(fd.error()) != std::errc::file_exists || attempt == 100) {
      return core::Fail(fd.error());
    }
  }
}

core::Status OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("write", path, errno));
    }
    // write may take fewer bytes than asked; the rest goes out on the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Status OutputFile::Close() {
  // Released first so the uniqueFd no longer owns it: a second Close, or the destructor, then
  // finds -1 and does nothing.
  const int released = fd.release();
  // Not retried on EINTR: the descriptor is released either way on Linux.
  if (released >= 0 && ::close(released) != 0) return core::Fail(core::OsError("close", path, errno));
  return {};
}

core::Expected<std::FILE*> OpenAppendStream(const std::string& path) {
  auto fd = openFile(path, O_CREAT | O_APPEND, 0644);
  if (!fd) return core::Fail(fd.error());
  std::FILE* file = ::fdopen(fd->get(), "a");
  // On failure fd still owns the descriptor and closes it on return.
  if (file == nullptr) return core::Fail(core::OsError("open", path, errno));
  (void)fd->release();  // the stream owns it now
  return file;
}

core::Status MakeExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::OsError("stat", path, errno));
  // Each read bit shifted right by two becomes the execute bit of the same class: 0644 gives 0444
  // >> 2 = 0111, so 0755; 0600 gives 0700.
  const mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2);
  if (::chmod(path.c_str(), mode) != 0) return core::Fail(core::OsError("chmod", path, errno));
  return {};
}

}  // namespace talmora::platform
