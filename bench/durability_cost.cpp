// What making installed files durable costs before state.json and the hash cache are
// written: one syncfs of the game folder's file system against an fsync of every installed
// file and of each folder that received one. Each round installs a fresh set of files the
// way apply does (written in tmp, renamed into the game folder), then times one way; the
// two ways alternate round by round (A B A B) and the spread is printed, since other work
// on the machine shares the disk.
//   many files:  2,000 files of 64 KiB in 50 folders (128 MiB)
//   small files: 100,000 files of 512 to 4,096 bytes in 1,000 folders
// Usage: durability_cost [--rounds N] [--dir FOLDER]   (the folder must be on a real disk)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct DataSet {
  const char* name;
  int files;
  int folders;
  std::function<size_t(int)> size;
};

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "{}: {}\n", what, std::strerror(errno));
    std::exit(1);
  }
}

// Installs the set under `game` as apply does and returns the installed paths.
std::vector<std::string> install(const fs::path& game, const DataSet& set, int round) {
  const fs::path tmp = game / ".talmora" / "tmp";
  fs::create_directories(tmp);
  std::vector<std::string> paths;
  std::string data;
  for (int i = 0; i < set.files; ++i) {
    data.assign(set.size(i), static_cast<char>('a' + (i + round) % 26));
    const fs::path target = game / fmt::format("data/{:04}/file{:06}.pak", i % set.folders, i);
    if (i < set.folders) fs::create_directories(target.parent_path());
    const std::string temp = (tmp / fmt::format("copy-{}", i)).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open " + temp);
    check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
    check(::close(fd) == 0, "close");
    fs::rename(temp, target);
    paths.push_back(target.string());
  }
  return paths;
}

double syncWholeFileSystem(const fs::path& game, const std::vector<std::string>&) {
  const auto start = Clock::now();
  const int fd = ::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0 && ::syncfs(fd) == 0, "syncfs");
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double syncEachFile(const fs::path&, const std::vector<std::string>& paths) {
  const auto start = Clock::now();
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0 && ::fsync(fd) == 0, "fsync " + path);
    ::close(fd);
    folders.insert(fs::path(path).parent_path().string());
  }
  for (const std::string& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0 && ::fsync(fd) == 0, "fsync " + folder);
    ::close(fd);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string spread(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return fmt::format("median {:.3f} s  (min {:.3f}, max {:.3f}, n={})", seconds[seconds.size() / 2],
                     seconds.front(), seconds.back(), seconds.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  fs::path root = fs::current_path() / "durability-data";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--dir") root = argv[i + 1];
  }
  const DataSet sets[] = {
      {"2,000 files of 64 KiB", 2000, 50, [](int) { return size_t{64} << 10; }},
      {"100,000 files of 512 B to 4 KiB", 100'000, 1000,
       [](int i) { return size_t{512} + (size_t(i) * 37) % 3584; }},
  };
  using Way = double (*)(const fs::path&, const std::vector<std::string>&);
  const std::pair<const char*, Way> ways[] = {{"syncfs once", syncWholeFileSystem},
                                              {"fsync each file and folder", syncEachFile}};
  for (const DataSet& set : sets) {
    std::vector<double> installTimes, times[2];
    for (int round = 0; round < rounds; ++round) {
      for (int way = 0; way < 2; ++way) {
        const fs::path game = root / "game";
        fs::remove_all(game);
        sync();  // start each measurement from a clean page cache
        const auto start = Clock::now();
        const auto paths = install(game, set, round);
        installTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        times[way].push_back(ways[way].second(game, paths));
      }
    }
    fmt::print("{}\n  install without any sync:   {}\n", set.name, spread(installTimes));
    for (int way = 0; way < 2; ++way) {
      fmt::print("  {:<27} {}\n", std::string(ways[way].first) + ":", spread(times[way]));
    }
  }
  fs::remove_all(root);
  return 0;
}
