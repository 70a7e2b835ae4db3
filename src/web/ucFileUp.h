// The automation class FileUp (interface IFileUp): reads the body of a
// multipart/form-data POST from the current web request, splits it into form
// fields and uploaded files, and saves a file where the page says.
//
// The parser walks the body the way browsers lay parts out (a
// Content-Disposition line with name and, for files, filename, a Content-Type
// line for files, a blank line, the data, CR LF, the boundary line). It never
// reads outside the body: a marker it does not find ends parsing and keeps the
// fields and files listed so far. Positions and sizes are 64-bit.
//
// Limits: a body whose declared size is above the store setting
// WebMaxUploadSize (Quorvex.ini, bytes; default kDefaultMaxUpload) is refused
// before any byte of it is read.
//
// Sent file names are reduced to a safe base name: everything up to the last
// "\", "/" or ":" goes, control characters become "_", and "." or ".." becomes
// "_". Names and values are kept as the bytes the browser sent (UTF-8 for the
// site's pages).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "automation/Automation.h"

namespace qv {

inline constexpr std::int64_t kDefaultMaxUpload = 64LL * 1024 * 1024;

struct TFormField {
  std::string name;
  std::string value;  // for a file field: the file name as sent
};

struct TFormFile {
  std::string fileName;     // safe base name
  std::string contentType;  // as it followed "Content-Type:", not trimmed
  std::int64_t first = 0;   // first byte of the data in the body (0-based)
  std::int64_t size = 0;    // byte count of the data
};

struct TFormData {
  std::string boundary;  // the first line of the body, without CR LF
  std::vector<TFormField> fields;
  std::vector<TFormFile> files;
};

// Splits a multipart/form-data body; never fails, never reads outside `body`.
TFormData ParseFormData(std::string_view body);

// The safe base name of a sent file name ("C:\docs\a.txt" -> "a.txt"); empty
// when the sent name has no name part.
std::string SafeUploadName(std::string_view sent);

// The upload limit from the store settings.
std::int64_t MaxUploadSize();

class TFileUp : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  void Upload();
  TVariant get_TotalBytes() const;  // an integer, a double above 2^31-1
  std::int32_t get_SpendUpload() const { return spendUpload_; }
  std::int32_t get_SpendDecode() const { return spendDecode_; }
  std::int32_t get_FieldCount() const { return static_cast<std::int32_t>(form_.fields.size()); }
  std::string get_FieldName(std::int32_t index) const;
  std::string get_FieldValue(std::int32_t index) const;
  std::int32_t get_FileCount() const { return static_cast<std::int32_t>(form_.files.size()); }
  std::string get_FileName(std::int32_t index) const;
  std::string get_FileContentType(std::int32_t index) const;
  double get_FileSize(std::int32_t index) const;
  bool FileSave(std::int32_t index, const std::string& filePath);
  TVariant FileGetData(std::int32_t) { return {}; }

  // For the host and tests: parses a body already in memory.
  void LoadBody(std::string body);
  const TFormData& form() const { return form_; }
  // The bytes of a file; empty for an index outside the list.
  std::string_view FileBytes(std::int32_t index) const;

 private:
  const TFormField& Field(std::int32_t index) const;
  const TFormFile* File(std::int32_t index) const;

  std::string body_;
  TFormData form_;
  std::int64_t totalBytes_ = 0;
  std::int32_t spendUpload_ = 0;
  std::int32_t spendDecode_ = 0;
};

}  // namespace qv
