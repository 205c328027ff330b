// Reads the update documents with the server contract's rules, which a plain JSON parse
// does not give: keys match fields without regard to case, an unknown key is an error,
// the later of two equal keys wins in document order, and integers must fit exactly.
// The SAX interface sees keys in document order and lets every event be checked as it
// comes, so nothing nests deeper than the documents' own three levels.
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/json_cursor.h"
#include "core/text.h"
#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

using json = nlohmann::json;

enum class Field { none, format, build, created, files, deletes, key, size, sha256, path };

struct FieldName {
  std::string_view name;
  Field field;
};

constexpr FieldName manifestFields[] = {{"format", Field::format},
                                        {"build", Field::build},
                                        {"created", Field::created},
                                        {"files", Field::files},
                                        {"delete", Field::deletes}};
constexpr FieldName fileFields[] = {
    {"path", Field::path}, {"size", Field::size}, {"sha256", Field::sha256}};
constexpr FieldName baseFields[] = {{"format", Field::format},
                                    {"build", Field::build},
                                    {"key", Field::key},
                                    {"size", Field::size},
                                    {"sha256", Field::sha256}};

std::string_view nameOf(Field field) {
  for (const auto& table :
       {std::span<const FieldName>(manifestFields), std::span<const FieldName>(fileFields),
        std::span<const FieldName>(baseFields)}) {
    for (const FieldName& f : table) {
      if (f.field == field) return f.name;
    }
  }
  return "";
}

// Keys and numbers are echoed into messages; a hostile one may be megabytes long.
std::string clip(std::string_view text) {
  constexpr size_t limit = 64;
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

// Field names are lower-case ASCII; a non-ASCII key can still fold onto one (the Kelvin
// sign onto "k"), so those take the Unicode path.
Field lookup(std::span<const FieldName> fields, std::string_view key) {
  const bool ascii = core::IsAscii(key);
  const std::string folded = ascii ? std::string() : core::FoldCase(key);
  for (const FieldName& f : fields) {
    if (ascii ? core::EqualAsciiFold(key, f.name) : folded == f.name) return f.field;
  }
  return Field::none;
}

// The SAX receiver for both documents: exactly one of `manifest` and `base` is set.
class documentReader {
 public:
  documentReader(Manifest* manifest, Base* base) : manifestOut(manifest), baseOut(base) {}

  bool null() {
    switch (place) {
      case Place::files:
        manifestOut->Files.emplace_back();
        return true;
      case Place::deletes:
        manifestOut->Delete.emplace_back();
        return true;
      case Place::document:
      case Place::file:
        clearPending();
        return true;
      default:
        return wrongKind("null");
    }
  }
  bool boolean(bool) { return wrongKind("a boolean"); }
  bool number_integer(int64_t value) { return integer(value); }
  bool number_unsigned(uint64_t value) {
    if (value > INT64_MAX)
      return isIntegerField() ? notFit(std::to_string(value)) : wrongKind("a number");
    return integer(static_cast<int64_t>(value));
  }
  bool number_float(double, const std::string& text) {
    if (!isIntegerField()) return wrongKind("a number");
    if (text.find_first_of(".eE") != std::string::npos) {
      return fail(fmt::format("field {} takes an integer, not {}", fieldText(), clip(text)));
    }
    return notFit(text);
  }
  bool string(std::string& value) {
    if (place == Place::deletes) {
      manifestOut->Delete.push_back(std::move(value));
      return true;
    }
    std::string* target = stringTarget();
    if (target == nullptr) return wrongKind("a string");
    *target = std::move(value);
    pending = Field::none;
    return true;
  }
  bool binary(json::binary_t&) { return wrongKind("binary data"); }

  bool start_object(size_t) {
    if (place == Place::start) {
      place = Place::document;
      return true;
    }
    if (place == Place::files) {
      manifestOut->Files.emplace_back();
      place = Place::file;
      return true;
    }
    return wrongKind("an object");
  }
  bool key(std::string& key) {
    const bool inFile = place == Place::file;
    pending = lookup(inFile        ? std::span<const FieldName>(fileFields)
                     : manifestOut ? std::span<const FieldName>(manifestFields)
                                   : std::span<const FieldName>(baseFields),
                     key);
    if (pending != Field::none) return true;
    if (inFile)
      return fail(fmt::format("unknown field {} in {}", core::Quote(clip(key)), entryText()));
    return fail(fmt::format("unknown field {}", core::Quote(clip(key))));
  }
  bool end_object() {
    place = place == Place::file ? Place::files : Place::done;
    return true;
  }
  bool start_array(size_t) {
    if (place == Place::document && pending == Field::files) {
      manifestOut->Files.clear();
      place = Place::files;
    } else if (place == Place::document && pending == Field::deletes) {
      manifestOut->Delete.clear();
      place = Place::deletes;
    } else {
      return wrongKind("an array");
    }
    pending = Field::none;
    return true;
  }
  bool end_array() {
    place = Place::document;
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string& token, const Exception& ex) {
    if (place == Place::done) {
      trailing = true;
      return false;
    }
    // The parser's text quotes the whole offending token, which may be megabytes long.
    std::string text = ex.what();
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    const std::string lastRead = "; last read: '" + token + "'";
    if (size_t at = text.find(lastRead); at != std::string::npos) text.erase(at, lastRead.size());
    if (const std::string shortToken = clip(token); shortToken.size() < token.size()) {
      for (size_t at = 0; (at = text.find(token, at)) != std::string::npos;) {
        text.replace(at, token.size(), shortToken);
        at += shortToken.size();
      }
    }
    return fail(std::move(text));
  }

  bool sawTrailing() const { return trailing; }
  bool complete() const { return place == Place::done; }
  const std::string& failure() const { return problem; }

 private:
  enum class Place { start, document, files, file, deletes, done };

  bool integer(int64_t value) {
    if (!isIntegerField()) return wrongKind("a number");
    if (pending == Field::format) {
      if (value < INT_MIN || value > INT_MAX) return notFit(std::to_string(value));
      (manifestOut ? manifestOut->Format : baseOut->Format) = static_cast<int>(value);
    } else if (pending == Field::build) {
      (manifestOut ? manifestOut->Build : baseOut->Build) = value;
    } else if (place == Place::file) {
      manifestOut->Files.back().Size = value;
    } else {
      baseOut->Size = value;
    }
    pending = Field::none;
    return true;
  }
  bool notFit(std::string_view text) {
    return fail(fmt::format("field {}: {} does not fit", fieldText(), clip(text)));
  }

  bool isIntegerField() const {
    return (place == Place::document || place == Place::file) &&
           (pending == Field::format || pending == Field::build || pending == Field::size);
  }
  std::string* stringTarget() {
    if (place == Place::file) {
      File& file = manifestOut->Files.back();
      if (pending == Field::path) return &file.Path;
      if (pending == Field::sha256) return &file.SHA256;
      return nullptr;
    }
    if (place != Place::document) return nullptr;
    if (manifestOut) return pending == Field::created ? &manifestOut->Created : nullptr;
    if (pending == Field::key) return &baseOut->Key;
    if (pending == Field::sha256) return &baseOut->SHA256;
    return nullptr;
  }
  // A null value is the field's zero.
  void clearPending() {
    if (pending == Field::files) manifestOut->Files.clear();
    if (pending == Field::deletes) manifestOut->Delete.clear();
    if (std::string* target = stringTarget()) target->clear();
    if (isIntegerField()) integer(0);
    pending = Field::none;
  }

  bool wrongKind(std::string_view got) {
    switch (place) {
      case Place::start:
        return fail(fmt::format("document is {}, not an object", got));
      case Place::files:
        return fail(fmt::format("{} is {}, not an object", entryText(1), got));
      case Place::deletes:
        return fail(fmt::format("delete[{}] is {}, not a string", manifestOut->Delete.size(), got));
      default:
        return fail(fmt::format("field {} takes {}, not {}", fieldText(), wanted(), got));
    }
  }
  std::string_view wanted() const {
    switch (pending) {
      case Field::format:
      case Field::build:
      case Field::size:
        return "an integer";
      case Field::files:
        return "an array of objects";
      case Field::deletes:
        return "an array of strings";
      default:
        return "a string";
    }
  }
  // "files[3]": the entry being read, or the next one with `ahead` 1.
  std::string entryText(size_t ahead = 0) const {
    return fmt::format("files[{}]", manifestOut->Files.size() + ahead - 1);
  }
  std::string fieldText() const {
    if (place == Place::file) return core::Quote(entryText() + "." + std::string(nameOf(pending)));
    return core::Quote(nameOf(pending));
  }
  bool fail(std::string text) {
    problem = "json: " + std::move(text);
    return false;
  }

  Manifest* manifestOut;
  Base* baseOut;
  Place place = Place::start;
  Field pending = Field::none;
  bool trailing = false;
  std::string problem;
};

// Runs the reader over `bytes`; `name` starts every message ("manifest" or "base").
core::Status read(std::string_view bytes, documentReader& reader, std::string_view name) {
  // White space after the object is allowed; dropping it here spares the parser a slow
  // byte-by-byte walk over it.
  bytes = bytes.substr(0, bytes.find_last_not_of(" \t\r\n") + 1);
  bool ok = false;
  std::string problem;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    problem = "json: document starts with a byte order mark";
  } else {
    try {
      ok = json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &reader,
                           json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception& e) {
      problem = std::string("json: ") + e.what();
    }
  }
  if (reader.sawTrailing()) return core::Failf("{}: trailing data", name);
  // The parser takes a NUL byte outside a string for the end of the input; inside a string
  // it is an error. So a NUL in a document that parsed lies after the object.
  if (ok && bytes.find('\0') != std::string_view::npos)
    return core::Failf("{}: trailing data", name);
  if (ok && !reader.complete()) problem = "json: document ends early";
  if (!ok && problem.empty()) problem = reader.failure();
  if (!problem.empty()) return core::Failf("{}: {}", name, core::Error::New(std::move(problem)));
  return {};
}

// The manifest as the publisher writes it, read without the general parser: lower-case
// keys, each at most once, plain strings and integers, no nulls. A document of any other
// spelling, valid or not, gets nullopt and goes to the general reader, which alone judges
// it and words its errors; what this one accepts, that one reads to the same record.
class plainManifestReader {
 public:
  explicit plainManifestReader(std::string_view bytes) : in(bytes) {}

  std::optional<Manifest> read() {
    Manifest m;
    unsigned seen = 0;
    if (!token("{")) return std::nullopt;
    if (!token("}")) {
      do {
        std::string_view key;
        in.SkipSpace();
        if (!in.String(key) || !token(":")) return std::nullopt;
        in.SkipSpace();
        const int field = indexOf(key, {"format", "build", "created", "files", "delete"});
        if (field < 0 || (seen & (1u << field)) != 0) return std::nullopt;
        seen |= 1u << field;
        if (!value(field, m)) return std::nullopt;
      } while (token(","));
      if (!token("}")) return std::nullopt;
    }
    in.SkipSpace();
    if (!in.AtEnd()) return std::nullopt;
    return m;
  }

 private:
  bool token(std::string_view text) {
    in.SkipSpace();
    return in.Literal(text);
  }
  static int indexOf(std::string_view key, std::initializer_list<std::string_view> names) {
    int i = 0;
    for (std::string_view name : names) {
      if (key == name) return i;
      ++i;
    }
    return -1;
  }
  bool text(std::string& out) {
    std::string_view view;
    if (!in.String(view)) return false;
    out = view;
    return true;
  }
  bool value(int field, Manifest& m) {
    switch (field) {
      case 0: {
        int64_t format = 0;
        if (!in.Integer(format) || format < INT_MIN || format > INT_MAX) return false;
        m.Format = static_cast<int>(format);
        return true;
      }
      case 1:
        return in.Integer(m.Build);
      case 2:
        return text(m.Created);
      case 3:
        return array([&] { return file(m.Files.emplace_back()); });
      default:
        return array([&] { return text(m.Delete.emplace_back()); });
    }
  }
  template <class Item>
  bool array(Item item) {
    if (!in.Literal("[")) return false;
    if (token("]")) return true;
    do {
      in.SkipSpace();
      if (!item()) return false;
    } while (token(","));
    return token("]");
  }
  bool file(File& f) {
    unsigned seen = 0;
    if (!in.Literal("{")) return false;
    if (token("}")) return true;
    do {
      std::string_view key;
      in.SkipSpace();
      if (!in.String(key) || !token(":")) return false;
      in.SkipSpace();
      const int field = indexOf(key, {"path", "size", "sha256"});
      if (field < 0 || (seen & (1u << field)) != 0) return false;
      seen |= 1u << field;
      const bool ok = field == 0 ? text(f.Path) : field == 1 ? in.Integer(f.Size) : text(f.SHA256);
      if (!ok) return false;
    } while (token(","));
    return token("}");
  }

  core::JsonCursor in;
};

}  // namespace

core::Expected<Manifest> Decode(std::string_view bytes) {
  std::optional<Manifest> plain = plainManifestReader(bytes).read();
  if (plain) return std::move(*plain);
  Manifest m;
  documentReader reader(&m, nullptr);
  if (auto ok = read(bytes, reader, "manifest"); !ok) return core::Fail(ok.error());
  return m;
}

core::Expected<Manifest> Parse(std::string_view bytes) {
  auto m = Decode(bytes);
  if (!m) return m;
  if (auto ok = Validate(*m); !ok) return core::Fail(ok.error());
  return m;
}

core::Expected<Base> ParseBase(std::string_view bytes) {
  Base b;
  documentReader reader(nullptr, &b);
  if (auto ok = read(bytes, reader, "base"); !ok) return core::Fail(ok.error());
  if (auto ok = ValidateBase(b); !ok) return core::Fail(ok.error());
  return b;
}

}  // namespace talmora::manifest
