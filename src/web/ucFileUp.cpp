/*
 * Splits a multipart/form-data request body into named fields and uploaded files, and exposes them
 * to scripts as the FileUp object. Upload reads the whole body from the current web request within
 * a size limit taken from settings. ParseFormData then walks the body once with a cursor: it
 * copies field values, but records each file only as an offset and length into the kept body. The
 * file accessors and FileSave slice body_ by those offsets, so body_ and form_ are always replaced
 * together. Each file part also appears in the field list, with the file name the client sent as
 * its value.
 */
#include "web/ucFileUp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "automation/Registry.h"
#include "automation/WebHost.h"
#include "store/uSettings.h"
#include "store/uStore.h"

namespace qv {

namespace {

constexpr std::string_view kName = "name=\"";
constexpr std::string_view kFileName = "filename=\"";
constexpr std::string_view kContentType = "Content-Type:";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Parsing goes on after a part only while this exact text, in this case and spacing, appears
// somewhere later in the body.
constexpr std::string_view kNextPart = "Content-Disposition: form-data; ";

// Elapsed steady-clock time in whole milliseconds, capped at INT32_MAX so the timing values
// scripts read cannot wrap.
std::int32_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  return static_cast<std::int32_t>(std::min<long long>(ms, INT32_MAX));
}

// The body as a string consumed from the front; `offset` is the position of
// its first byte in the whole body.
struct TCursor {
  std::string_view rest;
  std::size_t offset = 0;

  // Clamping n to what is left keeps offset from ever passing the end of the body.
  void Drop(std::size_t n) {
    n = std::min(n, rest.size());
    rest.remove_prefix(n);
    offset += n;
  }
  // Drops up to and including `marker`; false (nothing dropped) when absent.
  bool DropThrough(std::string_view marker) {
    std::size_t at = rest.find(marker);
    if (at == std::string_view::npos) return false;
    Drop(at + marker.size());
    return true;
  }
  // The text before the next `marker`, and drops it with the marker.
  bool TakeUntil(std::string_view marker, std::string& out) {
    std::size_t at = rest.find(marker);
    if (at == std::string_view::npos) return false;
    out.assign(rest.substr(0, at));
    Drop(at + marker.size());
    return true;
  }
};

}  // namespace

// Cuts away any client folder part at the last '\\', '/' or ':', so "C:\\docs\\a.txt" becomes
// "a.txt". Control bytes become '_', and "." or ".." become "_". A name that ends in a separator
// gives an empty string, which ParseFormData treats as the end of the form.
std::string SafeUploadName(std::string_view sent) {
  std::size_t cut = sent.find_last_of("\\/:");
  std::string_view base = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  std::string name;
  for (char c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    name += (u < 32 || u == 127) ? '_' : c;
  }
  if (name == "." || name == "..") name = "_";
  // Keep names within what file systems take (255 bytes), at a character boundary.
  if (name.size() > 200) {
    std::size_t n = 200;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  return name;
}

TFormData ParseFormData(std::string_view body) {
  TFormData form;
  // The boundary is the first line of the body, leading dashes included, and each later delimiter
  // is found by searching for that same text. A body with no CR LF, or with an empty first line,
  // gives an empty form.
  std::size_t eol = body.find("\r\n");
  if (eol == std::string_view::npos || eol == 0) return form;
  form.boundary.assign(body.substr(0, eol));
  const std::string_view boundary = form.boundary;

  TCursor s{body, 0};
  for (;;) {
    TFormField field;
    if (!s.DropThrough(kName)) break;
    if (!s.TakeUntil("\"", field.name)) break;

    // A part counts as a file only when the name's closing quote is followed by exactly two bytes
    // (normally "; ") and then filename=".
    if (s.rest.size() >= 2 + kFileName.size() && s.rest.substr(2, kFileName.size()) == kFileName) {
      TFormFile file;
      s.Drop(2 + kFileName.size());
      if (!s.TakeUntil("\"", field.value)) break;
      file.fileName = SafeUploadName(field.value);
      if (!s.DropThrough(kContentType)) break;
      // contentType keeps everything after the colon up to the blank line, leading space included,
      // e.g. " text/plain".
      if (!s.TakeUntil(kHeaderEnd, file.contentType)) break;
      if (file.fileName.empty()) break;  // an empty file input ends the form
      std::size_t at = s.rest.find(boundary);
      // The CR LF before the boundary belongs to the delimiter.
      if (at == std::string_view::npos || at < 2) break;
      // Example: rest "DATA\r\n--X" with boundary "--X" gives at = 6, so first is the offset of
      // 'D' and size is 6 - 2 = 4.
      file.first = static_cast<std::int64_t>(s.offset);
      file.size = static_cast<std::int64_t>(at - 2);
      s.Drop(at + boundary.size());
      form.files.push_back(std::move(file));
    } else {
      // A plain field expects its blank line right after the name's quote, and the four bytes are
      // skipped without being checked. Example: "--X\r\n…name=\"a\"\r\n\r\nhi\r\n--X--" gives
      // field a = "hi".
      if (s.rest.size() < kHeaderEnd.size()) break;
      s.Drop(kHeaderEnd.size());
      std::size_t at = s.rest.find(boundary);
      if (at == std::string_view::npos || at < 2) break;
      field.value.assign(s.rest.substr(0, at - 2));
      s.Drop(at + boundary.size());
    }
    // File parts land here too, with the raw sent name as value, so fields never has fewer entries
    // than files.
    form.fields.push_back(std::move(field));
    if (s.rest.find(kNextPart) == std::string_view::npos) break;
  }
  return form;
}

// The settings file is read on every call. A missing, zero or negative WebMaxUploadSize falls back
// to kDefaultMaxUpload.
std::int64_t MaxUploadSize() {
  const TSettingsFile ini = TSettingsFile::Load(store::Path({"Quorvex.ini"}));
  std::int64_t limit = ini.GetInt64("WebMaxUploadSize", kDefaultMaxUpload);
  return limit > 0 ? limit : kDefaultMaxUpload;
}

// Built once, on first use. It maps script names to members, and the indexed properties take an
// Index argument.
const TInterfaceInfo& TFileUp::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TFileUp>("IFileUp", "{1275AC8E-C308-471D-B289-B1C129465862}")
          .Method<&TFileUp::Upload>("Upload")
          .Get<&TFileUp::get_TotalBytes>("TotalBytes")
          .Get<&TFileUp::get_SpendUpload>("SpendUpload")
          .Get<&TFileUp::get_SpendDecode>("SpendDecode")
          .Get<&TFileUp::get_FieldCount>("FieldCount")
          .Get<&TFileUp::get_FieldName>("FieldName", {P("Index")})
          .Get<&TFileUp::get_FieldValue>("FieldValue", {P("Index")})
          .Get<&TFileUp::get_FileCount>("FileCount")
          .Get<&TFileUp::get_FileName>("FileName", {P("Index")})
          .Get<&TFileUp::get_FileContentType>("FileContentType", {P("Index")})
          .Get<&TFileUp::get_FileSize>("FileSize", {P("Index")})
          .Method<&TFileUp::FileSave>("FileSave", {P("Index"), P("FilePath")})
          .Method<&TFileUp::FileGetData>("FileGetData", {P("Index")})
          .Build();
  return info;
}

void TFileUp::Upload() {
  IWebRequest& request = CurrentWebHost().Request();
  auto start = std::chrono::steady_clock::now();
  const std::int64_t declared = request.ContentLength();
  // The declared length is checked before any byte is read, so an oversized upload is refused
  // without being read.
  if (declared < 0) throw EQuorvexError("上传数据的长度无效");
  if (declared > MaxUploadSize())
    throw EQuorvexError("上传的数据太大 (" + std::to_string(declared) + " 字节), 最多允许 " +
                        std::to_string(MaxUploadSize()) + " 字节");
  std::string body;
  body.reserve(static_cast<std::size_t>(declared));
  // Reads in chunks of at most 1 MiB. A request that delivers fewer bytes than declared leaves a
  // shorter body, and totalBytes_ reports what actually arrived. Any bytes in a chunk beyond what
  // was asked for are dropped.
  while (static_cast<std::int64_t>(body.size()) < declared) {
    std::int64_t want = std::min<std::int64_t>(declared - static_cast<std::int64_t>(body.size()),
                                               1 << 20);
    std::string chunk = request.BinaryRead(static_cast<std::int32_t>(want));
    if (chunk.empty()) break;  // the body ended early
    if (static_cast<std::int64_t>(chunk.size()) > want) chunk.resize(static_cast<std::size_t>(want));
    body += chunk;
  }
  spendUpload_ = MillisecondsSince(start);
  totalBytes_ = static_cast<std::int64_t>(body.size());
  start = std::chrono::steady_clock::now();
  // body_ is set before parsing and form_ right after it, so the offsets in form_ index the body
  // that is kept.
  body_ = std::move(body);
  form_ = ParseFormData(body_);
  spendDecode_ = MillisecondsSince(start);
}

// Does what Upload does, but without the request, the limit or the timings; the spend values are
// left as they were.
void TFileUp::LoadBody(std::string body) {
  body_ = std::move(body);
  totalBytes_ = static_cast<std::int64_t>(body_.size());
  form_ = ParseFormData(body_);
}

TVariant TFileUp::get_TotalBytes() const {
  // A value above INT32_MAX is returned as a double, which still holds the exact count up to 2^53.
  if (totalBytes_ <= INT32_MAX) return TVariant(static_cast<std::int32_t>(totalBytes_));
  return TVariant(static_cast<double>(totalBytes_));
}

// Unlike File, this throws on an out-of-range index.
const TFormField& TFileUp::Field(std::int32_t index) const {
  if (index < 0 || index >= get_FieldCount())
    throw EQuorvexError("List index out of bounds (" + std::to_string(index) + ")");
  return form_.fields[static_cast<std::size_t>(index)];
}

// An out-of-range index gives nullptr, so the file getters return empty text or 0 instead of
// failing.
const TFormFile* TFileUp::File(std::int32_t index) const {
  if (index < 0 || index >= get_FileCount()) return nullptr;
  return &form_.files[static_cast<std::size_t>(index)];
}

std::string TFileUp::get_FieldName(std::int32_t index) const { return Field(index).name; }
std::string TFileUp::get_FieldValue(std::int32_t index) const { return Field(index).value; }

std::string TFileUp::get_FileName(std::int32_t index) const {
  const TFormFile* f = File(index);
  return f ? f->fileName : std::string();
}

std::string TFileUp::get_FileContentType(std::int32_t index) const {
  const TFormFile* f = File(index);
  return f ? f->contentType : std::string();
}

double TFileUp::get_FileSize(std::int32_t index) const {
  const TFormFile* f = File(index);
  return f ? static_cast<double>(f->size) : 0.0;
}

std::string_view TFileUp::FileBytes(std::int32_t index) const {
  const TFormFile* f = File(index);
  if (!f) return {};
  return std::string_view(body_).substr(static_cast<std::size_t>(f->first),
                                        static_cast<std::size_t>(f->size));
}

bool TFileUp::FileSave(std::int32_t index, const std::string& filePath) {
  const TFormFile* f = File(index);
  if (!f || filePath.empty()) return false;
  std::string_view bytes = FileBytes(index);
  // A link at the target is never followed.
  int fd = -1;
  // Makes up to 499 tries, 2 ms apart (about one second), while the target is busy; any other
  // error stops at once. O_NOFOLLOW makes open fail when the last path component is a symbolic
  // link.
  for (int attempt = 0; attempt < 499; ++attempt) {
    fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                store::kFileMode);
    if (fd >= 0 || (errno != EBUSY && errno != ETXTBSY && errno != EAGAIN)) break;
    ::usleep(2000);
  }
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Success needs every byte written and a clean close. An empty file part still creates or
  // truncates the target.
  return (::close(fd) == 0) && ok;
}

}  // namespace qv

// Makes the class creatable from scripts under the name "FileUp".
QV_REGISTER_CLASS(qv::TFileUp, "FileUp");
