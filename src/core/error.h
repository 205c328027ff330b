// Errors as values. Any thread may create, copy and inspect errors; they are immutable.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace talmora::core {

class Error;

// The shared, immutable body of an error. Typed errors (an OS error, a locked file, ...)
// derive from it so that `As<T>` can find them anywhere in a chain.
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string Text;
  std::vector<Error> Causes;  // zero, one or two wrapped causes, walked by Is/As
};

// An error value: its message and the causes it wraps. Copies share identity, so a
// sentinel made once with `Error::New` is recognised by `Is` through any wrapper.
class Error {
 public:
  // A new error with its own identity (a sentinel when kept in a constant).
  static Error New(std::string text);
  // An error whose message is `text` and whose chain continues with `causes`.
  static Error Wrap(std::string text, std::vector<Error> causes);
  // A typed error; `node` carries its own text and causes.
  static Error FromNode(std::shared_ptr<const ErrorNode> node);

  [[nodiscard]] const std::string& Message() const { return node->Text; }
  [[nodiscard]] const std::vector<Error>& Causes() const { return node->Causes; }
  [[nodiscard]] const ErrorNode* Node() const { return node.get(); }

  // Identity, not text: two errors with the same message are different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.node == b.node; }

 private:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node(std::move(node)) {}
  std::shared_ptr<const ErrorNode> node;
};

// True when `err` or any error it wraps, on any branch, is `target`.
[[nodiscard]] bool Is(const Error& err, const Error& target);
[[nodiscard]] bool Is(const std::optional<Error>& err, const Error& target);

// The first error of type T in the chain (depth first, in cause order), or null.
template <class T>
[[nodiscard]] const T* As(const Error& err) {
  if (auto* typed = dynamic_cast<const T*>(err.Node())) return typed;
  for (const Error& cause : err.Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// An operating-system error: "<op> <path>: <system text>", keeping the code testable.
struct OsErrorNode : ErrorNode {
  std::error_code Code;
};
[[nodiscard]] Error OsError(std::string_view op, std::string_view path, std::error_code code);
[[nodiscard]] Error OsError(std::string_view op, std::string_view path, int errnum);
// A system error without a path: "<op>: <system text>"; `op` may be empty.
[[nodiscard]] Error SystemError(std::string_view op, std::error_code code);
// The first OS error code in the chain.
[[nodiscard]] std::optional<std::error_code> ErrorCode(const Error& err);
[[nodiscard]] bool IsNotExist(const Error& err);

// Formats like fmt::format; every Error argument is printed as its message and also kept
// as a wrapped cause (Go's %w). Pass `err.Message()` to print an error without wrapping it.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args);

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace talmora::core

template <>
struct fmt::formatter<talmora::core::Error> : fmt::formatter<std::string_view> {
  auto format(const talmora::core::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

namespace talmora::core {

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  [[maybe_unused]] auto collect = [&causes](const auto& arg) {
    if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, Error>) causes.push_back(arg);
  };
  (collect(args), ...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace talmora::core
