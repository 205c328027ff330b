// A stand-in for the game client: reads the server address from config.ini in its folder
// (section SERVER, keys IP and PORT), sends one line there and writes what came back to
// "game-result.txt". Then it keeps running until a file named "game-exit" appears.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string value(const std::string& ini, const std::string& section, const std::string& key) {
  std::istringstream in(ini);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      current = line.substr(1, line.find(']') - 1);
    } else if (current == section && line.starts_with(key + "=")) {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

std::string exchange(const std::string& ip, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return "bad address " + ip;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  const std::string hello = "hello from the game\n";
  (void)!write(fd, hello.data(), hello.size());
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace

int main() {
  std::ifstream in("config.ini", std::ios::binary);
  const std::string ini(std::istreambuf_iterator<char>(in), {});
  const std::string ip = value(ini, "SERVER", "IP");
  const std::string result = exchange(ip, std::stoi("0" + value(ini, "SERVER", "PORT")));
  std::ofstream("game-result.txt.tmp") << ip << " " << result;
  std::filesystem::rename("game-result.txt.tmp", "game-result.txt");
  while (!std::filesystem::exists("game-exit")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
