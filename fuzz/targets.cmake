# The fuzz targets, each named after its source file in fuzz/. Shared by the
# libFuzzer build (fuzz/CMakeLists.txt) and the corpus replay of the native
# tests (tests/fuzz_replay/CMakeLists.txt).
set(QUORRIN_FUZZ_TARGETS
  fuzz_bytecode_block
  fuzz_decoder
  fuzz_delta
  fuzz_opscript
  fuzz_patchscript
  fuzz_payload
  fuzz_roundtrip
  fuzz_savegame
)
