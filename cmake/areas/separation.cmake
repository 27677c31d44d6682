# The separation engine: the HTDemucs network (LibTorch), its segmented
# application, model loading and the Separator.
morvelin_area(separation
  SOURCES core/htdemucs.cpp core/htdemucs_transformer.cpp core/apply.cpp core/models.cpp core/separator.cpp
  LIBS morvelin_checkpoint morvelin_base ${TORCH_LIBRARIES})
# LibTorch's CPU build brings oneDNN; its sgemm is far faster than a reference
# BLAS that LibTorch may be linked against. Used when present.
find_library(MORVELIN_DNNL_LIBRARY NAMES dnnl libdnnl.so.2 libdnnl.so.3)
if(MORVELIN_DNNL_LIBRARY)
  target_compile_definitions(morvelin_separation PRIVATE MORVELIN_HAVE_DNNL_SGEMM)
  target_link_libraries(morvelin_separation PUBLIC ${MORVELIN_DNNL_LIBRARY})
endif()
morvelin_test(test_htdemucs SOURCES tests/test_htdemucs.cpp LIBS morvelin_separation)
morvelin_bench(bench_separate SOURCES bench/bench_separate.cpp LIBS morvelin_separation)
morvelin_test(test_apply SOURCES tests/test_apply.cpp LIBS morvelin_separation)
morvelin_test(test_models SOURCES tests/test_models.cpp LIBS morvelin_separation)
morvelin_test(test_separator SOURCES tests/test_separator.cpp LIBS morvelin_separation)
