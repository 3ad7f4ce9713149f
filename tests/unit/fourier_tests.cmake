# The FFT's own tests. FFTW serves as an independent transform to compare with.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)

add_executable(fourier_tests ${CMAKE_CURRENT_LIST_DIR}/fourier_test.cpp)
target_link_libraries(fourier_tests PRIVATE kolibri_core GTest::gtest GTest::gtest_main
                                            PkgConfig::FFTW3)
gtest_discover_tests(fourier_tests DISCOVERY_TIMEOUT 60)
