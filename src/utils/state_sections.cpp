// Compiles the header on its own, so that it stays self-contained.
#include "utils/state_sections.hpp"
