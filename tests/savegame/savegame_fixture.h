// Builders for hand-made savegames: blocks framed as tag, 32-bit length and
// body, and the data of the block kinds that the migration reads, laid out
// field by field so that a test reads like the format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relocation/relocation_tables.h"
#include "tests/support/test_support.h"

namespace savegame_fixture {

using testing_support::Bytes;

inline void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

inline void put32(Bytes& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

inline void putString(Bytes& out, const std::string& text) {  // with its zero byte
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) append(out, part);
  return out;
}

inline std::uint32_t get32(const Bytes& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// "73 05 00" -> {0x73, 0x05, 0x00}; blanks are ignored.
inline Bytes hex(const char* text) {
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

// A block: tag, body length, body.
inline Bytes block(unsigned char tag, const Bytes& body) {
  Bytes out{tag};
  put32(out, static_cast<std::uint32_t>(body.size()));
  append(out, body);
  return out;
}

// An op-block: its length counts the subtype byte and the data.
inline Bytes opBlock(unsigned char subtype, const Bytes& data) {
  Bytes body{subtype};
  append(body, data);
  return block('h', body);
}

// Timer block data: the entry count, then 16 bytes per entry with the target
// 9 bytes in (11 + 16 i from the block's start). The other bytes of an entry
// are a pattern that must come through unchanged.
inline Bytes timerData(const std::vector<std::int32_t>& targets) {
  Bytes out;
  put16(out, static_cast<std::uint32_t>(targets.size()));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (int k = 0; k < 9; ++k) out.push_back(static_cast<unsigned char>(0xA0 + k + i));
    put32(out, static_cast<std::uint32_t>(targets[i]));
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<unsigned char>(0xB0 + k));
  }
  return out;
}

inline Bytes timerBlock(const std::vector<std::int32_t>& targets) { return block('s', timerData(targets)); }

struct Opscript {
  std::string name = "fpan.s";
  std::int32_t position = 1;
  std::string second = "main";
  std::vector<std::int32_t> labels;
  bool carriesVersion = true;  // false: the data ends at the count position
  relocation::ScriptVersion version = relocation::kCurrentScriptVersion;
  Bytes tail;                  // bytes after the version
};

// Opscript block data: name, position, second string, nine bytes, then (when
// carried) the label count, the labels, the version and the tail.
inline Bytes opscriptData(const Opscript& fields) {
  Bytes out;
  putString(out, fields.name);
  put32(out, static_cast<std::uint32_t>(fields.position));
  putString(out, fields.second);
  for (int k = 0; k < 9; ++k) out.push_back(static_cast<unsigned char>(0x90 + k));
  if (!fields.carriesVersion) return out;
  put32(out, static_cast<std::uint32_t>(fields.labels.size()));
  for (std::int32_t label : fields.labels) put32(out, static_cast<std::uint32_t>(label));
  put32(out, fields.version);
  append(out, fields.tail);
  return out;
}

inline Bytes opscriptBlock(const Opscript& fields) { return opBlock('5', opscriptData(fields)); }

// Bytecode: opcode 78 and its label, 5 bytes.
inline Bytes jump(std::int32_t label) {
  Bytes out{0x4E};
  put32(out, static_cast<std::uint32_t>(label));
  return out;
}

// opimap data: stored size (from the string to the end of the bytecode),
// string, 2 bytes, bytecode, further bytes.
inline Bytes opimapData(const std::string& text, const Bytes& bytecode, const Bytes& after = {}) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(text.size() + 1 + 2 + bytecode.size()));
  putString(out, text);
  append(out, {0xC1, 0xC2});
  append(out, bytecode);
  append(out, after);
  return out;
}

// opfpan data: 8 bytes, string, 6 bytes, bytecode, 1 final byte.
inline Bytes opfpanData(const std::string& text, const Bytes& bytecode, unsigned char finalByte) {
  Bytes out{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
  putString(out, text);
  append(out, {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5});
  append(out, bytecode);
  out.push_back(finalByte);
  return out;
}

// opchatprompt data: string, then bytecode to the end.
inline Bytes chatpromptData(const std::string& text, const Bytes& bytecode) {
  Bytes out;
  putString(out, text);
  append(out, bytecode);
  return out;
}

}  // namespace savegame_fixture
