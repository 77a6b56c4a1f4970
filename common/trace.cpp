#include "common/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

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

void traceFailure(const char* line) {
  std::size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') --length;
  char text[kTraceLength];
  std::snprintf(text, sizeof text, "%.*s (error %lu)\n", static_cast<int>(length), line, platform::lastError());
  trace(text);
}

void traceFailure(const char* text, const char* path) {
  char code[32];
  std::snprintf(code, sizeof code, " (error %lu)\n", platform::lastError());
  trace((std::string(text) + path + code).c_str());
}

void traceNaming(const char* text, const char* path) { trace((std::string(text) + path + "\n").c_str()); }

}  // namespace common
