// The script texts of rule conditions and actions.
//
// Every condition becomes "Function Condition() ... End Function" computing a
// truth value from the message (the named item "Msg"); every action becomes
// "Function Action() ... End Function" acting on it, except the script action,
// whose text is the account's or administrator's own script. Lines end in
// CR LF.
//
// Text parameters become string literals: double quotes doubled, and line
// breaks joined in as Chr(13) / Chr(10) (a CR LF pair as
// `" & Chr(13) & Chr(10) & _` + CR LF + `"`), so that no parameter can end
// the literal or the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filters/ucRule.h"

namespace qv {

// Owner kinds of a filter: which folder actions a rule may take.
enum class TOwnerKind : std::int32_t { Server = 0, Domain = 1, User = 2 };

// Condition types (RuleConditionType).
enum TRuleConditionType : std::int32_t {
  rctAllMessage = 0,
  rctSenderIP = 1,
  rctSMTPMailFrom = 2,
  rctSMTPRcptTo = 3,
  rctXMailerHeader = 4,
  rctReplyToHeader = 5,
  rctFROMHeader = 6,
  rctSUBJECTHeader = 7,
  rctToHeader = 8,
  rctCCHeader = 9,
  rctToORCCHeader = 10,
  rctMessageBody = 11,
  rctPriorityHeader = 12,
  rctMessageSize = 13,
  rctHasAttachment = 14,
  rctAttachmentName = 15,
  rctAttachmentContentType = 16,
  rctHeaderField = 17,
  rctOutofQuota = 18,
};

// Action types (ReuleActionType).
enum TRuleActionType : std::int32_t {
  ratDeleteIt = 0,
  ratMoveToFolder = 1,
  ratCopyToFolder = 2,
  ratForwardTo = 3,
  ratReplyWithMessage = 4,
  ratRunCMD = 5,
  ratStripAllAttachment = 6,
  ratInsertStringToSubject = 7,
  ratAppendStringToMessage = 8,
  ratAddExtaHeaderToMessage = 9,
  ratRemoveHeaderFromMessage = 10,
  ratSendNote = 11,
  ratMoveToBox = 12,
  ratCopyToBox = 13,
  ratAddSenderIPToBlacklist = 14,
};

// The inside of a string literal for `value` (without the outer quotes).
std::string ScriptLiteral(std::string_view value);

// Number of UTF-16 units of a UTF-8 text (what Len/Left/Right count).
std::int64_t Utf16Length(std::string_view utf8);

// "if <test> then / Condition=True / else / Condition=False / end if" for
// the comparison word (any case) of `expression` with `value`.
std::string ComparisonTest(std::string_view expression, std::string_view word, std::string_view value);

std::string ConditionScript(std::int32_t type, const std::string& p1, const std::string& p2,
                            const std::string& p3, const std::string& p4);
std::string ConditionScript(const TRuleItem& item);

std::string ActionScript(std::int32_t type, TOwnerKind owner, const std::string& p1,
                         const std::string& p2, const std::string& p3, const std::string& p4);
std::string ActionScript(const TRuleItem& item, TOwnerKind owner);

}  // namespace qv
