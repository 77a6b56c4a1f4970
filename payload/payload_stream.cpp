/*
 * Reads and passes over bytes of the program's file only within `length`, and moves `position`
 * only after the file's read or seek succeeded, so left() counts the bytes still ahead of the
 * stream.
 */
#include "payload/payload_stream.h"

#include "platform/platform.h"

namespace payload {

bool readExact(PayloadStream& stream, void* buffer, std::size_t length) {
  if (length > stream.length - stream.position) return false;
  if (length == 0) return true;
  if (platform::readFile(buffer, length, stream.file) != length) return false;
  stream.position += length;
  return true;
}

bool seekTo(PayloadStream& stream, std::uint64_t offset) {
  if (!platform::seekFile(stream.file, static_cast<long>(offset))) return false;
  stream.position = offset;
  return true;
}

bool PayloadStream::take(void* out, std::uint64_t count) {
  if (count > left()) return false;
  if (out != nullptr) return readExact(*this, out, static_cast<std::size_t>(count));
  return seekTo(*this, position + count);
}

}  // namespace payload
