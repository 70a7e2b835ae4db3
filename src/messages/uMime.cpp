#include "messages/uMime.h"

#include <gmime/gmime.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "store/uEncoding.h"
#include "store/uFunction.h"
#include "store/uStore.h"
#include "store/uText.h"

namespace qv::mime {

namespace {

// ---- Library set-up ----------------------------------------------------------

struct TLibrary {
  GMimeParserOptions* parse = nullptr;
  GMimeFormatOptions* format = nullptr;
};

const TLibrary& Library() {
  static TLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    lib.parse = g_mime_parser_options_new();
    // Undeclared 8-bit text in headers and parameters: UTF-8 when valid, else GBK.
    const char* fallback[] = {"UTF-8", "GB18030", nullptr};
    g_mime_parser_options_set_fallback_charsets(lib.parse, fallback);
    lib.format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(lib.format, GMIME_NEWLINE_FORMAT_DOS);
  });
  return lib;
}

struct TGFree {
  void operator()(char* p) const { g_free(p); }
};
using TGString = std::unique_ptr<char, TGFree>;

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// The bytes a memory stream holds.
std::string StreamBytes(GMimeStream* stream) {
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!bytes || bytes->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Bare LF becomes CR LF; everything else stays as it is.
std::string FixBareLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// RFC 5322 unfolding: the line breaks of a raw value go, the white space stays.
std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// A header value as text: unfolded, encoded words decoded, trimmed.
std::string ValueText(const char* raw) {
  std::string value = Trim(Unfold(Str(raw)));
  try {
    return Trim(DecodeMimeWords(value));
  } catch (const std::runtime_error&) {
    return AnyToUtf8(value);
  }
}

constexpr std::string_view kStandardFields[] = {
    "Return-Path", "Received",    "Path",       "Newsgroups", "Message-ID",
    "Disposition-Notification-To", "Reply-To",  "From",       "To",
    "Subject",     "Date",        "Organization", "CC",       "BCC",
    "In-Reply-To", "References",  "Sender",     "Keywords",   "Control",
    "Followup-To"};

bool IsStandardField(std::string_view name) {
  for (std::string_view f : kStandardFields)
    if (SameText(f, name)) return true;
  return false;
}

bool IsMimeHeader(std::string_view name) {
  return SameText(name, "MIME-Version") || StartsWithNoCase(name, "Content-");
}

GMimeHeaderList* MessageHeaders(GMimeMessage* msg) {
  return g_mime_object_get_header_list(GMIME_OBJECT(msg));
}

GMimeHeaderList* TopHeaders(GMimeMessage* msg) {
  GMimeObject* top = g_mime_message_get_mime_part(msg);
  return top ? g_mime_object_get_header_list(top) : nullptr;
}

// Index of the first header of that name in a list; -1 when none.
int FindHeader(GMimeHeaderList* list, std::string_view name) {
  if (!list) return -1;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (SameText(Str(g_mime_header_get_name(h)), name)) return i;
  }
  return -1;
}

GMimeHeader* FirstHeader(GMimeMessage* msg, std::string_view name) {
  for (GMimeHeaderList* list : {MessageHeaders(msg), TopHeaders(msg)}) {
    int i = FindHeader(list, name);
    if (i >= 0) return g_mime_header_list_get_header_at(list, i);
  }
  return nullptr;
}

// One header line as written: raw name, colon, raw value with its folding,
// CR LF line ends.
void WriteHeader(std::string& out, GMimeHeader* h) {
  std::string line = Str(g_mime_header_get_raw_name(h));
  if (line.empty()) line = Str(g_mime_header_get_name(h));
  // A field name is printable ASCII without a colon (RFC 5322). A damaged
  // line the parser kept without one (" :x", leading white space) cannot be
  // written back as a field: it would fold into the line before it.
  const std::string name = Trim(line);
  if (name.empty() || line[0] == ' ' || line[0] == '\t' || std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127 || c == ':';
      }))
    return;
  line += ':';
  line += Str(g_mime_header_get_raw_value(h));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  out += FixBareLf(line);
  out += "\r\n";
}

GMimeObject* Obj(const std::shared_ptr<void>& p) { return static_cast<GMimeObject*>(p.get()); }

}  // namespace

struct TDoc {
  GMimeMessage* msg = nullptr;
  std::string rawBody;       // the body as parsed, for an unchanged part tree
  int rawBodyFd = -1;        // or: the body is in this file (owned by rawBodyStream)
  GMimeStream* rawBodyStream = nullptr;  //   from rawBodyOffset on
  std::int64_t rawBodyOffset = 0;
  bool bodyChanged = false;  // the part tree was changed: write it out instead

  TDoc() {
    Library();
    msg = g_mime_message_new(FALSE);
  }
  explicit TDoc(GMimeMessage* parsed) : msg(parsed) {}
  ~TDoc() {
    if (msg) g_object_unref(msg);
    if (rawBodyStream) g_object_unref(rawBodyStream);
  }
  TDoc(const TDoc&) = delete;
  TDoc& operator=(const TDoc&) = delete;

  static TPart MakePart(const std::shared_ptr<TDoc>& doc, GMimeObject* obj) {
    if (!obj) return {};
    g_object_ref(obj);
    return TPart(doc, std::shared_ptr<void>(obj, [](void* p) { g_object_unref(p); }));
  }
};

std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- TPart -----------------------------------------------------------------------

std::string TPart::MediaType() const {
  if (!obj_) return {};
  GMimeContentType* ct = g_mime_object_get_content_type(Obj(obj_));
  return ct ? Str(g_mime_content_type_get_media_type(ct)) : std::string();
}

std::string TPart::SubType() const {
  if (!obj_) return {};
  GMimeContentType* ct = g_mime_object_get_content_type(Obj(obj_));
  return ct ? Str(g_mime_content_type_get_media_subtype(ct)) : std::string();
}

std::string TPart::Charset() const {
  if (!obj_) return {};
  return Str(g_mime_object_get_content_type_parameter(Obj(obj_), "charset"));
}

std::string TPart::Disposition() const {
  return obj_ ? Str(g_mime_object_get_disposition(Obj(obj_))) : std::string();
}

std::string TPart::FileName() const {
  if (!obj_) return {};
  return AnyToUtf8(Str(g_mime_object_get_content_disposition_parameter(Obj(obj_), "filename")));
}

std::string TPart::NameParam() const {
  if (!obj_) return {};
  return AnyToUtf8(Str(g_mime_object_get_content_type_parameter(Obj(obj_), "name")));
}

std::string TPart::ContentId() const {
  return obj_ ? Str(g_mime_object_get_content_id(Obj(obj_))) : std::string();
}

bool TPart::IsMultipart() const { return obj_ && GMIME_IS_MULTIPART(Obj(obj_)); }

std::vector<TPart> TPart::Children() const {
  std::vector<TPart> out;
  if (!IsMultipart()) return out;
  GMimeMultipart* mp = GMIME_MULTIPART(Obj(obj_));
  int n = g_mime_multipart_get_count(mp);
  for (int i = 0; i < n; ++i) out.push_back(TDoc::MakePart(doc_, g_mime_multipart_get_part(mp, i)));
  return out;
}

void TPart::RemoveChild(const TPart& child) const {
  if (!IsMultipart() || !child.obj_) return;
  if (g_mime_multipart_remove(GMIME_MULTIPART(Obj(obj_)), Obj(child.obj_))) doc_->bodyChanged = true;
}

std::string TPart::DecodedBytes() const {
  if (!obj_) return {};
  GMimeObject* o = Obj(obj_);
  GMimeStream* stream = g_mime_stream_mem_new();
  if (GMIME_IS_PART(o)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o)))
      g_mime_data_wrapper_write_to_stream(content, stream);
  } else if (GMIME_IS_MESSAGE_PART(o)) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o)))
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream);
  }
  std::string bytes = StreamBytes(stream);
  g_object_unref(stream);
  return bytes;
}

bool TPart::WriteDecodedTo(int fd) const {
  if (!obj_) return true;
  GMimeObject* o = Obj(obj_);
  GMimeStream* stream = g_mime_stream_fs_new(fd);
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(stream), FALSE);
  gint64 written = 0;
  if (GMIME_IS_PART(o)) {
    if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(o)))
      written = g_mime_data_wrapper_write_to_stream(content, stream);
  } else if (GMIME_IS_MESSAGE_PART(o)) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o)))
      written = g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream);
  }
  const bool ok = written >= 0 && g_mime_stream_flush(stream) == 0;
  g_object_unref(stream);
  return ok;
}

std::string TPart::DecodedText() const {
  return ToCrLf(CharsetToUtf8(DecodedBytes(), Charset()));
}

bool TPart::IsAttachment() const {
  if (!obj_) return false;
  return SameText(Disposition(), "attachment") || !NameParam().empty() || !FileName().empty() ||
         !ContentId().empty();
}

namespace {

// A memory stream holding a copy of the bytes (the caller unrefs it).
GMimeStream* StreamOf(std::string_view bytes) {
  GMimeStream* stream = g_mime_stream_mem_new();
  if (!bytes.empty()) g_mime_stream_write(stream, bytes.data(), bytes.size());
  g_mime_stream_reset(stream);
  return stream;
}

// Puts the (decoded) bytes into a leaf part.
void SetContent(GMimePart* part, std::string_view bytes) {
  GMimeStream* stream = StreamOf(bytes);
  GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, content);
  g_object_unref(content);
  g_object_unref(stream);
}

GMimeTextPart* NewTextPart(std::string_view subtype, std::string_view text) {
  std::string sub(subtype);
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(sub.c_str());
  SetContent(GMIME_PART(part), text);
  if (!IsAscii(text)) g_mime_text_part_set_charset(part, "utf-8");
  return part;
}

struct TExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr TExtensionType kExtensionTypes[] = {
    {"txt", "text/plain"},         {"text", "text/plain"},      {"log", "text/plain"},
    {"htm", "text/html"},          {"html", "text/html"},       {"css", "text/css"},
    {"xml", "text/xml"},           {"csv", "text/csv"},         {"rtf", "application/rtf"},
    {"gif", "image/gif"},          {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},         {"png", "image/png"},        {"bmp", "image/bmp"},
    {"tif", "image/tiff"},         {"tiff", "image/tiff"},      {"ico", "image/x-icon"},
    {"wav", "audio/x-wav"},        {"mp3", "audio/mpeg"},       {"mid", "audio/midi"},
    {"midi", "audio/midi"},        {"au", "audio/basic"},       {"avi", "video/x-msvideo"},
    {"mpg", "video/mpeg"},         {"mpeg", "video/mpeg"},      {"mov", "video/quicktime"},
    {"pdf", "application/pdf"},    {"zip", "application/zip"},  {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},  {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"}, {"ppt", "application/vnd.ms-powerpoint"},
    {"js", "application/x-javascript"},  {"eml", "message/rfc822"},
};

}  // namespace

std::string MediaTypeForFileName(std::string_view fileName) {
  std::size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = fileName.substr(dot + 1);
    for (const TExtensionType& e : kExtensionTypes)
      if (SameText(e.extension, ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

TPart TPart::AddTextPart(std::string_view subtype, std::string_view text) const {
  if (!IsMultipart()) throw std::logic_error("AddTextPart: not a multipart part");
  GMimeTextPart* part = NewTextPart(subtype, text);
  g_mime_part_set_content_encoding(GMIME_PART(part), GMIME_CONTENT_ENCODING_BASE64);
  g_mime_multipart_add(GMIME_MULTIPART(Obj(obj_)), GMIME_OBJECT(part));
  doc_->bodyChanged = true;
  TPart added = TDoc::MakePart(doc_, GMIME_OBJECT(part));
  g_object_unref(part);
  return added;
}

TPart TPart::AddAttachment(std::string_view fileName, std::string_view bytes) const {
  if (!IsMultipart()) throw std::logic_error("AddAttachment: not a multipart part");
  std::string type = MediaTypeForFileName(fileName);
  std::size_t slash = type.find('/');
  std::string media = type.substr(0, slash), sub = type.substr(slash + 1);
  GMimePart* part = g_mime_part_new_with_type(media.c_str(), sub.c_str());
  SetContent(part, bytes);
  g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
  std::string name(fileName);
  g_mime_part_set_filename(part, name.c_str());
  g_mime_part_set_content_encoding(
      part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_multipart_add(GMIME_MULTIPART(Obj(obj_)), GMIME_OBJECT(part));
  doc_->bodyChanged = true;
  TPart added = TDoc::MakePart(doc_, GMIME_OBJECT(part));
  g_object_unref(part);
  return added;
}

// ---- TMimeMessage ----------------------------------------------------------------

TMimeMessage::TMimeMessage() : doc_(std::make_shared<TDoc>()) {}

bool TMimeMessage::Parse(std::string_view bytes) {
  const TLibrary& lib = Library();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_persist_stream(parser, FALSE);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, lib.parse);
  gint64 headersEnd = g_mime_parser_get_headers_end(parser);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!msg) return false;

  auto doc = std::make_shared<TDoc>(msg);
  if (headersEnd >= 0 && static_cast<std::size_t>(headersEnd) <= bytes.size()) {
    std::size_t pos = static_cast<std::size_t>(headersEnd);
    if (bytes.substr(pos, 2) == "\r\n")
      pos += 2;
    else if (bytes.substr(pos, 1) == "\n")
      pos += 1;
    doc->rawBody = std::string(bytes.substr(pos));
  } else {
    doc->bodyChanged = true;
  }
  doc_ = std::move(doc);
  return true;
}

bool TMimeMessage::ParseFile(const std::string& path, std::int64_t offset) {
  const TLibrary& lib = Library();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    ::close(fd);
    return false;
  }
  // Stream positions are file offsets: the message starts at `offset`.
  GMimeStream* stream = offset > 0 ? g_mime_stream_fs_new_with_bounds(fd, offset, -1)
                                   : g_mime_stream_fs_new(fd);  // owns the descriptor
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_persist_stream(parser, TRUE);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, lib.parse);
  gint64 headersEnd = g_mime_parser_get_headers_end(parser);
  g_object_unref(parser);
  if (!msg) {
    g_object_unref(stream);
    return false;
  }
  auto doc = std::make_shared<TDoc>(msg);
  if (headersEnd >= 0) {
    char two[2];
    const ssize_t n = ::pread(fd, two, 2, static_cast<off_t>(headersEnd));
    std::int64_t pos = headersEnd;
    if (n >= 2 && two[0] == '\r' && two[1] == '\n')
      pos += 2;
    else if (n >= 1 && two[0] == '\n')
      pos += 1;
    doc->rawBodyFd = fd;
    doc->rawBodyStream = stream;
    g_object_ref(stream);
    doc->rawBodyOffset = pos;
  } else {
    doc->bodyChanged = true;
  }
  g_object_unref(stream);  // the parts keep their references to it
  doc_ = std::move(doc);
  return true;
}

std::string TMimeMessage::Header(std::string_view name) const {
  GMimeHeader* h = FirstHeader(doc_->msg, name);
  return h ? ValueText(g_mime_header_get_raw_value(h)) : std::string();
}

bool TMimeMessage::HasHeader(std::string_view name) const {
  return FirstHeader(doc_->msg, name) != nullptr;
}

bool TMimeMessage::DeleteHeader(std::string_view name) {
  for (GMimeHeaderList* list : {MessageHeaders(doc_->msg), TopHeaders(doc_->msg)}) {
    int i = FindHeader(list, name);
    if (i >= 0) {
      g_mime_header_list_remove_at(list, i);
      return true;
    }
  }
  return false;
}

void TMimeMessage::SetHeader(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  GMimeObject* target = GMIME_OBJECT(doc_->msg);
  if (IsMimeHeader(n) && g_mime_message_get_mime_part(doc_->msg))
    target = g_mime_message_get_mime_part(doc_->msg);
  if (v.empty()) {
    while (g_mime_object_remove_header(target, n.c_str())) {
    }
    return;
  }
  g_mime_object_set_header(target, n.c_str(), v.c_str(), "utf-8");
}

std::vector<std::string> TMimeMessage::AddressList(std::string_view name) const {
  std::vector<std::string> out;
  int i = FindHeader(MessageHeaders(doc_->msg), name);
  if (i < 0) return out;
  GMimeHeader* h = g_mime_header_list_get_header_at(MessageHeaders(doc_->msg), i);
  std::string raw = Unfold(Str(g_mime_header_get_raw_value(h)));
  InternetAddressList* list = internet_address_list_parse(Library().parse, raw.c_str());
  if (!list) return out;
  int n = internet_address_list_length(list);
  for (int k = 0; k < n; ++k) {
    TGString s(internet_address_to_string(internet_address_list_get_address(list, k), nullptr, FALSE));
    std::string text = Trim(AnyToUtf8(Str(s.get())));
    if (!text.empty()) out.push_back(std::move(text));
  }
  g_object_unref(list);
  return out;
}

void TMimeMessage::SetAddressList(std::string_view name, const std::vector<std::string>& entries) {
  InternetAddressList* list = internet_address_list_new();
  for (const std::string& entry : entries) {
    std::string e = Trim(entry);
    if (e.empty()) continue;
    if (InternetAddressList* parsed = internet_address_list_parse(Library().parse, e.c_str())) {
      internet_address_list_append(list, parsed);
      g_object_unref(parsed);
    }
  }
  std::string text;
  if (internet_address_list_length(list) > 0) {
    TGString s(internet_address_list_to_string(list, nullptr, FALSE));
    text = Str(s.get());
  }
  g_object_unref(list);
  SetHeader(name, text);
}

std::vector<std::string> TMimeMessage::ExtraLines() const {
  std::vector<std::string> out;
  GMimeHeaderList* list = MessageHeaders(doc_->msg);
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    std::string name = Str(g_mime_header_get_name(h));
    if (IsStandardField(name) || IsMimeHeader(name)) continue;
    out.push_back(name + ": " + ValueText(g_mime_header_get_raw_value(h)));
  }
  return out;
}

TPart TMimeMessage::Top() const {
  return TDoc::MakePart(doc_, g_mime_message_get_mime_part(doc_->msg));
}

void TMimeMessage::SetTextBody(std::string_view text) {
  GMimeTextPart* part = NewTextPart("plain", text);
  g_mime_part_set_content_encoding(
      GMIME_PART(part),
      g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_message_set_mime_part(doc_->msg, GMIME_OBJECT(part));
  g_object_unref(part);
  doc_->rawBody.clear();
  doc_->bodyChanged = true;
}

TPart TMimeMessage::SetMultipartBody(std::string_view subtype, std::string_view preamble) {
  std::string sub(subtype);
  GMimeMultipart* mp = g_mime_multipart_new_with_subtype(sub.c_str());
  // The boundary must be in the header before the header is written.
  g_mime_multipart_set_boundary(mp, nullptr);
  if (!preamble.empty()) {
    std::string text(preamble);
    g_mime_multipart_set_prologue(mp, text.c_str());
  }
  g_mime_message_set_mime_part(doc_->msg, GMIME_OBJECT(mp));
  doc_->rawBody.clear();
  doc_->bodyChanged = true;
  TPart top = TDoc::MakePart(doc_, GMIME_OBJECT(mp));
  g_object_unref(mp);
  return top;
}

std::string TMimeMessage::Write() const {
  GMimeHeaderList* list = MessageHeaders(doc_->msg);
  int n = g_mime_header_list_get_count(list);
  auto nameAt = [&](int i) { return Str(g_mime_header_get_name(g_mime_header_list_get_header_at(list, i))); };
  std::string out;
  for (std::string_view field : kStandardFields)
    for (int i = 0; i < n; ++i)
      if (SameText(nameAt(i), field)) WriteHeader(out, g_mime_header_list_get_header_at(list, i));
  for (int i = 0; i < n; ++i) {
    std::string name = nameAt(i);
    if (!IsStandardField(name) && !IsMimeHeader(name))
      WriteHeader(out, g_mime_header_list_get_header_at(list, i));
  }
  int version = FindHeader(list, "MIME-Version");
  if (version >= 0)
    WriteHeader(out, g_mime_header_list_get_header_at(list, version));
  else
    out += "MIME-Version: 1.0\r\n";
  for (int i = 0; i < n; ++i) {
    std::string name = nameAt(i);
    if (IsMimeHeader(name) && !SameText(name, "MIME-Version"))
      WriteHeader(out, g_mime_header_list_get_header_at(list, i));
  }
  GMimeObject* top = g_mime_message_get_mime_part(doc_->msg);
  if (GMimeHeaderList* topList = TopHeaders(doc_->msg)) {
    int m = g_mime_header_list_get_count(topList);
    for (int i = 0; i < m; ++i) WriteHeader(out, g_mime_header_list_get_header_at(topList, i));
  }
  out += "\r\n";
  if (!doc_->bodyChanged && doc_->rawBodyFd >= 0) {
    struct stat st {};
    std::string body;
    if (::fstat(doc_->rawBodyFd, &st) == 0 && st.st_size > doc_->rawBodyOffset &&
        !store::ReadAt(doc_->rawBodyFd, doc_->rawBodyOffset,
                       static_cast<std::size_t>(st.st_size - doc_->rawBodyOffset), body))
      body.clear();
    out += FixBareLf(body);
  } else if (!doc_->bodyChanged) {
    out += FixBareLf(doc_->rawBody);
  } else if (top) {
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_object_write_content_to_stream(top, Library().format, stream);
    out += FixBareLf(StreamBytes(stream));
    g_object_unref(stream);
  }
  return out;
}

}  // namespace qv::mime
