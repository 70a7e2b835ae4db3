/*
 * Renders a short code as a JPEG picture and writes it to the current web response. RenderJpeg
 * keeps at most four UTF-8 characters of the code and looks up a font by a fontconfig pattern,
 * falling back to a fixed font file. It measures the text to size the picture, paints the store's
 * background picture, draws the text in the chosen style and encodes the result. WriteImage sends
 * those bytes with the image/jpeg type. Interface exposes WriteImage and the font properties to
 * scripts, and the font cache is set up once per process before any drawing.
 */
#include "web/ucVerifyCode.h"

#include <gd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "automation/Registry.h"
#include "automation/WebHost.h"
#include "store/uStore.h"

namespace qv {

namespace {

// Used with fontconfig switched off when the FontName pattern cannot be measured.
constexpr const char* kFallbackFontFile = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
constexpr int kDpi = 96;
constexpr int kJpegQuality = 75;

// Lets std::unique_ptr release a gd image with gdImageDestroy, so every early throw in RenderJpeg
// frees the images made so far.
struct TImageDeleter {
  void operator()(gdImage* im) const {
    if (im) gdImageDestroy(im);
  }
};
using TImage = std::unique_ptr<gdImage, TImageDeleter>;

// std::call_once makes the setup run a single time, even when several connection threads render at
// once.
void SetupFontCache() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdFontCacheSetup();
    // Frees the font cache and the font configuration at exit.
    std::atexit([] { gdFontCacheShutdown(); });
  });
}

// Draws (or with a null image only measures) text; false when the font could
// not be used.
bool DrawText(gdImage* im, int brect[8], int color, const std::string& font, bool fontconfig,
              double points, double angle, int x, int y, const std::string& text) {
  // gdFTEX_RESOLUTION makes gd use hdpi/vdpi, so a size in points becomes pixels at 96 dpi;
  // gdFTEX_FONTCONFIG makes `font` a fontconfig pattern instead of a file path.
  gdFTStringExtra extra{};
  extra.flags = gdFTEX_RESOLUTION | (fontconfig ? gdFTEX_FONTCONFIG : 0);
  extra.hdpi = kDpi;
  extra.vdpi = kDpi;
  // brect receives the text's corners relative to the pen point (x, y) on the baseline: [0,1]
  // lower left, [2,3] lower right, [4,5] upper right, [6,7] upper left, with y growing downward.
  // gd returns an error message or null.
  char* err = gdImageStringFTEx(im, brect, color, const_cast<char*>(font.c_str()), points, angle,
                                x, y, const_cast<char*>(text.c_str()), &extra);
  return err == nullptr;
}

}  // namespace

// Counts characters by UTF-8 lead bytes. Example: "A", 0xC3 0xA9, "B" with count 2: 'A' takes one
// byte; 0xC3 >> 5 is 6, so that character is two bytes; the result is the first three bytes. A
// stray continuation byte counts as one character, and a lead byte cut short by a non-continuation
// byte ends its character early.
std::string FirstCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len &&
           (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80)
      ++j;
    i = j;
  }
  return text.substr(0, i);
}

// Built once on first use; maps the script-visible names onto the members. The header names the
// interface that scripts see.
const TInterfaceInfo& TVerifyCode::Interface() const {
  static const TInterfaceInfo info =
      TInterfaceBuilder<TVerifyCode>("IVerifyCode", "{15D23696-04EA-44F9-AC02-40F50A15297B}")
          .Method<&TVerifyCode::WriteImage>("WriteImage", {P("str")})
          .Property<&TVerifyCode::get_FontName, &TVerifyCode::put_FontName>("FontName")
          .Property<&TVerifyCode::get_FontSize, &TVerifyCode::put_FontSize>("FontSize")
          .Property<&TVerifyCode::get_FontColor, &TVerifyCode::put_FontColor>("FontColor")
          .Property<&TVerifyCode::get_FontBold, &TVerifyCode::put_FontBold>("FontBold")
          .Property<&TVerifyCode::get_FontItalic, &TVerifyCode::put_FontItalic>("FontItalic")
          .Property<&TVerifyCode::get_FontUnderLine, &TVerifyCode::put_FontUnderLine>(
              "FontUnderLine")
          .Property<&TVerifyCode::get_FontStrikeOut, &TVerifyCode::put_FontStrikeOut>(
              "FontStrikeOut")
          .Build();
  return info;
}

std::string TVerifyCode::RenderJpeg(const std::string& str) const {
  // Anything beyond four characters is silently dropped; an empty or absent code gives empty bytes
  // and no picture.
  const std::string text = FirstCharacters(str, 4);
  if (text.empty()) return {};
  SetupFontCache();

  std::string pattern = fontName_;
  if (bold_) pattern += ":bold";
  if (italic_) pattern += ":italic";
  std::string font = pattern;
  bool fontconfig = true;
  // Keeps the point size between 1 and 200; 0 or a negative FontSize draws at 1 point.
  const double points = std::clamp(fontSize_, 1, 200);

  // Measure the text, and the line's full height from a reference string.
  int box[8], line[8];
  // A null image only measures, so a font failure is found before any picture is made. The
  // fallback is the fixed file, with fontconfig off and the style switches ignored.
  if (!DrawText(nullptr, box, 0, font, fontconfig, points, 0, 0, 0, text)) {
    font = kFallbackFontFile;
    fontconfig = false;
    if (!DrawText(nullptr, box, 0, font, fontconfig, points, 0, 0, 0, text))
      throw EQuorvexError("无法使用字体 " + fontName_);
  }
  DrawText(nullptr, line, 0, font, fontconfig, points, 0, 0, 0, "Hgjy国");
  // Taking the higher top and the lower bottom of both boxes makes the height independent of which
  // glyphs the code has. Example: top -17, bottom 5 gives a height of 24 and a baseline of 18.
  const int top = std::min(box[7], line[7]);
  const int bottom = std::max(box[1], line[1]);
  const int extra = bold_ ? 1 : 0;
  // Two pixels of margin, plus one more for the second, shifted bold pass. Example: box[0] 0 and
  // box[2] 40 give a width of 42, or 43 when bold.
  const int width = std::max(1, box[2] - box[0] + 2 + extra);
  const int height = std::max(1, bottom - top + 2);

  const std::string bmp = store::ReadFile(store::Path({"VerifyCodeBG.bmp"}));
  TImage bg(bmp.empty() ? nullptr
                        : gdImageCreateFromBmpPtr(static_cast<int>(bmp.size()),
                                                  const_cast<char*>(bmp.data())));
  if (!bg) throw EQuorvexError("无法载入背景图片 VerifyCodeBG.bmp");

  TImage im(gdImageCreateTrueColor(width, height));
  if (!im) throw EQuorvexError("无法创建图片");
  gdImageFilledRectangle(im.get(), 0, 0, width - 1, height - 1,
                         gdTrueColor(255, 255, 255));
  // The background is copied at its own size into the white canvas; where it is smaller than the
  // text box, white shows.
  gdImageCopy(im.get(), bg.get(), 0, 0, 0, 0, gdImageSX(bg.get()), gdImageSY(bg.get()));

  const int c = fontColor_;
  // Example: 0x00336699 gives red 0x99, green 0x66 and blue 0x33.
  const int color = gdTrueColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  const int x = 1 - box[0];
  const int baseline = 1 - top;
  int drawn[8];
  DrawText(im.get(), drawn, color, font, fontconfig, points, 0, x, baseline, text);
  if (bold_) DrawText(im.get(), drawn, color, font, fontconfig, points, 0, x + 1, baseline, text);
  // The line thickness follows the font's pixel size divided by 14. Example: 18 points gives
  // 18*96/72/14 = 1.7, truncated to 1; 42 points gives 4.
  const int thick = std::max(1, static_cast<int>(points * kDpi / 72 / 14));
  gdImageSetThickness(im.get(), thick);
  if (underline_) {
    // Kept inside the picture, even when the baseline is near the bottom edge.
    int y = std::min(height - 1, baseline + thick + 1);
    gdImageLine(im.get(), 0, y, width - 1, y, color);
  }
  if (strikeOut_) {
    // Example: with top -17 and baseline 18, y is 18 - 35/3 = 7.
    int y = baseline - (baseline - top) / 3;
    gdImageLine(im.get(), 0, y, width - 1, y, color);
  }

  int size = 0;
  // gd allocates the encoded bytes; they are copied out and released with gdFree.
  void* jpeg = gdImageJpegPtr(im.get(), &size, kJpegQuality);
  if (!jpeg) throw EQuorvexError("无法生成 JPEG 图片");
  std::string out(static_cast<const char*>(jpeg), static_cast<std::size_t>(size));
  gdFree(jpeg);
  return out;
}

// An empty code writes nothing at all. The picture is rendered before the content type is set, so
// a throw leaves the response untouched.
void TVerifyCode::WriteImage(const std::string& str) {
  if (str.empty()) return;
  IWebResponse& response = CurrentWebHost().Response();
  std::string jpeg = RenderJpeg(str);
  response.SetContentType("image/jpeg");
  response.BinaryWrite(jpeg);
}

}  // namespace qv

// Registers the class under the name VerifyCode, which pages pass to CreateObject.
QV_REGISTER_CLASS(qv::TVerifyCode, "VerifyCode");
