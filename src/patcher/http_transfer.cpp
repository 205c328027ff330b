#include "patcher/internal/http_transfer.h"

#include <algorithm>

#include <fmt/format.h>

#include <map>

#include "patcher/internal/rate_limiter.h"
#include "platform/process.h"

namespace talmora::patcher {
namespace {

using Clock = std::chrono::steady_clock;

// A body nobody wants is drained up to this much so the connection can be reused.
constexpr size_t discardLimit = 64 * 1024;

std::string_view pathOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t start = url.find_first_of("/?#", scheme + 3);
  if (start == std::string_view::npos || url[start] != '/') return {};
  return url.substr(start, url.find_first_of("?#", start) - start);
}

std::string_view reasonPhrase(long code) {
  static const std::map<long, std::string_view> phrases = {{200, "OK"},
                                                           {204, "No Content"},
                                                           {206, "Partial Content"},
                                                           {301, "Moved Permanently"},
                                                           {302, "Found"},
                                                           {304, "Not Modified"},
                                                           {307, "Temporary Redirect"},
                                                           {308, "Permanent Redirect"},
                                                           {400, "Bad Request"},
                                                           {401, "Unauthorized"},
                                                           {403, "Forbidden"},
                                                           {404, "Not Found"},
                                                           {405, "Method Not Allowed"},
                                                           {408, "Request Timeout"},
                                                           {410, "Gone"},
                                                           {416, "Requested Range Not Satisfiable"},
                                                           {429, "Too Many Requests"},
                                                           {500, "Internal Server Error"},
                                                           {501, "Not Implemented"},
                                                           {502, "Bad Gateway"},
                                                           {503, "Service Unavailable"},
                                                           {504, "Gateway Timeout"}};
  auto it = phrases.find(code);
  return it == phrases.end() ? std::string_view{} : it->second;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool Transfer::isFinalAnswer() const {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code >= 200 && (code < 300 || code >= 400);
}

void Transfer::deliverHead() {
  headDelivered = true;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  ResponseHead head;
  head.Status = static_cast<int>(code);
  std::string_view phrase = reason.empty() ? reasonPhrase(code) : std::string_view(reason);
  head.StatusText = phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
  head.Path = pathOf(effective != nullptr ? effective : req.URL);
  head.Headers = std::move(headers);
  auto next = onHead(head);
  if (!next) {
    sinkErr = next.error();
    return;
  }
  body = std::move(*next);
}

size_t Transfer::onHeaderLine(std::string_view line) {
  lastData = Clock::now();
  if (line.starts_with("HTTP/")) {
    statusSeen = true;
    headers.clear();
    // "HTTP/1.1 503 Service Unavailable": the reason follows the code.
    std::string_view rest = trim(line);
    const size_t code = rest.find(' ');
    const size_t phrase = code == std::string_view::npos ? code : rest.find(' ', code + 1);
    reason = phrase == std::string_view::npos ? "" : std::string(trim(rest.substr(phrase + 1)));
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  } else if (trim(line).empty() && statusSeen && !headDelivered && isFinalAnswer()) {
    // The head is complete: hand it over now, so that a body that breaks off before its
    // first byte is told apart from not getting an answer at all.
    deliverHead();
    if (sinkErr) return 0;
  }
  return line.size();
}

size_t Transfer::onBody(std::string_view block) {
  if (!headDelivered) deliverHead();
  if (sinkErr) return CURL_WRITEFUNC_ERROR;
  lastData = Clock::now();
  if (!body) {
    discarded += block.size();
    if (discarded <= discardLimit) return block.size();
    discardedEnough = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (req.Limit && !req.Limit->Bucket().take(req.Ctx, static_cast<int64_t>(block.size()))) {
    limitCanceled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Time spent waiting for the limit is not time without data.
  if (req.Limit) lastData = Clock::now();
  if (gathered.capacity() < gatherLimit && gathered.size() + block.size() > gathered.capacity()) {
    // Room for the whole body up front where it is known and small: growing by doubling
    // copied a small file's bytes twice more.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const size_t want = length > 0 ? static_cast<size_t>(length) : gatherLimit;
    gathered.reserve(std::min(std::max(want, gathered.size() + block.size()), gatherLimit));
  }
  gathered.append(block);
  // Under a download limit each piece has just waited its turn: it goes on at once, so that
  // progress and a package's resume record move as the bytes trickle in.
  const bool limited = req.Limit && req.Limit->Bucket().rate() > 0;
  if ((limited || gathered.size() >= gatherLimit) && !handOver()) return CURL_WRITEFUNC_ERROR;
  return block.size();
}

bool Transfer::handOver() {
  if (gathered.empty() || sinkErr) return !sinkErr;
  auto status = body(gathered);
  gathered.clear();
  if (!status) sinkErr = status.error();
  return status.has_value();
}

size_t headerCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->onHeaderLine(std::string_view(data, size * count));
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->onBody(std::string_view(data, size * count));
}

// libcurl opens its sockets without close-on-exec; a game or browser started during a
// download must not inherit the connection.
int socketCallback(void*, curl_socket_t fd, curlsocktype) {
  (void)platform::SetCloseOnExec(fd);  // should it fail, Spawn closes it in the child anyway
  return CURL_SOCKOPT_OK;
}

int prereqCallback(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->requestSent = Clock::now();
  t->everSent = true;
  t->statusSeen = false;
  return CURL_PREREQFUNC_OK;
}

}  // namespace talmora::patcher
