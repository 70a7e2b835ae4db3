// libFuzzer target: the multipart/form-data parser on any body. Checks that
// every listed file lies inside the body and that names are safe base names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/ucFileUp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  qv::TFormData form = qv::ParseFormData(body);
  for (const qv::TFormFile& f : form.files) {
    if (f.first < 0 || f.size < 0 || static_cast<std::size_t>(f.first + f.size) > size) std::abort();
    if (f.fileName.empty() || f.fileName == "." || f.fileName == ".." ||
        f.fileName.find_first_of("/\\:") != std::string::npos)
      std::abort();
  }
  if (form.files.size() > form.fields.size()) std::abort();
  return 0;
}
