/*
 * Implements ZipArchive and ZipEntryReader over libzip. Open turns a path into a read-only zip_t,
 * Entries lists the central directory as rawEntry records, and OpenEntry gives a reader streaming
 * one entry's uncompressed bytes. Each wrapper owns its libzip handle and releases it in its
 * destructor, and each libzip failure becomes an Error carrying libzip's own message.
 */
#include "patcher/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>

namespace talmora::patcher {
namespace {

std::string errorText(zip_error_t* err) { return zip_error_strerror(err); }

class libzipEntry final : public ZipEntryReader {
 public:
  explicit libzipEntry(zip_file_t* file) : file(file) {}
  ~libzipEntry() override { zip_fclose(file); }

  core::Expected<size_t> Read(std::span<char> buf) override {
    // A negative count is libzip's failure signal; the message is taken from this entry handle's
    // error state, not the archive's.
    const zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) return core::Fail(core::Error::New(errorText(zip_file_get_error(file))));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* file;
};

class libzipArchive final : public ZipArchive {
 public:
  explicit libzipArchive(zip_t* za) : za(za) {}
  // zip_discard closes the archive without writing anything back.
  ~libzipArchive() override { zip_discard(za); }

  core::Expected<std::vector<rawEntry>> Entries() override {
    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<rawEntry> out;
    out.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      // ZIP_FL_ENC_RAW gives each name as its stored bytes, without libzip's encoding conversion.
      if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) {
        return core::Fail(core::Error::New(errorText(zip_get_error(za))));
      }
      rawEntry e;
      e.index = static_cast<uint64_t>(i);
      e.name = st.name ? st.name : "";
      // A size past the signed range would turn negative and slip under every limit; it is
      // kept as the largest size, which the checks refuse as too large.
      e.size = (st.valid & ZIP_STAT_SIZE)
                   ? static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX))
                   : 0;
      zip_file_get_external_attributes(za, i, 0, &e.opsys, &e.attributes);
      out.push_back(std::move(e));
    }
    return out;
  }

  core::Expected<std::unique_ptr<ZipEntryReader>> OpenEntry(uint64_t index) override {
    zip_file_t* file = zip_fopen_index(za, index, 0);
    if (!file) return core::Fail(core::Error::New(errorText(zip_get_error(za))));
    return std::make_unique<libzipEntry>(file);
  }

 private:
  zip_t* za;
};

}  // namespace

core::Expected<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path,
                                                             ZipCheck check) {
  int code = 0;
  // ZIP_CHECKCONS makes zip_open also compare each local header with the central directory, the
  // per-entry cost that ZipCheck::Consistency describes.
  const int flags = ZIP_RDONLY | (check == ZipCheck::Consistency ? ZIP_CHECKCONS : 0);
  zip_t* za = zip_open(path.c_str(), flags, &code);
  if (!za) {
    zip_error_t err;
    // zip_open reports failure only as an int code, so a zip_error_t is built from it to obtain
    // the text, which is copied before the error is finalised.
    zip_error_init_with_code(&err, code);
    std::string text = errorText(&err);
    zip_error_fini(&err);
    return core::Fail(core::Error::New(std::move(text)));
  }
  return std::unique_ptr<ZipArchive>(new libzipArchive(za));
}

}  // namespace talmora::patcher
