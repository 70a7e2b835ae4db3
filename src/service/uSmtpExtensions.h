// The SMTP service extensions of the receiver, apart from its dialogue:
// the EHLO keyword lines, enhanced status codes (RFC 2034 / 3463), the ESMTP
// parameters of MAIL FROM (SIZE=, BODY=) and the AUTH PLAIN message
// (RFC 4616).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::service::smtpext {

// Which listener a connection came in on.
enum class TPort {
  Smtp,        // port 25: mail from anyone, STARTTLS offered
  Submission,  // port 587 (RFC 6409) and 465 (implicit TLS, RFC 8314): AUTH before MAIL
};

struct TEhloOffer {
  std::string hostName;
  std::int64_t maxSize = 0;  // SIZE
  bool startTls = false;     // STARTTLS offered now
  bool auth = false;         // AUTH offered now
};

// The lines of the EHLO reply, "250-..." and the last "250 ...".
std::vector<std::string> EhloLines(const TEhloOffer& offer);

// `line` (a reply of three digits, a space or dash, text) with an enhanced
// status code after the reply code, chosen by the command it answers (upper
// case). 1xx/3xx replies and lines that carry one already stay as they are.
std::string WithEnhancedCode(std::string_view verb, std::string_view line);

// The ESMTP parameters after the address of MAIL FROM.
struct TMailParameters {
  std::optional<std::int64_t> size;  // SIZE=
  std::string body;                  // BODY= (upper case), empty when not given
  std::string error;                 // a reply when a parameter is malformed
};
TMailParameters ParseMailParameters(std::string_view argumentAfterFrom);

// AUTH PLAIN: the decoded message "authzid NUL authcid NUL password". False
// when it is not of that form or names an authorisation identity other than
// the authentication identity.
bool SplitAuthPlain(std::string_view decoded, std::string& user, std::string& password);

}  // namespace qv::service::smtpext
