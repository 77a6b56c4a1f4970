// Builders for hand-made savegames, shared by the tests, the fuzz targets and
// the benchmarks: blocks framed as tag, 32-bit length and body, and the data
// of the block kinds that the migration reads, laid out field by field so that
// a test reads like the format.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "relocation/relocation_tables.h"

namespace savegame_builder {

using Bytes = std::vector<unsigned char>;

// Little-endian fields.
void put16(Bytes& out, std::uint32_t value);
void put32(Bytes& out, std::uint32_t value);
std::uint32_t get32(const Bytes& bytes, std::size_t at);
// With its zero byte.
void putString(Bytes& out, const std::string& text);

void append(Bytes& out, const Bytes& more);
Bytes join(std::initializer_list<Bytes> parts);

// "73 05 00" -> {0x73, 0x05, 0x00}; blanks are ignored.
Bytes hex(const char* text);

// A block: tag, body length, body.
Bytes block(unsigned char tag, const Bytes& body);

// An op-block: its length counts the subtype byte and the data.
Bytes opBlock(unsigned char subtype, const Bytes& data);

// Timer block data: the entry count, then 16 bytes per entry with the target
// 9 bytes in (11 + 16 i from the block's start). The other bytes of an entry
// are a pattern that must come through unchanged.
Bytes timerData(const std::vector<std::int32_t>& targets);
Bytes timerBlock(const std::vector<std::int32_t>& targets);

struct Opscript {
  std::string name = "fpan.s";
  std::int32_t position = 1;
  std::string second = "main";
  std::vector<std::int32_t> labels;
  bool carriesVersion = true;  // false: the data ends at the count position
  relocation::ScriptVersion version = relocation::kCurrentScriptVersion;
  Bytes tail;  // bytes after the version
};

// Opscript block data: name, position, second string, nine bytes, then (when
// carried) the label count, the labels, the version and the tail.
Bytes opscriptData(const Opscript& fields);
Bytes opscriptBlock(const Opscript& fields);

// Bytecode: opcode 78 and its label, 5 bytes.
Bytes jump(std::int32_t label);

// opimap data: stored size (from the string to the end of the bytecode),
// string, 2 bytes, bytecode, further bytes.
Bytes opimapData(const std::string& text, const Bytes& bytecode, const Bytes& after = {});

// opfpan data: 8 bytes, string, 6 bytes, bytecode, 1 final byte.
Bytes opfpanData(const std::string& text, const Bytes& bytecode, unsigned char finalByte);

// opchatprompt data: string, then bytecode to the end.
Bytes chatpromptData(const std::string& text, const Bytes& bytecode);

}  // namespace savegame_builder
