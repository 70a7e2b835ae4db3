// Store formats shared by several objects: the dollar escape, GUIDs, message
// ids and queue files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/uDateTime.h"
#include "store/uStore.h"

namespace qv {

// The `$XX` escape that puts a multi-line value on one settings-file line.
// `withColon` false is the variant of the rule store (':' stays as it is).
std::string DollarEncode(std::string_view text, bool withColon = true);
std::string DollarDecode(std::string_view text, bool withColon = true);

// A new GUID (version 4, from the OS random source) as 32 upper-case hex digits.
std::string NewGuidName();

// A new message id: local time `yyyymmddhhnnsszzz` + NewGuidName(), 49 characters.
std::string NewMessageId();

// ---- Queue files ----------------------------------------------------------

struct TQueueFile {
  std::string from;           // envelope sender (may be empty)
  std::string to;             // recipient
  std::int32_t retriedCount = 0;
  TDateTime start = 0;        // time of queueing
  std::string message;        // message text, bytes as they are
};

// Angle brackets removed as the queue file stores addresses: the text between
// '<' and '>' when there is one, else the whole value. CR and LF never survive.
std::string QueueAddress(std::string_view address);

// The file as delivery writes it (retried count 0 unless given).
std::string ComposeQueueFile(const TQueueFile& q);

// The file as the gateway rewrites it after a failed attempt: the same layout
// with the retried count as given (the caller raises it) and the start time
// kept, then the message split into lines at CR LF, LF or CR, each ending in
// CR LF.
std::string ComposeRequeuedFile(const TQueueFile& q);

// Line ends normalised in pieces: lines split at CR LF, LF or CR, each given
// CR LF (a last line without a line end too); with `dotStuff` a leading '.'
// is doubled as SMTP's DATA needs. Pieces may split a CR LF pair.
class TLineEndNormaliser : public store::IChunkFilter {
 public:
  explicit TLineEndNormaliser(bool dotStuff = false) : dotStuff_(dotStuff) {}
  void Feed(std::string_view in, std::string& out) override;
  void Finish(std::string& out) override;

 private:
  bool dotStuff_;
  bool atLineStart_ = true;
  bool afterCr_ = false;  // the last byte was a CR: a LF next belongs to it
};

// Parses a queue file's sections up to the [Message] line without copying
// the message: `messageOffset` is where the message begins in `text`. False
// when there is no [Message] section in `text`.
bool ParseQueueFileHead(std::string_view text, TQueueFile& out, std::size_t& messageOffset);

// Parses a queue file; section headers are found after trimming and without
// regard to case, the empty separator lines are optional. False when there is
// no [Message] section.
bool ParseQueueFile(std::string_view text, TQueueFile& out);

// Writes a new queue file named by `id` into <root>/Queue (created on demand);
// staged outside Queue, fsynced and renamed into place. False on any failure.
// Every listener is told the id of each new queue file once it is in place.
store::IoResult WriteQueueFile(const std::string& id, const TQueueFile& q);
// The same with the message taken from the file `messageFile` from byte
// `offset` on (copied in the kernel where it can be; q.message is not used).
store::IoResult WriteQueueFile(const std::string& id, const TQueueFile& q, const std::string& messageFile,
                               std::int64_t offset = 0);

// Whether `head` is what WriteQueueFile puts before the message of `q` with
// the retried count 0 and some start time: a file that begins with it and
// goes on with the message can become the queue file as it is.
bool IsQueueFileHeadFor(std::string_view head, const TQueueFile& q);
// Makes the staged file `stagedFile` (on the store's file system, outside
// Queue) the new queue file `id` without copying it (store::AdoptFile); its
// writer removes the staged name. `linkUnsupported` as with AdoptFile.
store::IoResult AdoptQueueFile(const std::string& id, const std::string& stagedFile, bool* linkUnsupported = nullptr);

// Listeners told of the new queue files this process writes: the gateway of
// this process wakes at once instead of waiting for its poll. The listener
// runs on the writer's thread and must be quick. Returns a token for removal.
int AddQueueListener(std::function<void(const std::string& id)> listener);
void RemoveQueueListener(int token);

}  // namespace qv
