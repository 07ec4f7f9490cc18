// Not built yet: no seed is collected.
#include "random_seed.hpp"

EFI_STATUS collect_random_seed() { return EFI_SUCCESS; }
