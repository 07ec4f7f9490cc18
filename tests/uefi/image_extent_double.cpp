/*
 * Hands back test_image as the running image's extent, which tests set.
 */
#include "road_doubles.hpp"

image_extent test_image;

image_extent running_image_extent() { return test_image; }
