/*
 * Appends little-endian fields and zero-terminated strings to byte vectors and composes them into
 * savegame data: block frames a body with its tag and 32-bit length, opBlock puts the subtype in
 * front of the data, and each *Data builder lays out one block kind's fields in order, which the
 * matching *Block only wraps. Nothing is checked, so tests can build malformed input as easily as
 * good input.
 */
#include "tests/support/savegame_builder.h"

namespace savegame_builder {

void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  // Only the top byte is widened to unsigned before its shift, because a byte of 0x80 or more
  // promoted to int and shifted by 24 would not fit; `at + 3` must lie inside `bytes`.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void putString(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) append(out, part);
  return out;
}

// Reads hex digits in pairs, high nibble first; any other character is skipped, so "0e 00" and
// "0e00" give the same bytes, and a final unpaired digit is dropped.
Bytes hex(const char* text) {
  Bytes out;
  int high = -1;
  for (const char* c = text; *c != '\0'; ++c) {
    int digit;
    if (*c >= '0' && *c <= '9') {
      digit = *c - '0';
    } else if (*c >= 'a' && *c <= 'f') {
      digit = *c - 'a' + 10;
    } else if (*c >= 'A' && *c <= 'F') {
      digit = *c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

Bytes block(unsigned char tag, const Bytes& body) {
  Bytes out{tag};
  // The length counts only the body, not the tag or the length field.
  put32(out, static_cast<std::uint32_t>(body.size()));
  append(out, body);
  return out;
}

Bytes opBlock(unsigned char subtype, const Bytes& data) {
  Bytes body{subtype};
  append(body, data);
  return block('h', body);
}

Bytes timerData(const std::vector<std::int32_t>& targets) {
  Bytes out;
  put16(out, static_cast<std::uint32_t>(targets.size()));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The filler 0xA0 + k + i differs per entry, so a shifted or swapped entry shows in a
    // comparison.
    for (int k = 0; k < 9; ++k) out.push_back(static_cast<unsigned char>(0xA0 + k + i));
    put32(out, static_cast<std::uint32_t>(targets[i]));
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<unsigned char>(0xB0 + k));
  }
  return out;
}

Bytes timerBlock(const std::vector<std::int32_t>& targets) { return block('s', timerData(targets)); }

Bytes opscriptData(const Opscript& fields) {
  Bytes out;
  putString(out, fields.name);
  put32(out, static_cast<std::uint32_t>(fields.position));
  putString(out, fields.second);
  for (int k = 0; k < 9; ++k) out.push_back(static_cast<unsigned char>(0x90 + k));
  // Unversioned data ends right after the nine bytes, at the count position.
  if (!fields.carriesVersion) return out;
  put32(out, static_cast<std::uint32_t>(fields.labels.size()));
  for (std::int32_t label : fields.labels) put32(out, static_cast<std::uint32_t>(label));
  put32(out, fields.version);
  append(out, fields.tail);
  return out;
}

Bytes opscriptBlock(const Opscript& fields) { return opBlock('5', opscriptData(fields)); }

Bytes jump(std::int32_t label) {
  Bytes out{0x4E};
  put32(out, static_cast<std::uint32_t>(label));
  return out;
}

Bytes opimapData(const std::string& text, const Bytes& bytecode, const Bytes& after) {
  Bytes out;
  // The stored size counts the string with its zero, the two bytes and the bytecode, but not
  // `after`: for "ab" and one jump it is 3 + 2 + 5 = 10.
  put32(out, static_cast<std::uint32_t>(text.size() + 1 + 2 + bytecode.size()));
  putString(out, text);
  append(out, {0xC1, 0xC2});
  append(out, bytecode);
  append(out, after);
  return out;
}

Bytes opfpanData(const std::string& text, const Bytes& bytecode, unsigned char finalByte) {
  Bytes out{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
  putString(out, text);
  append(out, {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5});
  append(out, bytecode);
  out.push_back(finalByte);
  return out;
}

Bytes chatpromptData(const std::string& text, const Bytes& bytecode) {
  Bytes out;
  putString(out, text);
  append(out, bytecode);
  return out;
}

}  // namespace savegame_builder
