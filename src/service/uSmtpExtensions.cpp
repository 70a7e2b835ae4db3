#include "service/uSmtpExtensions.h"

#include <cctype>

#include "store/uText.h"

namespace qv::service::smtpext {

std::vector<std::string> EhloLines(const TEhloOffer& offer) {
  std::vector<std::string> keywords{"SIZE " + std::to_string(offer.maxSize), "8BITMIME", "PIPELINING",
                                    "ENHANCEDSTATUSCODES"};
  if (offer.startTls) keywords.push_back("STARTTLS");
  if (offer.auth) keywords.push_back("AUTH PLAIN LOGIN");
  keywords.push_back("HELP");
  std::vector<std::string> out{"250-" + offer.hostName};
  for (std::size_t i = 0; i < keywords.size(); ++i)
    out.push_back((i + 1 == keywords.size() ? "250 " : "250-") + keywords[i]);
  return out;
}

namespace {

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool HasEnhancedCode(std::string_view text) {
  // "d.d" at the start of the text: class, a dot, a digit.
  return text.size() >= 5 && (text[0] == '2' || text[0] == '4' || text[0] == '5') && text[1] == '.' &&
         std::isdigit(static_cast<unsigned char>(text[2]));
}

const char* Detail(std::string_view verb, int code) {
  const int cls = code / 100;
  if (cls == 2) {
    if (verb == "MAIL") return "1.0";
    if (verb == "RCPT") return "1.5";
    if (verb == "AUTH") return "7.0";
    return "0.0";
  }
  switch (code) {
    case 421: return "4.2";
    case 451: return "3.0";
    case 452: return "5.3";
    case 454: return "7.0";
    case 501: return "5.4";
    case 502: return "5.1";
    case 503: return "5.1";
    case 504: return "5.4";
    case 530: return "7.0";
    case 535: return "7.8";
    case 538: return "7.11";
    case 552: return verb == "MAIL" ? "3.4" : "0.0";
    case 555: return "5.4";
    default: break;
  }
  // The address decisions of MAIL and RCPT, and the rest.
  if (verb == "MAIL" || verb == "RCPT") return "1.0";
  if (code == 500) return "5.2";
  return "0.0";
}

}  // namespace

std::string WithEnhancedCode(std::string_view verb, std::string_view line) {
  if (line.size() < 3 || (line[0] != '2' && line[0] != '4' && line[0] != '5')) return std::string(line);
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::string(line);
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  const char sep = line.size() > 3 ? line[3] : ' ';
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  if (HasEnhancedCode(text)) return std::string(line);
  std::string out(line.substr(0, 3));
  out += sep;
  out += line[0];
  out += '.';
  out += Detail(verb, code);
  out += ' ';
  out.append(text);
  return out;
}

TMailParameters ParseMailParameters(std::string_view arg) {
  TMailParameters p;
  // The parameters follow the closing angle bracket (or the bare address).
  std::size_t start = arg.find('>');
  if (start == std::string_view::npos) {
    std::string_view t = TrimView(arg);
    const std::size_t sp = t.find_first_of(" \t");
    if (sp == std::string_view::npos) return p;
    arg = t.substr(sp);
  } else {
    arg = arg.substr(start + 1);
  }
  std::size_t pos = 0;
  while (pos < arg.size()) {
    while (pos < arg.size() && (arg[pos] == ' ' || arg[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < arg.size() && arg[end] != ' ' && arg[end] != '\t') ++end;
    if (end == pos) break;
    const std::string word(arg.substr(pos, end - pos));
    pos = end;
    const std::size_t eq = word.find('=');
    const std::string key = UpperAscii(word.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    if (key == "SIZE") {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        p.error = "501 Syntax error in parameter SIZE";
        return p;
      }
      p.size = std::stoll(value);
    } else if (key == "BODY") {
      p.body = UpperAscii(value);
      if (p.body != "7BIT" && p.body != "8BITMIME") {
        p.error = "555 BODY parameter not recognised";
        return p;
      }
    }
    // Other parameters are not offered and are ignored, as they always were.
  }
  return p;
}

bool SplitAuthPlain(std::string_view decoded, std::string& user, std::string& password) {
  const std::size_t a = decoded.find('\0');
  if (a == std::string_view::npos) return false;
  const std::size_t b = decoded.find('\0', a + 1);
  if (b == std::string_view::npos) return false;
  const std::string_view authz = decoded.substr(0, a);
  user.assign(decoded.substr(a + 1, b - a - 1));
  password.assign(decoded.substr(b + 1));
  if (password.find('\0') != std::string::npos || user.empty()) return false;
  return authz.empty() || authz == user;
}

}  // namespace qv::service::smtpext
