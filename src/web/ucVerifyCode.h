// The automation class VerifyCode (interface IVerifyCode): draws the first
// four characters of a code over the store's background picture
// (VerifyCodeBG.bmp at the store root) and sends the picture to the browser
// as a JPEG (quality 75) through the current web response.
//
// Fonts are found through fontconfig by FontName and the style switches; the
// initial FontName is a CJK-capable free font ("WenQuanYi Micro Hei"), and
// when a name cannot be rendered that font's file is used. Sizes are points at
// 96 dots per inch. A bold face the font does not have is drawn twice, one
// pixel apart. FontColor is a colour number 0x00BBGGRR.
#pragma once

#include <cstdint>
#include <string>

#include "automation/Automation.h"

namespace qv {

class TVerifyCode : public TAutoObject {
 public:
  const TInterfaceInfo& Interface() const override;

  void WriteImage(const std::string& str);

  std::string get_FontName() const { return fontName_; }
  void put_FontName(const std::string& v) { fontName_ = v; }
  std::int32_t get_FontSize() const { return fontSize_; }
  void put_FontSize(std::int32_t v) { fontSize_ = v; }
  std::int32_t get_FontColor() const { return fontColor_; }
  void put_FontColor(std::int32_t v) { fontColor_ = v; }
  bool get_FontBold() const { return bold_; }
  void put_FontBold(bool v) { bold_ = v; }
  bool get_FontItalic() const { return italic_; }
  void put_FontItalic(bool v) { italic_ = v; }
  bool get_FontUnderLine() const { return underline_; }
  void put_FontUnderLine(bool v) { underline_ = v; }
  bool get_FontStrikeOut() const { return strikeOut_; }
  void put_FontStrikeOut(bool v) { strikeOut_ = v; }

  // The JPEG bytes for a code (what WriteImage sends); empty for an empty code.
  std::string RenderJpeg(const std::string& str) const;

 private:
  std::string fontName_ = "WenQuanYi Micro Hei";
  std::int32_t fontSize_ = 18;
  std::int32_t fontColor_ = 0;
  bool bold_ = true;
  bool italic_ = false;
  bool underline_ = false;
  bool strikeOut_ = false;
};

// The first `count` characters of a UTF-8 text (invalid bytes count as one).
std::string FirstCharacters(const std::string& text, std::size_t count);

}  // namespace qv
