// Filled in by a later change.
#include "rx_internal.h"
