// What the stage learns about the payload before it installs anything: where
// the payload must end in a signed file, and whether the payload is whole.
#pragma once

#include "payload/payload_stream.h"

namespace payload {

// Ends `stream` where the program's own certificate table begins, when the
// file carries one, so that signature bytes are never read as records.
// *signedImage tells whether it did. The stream stands on the file's first
// byte before and after. False when the file could not be read (traced).
[[nodiscard]] bool endBeforeCertificateTable(PayloadStream& stream, bool* signedImage);

// Reads the payload once, from the marker to its end, before any record is
// installed: every record through the record reader, so that a payload the
// install would refuse for what it holds is refused before the first file is
// touched. A payload with a trailer must match its length and sum and end its
// records exactly where the trailer begins, and any fault in it is damage
// ("patch file is damaged"). Without a trailer, a record cut short is damage
// too, and any other fault is traced as the install would trace it. The
// stream stands right behind the marker before and after. True: go on;
// false: refused or unreadable (traced), nothing installed.
[[nodiscard]] bool checkPayload(PayloadStream& stream, bool signedImage);

}  // namespace payload
