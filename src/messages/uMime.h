// The MIME layer of the message objects: parsing, the part tree, decoded
// bodies, the header lists and writing a message back out.
//
// Parsing is done by GMime (kept out of this header); the write-out is our
// own: standard fields in their fixed order, then the extra header lines, then
// the MIME headers, every line ending in CR LF. Headers nobody changed keep
// their raw folding, and a body whose part tree was not changed is written
// back byte for byte.
//
// A TMimeMessage is a handle: copies share one parsed message. A TPart keeps
// the parsed message (and its own part, even after it was removed from the
// tree) alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mime {

struct TDoc;  // the parsed message (GMime objects)

class TPart {
 public:
  TPart() = default;
  explicit operator bool() const { return static_cast<bool>(obj_); }

  // Content type split in two ("text", "plain"); lower case as written.
  std::string MediaType() const;
  std::string SubType() const;
  std::string Charset() const;
  // The disposition type ("attachment", "inline"); empty when none.
  std::string Disposition() const;
  // The disposition's filename= and the content type's name= (RFC 2231 and
  // encoded words decoded to UTF-8); empty when absent.
  std::string FileName() const;
  std::string NameParam() const;
  // Without the angle brackets.
  std::string ContentId() const;

  bool IsMultipart() const;
  std::vector<TPart> Children() const;
  // Removes a direct child; the body of the message is then written from the
  // part tree instead of the original bytes.
  void RemoveChild(const TPart& child) const;

  // The body with its transfer encoding undone.
  std::string DecodedBytes() const;
  // The same written to an open descriptor in pieces; false on a write error.
  bool WriteDecodedTo(int fd) const;
  // The body as UTF-8 text (declared charset, else UTF-8 when valid, else
  // GB18030), every line ending CR LF.
  std::string DecodedText() const;

  // Disposition "attachment" (any case), a name= or filename= parameter, or a
  // Content-ID.
  bool IsAttachment() const;

  bool SamePart(const TPart& other) const { return obj_ == other.obj_; }

  // ---- Building (on a multipart part made by TMimeMessage::SetMultipartBody)
  // Appends a text/<subtype> part holding UTF-8 text (charset declared when
  // the text is not plain ASCII), base64 encoded.
  TPart AddTextPart(std::string_view subtype, std::string_view text) const;
  // Appends an attachment part: disposition "attachment" with the file name
  // (also the content type's name=), the media type from the file name's
  // extension (application/octet-stream for others), the transfer encoding
  // the library finds best for the bytes.
  TPart AddAttachment(std::string_view fileName, std::string_view bytes) const;

 private:
  friend class TMimeMessage;
  friend struct TDoc;
  TPart(std::shared_ptr<TDoc> doc, std::shared_ptr<void> obj)
      : doc_(std::move(doc)), obj_(std::move(obj)) {}
  std::shared_ptr<TDoc> doc_;
  std::shared_ptr<void> obj_;  // GMimeObject*, one reference held
};

class TMimeMessage {
 public:
  // An empty message (no headers, no body).
  TMimeMessage();

  // Parses the bytes (a whole message). False when they hold no message; the
  // object then stays an empty message.
  bool Parse(std::string_view bytes);
  // Parses the message in a file without taking it into memory: the parts'
  // contents are read from the file when needed (it stays open while this
  // object or a part of it lives). False when the file cannot be opened or
  // holds no message.
  // `offset` bytes at the start of the file are not part of the message.
  bool ParseFile(const std::string& path, std::int64_t offset = 0);

  // The first header of that name (any case), in the message's header list
  // and then the top part's (where the Content-* headers live): unfolded,
  // encoded words decoded, trimmed. Empty when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Removes the first header of that name (same search); false when none.
  bool DeleteHeader(std::string_view name);
  // Replaces the first header of that name or appends one; the value is
  // encoded as needed. An empty value removes the header.
  void SetHeader(std::string_view name, std::string_view value);

  // An address header (To, Cc) split by the RFC 5322 parser, one entry per
  // address, display names decoded.
  std::vector<std::string> AddressList(std::string_view name) const;
  // Replaces the header with the addresses found in the entries.
  void SetAddressList(std::string_view name, const std::vector<std::string>& entries);

  // The extra header lines: every header that is neither a standard field nor
  // a MIME header, in stored order, each as "Name: value".
  std::vector<std::string> ExtraLines() const;

  // The top-level part; null for an empty message.
  TPart Top() const;

  // ---- Building a new message (the header fields are set with SetHeader and
  // SetAddressList) ------------------------------------------------------------
  // Makes the top-level part one text/plain part holding the UTF-8 text, with
  // the transfer encoding the library finds best for it.
  void SetTextBody(std::string_view text);
  // Makes the top-level part an empty multipart/<subtype> with a fresh
  // boundary and the given preamble (none when empty); returns it for adding
  // the parts.
  TPart SetMultipartBody(std::string_view subtype, std::string_view preamble = {});

  // The message as text, CR LF line ends.
  std::string Write() const;

 private:
  std::shared_ptr<TDoc> doc_;
};

// Normalises line ends to CR LF (bare CR and bare LF become CR LF).
std::string ToCrLf(std::string_view text);

// The media type of a file by its extension ("image/jpeg" for "a.JPG");
// "application/octet-stream" for extensions outside the table.
std::string MediaTypeForFileName(std::string_view fileName);

}  // namespace qv::mime
