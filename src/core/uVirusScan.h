// The virus scan of the delivery engine: the message's parts are unpacked
// into a fresh folder under AntiVirusTemp, the administrator's scanner is run
// on that folder (started without a shell), and a part that the scanner
// removed means a virus.
#pragma once

#include <string>

namespace qv {

class TMessage;

// True when the scanner removed something from the unpacked message, or when
// a part could not be written for the scan (it would escape the scan), or when
// the scan failed once under way. False when nothing could be prepared.
bool ScanFindsVirus(TMessage& message, const std::string& commandLine);

}  // namespace qv
