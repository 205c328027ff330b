// Files written from their start to their end: downloads, copies, unpacked entries. Every
// descriptor is close-on-exec, so a child started meanwhile (a game, a browser) never
// holds one. One object per thread; distinct objects are independent.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/internal/unique_fd.h"

namespace talmora::platform {

// Permission bits of a new file, less the process's umask: 0644, or 0755 for a program.
enum class FileMode { Regular, Executable };

class OutputFile {
 public:
  // Creates `path`, or empties it when it exists.
  [[nodiscard]] static core::Expected<OutputFile> Create(const std::string& path,
                                                         FileMode mode = FileMode::Regular);
  // Opens `path` for appending, creating it (0644) when missing.
  [[nodiscard]] static core::Expected<OutputFile> Append(const std::string& path);
  // Creates a file that did not exist, in `folder`, named `prefix` and random characters.
  [[nodiscard]] static core::Expected<OutputFile> CreateUnique(const std::string& folder,
                                                               std::string_view prefix,
                                                               FileMode mode);

  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept = default;
  // Closes the file if Close was not called; a failure then goes unreported.
  ~OutputFile() = default;

  // Writes all of `data` at the end of what was written.
  [[nodiscard]] core::Status Write(std::string_view data);
  // Closes the file, reporting a failure that some file systems give only here.
  [[nodiscard]] core::Status Close();
  [[nodiscard]] const std::string& Path() const { return path; }

 private:
  OutputFile(uniqueFd fd, std::string path) : fd(std::move(fd)), path(std::move(path)) {}
  uniqueFd fd;
  std::string path;
};

// A stdio stream that appends to `path`, creating it (0644) when missing; close-on-exec like
// the files above. The caller closes it with fclose.
[[nodiscard]] core::Expected<std::FILE*> OpenAppendStream(const std::string& path);

// Lets whoever may read `path` also run it (0644 becomes 0755).
[[nodiscard]] core::Status MakeExecutable(const std::string& path);

}  // namespace talmora::platform
