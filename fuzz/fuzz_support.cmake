# What every fuzz program links, whether built for libFuzzer (fuzz/) or to
# replay the corpora as tests (tests/fuzz_replay/): defined once for both.
include_guard(GLOBAL)

add_library(fuzz_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.cpp
)
target_link_libraries(fuzz_support PUBLIC test_support)
