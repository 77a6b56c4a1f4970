// The trace channel: the program's only log, line by line to the debug output.
// Every stage traces what went wrong where it went wrong; nothing the user sees
// depends on it.
#pragma once

namespace common {

constexpr int kTraceLength = 200;

// The line traceFormat builds, process-wide.
extern char traceText[kTraceLength];

// Passes one text unchanged to the debug output.
void trace(const char* text);

// Builds a line in traceText (at most 199 characters; a longer one is cut at
// the limit) and passes it to trace.
void traceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Passes `line` (ending in a newline) with the system's error code of the
// latest failed file operation put before its newline: "... (error 5)\n".
// For the program's own lines only; the fixed lines keep their text.
void traceFailure(const char* line);
// The same for a line that names a file, whatever the path's length:
// `text`, then `path`, then the error code.
void traceFailure(const char* text, const char* path);
// A line that names a file and is no failure of the system's: `text`, then
// `path`, then a newline.
void traceNaming(const char* text, const char* path);

}  // namespace common
