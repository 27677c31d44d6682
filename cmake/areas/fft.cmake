# Double-precision FFTs and analysis windows shared by the analysis code.
morvelin_area(fft SOURCES core/fft.cpp)
morvelin_test(test_fft SOURCES tests/test_fft.cpp LIBS morvelin_fft Threads::Threads)
