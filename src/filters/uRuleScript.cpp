/*
 * Generates the VBScript text of rule conditions and actions. ConditionScript and ActionScript
 * pick a body by type and wrap it in a named function. ComparisonTest builds the string
 * comparisons most conditions share, and ScriptLiteral escapes each text parameter put into a
 * literal. Utf16Length supplies the counts that Left and Right need. Nothing here runs a script;
 * the texts go to the script host.
 */
#include "filters/uRuleScript.h"

#include <limits>

#include "store/uSettings.h"
#include "store/uText.h"

namespace qv {

namespace {

// Appended to an "if <test>", so each comparison sets Condition to True or False.
const char* const kThenTrueElseFalse =
    " then\r\n"
    "  Condition=True\r\n"
    "else\r\n"
    "  Condition=False\r\n"
    "end if\r\n";

// Only ASCII letters are folded; the bytes of other UTF-8 characters stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The size limit of a size condition in bytes: kilobytes times 1024 in 64
// bits (a limit of 2 GB and more stays a large positive number).
std::int64_t SizeLimitBytes(const std::string& p1) {
  std::int32_t kb;
  if (!ParseInt32(p1, kb)) kb = 1073741824;
  // Widened before multiplying: "2097152" gives 2147483648, which 32 bits could not hold, and
  // "100" gives 102400.
  return static_cast<std::int64_t>(kb) * 1024;
}

}  // namespace

std::string ScriptLiteral(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      // A quote is doubled, so a"b becomes a""b inside the literal and cannot close it.
      out += "\"\"";
    } else if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
      // A CR LF pair closes the literal, appends Chr(13) & Chr(10), continues the statement on a
      // new line with _ and reopens the literal: x CR LF y becomes x" & Chr(13) & Chr(10) & _ CR
      // LF "y.
      out += "\" & Chr(13) & Chr(10) & _\r\n\"";
      ++i;
    } else if (c == '\r') {
      // A lone CR or LF is joined in on the same line.
      out += "\" & Chr(13) & \"";
    } else if (c == '\n') {
      out += "\" & Chr(10) & \"";
    } else {
      out += c;
    }
  }
  return out;
}

std::int64_t Utf16Length(std::string_view utf8) {
  std::int64_t n = 0;
  for (unsigned char c : utf8) {
    // Counts lead bytes only: "é" (two bytes) counts 1, and a four-byte character counts 2 because
    // it needs a surrogate pair.
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;            // beyond the basic plane: a surrogate pair
  }
  return n;
}

std::string ComparisonTest(std::string_view expression, std::string_view word, std::string_view value) {
  const std::string e(expression);
  const std::string v = ScriptLiteral(value);
  const std::string w = Lower(word);
  std::string test;
  // The word is compared lower-cased, so "Contains" and "CONTAINS" both match. An unknown word
  // gives the test False, so that condition never holds.
  if (w == "contains")
    test = "InStr(" + e + ", \"" + v + "\")>0";
  else if (w == "doesnotcontains")
    test = "InStr(" + e + ", \"" + v + "\")<=0";
  else if (w == "isequalto")
    test = e + "=\"" + v + "\"";
  else if (w == "isnotequalto")
    test = e + "<>\"" + v + "\"";
  else if (w == "startswith")
    test = "left(" + e + ", " + std::to_string(Utf16Length(value)) + ")=\"" + v + "\"";
  else if (w == "endswith")
    test = "right(" + e + ", " + std::to_string(Utf16Length(value)) + ")=\"" + v + "\"";
  else
    test = "False";
  return "if " + test + kThenTrueElseFalse;
}

std::string ConditionScript(std::int32_t type, const std::string& p1, const std::string& p2,
                            const std::string& p3, const std::string&) {
  std::string body;
  switch (type) {
    case rctAllMessage:
      body = "Condition = True\r\n";
      break;
    case rctSenderIP:
      body = ComparisonTest("Msg.SMTP_SenderIP", p1, p2);
      break;
    case rctSMTPMailFrom:
      body = ComparisonTest("Msg.SMTP_From", p1, p2);
      break;
    case rctXMailerHeader:
      body = ComparisonTest("Msg.Header(\"X-Mailer\")", p1, p2);
      break;
    case rctReplyToHeader:
      body = ComparisonTest("Msg.ReplyTo", p1, p2);
      break;
    case rctFROMHeader:
      body = ComparisonTest("Msg.From", p1, p2);
      break;
    case rctSUBJECTHeader:
      body = ComparisonTest("Msg.Subject", p1, p2);
      break;
    case rctToHeader:
      body = ComparisonTest("Msg.Recipients", p1, p2);
      break;
    case rctCCHeader:
      body = ComparisonTest("Msg.CC", p1, p2);
      break;
    case rctMessageBody:
      body = ComparisonTest("Msg.Text", p1, p2);
      break;
    case rctPriorityHeader:
      // The parameters are not used; the test is fixed.
      body = std::string("if Msg.Importance>3") + kThenTrueElseFalse;
      break;
    case rctMessageSize:
      // p1 holds kilobytes: "100" gives if Msg.Size>102400 then ...
      body = "if Msg.Size>" + std::to_string(SizeLimitBytes(p1)) + kThenTrueElseFalse;
      break;
    case rctHasAttachment:
      body =
          "dim imAttachments\r\n"
          "set imAttachments = Msg.Attachments\r\n"
          "if imAttachments.count>0 then\r\n"
          "  Condition=True\r\n"
          "else\r\n"
          "  Condition=False\r\n"
          "end if\r\n"
          "set imAttachments=nothing\r\n";
      break;
    case rctAttachmentName:
      // Each attachment runs the comparison, which sets Condition. ConditionRR turns true once any
      // attachment matched and never back, so the result holds if any name matched.
      body =
          "dim ConditionRR, i, imAttachments, imAttachment\r\n"
          "set imAttachments = Msg.Attachments\r\n"
          "ConditionRR=False\r\n"
          "for i=0 to imAttachments.count-1\r\n"
          "  set imAttachment = imAttachments.Item(i)\r\n" +
          ComparisonTest("imAttachment.Name", p1, p2) +
          "  if Condition then\r\n"
          "    ConditionRR=True\r\n"
          "  end if\r\n"
          "  set imAttachment = nothing\r\n"
          "next\r\n"
          "Condition = ConditionRR\r\n"
          "set imAttachments=nothing\r\n";
      break;
    case rctAttachmentContentType:
      body =
          "dim ConditionRR, i, imAttachments, imAttachment\r\n"
          "set imAttachments = Msg.Attachments\r\n"
          "Condition=False\r\n"
          "for i=0 to imAttachments.count-1\r\n"
          "  set imAttachment = imAttachments.Item(i)\r\n" +
          // A value with its subtype ("application/zip", as the console
          // offers) compares with the whole type; the bare media type
          // ("image") with ContentType.
          (p1.find('/') == std::string::npos ? "  if imAttachment.ContentType=\"" + ScriptLiteral(p1)
                                             : "  if imAttachment.MediaType=\"" + ScriptLiteral(LowerAscii(p1))) +
          "\" then\r\n"
          "    Condition=True\r\n"
          "  end if\r\n"
          "  set imAttachment = nothing\r\n"
          "next\r\n"
          "set imAttachments=nothing\r\n";
      break;
    case rctHeaderField:
      // p2 names the header and is escaped into the Header call; p1 is the comparison word and p3
      // the value.
      body = ComparisonTest("Msg.Header(\"" + ScriptLiteral(p2) + "\")", p1, p3);
      break;
    default:  // rctSMTPRcptTo, rctToORCCHeader, rctOutofQuota and unknown or damaged types
      // These types never match.
      body = "Condition=False\r\n";
      break;
  }
  // The body is wrapped so the host can call Condition by name.
  return "Function Condition()\r\n" + body + "\r\nEnd Function\r\n";
}

std::string ConditionScript(const TRuleItem& item) {
  return ConditionScript(item.type, item.params[0], item.params[1], item.params[2], item.params[3]);
}

std::string ActionScript(std::int32_t type, TOwnerKind owner, const std::string& p1,
                         const std::string& p2, const std::string&, const std::string&) {
  // SaveToPath actions are left out at account level, and SaveToBox actions at the other levels.
  // Such a rule gets an empty Action that does nothing.
  const bool account = owner == TOwnerKind::User;
  std::string body;
  switch (type) {
    case ratDeleteIt:
      body = "Msg.Deleted=True\r\n";
      break;
    case ratMoveToFolder:
      if (!account) body = "Msg.SaveToPath(\"" + ScriptLiteral(p1) + "\")\r\nMsg.Deleted=True\r\n";
      break;
    case ratCopyToFolder:
      if (!account) body = "Msg.SaveToPath(\"" + ScriptLiteral(p1) + "\")\r\n";
      break;
    case ratForwardTo:
      // p2 is the address and p1 the mode. The message is deleted only when p1 equals Delete, and
      // that comparison runs inside the script.
      body = "Msg.ForwardMessage(\"" + ScriptLiteral(p2) +
             "\")\r\n"
             "if \"Delete\"=\"" +
             ScriptLiteral(p1) +
             "\" then\r\n"
             "  Msg.Deleted=True\r\n"
             "end if\r\n";
      break;
    case ratReplyWithMessage:
      body = "Msg.ReplyMessage(\"" + ScriptLiteral(p1) + "\")\r\n";
      break;
    case ratRunCMD:
      // Returned without a wrapper: if p1 defines no Action, the host's call fails.
      return p1;  // the whole script, which defines Action itself
    case ratStripAllAttachment:
      body = "Msg.StripAllAttachment\r\n";
      break;
    case ratInsertStringToSubject:
      body = "Msg.Subject= \"" + ScriptLiteral(p1) + "\" & Msg.Subject\r\n";
      break;
    case ratRemoveHeaderFromMessage:
      body = "Msg.DeleteHeader(\"" + ScriptLiteral(p1) + "\")\r\n";
      break;
    case ratSendNote:
      // A note sends nothing; its body is an empty line.
      body = "\r\n";
      break;
    case ratMoveToBox:
      if (account) body = "Msg.SaveToBox(\"" + ScriptLiteral(p1) + "\")\r\nMsg.Deleted=True\r\n";
      break;
    case ratCopyToBox:
      if (account) body = "Msg.SaveToBox(\"" + ScriptLiteral(p1) + "\")\r\n";
      break;
    default:  // ratAppendStringToMessage, ratAddExtaHeaderToMessage, ratAddSenderIPToBlacklist, unknown
      break;
  }
  return "Function Action()\r\n" + body + "\r\nEnd Function\r\n";
}

std::string ActionScript(const TRuleItem& item, TOwnerKind owner) {
  return ActionScript(item.type, owner, item.params[0], item.params[1], item.params[2], item.params[3]);
}

}  // namespace qv
