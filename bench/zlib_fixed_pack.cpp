// The peer of a patch author's mkpatch run: one process that reads the same
// files, packs each with zlib at level 9 with fixed codes only, and writes
// the packed bytes into one output file. Started once per timed run, as
// mkpatch is.
//
//   zlib_fixed_pack OUTPUT FILE...
#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

bool readWhole(const char* path, std::vector<unsigned char>* bytes) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  unsigned char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: zlib_fixed_pack OUTPUT FILE...\n", stderr);
    return 2;
  }
  std::FILE* output = std::fopen(argv[1], "wb");
  if (output == nullptr) return 1;
  for (int i = 2; i < argc; ++i) {
    std::vector<unsigned char> input;
    if (!readWhole(argv[i], &input)) return 1;
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_FIXED) != Z_OK) return 1;
    std::vector<unsigned char> packed(deflateBound(&stream, input.size()));
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = packed.data();
    stream.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return 1;
    std::fwrite(packed.data(), 1, stream.total_out, output);
    deflateEnd(&stream);
  }
  return std::fclose(output) == 0 ? 0 : 1;
}
