#include "core/uVirusScan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "messages/ucAttachments.h"
#include "messages/ucMessage.h"
#include "store/uCommon.h"
#include "store/uFunction.h"
#include "store/uProcess.h"
#include "store/uStore.h"
#include "store/ucLog.h"
#include "store/uText.h"

namespace qv {

namespace {

// A file name for an attachment in the scan folder: base name only, control
// characters dropped, never empty, unique within the folder.
std::string ScanFileName(const std::string& name, std::set<std::string>& used) {
  std::string base = name;
  if (auto p = base.find_last_of("/\\"); p != std::string::npos) base = base.substr(p + 1);
  std::string clean;
  for (unsigned char c : base)
    if (c >= 32 && c != 127) clean += static_cast<char>(c);
  if (clean.empty() || clean == "." || clean == "..") clean = "attachment";
  if (clean.size() > 200) clean = clean.substr(clean.size() - 200);
  std::string candidate = clean;
  for (int n = 1; used.count(LowerAscii(candidate)); ++n) candidate = std::to_string(n) + "_" + clean;
  used.insert(LowerAscii(candidate));
  return candidate;
}

// A new file in the scan folder with an attachment's decoded bytes, written
// in pieces.
bool WriteNewFile(const std::string& path, const mime::TPart& part) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  const bool ok = part.WriteDecodedTo(fd);
  return (::close(fd) == 0) && ok;
}

bool WriteNewFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  return (::close(fd) == 0) && ok;
}

}  // namespace

bool ScanFindsVirus(TMessage& message, const std::string& commandLine) {
  std::string folder;
  std::size_t expected = 0;
  try {
    message.DecodeFromSource();
    std::string base = store::Path({"AntiVirusTemp"});
    if (!store::ForceDirectories(base)) return false;
    folder = base + "/" + NewGuidName();
    if (!store::ForceDirectories(folder)) return false;
  } catch (const std::exception&) {
    return false;  // nothing to scan could be prepared
  }

  bool virus = false;
  bool scanned = false;
  try {
    std::set<std::string> used;
    TRef<TAttachments> atts = message.get_Attachments();
    bool saved = true;
    for (std::int32_t i = 0; atts && i < atts->get_Count(); ++i) {
      TRef<TAttachment> a = atts->get_Item(i);
      std::string file = folder + "/" + ScanFileName(a->get_Name(), used);
      saved = WriteNewFile(file, a->part()) && saved;
      ++expected;
    }
    std::string htm = ScanFileName(NewGuidName() + ".htm", used);
    saved = WriteNewFile(folder + "/" + htm, message.get_HTMLText()) && saved;
    ++expected;
    // A part that could not be saved would escape the scan: refuse instead.
    if (!saved) {
      virus = true;
    } else {
      std::vector<std::string> argv = SplitCommandLine(commandLine);
      argv.push_back(folder);
      scanned = RunAndWait(argv);
      if (scanned) virus = store::ListFiles(folder).size() != expected;
    }
  } catch (const std::exception&) {
    virus = true;  // an error once the scan is under way counts as a virus
  }
  if (store::IoResult r = store::DeleteTree(folder); !r)
    TinternalLog().Write("病毒扫描临时目录无法删除: " + r.Text());
  return virus;
}


}  // namespace qv
