#include "common/trace.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace common {

char traceText[kTraceLength];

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

}  // namespace common
