// The program's two channels: the texts of the string table, shown in message
// boxes, and the trace channel to the debug output, its only log.
//
// Texts land in two process-wide buffers: the caption text has one of its own,
// every other text shares messageText, so fetching one of texts 2 to 6 replaces
// the one fetched before.
#pragma once

namespace driver {

constexpr int kTextCaption = 1;
constexpr int kTextNotInstalled = 2;
constexpr int kTextPatchFailed = 3;
constexpr int kTextPatchApplied = 4;
constexpr int kTextConfirm = 5;
constexpr int kTextSavegamesFailed = 6;

constexpr int kTextBufferLength = 200;
constexpr const char* kMissingText = "...";

extern char captionText[kTextBufferLength];
extern char messageText[kTextBufferLength];
extern char traceText[kTextBufferLength];

// Returns text `id` in captionText (id 1) or messageText (any other id), valid
// until the next fetch into the same buffer. A text that cannot be loaded comes
// back as "..." and is traced; the caller never sees a failure.
const char* getString(int id);

// Passes one text unchanged to the debug output.
void trace(const char* text);

// Builds a line in traceText (at most 199 characters; a longer one is cut at
// the limit) and passes it to trace.
void traceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace driver
