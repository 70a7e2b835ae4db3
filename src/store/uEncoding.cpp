#include "store/uEncoding.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

#include <memory>
#include <mutex>
#include <vector>

namespace qv {

namespace {

// One iconv descriptor per direction and thread; iconv_t is not thread-safe.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts `in`; on an invalid sequence calls `bad(inPtr, inLeft, out)`, which
  // must consume at least one byte and may append a replacement.
  template <class OnBad>
  std::string Run(std::string_view in, OnBad bad) {
    std::string out;
    out.reserve(in.size() * 3 / 2 + 8);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[4096];
    while (srcLeft > 0) {
      char* dst = buf;
      size_t dstLeft = sizeof buf;
      size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      out.append(buf, static_cast<size_t>(dst - buf));
      if (r == static_cast<size_t>(-1)) {
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (truncated sequence at the end)
        bad(src, srcLeft, out);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      }
    }
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    return out;
  }

 private:
  iconv_t cd_;
};

// The GBK converters are shared by all threads: a small pool per direction,
// each converter used by one caller at a time. Threads keep none of their own
// (an iconv descriptor for GB18030 costs tens of KB, and the service runs a
// thread per connection). The pools are never destroyed, so objects that log
// during static destruction still convert.
class TConverterPool {
 public:
  TConverterPool(const char* to, const char* from) : to_(to), from_(from) {}

  template <class F>
  std::string With(F&& run) {
    std::unique_ptr<Converter> c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!c) c = std::make_unique<Converter>(to_, from_);
    std::string out = run(*c);
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kKeep) idle_.push_back(std::move(c));
    return out;
  }

 private:
  static constexpr std::size_t kKeep = 8;  // more than the cores that convert at once
  const char* to_;
  const char* from_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Converter>> idle_;
};

template <class F>
std::string WithConverter(bool fromGb, F&& run) {
  static TConverterPool* const fromGbPool = new TConverterPool("UTF-8", "GB18030");
  static TConverterPool* const toGbPool = new TConverterPool("GB18030", "UTF-8");
  return (fromGb ? fromGbPool : toGbPool)->With(std::forward<F>(run));
}

size_t Utf8SeqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

bool IsAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SeqLen(c);
    if (len < 2 || i + len > n) return false;
    uint32_t cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  return WithConverter(true, [&](Converter& cv) {
    return cv.Run(gbk, [](char*& src, size_t& left, std::string& out) {
      // 0x80 is the euro sign in the GBK code page; anything else undecodable
      // becomes U+FFFD and is skipped byte by byte.
      if (static_cast<unsigned char>(*src) == 0x80)
        out += "\xE2\x82\xAC";
      else
        out += "\xEF\xBF\xBD";
      ++src;
      --left;
    });
  });
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  return WithConverter(false, [&](Converter& cv) {
    return cv.Run(utf8, [](char*& src, size_t& left, std::string& out) {
      out += '?';
      ++src;
      --left;
    });
  });
}

std::string AnyToUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return GbkToUtf8(bytes);
}

std::string CharsetToUtf8(std::string_view bytes, std::string_view charset) {
  if (IsAscii(bytes)) return std::string(bytes);
  std::string cs;
  for (char c : charset) cs += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  // Strip an RFC 2231 language suffix ("UTF-8*en").
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);
  if (cs.empty() || cs == "US-ASCII" || cs == "ASCII") return AnyToUtf8(bytes);
  if (cs == "UTF-8" || cs == "UTF8") {
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return GbkToUtf8(bytes);
  }
  // The Chinese charsets are all read as their superset.
  if (cs == "GB2312" || cs == "GBK" || cs == "GB18030" || cs == "CP936" || cs == "EUC-CN" ||
      cs == "X-GBK")
    return GbkToUtf8(bytes);
  Converter conv("UTF-8", cs.c_str());
  if (!conv.valid()) return AnyToUtf8(bytes);
  return conv.Run(bytes, [](char*& src, size_t& left, std::string& out) {
    out += "\xEF\xBF\xBD";
    ++src;
    --left;
  });
}

}  // namespace qv
