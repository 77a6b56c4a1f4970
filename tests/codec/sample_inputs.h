// Inputs shaped like the files a patch carries (a configuration text, tables
// of binary records, an archive of nearly identical members), generated from
// a seed so that the codec tests need nothing beside the repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sample_inputs {

using Bytes = std::vector<unsigned char>;

inline Bytes textLike(std::mt19937& random, std::size_t length) {
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string word;
    for (std::size_t n = 2 + random() % 8; n > 0; --n) word.push_back(static_cast<char>('a' + random() % 26));
    words.push_back(word);
  }
  Bytes b;
  while (b.size() < length) {
    // A configuration line: key = value, or a comment.
    const bool comment = random() % 4 == 0;
    std::string line = comment ? "# " : "";
    for (std::size_t n = 1 + random() % 6; n > 0; --n) {
      // Frequent words far more often than rare ones.
      line += words[random() % (random() % 2 ? 20 : words.size())];
      line += n > 1 ? (comment ? " " : ".") : "";
    }
    if (!comment) line += " = " + std::to_string(random() % 5000);
    line += "\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.resize(length);
  return b;
}

// Records of little-endian fields: offsets that grow, small counts, flags,
// and now and then a name; every byte value occurs.
inline Bytes binaryLike(std::mt19937& random, std::size_t length) {
  Bytes b;
  std::uint32_t offset = 0x1000;
  while (b.size() < length) {
    offset += static_cast<std::uint32_t>(4 + random() % 64);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(offset >> (8 * i)));
    b.push_back(static_cast<unsigned char>(random() % 8));
    b.push_back(static_cast<unsigned char>(random() % 3 == 0 ? 0xFF : 0x00));
    b.push_back(static_cast<unsigned char>(random()));
    b.push_back(static_cast<unsigned char>(random() % 4 == 0 ? random() : 0));
    if (random() % 16 == 0) {
      const char* names[] = {"GetProcAddress", "LoadLibraryA", "CloseHandle", "ReadFile"};
      const std::string name = names[random() % 4];
      b.insert(b.end(), name.begin(), name.end());
      b.push_back(0);
    }
  }
  b.resize(length);
  return b;
}

// Many small, nearly identical members, as in an archive of stubs.
inline Bytes repeatedStubs(std::mt19937& random, std::size_t length) {
  Bytes stub(700);
  for (unsigned char& c : stub) c = static_cast<unsigned char>(random());
  for (std::size_t i = 0; i < stub.size(); i += 3) stub[i] = 0;
  Bytes b;
  for (std::uint32_t member = 0; b.size() < length; ++member) {
    Bytes copy = stub;
    for (int i = 0; i < 4; ++i) copy[40 + i] = static_cast<unsigned char>(member >> (8 * i));
    const std::string name = "stub" + std::to_string(member) + ".o";
    std::copy(name.begin(), name.end(), copy.begin() + 100);
    b.insert(b.end(), copy.begin(), copy.end());
  }
  b.resize(length);
  return b;
}

}  // namespace sample_inputs
