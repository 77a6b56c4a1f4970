// The texts come from the program's own string table; the trace channel is the
// debug output, and nothing the user sees depends on it.
#include "app/message_texts.h"

#include <cstdio>
#include <cstring>

#include "app/run_patch.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace app {

char captionText[kTextBufferLength];
char messageText[kTextBufferLength];

const char* getString(int id) {
  char* buffer = id == kTextCaption ? captionText : messageText;
  // The loader is given one byte less than the buffer holds, so a text of the
  // table is cut to 198 characters.
  if (platform::loadString(instanceHandle, id, buffer, kTextBufferLength - 1) < 1) {
    std::strcpy(buffer, kMissingText);
    common::traceFormat("getString() * couldn't get string %d ***\n", id);
  }
  return buffer;
}

}  // namespace app
