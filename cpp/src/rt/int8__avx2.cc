// AVX2 integer products (vpmaddubsw): see int8_ymm.inc.
#include "common/cpu_features.h"

VADUZ_KERNEL_FILE_FOR(avx2);

#define VADUZ_INT8_VNNI 0
#define VADUZ_INT8_PANEL int8_panel__avx2
#include "int8_ymm.inc"
