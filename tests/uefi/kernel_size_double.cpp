/*
 * Returns whatever kernel size a test last stored in test_kernel_size.
 */
#include "road_doubles.hpp"

kernel_size test_kernel_size;

kernel_size carried_kernel_size() { return test_kernel_size; }
