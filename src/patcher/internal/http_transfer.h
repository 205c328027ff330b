// One request while curl runs it: the head and body callbacks that hand the answer to the
// caller's HeadFunc and BodyFunc. Internal to the HTTP client; one Transfer per request,
// used on the thread that runs it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patcher/http_client.h"

namespace talmora::patcher {

// The state of one request while curl runs it; the callbacks fill it on the calling thread.
struct Transfer {
  const Request& req;
  const HeadFunc& onHead;
  CURL* easy;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point>
      requestSent;  // of the current leg (redirects start anew)
  bool everSent = false;
  bool statusSeen = false;  // a status line has arrived since the request was sent
  std::chrono::steady_clock::time_point lastData;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headDelivered = false;
  BodyFunc body;
  // Body bytes not yet handed to `body`: curl passes them on 16 KiB at a time, and the
  // sinks (a file write, a hash) pay per call. Handed over when this fills and after every
  // turn of curl, so no byte waits for more to arrive.
  std::string gathered;
  size_t discarded = 0;
  bool discardedEnough = false;
  std::optional<core::Error> sinkErr;
  bool limitCanceled = false;  // the context ended while the body waited for the rate limit
  char errorText[CURL_ERROR_SIZE] = {};

  // Interim answers and redirects that curl follows are not the answer to hand over.
  [[nodiscard]] bool isFinalAnswer() const;
  void deliverHead();
  size_t onHeaderLine(std::string_view line);
  size_t onBody(std::string_view block);
  // Hands the gathered bytes to `body`; false (with sinkErr) when it refused them.
  bool handOver();
};

// The most body bytes gathered before they are handed over.
inline constexpr size_t gatherLimit = 256 * 1024;

// curl's callbacks; `user` is the Transfer.
size_t headerCallback(char* data, size_t size, size_t count, void* user);
size_t writeCallback(char* data, size_t size, size_t count, void* user);
int socketCallback(void*, curl_socket_t fd, curlsocktype);
int prereqCallback(void* user, char*, char*, int, int);

}  // namespace talmora::patcher
