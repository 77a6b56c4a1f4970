// The texts come from the program's own string table; the trace channel is the
// debug output, and nothing the user sees depends on it.
#include "driver/message_texts.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/run_patch.h"
#include "platform/platform.h"

namespace driver {

char captionText[kTextBufferLength];
char messageText[kTextBufferLength];
char traceText[kTextBufferLength];

const char* getString(int id) {
  char* buffer = id == kTextCaption ? captionText : messageText;
  // The loader is given one byte less than the buffer holds, so a text of the
  // table is cut to 198 characters.
  if (platform::loadString(instanceHandle, id, buffer, kTextBufferLength - 1) < 1) {
    std::strcpy(buffer, kMissingText);
    traceFormat("getString() * couldn't get string %d ***\n", id);
  }
  return buffer;
}

void trace(const char* text) { platform::debugOutput(text); }

void traceFormat(const char* format, ...) {
  // vsnprintf cuts a line that is too long at 199 characters; the one line that
  // can get there carries a script name taken from a savegame.
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(traceText, sizeof traceText, format, arguments);
  va_end(arguments);
  trace(traceText);
}

}  // namespace driver
