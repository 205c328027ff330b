/*
 * Builds errors as shared, immutable nodes and walks their cause trees depth first. Is compares
 * node identity, and OsError and SystemError make OsErrorNode bodies so that ErrorCode can find
 * the code anywhere in a chain through As.
 */
#include "core/error.h"

namespace talmora::core {

Error Error::New(std::string text) { return Wrap(std::move(text), {}); }

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<ErrorNode>();
  node->Text = std::move(text);
  node->Causes = std::move(causes);
  return Error(std::move(node));
}

Error Error::FromNode(std::shared_ptr<const ErrorNode> node) { return Error(std::move(node)); }

bool Is(const Error& err, const Error& target) {
  // Compares node pointers, so two errors made by New with the same text never match.
  if (err == target) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

bool Is(const std::optional<Error>& err, const Error& target) {
  return err.has_value() && Is(*err, target);
}

Error OsError(std::string_view op, std::string_view path, std::error_code code) {
  auto node = std::make_shared<OsErrorNode>();
  node->Text = fmt::format("{} {}: {}", op, path, code.message());
  node->Code = code;
  return Error::FromNode(std::move(node));
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  // errno is mapped through generic_category, so the result compares equal to std::errc values as
  // IsNotExist needs.
  return OsError(op, path, std::error_code(errnum, std::generic_category()));
}

Error SystemError(std::string_view op, std::error_code code) {
  auto node = std::make_shared<OsErrorNode>();
  // An empty `op` gives the system text alone, with no ": " in front.
  node->Text = op.empty() ? code.message() : fmt::format("{}: {}", op, code.message());
  node->Code = code;
  return Error::FromNode(std::move(node));
}

std::optional<std::error_code> ErrorCode(const Error& err) {
  if (const auto* os = As<OsErrorNode>(err)) return os->Code;
  return std::nullopt;
}

bool IsNotExist(const Error& err) {
  auto code = ErrorCode(err);
  // True for ENOENT from a failed fopen, or from a wrapped error that carries it.
  return code && *code == std::errc::no_such_file_or_directory;
}

}  // namespace talmora::core
